#pragma once

// Test builds only: compiled into nothing else, and read by a backend only
// when it is built for tests. What a test build of the program asks of the
// platform layer beyond its configuration: trust for the end-to-end fixture's
// certificate, the web inspector, the own page's first retry and the scope
// of the one-instance claim. Set before Builder::build, on the thread that
// builds; the backend reads them while it builds the application and its
// windows.

#include <string>
#include <vector>

namespace platform {

struct PinnedCertificate {
    std::string host;
    std::string pem;
};

struct TestSettings {
    // Each trusted for exactly its host, before the first page loads.
    std::vector<PinnedCertificate> pinned_certificates;
    bool developer_extras = false;
    // How long a window showing the own page waits before its first retry;
    // 0 for the usual delay.
    int first_retry_ms = 0;
    // How long a window's page may hang before it is loaded again; 0 for the
    // usual limit.
    int unresponsive_limit_ms = 0;
    // Test runs side by side share one Windows session (one Wine desktop):
    // each program's one-instance claim is scoped by this, so that only
    // launches of the same run meet. Session-bus claims need none: every
    // test has a bus of its own.
    std::string instance_scope;
};

void set_test_settings(TestSettings settings);
const TestSettings& test_settings();

}  // namespace platform
