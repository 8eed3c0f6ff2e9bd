/*
 * Routes calls from pages to app commands or built-in operations and delivers window, menu and
 * application events to their listeners. handle_call is the entry for page calls: it checks the
 * caller and the arguments and answers through the responder. Built-in event operations go on to
 * event_op, which shares the script listeners with emit and unlisten. The application event lists
 * are guarded by listeners_mutex_, which is released before a handler or script is run, so that a
 * handler may add or remove listeners. Scripts reach a window through the backend's eval.
 */
#include "common/runtime.h"

#include <algorithm>
#include <utility>

#include "common/bridge_scripts.h"
#include "common/builtins.h"
#include "common/operations.h"

namespace platform {

// Without a command table the app has no commands, and handle_call goes straight to the built-in
// operations.
Runtime::Runtime(AppConfig config, const Builder& builder)
    : config_(std::move(config)),
      services_(builder.services()),
      registrations_(builder.registrations()),
      commands_(builder.command_table().value_or(CommandTable{})),
      setup_(builder.setup_step()) {}

bool Runtime::has_service(ServiceKind kind) const {
    return std::any_of(services_.begin(), services_.end(),
                       [kind](const ServiceRegistration& s) { return s.kind == kind; });
}

Result<> Runtime::run_setup() {
    if (setup_done_ || !setup_) return {};
    // Set before the step runs, so a step that fails is not run again by a later call.
    setup_done_ = true;
    return setup_(handle());
}

// ---- window and menu events --------------------------------------------------

void Runtime::add_window_listener(std::string_view label,
                                  std::function<void(WindowEvent&)> handler) {
    window_listeners_[std::string(label)].push_back(std::move(handler));
}

bool Runtime::dispatch_window_event(std::string_view label, WindowEvent& event) {
    auto it = window_listeners_.find(label);
    if (it == window_listeners_.end()) return false;
    // A handler may register further handlers; iterate over a copy.
    const auto handlers = it->second;
    // Each handler sees the event, even after an earlier one has prevented the close; the outcome
    // is read after the last.
    for (const auto& handler : handlers) handler(event);
    return event.close_prevented();
}

void Runtime::add_menu_listener(MenuListener listener) {
    menu_listeners_.push_back(std::move(listener));
}

void Runtime::dispatch_menu_event(const std::string& id) {
    // A copy, because a listener may add another while the loop runs, which could reallocate the
    // member vector.
    const auto listeners = menu_listeners_;
    const AppHandle app = handle();
    for (const auto& listener : listeners) listener(app, id);
}

// ---- application events ------------------------------------------------------

Result<> Runtime::emit(std::string_view event, const Json& payload) {
    if (event.empty()) return make_error("event name must not be empty");
    // Name and payload become JSON text up front: a failure can still be returned to the caller,
    // and the name goes into the script as a quoted literal, so a quote inside it cannot end the
    // string early.
    auto name_text = to_json_text(Json(std::string(event)));
    auto payload_text = to_json_text(payload);
    if (!name_text || !payload_text) return make_error("event payload cannot be serialised");
    {
        // Nobody listening is the common case for page messages: spare the UI
        // thread a task per message.
        std::lock_guard lock(listeners_mutex_);
        const auto listens = [&](const auto& l) { return l.event == event; };
        if (std::none_of(native_listeners_.begin(), native_listeners_.end(), listens) &&
            std::none_of(script_listeners_.begin(), script_listeners_.end(), listens))
            return {};
    }

    // The lock is released by here, because on the UI thread fan_out runs at once and takes the
    // same non-recursive mutex. The task holds a shared pointer and its own copies, so the runtime
    // and the data outlive a wait in the UI queue.
    auto fan_out = [self = shared_from_this(), event = std::string(event), payload,
                    name_text = std::move(*name_text), payload_text = std::move(*payload_text)]() {
        // The listeners are looked up again when the task runs: one removed since emit was called
        // is left out, and one added since is included.
        std::vector<EventListener> natives;
        std::vector<std::pair<std::uint64_t, std::string>> scripts;
        {
            std::lock_guard lock(self->listeners_mutex_);
            for (const auto& l : self->native_listeners_)
                if (l.event == event) natives.push_back(l.run);
            for (const auto& l : self->script_listeners_)
                if (l.event == event) scripts.emplace_back(l.id, l.window);
        }
        // For id 7, event "saved" and payload {"n":1} the script ends in
        // deliver(7,"saved",{"n":1}); and it does nothing in a page without the bridge object. A
        // failed eval is ignored, so the other windows still get the event.
        for (const auto& [id, window] : scripts) {
            (void)self->eval(window, "window.__KESTROVA_IPC__&&window.__KESTROVA_IPC__.deliver(" +
                                         std::to_string(id) + "," + name_text + "," + payload_text +
                                         ");");
        }
        for (const auto& run : natives) run(payload);
    };
    if (on_ui_thread()) {
        fan_out();
    } else {
        run_on_ui(std::move(fan_out));
    }
    // Success means delivered or queued, not that a listener handled it.
    return {};
}

std::uint64_t Runtime::listen(std::string event, EventListener listener) {
    // Native and script listeners draw from one counter, so an id names at most one listener and
    // unlisten can search both lists.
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

// A new document starts with an empty listener map of its own, so the old ids would find no
// handler there.
void Runtime::page_reset(std::string_view label) {
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(script_listeners_,
                  [label](const ScriptListener& l) { return l.window == label; });
}

// Expects args to be an object, which handle_call has checked; args.value below throws on other
// types.
Result<Json> Runtime::event_op(const Caller& caller, const std::string& op, const Json& args) {
    const auto event_name = [&]() -> std::optional<std::string> {
        auto it = args.find("event");
        if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
            return std::nullopt;
        return it->get<std::string>();
    };
    if (op == "event.listen") {
        auto name = event_name();
        if (!name) return make_error("event.listen: missing argument \"event\"");
        const std::uint64_t id = next_listener_id_++;
        std::lock_guard lock(listeners_mutex_);
        script_listeners_.push_back({id, caller.window, std::move(*name)});
        return Json(id);
    }
    if (op == "event.unlisten") {
        auto it = args.find("id");
        // Negative and fractional numbers are refused, as ids are unsigned integers that start at
        // 1.
        if (it == args.end() || !it->is_number_unsigned())
            return make_error("event.unlisten: missing argument \"id\"");
        const auto id = it->get<std::uint64_t>();
        std::lock_guard lock(listeners_mutex_);
        // A page can only drop its own window's listeners.
        std::erase_if(script_listeners_, [&](const ScriptListener& l) {
            return l.id == id && l.window == caller.window;
        });
        return Json(nullptr);
    }
    auto name = event_name();
    if (!name) return make_error(op + ": missing argument \"event\"");
    const Json payload = args.value("payload", Json(nullptr));
    if (op == "event.emit") {
        if (auto r = emit(*name, payload); !r) return r.error();
        return Json(nullptr);
    }
    // event.emit_to: only the listeners of the target window.
    auto target = args.find("target");
    if (target == args.end() || !target->is_string())
        return make_error("event.emit_to: missing argument \"target\"");
    auto payload_text = to_json_text(payload);
    auto name_text = to_json_text(Json(*name));
    if (!payload_text || !name_text) return make_error("event payload cannot be serialised");
    // Ids are copied under the lock and eval runs after it, as in emit. Native listeners are not
    // considered, and a target with no matching listener still gives the caller null.
    std::vector<std::pair<std::uint64_t, std::string>> scripts;
    {
        std::lock_guard lock(listeners_mutex_);
        for (const auto& l : script_listeners_)
            if (l.event == *name && l.window == target->get_ref<const std::string&>())
                scripts.emplace_back(l.id, l.window);
    }
    for (const auto& [id, window] : scripts) {
        (void)eval(window, "window.__KESTROVA_IPC__&&window.__KESTROVA_IPC__.deliver(" +
                               std::to_string(id) + "," + *name_text + "," + *payload_text + ");");
    }
    return Json(nullptr);
}

// ---- bridge dispatch -----------------------------------------------------------

namespace {

// No conversion takes place: the string "5" is not a number, while 5 and 5.5 both are.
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

}  // namespace

// App commands are looked up first, so one that shares a built-in name hides the built-in. Each
// path calls respond once and returns, and a check that fails ends the call before the command or
// operation runs.
void Runtime::handle_call(const Caller& caller, const std::string& command, const Json& args,
                          const Responder& respond) {
    const bool local = is_local_origin(caller.origin);

    if (auto it = std::find_if(commands_.begin(), commands_.end(),
                               [&](const Command& c) { return c.name == command; });
        it != commands_.end()) {
        // App commands are governed by command_origins, not by the access list: a local page may
        // call them from any window, another page only when its origin is listed.
        const auto& origins = config_.command_origins;
        if (!local && std::find(origins.begin(), origins.end(), caller.origin) == origins.end()) {
            respond(make_error(command + " not allowed on window \"" + caller.window +
                               "\" for origin " + caller.origin));
            return;
        }
        if (!args.is_object()) {
            respond(make_error("invalid args for command " + command + ": expected an object"));
            return;
        }
        // A null value counts as missing, even for ArgType::Any. Keys without a spec are passed on
        // as they came.
        for (const ArgSpec& spec : it->args) {
            auto arg = args.find(spec.name);
            if (arg == args.end() || arg->is_null()) {
                respond(make_error("invalid args for command " + command +
                                   ": missing required key " + spec.name));
                return;
            }
            if (!matches(spec.type, *arg)) {
                respond(make_error("invalid args for command " + command + ": key " + spec.name +
                                   " must be " + type_name(spec.type)));
                return;
            }
        }
        respond(it->run(handle(), args));
        return;
    }

    if (!is_builtin_operation(command)) {
        respond(make_error("command " + command + " not found"));
        return;
    }
    if (auto allowed = check_access(config_.access, command, caller.window, caller.origin, local);
        !allowed) {
        respond(allowed.error());
        return;
    }
    if (!args.is_object()) {
        respond(make_error("invalid args for " + command + ": expected an object"));
        return;
    }
    respond(run_builtin(caller, command, args));
}

// Routed by prefix, dot included. Window and web-view operations get the caller's own window as
// their label.
Result<Json> Runtime::run_builtin(const Caller& caller, const std::string& op, const Json& args) {
    if (op.starts_with("event.")) return event_op(caller, op, args);
    if (op.starts_with("window.") || op.starts_with("webview."))
        return window_query(caller.window, op, args);
    if (op.starts_with("app.")) return app_info_op(config_, op, args);
    if (op.starts_with("path.")) return path_op(op, args);
    if (op == "resources.close") return resources_close(args);
    return make_error(op + " is not available yet");
}

// ---- page scripts --------------------------------------------------------------

std::string Runtime::page_api_script(std::string_view label) const {
    // Only the configured windows' pages get the public API, and only when the
    // configuration asks for it.
    const bool configured =
        std::any_of(config_.windows.begin(), config_.windows.end(),
                    [label](const WindowConfig& w) { return w.label == label; });
    if (!config_.global_script_api || !configured) return {};
    // The page API comes first, since each service script returns early when window.__KESTROVA__
    // is missing. A service registered twice adds its script twice, and the second copy returns
    // early too.
    std::string script(kPageApiScript);
    for (const ServiceRegistration& service : services_) {
        switch (service.kind) {
            case ServiceKind::Dialog: script += kDialogApiScript; break;
            case ServiceKind::LoginItems: script += kLoginItemsApiScript; break;
            case ServiceKind::Updater: script += kUpdaterApiScript; break;
        }
    }
    return script;
}

}  // namespace platform
