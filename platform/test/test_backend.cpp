/*
 * Runs an application without real windows: each window operation looks its window up by label,
 * then records the request or changes a flag for later inspection. Queued work advances in
 * drain(), timers in fire_timer(), and script deliveries are acknowledged at once unless hung_page
 * holds them back for answer_deliveries(). A set fail_* member makes its operation return that
 * error before the requested change is made. Operations that begin with expect_ui_thread() belong
 * on the UI thread.
 */
#include "platform/test_backend.h"

#include <algorithm>
#include <utility>

namespace platform {

Result<App> Builder::build(AppConfig config) && {
    // The check has to come before the next line, which moves config away; on an error no runtime
    // is constructed at all.
    if (auto valid = Runtime::check(config, *this); !valid) return valid.error();
    return App(std::make_shared<testing::TestRuntime>(std::move(config), *this));
}

}  // namespace platform

namespace platform::testing {

TestRuntime::TestRuntime(AppConfig config, const Builder& builder)
    : Runtime(std::move(config), builder) {}

// The cast to a reference throws std::bad_cast when the app runs on some other kind of runtime, so
// a wrong use shows at once.
TestRuntime& runtime_of(const App& app) { return dynamic_cast<TestRuntime&>(app.runtime()); }
TestRuntime& runtime_of(const AppHandle& app) { return dynamic_cast<TestRuntime&>(app.runtime()); }

// Returns a pointer into `windows`, or null when no label matches. Use it before a window is added
// or closed, since either may invalidate it.
FakeWindow* TestRuntime::find(std::string_view label) {
    auto it = std::find_if(windows.begin(), windows.end(),
                           [label](const FakeWindow& w) { return w.label == label; });
    return it == windows.end() ? nullptr : &*it;
}

Result<> TestRuntime::create_window(const WindowConfig& config) {
    expect_ui_thread("create_window");
    // Labels are the key for every lookup, and find() stops at the first match, so a second window
    // with the same label could never be reached.
    if (find(config.label)) return make_error(ErrorCode::InvalidArguments, "window exists");
    // Initialised by position: the values must stay in the order of FakeWindow's fields.
    windows.push_back({config.label, config.title, config.visible, false, config.focus, {}, {}});
    // The record is already stored, so code reached from here can find the window. With
    // hold_first_documents set, the window is announced but its first document is not.
    window_added(config.label);
    if (!hold_first_documents) first_document_ready(config.label);
    return {};
}

// An unknown label erases nothing, yet window_removed() is still called for it.
void TestRuntime::close_window(std::string_view label) {
    std::erase_if(windows, [label](const FakeWindow& w) { return w.label == label; });
    window_removed(label);
}

// One call may handle only part of a lane, so each loop repeats for as long as the lane reports
// More. The lanes run in a fixed order, hand-over, page, then bridge, and none is revisited within
// one drain().
void TestRuntime::drain() {
    while (drain_hand_over(std::chrono::seconds(10)) == HandOver::Drained::More) {
    }
    while (flush_page_lane(std::chrono::seconds(10)) == HandOver::Drained::More) {
    }
    while (flush_bridge_lane(std::chrono::seconds(10)) == HandOver::Drained::More) {
    }
}

// `messages` is how many messages the script carries. While hung_page is set they only add up:
// deliveries of 3 and 2 leave unanswered_messages at 5, and answer_deliveries() later reports 5 in
// one go.
Result<> TestRuntime::deliver(std::string_view label, const std::string& script,
                              std::size_t messages) {
    expect_ui_thread("deliver");
    FakeWindow* window = find(label);
    if (!window) return no_window(label);
    window->deliveries.push_back(script);
    if (hung_page) {
        unanswered_messages += messages;
        return {};
    }
    // Answered at once, as by a web view that keeps up.
    deliveries_answered(messages);
    return {};
}

void TestRuntime::answer_deliveries() {
    // The count is reset to 0 before deliveries_answered() runs, so anything held back during that
    // call starts a new total and is not wiped out afterwards.
    deliveries_answered(std::exchange(unanswered_messages, 0));
}

Result<> TestRuntime::evaluate(std::string_view label, const std::string& script) {
    expect_ui_thread("evaluate");
    FakeWindow* window = find(label);
    if (!window) return no_window(label);
    // The script is stored, not run, and is kept apart from `deliveries` because no message count
    // is acknowledged for it.
    window->scripts.push_back(script);
    return {};
}

Result<> TestRuntime::navigate(std::string_view label, const std::string& url) {
    expect_ui_thread("navigate");
    FakeWindow* window = find(label);
    if (!window) return no_window(label);
    window->navigations.push_back(url);
    return {};
}

Result<> TestRuntime::show_own_page(std::string_view label, const std::string& html,
                                    const std::string& failed_url) {
    expect_ui_thread("show_own_page");
    FakeWindow* window = find(label);
    if (!window) return no_window(label);
    window->own_pages.push_back(html);
    // Every page shown is kept in own_pages, but only the latest failed address.
    window->own_page_url = failed_url;
    return {};
}

Result<> TestRuntime::reload(std::string_view label) {
    expect_ui_thread("reload");
    FakeWindow* window = find(label);
    if (!window) return no_window(label);
    ++window->reloads;
    return {};
}

// Runs the timer at the front of the queue without looking at any clock; with no timers it does
// nothing.
void TestRuntime::fire_timer() {
    if (timers.empty()) return;
    // Taken out of the queue before it runs, because the task may itself add timers or fire the
    // next one.
    FakeTimer timer = std::move(timers.front());
    timers.pop_front();
    timer.task();
}

Result<> TestRuntime::window_action(std::string_view label, WindowAction action) {
    expect_ui_thread("window_action");
    FakeWindow* window = find(label);
    if (!window) return no_window(label);
    // Each action touches one flag at most: showing a minimized window leaves it minimized until
    // Unminimize. ToggleMaximize succeeds without leaving a trace.
    switch (action) {
        case WindowAction::Show: window->visible = true; break;
        case WindowAction::Hide: window->visible = false; break;
        case WindowAction::Unminimize: window->minimized = false; break;
        case WindowAction::Focus: window->focused = true; break;
        case WindowAction::ToggleMaximize: break;
    }
    return {};
}

Result<WindowState> TestRuntime::window_state(std::string_view label) {
    expect_ui_thread("window_state");
    FakeWindow* window = find(label);
    if (!window) return no_window(label);
    // A copy of the flags at this moment; later actions on the window do not show in it.
    WindowState state;
    state.title = window->title;
    state.visible = window->visible;
    state.minimized = window->minimized;
    state.focused = window->focused;
    return state;
}

Result<WindowGeometry> TestRuntime::window_geometry(std::string_view label) {
    if (!find(label)) return no_window(label);
    // All windows share the one `geometry` value; the label only decides between it and the error.
    return geometry;
}

Result<std::string> TestRuntime::known_folder(KnownFolder folder) {
    auto it = known_folders.find(folder);
    if (it == known_folders.end()) return make_error(ErrorCode::NotFound, "no such folder here");
    return it->second;
}

Result<std::optional<MonitorInfo>> TestRuntime::window_monitor(std::string_view label) {
    if (!find(label)) return no_window(label);
    // An existing window gives success with an empty optional, which callers must tell apart from
    // the error for an unknown label.
    return std::optional<MonitorInfo>{};
}

Result<> TestRuntime::toggle_devtools(std::string_view label) {
    // An unknown label is reported as such first, so Unavailable implies that the window exists.
    if (!find(label)) return no_window(label);
    return make_error(ErrorCode::Unavailable, "developer tools are not enabled in this build");
}

Result<> TestRuntime::paste(std::string_view label) {
    expect_ui_thread("paste");
    FakeWindow* window = find(label);
    if (!window) return no_window(label);
    ++window->pastes;
    return {};
}

// Nothing stops here: the code is only noted, and repeated calls are all kept in order.
void TestRuntime::quit_loop(int code) { exit_codes.push_back(code); }

// There is no loop to enter, so this returns as soon as `ready` does; queued work waits for
// drain().
void TestRuntime::run_loop(std::function<void()> ready) { ready(); }

Result<> TestRuntime::show_app_menu(const Menu& menu) {
    expect_ui_thread("show_app_menu");
    // Returning here leaves shown_menu at the last menu that was accepted.
    if (fail_app_menu) return *fail_app_menu;
    shown_menu = menu;
    return {};
}

Result<bool> FakeLoginItems::is_enabled() {
    // Logged before the failure check, here and in enable() and disable(), so failed attempts
    // appear in `calls` too while `registered` stays as it was.
    calls.push_back("query");
    if (fail_query) return *fail_query;
    return registered;
}

Result<> FakeLoginItems::enable() {
    calls.push_back("register");
    if (fail_register) return *fail_register;
    registered = true;
    return {};
}

Result<> FakeLoginItems::disable() {
    calls.push_back("unregister");
    if (fail_unregister) return *fail_unregister;
    registered = false;
    return {};
}

namespace {

// Walks the menu depth first and flattens the check items of all submenus into one map by id. If
// an id occurs twice, the entry visited last wins.
void collect_checks(const std::vector<MenuEntry>& entries, std::map<std::string, bool>& out) {
    for (const MenuEntry& entry : entries) {
        if (const auto* check = std::get_if<CheckMenuItem>(&entry)) {
            out[check->id] = check->checked;
        } else if (const auto* sub = std::get_if<std::shared_ptr<const Submenu>>(&entry)) {
            // A submenu pointer may be null; such an entry is skipped.
            if (*sub) collect_checks((*sub)->items, out);
        }
    }
}

}  // namespace

Result<> TestRuntime::create_tray_icon(const TrayIconSpec& spec) {
    expect_ui_thread("create_tray_icon");
    if (fail_tray) return *fail_tray;
    FakeTray tray{spec, {}};
    // The map is the state that later calls read and change; the menu in the spec keeps its
    // initial check marks.
    collect_checks(spec.menu, tray.checks);
    trays.push_back(std::move(tray));
    return {};
}

Result<> TestRuntime::set_tray_item_checked(const std::string& tray_id, const std::string& item_id,
                                            bool checked) {
    expect_ui_thread("set_tray_item_checked");
    for (FakeTray& tray : trays) {
        // The first tray with this id decides the result, even when it lacks the item.
        if (tray.spec.id != tray_id) continue;
        auto it = tray.checks.find(item_id);
        if (it == tray.checks.end()) return make_error(ErrorCode::NotFound, "no such check item");
        it->second = checked;
        return {};
    }
    return make_error(ErrorCode::NotFound, "no such tray icon");
}

void TestRuntime::pick_tray_item(const std::string& id) {
    for (FakeTray& tray : trays) {
        // Flipped before the event goes out, so a handler already sees the new state. An id that
        // belongs to no check item flips nothing but is still dispatched.
        if (auto it = tray.checks.find(id); it != tray.checks.end()) it->second = !it->second;
    }
    dispatch_menu_event(id);
}

void TestRuntime::fire_tray_event(const std::string& tray_id, const TrayIconEvent& event) {
    dispatch_tray_event(tray_id, event);
}

void TestRuntime::show_folder_dialog(std::function<void(std::optional<std::string>)> done) {
    expect_ui_thread("show_folder_dialog");
    ++folder_requests;
    std::optional<std::string> answer;
    // The answer is removed before `done` runs, so a dialog opened from inside `done` gets the
    // next one. With none queued, `done` receives an empty optional.
    if (!folder_answers.empty()) {
        answer = std::move(folder_answers.front());
        folder_answers.pop_front();
    }
    done(std::move(answer));
}

}  // namespace platform::testing
