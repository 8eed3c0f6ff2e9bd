/*
 * Simulates the runtime with window records, a log of startup events and a task queue, taking the
 * thread that constructs it as the UI thread. start() creates the configured windows and then runs
 * setup; run_on_ui() only queues, and the tasks run when drain() is called. Script and window
 * operations made on another thread queue themselves and later repeat on the thread that drains.
 * The mutex guards the queue and is never held while a task runs.
 */
#include <algorithm>
#include <cstdlib>

#include "platform/test_backend.h"

namespace platform {

Result<App> Builder::build(AppConfig config) && {
    auto runtime = std::make_shared<testing::TestRuntime>(std::move(config), *this);
    return App(std::move(runtime));
}

}  // namespace platform

namespace platform::testing {

TestRuntime::TestRuntime(AppConfig config, const Builder& builder)
    : Runtime(std::move(config), builder), ui_thread_(std::this_thread::get_id()) {}

TestRuntime& runtime_of(const App& app) { return dynamic_cast<TestRuntime&>(app.runtime()); }
TestRuntime& runtime_of(const AppHandle& app) { return dynamic_cast<TestRuntime&>(app.runtime()); }

// Takes no lock itself; has_window() calls it with mutex_ already held.
WindowState* TestRuntime::find(std::string_view label) {
    auto it = std::find_if(windows.begin(), windows.end(),
                           [label](const WindowState& w) { return w.label == label; });
    return it == windows.end() ? nullptr : &*it;
}

// Windows come first so that setup can find them. One startup window "main" logs
// "window-created:main" and then "setup", and "setup" is logged even if run_setup() then fails.
Result<> TestRuntime::start() {
    for (const WindowConfig& w : config().windows) {
        if (!w.create_at_startup) continue;
        windows.push_back({w.label, w.visible, false, w.focus, {}});
        events_log.push_back("window-created:" + w.label);
    }
    events_log.push_back("setup");
    return run_setup();
}

void TestRuntime::close_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    std::erase_if(windows, [label](const WindowState& w) { return w.label == label; });
}

bool TestRuntime::has_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    return find(label) != nullptr;
}

bool TestRuntime::on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

// Queues even when called on the UI thread, so a task never runs inside the call that posted it.
void TestRuntime::run_on_ui(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
}

// Runs tasks in posting order until the queue is empty, including those that tasks add along the
// way.
void TestRuntime::drain() {
    while (true) {
        std::function<void()> task;
        {
            // The lock covers only the removal. A task may call run_on_ui() or has_window(), which
            // take the same mutex.
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

Result<> TestRuntime::eval(std::string_view label, std::string script) {
    if (!on_ui_thread()) {
        // Checked now because the queued call drops its result: a window closed before the drain
        // loses the script without an error.
        if (!has_window(label)) return make_error("no window labelled " + std::string(label));
        // The label is copied into a string, since the view may not outlive this call; `mutable`
        // lets the script be moved on again.
        run_on_ui([this, label = std::string(label), script = std::move(script)]() mutable {
            (void)eval(label, std::move(script));
        });
        return {};
    }
    WindowState* window = find(label);
    if (!window) return make_error("no window labelled " + std::string(label));
    window->scripts.push_back(std::move(script));
    return {};
}

Result<> TestRuntime::window_op(std::string_view label, WindowOp op) {
    if (!on_ui_thread()) {
        // Off the UI thread success means only that the operation was queued; an unknown label is
        // not reported.
        run_on_ui([this, label = std::string(label), op] { (void)window_op(label, op); });
        return {};
    }
    WindowState* window = find(label);
    if (!window) return make_error("no window labelled " + std::string(label));
    switch (op) {
        case WindowOp::Show: window->visible = true; break;
        case WindowOp::Hide: window->visible = false; break;
        case WindowOp::Unminimize: window->minimized = false; break;
        case WindowOp::Focus: window->focused = true; break;
    }
    return {};
}

Result<bool> TestRuntime::is_visible(std::string_view label) {
    WindowState* window = find(label);
    if (!window) return make_error("no window labelled " + std::string(label));
    return window->visible;
}

void TestRuntime::exit(int code) {
    std::lock_guard lock(mutex_);
    exit_codes.push_back(code);
}

Result<std::optional<Menu>> TestRuntime::set_app_menu(Menu menu) {
    // On this failure the current menu stays in place.
    if (fail_app_menu) return *fail_app_menu;
    // The old menu is moved out before it is replaced, so the caller can put it back; the first
    // call returns an empty optional.
    std::optional<Menu> previous = std::move(app_menu);
    app_menu = std::move(menu);
    return previous;
}

Result<Json> TestRuntime::window_query(std::string_view label, std::string_view op, const Json&) {
    // The label must name an existing window even for the list queries, whose answer does not
    // depend on it.
    WindowState* window = find(label);
    if (!window) return make_error("no window labelled " + std::string(label));
    if (op == "window.title") {
        // The title comes from the configuration, not from the window's record.
        for (const WindowConfig& w : config().windows)
            if (w.label == label) return Json(w.title);
    }
    if (op == "window.is_visible") return Json(window->visible);
    if (op == "window.is_minimized") return Json(window->minimized);
    if (op == "window.list" || op == "webview.list") {
        Json labels = Json::array();
        for (const WindowState& w : windows) labels.push_back(w.label);
        return labels;
    }
    return make_error(std::string(op) + " is not available in the test backend");
}

Result<std::optional<std::string>> TestRuntime::pick_folder() {
    std::lock_guard lock(mutex_);
    // Counted whether or not an answer is queued; without one the result is success with an empty
    // optional.
    ++folder_requests;
    if (folder_answers.empty()) return std::optional<std::string>{};
    std::optional<std::string> answer = std::move(folder_answers.front());
    folder_answers.pop_front();
    return answer;
}

// Entering a real loop ends the process; this runtime is driven through start() and drain().
void TestRuntime::run() { std::abort(); }

}  // namespace platform::testing
