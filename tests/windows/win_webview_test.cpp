// The backend's web view under Wine, against the stand-in loader: what it
// asks of the loader, the environment, the controller and the web view, in
// which order, and what it does with the events a page raises. Only the
// runtime itself is missing; everything on this side of it is the backend's
// own code.

#include <windows.h>
// Windows first: the SDK's header expects its types.
#include <WebView2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs_watcher.h"
#include "platform/test_settings.h"
#include "stand_in.h"
#include "windows/win_backend.h"
#include "windows/win_text.h"

namespace {

using stand_in::own_window;
using stand_in::pump_until;

// The same address as web_config's default url, wide because the loader's calls take wide text.
// kHomeOrigin is its scheme and host without the path; the config lists it as the origin allowed
// to call commands, and the tests pass it as the target origin of page messages. The three must be
// changed together.
constexpr const wchar_t* kHome = L"https://home.test/app";
constexpr const char* kHomeOrigin = "https://home.test";
// Handed out as they stand: the local content test expects a response of exactly
// sizeof(kPageBytes), here 6, bytes under a br encoding header, so any decoding on this side of
// the engine would show as another length.
constexpr std::uint8_t kPageBytes[] = {0x0b, 0x02, 0x80, 'h', 'i', 0x03};

platform::AppConfig web_config(std::string url = "https://home.test/app") {
    platform::AppConfig config;
    config.product_name = "web view test";
    config.identifier = "webview-test.kestrova.desktop";
    config.command_origins = {kHomeOrigin};
    // Static, so that the array is still there after this function has returned, should the config
    // merely refer to it.
    static const platform::LocalAsset assets[] = {{"/index.html", "text/html", kPageBytes, 2}};
    config.local_assets = assets;
    platform::WindowConfig main;
    main.label = "main";
    main.title = "web view test";
    main.width = 640;
    main.height = 480;
    main.url = std::move(url);
    config.windows = {main};
    return config;
}

// Good for one run, since run() moves the builder away; tests that loop over cases make a new one
// each time. The ping command keeps a pointer to this object, so it has to stay where it is and
// outlive the run.
struct TestRun {
    platform::Builder builder;
    // Counts how often the command really ran, which tells a call that was refused from one that
    // ran and whose answer was dropped.
    std::atomic<int> pings{0};
    TestRun() {
        builder.commands({{"ping", {}, [this](const platform::AppHandle&, const platform::Json&) {
                               ++pings;
                               return platform::Result<platform::Json>(platform::Json("pong"));
                           }}});
    }
    // Runs `setup` from inside the loop; the run's exit code.
    int run(platform::AppConfig config, std::function<void(const platform::AppHandle&)> setup) {
        builder.setup([setup = std::move(setup)](const platform::AppHandle& app) {
            setup(app);
            // A failed ASSERT inside `setup` returns from that lambda alone, so this line is still
            // reached and the loop ends. HasFailure also counts failed EXPECTs, and from the whole
            // test so far: after a failure in one case of a loop, the later cases end with 99 too.
            app.exit(::testing::Test::HasFailure() ? 99 : 0);
            return platform::Result<>{};
        });
        auto app = std::move(builder).build(std::move(config));
        EXPECT_TRUE(app.ok()) << app.error().message;
        // A build that failed gives -1, which differs from both codes that the setup can end with,
        // 0 and 99.
        return app.ok() ? app->run() : -1;
    }
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Where `line` starts in the log, or npos.
std::size_t at(const std::string& log, const std::string& line) { return log.find(line); }

class WebView : public ::testing::Test {
protected:
    void SetUp() override {
        // First of all, since a test before this one may have chosen another loader, as the
        // message box test does. The failure setting and the log are then set anew as well,
        // because the tests search the log from its start.
        stand_in::use_loader(stand_in::stand_in_path());
        ASSERT_TRUE(loader.loaded());
        loader.fail("");
        loader.reset();
    }
    // The first document of the window's page has loaded.
    void wait_for_page(const std::string& url = "https://home.test/app") {
        // Searches the whole log, so a load that is already recorded ends the wait at once; to
        // wait for a later load, compare from a mark instead. On a timeout the ASSERT leaves this
        // helper alone: the calling test goes on and its run ends with 99.
        ASSERT_TRUE(pump_until([&] { return contains(loader.log(), "Load " + url); }))
            << loader.log();
    }
    // The log line of an answer sent to the page. It is searched for as part of the log, so
    // `reply` may stop early: an answer given up to "bridge request too large" matches whatever
    // text follows.
    std::string reply_line(const std::string& reply) { return "PostWebMessageAsString " + reply; }
    stand_in::Loader loader;
};

// Takes the log once the held script has run and walks through the expected lines in order. Other
// calls may stand between them; only their relative order is checked.
TEST_F(WebView, StartsInOrderWithItsSettingsAndHoldsScriptUntilTheFirstDocument) {
    TestRun run;
    platform::AppConfig config = web_config();
    const int code = run.run(config, [&](const platform::AppHandle& app) {
        // Asked for before the page exists: held until its first document.
        ASSERT_TRUE(app.runtime().eval("main", "held()").ok());
        // The eval call succeeded, yet nothing has reached the web view. Without this check the
        // wait below could not tell a held script from one that ran straight away.
        EXPECT_FALSE(contains(loader.log(), "ExecuteScript"));
        ASSERT_TRUE(pump_until([&] { return contains(loader.log(), "ExecuteScript"); }))
            << loader.log();
        const std::string log = loader.log();
        // Some entries are only the beginning of a line, such as the bounds, whose width and
        // height depend on the display's scale and the window's frame.
        const std::string order[] = {
            "GetAvailableCoreWebView2BrowserVersionString",
            "CreateCoreWebView2EnvironmentWithOptions",
            "CreateCoreWebView2Controller web view test",
            "put_IsStatusBarEnabled 0",
            "put_IsZoomControlEnabled 0",
            "put_AreDefaultContextMenusEnabled 1",
            "put_AreBrowserAcceleratorKeysEnabled 0",
            "AddScriptToExecuteOnDocumentCreated page-state",
            "AddScriptToExecuteOnDocumentCreated page-api",
            "AddWebResourceRequestedFilter kestrova://local/*",
            "put_Bounds 0 0 ",
            "Navigate https://home.test/app",
            "ExecuteScript",
        };
        std::size_t last = 0;
        for (const std::string& line : order) {
            // Each line is looked up from the start of the log, so its first occurrence counts.
            // One that first appears before its predecessor gives a smaller position than `last`
            // and fails.
            const std::size_t where = at(log, line);
            ASSERT_NE(where, std::string::npos) << line << " missing from\n" << log;
            EXPECT_GE(where, last) << line << " out of order in\n" << log;
            last = where;
        }
        // The program's own site-data folder, and the local content's scheme
        // with an authority, secure.
        EXPECT_TRUE(std::regex_search(
            log,
            std::regex(
                R"(CreateCoreWebView2EnvironmentWithOptions \S+\\webview-test\.kestrova\.desktop target=\d+\.\d+\.\d+\.\d+ scheme=kestrova,secure,authority)")))
            << log;
        // The held script is the very first one the page runs, so nothing was sent ahead of it.
        EXPECT_EQ(loader.scripts().front(), "held()");
    });
    EXPECT_EQ(code, 0);
}

TEST_F(WebView, FillsTheClientAreaFollowsResizesAndTakesTheDarkSchemeAndDevTools) {
    TestRun run;
    platform::AppConfig config = web_config();
    config.windows[0].theme = platform::Theme::Dark;
    platform::TestSettings settings;
    // Test settings belong to the process, not to a run: they must be set before the window is
    // made and put back afterwards, or the next tests would run with them too.
    settings.developer_extras = true;
    platform::set_test_settings(settings);
    const int code = run.run(config, [&](const platform::AppHandle& app) {
        wait_for_page();
        EXPECT_TRUE(contains(
            loader.log(),
            "put_PreferredColorScheme " + std::to_string(COREWEBVIEW2_PREFERRED_COLOR_SCHEME_DARK)))
            << loader.log();
        HWND hwnd = own_window(nullptr, L"web view test");
        ASSERT_NE(hwnd, nullptr);
        // The window belongs to this thread, so its size message is handled before the call
        // returns and the new bounds can be looked for without pumping. 900 by 700 is the outer
        // size; the frame takes part of it, which is why the expected bounds come from
        // GetClientRect.
        SetWindowPos(hwnd, nullptr, 0, 0, 900, 700, SWP_NOMOVE | SWP_NOZORDER);
        RECT client{};
        GetClientRect(hwnd, &client);
        const std::string bounds =
            "put_Bounds 0 0 " + std::to_string(client.right) + " " + std::to_string(client.bottom);
        EXPECT_TRUE(contains(loader.log(), bounds)) << bounds << " missing from\n" << loader.log();
        // Test builds have developer tools; the call resolves either way.
        EXPECT_TRUE(app.runtime().toggle_devtools("main").ok());
        EXPECT_TRUE(contains(loader.log(), "put_AreDevToolsEnabled 1"));
        EXPECT_TRUE(contains(loader.log(), "OpenDevToolsWindow"));
    });
    platform::set_test_settings({});
    EXPECT_EQ(code, 0);
}

// Sends requests one at a time and compares both the answer and the command's run count. A refusal
// that still ran the command would therefore be noticed, as would a request that ran but was
// answered wrongly.
TEST_F(WebView, BridgeAnswersTheHomeTopDocumentAndRefusesTheRestBeforeParsing) {
    TestRun run;
    const int code = run.run(web_config(), [&](const platform::AppHandle&) {
        wait_for_page();
        // Over 20000 characters, but flat, so that size alone can be the reason to refuse it.
        const std::wstring big =
            L"{\"id\":4,\"cmd\":\"ping\",\"args\":{\"x\":\"" + std::wstring(20000, L'a') + L"\"}}";
        // The opposite case: little over a hundred characters, but 42 levels deep, two objects
        // around 40 arrays. It is well formed, so the refusal comes from the depth and not from a
        // syntax error.
        std::wstring deep = L"{\"id\":5,\"cmd\":\"ping\",\"args\":{\"x\":";
        deep += std::wstring(40, L'[') + std::wstring(40, L']') + L"}}";
        struct Case {
            const wchar_t* top;     // the top document
            const wchar_t* source;  // the sender
            std::wstring request;
            const char* reply;  // part of the answer; nullptr: no answer at all
            // A running total over the table, not a count for the one case. It reaches 2 with the
            // two accepted calls and stays there, which shows that none of the later requests ran
            // the command.
            int pings;          // the command's runs after it
        };
        // A foreign top document is told that it may not call, while a foreign frame inside the
        // home page gets silence: an answer goes to the top document, which did not ask. The last
        // request has no id to answer to, and it does not run the command either.
        const Case cases[] = {
            {kHome, kHome, L"{\"id\":1,\"cmd\":\"ping\",\"args\":{}}",
             "{\"id\":1,\"ok\":true,\"value\":\"pong\"}", 1},
            // A string id comes back as it went.
            {kHome, kHome, L"{\"id\":\"a7\",\"cmd\":\"ping\"}",
             "{\"id\":\"a7\",\"ok\":true,\"value\":\"pong\"}", 2},
            {L"https://evil.test/", L"https://evil.test/",
             L"{\"id\":2,\"cmd\":\"ping\",\"args\":{}}",
             "{\"id\":2,\"ok\":false,\"value\":\"bridge calls not allowed", 2},
            // A frame of the home page, of another origin: nobody's to answer.
            {kHome, L"https://evil.test/frame", L"{\"id\":3,\"cmd\":\"ping\",\"args\":{}}", nullptr,
             2},
            {kHome, kHome, big, "{\"id\":4,\"ok\":false,\"value\":\"bridge request too large", 2},
            {kHome, kHome, deep,
             "{\"id\":5,\"ok\":false,\"value\":\"bridge request nested too deeply", 2},
            {kHome, kHome, L"{\"cmd\":\"ping\"}", nullptr, 2},
        };
        for (const Case& c : cases) {
            // Makes `top` the current document, which is what the sender is compared with. The log
            // is reset after that, so an answer found below belongs to this request and not to an
            // earlier one.
            loader.load(c.top);
            loader.reset();
            ASSERT_TRUE(loader.web_message(c.source, c.request.c_str()));
            if (c.reply) {
                EXPECT_TRUE(pump_until([&] { return contains(loader.log(), reply_line(c.reply)); }))
                    << loader.log();
            } else {
                // Give a wrong answer every chance to arrive.
                pump_until([] { return false; }, std::chrono::milliseconds(300));
                // Searches for the shorter "PostWebMessage" rather than the full name that
                // reply_line uses, so an answer sent by any call whose name begins that way would
                // be caught.
                EXPECT_FALSE(contains(loader.log(), "PostWebMessage")) << loader.log();
            }
            EXPECT_EQ(run.pings, c.pings) << "after " << std::string(c.reply ? c.reply : "none");
        }
    });
    EXPECT_EQ(code, 0);
}

TEST_F(WebView, AnAnswerNeverReachesTheNextDocument) {
    TestRun run;
    const int code = run.run(web_config(), [&](const platform::AppHandle&) {
        wait_for_page();
        loader.load(kHome);
        loader.reset();
        // Nothing is pumped between this message and the next load, so the request is still queued
        // when its document is replaced.
        ASSERT_TRUE(loader.web_message(kHome, L"{\"id\":9,\"cmd\":\"ping\"}"));
        // The page goes elsewhere before the call's turn comes.
        loader.load(L"https://evil.test/");
        // The result is left unchecked on purpose: whether the command runs for a document that
        // has gone is open here. Waiting for it only gives a late answer its chance, which the
        // following 300 ms then complete.
        pump_until([&] { return run.pings > 0; }, std::chrono::seconds(2));
        pump_until([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_FALSE(contains(loader.log(), "PostWebMessage")) << loader.log();
    });
    EXPECT_EQ(code, 0);
}

TEST_F(WebView, PageMessagesAreJoinedIntoOriginCheckedScriptsInOrderAndAllAnswered) {
    TestRun run;
    // More than the lane lets be with the pages unanswered: it moves on only
    // as ExecuteScript's completions come back.
    constexpr int kMessages = 20000;
    const int code = run.run(web_config(), [&](const platform::AppHandle& app) {
        wait_for_page();
        // Scripts run before the messages are not part of the count: reading starts at this index
        // and the number of new scripts is measured from it.
        const std::size_t before = loader.scripts().size();
        std::vector<platform::Json> messages;
        // Each message carries its number for the order check and 40 characters of padding. That
        // makes about 60 bytes apiece and nearly 1.2 MB in all, far more than one script may hold.
        for (int i = 0; i < kMessages; ++i)
            messages.push_back({{"n", i}, {"pad", std::string(40, 'x')}});
        ASSERT_TRUE(app.post_messages("main", messages, kHomeOrigin, "").ok());
        int seen = 0;
        bool in_order = true;
        // The wait calls its condition again and again, and each call gets the full list of
        // scripts. `taken` marks how far the list has been read, so every script is checked and
        // counted once.
        std::size_t taken = before;
        const std::regex number(R"re("n":(\d+))re");
        ASSERT_TRUE(pump_until([&] {
            const auto scripts = loader.scripts();
            for (; taken < scripts.size(); ++taken) {
                const std::string& script = scripts[taken];
                // At most 61440 + 512 = 61952 bytes a script. With nearly 1.2 MB to send, the
                // messages cannot fit in fewer than 20 scripts, which the count at the end builds
                // on.
                EXPECT_LE(script.size(), (60u << 10) + 512);
                // The origin is the first thing read, and nothing the page
                // can replace is touched before it is compared.
                EXPECT_EQ(script.rfind("(function(){var w=window,o=w.location.origin,t;", 0), 0u)
                    << script.substr(0, 200);
                // The comparison has to enclose the first postMessage call: a page that has moved
                // to another origin in the meantime then runs the script without receiving any
                // message.
                EXPECT_TRUE(contains(script, "t=\"https://home.test\";if(o===t){w.postMessage("));
                for (auto it = std::sregex_iterator(script.begin(), script.end(), number);
                     it != std::sregex_iterator(); ++it)
                    in_order = in_order && std::stoi((*it)[1]) == seen++;
            }
            return seen >= kMessages;
        })) << seen
            << " of " << kMessages;
        EXPECT_TRUE(in_order);
        EXPECT_EQ(seen, kMessages);
        EXPECT_GT(loader.scripts().size() - before, 20u);
    });
    EXPECT_EQ(code, 0);
}

TEST_F(WebView, NewWindowsGetNoWebViewAndClipboardReadsNeedAUserActionAtHome) {
    TestRun run;
    const int code = run.run(web_config(), [&](const platform::AppHandle&) {
        wait_for_page();
        // Starts a fresh document, on which no user action has been reported yet; the first
        // permission check depends on that.
        loader.load(kHome);
        // Handled without a web view: the runtime opens no window of its own.
        EXPECT_EQ(loader.new_window(L"mailto:someone@home.test"), 1);
        EXPECT_EQ(loader.new_window(L"javascript:alert(1)"), 1);
        EXPECT_EQ(loader.pages(), 1);

        constexpr int kClipboardRead = COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ;
        constexpr int kCamera = COREWEBVIEW2_PERMISSION_KIND_CAMERA;
        constexpr int kAllow = COREWEBVIEW2_PERMISSION_STATE_ALLOW;
        constexpr int kDeny = COREWEBVIEW2_PERMISSION_STATE_DENY;
        // Denied even at home while no action has been reported.
        EXPECT_EQ(loader.permission(kClipboardRead), kDeny);
        ASSERT_TRUE(loader.web_message(kHome, L"{\"kestrova\":\"action\"}"));
        EXPECT_EQ(loader.permission(kClipboardRead), kAllow);
        // Asked while the same action still counts, so it shows that an action opens clipboard
        // reads and not other permissions.
        EXPECT_EQ(loader.permission(kCamera), kDeny);
        // A frame's press is no action of the top document.
        loader.load(kHome);
        // The load just before began a new document, so the earlier action is spent. If it carried
        // over, or if the frame's message counted, the answer here would be "allow".
        ASSERT_TRUE(loader.web_message(L"https://evil.test/frame", L"{\"kestrova\":\"action\"}"));
        EXPECT_EQ(loader.permission(kClipboardRead), kDeny);
        // Nor is one on a foreign page.
        loader.load(L"https://evil.test/");
        // Sender and top document agree this time; what differs from the accepted case is the
        // origin alone.
        ASSERT_TRUE(loader.web_message(L"https://evil.test/", L"{\"kestrova\":\"action\"}"));
        EXPECT_EQ(loader.permission(kClipboardRead), kDeny);
    });
    EXPECT_EQ(code, 0);
}

// The test run's Wine opens web addresses with the tests' URL handler
// (url_handler.sh, next to this program), which notes them; put back after.
class UrlHandler {
public:
    // Notes what the Browsers value was before replacing it, so that the destructor can restore
    // it. The object has to be made before the run and outlive it, because the handler is looked
    // up whenever an address is opened.
    UrlHandler() {
        const std::wstring folder = stand_in::program_folder();
        // The handler runs as a Linux program: its Linux path, from Wine's Z: drive.
        std::wstring linux_folder = folder.substr(2);
        for (wchar_t& c : linux_folder)
            if (c == L'\\') c = L'/';
        const std::wstring handler = linux_folder + L"url_handler.sh";
        opened_ = folder + L"opened-urls.txt";
        // A file left by an earlier run would make opened() report its addresses at once, before
        // this run has opened any.
        DeleteFileW(opened_.c_str());
        // The registry calls count bytes, not characters: 2048 for this buffer, and for writing
        // the text's length plus its final null, times two.
        DWORD size = sizeof(before_);
        had_ = RegGetValueW(HKEY_CURRENT_USER, kKey, L"Browsers", RRF_RT_REG_SZ, nullptr, before_,
                            &size) == ERROR_SUCCESS;
        RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"Browsers", REG_SZ, handler.c_str(),
                        DWORD((handler.size() + 1) * sizeof(wchar_t)));
    }
    ~UrlHandler() {
        // With no value there before, the entry is deleted instead of being set to an empty text,
        // so the user's settings look as they did.
        if (had_)
            RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"Browsers", REG_SZ, before_,
                            DWORD((wcslen(before_) + 1) * sizeof(wchar_t)));
        else
            RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"Browsers");
    }
    // The addresses opened so far, one a line.
    std::string opened() const {
        // The handler is another process and may have the file open for writing at this moment;
        // without the sharing flags one of the two could be turned away. Until the first address
        // is opened there is no file, which gives an empty text.
        HANDLE file = CreateFileW(opened_.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return {};
        std::string text(4096, '\0');
        DWORD read = 0;
        ReadFile(file, text.data(), DWORD(text.size()), &read, nullptr);
        CloseHandle(file);
        // Cuts the buffer down to what was read, at most 4096 bytes. Without it the text would end
        // in null characters and could not equal the expected address.
        text.resize(read);
        return text;
    }

private:
    static constexpr const wchar_t* kKey = L"Software\\Wine\\WineBrowser";
    std::wstring opened_;
    wchar_t before_[1024] = L"";
    bool had_ = false;
};

// Offers an address that must not go out first and a web address second, then compares the whole
// of the handler's file. The web address arriving proves that the handler works, so the other
// one's absence means something.
TEST_F(WebView, AWebAddressInANewWindowGoesToTheUrlHandlerAndNothingElseDoes) {
    UrlHandler handler;
    TestRun run;
    const int code = run.run(web_config(), [&](const platform::AppHandle&) {
        wait_for_page();
        // Reported as handled just like the web address, so the page cannot tell the two apart
        // from the return value; the difference is in what the handler receives.
        EXPECT_EQ(loader.new_window(L"file:///etc/hostname"), 1);
        EXPECT_EQ(loader.new_window(L"https://elsewhere.test/page?q=1"), 1);
        EXPECT_EQ(loader.pages(), 1);
        EXPECT_TRUE(
            pump_until([&] { return !handler.opened().empty(); }, std::chrono::seconds(60)));
        // The file address never went out, before or after the web one.
        pump_until([] { return false; }, std::chrono::milliseconds(500));
        EXPECT_EQ(handler.opened(), "https://elsewhere.test/page?q=1\n");
    });
    EXPECT_EQ(code, 0);
}

TEST_F(WebView, KeysInThePageReachTheMenuThroughTheSameTable) {
    TestRun run;
    std::vector<std::string> picks;
    const int code = run.run(web_config(), [&](const platform::AppHandle& app) {
        // Home is the one item with a fifth value, and also the one the page keeps while a field
        // of it is being edited.
        platform::Menu menu{{{"View",
                              {platform::MenuItem{"reload", "Reload", true, "CmdOrCtrl+R"},
                               platform::MenuItem{"tools", "Tools", true, "F12"},
                               platform::MenuItem{"home", "Home", true, "CmdOrCtrl+Home", true}}}}};
        ASSERT_TRUE(app.set_app_menu(menu).ok());
        app.on_menu_event(
            [&](const platform::AppHandle&, const std::string& id) { picks.push_back(id); });
        wait_for_page();
        // SetKeyboardState changes this thread's own key table, from which a held Ctrl is read; no
        // real key is pressed. It starts with every key up, so a key held by someone at the
        // machine does not disturb the checks.
        BYTE keys[256] = {};
        ASSERT_TRUE(SetKeyboardState(keys));
        // The call returns 1 when the menu took the key and 0 when it was left to the page.
        EXPECT_EQ(loader.key(VK_F12), 1);
        EXPECT_EQ(loader.key('R'), 0);  // no Ctrl: the page's key
        // The high bit of an entry means that the key is down.
        keys[VK_CONTROL] = 0x80;
        ASSERT_TRUE(SetKeyboardState(keys));
        EXPECT_EQ(loader.key('R'), 1);
        // Ctrl is still down here, but no menu item has Ctrl+Q, so the page gets the key.
        EXPECT_EQ(loader.key('Q'), 0);
        EXPECT_EQ(loader.key(VK_HOME), 1);
        // While a field of the page has focus, Ctrl+Home is the page's; the
        // other shortcuts stay the menu's.
        ASSERT_TRUE(loader.web_message(kHome, L"{\"kestrova\":\"editing\"}"));
        pump_until([] { return false; }, std::chrono::milliseconds(100));
        EXPECT_EQ(loader.key(VK_HOME), 0);
        EXPECT_EQ(loader.key('R'), 1);
        ASSERT_TRUE(loader.web_message(kHome, L"{\"kestrova\":\"not-editing\"}"));
        pump_until([] { return false; }, std::chrono::milliseconds(100));
        EXPECT_EQ(loader.key(VK_HOME), 1);
        // The key table outlives the run, so a Ctrl left down would turn plain keys into shortcuts
        // in the tests that follow.
        keys[VK_CONTROL] = 0;
        SetKeyboardState(keys);
        // One pick for each key that returned 1, in the same order, and none for those that
        // returned 0. Nothing is pumped after the last key, so a pick has to be reported before
        // the key call returns.
        EXPECT_EQ(picks, (std::vector<std::string>{"tools", "reload", "home", "reload", "home"}));
    });
    EXPECT_EQ(code, 0);
}

TEST_F(WebView, LocalContentIsServedCompressedForTheEngineToDecode) {
    TestRun run;
    const int code = run.run(web_config(""), [&](const platform::AppHandle&) {
        wait_for_page("kestrova://local/index.html");
        loader.reset();
        EXPECT_TRUE(loader.resource(L"kestrova://local/index.html"));
        // The bare root has to give the same response as /index.html, hence two equal lines in the
        // expected list.
        EXPECT_TRUE(loader.resource(L"kestrova://local/"));
        EXPECT_TRUE(loader.resource(L"kestrova://local/missing.js"));
        std::string log = loader.log();
        const std::string served =
            "CreateWebResourceResponse 200 OK [Content-Type: text/html\r\nContent-Encoding: br] " +
            std::to_string(sizeof(kPageBytes)) + " bytes\n";
        const std::string expected[] = {
            served, served,
            "CreateWebResourceResponse 404 Not Found [Content-Type: text/plain] 0 bytes\n"};
        for (const std::string& line : expected) {
            const std::size_t where = log.find(line);
            ASSERT_NE(where, std::string::npos) << line << " missing from\n" << log;
            // Drops the log up to the end of the line just found. Two equal expected lines
            // therefore need two responses; searching the whole log would find the first one
            // twice.
            log.erase(0, where + line.size());
        }
    });
    EXPECT_EQ(code, 0);
}

// ---- when there is no web view -------------------------------------------------------

// Waits on its own thread for the one message box the backend shows, keeps
// its text and closes it; the boxes it saw.
class BoxWatcher {
public:
    // Has to exist before the backend is built, since some failures show their box during the
    // build. A thread of its own is needed because a message box keeps the thread that shows it
    // busy until somebody closes it.
    BoxWatcher() : thread_([this] { watch(); }) {}
    ~BoxWatcher() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Ends the watch and joins the thread before touching the texts, so they need no lock. Boxes
    // shown after this call are no longer seen or closed, so it belongs after the run.
    std::vector<std::string> texts() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return texts_;
    }

private:
    void watch() {
        // The flag is read between looks, so a box that has been found is still recorded and
        // closed before the thread ends.
        while (!stop_) {
            // #32770 is the system's window class for dialogs, message boxes included. The title
            // keeps other programs' dialogs out.
            HWND box = own_window(L"#32770", L"web view test");
            if (box) {
                std::wstring text;
                EnumChildWindows(
                    box,
                    [](HWND child, LPARAM data) -> BOOL {
                        wchar_t cls[32] = L"";
                        GetClassNameW(child, cls, 32);
                        if (std::wstring_view(cls) != L"Static") return TRUE;
                        wchar_t buffer[2048] = L"";
                        GetWindowTextW(child, buffer, 2048);
                        auto* out = reinterpret_cast<std::wstring*>(data);
                        // A message box can have more than one static control, its icon among
                        // them. The longest text wins, whatever order the controls come in.
                        if (wcslen(buffer) > out->size()) *out = buffer;
                        return TRUE;
                    },
                    reinterpret_cast<LPARAM>(&text));
                // One UTF-16 unit needs at most three bytes in UTF-8, so the buffer is large
                // enough for any text; the conversion's result then sets the real length.
                std::string utf8(text.size() * 3 + 1, '\0');
                utf8.resize(static_cast<std::size_t>(
                    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), utf8.data(),
                                        int(utf8.size()), nullptr, nullptr)));
                texts_.push_back(utf8);
                // The same message that a press of the OK button sends to the box.
                PostMessageW(box, WM_COMMAND, IDOK, 0);
                // Gone before the next look.
                for (int i = 0; i < 500 && IsWindow(box); ++i) Sleep(10);
            }
            Sleep(20);
        }
    }
    std::atomic<bool> stop_{false};
    std::vector<std::string> texts_;
    // Declared last, because members are built in this order: the thread starts running at once
    // and uses both the flag and the list.
    std::thread thread_;
};

