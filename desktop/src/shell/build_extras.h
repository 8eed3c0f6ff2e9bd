#pragma once

// What depends on the kind of build, started after the setup step: test
// builds serve the end-to-end tests' control socket; other builds add
// nothing. One definition per kind of build, chosen by CMake.

#include "platform/platform.h"
#include "watch/background.h"

namespace kestrova {

platform::Result<> start_build_extras(const platform::AppHandle& app, Background& background);

}  // namespace kestrova
