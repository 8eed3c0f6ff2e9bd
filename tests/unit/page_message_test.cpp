/*
 * Checks how messages posted by native code reach both the native "kestrova" listeners and the
 * page in the main window. The page's share is recorded as scripts, each able to carry many
 * messages, and the tests rebuild the expected script text and compare it exactly. Draining the
 * runtime is what moves pending work along, so how much is posted before a drain decides how
 * messages are grouped. Limits on size and count, order across threads, a closed window and a page
 * that stops answering are covered too.
 */
#include "bridge/page_message.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/test_backend.h"
#include "shell/config.h"
#include "shell/startup.h"
#include "started_app.h"

using platform::Json;

namespace {

// Scheme and host without a trailing slash, because the script compares it with location.origin,
// which has none.
const std::string kHome = "https://" + std::string(kestrova::service_host());

// One delivery as the bridge's world evaluates it, for messages `texts`.
std::string delivery(const std::vector<std::string>& texts) {
    // The origin test makes the script do nothing in a document from elsewhere, and t is passed
    // again as postMessage's target origin. The text must match the real script byte for byte, so
    // a change to one needs the same change here.
    std::string script =
        "(function(){var w=window,o=w.location.origin,t;t=\"" + kHome + "\";if(o===t){";
    for (const auto& text : texts) script += "w.postMessage(" + text + ",t);";
    return script + "}})();";
}

TEST(PostPageMessage, DeliversTheExactTextInTheBridgeWorldAndEmitsTheEvent) {
    auto [background, app, rt] = start_app();
    Json message;
    message["type"] = "kestrova:folder-opened";
    // The value is C:\Work\"site" and a tab. In JSON each backslash is doubled, each quote gets a
    // backslash and the tab becomes \t. Keys come out sorted, so "path" precedes "type" although
    // it was set later.
    message["path"] = "C:\\Work\\\"site\"\t";
    kestrova::post_page_message(app.handle(), message);
    rt.drain();

    const auto* main = rt.find("main");
    ASSERT_NE(main, nullptr);
    // Page messages are recorded as deliveries, apart from ordinary scripts.
    EXPECT_TRUE(main->scripts.empty());
    ASSERT_EQ(main->deliveries.size(), 1u);
    EXPECT_EQ(main->deliveries[0], delivery({"{\"path\":\"C:\\\\Work\\\\\\\"site\\\"\\t\","
                                             "\"type\":\"kestrova:folder-opened\"}"}));
}

TEST(PostPageMessage, EveryMessageReachesNativeListenersOnceAndThePageInOneEvaluation) {
    auto [background, app, rt] = start_app();
    std::vector<Json> heard;
    app.handle().listen("kestrova", [&](const Json& payload) { heard.push_back(payload); });
    // All three are posted before the drain, which is why they can share one evaluation.
    for (int i = 0; i < 3; ++i)
        kestrova::post_page_message(app.handle(), Json{{"type", "kestrova:x"}, {"n", i}});
    rt.drain();
    ASSERT_EQ(heard.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(heard[i]["n"], i);
    EXPECT_EQ(rt.find("main")->deliveries,
              std::vector<std::string>{delivery({"{\"n\":0,\"type\":\"kestrova:x\"}",
                                                 "{\"n\":1,\"type\":\"kestrova:x\"}",
                                                 "{\"n\":2,\"type\":\"kestrova:x\"}"})});
}

TEST(PostPageMessage, ABatchArrivesAsSingleMessagesWouldInEvaluationsOfBoundedSize) {
    auto [background, app, rt] = start_app();
    std::vector<Json> heard;
    app.handle().listen("kestrova", [&](const Json& payload) { heard.push_back(payload); });
    // 1,500 messages of about 110 bytes: more than one evaluation holds.
    std::vector<Json> batch;
    std::vector<std::string> texts;
    for (int i = 0; i < 1500; ++i) {
        // The number keeps every text distinct, so finding one in a script identifies exactly one
        // message.
        batch.push_back(Json{{"i", i}, {"path", std::string(96, 'a' + i % 26)}});
        texts.push_back(batch.back().dump());
    }
    kestrova::post_page_messages(app.handle(), batch);
    rt.drain();

    ASSERT_EQ(heard, batch);
    const auto& deliveries = rt.find("main")->deliveries;
    // With the postMessage call around each text the batch makes about 200,000 bytes of script,
    // against 65,536 for one evaluation, so two can't hold it.
    ASSERT_GT(deliveries.size(), 2u);
    // Runs on across the scripts. Each takes the next texts in order and must equal a delivery of
    // just those, so a lost, repeated or reordered message fails here or at the final count.
    std::size_t next = 0;
    for (const std::string& script : deliveries) {
        EXPECT_LE(script.size(), 64u << 10);
        std::vector<std::string> part;
        while (next < texts.size() &&
               script.find("w.postMessage(" + texts[next] + ",t);") != std::string::npos)
            part.push_back(texts[next++]);
        EXPECT_EQ(script, delivery(part));
    }
    EXPECT_EQ(next, texts.size());
}

TEST(PostPageMessageDeathTest, WrittenTextsMustEachBeOneJsonValue) {
    // This style runs the test binary afresh for the child instead of only forking, which matters
    // where threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Written by hand and wrong, it would break every message of its
    // evaluation; test builds stop at once.
    const auto post = [](const std::string& text) {
        // The app is started inside the dying statement, so only in the child. A valid text comes
        // first, so the check has to look beyond the first entry.
        auto [background, app, rt] = start_app();
        kestrova::post_page_message_texts(app.handle(), {"{\"ok\":1}", text});
    };
    // A surplus brace, two values, nothing at all, and a text that closes the call early. The last
    // would give w.postMessage({"a":1});alert(1);({"b":2},t); which is still valid script, so the
    // page would not reject it.
    for (const char* text : {"{\"a\":1}}", "1,2", "", "{\"a\":1});alert(1);({\"b\":2}"})
        EXPECT_DEATH(post(text), "not one JSON value") << text;
}

TEST(PostPageMessage, WithoutMainWindowOnlyTheEventIsEmitted) {
    auto [background, app, rt] = start_app();
    int heard = 0;
    app.handle().listen("kestrova", [&](const Json&) { ++heard; });
    rt.close_window("main");
    kestrova::post_page_message(app.handle(), Json{{"type", "kestrova:watcher-started"}});
    // There is no drain before this: the listener has already run when the post returns.
    EXPECT_EQ(heard, 1);
}

TEST(PostPageMessage, UnserialisablePayloadReachesThePageAsNull) {
    auto [background, app, rt] = start_app();
    // The byte FF is not valid UTF-8, so the object can't be written as JSON. The whole message
    // becomes null, not just its path.
    kestrova::post_page_message(app.handle(), Json{{"path", std::string("\xff")}});
    rt.drain();
    EXPECT_EQ(rt.find("main")->deliveries.at(0), delivery({"null"}));
}

TEST(PostPageMessage, EachThreadsMessagesArriveInCallOrder) {
    auto [background, app, rt] = start_app();
    std::vector<Json> heard;
    app.handle().listen("kestrova", [&](const Json& payload) { heard.push_back(payload); });
    constexpr int kThreads = 4, kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t and the handle are captured by value, since the loop changes t while the threads run.
        threads.emplace_back([&, t, handle = app.handle()] {
            for (int i = 0; i < kPerThread; ++i)
                kestrova::post_page_message(handle, Json{{"t", t}, {"i", i}});
        });
    }
    // Joining before the drain leaves all 2,000 messages pending together, so the number of
    // evaluations is predictable.
    for (auto& thread : threads) thread.join();
    rt.drain();

    // Joined: at most a thousand messages to an evaluation, each its own
    // postMessage call with its exact text.
    const auto& deliveries = rt.find("main")->deliveries;
    // 2,000 messages at 1,000 each. At some 33 bytes a call, a full evaluation is about 33,000
    // bytes, so the count limit is reached before the size limit.
    EXPECT_EQ(deliveries.size(), 2u);
    ASSERT_EQ(heard.size(), std::size_t{kThreads * kPerThread});
    // Threads may interleave freely, so the next expected "i" is kept for each thread, once for
    // the scripts and once for the events.
    std::vector<int> next_script(kThreads, 0), next_event(kThreads, 0);
    std::size_t posted = 0;
    for (const std::string& script : deliveries) {
        std::vector<std::string> texts;
        for (auto at = script.find("w.postMessage("); at != std::string::npos;
             at = script.find("w.postMessage(", at + 1)) {
            // 14 is the length of "w.postMessage(". These texts hold only two numbers, so ",t);"
            // can't occur inside one.
            const auto begin = at + 14, end = script.find(",t);", begin);
            texts.push_back(script.substr(begin, end - begin));
            const Json j = Json::parse(texts.back());
            EXPECT_EQ(texts.back(), "{\"i\":" + std::to_string(j["i"].get<int>()) +
                                        ",\"t\":" + std::to_string(j["t"].get<int>()) + "}");
            EXPECT_EQ(j["i"].get<int>(), next_script[j["t"].get<int>()]++);
        }
        EXPECT_LE(texts.size(), 1000u);
        EXPECT_EQ(script, delivery(texts));
        posted += texts.size();
    }
    EXPECT_EQ(posted, std::size_t{kThreads * kPerThread});
    for (const Json& j : heard) EXPECT_EQ(j["i"].get<int>(), next_event[j["t"].get<int>()]++);
}

TEST(PostPageMessage, AHungPageHoldsItsMessagesButNeverTheUsersRequests) {
    auto [background, app, rt] = start_app();
    rt.hung_page = true;
    const auto main = app.handle().window("main");
    // Hidden first, so that being visible at the end can only come from the show request.
    ASSERT_TRUE(main && main->hide().ok());
    std::thread poster([handle = app.handle(), main = *main] {
        for (int i = 0; i < 20000; ++i) kestrova::post_page_message(handle, Json{{"i", i}});
        (void)main.show();
    });
    poster.join();
    rt.drain();
    // Work in flight is counted in messages: past the cap nothing more is
    // handed to the page, whose answers are missing; the show request,
    // made after all of them, is done.
    EXPECT_TRUE(rt.find("main")->visible);
    // The bounds leave the exact cap open: at least 8,000 messages were handed over, but not all
    // 20,000.
    EXPECT_GE(rt.unanswered_messages, 8000u);
    EXPECT_LT(rt.unanswered_messages, 20000u);
    // Cleared before the missing answers are given, so that the next drain can deliver the
    // messages held back.
    rt.hung_page = false;
    rt.answer_deliveries();
    rt.drain();
    std::size_t posted = 0;
    for (const auto& script : rt.find("main")->deliveries)
        for (auto at = script.find("w.postMessage("); at != std::string::npos;
             at = script.find("w.postMessage(", at + 1))
            ++posted;
    // Holding back must neither drop nor repeat a message.
    EXPECT_EQ(posted, 20000u);
}

}  // namespace
