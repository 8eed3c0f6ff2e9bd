#include "core/runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

#include "core/page_api.h"
#include "core/registry.h"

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
    std::lock_guard lock(labels_mutex_);
    labels_.push_back(std::move(label));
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
        run_on_ui([this, label = std::string(label), script = std::move(script)] {
            (void)evaluate(label, script);
        });
        return {};
    }
    return evaluate(label, script);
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
    const TrayIconSpec spec{options.id, options.tooltip, options.image, options.menu,
                            options.menu_on_left_click};
    if (auto created = create_tray_icon(spec); !created) return created.error();
    // Only once the icon exists: a failed tray leaves no listener behind.
    if (options.menu_listener) menu_listeners_.push_back(std::move(options.menu_listener));
    tray_listeners_[options.id] = std::move(options.icon_listener);
    return {};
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

// ---- application events --------------------------------------------------------

namespace {

std::string delivery_script(std::uint64_t id, const std::string& name_text,
                            const std::string& payload_text) {
    return "window.__KESTROVA_IPC__&&window.__KESTROVA_IPC__.deliver(" + std::to_string(id) + "," +
           name_text + "," + payload_text + ");";
}

}  // namespace

Result<> Runtime::emit(std::string_view event, const Json& payload) {
    if (event.empty())
        return make_error(ErrorCode::InvalidArguments, "event name must not be empty");
    auto name_text = to_json_text(Json(std::string(event)));
    auto payload_text = to_json_text(payload);
    if (!name_text || !payload_text)
        return make_error(ErrorCode::InvalidArguments, "event payload cannot be serialised");
    {
        // Nobody listening is the common case for page messages: spare the UI
        // thread a task per message.
        std::lock_guard lock(listeners_mutex_);
        const auto listens = [&](const auto& l) { return l.event == event; };
        if (std::none_of(native_listeners_.begin(), native_listeners_.end(), listens) &&
            std::none_of(script_listeners_.begin(), script_listeners_.end(), listens))
            return {};
    }

    auto fan_out = [self = shared_from_this(), event = std::string(event), payload,
                    name_text = std::move(*name_text), payload_text = std::move(*payload_text)]() {
        std::vector<EventListener> natives;
        std::vector<std::pair<std::uint64_t, std::string>> scripts;
        {
            std::lock_guard lock(self->listeners_mutex_);
            for (const auto& l : self->native_listeners_)
                if (l.event == event) natives.push_back(l.run);
            for (const auto& l : self->script_listeners_)
                if (l.event == event) scripts.emplace_back(l.id, l.window);
        }
        for (const auto& [id, window] : scripts)
            (void)self->evaluate(window, delivery_script(id, name_text, payload_text));
        for (const auto& run : natives) run(payload);
    };
    if (on_ui_thread()) {
        fan_out();
    } else {
        run_on_ui(std::move(fan_out));
    }
    return {};
}

Result<> Runtime::emit_to(std::string_view window, std::string_view event, const Json& payload) {
    auto payload_text = to_json_text(payload);
    auto name_text = to_json_text(Json(std::string(event)));
    if (!payload_text || !name_text)
        return make_error(ErrorCode::InvalidArguments, "event payload cannot be serialised");
    std::vector<std::pair<std::uint64_t, std::string>> scripts;
    {
        std::lock_guard lock(listeners_mutex_);
        for (const auto& l : script_listeners_)
            if (l.event == event && l.window == window) scripts.emplace_back(l.id, l.window);
    }
    for (const auto& [id, target] : scripts)
        (void)eval(target, delivery_script(id, *name_text, *payload_text));
    return {};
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

std::uint64_t Runtime::add_script_listener(std::string window, std::string event) {
    const std::uint64_t id = next_listener_id_++;
    std::lock_guard lock(listeners_mutex_);
    script_listeners_.push_back({id, std::move(window), std::move(event)});
    return id;
}

void Runtime::remove_script_listener(std::string_view window, std::uint64_t id) {
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(script_listeners_,
                  [&](const ScriptListener& l) { return l.id == id && l.window == window; });
}

void Runtime::page_reset(std::string_view label) {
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
    return make_error(ErrorCode::NotAllowed, std::string(op) + " not allowed on window \"" +
                                                 caller.window + "\" for origin " + caller.origin);
}

}  // namespace

void Runtime::handle_request(const Caller& caller, const Json& request, const Responder& respond) {
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
        respond(make_error(ErrorCode::InvalidArguments, "malformed bridge request"));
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
                               "invalid args for command " + command + ": " + why));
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
        respond(make_error(ErrorCode::NotFound, "command " + command + " not found"));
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
