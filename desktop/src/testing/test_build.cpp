// Test builds only: what they change around the application besides the
// control socket (testing/control_ops.cpp).

#include <cstdlib>
#include <string>
#include <utility>

#include "build_config.h"
#include "platform/test_settings.h"
#include "shell/build_extras.h"
#include "shell/config.h"

namespace kestrova {

void prepare_build_extras() {
    platform::TestSettings settings;
    // The fixture serving the hosted page has a certificate of its own, trusted
    // for the service host's name and for a second loopback name that pages of
    // another origin use.
    const std::string host(service_host().substr(0, service_host().find(':')));
    const std::string pem(build::kFixtureCertificate);
    settings.pinned_certificates = {{host, pem}};
    if (host != "127.0.0.1") settings.pinned_certificates.push_back({"127.0.0.1", pem});
    settings.developer_extras = true;
    // A test of the own page's button waits longer than it takes, so that
    // no retry of the window's own comes in between.
    if (const char* first = std::getenv("KESTROVA_TEST_FIRST_RETRY_MS"))
        settings.first_retry_ms = std::atoi(first);
    // The run's own fixture port tells its programs from those of other runs.
    const std::size_t colon = service_host().find(':');
    if (colon != std::string_view::npos)
        settings.instance_scope = "port" + std::string(service_host().substr(colon + 1));
    platform::set_test_settings(std::move(settings));
}

// A run may serve the hosted page on a port of its own (KESTROVA_TEST_PORT,
// see service_host()), and every way home that was compiled in follows it.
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
