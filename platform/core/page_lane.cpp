#include "core/page_lane.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace platform {

namespace {

// Per evaluation: enough to amortise one evaluation's fixed cost, small enough
// that building and parsing it never stalls either process for long. Past
// about 64 KiB a script takes the engine's slow path to the web process: a
// 118 KB one held the UI thread 3-8 ms in the evaluate call, 60 KB ones
// 0.1-0.7 ms.
constexpr std::size_t kMessagesPerDelivery = 1000;
constexpr std::size_t kBytesPerDelivery = 60u << 10;
// Handed to web processes and not yet answered; past this the lane waits
// (flooding a web process's channel only makes single evaluate calls block
// the UI thread), until it is down to the low mark.
constexpr std::size_t kMaxMessagesInFlight = 8000;
constexpr std::size_t kResumeMessagesInFlight = 4000;

std::string js_string(std::string_view text) {
    return to_json_text(Json(std::string(text))).value_or("\"\"");
}

}  // namespace

PageLane::PageLane(std::thread::id ui_thread, Wake wake, Deliver deliver)
    : ui_thread_(ui_thread), wake_(std::move(wake)), deliver_(std::move(deliver)) {}

// ---- listeners -------------------------------------------------------------------

std::uint64_t PageLane::listen(std::string event, EventListener listener) {
    const std::uint64_t id = next_listener_id_++;
    std::lock_guard lock(listeners_mutex_);
    native_listeners_.push_back({id, std::move(event), std::move(listener)});
    return id;
}

std::uint64_t PageLane::add_script_listener(std::string window, std::string origin,
                                            std::string event) {
    const std::uint64_t id = next_listener_id_++;
    std::lock_guard lock(listeners_mutex_);
    script_listeners_.push_back({id, std::move(window), std::move(origin), std::move(event)});
    return id;
}

void PageLane::unlisten(std::uint64_t id) {
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(native_listeners_, [id](const NativeListener& l) { return l.id == id; });
    std::erase_if(script_listeners_, [id](const ScriptListener& l) { return l.id == id; });
}

void PageLane::remove_script_listener(std::string_view window, std::uint64_t id) {
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(script_listeners_,
                  [&](const ScriptListener& l) { return l.id == id && l.window == window; });
}

void PageLane::forget_window(std::string_view window) {
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(script_listeners_,
                  [window](const ScriptListener& l) { return l.window == window; });
}

void PageLane::drop_queued(std::string_view window) {
    std::lock_guard lock(queue_mutex_);
    if (auto it = queues_.find(window); it != queues_.end()) queues_.erase(it);
}

void PageLane::run_native_listeners(std::string_view event, const Json& payload) {
    std::vector<EventListener> listeners;
    {
        std::lock_guard lock(listeners_mutex_);
        for (const auto& l : native_listeners_)
            if (l.event == event) listeners.push_back(l.run);
    }
    for (const auto& listener : listeners) listener(payload);
}

// ---- queueing --------------------------------------------------------------------

Result<> PageLane::emit(std::string_view event, const Json& payload, std::string_view only_window) {
    if (event.empty() && only_window.empty())
        return make_error(ErrorCode::InvalidArguments, "event name must not be empty");
    auto text = to_json_text(payload);
    if (!text) return make_error(ErrorCode::InvalidArguments, "event payload cannot be serialised");
    const Text shared = std::make_shared<const std::string>(std::move(*text));
    fan_out(event, std::span(&payload, 1), std::span(&shared, 1), only_window);
    return {};
}

void PageLane::post(std::string_view window, std::span<const Json> messages,
                    std::string_view target_origin, std::string_view event) {
    // Each message serialised once, for the page and the listeners alike; one
    // that cannot be written reaches them as null.
    std::vector<Text> texts;
    texts.reserve(messages.size());
    for (const Json& message : messages)
        texts.push_back(
            std::make_shared<const std::string>(to_json_text(message).value_or("null")));
    fan_out(event, messages, texts, {}, window, target_origin);
}

