#pragma once

#include <string>

#include "platform/platform.h"

namespace kestrova {

// Show Kestrova, New Task, Settings ▸ (Auto-start on login, Open <Host>
// settings), Quit. `autostart` is the check item's first mark.
std::vector<platform::MenuEntry> tray_menu(bool autostart);

// "Open " + the service host with its first letter upper-cased + " settings".
std::string settings_label();
// Posts "kestrova:new-task" to the page and, off the hosted page, goes home
// with "?new=1".
std::string new_task_script();
// Opens the hosted page's settings view.
std::string settings_script();
// Why the program stops when the build has no window icon.
std::string missing_icon_message();

// Builds the tray menu and icon with their handlers, then the main window's
// close-request handler. Runs after the application-menu handler exists.
platform::Result<> install_tray(const platform::AppHandle& app);

// Shows, unminimises and focuses the main window, each whatever became of
// the one before.
void show_main_window(const platform::AppHandle& app);

void on_tray_menu(const platform::AppHandle& app, const std::string& id);
void on_tray_icon(const platform::AppHandle& app, const platform::TrayIconEvent& event);
// Keeps the main window open and hides it instead.
void on_main_window_event(const platform::AppHandle& app, platform::WindowEvent& event);

}  // namespace kestrova
