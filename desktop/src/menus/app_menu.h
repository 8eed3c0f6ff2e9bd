#pragma once

#include <string>

#include "platform/platform.h"
#include "watch/background.h"

namespace kestrova {

// File ▸ Open Folder…, Quit Kestrova; View ▸ Reload, Back to <home>, Toggle DevTools.
platform::Menu app_menu();

// Installs the menu as the application menu and registers its handler, whose
// open-folder flows `background` owns.
platform::Result<> install_app_menu(const platform::AppHandle& app, Background& background);

// The application-menu handler; ignores every id that is not its own.
void on_app_menu(const platform::AppHandle& app, Background& background, const std::string& id);

}  // namespace kestrova
