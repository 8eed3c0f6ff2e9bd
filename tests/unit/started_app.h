#pragma once

// The program as start-up builds it, on the recording backend, with the
// start-up windows created and the setup step run.

#include <gtest/gtest.h>

#include "platform/test_backend.h"
#include "shell/startup.h"

struct StartedApp {
    platform::App app;
    platform::testing::TestRuntime& rt;
};

inline StartedApp start_app() {
    auto app = kestrova::build_app();
    EXPECT_TRUE(app.ok());
    auto& rt = platform::testing::runtime_of(app.value());
    EXPECT_TRUE(rt.start().ok());
    return {std::move(app).value(), rt};
}
