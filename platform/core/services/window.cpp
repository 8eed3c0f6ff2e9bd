// Windows as page script sees them: state, geometry and monitors, for the
// caller's own window. Sizes and positions in physical pixels.

#include "core/registry.h"
#include "core/runtime.h"

namespace platform {

namespace {

// Answers page script's questions about windows, monitors, the cursor and the theme as JSON.
// Handlers read the runtime afresh at each call and keep nothing between calls, so a position and
// a size asked for separately may come from different moments. The state and geometry templates
// fetch the caller's window once and let a small reader pick the value. window_module() binds
// these to names and keeps the operations that change a window, apart from toggle_maximize, in a
// group of their own.
Json size_json(Size size) { return Json{{"width", size.width}, {"height", size.height}}; }

Json position_json(Point point) { return Json{{"x", point.x}, {"y", point.y}}; }

Json monitor_json(const std::optional<MonitorInfo>& monitor) {
    // No monitor is a valid answer, given as null and not as an error.
    if (!monitor) return Json(nullptr);
    // The name is optional as well: the key is always present, with null when the monitor has
    // none.
    return Json{{"name", monitor->name ? Json(*monitor->name) : Json(nullptr)},
                {"position", position_json(monitor->area.position)},
                {"size", size_json(monitor->area.size)},
                {"scaleFactor", monitor->scale}};
}

Result<Json> available_monitors(CallContext& call, const Json&) {
    // Starting from an explicit array makes the answer [] when there are no monitors; a default
    // Json would be null.
    Json out = Json::array();
    for (const MonitorInfo& monitor : call.runtime.monitors()) out.push_back(monitor_json(monitor));
    return out;
}

Result<Json> primary_monitor(CallContext& call, const Json&) {
    return monitor_json(call.runtime.primary_monitor());
}

Result<Json> monitor_from_point(CallContext& call, const Json& args) {
    // The contains() tests must come first, because operator[] on a const Json must not be used
    // with a key that is absent. They are also false when args is not an object.
    if (!args.contains("x") || !args["x"].is_number() || !args.contains("y") ||
        !args["y"].is_number())
        return make_error(
            ErrorCode::InvalidArguments,
            std::string(call.operation) + ": arguments \"x\" and \"y\" must be numbers");
    // Fractions are accepted and cut toward zero, so x = 10.7 asks about 10.
    return monitor_json(call.runtime.monitor_at({args["x"].get<int>(), args["y"].get<int>()}));
}

Result<Json> cursor_position(CallContext& call, const Json&) {
    return position_json(call.runtime.cursor_position());
}

Result<Json> current_monitor(CallContext& call, const Json&) {
    auto monitor = call.runtime.window_monitor(call.caller.window);
    // Unlike the primary monitor, this depends on a window lookup that can fail, and that failure
    // goes back as an error.
    if (!monitor) return monitor.error();
    return monitor_json(*monitor);
}

Result<Json> theme(CallContext& call, const Json&) {
    // Any theme other than Dark is reported as "light", so a value added to Theme would be too
    // until it is handled here.
    return Json(call.runtime.theme() == Theme::Dark ? "dark" : "light");
}

Result<Json> toggle_maximize(CallContext& call, const Json&) {
    if (auto r = call.runtime.window_action(call.caller.window, WindowAction::ToggleMaximize); !r)
        return r.error();
    return Json(nullptr);
}

// One read of the caller's window state, turned into one answer.
template <auto Read>
Result<Json> state(CallContext& call, const Json&) {
    // The lookup comes before Read, so its failure is returned even for a reader that ignores the
    // state, such as the one for window.is_minimizable, which otherwise answers true.
    auto s = call.runtime.window_state(call.caller.window);
    if (!s) return s.error();
    // Json() wraps whatever the reader returns, so readers can give a plain bool or the title
    // string.
    return Json(Read(*s));
}

template <auto Read>
Result<Json> geometry(CallContext& call, const Json&) {
    auto g = call.runtime.window_geometry(call.caller.window);
    if (!g) return g.error();
    // There is no wrapping here, unlike in state(): a geometry reader returns Json itself, which
    // is why the one for the scale factor writes Json(g.scale).
    return Read(*g);
}

}  // namespace

const Module& window_module() {
    // Each lambda is a template argument and so makes a handler of its own; it must stay without
    // captures to be allowed there. window.is_maximizable and window.is_resizable read the same
    // field, resizable, and so agree.
    static const Module kModule{
        "window",
        false,
        {},
        {{"window",
          {{"window.available_monitors", available_monitors},
           {"window.current_monitor", current_monitor},
           {"window.cursor_position", cursor_position},
           {"window.list", list_windows},
           {"window.inner_position",
            geometry<[](const WindowGeometry& g) { return position_json(g.inner.position); }>},
           {"window.inner_size",
            geometry<[](const WindowGeometry& g) { return size_json(g.inner.size); }>},
           {"window.toggle_maximize", toggle_maximize},
           {"window.is_always_on_top", state<[](const WindowState& s) { return s.always_on_top; }>},
           {"window.is_closable", state<[](const WindowState& s) { return s.closable; }>},
           {"window.is_decorated", state<[](const WindowState& s) { return s.decorated; }>},
           {"window.is_enabled", state<[](const WindowState& s) { return s.enabled; }>},
           {"window.is_focused", state<[](const WindowState& s) { return s.focused; }>},
           {"window.is_fullscreen", state<[](const WindowState& s) { return s.fullscreen; }>},
           {"window.is_maximizable", state<[](const WindowState& s) { return s.resizable; }>},
           {"window.is_maximized", state<[](const WindowState& s) { return s.maximized; }>},
           {"window.is_minimizable", state<[](const WindowState&) { return true; }>},
           {"window.is_minimized", state<[](const WindowState& s) { return s.minimized; }>},
           {"window.is_resizable", state<[](const WindowState& s) { return s.resizable; }>},
           {"window.is_visible", state<[](const WindowState& s) { return s.visible; }>},
           {"window.monitor_from_point", monitor_from_point},
           {"window.outer_position",
            geometry<[](const WindowGeometry& g) { return position_json(g.outer.position); }>},
           {"window.outer_size",
            geometry<[](const WindowGeometry& g) { return size_json(g.outer.size); }>},
           {"window.primary_monitor", primary_monitor},
           {"window.scale_factor", geometry<[](const WindowGeometry& g) { return Json(g.scale); }>},
           {"window.theme", theme},
           {"window.title", state<[](const WindowState& s) { return s.title; }>}}},
         // Operations that change a window: declared, granted to no page.
         {"window_control",
          {{"window.set_title"},
           {"window.set_size"},
           {"window.show"},
           {"window.hide"},
           {"window.close"},
           {"window.set_focus"},
           {"window.minimize"},
           {"window.unminimize"},
           {"window.maximize"},
           {"window.set_fullscreen"}}}}};
    return kModule;
}

}  // namespace platform
