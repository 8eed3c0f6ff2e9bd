// The GTK loop's lanes under a page that calls faster than it is answered,
// while other work keeps waking the loop: the bridge lane's work between two
// turns of a timer stays within one budget, over the whole flood the lane
// keeps to its share of the UI thread, and no call is left behind by a turn
// that ends as the lane's rest does.

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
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

platform::AppConfig lanes_config() {
    platform::AppConfig config;
    config.product_name = "lanes test";
    config.identifier = "lanes-test.kestrova.desktop";
    platform::WindowConfig main;
    main.label = "main";
    main.title = "lanes test";
    main.url = "about:blank";
    config.windows = {main};
    return config;
}

constexpr std::string_view kPing = R"({"cmd":"ping","args":{}})";

platform::Builder ping_builder() {
    platform::Builder builder;
    builder.commands({{"ping", {}, [](const platform::AppHandle&, const platform::Json&) {
                           return platform::Result<platform::Json>(platform::Json("pong"));
                       }}});
    return builder;
}

constexpr int kCalls = 300;
constexpr auto kCallCost = std::chrono::microseconds(1000);

TEST(GtkLanes, HandOversDuringABridgeFloodDoNotMultiplyTheLanesWork) {
    const platform::AppConfig config = lanes_config();
    Probe probe;
    std::thread waker;
    platform::Builder builder = ping_builder();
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

// One call at a time, each sent when the loop has moved on from the last
// one's turn, at a moment around the end of the rest that turn left the
// bridge lane. A call that lands in the queue just as the rest ends must
// still be answered: a new call wakes the loop only when the queue was
// empty, so a turn that leaves one queued has to see to it itself.
struct Relay {
    platform::Runtime* runtime = nullptr;
    std::function<void()> exit;
    std::mt19937 random{20270105};
    int answered = 0;
    bool stuck = false;
    Clock::time_point sent_at{};
    Clock::time_point read_at{};
    Clock::time_point answered_at{};
};

constexpr int kRelayCalls = 2000;
constexpr auto kRelayCallCost = std::chrono::microseconds(20);

void send_relay_call(Relay& relay) {
    relay.sent_at = Clock::now();
    relay.runtime->accept_request(
        {platform::Caller{"main", std::string(platform::kLocalOrigin)}, kPing.size(),
         [&relay] {
             relay.read_at = Clock::now();
             work_for(kRelayCallCost);
             return std::optional<std::string>(kPing);
         },
         [&relay](platform::Result<platform::Json> result) {
             EXPECT_TRUE(result.ok());
             relay.answered_at = Clock::now();
             if (++relay.answered == kRelayCalls) {
                 relay.exit();
                 return;
             }
             // Above the lanes: runs once this turn is over.
             g_idle_add_full(
                 G_PRIORITY_HIGH,
                 [](gpointer data) -> gboolean {
                     auto& r = *static_cast<Relay*>(data);
                     // The rest ends about three turns' work after the
                     // answer; the lanes' next turn comes a little after the
                     // call. Aim around that end.
                     const auto rest_end = r.answered_at + 3 * (r.answered_at - r.read_at);
                     std::uniform_int_distribution<int> offset_ns(-12000, 3000);
                     const auto at = rest_end + std::chrono::nanoseconds(offset_ns(r.random));
                     while (Clock::now() < at) {
                     }
                     send_relay_call(r);
                     return G_SOURCE_REMOVE;
                 },
                 &relay, nullptr);
         }});
}

TEST(GtkLanes, ACallQueuedAsTheBridgeLanesRestEndsIsAnswered) {
    const platform::AppConfig config = lanes_config();
    Relay relay;
    platform::Builder builder = ping_builder();
    builder.setup([&](const platform::AppHandle& app) {
        relay.runtime = &app.runtime();
        relay.exit = [app] { app.exit(0); };
        // Nothing else wakes the loop: a call left behind stays so.
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 100,
            [](gpointer data) -> gboolean {
                auto& r = *static_cast<Relay*>(data);
                if (r.answered < kRelayCalls &&
                    Clock::now() - r.sent_at > std::chrono::seconds(2)) {
                    r.stuck = true;
                    r.exit();
                    return G_SOURCE_REMOVE;
                }
                return G_SOURCE_CONTINUE;
            },
            &relay, nullptr);
        send_relay_call(relay);
        return platform::Result<>{};
    });
    auto app = std::move(builder).build(config);
    ASSERT_TRUE(app.ok()) << app.error().message;
    EXPECT_EQ(app->run(), 0);
    EXPECT_FALSE(relay.stuck) << "call " << relay.answered + 1 << " was never answered";
    EXPECT_EQ(relay.answered, kRelayCalls);
}

}  // namespace
