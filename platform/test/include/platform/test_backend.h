#pragma once

// A backend without a display: it records what the program asked of the
// shell so that start-up and every handler can be checked in unit tests.
// The test's own thread is the UI thread.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"

namespace platform::testing {

struct FakeWindow {
    std::string label;
    std::string title;
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    std::vector<std::string> scripts;     // evaluated, in order
    std::vector<std::string> deliveries;  // evaluated in the bridge's world, in order
    std::vector<std::string> navigations;
    std::vector<std::string> own_pages;  // show_own_page()'s HTML, in order
    std::string own_page_url;            // the failed address it stands in for
    int reloads = 0;                     // reload() calls
    int pastes = 0;                      // paste() calls
};

// A run_after() task waiting for the test to fire it.
struct FakeTimer {
    std::chrono::milliseconds delay;
    std::function<void()> task;
};

// A login-item service under the test's control: the state it keeps and the
// failures it answers with.
class FakeLoginItems final : public LoginItems {
public:
    Result<bool> is_enabled() override;
    Result<> enable() override;
    Result<> disable() override;

    bool registered = false;
    std::optional<Error> fail_query;
    std::optional<Error> fail_register;
    std::optional<Error> fail_unregister;
    std::vector<std::string> calls;  // "query", "register", "unregister", in order
};

// A tray icon as created, with the mark each check item shows now.
struct FakeTray {
    TrayIconSpec spec;
    std::map<std::string, bool> checks;
};

class TestRuntime final : public Runtime {
public:
    TestRuntime(AppConfig config, const Builder& builder);

    Result<> create_window(const WindowConfig& config) override;
    Result<> window_action(std::string_view label, WindowAction action) override;
    Result<WindowState> window_state(std::string_view label) override;
    Result<WindowGeometry> window_geometry(std::string_view label) override;
    Result<std::optional<MonitorInfo>> window_monitor(std::string_view label) override;
    std::vector<MonitorInfo> monitors() override { return monitor_list; }
    std::optional<MonitorInfo> primary_monitor() override {
        if (monitor_list.empty()) return std::nullopt;
        return monitor_list.front();
    }
    std::optional<MonitorInfo> monitor_at(Point) override { return std::nullopt; }
    Point cursor_position() override { return {}; }
    Theme theme() override { return Theme::Light; }
    Result<> evaluate(std::string_view label, const std::string& script) override;
    Result<> deliver(std::string_view label, const std::string& script,
                     std::size_t messages) override;
    Result<> navigate(std::string_view label, const std::string& url) override;
    Result<> show_own_page(std::string_view label, const std::string& html,
                           const std::string& failed_url) override;
    Result<> reload(std::string_view label) override;
    Result<> toggle_devtools(std::string_view label) override;
    Result<> show_app_menu(const Menu& menu) override;
    Result<> paste(std::string_view label) override;
    void show_folder_dialog(std::function<void(std::optional<std::string>)> done) override;
    Result<std::string> known_folder(KnownFolder folder) override;
    LoginItems* login_items() override { return &login; }
    Result<> create_tray_icon(const TrayIconSpec& spec) override;
    Result<> set_tray_item_checked(const std::string& tray_id, const std::string& item_id,
                                   bool checked) override;

    // What a tray's menu facility does on a pick: flip a check item's mark,
    // then hand the id to every menu listener.
    void pick_tray_item(const std::string& id);
    void fire_tray_event(const std::string& tray_id, const TrayIconEvent& event);

    // What the real run loop does when it is ready: create the start-up
    // windows, then run the setup step.
    Result<> start() { return start_up(); }
    // Runs the tasks handed over to the UI thread so far, in order, then the
    // page messages queued so far.
    void drain();
    // A window's first document is ready for script at once, unless
    // `hold_first_documents` is set; then it is when the test says so.
    bool hold_first_documents = false;
    void document_ready(std::string_view label) { first_document_ready(label); }
    void user_acted(std::string_view label, std::string origin) {
        user_action(label, std::move(origin));
    }
    using Runtime::clipboard_read_allowed;
    using Runtime::deliveries_answered;
    using Runtime::editing_focus;
    using Runtime::page_editing;
    using Runtime::paste_requested;

    // Records. Read them on the test's (UI) thread after drain().
    std::vector<FakeWindow> windows;
    std::vector<int> exit_codes;
    std::optional<Menu> shown_menu;
    std::optional<Error> fail_app_menu;                     // show_app_menu answers with this error
    std::deque<std::optional<std::string>> folder_answers;  // consumed in order; empty = cancel
    int folder_requests = 0;
    // A page that stops answering: deliveries are kept unanswered until
    // answer_deliveries().
    bool hung_page = false;
    std::size_t unanswered_messages = 0;
    void answer_deliveries();
    FakeLoginItems login;
    std::map<KnownFolder, std::string> known_folders;  // what known_folder() finds; others fail
    WindowGeometry geometry;                           // every window's
    std::vector<MonitorInfo> monitor_list;             // the first is the primary one
    std::vector<FakeTray> trays;
    std::deque<FakeTimer> timers;  // run_after()'s, in order; fire with fire_timer()
    void fire_timer();
    std::optional<Error> fail_tray;  // create_tray_icon answers with this error

    FakeWindow* find(std::string_view label);
    void close_window(std::string_view label);  // as if destroyed

protected:
    void wake_hand_over() override {}
    void quit_loop(int code) override;
    void run_loop(std::function<void()> ready) override;
    void run_after(std::chrono::milliseconds delay, std::function<void()> task) override {
        timers.push_back({delay, std::move(task)});
    }
};

// The test runtime behind an application built with this backend.
TestRuntime& runtime_of(const App& app);
TestRuntime& runtime_of(const AppHandle& app);

}  // namespace platform::testing