void PageLane::post_texts(std::string_view window, std::vector<std::string> texts,
                          std::string_view target_origin, std::string_view event) {
    std::vector<Text> shared;
    shared.reserve(texts.size());
    for (std::string& text : texts) {
#ifdef KESTROVA_CHECK_CALLS
        // Each text becomes a statement of the evaluation it travels in: one
        // that is not exactly one JSON value would break all of them. Checking
        // costs as much as writing it, so only test and debug builds do.
        if (!Json::accept(text)) {
            std::fprintf(stderr, "post_message_texts: not one JSON value: %.80s\n", text.c_str());
            std::abort();
        }
#endif
        shared.push_back(std::make_shared<const std::string>(std::move(text)));
    }
    fan_out(event, {}, shared, {}, window, target_origin);
}

void PageLane::fan_out(std::string_view event, std::span<const Json> payloads,
                       std::span<const Text> texts, std::string_view only_window,
                       std::string_view post_window, std::string_view post_origin) {
    std::vector<ScriptListener> listeners;
    bool natives = false;
    if (!event.empty()) {
        std::lock_guard lock(listeners_mutex_);
        if (only_window.empty())
            for (const auto& l : native_listeners_) natives = natives || l.event == event;
        for (const auto& l : script_listeners_)
            if (l.event == event && (only_window.empty() || l.window == only_window))
                listeners.push_back(l);
    }
    // Nobody listening is the common case for page messages: nothing but the
    // messages themselves is queued.
    Items items;
    items.reserve(texts.size() * ((post_window.empty() ? 0 : 1) + listeners.size()));
    const Text origin =
        post_window.empty() ? nullptr : std::make_shared<const std::string>(post_origin);
    const Text name = listeners.empty() ? nullptr : std::make_shared<const std::string>(event);
    std::vector<Text> listener_origins;
    for (const auto& l : listeners)
        listener_origins.push_back(std::make_shared<const std::string>(l.origin));
    for (const Text& text : texts) {
        if (origin) items.emplace_back(post_window, Item{text, origin, 0, {}});
        for (std::size_t k = 0; k < listeners.size(); ++k)
            items.emplace_back(listeners[k].window,
                               Item{text, listener_origins[k], listeners[k].id, name});
    }
    if (!items.empty()) queue(items);
    if (!natives) return;
    std::vector<Json> parsed;
    if (payloads.empty() && !texts.empty()) {
        parsed.reserve(texts.size());
        for (const Text& text : texts) parsed.push_back(Json::parse(*text, nullptr, false));
        payloads = parsed;
    }
    if (std::this_thread::get_id() == ui_thread_) {
        for (const Json& payload : payloads) run_native_listeners(event, payload);
        return;
    }
    bool wake = false;
    {
        std::lock_guard lock(queue_mutex_);
        for (const Json& payload : payloads)
            native_queue_.emplace_back(std::string(event), payload);
        if (!scheduled_) scheduled_ = wake = true;
    }
    if (wake) wake_();
}

void PageLane::queue(Items& items) {
    bool wake = false;
    {
        std::lock_guard lock(queue_mutex_);
        // Items come in runs for one window: one look-up per run.
        std::string_view window;
        std::deque<Item>* queue = nullptr;
        for (auto& [label, item] : items) {
            if (!queue || label != window) {
                window = label;
                auto it = queues_.find(label);
                if (it == queues_.end())
                    it = queues_.emplace(std::string(label), std::deque<Item>{}).first;
                queue = &it->second;
            }
            queue->push_back(std::move(item));
        }
        if (!scheduled_) scheduled_ = wake = true;
    }
    if (wake) wake_();
}

// ---- delivery --------------------------------------------------------------------

