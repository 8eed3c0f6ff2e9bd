// The Win32 backend itself, on a display, driven through its own windows'
// messages: the hand-over's wake-ups, close requests, the tray icon's events
// and its return after the shell restarts.

#include "windows/win_backend.h"

#include <gtest/gtest.h>
#include <shellapi.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "stand_in.h"

namespace {

using stand_in::own_window;

// Every backend here gets its web view from the stand-in loader.
const bool kUsesStandIn = (stand_in::use_loader(stand_in::stand_in_path()), true);

platform::AppConfig test_config() {
    platform::AppConfig config;
    config.product_name = "backend test";
    config.identifier = "backend-test.kestrova.desktop";
    platform::WindowConfig main;
    main.label = "main";
    main.title = "backend test";
    main.width = 640;
    main.height = 480;
    config.windows = {main};
    return config;
}

// Runs `setup` from inside the loop of a backend built from `config` and
// returns the run's exit code.
int run_app(platform::AppConfig config, std::function<void(const platform::AppHandle&)> setup) {
    platform::Builder builder;
    builder.setup([setup = std::move(setup)](const platform::AppHandle& app) {
        setup(app);
        // A check that stopped the setup short must not leave the loop running.
        if (::testing::Test::HasFatalFailure()) app.exit(99);
        return platform::Result<>{};
    });
    auto app = std::move(builder).build(std::move(config));
    EXPECT_TRUE(app.ok()) << app.error().message;
    return app.ok() ? app->run() : -1;
}

platform::windows_backend::WinBackend& backend_of(const platform::AppHandle& app) {
    return dynamic_cast<platform::windows_backend::WinBackend&>(app.runtime());
}

// Takes every wake-up now in the UI thread's queue out of it.
int take_wake_ups(HWND wake) {
    int count = 0;
    MSG msg;
    while (PeekMessageW(&msg, wake, platform::windows_backend::WinBackend::kWakeMessage,
                        platform::windows_backend::WinBackend::kWakeMessage, PM_REMOVE))
        ++count;
    return count;
}

TEST(WinBackend, ManyThreadsHandingOverPostOneWakeUp) {
    constexpr int kThreads = 4;
    constexpr int kTasks = 5000;
    std::vector<int> ran(kThreads, 0);
    bool in_order = true;
    int wake_ups = -1;
    const int code = run_app(test_config(), [&](const platform::AppHandle& app) {
        // The UI thread is busy here, so nothing is drained while the
        // threads hand tasks and page messages over.
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kTasks; ++i) {
                    app.runtime().run_on_ui([&, t, i] {
                        in_order = in_order && ran[t] == i;
                        ++ran[t];
                    });
                    (void)app.post_message("main", platform::Json{{"n", i}}, "https://x", "");
                }
            });
        }
        for (auto& thread : threads) thread.join();
        HWND wake = backend_of(app).wake_window();
        wake_ups = take_wake_ups(wake);
        // The one taken out goes back, so that the loop drains as usual.
        PostMessageW(wake, platform::windows_backend::WinBackend::kWakeMessage, 0, 0);
        app.runtime().run_on_ui([app] { app.exit(3); });
    });
    EXPECT_EQ(code, 3);
    EXPECT_EQ(wake_ups, 1);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ran[t], kTasks);
    EXPECT_TRUE(in_order);
}

// A page that calls faster than it is answered: the bridge lane keeps to its
// share of the UI thread, and the loop comes back for what waits out a rest.
TEST(WinBackend, ABridgeFloodGetsAQuarterOfTheUiThreadAndIsAnsweredInFull) {
    using Clock = std::chrono::steady_clock;
    constexpr int kCalls = 100;
    constexpr auto kCallCost = std::chrono::milliseconds(1);
    constexpr std::string_view kRequest = R"({"cmd":"ping","args":{}})";
    int answered = 0;
    Clock::time_point first_call{};
    Clock::time_point last_answer{};
    platform::Builder builder;
    builder.commands({{"ping", {}, [](const platform::AppHandle&, const platform::Json&) {
                           return platform::Result<platform::Json>(platform::Json("pong"));
                       }}});
    builder.setup([&](const platform::AppHandle& app) {
        for (int i = 0; i < kCalls; ++i) {
            app.runtime().accept_request(
                {platform::Caller{"main", std::string(platform::kLocalOrigin)}, kRequest.size(),
                 [&] {
                     if (first_call == Clock::time_point{}) first_call = Clock::now();
                     // As long as parsing a long request would take.
                     for (const auto until = Clock::now() + kCallCost; Clock::now() < until;) {
                     }
                     return std::optional<std::string>(kRequest);
                 },
                 [&, app](platform::Result<platform::Json> result) {
                     EXPECT_TRUE(result.ok());
                     if (++answered == kCalls) {
                         last_answer = Clock::now();
                         app.exit(0);
                     }
                 }});
        }
        return platform::Result<>{};
    });
    auto app = std::move(builder).build(test_config());
    ASSERT_TRUE(app.ok()) << app.error().message;
    EXPECT_EQ(app->run(), 0);
    EXPECT_EQ(answered, kCalls);
    // Three parts rest to one part work: 100 ms of work take 400 ms at least.
    EXPECT_GE(last_answer - first_call, 4 * kCalls * kCallCost - 10 * kCallCost);
}

