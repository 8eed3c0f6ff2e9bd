#pragma once

// The program as start-up builds it, on the recording backend, with the
// start-up windows created and the setup step run. What the setup step
// evaluated is cleared from the records (context_menu_test checks it), so
// that a test sees only the scripts its own actions caused.

#include <gtest/gtest.h>

#include <memory>

#include "platform/test_backend.h"
#include "shell/startup.h"

struct StartedApp {
    // First, so that it outlives the application as in the program.
    std::unique_ptr<kestrova::Background> background;
    platform::App app;
    platform::testing::TestRuntime& rt;
};

inline StartedApp start_app() {
    auto background = std::make_unique<kestrova::Background>();
    auto app = kestrova::build_app(*background);
    EXPECT_TRUE(app.ok());
    auto& rt = platform::testing::runtime_of(app.value());
    EXPECT_TRUE(rt.start().ok());
    for (auto& window : rt.windows) window.scripts.clear();
    return {std::move(background), std::move(app).value(), rt};
}
