#include "menus/app_menu.h"

#include "shell/config.h"

namespace kestrova {

platform::Menu app_menu() {
    const platform::MenuItem open_folder{"open_folder", "Open Folder\u2026", true, "CmdOrCtrl+O"};
    const platform::MenuItem reload{"reload", "Reload", true, "CmdOrCtrl+R"};
    // Editors use these two keys (start of the text, go to definition): in a
    // text field the page gets them first, so that what the user typed is not
    // replaced by the home page.
    const platform::MenuItem home{"home", "Back to " + home_label(), true, "CmdOrCtrl+Home", true};
    const platform::MenuItem devtools{"devtools", "Toggle DevTools", true, "F12", true};
    const platform::MenuItem quit{"quit", "Quit Kestrova", true, "CmdOrCtrl+Q"};
    return platform::Menu{{
        {"File", {open_folder, platform::Separator{}, quit}},
        {"View", {reload, home, platform::Separator{}, devtools}},
    }};
}

platform::Result<> install_app_menu(const platform::AppHandle& app, Background& background) {
    if (auto installed = app.set_app_menu(app_menu()); !installed) return installed.error();
    app.on_menu_event([&background](const platform::AppHandle& app, const std::string& id) {
        on_app_menu(app, background, id);
    });
    return {};
}

void on_app_menu(const platform::AppHandle& app, Background& background, const std::string& id) {
    if (id == "open_folder") {
        (void)background.open_folder(app);
    } else if (id == "reload") {
        if (auto window = app.window(kMainWindowLabel)) (void)window->eval("location.reload();");
    } else if (id == "home") {
        if (auto window = app.window(kMainWindowLabel))
            (void)window->eval("location.href = '" + home_address() + "';");
    } else if (id == "quit") {
        app.exit(0);
    }
    // "devtools" is shown with its shortcut but does nothing; other ids belong
    // to other menus.
}

}  // namespace kestrova
