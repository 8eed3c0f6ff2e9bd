/*
 * Keeps one process-wide TestSettings value in a function-local static, created on first use and
 * replaced whole by the setter.
 */
#include "platform/test_settings.h"

#include <utility>

namespace platform {

namespace {

TestSettings& settings() {
    static TestSettings value;
    return value;
}

}  // namespace

void set_test_settings(TestSettings value) { settings() = std::move(value); }

const TestSettings& test_settings() { return settings(); }

}  // namespace platform