std::string PageLane::next_delivery(std::string& label, std::size_t& messages) {
    std::size_t bytes = 0;
    std::vector<Item> batch;
    {
        std::lock_guard lock(queue_mutex_);
        auto it = std::find_if(queues_.begin(), queues_.end(),
                               [](const auto& q) { return !q.second.empty(); });
        if (it == queues_.end()) return {};
        label = it->first;
        auto& queue = it->second;
        batch.reserve(std::min(queue.size(), kMessagesPerDelivery));
        // A message's text plus its statement around it.
        const auto cost = [](const Item& item) { return item.payload->size() + 32; };
        while (!queue.empty() && batch.size() < kMessagesPerDelivery &&
               (batch.empty() || bytes + cost(queue.front()) <= kBytesPerDelivery)) {
            bytes += cost(queue.front());
            batch.push_back(std::move(queue.front()));
            queue.pop_front();
        }
        if (queue.empty()) queues_.erase(it);
    }
    messages = batch.size();
    // Runs in the bridge's own world: `window`, `location`, `postMessage` and
    // `JSON` there are the engine's, whatever the page did to its own. Each
    // group is delivered only while the top document is of the origin it was
    // meant for; the page sees one message event per postMessage, as if
    // posted one by one. Engines without such a world (WebView2) run it in
    // the page's: it reads window.location.origin, which no page can replace,
    // before anything else, and touches nothing else for another origin.
    std::string script;
    script.reserve(bytes + 512);
    script = "(function(){var w=window,o=w.location.origin,t;";
    if (std::any_of(batch.begin(), batch.end(), [](const Item& item) { return item.listener; }))
        script +=
            "function e(i,n,p){document.dispatchEvent(new CustomEvent('__kestrova_reply',"
            "{detail:JSON.stringify({event:i,name:n,payload:p})}));}";
    const std::string* open_origin = nullptr;
    for (const Item& item : batch) {
        if (!open_origin || *item.origin != *open_origin) {
            if (open_origin) script += '}';
            open_origin = item.origin.get();
            script += "t=" + js_string(*open_origin) + ";if(o===t){";
        }
        if (item.listener) {
            script += "e(" + std::to_string(item.listener) + "," + js_string(*item.event) + "," +
                      *item.payload + ");";
        } else {
            script += "w.postMessage(" + *item.payload + ",t);";
        }
    }
    if (open_origin) script += '}';
    script += "})();";
    return script;
}

HandOver::Drained PageLane::flush(std::chrono::microseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    while (true) {
        if (in_flight_ >= kMaxMessagesInFlight) {
            // scheduled_ stays set: pushes meanwhile wait for the answers.
            held_ = true;
            return HandOver::Drained::Held;
        }
        std::deque<std::pair<std::string, Json>> natives;
        {
            std::lock_guard lock(queue_mutex_);
            if (!native_queue_.empty()) {
                const std::size_t n = std::min(native_queue_.size(), kMessagesPerDelivery);
                std::move(native_queue_.begin(), native_queue_.begin() + static_cast<long>(n),
                          std::back_inserter(natives));
                native_queue_.erase(native_queue_.begin(),
                                    native_queue_.begin() + static_cast<long>(n));
            }
            const bool pages = std::any_of(queues_.begin(), queues_.end(),
                                           [](const auto& q) { return !q.second.empty(); });
            if (!pages && natives.empty()) {
                queues_.clear();
                scheduled_ = false;
                return HandOver::Drained::Empty;
            }
        }
        for (const auto& [event, payload] : natives) run_native_listeners(event, payload);
        std::string label;
        std::size_t messages = 0;
        const std::string script = next_delivery(label, messages);
        if (messages) {
            in_flight_ += messages;
            if (auto delivered = deliver_(label, script, messages); !delivered) answered(messages);
        }
        if (std::chrono::steady_clock::now() >= deadline) return HandOver::Drained::More;
    }
}

void PageLane::answered(std::size_t messages) {
    in_flight_ -= std::min(messages, in_flight_);
    if (held_ && in_flight_ <= kResumeMessagesInFlight) {
        held_ = false;
        wake_();
    }
}

}  // namespace platform
