// Test builds only: a run may serve the hosted page on a port of its own
// (KESTROVA_TEST_PORT, see service_host()), and every way home that was
// compiled in has to follow it.

#include "build_config.h"
#include "shell/build_extras.h"
#include "shell/config.h"

namespace kestrova {

std::string with_run_home(std::string_view text) {
    std::string out(text);
    const std::string built = "https://" + std::string(build::kServiceHost) + "/app";
    const std::string run = home_address();
    if (run == built) return out;
    for (std::size_t at = out.find(built); at != std::string::npos;
         at = out.find(built, at + run.size()))
        out.replace(at, built.size(), run);
    return out;
}

}  // namespace kestrova
