#pragma once

// What depends on the kind of build. Test builds follow the hosted page to a
// port of the run's choosing and serve the end-to-end tests' control socket;
// other builds add nothing. One definition per kind of build, chosen by CMake.

#include <string>
#include <string_view>

#include "platform/platform.h"
#include "watch/background.h"

namespace kestrova {

// `text`, compiled in with the home address the build was made for, as this
// run needs it: test builds may serve the hosted page on a port of the run's
// choosing (see service_host()); other builds use the text as built.
std::string with_run_home(std::string_view text);

// Started after the setup step.
platform::Result<> start_build_extras(const platform::AppHandle& app, Background& background);

}  // namespace kestrova
