// What page script may read about windows and monitors, from GTK and GDK.

#include "linux/gtk_backend.h"

namespace platform::linux_backend {

namespace {

// GDK measures in application pixels, each `scale` physical pixels wide.
Rect rect(const GdkRectangle& r, int scale) {
    // Position and size are both scaled: at scale 2, an area at (1920, 0) of 1280x720 comes out at
    // (3840, 0) as 2560x1440.
    return {{r.x * scale, r.y * scale}, {r.width * scale, r.height * scale}};
}

// A null monitor becomes nullopt, so the queries below can pass on what GDK's lookups return
// without checking it first.
std::optional<MonitorInfo> monitor_info(GdkMonitor* monitor) {
    if (!monitor) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const char* model = gdk_monitor_get_model(monitor);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    // The model may be null. Otherwise its text is copied into the string, so the result does not
    // depend on memory GDK owns.
    return MonitorInfo{model ? std::optional<std::string>(model) : std::nullopt, rect(area, scale),
                       double(scale)};
}

}  // namespace

std::vector<MonitorInfo> GtkBackend::monitors() {
    GdkDisplay* display = gdk_display_get_default();
    std::vector<MonitorInfo> out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        if (auto m = monitor_info(gdk_display_get_monitor(display, i))) out.push_back(*m);
    return out;
}

std::optional<MonitorInfo> GtkBackend::primary_monitor() {
    // GDK returns null when no monitor is set as primary, which reaches the caller as nullopt.
    return monitor_info(gdk_display_get_primary_monitor(gdk_display_get_default()));
}

std::optional<MonitorInfo> GtkBackend::monitor_at(Point point) {
    // For a point outside every monitor GDK picks a nearby one, so a result does not prove that
    // the point is on screen.
    return monitor_info(
        gdk_display_get_monitor_at_point(gdk_display_get_default(), point.x, point.y));
}

Point GtkBackend::cursor_position() {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    Point p;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &p.x, &p.y);
    return p;
}

Theme GtkBackend::theme() {
    gboolean dark = FALSE;
    // GObject writes a gboolean, which is wider than a C++ bool, through this pointer, so the
    // variable must keep that type. The nullptr ends the property list.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? Theme::Dark : Theme::Light;
}

Result<std::optional<MonitorInfo>> GtkBackend::window_monitor(std::string_view label) {
    NativeWindow* native = find(label);
    if (!native) return no_window(label);
    GdkWindow* gdk = gtk_widget_get_window(native->window.get());
    // The window exists but is not realized yet, so it has no GdkWindow to locate: an empty
    // success, unlike the error for an unknown label.
    if (!gdk) return std::optional<MonitorInfo>{};
    return monitor_info(gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk));
}

Result<WindowState> GtkBackend::window_state(std::string_view label) {
    expect_ui_thread("window_state");
    NativeWindow* native = find(label);
    if (!native) return no_window(label);
    GtkWidget* widget = native->window.get();
    GtkWindow* w = GTK_WINDOW(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    // Before the window is realized the bits are 0, so the four flags read through has() are
    // false. The other fields come from the GTK widget and need no GdkWindow.
    const GdkWindowState bits = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    const auto has = [bits](GdkWindowState bit) { return (bits & bit) != 0; };
    WindowState s;
    s.title = gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
    // A minimised window is still mapped as far as GTK is concerned.
    s.visible = gtk_widget_get_visible(widget);
    s.focused = gtk_window_is_active(w);
    s.maximized = has(GDK_WINDOW_STATE_MAXIMIZED);
    s.minimized = has(GDK_WINDOW_STATE_ICONIFIED);
    s.fullscreen = has(GDK_WINDOW_STATE_FULLSCREEN);
    s.always_on_top = has(GDK_WINDOW_STATE_ABOVE);
    s.decorated = gtk_window_get_decorated(w);
    s.closable = gtk_window_get_deletable(w);
    s.resizable = gtk_window_get_resizable(w);
    s.enabled = gtk_widget_get_sensitive(widget);
    return s;
}

Result<WindowGeometry> GtkBackend::window_geometry(std::string_view label) {
    expect_ui_thread("window_geometry");
    NativeWindow* native = find(label);
    if (!native) return no_window(label);
    GtkWidget* widget = native->window.get();
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const int scale = gtk_widget_get_scale_factor(widget);
    WindowGeometry g;
    g.scale = scale;
    GdkRectangle inner{0, 0, gtk_widget_get_allocated_width(native->box),
                       gtk_widget_get_allocated_height(native->box)};
    // Until the window is realized, inner stays at (0, 0) with the box's allocated size, and outer
    // keeps its default.
    if (gdk) {
        gdk_window_get_origin(gdk, &inner.x, &inner.y);
        GdkRectangle frame;
        // Unlike the origin above, the frame extents include the window manager's title bar and
        // borders.
        gdk_window_get_frame_extents(gdk, &frame);
        g.outer = rect(frame, scale);
    }
    g.inner = rect(inner, scale);
    GtkAllocation view;
    // An allocation is relative to the enclosing GdkWindow, whereas inner and outer are placed on
    // the screen.
    gtk_widget_get_allocation(GTK_WIDGET(native->web_view.get()), &view);
    g.webview = rect(view, scale);
    return g;
}

}  // namespace platform::linux_backend