TEST_F(WebView, WithoutARuntimeOrAWebViewOneMessageBoxSaysWhatIsMissingAndTheRunFails) {
    struct Case {
        std::wstring loader;
        const char* fail;
        const char* says;
    };
    const Case cases[] = {
        // The real loader without a runtime, as on every machine here.
        {stand_in::program_folder() + L"WebView2Loader.dll", "",
         "WebView2 Runtime is not installed"},
        {stand_in::program_folder() + L"no-such-loader.dll", "", "cannot be loaded"},
        {stand_in::stand_in_path(), "version", "WebView2 Runtime is not installed"},
        {stand_in::stand_in_path(), "environment", "environment cannot be made"},
        {stand_in::stand_in_path(), "controller", "the web view cannot be made"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        stand_in::use_loader(c.loader);
        loader.fail(c.fail);
        // Made anew for every case, so that each count of boxes starts at zero.
        BoxWatcher boxes;
        int code = 0;
        {
            platform::Builder builder;
            bool set_up = false;
            builder.setup([&](const platform::AppHandle&) {
                set_up = true;
                return platform::Result<>{};
            });
            auto app = std::move(builder).build(web_config());
            // Failing at once ends the build; failing later, the run.
            code = app.ok() ? app->run() : 1;
            if (!app.ok()) {
                // A failed build has to give the same explanation in its error as the user sees in
                // the box.
                EXPECT_TRUE(contains(app.error().message, c.says)) << app.error().message;
            }
        }
        EXPECT_NE(code, 0);
        const auto texts = boxes.texts();
        // Exactly one: neither a silent failure nor a second box for the same cause.
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_TRUE(contains(texts[0], c.says)) << texts[0];
        EXPECT_TRUE(contains(texts[0], "https://developer.microsoft.com/microsoft-edge/webview2/"))
            << texts[0];
    }
    loader.fail("");
}

TEST_F(WebView, AFailedHomeLoadShowsTheOwnPageWhoseRetriesLoadTheFailedAddress) {
    TestRun run;
    platform::TestSettings settings;
    // Shortens the wait before the window's own first retry to 300 ms, which the part of this test
    // that waits for that retry relies on.
    settings.first_retry_ms = 300;
    platform::set_test_settings(settings);
    loader.unreachable(L"https://home.test/", COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT);
    loader.unreachable(L"https://other.test/", COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT);
    // Looks only at what was logged after a given length. The same loads and failures happen
    // several times here, so a search from the start would find the earlier ones.
    const auto after = [&](std::size_t from, const std::string& line) {
        return loader.log().find(line, from) != std::string::npos;
    };
    const int code = run.run(web_config(), [&](const platform::AppHandle& app) {
        ASSERT_TRUE(pump_until([&] { return contains(loader.log(), "NavigateToString"); }))
            << loader.log();
        EXPECT_TRUE(contains(loader.log(), "Fail https://home.test/app"));
        const std::string html = loader.html();
        EXPECT_TRUE(contains(html, "web view test can't reach home.test")) << html;
        EXPECT_TRUE(contains(html, "refused the connection")) << html;
        EXPECT_TRUE(contains(html, ">Try again</button>")) << html;

        // The page's own reload (its button, the Reload item's script) would
        // load about:blank: the failed address is tried instead, and shows
        // the page again while it still fails.
        ASSERT_TRUE(pump_until([&] { return contains(loader.log(), "Load about:blank"); }));
        std::size_t mark = loader.log().size();
        loader.page_reload();
        // Checked without pumping: the reload has to be cancelled while its navigation is
        // starting, before the blank page can load again.
        EXPECT_TRUE(after(mark, "Cancelled about:blank")) << loader.log().substr(mark);
        ASSERT_TRUE(pump_until([&] {
            return after(mark, "Fail https://home.test/app") && after(mark, "NavigateToString");
        })) << loader.log().substr(mark);
        // The retry is a new navigation to the address that failed. A Reload call would be wrong,
        // since what the web view holds at this point is the own page at about:blank.
        EXPECT_TRUE(after(mark, "Navigate https://home.test/app"));
        EXPECT_FALSE(after(mark, "Reload"));

        // Reachable again: the window's own retry loads the failed address.
        loader.unreachable(L"https://home.test/", -1);
        mark = loader.log().size();
        ASSERT_TRUE(pump_until([&] { return after(mark, "Load https://home.test/app"); }))
            << loader.log().substr(mark);

        // Another origin's failure keeps the runtime's own error page.
        mark = loader.log().size();
        // This origin is unreachable as well but is not the window's home, so the own page, which
        // offers to retry home, must not take the place of the engine's.
        ASSERT_TRUE(app.runtime().navigate("main", "https://other.test/x").ok());
        ASSERT_TRUE(pump_until([&] { return after(mark, "Fail https://other.test/x"); }));
        EXPECT_FALSE(after(mark, "NavigateToString")) << loader.log().substr(mark);
    });
    platform::set_test_settings({});
    EXPECT_EQ(code, 0);
}

// ---- when the engine's processes fail ----------------------------------------------

// What a request queued at the failure got, and what the window did.
struct FailureCase {
    const char* name;
    int kind;  // COREWEBVIEW2_PROCESS_FAILED_KIND
    int reason = COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED;
    // With the limit at 100 ms, two reports 150 ms apart make a hang that lasted too long, while a
    // single one may still pass.
    int reports = 1;  // raised so often, the (shortened) hang limit apart
    enum { NewWebView, Reload, Nothing } recovery = Nothing;
    // Part of the queued call's answer in the old document; nullptr: none reaches it.
    const char* queued_answer = nullptr;
};

TEST_F(WebView, EachProcessFailureIsRecoveredAsItsKindNeedsAndTheQueuedCallSettles) {
    constexpr int kHangLimitMs = 100;
    // Failures that take the page's process with them need a new web view or a reload, and the
    // queued call gets no answer as its document is gone. A page that hangs too long is still
    // there to be told of the refusal. The remaining kinds leave the page running, so nothing is
    // recovered and the call is answered as usual.
    const FailureCase cases[] = {
        {"browser exited", COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED,
         COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, 1, FailureCase::NewWebView},
        {"render exited", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
         COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, 1, FailureCase::Reload},
        {"render out of memory", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
         COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY, 1, FailureCase::Reload},
        {"unresponsive past the limit",
         COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
         COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE, 2, FailureCase::Reload,
         "\"ok\":false,\"value\":\"the page went away before the call was answered: it stopped "
         "responding\"}"},
        {"unresponsive once", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
         COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE, 1, FailureCase::Nothing,
         "\"ok\":true,\"value\":\"pong\"}"},
        {"frame render exited", COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED,
         COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, 1, FailureCase::Nothing,
         "\"ok\":true,\"value\":\"pong\"}"},
        {"gpu exited", COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED,
         COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, 1, FailureCase::Nothing,
         "\"ok\":true,\"value\":\"pong\"}"},
        {"utility exited", COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED,
         COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, 1, FailureCase::Nothing,
         "\"ok\":true,\"value\":\"pong\"}"},
    };
    platform::TestSettings settings;
    settings.unresponsive_limit_ms = kHangLimitMs;
    platform::set_test_settings(settings);
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        loader.reset();
        TestRun run;
        const int code = run.run(web_config(), [&](const platform::AppHandle&) {
            wait_for_page();
            // Taken before the failure: a new web view adds one to this count, a reload leaves it
            // as it is.
            const int pages = loader.pages();
            const std::size_t mark = loader.log().size();
            const auto after = [&](const std::string& line) {
                return loader.log().find(line, mark) != std::string::npos;
            };
            // Queued, not yet run, when the process fails.
            ASSERT_TRUE(loader.web_message(kHome, L"{\"id\":7,\"cmd\":\"ping\"}"));
            for (int i = 0; i < c.reports; ++i) {
                // The hang's reports come from the runtime, spaced out; nothing
                // runs in between.
                if (i) Sleep(kHangLimitMs + 50);
                EXPECT_EQ(loader.process_failed(c.kind, c.reason), 1);
            }
            const std::string since = loader.log().substr(mark);
            switch (c.recovery) {
                case FailureCase::NewWebView: {
                    ASSERT_TRUE(pump_until([&] { return after("Load https://home.test/app"); }))
                        << loader.log().substr(mark);
                    const std::string log = loader.log();
                    // The same user data folder as the first environment.
                    const std::regex made(R"(CreateCoreWebView2EnvironmentWithOptions (\S+))");
                    std::smatch first, again;
                    ASSERT_TRUE(std::regex_search(log, first, made));
                    const std::string rest = log.substr(mark);
                    ASSERT_TRUE(std::regex_search(rest, again, made)) << rest;
                    EXPECT_EQ(first[1], again[1]);
                    std::size_t last = mark;
                    for (const char* line :
                         {"CreateCoreWebView2EnvironmentWithOptions", "new environment",
                          "CreateCoreWebView2Controller web view test", "new controller",
                          "put_IsWebMessageEnabled 1",
                          "AddScriptToExecuteOnDocumentCreated page-state",
                          "AddScriptToExecuteOnDocumentCreated page-api",
                          "AddWebResourceRequestedFilter kestrova://local/*",
                          "Navigate https://home.test/app", "Load https://home.test/app"}) {
                        // Starts at the previous hit, not at the beginning of the log: the first
                        // start wrote most of these lines too, and those must not count.
                        const std::size_t where = log.find(line, last);
                        ASSERT_NE(where, std::string::npos) << line << " missing from\n" << rest;
                        last = where;
                    }
                    EXPECT_EQ(loader.pages(), pages + 1);
                    break;
                }
                case FailureCase::Reload:
                    ASSERT_TRUE(pump_until([&] {
                        const std::string log = loader.log();
                        // The load has to come after the Reload call; a load logged between the
                        // mark and that call would not show that the reload worked.
                        const std::size_t reload = log.find("Reload", mark);
                        return reload != std::string::npos &&
                               log.find("Load https://home.test/app", reload) != std::string::npos;
                    })) << loader.log().substr(mark);
                    EXPECT_EQ(loader.pages(), pages);
                    break;
                case FailureCase::Nothing: break;
            }
            if (c.queued_answer) {
                ASSERT_TRUE(pump_until([&] {
                    return after(reply_line(std::string("{\"id\":7,") + c.queued_answer));
                })) << loader.log().substr(mark);
            } else {
                // Refused before its turn, and told nowhere: its document is gone.
                pump_until([] { return false; }, std::chrono::milliseconds(300));
                EXPECT_FALSE(after("{\"id\":7,")) << loader.log().substr(mark);
            }
            // The queued command runs once where the page lives on, and not at all where the
            // document was lost or given up, including the hang whose caller was told so.
            EXPECT_EQ(run.pings, c.recovery == FailureCase::Nothing ? 1 : 0);
            if (c.recovery == FailureCase::Nothing) {
                EXPECT_FALSE(after("Reload") || after("Navigate") || after("CreateCoreWebView2") ||
                             after("NavigateToString"))
                    << loader.log().substr(mark);
            }
            // The page there now answers through the web view there now.
            ASSERT_TRUE(loader.web_message(kHome, L"{\"id\":8,\"cmd\":\"ping\"}"));
            // Shows that the bridge works again after every kind of recovery. The check after it
            // makes sure that no call went to the web view that was replaced.
            EXPECT_TRUE(pump_until([&] {
                return after(reply_line("{\"id\":8,\"ok\":true,\"value\":\"pong\"}"));
            })) << loader.log().substr(mark);
            EXPECT_FALSE(after("call on a closed web view")) << loader.log().substr(mark);
        });
        EXPECT_EQ(code, 0);
    }
    platform::set_test_settings({});
}

