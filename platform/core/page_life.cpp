#include "core/page_life.h"

#include <utility>

namespace platform {

namespace {

// Long enough for a click on a menu item to reach the read, short enough that
// a page cannot bank an old click for a read of its own later.
constexpr auto kAfterUserAction = std::chrono::seconds(3);

// A page has few editable frames. Frames that went without saying so (a
// removed frame) would pile up; a fresh start only costs a stale "editable"
// that the next report corrects.
constexpr std::size_t kMaxEditingFrames = 16;

// The origin of an absolute address: scheme, "://" and the authority.
std::string origin_of(const std::string& url) {
    const std::size_t authority = url.find("://");
    if (authority == std::string::npos) return {};
    return url.substr(0, url.find('/', authority + 3));
}

template <typename Map>
void erase_key(Map& map, std::string_view key) {
    if (auto it = map.find(key); it != map.end()) map.erase(it);
}

}  // namespace

PageLife::PageLife(const std::vector<WindowConfig>& windows) {
    for (const WindowConfig& window : windows)
        own_origins_.try_emplace(window.label, origin_of(window.url));
}

void PageLife::window_added(std::string_view label) { held_.try_emplace(std::string(label)); }

void PageLife::window_removed(std::string_view label) {
    erase_key(held_, label);
    document_reset(label);
}

bool PageLife::hold(std::string_view label, std::string& script) {
    // Until the page the window opened on can run script, an evaluation would
    // reach the empty document that is about to be replaced.
    auto held = held_.find(label);
    if (held == held_.end()) return false;
    held->second.push_back(std::move(script));
    return true;
}

void PageLife::document_gone(std::string_view label) {
    document_reset(label);
    held_.try_emplace(std::string(label));
}

std::vector<std::string> PageLife::first_document_ready(std::string_view label) {
    auto held = held_.find(label);
    if (held == held_.end()) return {};
    std::vector<std::string> scripts = std::move(held->second);
    held_.erase(held);
    return scripts;
}

void PageLife::document_reset(std::string_view label) {
    erase_key(last_actions_, label);
    erase_key(editing_frames_, label);
}

void PageLife::user_action(std::string_view label, std::string origin, Clock::time_point at) {
    last_actions_.insert_or_assign(std::string(label), UserAction{std::move(origin), at});
}

bool PageLife::clipboard_read_allowed(std::string_view label, Clock::time_point now) const {
    const auto action = last_actions_.find(label);
    if (action == last_actions_.end() || now - action->second.at > kAfterUserAction) return false;
    const auto own = own_origins_.find(label);
    if (own == own_origins_.end()) return false;
    const std::string& origin = action->second.origin;
    return origin == kLocalOrigin || (!own->second.empty() && origin == own->second);
}

bool PageLife::paste_allowed(std::string_view label, std::string_view origin,
                             Clock::time_point now) const {
    // Or a page could paste on the strength of a click in another origin's
    // document.
    const auto action = last_actions_.find(label);
    return action != last_actions_.end() && action->second.origin == origin &&
           clipboard_read_allowed(label, now);
}

void PageLife::editing_focus(std::string_view label, std::string_view frame, bool editable) {
    auto& frames = editing_frames_[std::string(label)];
    if (!editable) {
        erase_key(frames, frame);
        return;
    }
    if (frames.size() >= kMaxEditingFrames) frames.clear();
    frames.emplace(frame);
}

bool PageLife::page_editing(std::string_view label) const {
    const auto frames = editing_frames_.find(label);
    return frames != editing_frames_.end() && !frames->second.empty();
}

}  // namespace platform
