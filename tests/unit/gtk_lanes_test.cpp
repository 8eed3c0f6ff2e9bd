// The GTK loop's lanes under a page that calls faster than it is answered,
// while other work keeps waking the loop: the bridge lane's work between two
// turns of a timer stays within one budget, and over the whole flood the lane
// keeps to its share of the UI thread.

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/runtime.h"
#include "platform/config.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the CPU busy as parsing a long request would.
void work_for(std::chrono::microseconds span) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
    }
}

struct Probe {
    int calls_since_tick = 0;  // UI thread
    int most_between_ticks = 0;
    int answered = 0;
    Clock::time_point first_call{};
    Clock::time_point last_answer{};
    std::atomic<bool> done{false};
};

gboolean tick(gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    probe->most_between_ticks = std::max(probe->most_between_ticks, probe->calls_since_tick);
    probe->calls_since_tick = 0;
    return G_SOURCE_CONTINUE;
}

constexpr int kCalls = 300;
constexpr auto kCallCost = std::chrono::microseconds(1000);

TEST(GtkLanes, HandOversDuringABridgeFloodDoNotMultiplyTheLanesWork) {
    platform::AppConfig config;
    config.product_name = "lanes test";
    config.identifier = "lanes-test.kestrova.desktop";
    platform::WindowConfig main;
    main.label = "main";
    main.title = "lanes test";
    main.url = "about:blank";
    config.windows = {main};

    Probe probe;
    std::thread waker;
    platform::Builder builder;
    builder.commands({{"ping", {}, [](const platform::AppHandle&, const platform::Json&) {
                           return platform::Result<platform::Json>(platform::Json("pong"));
                       }}});
    builder.setup([&](const platform::AppHandle& app) {
        platform::Runtime& runtime = app.runtime();
        // A timer above the lanes: between two of its turns the loop ran
        // whatever was ready below it.
        g_timeout_add_full(G_PRIORITY_DEFAULT, 2, tick, &probe, nullptr);
        for (int i = 0; i < kCalls; ++i) {
            runtime.accept_request({platform::Caller{"main", std::string(platform::kLocalOrigin)},
                                    std::string_view(R"({"cmd":"ping","args":{}})").size(),
                                    [&probe] {
                                        if (probe.first_call == Clock::time_point{})
                                            probe.first_call = Clock::now();
                                        work_for(kCallCost);
                                        ++probe.calls_since_tick;
                                        return std::optional<std::string>(
                                            R"({"cmd":"ping","args":{}})");
                                    },
                                    [&probe, app](platform::Result<platform::Json> result) {
                                        EXPECT_TRUE(result.ok());
                                        if (++probe.answered == kCalls) {
                                            probe.last_answer = Clock::now();
                                            probe.done = true;
                                            app.exit(0);
                                        }
                                    }});
        }
        // Hand-overs from another thread, one at a time, all through the flood.
        waker = std::thread([&probe, &runtime] {
            while (!probe.done) {
                runtime.run_on_ui([] {});
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
        return platform::Result<>{};
    });
    auto app = std::move(builder).build(config);
    ASSERT_TRUE(app.ok()) << app.error().message;
    EXPECT_EQ(app->run(), 0);
    probe.done = true;
    waker.join();

    EXPECT_EQ(probe.answered, kCalls);
    // One dispatch fits four or five calls into its budget; two back to back
    // would be eight or more.
    EXPECT_LE(probe.most_between_ticks, 6);
    // The lane rests three times as long as it works: the flood's 300 ms of
    // work take at least four times that. (Load only stretches it further.)
    EXPECT_GE(probe.last_answer - probe.first_call, 4 * kCalls * kCallCost - kCallCost * 10);
}

}  // namespace