TEST(WinBackend, CloseRequestsReachTheListenersWhichMayKeepTheWindow) {
    int requests = 0;
    bool still_there = false;
    const int code = run_app(test_config(), [&](const platform::AppHandle& app) {
        auto window = app.window("main");
        ASSERT_TRUE(window.has_value());
        window->on_window_event([&](platform::WindowEvent& event) {
            if (event.kind() != platform::WindowEventKind::CloseRequested) return;
            // The first request is refused, the second one let through.
            if (++requests == 1) event.prevent_close();
        });
        HWND hwnd = own_window(L"KestrovaWindow");
        ASSERT_NE(hwnd, nullptr);
        SendMessageW(hwnd, WM_CLOSE, 0, 0);
        still_there = IsWindow(hwnd) && app.window("main").has_value();
        // The window goes; with the last one gone the run ends with 0.
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(requests, 2);
    EXPECT_TRUE(still_there);
}

TEST(WinBackend, WindowHasItsSizeMinimumSizeAndTitle) {
    auto config = test_config();
    config.windows[0].min_width = 500;
    config.windows[0].min_height = 400;
    platform::Menu menu{{{"File", {platform::MenuItem{"quit", "Quit", true, "CmdOrCtrl+Q"}}}}};
    const int code = run_app(config, [&](const platform::AppHandle& app) {
        ASSERT_TRUE(app.set_app_menu(menu).ok());
        HWND hwnd = own_window(L"KestrovaWindow");
        ASSERT_NE(hwnd, nullptr);
        // The configured size is the client area with the menu bar in it.
        RECT client{};
        GetClientRect(hwnd, &client);
        MENUBARINFO bar{};
        bar.cbSize = sizeof(bar);
        ASSERT_TRUE(GetMenuBarInfo(hwnd, OBJID_MENU, 0, &bar));
        const int scale = static_cast<int>(GetDpiForWindow(hwnd));
        EXPECT_EQ(client.right, MulDiv(640, scale, 96));
        EXPECT_EQ(client.bottom + (bar.rcBar.bottom - bar.rcBar.top), MulDiv(480, scale, 96));
        // The least a user can drag it down to.
        MINMAXINFO limits{};
        SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
        RECT outer{};
        GetWindowRect(hwnd, &outer);
        const int frame_x = (outer.right - outer.left) - client.right;
        EXPECT_EQ(limits.ptMinTrackSize.x, MulDiv(500, scale, 96) + frame_x);
        auto state = app.runtime().window_state("main");
        ASSERT_TRUE(state.ok());
        EXPECT_EQ(state->title, "backend test");
        EXPECT_TRUE(state->visible);
        // Minimised still counts as visible.
        ShowWindow(hwnd, SW_MINIMIZE);
        EXPECT_TRUE(app.window("main")->is_visible().value());
        ASSERT_TRUE(app.window("main")->hide().ok());
        EXPECT_FALSE(app.window("main")->is_visible().value());
        app.exit(0);
    });
    EXPECT_EQ(code, 0);
}

// What the shell sends the icon's window, as version 4 lays it out.
void tray_event(HWND tray, UINT event, int x = 5, int y = 6) {
    SendMessageW(tray, WM_APP + 1, MAKEWPARAM(x, y), MAKELPARAM(event, 1));
}

NOTIFYICONDATAW icon_data(HWND tray) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = tray;
    data.uID = 1;
    return data;
}

TEST(WinBackend, TrayIconReportsDoubleClicksOnlyAsDoubleClicksAndComesBackAfterTheShell) {
    static const unsigned char pixels[16 * 16 * 4] = {};
    std::vector<platform::TrayIconEvent> events;
    bool modified_while_gone = true;
    bool modified_after_return = false;
    const int code = run_app(test_config(), [&](const platform::AppHandle& app) {
        platform::TrayIconOptions options;
        options.id = "tray";
        options.tooltip = "backend test";
        options.image = {16, 16, {pixels, sizeof(pixels)}};
        options.icon_listener = [&](const platform::AppHandle&,
                                    const platform::TrayIconEvent& event) {
            events.push_back(event);
        };
        ASSERT_TRUE(app.create_tray_icon(std::move(options)).ok());
        HWND tray = own_window(L"KestrovaTray");
        ASSERT_NE(tray, nullptr);
        // A left double click as the shell reports it: each click also
        // selects the icon.
        for (UINT event :
             {WM_LBUTTONDOWN, WM_LBUTTONUP, NIN_SELECT, WM_LBUTTONDBLCLK, WM_LBUTTONUP, NIN_SELECT})
            tray_event(tray, event, 40, 30);

        // The shell restarts: its icons are gone until their programs hear
        // "TaskbarCreated".
        NOTIFYICONDATAW data = icon_data(tray);
        ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
        data.uFlags = NIF_TIP;
        modified_while_gone = Shell_NotifyIconW(NIM_MODIFY, &data);
        SendMessageW(tray, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
        modified_after_return = Shell_NotifyIconW(NIM_MODIFY, &data);
        app.exit(0);
    });
    EXPECT_EQ(code, 0);
    using Kind = platform::TrayIconEvent::Kind;
    int double_clicks = 0;
    for (const auto& event : events) {
        if (event.kind != Kind::DoubleClick) continue;
        ++double_clicks;
        EXPECT_EQ(event.button, platform::MouseButton::Left);
        EXPECT_EQ(event.x, 40);
        EXPECT_EQ(event.y, 30);
    }
    EXPECT_EQ(double_clicks, 1);
    EXPECT_EQ(events.size(), 4u);  // a press, two releases and the double click
    EXPECT_FALSE(modified_while_gone);
    EXPECT_TRUE(modified_after_return);
}

}  // namespace
