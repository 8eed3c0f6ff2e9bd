#pragma once

// A backend's whole job: the typed primitives and loop hooks below. A backend
// class derives from Runtime (which derives from Backend) and implements
// them; everything that turns page requests, menus and events into these
// calls is core's and written once.
//
// In return a backend tells the runtime what happened, through the calls in
// Runtime's "for backends" section: a window was added or removed, its first
// document is ready, a user acted in it, a frame's editing focus changed, a
// bridge request arrived (accept_request), a menu item was picked, a tray icon
// was clicked, a delivery was answered. Its run loop calls drain_hand_over(),
// flush_page_lane() and flush_bridge_lane() when woken.
//
// Every primitive runs on the UI thread unless it says otherwise.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/login_items.h"
#include "core/single_instance.h"
#include "platform/platform.h"

namespace platform {

struct Point {
    int x = 0;
    int y = 0;
};
struct Size {
    int width = 0;
    int height = 0;
};
struct Rect {
    Point position;
    Size size;
};

// Physical pixels throughout; `scale` is physical pixels per logical pixel,
// fractional where the system has it (Windows: the DPI over 96).
struct MonitorInfo {
    std::optional<std::string> name;
    Rect area;
    double scale = 1;
};

struct WindowState {
    std::string title;
    bool visible = false;  // minimised counts as visible
    bool focused = false;
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
    bool always_on_top = false;
    bool decorated = true;
    bool closable = true;
    bool resizable = true;
    bool enabled = true;
};

struct WindowGeometry {
    double scale = 1;
    Rect inner;    // the content area
    Rect outer;    // with the frame
    Rect webview;  // relative to the window
};

// What a backend needs to put up a tray icon; the listeners stay in the core.
struct TrayIconSpec {
    std::string id;
    std::string title;
    std::string tooltip;
    RgbaIcon image;
    std::vector<MenuEntry> menu;
    bool menu_on_left_click = false;
};

enum class WindowAction { Show, Hide, Unminimize, Focus, ToggleMaximize };

// The user's folders that the page's path service names.
enum class KnownFolder { Home, Config, Data, Cache, Temp };

// What a primitive answers for a label that names no window.
Error no_window(std::string_view label);

class Backend {
public:
    virtual ~Backend() = default;

    // ---- windows and their web views ----

    // Creates the window and starts loading its page. The window's page
    // gets, at document start, the relay of Runtime::calling_origins() and
    // Runtime::page_api_script(); the backend reports window_added() and,
    // once the page it opened on can run script, first_document_ready().
    virtual Result<> create_window(const WindowConfig& config) = 0;
    virtual Result<> window_action(std::string_view label, WindowAction action) = 0;
    virtual Result<WindowState> window_state(std::string_view label) = 0;
    virtual Result<WindowGeometry> window_geometry(std::string_view label) = 0;
    virtual Result<std::optional<MonitorInfo>> window_monitor(std::string_view label) = 0;
    virtual std::vector<MonitorInfo> monitors() = 0;
    virtual std::optional<MonitorInfo> primary_monitor() = 0;
    virtual std::optional<MonitorInfo> monitor_at(Point point) = 0;
    virtual Point cursor_position() = 0;
    virtual Theme theme() = 0;
    // Evaluates script in the top document of the window's page.
    virtual Result<> evaluate(std::string_view label, const std::string& script) = 0;
    // Evaluates a delivery script built by core in the bridge's own script
    // world, which page script cannot reach or change (in the page's world
    // where the engine has none: the script is written for that); calls
    // deliveries_answered(messages) once the web view is done with it (also
    // when it fails).
    virtual Result<> deliver(std::string_view label, const std::string& script,
                             std::size_t messages) = 0;
    virtual Result<> navigate(std::string_view label, const std::string& url) = 0;
    // Shows `html`, the program's own page, in place of the top-level load
    // of `failed_url` that just failed (Runtime::load_failed), the way the
    // engine shows its own error pages: `failed_url` stays the window's
    // address, so reload() and a reload from the page try it again. The
    // backend tells page_committed() which document is this one.
    virtual Result<> show_own_page(std::string_view, const std::string&, const std::string&) {
        return make_error(ErrorCode::Unavailable, "this backend shows no page of its own");
    }
    // Loads the window's address again.
    virtual Result<> reload(std::string_view) {
        return make_error(ErrorCode::Unavailable, "this backend cannot reload");
    }
    // Loads `url` afresh in a window whose page went away with its process
    // or hangs (Runtime::page_fault): in a new web view where the engine
    // closed the old one.
    virtual Result<> restart_page(std::string_view label, const std::string& url) {
        return navigate(label, url);
    }
    virtual Result<> toggle_devtools(std::string_view label) = 0;
    // Pastes the clipboard's text at the focus of the window's page, as the
    // paste shortcut does, with the web view's own clipboard reading.
    virtual Result<> paste(std::string_view label) = 0;

    // ---- the system ----

    // Any thread: the folder as an absolute UTF-8 path, the way the system
    // names it for this user now.
    virtual Result<std::string> known_folder(KnownFolder folder) = 0;

    // ---- shell ----

    // Shows `menu` on every window, now and later; ids are already checked.
    virtual Result<> show_app_menu(const Menu& menu) = 0;
    // Shows the folder dialog; `done` is called once on the UI thread.
    virtual void show_folder_dialog(std::function<void(std::optional<std::string>)> done) = 0;
    // Nothing when this backend has no login-item service.
    virtual LoginItems* login_items() { return nullptr; }
    // Puts up a tray icon whose picks and mouse events the backend reports
    // through dispatch_menu_event and dispatch_tray_event.
    virtual Result<> create_tray_icon(const TrayIconSpec&) {
        return make_error(ErrorCode::Unavailable, "this backend has no tray icons");
    }
    // Sets a check item's mark in an icon's menu; ids are already checked.
    virtual Result<> set_tray_item_checked(const std::string&, const std::string&, bool) {
        return make_error(ErrorCode::Unavailable, "this backend has no tray icons");
    }

    // ---- one instance per session ----

    // Starts claiming the session's one instance under `names`, and when
    // another instance has it, asks that one to show itself (passing this
    // launch's activation token, if the launcher gave one). May go on in the
    // background: called once, before the toolkit starts, and
    // end_instance_claim() waits for it. The instance that has the claim
    // reports each later launch through Runtime::activation_requested().
    virtual void begin_instance_claim(const InstanceNames&) {}
    virtual InstanceClaim end_instance_claim() { return InstanceClaim::Alone; }
    // Takes the lock on the program's data folder for the rest of the run,
    // without waiting for it; called right after begin_instance_claim(). A
    // backend whose claim needs no bus has nothing to add.
    virtual Result<DataLock> lock_instance_data() { return DataLock::Held; }
    // Brings a shown window to the front with the focus, as far as a later
    // launch's activation token (empty: none) lets the system allow it.
    virtual Result<> present_window(std::string_view label, std::string_view /*token*/) {
        return window_action(label, WindowAction::Focus);
    }

protected:
    // ---- the run loop ----

    // Any thread: have the loop call the runtime's drains soon (GTK: an idle
    // source).
    virtual void wake_hand_over() = 0;
    // Any thread: end the loop (a no-op when it is not running).
    virtual void quit_loop(int code) = 0;
    // Main thread: runs `ready` from inside the loop, then the loop until
    // quit_loop().
    virtual void run_loop(std::function<void()> ready) = 0;
    // UI thread: runs `task` from the loop once `delay` has passed, unless
    // the loop has ended by then.
    virtual void run_after(std::chrono::milliseconds, std::function<void()>) {}
};

}  // namespace platform