TEST_F(WebView, WhenTheBrowserProcessEndsEveryWindowGetsANewWebViewFromOneNewEnvironment) {
    platform::AppConfig config = web_config();
    // Shares everything with the first window except label, title and address, so that the log
    // lines of the two can be told apart.
    platform::WindowConfig side = config.windows[0];
    side.label = "side";
    side.title = "side window";
    side.url = "https://home.test/side";
    config.windows.push_back(side);
    TestRun run;
    const int code = run.run(config, [&](const platform::AppHandle&) {
        wait_for_page();
        wait_for_page("https://home.test/side");
        const int pages = loader.pages();
        const std::size_t mark = loader.log().size();
        // Counts occurrences since the failure. Counting matters here, as the fault to catch is
        // one environment for each window, which a plain search would not notice.
        const auto count = [&](const std::string& line) {
            const std::string log = loader.log().substr(mark);
            int n = 0;
            for (std::size_t at = log.find(line); at != std::string::npos;
                 at = log.find(line, at + 1))
                ++n;
            return n;
        };
        // Both web views hear of it.
        EXPECT_EQ(loader.process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED,
                                        COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED),
                  2);
        ASSERT_TRUE(pump_until([&] {
            return count("Load https://home.test/app") == 1 &&
                   count("Load https://home.test/side") == 1;
        })) << loader.log().substr(mark);
        // Leaves time for a surplus environment or controller to appear before the exact counts
        // are taken.
        pump_until([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(count("CreateCoreWebView2EnvironmentWithOptions"), 1)
            << loader.log().substr(mark);
        EXPECT_EQ(count("CreateCoreWebView2Controller web view test"), 1);
        EXPECT_EQ(count("CreateCoreWebView2Controller side window"), 1);
        EXPECT_EQ(loader.pages(), pages + 2);
    });
    EXPECT_EQ(code, 0);
}

TEST_F(WebView, ThreeRenderProcessEndsInAMinuteShowTheOwnPageWithTheReason) {
    // The same three failures with two different reasons, because the own page has to name the one
    // that happened.
    const struct {
        int reason;
        const char* why;
    } cases[] = {
        {COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, "its process crashed"},
        {COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY, "its process ran out of memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        loader.reset();
        TestRun run;
        const int code = run.run(web_config(), [&](const platform::AppHandle&) {
            wait_for_page();
            // The first two ends lead back to the home address. The third, well within the minute,
            // loads about:blank, which is where the own page lives; this keeps a page that crashes
            // on every load from reloading forever.
            for (int end = 1; end <= 3; ++end) {
                // Moved forward for every end, so that the load awaited is the one this end
                // caused.
                const std::size_t mark = loader.log().size();
                EXPECT_EQ(loader.process_failed(
                              COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, c.reason),
                          1);
                const char* next = end < 3 ? "Load https://home.test/app" : "Load about:blank";
                ASSERT_TRUE(pump_until([&] {
                    return loader.log().find(next, mark) != std::string::npos;
                })) << end
                    << ":\n"
                    << loader.log().substr(mark);
                // Both directions are checked: the own page must not show after the first or
                // second end, and must show after the third.
                EXPECT_EQ(loader.log().find("NavigateToString", mark) != std::string::npos,
                          end == 3)
                    << loader.log().substr(mark);
            }
            const std::string html = loader.html();
            EXPECT_TRUE(contains(html, "web view test's page stopped working")) << html;
            EXPECT_TRUE(contains(html, c.why)) << html;
        });
        EXPECT_EQ(code, 0);
    }
}

TEST_F(WebView, PageMessagesAGoneDocumentNeverAnsweredDoNotHoldTheNextDocumentsBack) {
    TestRun run;
    // More than the lane lets be unanswered, so that it stops and waits.
    constexpr int kMessages = 10000;
    const int code = run.run(web_config(), [&](const platform::AppHandle& app) {
        wait_for_page();
        const std::regex number(R"re("n":(\d+))re");
        std::size_t taken = loader.scripts().size();
        int delivered = 0;
        // Reads the scripts added since the last call and adds up the message numbers in them.
        // `delivered` is a running total, and `taken` keeps a script from being counted twice.
        const auto count_new = [&] {
            const auto scripts = loader.scripts();
            for (; taken < scripts.size(); ++taken)
                delivered += static_cast<int>(std::distance(
                    std::sregex_iterator(scripts[taken].begin(), scripts[taken].end(), number),
                    std::sregex_iterator()));
            return delivered;
        };
        // From here on scripts are still taken but their completions are held back, so to the lane
        // every message looks unanswered.
        loader.hold_scripts(true);
        std::vector<platform::Json> messages;
        for (int i = 0; i < kMessages; ++i) messages.push_back({{"n", i}});
        ASSERT_TRUE(app.post_messages("main", messages, kHomeOrigin, "").ok());
        // The lane stops with thousands in flight, none answered.
        ASSERT_TRUE(pump_until([&] { return count_new() >= kMessages / 2; })) << delivered;
        pump_until([] { return false; }, std::chrono::milliseconds(300));
        // Proves that the lane did stop. If all 10000 had gone out, there would be nothing left
        // waiting and the rest of the test would show nothing.
        ASSERT_LT(count_new(), kMessages);

        const std::size_t mark = loader.log().size();
        EXPECT_EQ(loader.process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
                                        COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED),
                  1);
        EXPECT_TRUE(contains(loader.log().substr(mark), "ExecuteScript completions lost"));
        // Released after the failure, not before: completions that came back earlier would answer
        // the old messages and free the lane without the recovery doing anything.
        loader.hold_scripts(false);
        ASSERT_TRUE(pump_until([&] {
            const std::size_t reload = loader.log().find("Reload", mark);
            return reload != std::string::npos &&
                   loader.log().find("Load https://home.test/app", reload) != std::string::npos;
        })) << loader.log().substr(mark);

        // The next document's messages go out: nothing waits for the old ones.
        count_new();
        delivered = 0;
        messages.clear();
        for (int i = 0; i < 10; ++i) messages.push_back({{"n", i}});
        ASSERT_TRUE(app.post_messages("main", messages, kHomeOrigin, "").ok());
        EXPECT_TRUE(pump_until([&] { return count_new() >= 10; }, std::chrono::seconds(5)))
            << delivered;
    });
    EXPECT_EQ(code, 0);
}

// ---- the end of the user's session ---------------------------------------------------

TEST_F(WebView, TheSessionsEndEndsTheRunWithZeroClosesTheWebViewAndStopsTheWatches) {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    // The process id keeps two test runs on the same machine from sharing a folder.
    const std::wstring folder =
        std::wstring(temp) + L"kestrova-session-end-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    // The watcher's callback holds this until the watcher has stopped.
    auto held = std::make_shared<int>(0);
    // Expires when the last copy of the callback is destroyed, which makes it visible from outside
    // that the watcher has let go of it.
    std::weak_ptr<int> callback_alive = held;

    platform::Builder builder;
    std::atomic<bool> over{false};
    std::thread watchdog;
    // This and the two results below start at values that fail the final checks, so a setup that
    // returned early cannot pass.
    LRESULT query = FALSE;
    std::string log_at_end;
    bool watch_stopped_at_end = false;
    builder.setup([&](const platform::AppHandle& app) {
        // Should the session's end not end the loop, the run ends anyway,
        // with a code that says so.
        watchdog = std::thread([&over, app] {
            // Gives the run 20 seconds, looking every 10 ms so that a normal end is not held up.
            for (int i = 0; i < 2000 && !over; ++i) Sleep(10);
            if (!over) app.exit(98);
        });
        wait_for_page();
        auto watcher = platform::FsWatcher::create([held](platform::WatchBatch) {});
        EXPECT_TRUE(watcher.ok());
        // The ASSERT macros return nothing and so cannot be used in a lambda that returns a
        // Result; this check does their work before the watcher is used.
        if (!watcher.ok()) return platform::Result<>{};
        EXPECT_TRUE((*watcher)->watch(platform::windows_backend::narrow(folder)).ok());
        // Drops the test's own reference. After this the callback's copy alone keeps the value
        // alive, so weak_ptr tells exactly whether the callback still exists.
        held.reset();
        // The shared pointer around the unique one makes the lambda below copyable. The watcher is
        // released inside that lambda, when the loop ends, not when its last copy goes.
        auto owned = std::make_shared<std::unique_ptr<platform::FsWatcher>>(std::move(*watcher));
        app.on_loop_end([owned] { owned->reset(); });
        EXPECT_FALSE(callback_alive.expired());

        HWND hwnd = own_window(nullptr, L"web view test");
        EXPECT_NE(hwnd, nullptr);
        // Sent to a window of this same thread, both messages are handled before SendMessageW
        // returns. The first asks whether the session may end, and TRUE agrees; the second says
        // that it does.
        query = SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
        SendMessageW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
        // All of it before the message returned: the system may end the
        // process from here on.
        log_at_end = loader.log();
        watch_stopped_at_end = callback_alive.expired();
        // No exit is asked for here, unlike in the other tests: a code of 0 can therefore come
        // only from the session's end, and 98 would come from the watchdog.
        return platform::Result<>{};
    });
    auto app = std::move(builder).build(web_config());
    ASSERT_TRUE(app.ok()) << app.error().message;
    const int code = app->run();
    // Lets the watchdog leave its loop. It must be joined before `over` goes out of scope, since
    // it reads that variable by reference.
    over = true;
    if (watchdog.joinable()) watchdog.join();
    RemoveDirectoryW(folder.c_str());
    EXPECT_EQ(query, TRUE);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(watch_stopped_at_end);
    // Looks in the log copied while the message had just returned; a web view closed later, during
    // the normal shutdown, would not be in it.
    EXPECT_TRUE(contains(log_at_end, "Close")) << log_at_end;
}

}  // namespace
