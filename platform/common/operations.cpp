/*
 * Holds the names of the built-in operations and decides whether a page may call one. The two
 * questions are separate: is_builtin_operation only tells whether a name exists, and check_access
 * matches it against the grants. Runtime::handle_call asks them in that order, so an unknown name
 * is reported as not found before the grants are looked at.
 */
#include "common/operations.h"

#include <algorithm>
#include <string>

namespace platform {

namespace {

// Names are compared whole and case-sensitively, and the order of the entries has no effect. A new
// built-in operation needs its name here and a branch in Runtime::run_builtin that takes it;
// without the entry, handle_call answers that it was not found, even if a grant lists it.
constexpr std::string_view kOperations[] = {
    // application information
    "app.bundle_type",
    "app.identifier",
    "app.name",
    "app.register_listener",
    "app.remove_listener",
    "app.shell_version",
    "app.version",
    // events
    "event.emit",
    "event.emit_to",
    "event.listen",
    "event.unlisten",
    // images
    "image.from_bytes",
    "image.from_path",
    "image.new",
    "image.rgba",
    "image.size",
    // menus
    "menu.append",
    "menu.create_default",
    "menu.get",
    "menu.insert",
    "menu.is_checked",
    "menu.is_enabled",
    "menu.items",
    "menu.new",
    "menu.popup",
    "menu.prepend",
    "menu.remove",
    "menu.remove_at",
    "menu.set_accelerator",
    "menu.set_as_app_menu",
    "menu.set_as_help_menu",
    "menu.set_as_window_menu",
    "menu.set_as_windows_menu",
    "menu.set_checked",
    "menu.set_enabled",
    "menu.set_icon",
    "menu.set_text",
    "menu.text",
    // paths
    "path.basename",
    "path.dirname",
    "path.extname",
    "path.is_absolute",
    "path.join",
    "path.normalize",
    "path.resolve",
    "path.resolve_directory",
    // resources
    "resources.close",
    // tray
    "tray.get_by_id",
    "tray.new",
    "tray.remove_by_id",
    "tray.set_icon",
    "tray.set_icon_as_template",
    "tray.set_menu",
    "tray.set_show_menu_on_left_click",
    "tray.set_temp_dir_path",
    "tray.set_title",
    "tray.set_tooltip",
    "tray.set_visible",
    // web views
    "webview.list",
    "webview.toggle_devtools",
    "webview.position",
    "webview.size",
    // windows
    "window.available_monitors",
    "window.current_monitor",
    "window.cursor_position",
    "window.list",
    "window.inner_position",
    "window.inner_size",
    "window.toggle_maximize",
    "window.is_always_on_top",
    "window.is_closable",
    "window.is_decorated",
    "window.is_enabled",
    "window.is_focused",
    "window.is_fullscreen",
    "window.is_maximizable",
    "window.is_maximized",
    "window.is_minimizable",
    "window.is_minimized",
    "window.is_resizable",
    "window.is_visible",
    "window.monitor_from_point",
    "window.outer_position",
    "window.outer_size",
    "window.primary_monitor",
    "window.scale_factor",
    "window.theme",
    "window.title",
    // operations that change a window, which no grant of ours lists
    "window.set_title",
    "window.set_size",
    "window.show",
    "window.hide",
    "window.close",
    "window.set_focus",
    "window.minimize",
    "window.unminimize",
    "window.maximize",
    "window.set_fullscreen",
    "webview.navigate",
    // dialog facility
    "dialog.message",
    "dialog.open",
    "dialog.save",
    // login items
    "autostart.disable",
    "autostart.enable",
    "autostart.is_enabled",
    // self-updater
    "updater.check",
    "updater.download",
    "updater.install",
    "updater.download_and_install",
};

}  // namespace

// The span points into a static array, so it stays valid for the life of the program.
std::span<const std::string_view> builtin_operations() { return kOperations; }

bool is_builtin_operation(std::string_view op) {
    return std::find(std::begin(kOperations), std::end(kOperations), op) != std::end(kOperations);
}

// One grant has to match on origin, window and operation together; parts of different grants do
// not add up. If one grant lists "window.title" for window "main" and another lists "path.join"
// for "side", a call to "path.join" from "main" is refused. An empty list of grants refuses
// everything.
Result<> check_access(const std::vector<Grant>& grants, std::string_view op,
                      std::string_view window, std::string_view origin, bool local_content) {
    const auto contains = [](const std::vector<std::string>& list, std::string_view value) {
        return std::find(list.begin(), list.end(), value) != list.end();
    };
    for (const Grant& grant : grants) {
        // The two kinds of caller do not mix: local content passes only through a grant's
        // local_content flag, even if its origin stands in remote_origins, and a remote page
        // passes only through remote_origins.
        const bool origin_ok = (grant.local_content && local_content) ||
                               (!local_content && contains(grant.remote_origins, origin));
        if (origin_ok && contains(grant.windows, window) && contains(grant.operations, op)) {
            return {};
        }
    }
    return make_error(std::string(op) + " not allowed on window \"" + std::string(window) +
                      "\" for origin " + std::string(origin));
}

}  // namespace platform
