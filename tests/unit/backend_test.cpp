// The real backend in a display of its own: start-up order, exit code, and
// what happens to a worker waiting on a dialog when the loop ends.

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/test_settings.h"

namespace {

TEST(Backend, SetupSeesTheStartupWindowsAndExitEndsTheLoopWithItsCode) {
    platform::AppConfig config;
    config.product_name = "backend test";
    config.identifier = "backend-test.kestrova.desktop";
    platform::WindowConfig main;
    main.label = "main";
    main.title = "backend test";
    main.url = "about:blank";
    platform::WindowConfig later = main;
    later.label = "later";
    later.create_at_startup = false;
    config.windows = {main, later};

    struct Seen {
        bool main_exists = false;
        bool main_visible = false;
        bool later_exists = true;
        std::optional<platform::Result<std::optional<std::string>>> pick;
    } seen;
    std::thread picker;

    platform::Builder builder;
    builder.service(platform::dialog_service()).setup([&](const platform::AppHandle& app) {
        auto window = app.window("main");
        seen.main_exists = window.has_value();
        if (window) {
            auto visible = window->is_visible();
            seen.main_visible = visible.ok() && *visible;
        }
        seen.later_exists = app.window("later").has_value();
        // A worker waiting on a folder dialog when the loop ends gets a
        // cancel instead of waiting for ever.
        picker = std::thread([app, &seen] {
            seen.pick = app.pick_folder();
            app.exit(7);
        });
        app.exit(7);
        return platform::Result<>{};
    });
    auto app = std::move(builder).build(config);
    ASSERT_TRUE(app.ok()) << app.error().message;
    EXPECT_EQ(app->run(), 7);
    picker.join();

    EXPECT_TRUE(seen.main_exists);
    EXPECT_TRUE(seen.main_visible);
    EXPECT_FALSE(seen.later_exists);
    ASSERT_TRUE(seen.pick.has_value());
    ASSERT_TRUE(seen.pick->ok());
    EXPECT_FALSE(seen.pick->value().has_value());
}

TEST(Backend, LoopEndWorkRunsOnceInOrderAfterTheLoopBeforeRunReturns) {
    platform::AppConfig config;
    config.product_name = "backend test";
    config.identifier = "backend-test.kestrova.desktop";
    std::vector<int> ran;
    bool ran_in_setup = false;
    platform::Builder builder;
    builder.setup([&](const platform::AppHandle& app) {
        app.on_loop_end([&ran] { ran.push_back(1); });
        app.on_loop_end([&ran] { ran.push_back(2); });
        app.exit(5);
        ran_in_setup = !ran.empty();
        return platform::Result<>{};
    });
    auto app = std::move(builder).build(config);
    ASSERT_TRUE(app.ok()) << app.error().message;
    EXPECT_EQ(app->run(), 5);
    EXPECT_FALSE(ran_in_setup);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// The pinned certificates are read on a thread of their own while GTK starts;
// one that cannot be read still stops the build, saying which and why.
TEST(Backend, AnUnreadablePinnedCertificateStopsTheBuild) {
    platform::AppConfig config;
    config.product_name = "backend test";
    config.identifier = "backend-test.kestrova.desktop";
    platform::set_test_settings({{{"localhost", "-----BEGIN CERTIFICATE-----\nnot one\n"}}, false});
    auto app = platform::Builder().build(config);
    platform::set_test_settings({});
    ASSERT_FALSE(app.ok());
    EXPECT_EQ(app.error().code, platform::ErrorCode::InvalidArguments);
    EXPECT_EQ(app.error().message.rfind("pinned certificate for localhost is invalid: ", 0), 0u)
        << app.error().message;
}

}  // namespace
