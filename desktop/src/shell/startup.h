#pragma once

#include "platform/platform.h"
#include "watch/background.h"

namespace kestrova {

// The program's one command table.
platform::CommandTable command_table();

// Runs once, after the main window exists.
platform::Result<> setup(const platform::AppHandle& app, Background& background);

// Registers the services, the command table and the setup step, and builds
// the application from the configuration. `background` owns the work the
// application starts and must outlive its run loop.
platform::Result<platform::App> build_app(Background& background);

// "error while running Kestrova Desktop: <description>"
std::string fatal_message(const platform::Error& error);

}  // namespace kestrova
