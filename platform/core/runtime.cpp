#include "core/runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

#include "core/page_api.h"
#include "core/registry.h"
#include "core/request_limits.h"
#include "platform/startup_trace.h"

namespace platform {

namespace {

// Enough to keep up with a web process, short enough that input and timers
// get their turn between dispatches.
constexpr auto kHandOverBudget = std::chrono::microseconds(4000);

Error no_window(std::string_view label) {
    return make_error(ErrorCode::NotFound, "no window labelled " + std::string(label));
}

Result<> check_menu_ids(const std::vector<MenuEntry>& entries, std::set<std::string>& seen) {
    for (const MenuEntry& entry : entries) {
        const std::string* id = nullptr;
        const std::string* label = nullptr;
        if (const auto* item = std::get_if<MenuItem>(&entry)) {
            id = &item->id;
            label = &item->label;
        } else if (const auto* check = std::get_if<CheckMenuItem>(&entry)) {
            id = &check->id;
            label = &check->label;
        }
        if (id) {
            if (id->empty())
                return make_error(ErrorCode::InvalidArguments,
                                  "menu item \"" + *label + "\" has no id");
            if (!seen.insert(*id).second)
                return make_error(ErrorCode::InvalidArguments,
                                  "duplicate menu item id \"" + *id + "\"");
        } else if (const auto* nested = std::get_if<std::shared_ptr<const Submenu>>(&entry)) {
            if (*nested) {
                if (auto r = check_menu_ids((*nested)->items, seen); !r) return r;
            }
        }
    }
    return {};
}

void collect_check_ids(const std::vector<MenuEntry>& entries,
                       std::set<std::string, std::less<>>& out) {
    for (const MenuEntry& entry : entries) {
        if (const auto* check = std::get_if<CheckMenuItem>(&entry)) {
            out.insert(check->id);
        } else if (const auto* nested = std::get_if<std::shared_ptr<const Submenu>>(&entry)) {
            if (*nested) collect_check_ids((*nested)->items, out);
        }
    }
}

}  // namespace

// A folder dialog asked for by a worker thread. Answered once: by the dialog,
// or with a cancel when the run loop ends first.
struct Runtime::PendingPick {
    std::mutex mutex;
    std::condition_variable answered_cv;
    bool answered = false;
    std::optional<std::string> folder;

