#include "core/own_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/config.h"
#include "started_app.h"

using platform::FailedLoad;
using platform::LoadFailure;
using platform::OwnPageRetry;
using platform::WindowAction;
using std::chrono::milliseconds;

namespace {

platform::WindowConfig window(std::string url) {
    platform::WindowConfig w;
    w.label = "main";
    w.url = std::move(url);
    return w;
}

TEST(OwnPage, WhichFailedLoadsGetIt) {
    const auto home = window("https://kestrova.app/app");
    struct Case {
        platform::WindowConfig window;
        FailedLoad load;
        bool own;
    };
    const std::vector<Case> cases = {
        {home, {"https://kestrova.app/app", LoadFailure::Refused, 0}, true},
        {home, {"https://kestrova.app/app?view=settings", LoadFailure::NameNotResolved, 0}, true},
        {home, {"HTTPS://Kestrova.App/other#x", LoadFailure::Tls, 0}, true},
        {home, {"https://kestrova.app", LoadFailure::TimedOut, 0}, true},
        // The service's own answer, and what the user or a navigation stopped.
        {home, {"https://kestrova.app/app", LoadFailure::Other, 503}, false},
        {home, {"https://kestrova.app/app", LoadFailure::Interrupted, 0}, false},
        // Other origins: another host, port or scheme, or a look-alike host.
        {home, {"https://example.com/", LoadFailure::Refused, 0}, false},
        {home, {"https://kestrova.app:8443/app", LoadFailure::Refused, 0}, false},
        {home, {"http://kestrova.app/app", LoadFailure::Refused, 0}, false},
        {home, {"https://kestrova.app.evil.example/app", LoadFailure::Refused, 0}, false},
        {home, {"https://kestrova.app@evil.example/app", LoadFailure::Refused, 0}, false},
        // A window on the local content has no service to reach.
        {window(""), {"kestrova://local/index.html", LoadFailure::Other, 0}, false},
        {window("kestrova://local/index.html"),
         {"kestrova://local/index.html", LoadFailure::Other, 0},
         false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::gets_own_page(c.window, c.load), c.own) << c.load.url;
}

TEST(OwnPage, SaysWhatFailedWithEverythingEscaped) {
    const std::string page =
        platform::own_page_html("Kestrova", "kestrova.app", LoadFailure::NameNotResolved);
    EXPECT_NE(page.find("<h1>Kestrova can't reach kestrova.app</h1>"), std::string::npos);
    EXPECT_NE(page.find("address could not be found"), std::string::npos);
    EXPECT_NE(page.find(">Try again</button>"), std::string::npos);

    const std::string hostile =
        platform::own_page_html("K<script>\"&'", "h<img src=x onerror=alert(1)>", LoadFailure::Tls);
    EXPECT_EQ(hostile.find("<script>"), std::string::npos);
    EXPECT_EQ(hostile.find("<img"), std::string::npos);
    EXPECT_NE(hostile.find("K&lt;script&gt;&quot;&amp;&#39;"), std::string::npos);
    EXPECT_NE(hostile.find("h&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    // A certificate failure says so and offers nothing but trying again.
    EXPECT_NE(hostile.find("isn&#39;t secure"), std::string::npos);
    EXPECT_EQ(hostile.find("<a"), std::string::npos);
    EXPECT_EQ(hostile.find("<button", hostile.find("<button") + 1), std::string::npos);
}

TEST(OwnPage, HostOfAnAddress) {
    EXPECT_EQ(platform::host_of("https://kestrova.app/app"), "kestrova.app");
    EXPECT_EQ(platform::host_of("https://localhost:47443/app?x=1"), "localhost:47443");
    EXPECT_EQ(platform::host_of("https://user:pw@kestrova.app/app"), "kestrova.app");
    EXPECT_EQ(platform::host_of("not an address"), "");
}

TEST(OwnPageRetry, BacksOffWhileVisibleAndWaitsWhileHidden) {
    OwnPageRetry retry;
    std::vector<long> delays;
    for (int i = 0; i < 8; ++i) {
        delays.push_back(static_cast<long>(retry.shown().count()));
        EXPECT_TRUE(retry.due(retry.generation(), true));
    }
    EXPECT_EQ(delays, (std::vector<long>{2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));

    // Hidden when the timer comes: no reload until the window is shown, once.
    retry.shown();
    EXPECT_FALSE(retry.due(retry.generation(), false));
    EXPECT_TRUE(retry.window_shown());
    EXPECT_FALSE(retry.window_shown());

    // A timer of an earlier showing does nothing.
    const unsigned stale = retry.generation();
    retry.shown();
    EXPECT_FALSE(retry.due(stale, true));

    // The network back: at once while visible, and the back-off starts over;
    // while hidden, when the window is shown.
    EXPECT_TRUE(retry.network_back(true));
    EXPECT_EQ(retry.shown(), milliseconds(2000));
    EXPECT_FALSE(retry.network_back(false));
    EXPECT_TRUE(retry.window_shown());

    // A page of the service loaded: nothing more, and the next failure
    // starts over too.
    retry.shown();
    const unsigned pending = retry.generation();
    retry.left();
    EXPECT_FALSE(retry.active());
    EXPECT_FALSE(retry.due(pending, true));
    EXPECT_FALSE(retry.network_back(true));
    EXPECT_FALSE(retry.window_shown());
    EXPECT_EQ(retry.shown(), milliseconds(2000));
}

// In the program on the recording backend: the own page stands in for the
// home page, its document gets no bridge call and no page message although it
// has the home address, and the window retries it as the schedule says.
TEST(OwnPageInTheProgram, StandsInWithoutBridgeOrMessagesAndRetriesWhileVisible) {
    StartedApp started = start_app();
    platform::testing::TestRuntime& rt = started.rt;
    platform::testing::FakeWindow* main = rt.find("main");
    ASSERT_NE(main, nullptr);
    const std::string home = kestrova::home_address();
    std::vector<std::string> answers;
    int reads = 0;
    const auto call = [&] {
        rt.accept_request({{"main", kestrova::home_origin()},
                           32,
                           [&]() -> std::optional<std::string> {
                               ++reads;
                               return R"({"cmd":"get_autostart","args":{}})";
                           },
                           [&](platform::Result<platform::Json> r) {
                               answers.push_back(r.ok() ? r.value().dump() : r.error().message);
                           }});
        rt.drain();
    };
    const platform::Json message = {{"type", "kestrova:folder-opened"}, {"path", "/secret"}};
    const auto post = [&] {
        ASSERT_TRUE(
            rt.post_messages("main", std::span(&message, 1), kestrova::home_origin(), "kestrova")
                .ok());
        rt.drain();
    };

    // Not ours: the engine keeps these.
    EXPECT_FALSE(rt.load_failed("main", {"https://elsewhere.example/", LoadFailure::Refused, 0}));
    EXPECT_FALSE(rt.load_failed("main", {home, LoadFailure::Interrupted, 0}));
    EXPECT_TRUE(main->own_pages.empty());
    EXPECT_TRUE(rt.timers.empty());

    ASSERT_TRUE(rt.load_failed("main", {home + "?new=1", LoadFailure::Refused, 0}));
    ASSERT_EQ(main->own_pages.size(), 1u);
    EXPECT_NE(
        main->own_pages[0].find("Kestrova can't reach " + std::string(kestrova::service_host())),
        std::string::npos);
    EXPECT_EQ(main->own_page_url, home + "?new=1");
    rt.page_committed("main", true);

    // A request sent before the failure, and one from the own page: refused
    // unread. A page message: delivered to nobody.
    call();
    EXPECT_EQ(answers,
              std::vector<std::string>{"bridge calls not allowed on the program's own page"});
    EXPECT_EQ(reads, 0);
    post();
    EXPECT_TRUE(main->deliveries.empty());

    // The back-off, while the window is visible.
    ASSERT_EQ(rt.timers.size(), 1u);
    EXPECT_EQ(rt.timers.front().delay, milliseconds(2000));
    rt.fire_timer();
    EXPECT_EQ(main->reloads, 1);
    ASSERT_TRUE(rt.load_failed("main", {home, LoadFailure::Refused, 0}));
    ASSERT_EQ(rt.timers.size(), 1u);
    EXPECT_EQ(rt.timers.front().delay, milliseconds(4000));

    // Hidden in the tray: neither the timer nor the network retries; shown
    // again, it does.
    ASSERT_TRUE(rt.window_op("main", WindowAction::Hide).ok());
    rt.fire_timer();
    rt.network_available();
    EXPECT_EQ(main->reloads, 1);
    ASSERT_TRUE(rt.window_op("main", WindowAction::Show).ok());
    EXPECT_EQ(main->reloads, 2);

    // The network back while visible: at once, and the back-off starts over.
    ASSERT_TRUE(rt.load_failed("main", {home, LoadFailure::Refused, 0}));
    rt.network_available();
    EXPECT_EQ(main->reloads, 3);
    ASSERT_TRUE(rt.load_failed("main", {home, LoadFailure::Refused, 0}));
    EXPECT_EQ(rt.timers.back().delay, milliseconds(2000));

    // The home page loaded: no more retries; the bridge and page messages
    // reach it again.
    rt.page_committed("main", false);
    while (!rt.timers.empty()) rt.fire_timer();
    rt.network_available();
    EXPECT_EQ(main->reloads, 3);
    call();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(reads, 1);
    EXPECT_NE(answers[1], answers[0]);
    post();
    EXPECT_EQ(main->deliveries.size(), 1u);
}

}  // namespace
