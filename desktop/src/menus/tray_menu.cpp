/*
 * Puts the program in the system tray and keeps it running there when the main window is closed.
 * install_tray() reads the login-item state, builds the menu from it, creates the icon with its
 * listeners and then hooks the window's close request. Menu picks arrive by id in on_tray_menu(),
 * which shows the window, runs a script in the page, switches auto-start or exits. No window
 * handle is kept: each handler looks the main window up by label and leaves it alone when it is
 * gone.
 */
#include "menus/tray_menu.h"

#include <memory>

#include "menus/autostart.h"
#include "platform/startup_trace.h"
#include "shell/config.h"

#ifndef KESTROVA_BUILD_PRESET
#define KESTROVA_BUILD_PRESET "release"
#endif

namespace kestrova {

std::string settings_label() {
    std::string host(service_host());
    // Plain ASCII arithmetic, so the locale plays no part, and a host starting with a digit stays
    // as it is. A port is kept: "demo:8443" gives "Open Demo:8443 settings".
    if (!host.empty() && host[0] >= 'a' && host[0] <= 'z')
        host[0] = static_cast<char>(host[0] - 'a' + 'A');
    return "Open " + host + " settings";
}

std::string new_task_script() {
    // The host comparison includes the port. On the hosted page only the message is sent, so the
    // page is not reloaded; elsewhere the navigation follows, and the catch lets it run even if
    // posting throws.
    return "try{window.postMessage({type:'kestrova:new-task'},'*');}catch(_){} "
           "if(location.host!=='" +
           std::string(service_host()) + "'){location.href='" + home_address() + "?new=1';}";
}

std::string settings_script() { return "location.href='" + home_address() + "?view=settings';"; }

std::string missing_icon_message() {
    return "default window icon missing \u2014 run `cmake --build --preset " KESTROVA_BUILD_PRESET
           " --target icons`";
}

std::vector<platform::MenuEntry> tray_menu(bool autostart) {
    auto settings = std::make_shared<const platform::Submenu>(platform::Submenu{
        "Settings",
        {platform::CheckMenuItem{"tray_autostart", "Auto-start on login", true, autostart},
         platform::Separator{},
         platform::MenuItem{"tray_open_settings", settings_label(), true, ""}}});
    return {
        platform::MenuItem{"tray_show", "Show Kestrova", true, ""},
        platform::MenuItem{"tray_new_task", "New Task", true, ""},
        platform::Separator{},
        settings,
        platform::Separator{},
        platform::MenuItem{"tray_quit", "Quit", true, ""},
    };
}

platform::Result<> install_tray(const platform::AppHandle& app) {
    std::vector<platform::MenuEntry> menu = tray_menu(autostart_state_or_false(app));
    platform::startup_trace::mark("login-item read");
    const auto& icon = app.default_window_icon();
    if (!icon) return platform::make_error(platform::ErrorCode::NotFound, missing_icon_message());
    platform::TrayIconOptions options;
    options.id = app.config().tray_id;
    options.title = app.config().product_name;
    options.tooltip = app.config().tray_tooltip;
    options.image = *icon;
    options.menu = std::move(menu);
    // A left click must not open the menu, because on_tray_icon() uses the left double click to
    // show or hide the window.
    options.menu_on_left_click = false;
    options.menu_listener = on_tray_menu;
    options.icon_listener = on_tray_icon;
    if (auto created = app.create_tray_icon(std::move(options)); !created) return created.error();

    // Hooked only once the icon exists: closing now hides the window, and the tray is the way to
    // bring it back.
    if (auto window = app.window(kMainWindowLabel)) {
        window->on_window_event(
            std::function<void(const platform::AppHandle&, platform::WindowEvent&)>(
                on_main_window_event));
    }
    return {};
}

void show_main_window(const platform::AppHandle& app) {
    auto window = app.window(kMainWindowLabel);
    if (!window) return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

namespace {

void show_and_run(const platform::AppHandle& app, std::string script) {
    show_main_window(app);
    // Looked up again: showing may have been the last thing the window did.
    if (auto window = app.window(kMainWindowLabel)) (void)window->eval(std::move(script));
}

}  // namespace

void on_tray_menu(const platform::AppHandle& app, const std::string& id) {
    if (id == "tray_show") {
        show_main_window(app);
    } else if (id == "tray_new_task") {
        show_and_run(app, new_task_script());
    } else if (id == "tray_autostart") {
        // The facility flipped the mark on the pick, which is a guess: a
        // failed change leaves the state as it was.
        (void)app.set_tray_item_checked(app.config().tray_id, "tray_autostart",
                                        toggle_autostart(app));
    } else if (id == "tray_open_settings") {
        show_and_run(app, settings_script());
    } else if (id == "tray_quit") {
        app.exit(0);
    }
    // Application-menu ids arrive here too; they are not ours.
}

void on_tray_icon(const platform::AppHandle& app, const platform::TrayIconEvent& event) {
    if (event.kind != platform::TrayIconEvent::Kind::DoubleClick ||
        event.button != platform::MouseButton::Left)
        return;
    auto window = app.window(kMainWindowLabel);
    if (!window) return;
    // A failed query counts as hidden, so the double click then shows the window.
    auto visible = window->is_visible();
    if (visible && *visible) {
        (void)window->hide();
        return;
    }
    show_main_window(app);
}

void on_main_window_event(const platform::AppHandle& app, platform::WindowEvent& event) {
    if (event.kind() != platform::WindowEventKind::CloseRequested) return;
    // Refused before the window is looked up, so it stays open even if hiding fails. Quitting goes
    // through app.exit() instead.
    event.prevent_close();
    if (auto window = app.window(kMainWindowLabel)) (void)window->hide();
}

}  // namespace kestrova