    void answer(std::optional<std::string> value) {
        std::lock_guard lock(mutex);
        if (answered) return;
        answered = true;
        folder = std::move(value);
        answered_cv.notify_all();
    }
};

Result<> Runtime::check(const AppConfig& config, const Builder& builder) {
    for (const ServiceRegistration& service : builder.services()) {
        const Module* module = find_module(service.name);
        if (!module || !module->service)
            return make_error(ErrorCode::NotFound, "unknown service \"" + service.name + "\"");
    }
    for (const Grant& grant : config.access) {
        for (const std::string& name : grant.operations) {
            if (resolve_grant_name(name).empty())
                return make_error(ErrorCode::NotFound, "the access list grants \"" + name +
                                                           "\", which names no operation");
        }
    }
    return {};
}

Runtime::Runtime(AppConfig config, const Builder& builder)
    : config_(std::move(config)),
      services_(builder.services()),
      registrations_(builder.registrations()),
      commands_(builder.command_table().value_or(CommandTable{})),
      setup_(builder.setup_step()),
      hand_over_([this] { wake_hand_over(); }, [this] { return held_ && held_(); }) {
    for (const Grant& grant : config_.access) {
        ExpandedGrant expanded{&grant, {}};
        for (const std::string& name : grant.operations)
            for (std::string_view op : resolve_grant_name(name)) expanded.operations.emplace(op);
        grants_.push_back(std::move(expanded));
    }
}

bool Runtime::has_service(std::string_view name) const {
    return std::any_of(services_.begin(), services_.end(),
                       [name](const ServiceRegistration& s) { return s.name == name; });
}

void Runtime::expect_ui_thread([[maybe_unused]] const char* what) const {
#ifdef KESTROVA_CHECK_THREADS
    if (!on_ui_thread()) {
        std::fprintf(stderr, "%s called off the UI thread\n", what);
        std::abort();
    }
#endif
}

// ---- windows -------------------------------------------------------------------

void Runtime::window_added(std::string label) {
    held_evaluations_.try_emplace(label);
    std::lock_guard lock(labels_mutex_);
    labels_.push_back(std::move(label));
}

void Runtime::first_document_ready(std::string_view label) {
    auto held = held_evaluations_.find(label);
    if (held == held_evaluations_.end()) return;
    const std::vector<std::string> scripts = std::move(held->second);
    held_evaluations_.erase(held);
    for (const std::string& script : scripts) (void)evaluate(label, script);
}

Result<> Runtime::evaluate_when_ready(std::string_view label, std::string script) {
    // Until the page the window opened on can run script, an evaluation would
    // reach the empty document that is about to be replaced.
    if (auto held = held_evaluations_.find(label); held != held_evaluations_.end()) {
        held->second.push_back(std::move(script));
        return {};
    }
    return evaluate(label, script);
}

void Runtime::user_action(std::string_view label, std::string origin) {
    last_actions_.insert_or_assign(std::string(label),
                                   UserAction{std::move(origin), std::chrono::steady_clock::now()});
}

bool Runtime::clipboard_read_allowed(std::string_view label) const {
    // Long enough for a click on a menu item to reach the read, short enough
    // that a page cannot bank an old click for a read of its own later.
    constexpr auto kAfterUserAction = std::chrono::seconds(3);
    const auto action = last_actions_.find(label);
    if (action == last_actions_.end() ||
        std::chrono::steady_clock::now() - action->second.at > kAfterUserAction)
        return false;
    const auto window = std::find_if(config_.windows.begin(), config_.windows.end(),
                                     [label](const WindowConfig& w) { return w.label == label; });
    if (window == config_.windows.end()) return false;
    const std::string& origin = action->second.origin;
    if (origin == kLocalOrigin) return true;
    // The configured address's origin: scheme, "://", and the authority.
    const std::string& url = window->url;
    const std::size_t authority = url.find("://");
    if (authority == std::string::npos) return false;
    const std::string own = url.substr(0, url.find('/', authority + 3));
    return origin == own;
}

void Runtime::paste_requested(std::string_view label, std::string_view origin) {
    // The action must have happened in the document asking, or a page could
    // paste on the strength of a click in another origin's document.
    const auto action = last_actions_.find(label);
    if (action == last_actions_.end() || action->second.origin != origin ||
        !clipboard_read_allowed(label))
        return;
    (void)paste(label);
}

void Runtime::editing_focus(std::string_view label, std::string_view frame, bool editable) {
    // Frames that went without saying so (a removed frame) would pile up;
    // a page has few editable frames, and a fresh start only costs a stale
    // "editable" the next report corrects.
    constexpr std::size_t kMaxEditingFrames = 16;
    auto& frames = editing_frames_[std::string(label)];
    if (!editable) {
        if (auto it = frames.find(frame); it != frames.end()) frames.erase(it);
        return;
    }
    if (frames.size() >= kMaxEditingFrames) frames.clear();
    frames.emplace(frame);
}

bool Runtime::page_editing(std::string_view label) const {
    const auto frames = editing_frames_.find(label);
    return frames != editing_frames_.end() && !frames->second.empty();
}

void Runtime::window_removed(std::string_view label) {
    WindowEvent event(WindowEventKind::Destroyed);
    dispatch_window_event(label, event);
    bool none_left = false;
    {
        std::lock_guard lock(labels_mutex_);
        std::erase(labels_, label);
        none_left = labels_.empty();
    }
    if (auto held = held_evaluations_.find(label); held != held_evaluations_.end())
        held_evaluations_.erase(held);
    page_reset(label);
    // With its last window gone the application has nothing left to show.
    if (none_left) exit(0);
}

bool Runtime::has_window(std::string_view label) const {
    std::lock_guard lock(labels_mutex_);
    return std::find(labels_.begin(), labels_.end(), label) != labels_.end();
}

std::vector<std::string> Runtime::window_labels() const {
    std::lock_guard lock(labels_mutex_);
    return labels_;
}

Result<> Runtime::eval(std::string_view label, std::string script) {
    if (!on_ui_thread()) {
        if (!has_window(label)) return no_window(label);
        run_on_ui([this, label = std::string(label), script = std::move(script)]() mutable {
            (void)evaluate_when_ready(label, std::move(script));
        });
        return {};
    }
    return evaluate_when_ready(label, std::move(script));
}

Result<> Runtime::window_op(std::string_view label, WindowAction action) {
    if (!on_ui_thread()) {
        if (!has_window(label)) return no_window(label);
        run_on_ui(
            [this, label = std::string(label), action] { (void)window_action(label, action); });
        return {};
    }
    return window_action(label, action);
}

Result<> Runtime::navigate_to(std::string_view label, std::string url) {
    if (!on_ui_thread()) {
        if (!has_window(label)) return no_window(label);
        run_on_ui([this, label = std::string(label), url = std::move(url)] {
            (void)navigate(label, url);
        });
        return {};
    }
    return navigate(label, url);
}

void Runtime::add_window_listener(std::string_view label,
                                  std::function<void(WindowEvent&)> handler) {
    expect_ui_thread("Window::on_window_event");
    window_listeners_[std::string(label)].push_back(std::move(handler));
}

bool Runtime::dispatch_window_event(std::string_view label, WindowEvent& event) {
    auto it = window_listeners_.find(label);
    if (it == window_listeners_.end()) return false;
    // A handler may register further handlers; iterate over a copy.
    const auto handlers = it->second;
    for (const auto& handler : handlers) handler(event);
    return event.close_prevented();
}

// ---- menus ---------------------------------------------------------------------

Result<std::optional<Menu>> Runtime::set_app_menu(Menu menu) {
    expect_ui_thread("AppHandle::set_app_menu");
    std::set<std::string> seen;
    for (const Submenu& submenu : menu.submenus) {
        if (auto ids = check_menu_ids(submenu.items, seen); !ids) return ids.error();
    }
    if (auto shown = show_app_menu(menu); !shown) return shown.error();
    return std::exchange(app_menu_, std::move(menu));
}

// ---- tray ----------------------------------------------------------------------

Result<> Runtime::create_tray(TrayIconOptions options) {
    expect_ui_thread("AppHandle::create_tray_icon");
    if (options.id.empty())
        return make_error(ErrorCode::InvalidArguments, "a tray icon needs an id");
    if (tray_listeners_.count(options.id))
        return make_error(ErrorCode::InvalidArguments,
                          "tray icon \"" + options.id + "\" exists already");
    std::set<std::string> seen;
    if (auto ids = check_menu_ids(options.menu, seen); !ids) return ids.error();
    const TrayIconSpec spec{options.id,    options.title, options.tooltip,
                            options.image, options.menu,  options.menu_on_left_click};
    if (auto created = create_tray_icon(spec); !created) return created.error();
    // Only once the icon exists: a failed tray leaves no listener behind.
    if (options.menu_listener) menu_listeners_.push_back(std::move(options.menu_listener));
    tray_listeners_[options.id] = std::move(options.icon_listener);
    collect_check_ids(options.menu, tray_checks_[options.id]);
    return {};
}

Result<> Runtime::set_tray_checked(std::string_view tray_id, std::string_view item_id,
                                   bool checked) {
    expect_ui_thread("AppHandle::set_tray_item_checked");
    const auto tray = tray_checks_.find(tray_id);
    if (tray == tray_checks_.end())
        return make_error(ErrorCode::NotFound, "no tray icon \"" + std::string(tray_id) + "\"");
    if (!tray->second.contains(item_id))
        return make_error(ErrorCode::NotFound, "tray icon \"" + std::string(tray_id) +
                                                   "\" has no check item \"" +
                                                   std::string(item_id) + "\"");
    return set_tray_item_checked(tray->first, std::string(item_id), checked);
}

void Runtime::dispatch_tray_event(std::string_view id, const TrayIconEvent& event) {
    auto it = tray_listeners_.find(id);
    if (it == tray_listeners_.end() || !it->second) return;
    const auto listener = it->second;
    listener(handle(), event);
}

Result<LoginItems*> Runtime::login_item_service(const char* what) {
    expect_ui_thread(what);
    if (!has_service("login_items"))
        return make_error(ErrorCode::Unavailable, "the login-item service is not registered");
    LoginItems* items = login_items();
    if (!items) return make_error(ErrorCode::Unavailable, "this backend has no login-item service");
    return items;
}

void Runtime::add_menu_listener(MenuListener listener) {
    expect_ui_thread("AppHandle::on_menu_event");
    menu_listeners_.push_back(std::move(listener));
}

void Runtime::dispatch_menu_event(const std::string& id) {
    const auto listeners = menu_listeners_;
    const AppHandle app = handle();
    for (const auto& listener : listeners) listener(app, id);
}

// ---- dialogs -------------------------------------------------------------------

Result<std::optional<std::string>> Runtime::pick_folder() {
    if (!has_service("dialog"))
        return make_error(ErrorCode::Unavailable, "the dialog facility is not registered");
    if (on_ui_thread())
        return make_error(ErrorCode::Failed,
                          "the folder picker blocks: call it from a worker thread");
    auto pick = std::make_shared<PendingPick>();
    {
        std::lock_guard lock(picks_mutex_);
        if (loop_ended_) return std::optional<std::string>{};
        picks_.push_back(pick);
    }
    run_on_ui([this, pick] {
        show_folder_dialog([pick](std::optional<std::string> folder) { pick->answer(folder); });
    });
    std::optional<std::string> folder;
    {
        std::unique_lock lock(pick->mutex);
        pick->answered_cv.wait(lock, [&] { return pick->answered; });
        folder = std::move(pick->folder);
    }
    std::lock_guard lock(picks_mutex_);
    std::erase(picks_, pick);
    return folder;
}

// ---- application events and page messages ----------------------------------------

namespace {

// Per evaluation: enough to amortise one evaluation's fixed cost, small enough
// that building and parsing it never stalls either process for long. Past
// about 64 KiB a script takes the engine's slow path to the web process: a
// 118 KB one held the UI thread 3-8 ms in the evaluate call, 60 KB ones
// 0.1-0.7 ms.
constexpr std::size_t kMessagesPerDelivery = 1000;
constexpr std::size_t kBytesPerDelivery = 60u << 10;
// Handed to web processes and not yet answered; past this the page lane
// waits (flooding a web process's channel only makes single evaluate calls
// block the UI thread), until it is down to the low mark.
constexpr std::size_t kMaxMessagesInFlight = 8000;
constexpr std::size_t kResumeMessagesInFlight = 4000;

std::string js_string(std::string_view text) {
    return to_json_text(Json(std::string(text))).value_or("\"\"");
}

}  // namespace

Result<> Runtime::emit(std::string_view event, const Json& payload) {
    if (event.empty())
        return make_error(ErrorCode::InvalidArguments, "event name must not be empty");
    auto text = to_json_text(payload);
    if (!text) return make_error(ErrorCode::InvalidArguments, "event payload cannot be serialised");
    const Text shared = std::make_shared<const std::string>(std::move(*text));
    fan_out(event, std::span(&payload, 1), std::span(&shared, 1), {});
    return {};
}

Result<> Runtime::post_messages(std::string_view label, std::span<const Json> messages,
                                std::string_view target_origin, std::string_view event) {
    // Each message serialised once, for the page and the listeners alike; one
    // that cannot be written reaches them as null.
    std::vector<Text> texts;
    texts.reserve(messages.size());
    for (const Json& message : messages)
        texts.push_back(
            std::make_shared<const std::string>(to_json_text(message).value_or("null")));
    return post_serialised(label, messages, texts, target_origin, event);
}

Result<> Runtime::post_message_texts(std::string_view label, std::vector<std::string> texts,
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
    return post_serialised(label, {}, shared, target_origin, event);
}

Result<> Runtime::post_serialised(std::string_view label, std::span<const Json> messages,
                                  std::span<const Text> texts, std::string_view target_origin,
                                  std::string_view event) {
    const bool window = has_window(label);
    fan_out(event, messages, texts, {}, window ? label : std::string_view(), target_origin);
    if (!window) return no_window(label);
    return {};
}

void Runtime::fan_out(std::string_view event, std::span<const Json> payloads,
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
    PageItems items;
    items.reserve(texts.size() * ((post_window.empty() ? 0 : 1) + listeners.size()));
    const Text origin =
        post_window.empty() ? nullptr : std::make_shared<const std::string>(post_origin);
    const Text name = listeners.empty() ? nullptr : std::make_shared<const std::string>(event);
    std::vector<Text> listener_origins;
    for (const auto& l : listeners)
        listener_origins.push_back(std::make_shared<const std::string>(l.origin));
    for (const Text& text : texts) {
        if (origin) items.emplace_back(post_window, PageItem{text, origin, 0, {}});
        for (std::size_t k = 0; k < listeners.size(); ++k)
            items.emplace_back(listeners[k].window,
                               PageItem{text, listener_origins[k], listeners[k].id, name});
    }
    if (!items.empty()) queue_page_items(items);
    if (!natives) return;
    std::vector<Json> parsed;
    if (payloads.empty() && !texts.empty()) {
        parsed.reserve(texts.size());
        for (const Text& text : texts) parsed.push_back(Json::parse(*text, nullptr, false));
        payloads = parsed;
    }
    if (on_ui_thread()) {
        for (const Json& payload : payloads) run_native_listeners(event, payload);
        return;
    }
    bool wake = false;
    {
        std::lock_guard lock(page_mutex_);
        for (const Json& payload : payloads)
            native_queue_.emplace_back(std::string(event), payload);
        if (!page_scheduled_) page_scheduled_ = wake = true;
    }
    if (wake) wake_hand_over();
}

void Runtime::run_native_listeners(std::string_view event, const Json& payload) {
    std::vector<EventListener> listeners;
    {
        std::lock_guard lock(listeners_mutex_);
        for (const auto& l : native_listeners_)
            if (l.event == event) listeners.push_back(l.run);
    }
    for (const auto& listener : listeners) listener(payload);
}

Result<> Runtime::emit_to(std::string_view window, std::string_view event, const Json& payload) {
    auto text = to_json_text(payload);
    if (!text) return make_error(ErrorCode::InvalidArguments, "event payload cannot be serialised");
    const Text shared = std::make_shared<const std::string>(std::move(*text));
    fan_out(event, std::span(&payload, 1), std::span(&shared, 1), window);
    return {};
}

void Runtime::queue_page_items(PageItems& items) {
    bool wake = false;
    {
        std::lock_guard lock(page_mutex_);
        // Items come in runs for one window: one look-up per run.
        std::string_view window;
        std::deque<PageItem>* queue = nullptr;
        for (auto& [label, item] : items) {
            if (!queue || label != window) {
                window = label;
                auto it = page_queues_.find(label);
                if (it == page_queues_.end())
                    it = page_queues_.emplace(std::string(label), std::deque<PageItem>{}).first;
                queue = &it->second;
            }
            queue->push_back(std::move(item));
        }
        if (!page_scheduled_) page_scheduled_ = wake = true;
    }
    if (wake) wake_hand_over();
}

HandOver::Drained Runtime::flush_page_lane(std::chrono::microseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    while (true) {
        if (messages_in_flight_ >= kMaxMessagesInFlight) {
            // page_scheduled_ stays set: pushes meanwhile wait for the answers.
            page_held_ = true;
            return HandOver::Drained::Held;
        }
        std::deque<std::pair<std::string, Json>> natives;
        std::string label;
        std::size_t bytes = 0;
        std::vector<PageItem> batch;
        {
            std::lock_guard lock(page_mutex_);
            if (!native_queue_.empty()) {
                const std::size_t n = std::min(native_queue_.size(), kMessagesPerDelivery);
                std::move(native_queue_.begin(), native_queue_.begin() + static_cast<long>(n),
                          std::back_inserter(natives));
                native_queue_.erase(native_queue_.begin(),
                                    native_queue_.begin() + static_cast<long>(n));
            }
            auto it = std::find_if(page_queues_.begin(), page_queues_.end(),
                                   [](const auto& q) { return !q.second.empty(); });
            if (it == page_queues_.end() && natives.empty()) {
                page_queues_.clear();
                page_scheduled_ = false;
                return HandOver::Drained::Empty;
            }
        }
        for (const auto& [event, payload] : natives) run_native_listeners(event, payload);
        {
            std::lock_guard lock(page_mutex_);
            auto it = std::find_if(page_queues_.begin(), page_queues_.end(),
                                   [](const auto& q) { return !q.second.empty(); });
            if (it == page_queues_.end()) {
                if (std::chrono::steady_clock::now() >= deadline) return HandOver::Drained::More;
                continue;
            }
            label = it->first;
            auto& queue = it->second;
            batch.reserve(std::min(queue.size(), kMessagesPerDelivery));
            // A message's text plus its statement around it.
            const auto cost = [](const PageItem& item) { return item.payload->size() + 32; };
            while (!queue.empty() && batch.size() < kMessagesPerDelivery &&
                   (batch.empty() || bytes + cost(queue.front()) <= kBytesPerDelivery)) {
                bytes += cost(queue.front());
                batch.push_back(std::move(queue.front()));
                queue.pop_front();
            }
            if (queue.empty()) page_queues_.erase(it);
        }
        // Runs in the bridge's own world: `window`, `location`, `postMessage`
        // and `JSON` there are the engine's, whatever the page did to its own.
        // Each group is delivered only while the top document is of the origin
        // it was meant for; the page sees one message event per postMessage, as
        // if posted one by one.
        std::string script;
        script.reserve(bytes + 512);
        script = "(function(){var w=window,o=w.location.origin,t;";
        bool events = false;
        for (const PageItem& item : batch) events = events || item.listener;
        if (events)
            script +=
                "function e(i,n,p){document.dispatchEvent(new CustomEvent('__kestrova_reply',"
                "{detail:JSON.stringify({event:i,name:n,payload:p})}));}";
        const std::string* open_origin = nullptr;
        for (const PageItem& item : batch) {
            if (!open_origin || *item.origin != *open_origin) {
                if (open_origin) script += '}';
                open_origin = item.origin.get();
                script += "t=" + js_string(*open_origin) + ";if(o===t){";
            }
            if (item.listener) {
                script += "e(" + std::to_string(item.listener) + "," + js_string(*item.event) +
                          "," + *item.payload + ");";
            } else {
                script += "w.postMessage(" + *item.payload + ",t);";
            }
        }
        if (open_origin) script += '}';
        script += "})();";
        messages_in_flight_ += batch.size();
        if (auto delivered = deliver(label, script, batch.size()); !delivered)
            deliveries_answered(batch.size());
        if (std::chrono::steady_clock::now() >= deadline) return HandOver::Drained::More;
    }
}

void Runtime::deliveries_answered(std::size_t messages) {
    messages_in_flight_ -= std::min(messages, messages_in_flight_);
    if (page_held_ && messages_in_flight_ <= kResumeMessagesInFlight) {
        page_held_ = false;
        wake_hand_over();
    }
}

std::uint64_t Runtime::listen(std::string event, EventListener listener) {
    const std::uint64_t id = next_listener_id_++;
    std::lock_guard lock(listeners_mutex_);
    native_listeners_.push_back({id, std::move(event), std::move(listener)});
    return id;
}

void Runtime::unlisten(std::uint64_t id) {
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(native_listeners_, [id](const NativeListener& l) { return l.id == id; });
    std::erase_if(script_listeners_, [id](const ScriptListener& l) { return l.id == id; });
}

std::uint64_t Runtime::add_script_listener(std::string window, std::string origin,
                                           std::string event) {
    const std::uint64_t id = next_listener_id_++;
    std::lock_guard lock(listeners_mutex_);
    script_listeners_.push_back({id, std::move(window), std::move(origin), std::move(event)});
    return id;
}

void Runtime::remove_script_listener(std::string_view window, std::uint64_t id) {
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(script_listeners_,
                  [&](const ScriptListener& l) { return l.id == id && l.window == window; });
}

void Runtime::page_reset(std::string_view label) {
    if (on_ui_thread()) {
        // A user action in the old document says nothing about the new one.
        if (auto action = last_actions_.find(label); action != last_actions_.end())
            last_actions_.erase(action);
        if (auto frames = editing_frames_.find(label); frames != editing_frames_.end())
            editing_frames_.erase(frames);
    }
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(script_listeners_,
                  [label](const ScriptListener& l) { return l.window == label; });
}

// ---- bridge dispatch -------------------------------------------------------------

namespace {

bool matches(ArgType type, const Json& value) {
    switch (type) {
        case ArgType::Boolean: return value.is_boolean();
        case ArgType::Number: return value.is_number();
        case ArgType::String: return value.is_string();
        case ArgType::Object: return value.is_object();
        case ArgType::Array: return value.is_array();
        case ArgType::Any: return true;
    }
    return false;
}

const char* type_name(ArgType type) {
    switch (type) {
        case ArgType::Boolean: return "a boolean";
        case ArgType::Number: return "a number";
        case ArgType::String: return "a string";
        case ArgType::Object: return "an object";
        case ArgType::Array: return "an array";
        case ArgType::Any: return "a value";
    }
    return "a value";
}

Error not_allowed(std::string_view op, const Caller& caller) {
    return make_error(ErrorCode::NotAllowed, printable_name(op) + " not allowed on window \"" +
                                                 caller.window + "\" for origin " + caller.origin);
}

}  // namespace

void Runtime::handle_request(const Caller& caller, const Json& request, const Responder& respond) {
    if (!request.is_object()) {
        respond(make_error(ErrorCode::InvalidArguments,
                           "malformed bridge request: expected an object"));
        return;
    }
    if (!request.contains("cmd") || !request["cmd"].is_string()) {
        respond(make_error(ErrorCode::InvalidArguments,
                           "malformed bridge request: the command name must be a string"));
        return;
    }
    handle_call(caller, request["cmd"].get<std::string>(), request.value("args", Json::object()),
                respond);
}

void Runtime::handle_call(const Caller& caller, const std::string& command, const Json& args,
                          const Responder& respond) {
    const bool local = caller.origin == kLocalOrigin;

    if (auto it = std::find_if(commands_.begin(), commands_.end(),
                               [&](const Command& c) { return c.name == command; });
        it != commands_.end()) {
        const auto& origins = config_.command_origins;
        if (!local && std::find(origins.begin(), origins.end(), caller.origin) == origins.end()) {
            respond(not_allowed(command, caller));
            return;
        }
        const auto invalid = [&](const std::string& why) {
            respond(make_error(ErrorCode::InvalidArguments,
                               "invalid args for command " + printable_name(command) + ": " + why));
        };
        if (!args.is_object()) return invalid("expected an object");
        for (const ArgSpec& spec : it->args) {
            auto arg = args.find(spec.name);
            if (arg == args.end() || arg->is_null())
                return invalid("missing required key " + spec.name);
            if (!matches(spec.type, *arg))
                return invalid("key " + spec.name + " must be " + type_name(spec.type));
        }
        respond(it->run(handle(), args));
        return;
    }

    const Operation* op = find_operation(command);
    if (!op) {
        respond(
            make_error(ErrorCode::NotFound, "command " + printable_name(command) + " not found"));
        return;
    }
    const bool allowed = std::any_of(grants_.begin(), grants_.end(), [&](const ExpandedGrant& g) {
        const auto listed = [](const std::vector<std::string>& list, std::string_view value) {
            return std::find(list.begin(), list.end(), value) != list.end();
        };
        const bool origin_ok = (g.grant->local_content && local) ||
                               (!local && listed(g.grant->remote_origins, caller.origin));
        return origin_ok && listed(g.grant->windows, caller.window) &&
               g.operations.contains(command);
    });
    if (!allowed) {
        respond(not_allowed(command, caller));
        return;
    }
    if (!args.is_object()) {
        respond(make_error(ErrorCode::InvalidArguments,
                           "invalid args for " + command + ": expected an object"));
        return;
    }
    if (!op->run) {
        respond(make_error(ErrorCode::Unavailable, command + " is not available yet"));
        return;
    }
    CallContext call{*this, caller, op->name};
    respond(op->run(call, args));
}

bool Runtime::may_call(std::string_view label, std::string_view origin) const {
    const bool local = origin == kLocalOrigin;
    const auto& origins = config_.command_origins;
    if (!commands_.empty() &&
        (local || std::find(origins.begin(), origins.end(), origin) != origins.end()))
        return true;
    return std::any_of(grants_.begin(), grants_.end(), [&](const ExpandedGrant& g) {
        const auto& windows = g.grant->windows;
        const auto& remote = g.grant->remote_origins;
        return std::find(windows.begin(), windows.end(), label) != windows.end() &&
               ((g.grant->local_content && local) ||
                (!local && std::find(remote.begin(), remote.end(), origin) != remote.end()));
    });
}

std::vector<std::string> Runtime::calling_origins(std::string_view label) const {
    std::vector<std::string> candidates = config_.command_origins;
    candidates.emplace_back(kLocalOrigin);
    for (const ExpandedGrant& g : grants_)
        candidates.insert(candidates.end(), g.grant->remote_origins.begin(),
                          g.grant->remote_origins.end());
    std::vector<std::string> origins;
    for (std::string& origin : candidates) {
        if (may_call(label, origin) &&
            std::find(origins.begin(), origins.end(), origin) == origins.end())
            origins.push_back(std::move(origin));
    }
    return origins;
}

void Runtime::accept_request(IncomingRequest request) {
    expect_ui_thread("accept_request");
    if (!may_call(request.caller.window, request.caller.origin)) {
        request.respond(make_error(ErrorCode::NotAllowed,
                                   "bridge calls not allowed on window \"" + request.caller.window +
                                       "\" for origin " + request.caller.origin));
        return;
    }
    if (request.length > kMaxRequestChars) {
        request.respond(make_error(
            ErrorCode::InvalidArguments,
            "bridge request too large: over " + std::to_string(kMaxRequestChars) + " characters"));
        return;
    }
    const bool wake = bridge_queue_.empty();
    bridge_queue_.push_back(std::move(request));
    if (wake) wake_hand_over();
}

HandOver::Drained Runtime::flush_bridge_lane(std::chrono::microseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    while (!bridge_queue_.empty()) {
        IncomingRequest request = std::move(bridge_queue_.front());
        bridge_queue_.pop_front();
        const std::optional<std::string> text = request.read();
        if (!text) {
            request.respond(make_error(ErrorCode::InvalidArguments, "malformed bridge request"));
        } else if (auto checked = check_request_text(*text); !checked) {
            request.respond(checked.error());
        } else if (auto parsed = parse_request(*text); !parsed) {
            request.respond(parsed.error());
        } else {
            handle_request(request.caller, *parsed, request.respond);
        }
        if (!bridge_queue_.empty() && std::chrono::steady_clock::now() >= deadline)
            return HandOver::Drained::More;
    }
    return HandOver::Drained::Empty;
}

// ---- page scripts ----------------------------------------------------------------

std::string Runtime::page_api_script(std::string_view label, std::string_view transport) const {
    // Only the configured windows' pages get the public API, and only when the
    // configuration asks for it.
    const bool configured =
        std::any_of(config_.windows.begin(), config_.windows.end(),
                    [label](const WindowConfig& w) { return w.label == label; });
    if (!config_.global_script_api || !configured) return {};
    std::string script = page_api_base(transport);
    for (const ServiceRegistration& service : services_) {
        if (const Module* module = find_module(service.name)) script += module->page_script;
    }
    return script;
}

// ---- start-up, run loop and exit -----------------------------------------------------

Result<> Runtime::run_setup() {
    if (setup_done_ || !setup_) return {};
    setup_done_ = true;
    return setup_(handle());
}

Result<> Runtime::start_up() {
    for (const WindowConfig& w : config_.windows) {
        if (!w.create_at_startup) continue;
        if (auto created = create_window(w); !created)
            return make_error(created.error().code, "error while creating window " + w.label +
                                                        ": " + created.error().message);
    }
    if (auto setup = run_setup(); !setup)
        return make_error(setup.error().code,
                          "error while running setup step: " + setup.error().message);
    startup_trace::mark("setup done");
    return {};
}

void Runtime::exit(int code) {
    exit_code_ = code;
    exit_requested_ = true;
    quit_loop(code);
}

int Runtime::run() {
    set_ui_thread();
    if (!exit_requested_) {
        loop_running_ = true;
        run_loop([this] {
            startup_trace::mark("loop running");
            if (auto started = start_up(); !started) {
                std::fprintf(stderr, "%s\n", started.error().message.c_str());
                exit(1);
            }
        });
        loop_running_ = false;
    }
    end_of_loop();
    return exit_code_;
}

void Runtime::end_of_loop() {
    {
        std::lock_guard lock(picks_mutex_);
        loop_ended_ = true;
    }
    // Nobody is left to show a dialog: waiting workers get a cancel.
    std::vector<std::shared_ptr<PendingPick>> picks;
    {
        std::lock_guard lock(picks_mutex_);
        picks = picks_;
    }
    for (const auto& pick : picks) pick->answer(std::nullopt);
    hand_over_.discard();
}

}  // namespace platform
