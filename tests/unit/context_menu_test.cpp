#include "bridge/context_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/config.h"
#include "platform/test_backend.h"
#include "shell/config.h"
#include "shell/startup.h"

namespace {

using kestrova::kContextMenuScript;

TEST(ContextMenuScript, IsPrintableAsciiWithEveryPlaceholderFilled) {
    for (std::size_t i = 0; i < kContextMenuScript.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(kContextMenuScript[i]);
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << int(c) << " at " << i;
    }
    EXPECT_EQ(kContextMenuScript.find('@'), std::string_view::npos);
    EXPECT_NE(kContextMenuScript.find("var HOME = '" + kestrova::home_address() + "';"),
              std::string_view::npos);
    // The developer context follows the host the shell serves local content under.
    EXPECT_NE(kContextMenuScript.find("var LOCAL_CONTENT_HOST = '" +
                                      std::string(platform::kLocalHost) + "';"),
              std::string_view::npos);
}

// Walks the text outside strings and comments: the bracket opened by the first
// character must close only at the call at the very end, so the whole text is
// one function expression called once and nothing runs beside it.
TEST(ContextMenuScript, IsOneImmediatelyInvokedFunction) {
    const std::string_view s = kContextMenuScript;
    ASSERT_TRUE(s.starts_with("(function () {\n"));
    ASSERT_TRUE(s.ends_with("})();\n"));
    const std::size_t call = s.size() - std::string_view("();\n").size();
    int depth = 0;
    std::size_t closed_at = std::string_view::npos;
    for (std::size_t i = 0; i < s.size() && closed_at == std::string_view::npos; ++i) {
        const char c = s[i];
        if (c == '\'' || c == '"') {
            for (++i; i < s.size() && s[i] != c; ++i) {
                if (s[i] == '\\') ++i;
                ASSERT_NE(s[i], '\n') << "unterminated string before " << i;
            }
        } else if (s.substr(i, 2) == "//") {
            i = s.find('\n', i);
        } else if (s.substr(i, 2) == "/*") {
            i = s.find("*/", i) + 1;
        } else if (c == '(' || c == '{' || c == '[') {
            ++depth;
        } else if (c == ')' || c == '}' || c == ']') {
            if (--depth == 0) closed_at = i;
        }
    }
    EXPECT_EQ(closed_at, call - 1);
    EXPECT_EQ(s.substr(call), "();\n");
}

// The menu has to reach the page the window opened on: the setup step's
// evaluation, and any asked for before that page can run script, wait for it
// and then run in the order they were asked for; later ones run at once.
TEST(ContextMenuSetup, RunsFirstAndOnceInTheMainWindowsFirstDocument) {
    kestrova::Background background;
    auto app = kestrova::build_app(background);
    ASSERT_TRUE(app.ok()) << app.error().message;
    auto& rt = platform::testing::runtime_of(app.value());
    rt.hold_first_documents = true;
    ASSERT_TRUE(rt.start().ok());
    const auto main = app.value().handle().window("main");
    ASSERT_TRUE(main.has_value());
    ASSERT_TRUE(main->eval("'asked on the UI thread';").ok());
    std::thread worker([&] { ASSERT_TRUE(main->eval("'asked by a worker';").ok()); });
    worker.join();
    rt.drain();
    ASSERT_NE(rt.find("main"), nullptr);
    EXPECT_TRUE(rt.find("main")->scripts.empty()) << "ran before the first document was ready";

    rt.document_ready("main");
    const std::vector<std::string> held{kestrova::context_menu_script(),
                                        "'asked on the UI thread';", "'asked by a worker';"};
    EXPECT_EQ(rt.find("main")->scripts, held);

    ASSERT_TRUE(main->eval("'asked later';").ok());
    rt.document_ready("main");  // a later document: nothing is run again
    auto all = held;
    all.push_back("'asked later';");
    EXPECT_EQ(rt.find("main")->scripts, all);
}

TEST(ContextMenuSetup, AWindowClosedBeforeItsFirstDocumentDropsWhatWasHeld) {
    kestrova::Background background;
    auto app = kestrova::build_app(background);
    ASSERT_TRUE(app.ok()) << app.error().message;
    auto& rt = platform::testing::runtime_of(app.value());
    rt.hold_first_documents = true;
    ASSERT_TRUE(rt.start().ok());
    rt.close_window("main");
    rt.document_ready("main");
    EXPECT_EQ(rt.find("main"), nullptr);
    EXPECT_FALSE(app.value().handle().window("main").has_value());
}

// Clipboard reads: the main window's page on the home origin or the local
// content, right after a user action in that same document.
TEST(ClipboardReads, FollowAUserActionOnTheWindowsOwnOriginOnly) {
    kestrova::Background background;
    auto app = kestrova::build_app(background);
    ASSERT_TRUE(app.ok()) << app.error().message;
    auto& rt = platform::testing::runtime_of(app.value());
    ASSERT_TRUE(rt.start().ok());
    const std::string home = "https://" + std::string(kestrova::service_host());

    EXPECT_FALSE(rt.clipboard_read_allowed("main")) << "no user action yet";
    struct Case {
        std::string window;
        std::string origin;
        bool allowed;
    };
    const std::vector<Case> cases{
        {"main", home, true},
        {"main", std::string(platform::kLocalOrigin), true},
        {"main", "https://127.0.0.1", false},
        {"main", home + "0", false},  // another port
        {"main", "http://" + std::string(kestrova::service_host()), false},
        {"main", "null", false},
        {"other", home, false},  // not a configured window
    };
    for (const Case& c : cases) {
        rt.user_acted(c.window, c.origin);
        EXPECT_EQ(rt.clipboard_read_allowed(c.window), c.allowed) << c.window << " " << c.origin;
    }
    rt.user_acted("main", home);
    rt.page_reset("main");
    EXPECT_FALSE(rt.clipboard_read_allowed("main")) << "a new document inherits no user action";
}

// The right-click menu's Paste: the clipboard-read rule, for the document that
// asks, which must be the one the user acted in.
TEST(PasteRequests, FollowTheClipboardRuleForTheAskingDocumentOnly) {
    kestrova::Background background;
    auto app = kestrova::build_app(background);
    ASSERT_TRUE(app.ok()) << app.error().message;
    auto& rt = platform::testing::runtime_of(app.value());
    ASSERT_TRUE(rt.start().ok());
    const std::string home = "https://" + std::string(kestrova::service_host());
    const std::string local(platform::kLocalOrigin);

    rt.paste_requested("main", home);
    EXPECT_EQ(rt.find("main")->pastes, 0) << "no user action yet";
    struct Case {
        std::string acted_on;
        std::string asked_from;
        bool pasted;
    };
    const std::vector<Case> cases{
        {home, home, true},
        {local, local, true},
        {home, local, false},  // the click was in another document
        {local, home, false},
        {"https://127.0.0.1", "https://127.0.0.1", false},
        {"https://127.0.0.1", home, false},
    };
    for (const Case& c : cases) {
        const int before = rt.find("main")->pastes;
        rt.user_acted("main", c.acted_on);
        rt.paste_requested("main", c.asked_from);
        EXPECT_EQ(rt.find("main")->pastes - before, c.pasted ? 1 : 0)
            << c.acted_on << " then " << c.asked_from;
    }
    rt.user_acted("main", home);
    rt.page_reset("main");
    rt.paste_requested("main", home);
    EXPECT_EQ(rt.find("main")->pastes, 2) << "a new document inherits no user action";
    rt.paste_requested("elsewhere", home);  // no such window: nothing, and no failure
}

// Focus moves between the page's frames with each frame saying so on its
// own, in whatever order the reports arrive.
TEST(EditingFocus, IsInAFieldWhileAnyFrameLastSaidSo) {
    kestrova::Background background;
    auto app = kestrova::build_app(background);
    ASSERT_TRUE(app.ok()) << app.error().message;
    auto& rt = platform::testing::runtime_of(app.value());
    ASSERT_TRUE(rt.start().ok());
    EXPECT_FALSE(rt.page_editing("main"));
    rt.editing_focus("main", "top", true);
    EXPECT_TRUE(rt.page_editing("main"));
    EXPECT_FALSE(rt.page_editing("other")) << "one window's fields say nothing of another's";
    // Into a frame: the frame's report may come before the top's.
    rt.editing_focus("main", "frame", true);
    rt.editing_focus("main", "top", false);
    EXPECT_TRUE(rt.page_editing("main"));
    rt.editing_focus("main", "frame", false);
    EXPECT_FALSE(rt.page_editing("main"));
    rt.editing_focus("main", "frame", false);  // said twice
    EXPECT_FALSE(rt.page_editing("main"));
    rt.editing_focus("main", "top", true);
    rt.page_reset("main");
    EXPECT_FALSE(rt.page_editing("main")) << "a new document starts outside any field";
}

}  // namespace
