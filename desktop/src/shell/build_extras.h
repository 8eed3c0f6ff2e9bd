#pragma once

// What depends on the kind of build. Test builds trust their fixture's
// certificate, open the web inspector, follow the hosted page to a port of the
// run's choosing and serve the end-to-end tests' control socket; other builds
// do none of it. One definition per kind of build, chosen by CMake.

#include <string>
#include <string_view>

#include "platform/platform.h"
#include "watch/background.h"

namespace kestrova {

// Before the application is built: what the platform layer is to trust and
// open beyond the configuration.
void prepare_build_extras();

// `text`, compiled in with the home address the build was made for, as this
// run needs it: test builds may serve the hosted page on a port of the run's
// choosing (see service_host()); other builds use the text as built.
std::string with_run_home(std::string_view text);

// Started after the setup step.
platform::Result<> start_build_extras(const platform::AppHandle& app, Background& background);

}  // namespace kestrova
