#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "platform/config.h"

namespace kestrova {

inline constexpr std::string_view kProductName = "Kestrova";
// What the self-updater fills in for {{current_version}}.
inline constexpr std::string_view kVersion = build::kVersion;
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kTrayId = "kestrova-tray";
inline constexpr std::string_view kTrayTooltip = "Kestrova";

// The shell's operations granted to the program's own local content in the
// main window: whole groups of the platform's registry. Everything else the
// registry declares is withheld from every page on purpose.
inline constexpr std::array<std::string_view, 11> kLocalContentGrants = {
    "app",  "event",   "image",  "menu",   "path",      "resources",
    "tray", "webview", "window", "dialog", "autostart",
};
inline constexpr std::array<std::string_view, 3> kWithheldGroups = {
    "window_control",   // changing windows
    "webview_control",  // navigating
    "updater",          // nothing in the program starts an update
};

std::string_view service_host();
// "https://" + service host: the origin of the hosted page.
const std::string& home_origin();
// The home origin + "/app".
std::string home_address();
// The home address without "https://", as the back-to-home labels show it.
std::string home_label();
// The service host's labels in reverse order, then ".desktop".
std::string application_identifier(std::string_view host);

// The whole compiled-in configuration.
inline constexpr std::string_view kDevelopmentOrigin = "http://localhost:1420";

// Origins whose pages may call the program's commands: the home origin, and
// the development server's in development and test builds only.
std::vector<std::string> command_origins(bool development);

platform::AppConfig make_config();

}  // namespace kestrova
