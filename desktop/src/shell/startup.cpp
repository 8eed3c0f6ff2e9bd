#include "shell/startup.h"

#include <cstdlib>

#include "bridge/context_menu.h"
#include "build_config.h"
#include "menus/app_menu.h"
#include "menus/autostart.h"
#include "menus/tray_menu.h"
#include "platform/startup_trace.h"
#include "shell/build_extras.h"
#include "shell/config.h"
#include "update/updater.h"

namespace kestrova {

platform::CommandTable command_table() { return autostart_commands(); }

platform::Result<> setup(const platform::AppHandle& app, Background& background) {
    // 1. The right-click menu, evaluated once; the web view keeps its own menu
    // if this fails, which is not worth stopping for.
    if (auto main = app.window(kMainWindowLabel)) (void)main->eval(context_menu_script());
    // 2. The application menu and its handler.
    if (auto menu = install_app_menu(app, background); !menu) return menu.error();
    platform::startup_trace::mark("menus");
    // 3. The tray menu and icon with their handlers (after the application
    // menu's listener), then 4. the main window's close-request handler.
    if (auto tray = install_tray(app); !tray) return tray.error();
    platform::startup_trace::mark("tray created");
    return {};
}

platform::Result<platform::App> build_app(Background& background) {
    if constexpr (build::kTestBuild) {
        if (const char* trace = std::getenv("KESTROVA_TRACE_STARTUP"); trace && *trace)
            platform::startup_trace::enable();
    }
    platform::Builder builder;
    builder.service(platform::dialog_service())
        .service(updater_registration())
        .service(platform::login_item_service({}))
        .commands(command_table())
        .setup([&background](const platform::AppHandle& app) -> platform::Result<> {
            if (auto done = setup(app, background); !done) return done;
            return start_build_extras(app, background);
        });
    prepare_build_extras();
    return std::move(builder).build(make_config());
}

std::string fatal_message(const platform::Error& error) {
    return "error while running Kestrova Desktop: " + error.message;
}

}  // namespace kestrova
