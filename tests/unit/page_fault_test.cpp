#include "core/page_fault.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/config.h"
#include "started_app.h"

using platform::PageFault;
using platform::PageFaultPolicy;
using Action = PageFaultPolicy::Action;
using std::chrono::seconds;

namespace {

TEST(PageFaultPolicy, RestartsUntilThreeEndsInAMinuteThenGivesUp) {
    const auto t0 = PageFaultPolicy::Clock::time_point{} + std::chrono::hours(1);
    struct Case {
        const char* what;
        std::vector<std::pair<seconds, PageFault>> reports;
        std::vector<Action> actions;
    };
    const std::vector<Case> cases = {
        {"three in a minute",
         {{seconds(0), PageFault::Crashed},
          {seconds(20), PageFault::OutOfMemory},
          {seconds(59), PageFault::EngineGone}},
         {Action::Restart, Action::Restart, Action::GiveUp}},
        {"the oldest end falls out of the minute",
         {{seconds(0), PageFault::Crashed},
          {seconds(30), PageFault::Crashed},
          {seconds(60), PageFault::Crashed},
          {seconds(80), PageFault::Crashed}},
         {Action::Restart, Action::Restart, Action::Restart, Action::GiveUp}},
        {"after giving up the count starts over",
         {{seconds(0), PageFault::Crashed},
          {seconds(1), PageFault::Crashed},
          {seconds(2), PageFault::Crashed},
          {seconds(3), PageFault::Crashed}},
         {Action::Restart, Action::Restart, Action::GiveUp, Action::Restart}},
        {"a hang is waited out, then counts as an end",
         {{seconds(0), PageFault::Unresponsive},
          {seconds(5), PageFault::Unresponsive},
          {seconds(10), PageFault::Unresponsive},
          {seconds(11), PageFault::Unresponsive}},
         {Action::Wait, Action::Wait, Action::Restart, Action::Wait}},
        {"a report after a long silence is a new hang",
         {{seconds(0), PageFault::Unresponsive},
          {seconds(40), PageFault::Unresponsive},
          {seconds(45), PageFault::Unresponsive},
          {seconds(50), PageFault::Unresponsive}},
         {Action::Wait, Action::Wait, Action::Wait, Action::Restart}},
        {"a crash ends a hang",
         {{seconds(0), PageFault::Unresponsive},
          {seconds(5), PageFault::Crashed},
          {seconds(12), PageFault::Unresponsive}},
         {Action::Wait, Action::Restart, Action::Wait}},
    };
    for (const Case& c : cases) {
        PageFaultPolicy policy;
        std::vector<Action> got;
        for (const auto& [at, fault] : c.reports) got.push_back(policy.report(fault, t0 + at));
        EXPECT_EQ(got, c.actions) << c.what;
    }

    // A new document ends a hang.
    PageFaultPolicy policy;
    EXPECT_EQ(policy.report(PageFault::Unresponsive, t0), Action::Wait);
    policy.document_committed();
    EXPECT_EQ(policy.report(PageFault::Unresponsive, t0 + seconds(10)), Action::Wait);
    EXPECT_EQ(policy.report(PageFault::Unresponsive, t0 + seconds(19)), Action::Wait);
}

// In the program on the recording backend: what the gone document was owed
// is settled, the page is loaded again, and what the user asks for meanwhile
// reaches the new document; the third end in a minute leaves the own page,
// which only the user retries.
TEST(PageFaultInTheProgram, LoadsThePageAgainThenStopsAndWaitsForTheUser) {
    StartedApp started = start_app();
    platform::testing::TestRuntime& rt = started.rt;
    platform::testing::FakeWindow* main = rt.find("main");
    ASSERT_NE(main, nullptr);
    const std::string page = kestrova::home_address() + "?view=settings";
    std::vector<std::string> answers;
    const auto call = [&] {
        rt.accept_request({{"main", kestrova::home_origin()},
                           32,
                           [] { return std::optional<std::string>(R"({"cmd":"nope","args":{}})"); },
                           [&](platform::Result<platform::Json> r) {
                               answers.push_back(r.ok() ? r.value().dump() : r.error().message);
                           }});
    };
    const platform::Json message = {{"type", "kestrova:watcher-started"}, {"path", "/w"}};
    const auto post = [&] {
        ASSERT_TRUE(
            rt.post_messages("main", std::span(&message, 1), kestrova::home_origin(), "kestrova")
                .ok());
    };

    // A call and a message on their way when the process ends: the call is
    // refused with the reason, the message goes to no document.
    call();
    post();
    rt.page_fault("main", {PageFault::Crashed, page});
    EXPECT_EQ(answers, std::vector<std::string>{
                           "the page went away before the call was answered: its process crashed"});
    rt.drain();
    EXPECT_TRUE(main->deliveries.empty());
    EXPECT_EQ(main->navigations, std::vector<std::string>{page});

    // Reload while the page is gone waits for the new document.
    rt.dispatch_menu_event("reload");
    rt.drain();
    EXPECT_TRUE(main->scripts.empty());
    rt.page_committed("main", false);
    rt.document_ready("main");
    EXPECT_EQ(main->scripts, std::vector<std::string>{"location.reload();"});
    call();
    post();
    rt.drain();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], "command nope not found");
    EXPECT_EQ(main->deliveries.size(), 1u);

    // Two more ends within the minute: the own page says the page stopped
    // working, and nothing but the user tries again.
    rt.page_fault("main", {PageFault::OutOfMemory, page});
    EXPECT_EQ(main->navigations.size(), 2u);
    rt.page_fault("main", {PageFault::Crashed, page});
    EXPECT_EQ(main->navigations.size(), 2u);
    ASSERT_EQ(main->own_pages.size(), 1u);
    EXPECT_NE(main->own_pages[0].find("<h1>Kestrova's page stopped working</h1>"),
              std::string::npos);
    EXPECT_NE(main->own_pages[0].find(">Reload</button>"), std::string::npos);
    EXPECT_EQ(main->own_page_url, page);
    rt.page_committed("main", true);
    EXPECT_TRUE(rt.timers.empty());
    rt.network_available();
    ASSERT_TRUE(rt.window_op("main", platform::WindowAction::Hide).ok());
    ASSERT_TRUE(rt.window_op("main", platform::WindowAction::Show).ok());
    EXPECT_EQ(main->reloads, 0);
    call();
    rt.drain();
    EXPECT_EQ(answers.back(), "bridge calls not allowed on the program's own page");

    // The user's Reload goes to the own page (whose reload loads the page),
    // and the page back is an ordinary page again.
    main->scripts.clear();
    rt.dispatch_menu_event("reload");
    rt.drain();
    EXPECT_EQ(main->scripts, std::vector<std::string>{"location.reload();"});
    rt.page_committed("main", false);
    rt.page_fault("main", {PageFault::Crashed, page});
    EXPECT_EQ(main->navigations.size(), 3u);
}

}  // namespace
