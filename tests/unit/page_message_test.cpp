#include "bridge/page_message.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/test_backend.h"
#include "shell/config.h"
#include "shell/startup.h"
#include "started_app.h"

using platform::Json;

namespace {

TEST(PostPageMessage, EvaluatesTheExactScriptAndEmitsTheEvent) {
    auto [background, app, rt] = start_app();
    Json message;
    message["type"] = "kestrova:folder-opened";
    message["path"] = "C:\\Work\\\"site\"\t";
    kestrova::post_page_message(app.handle(), message);

    const auto* main = rt.find("main");
    ASSERT_NE(main, nullptr);
    ASSERT_EQ(main->scripts.size(), 1u);
    EXPECT_EQ(main->scripts[0],
              "window.postMessage({\"path\":\"C:\\\\Work\\\\\\\"site\\\"\\t\","
              "\"type\":\"kestrova:folder-opened\"}, 'https://" +
                  std::string(kestrova::service_host()) + "');");
}

TEST(PostPageMessage, EveryMessageReachesNativeListenersOnce) {
    auto [background, app, rt] = start_app();
    std::vector<Json> heard;
    app.handle().listen("kestrova", [&](const Json& payload) { heard.push_back(payload); });
    for (int i = 0; i < 3; ++i)
        kestrova::post_page_message(app.handle(), Json{{"type", "kestrova:x"}, {"n", i}});
    ASSERT_EQ(heard.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(heard[i]["n"], i);
    EXPECT_EQ(rt.find("main")->scripts.size(), 3u);
}

TEST(PostPageMessage, WithoutMainWindowOnlyTheEventIsEmitted) {
    auto [background, app, rt] = start_app();
    int heard = 0;
    app.handle().listen("kestrova", [&](const Json&) { ++heard; });
    rt.close_window("main");
    kestrova::post_page_message(app.handle(), Json{{"type", "kestrova:watcher-started"}});
    EXPECT_EQ(heard, 1);
}

TEST(PostPageMessage, UnserialisablePayloadReachesThePageAsNull) {
    auto [background, app, rt] = start_app();
    kestrova::post_page_message(app.handle(), Json{{"path", std::string("\xff")}});
    EXPECT_EQ(rt.find("main")->scripts.at(0),
              "window.postMessage(null, 'https://" + std::string(kestrova::service_host()) + "');");
}

TEST(PostPageMessage, EachThreadsMessagesArriveInCallOrder) {
    auto [background, app, rt] = start_app();
    std::vector<Json> heard;
    app.handle().listen("kestrova", [&](const Json& payload) { heard.push_back(payload); });
    constexpr int kThreads = 4, kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t, handle = app.handle()] {
            for (int i = 0; i < kPerThread; ++i)
                kestrova::post_page_message(handle, Json{{"t", t}, {"i", i}});
        });
    }
    for (auto& thread : threads) thread.join();
    rt.drain();

    const auto& scripts = rt.find("main")->scripts;
    ASSERT_EQ(scripts.size(), std::size_t{kThreads * kPerThread});
    ASSERT_EQ(heard.size(), std::size_t{kThreads * kPerThread});
    std::vector<int> next_script(kThreads, 0), next_event(kThreads, 0);
    for (const std::string& script : scripts) {
        const auto open = script.find('{');
        const Json j = Json::parse(script.substr(open, script.rfind('}') - open + 1));
        EXPECT_EQ(j["i"].get<int>(), next_script[j["t"].get<int>()]++);
    }
    for (const Json& j : heard) EXPECT_EQ(j["i"].get<int>(), next_event[j["t"].get<int>()]++);
}

}  // namespace
