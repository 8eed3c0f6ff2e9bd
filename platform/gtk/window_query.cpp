// The built-in window and web-view operations that page script may call.

#include "gtk/gtk_runtime.h"

namespace platform::gtk {

namespace {

// Answers read-only questions about monitors, windows and web views as JSON, plus two toggles, by
// comparing the operation name with one string after another. The order matters: window lists come
// first, then questions that need only the display, and only after those is the label looked up,
// so everything below that point can rely on an existing window. The helpers above the dispatcher
// multiply GTK's logical units by the scale factor, so a monitor 1280 wide at scale 2 is reported
// as 2560. An absent monitor becomes JSON null rather than an error.
Json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return Json(nullptr);
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return Json{{"name", model ? Json(model) : Json(nullptr)},
                {"position", {{"x", area.x * scale}, {"y", area.y * scale}}},
                {"size", {{"width", area.width * scale}, {"height", area.height * scale}}},
                {"scaleFactor", scale}};
}

Json size_json(int width, int height, int scale) {
    return Json{{"width", width * scale}, {"height", height * scale}};
}

Json position_json(int x, int y, int scale) { return Json{{"x", x * scale}, {"y", y * scale}}; }

}  // namespace

Result<Json> GtkRuntime::window_query(std::string_view label, std::string_view op,
                                      const Json& args) {
    // An owned string, because the error texts below are built with +, which a string_view does
    // not offer here.
    const std::string name(op);
    // Both names give the same answer, the keys of windows_, and the caller's label is not
    // consulted.
    if (op == "window.list" || op == "webview.list") {
        Json labels = Json::array();
        for (const auto& [l, w] : windows_) labels.push_back(l);
        return labels;
    }
    GdkDisplay* display = gdk_display_get_default();
    if (op == "window.available_monitors") {
        Json monitors = Json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        return monitors;
    }
    if (op == "window.primary_monitor")
        return monitor_json(gdk_display_get_primary_monitor(display));
    if (op == "window.monitor_from_point") {
        // contains() must come before the subscript: reading a missing key of a const Json is
        // undefined. Arguments that are not an object fail here too.
        if (!args.contains("x") || !args["x"].is_number() || !args.contains("y") ||
            !args["y"].is_number())
            return make_error(name + ": arguments \"x\" and \"y\" must be numbers");
        // get<int>() drops fractions, so 10.7 is looked up as 10.
        return monitor_json(
            gdk_display_get_monitor_at_point(display, args["x"].get<int>(), args["y"].get<int>()));
    }
    if (op == "window.cursor_position") {
        GdkSeat* seat = gdk_display_get_default_seat(display);
        int x = 0, y = 0;
        gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        return position_json(x, y, 1);
    }

    // An unknown operation sent with an unknown label therefore reports the label, not the
    // operation.
    NativeWindow* native = find(label);
    if (!native) return make_error("no window labelled " + std::string(label));
    GtkWindow* w = GTK_WINDOW(native->window);
    // Null until the widget is realized. The state is then taken as 0, so each flag tested through
    // has() reads false.
    GdkWindow* gdk = gtk_widget_get_window(native->window);
    const int scale = gtk_widget_get_scale_factor(native->window);
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    const auto has = [state](GdkWindowState bit) { return (state & bit) != 0; };

    // GTK returns null when no title is set, and a string cannot be built from a null pointer.
    if (op == "window.title") return Json(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
    if (op == "window.current_monitor")
        return gdk ? monitor_json(gdk_display_get_monitor_at_window(display, gdk)) : Json(nullptr);
    if (op == "window.scale_factor") return Json(scale);
    if (op == "window.inner_size") {
        // Measures the box inside the window, so window manager borders are not counted.
        return size_json(gtk_widget_get_allocated_width(native->box),
                         gtk_widget_get_allocated_height(native->box), scale);
    }
    if (op == "window.outer_size") {
        if (!gdk) return size_json(0, 0, scale);
        GdkRectangle frame;
        // The extents include the title bar and borders the window manager adds, unlike the inner
        // size.
        gdk_window_get_frame_extents(gdk, &frame);
        return size_json(frame.width, frame.height, scale);
    }
    if (op == "window.inner_position") {
        int x = 0, y = 0;
        // Without a GdkWindow both coordinates stay 0.
        if (gdk) gdk_window_get_origin(gdk, &x, &y);
        return position_json(x, y, scale);
    }
    if (op == "window.outer_position") {
        if (!gdk) return position_json(0, 0, scale);
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        return position_json(frame.x, frame.y, scale);
    }
    if (op == "window.toggle_maximize") {
        // Only a request to the window manager: the null reply does not mean the change has
        // happened yet.
        if (has(GDK_WINDOW_STATE_MAXIMIZED))
            gtk_window_unmaximize(w);
        else
            gtk_window_maximize(w);
        return Json(nullptr);
    }
    if (op == "window.theme") {
        // Must be a gboolean, since g_object_get writes an int-sized value through the pointer.
        // The setting is shared by the process, so each window gets the same answer.
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                     nullptr);
        return Json(dark ? "dark" : "light");
    }
    if (op == "window.is_always_on_top") return Json(has(GDK_WINDOW_STATE_ABOVE));
    if (op == "window.is_closable") return Json(static_cast<bool>(gtk_window_get_deletable(w)));
    if (op == "window.is_decorated") return Json(static_cast<bool>(gtk_window_get_decorated(w)));
    if (op == "window.is_enabled")
        return Json(static_cast<bool>(gtk_widget_get_sensitive(native->window)));
    if (op == "window.is_focused") return Json(static_cast<bool>(gtk_window_is_active(w)));
    if (op == "window.is_fullscreen") return Json(has(GDK_WINDOW_STATE_FULLSCREEN));
    // GTK's single resizable flag answers both questions.
    if (op == "window.is_maximizable" || op == "window.is_resizable")
        return Json(static_cast<bool>(gtk_window_get_resizable(w)));
    if (op == "window.is_maximized") return Json(has(GDK_WINDOW_STATE_MAXIMIZED));
    if (op == "window.is_minimizable") return Json(true);
    if (op == "window.is_minimized") return Json(has(GDK_WINDOW_STATE_ICONIFIED));
    // This is the widget's shown flag, so a minimized window still counts as visible.
    if (op == "window.is_visible")
        return Json(static_cast<bool>(gtk_widget_get_visible(native->window)));
    if (op == "webview.position") {
        GtkAllocation a;
        // Relative to the containing GDK window, not to the screen.
        gtk_widget_get_allocation(GTK_WIDGET(native->web_view), &a);
        return position_json(a.x, a.y, scale);
    }
    if (op == "webview.size") {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(native->web_view), &a);
        return size_json(a.width, a.height, scale);
    }
    if (op == "webview.toggle_devtools") {
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(native->web_view);
        if (!webkit_settings_get_enable_developer_extras(
                webkit_web_view_get_settings(native->web_view)))
            return make_error("developer tools are not enabled in this build");
        // An inspector in its own window is not attached but does have a web view, so both tests
        // are needed to recognise an open one.
        if (webkit_web_inspector_is_attached(inspector) ||
            webkit_web_inspector_get_web_view(inspector))
            webkit_web_inspector_close(inspector);
        else
            webkit_web_inspector_show(inspector);
        return Json(nullptr);
    }
    return make_error(name + " is not available");
}

}  // namespace platform::gtk
