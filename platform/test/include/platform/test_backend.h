#pragma once

// A backend without a display: it records what the program asked of the
// shell so that start-up and every handler can be checked in unit tests.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime.h"

namespace platform::testing {

struct WindowState {
    std::string label;
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    std::vector<std::string> scripts;  // evaluated, in order
};

class TestRuntime final : public Runtime {
public:
    TestRuntime(AppConfig config, const Builder& builder);

    bool has_window(std::string_view label) override;
    Result<> eval(std::string_view label, std::string script) override;
    Result<> window_op(std::string_view label, WindowOp op) override;
    void exit(int code) override;
    void run_on_ui(std::function<void()> task) override;
    bool on_ui_thread() const override;
    Result<bool> is_visible(std::string_view label) override;
    Result<std::optional<Menu>> set_app_menu(Menu menu) override;
    Result<Json> window_query(std::string_view label, std::string_view op,
                              const Json& args) override;
    Result<std::optional<std::string>> pick_folder() override;
    [[noreturn]] void run() override;

    // What the real run loop does when it is ready: create the start-up
    // windows, then run the setup step.
    Result<> start();
    // Runs the tasks handed over to the UI thread so far, in order.
    void drain();

    // Records. Read them on the test's (UI) thread after drain().
    std::vector<std::string> events_log;  // "window-created:main", "setup", ...
    std::vector<WindowState> windows;
    std::vector<int> exit_codes;
    std::optional<Menu> app_menu;
    std::optional<Error> fail_app_menu;  // set_app_menu answers with this error
    std::deque<std::optional<std::string>> folder_answers;  // consumed in order; empty = cancel
    int folder_requests = 0;

    WindowState* find(std::string_view label);
    void close_window(std::string_view label);  // as if destroyed

private:
    std::thread::id ui_thread_;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

// The test runtime behind an application built with this backend.
TestRuntime& runtime_of(const App& app);
TestRuntime& runtime_of(const AppHandle& app);

}  // namespace platform::testing
