/*
 * Adds nothing to the configured platform: script text is copied unchanged and start-up reports
 * success.
 */
#include "shell/build_extras.h"

namespace kestrova {

void prepare_build_extras() {}

std::string with_run_home(std::string_view text) { return std::string(text); }

platform::Result<> start_build_extras(const platform::AppHandle&, Background&) { return {}; }

}  // namespace kestrova
