#pragma once

// What every backend shares: configuration, the command table, services,
// listeners, event fan-out, bridge dispatch, the UI-thread hand-over and the
// start-up order. A backend derives from Runtime and implements the typed
// primitives below; turning page requests into those primitives happens
// once, in core/services/.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/hand_over.h"
#include "core/login_items.h"
#include "platform/platform.h"

namespace platform {

struct Point {
    int x = 0;
    int y = 0;
};
struct Size {
    int width = 0;
    int height = 0;
};
struct Rect {
    Point position;
    Size size;
};

// Physical pixels throughout.
struct MonitorInfo {
    std::optional<std::string> name;
    Rect area;
    int scale = 1;
};

struct WindowState {
    std::string title;
    bool visible = false;  // minimised counts as visible
    bool focused = false;
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
    bool always_on_top = false;
    bool decorated = true;
    bool closable = true;
    bool resizable = true;
    bool enabled = true;
};

struct WindowGeometry {
    int scale = 1;
    Rect inner;    // the content area
    Rect outer;    // with the frame
    Rect webview;  // relative to the window
};

// What a backend needs to put up a tray icon; the listeners stay in the core.
struct TrayIconSpec {
    std::string id;
    std::string title;
    std::string tooltip;
    RgbaIcon image;
    std::vector<MenuEntry> menu;
    bool menu_on_left_click = false;
};

enum class WindowAction { Show, Hide, Unminimize, Focus, ToggleMaximize };

using Responder = std::function<void(Result<Json>)>;

class Runtime : public std::enable_shared_from_this<Runtime> {
public:
    // Fails for a service or grant that names nothing the registry knows.
    static Result<> check(const AppConfig& config, const Builder& builder);

    Runtime(AppConfig config, const Builder& builder);
    virtual ~Runtime() = default;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    const AppConfig& config() const { return config_; }
    AppHandle handle() { return AppHandle(shared_from_this()); }

    // ---- any thread ----

    bool has_window(std::string_view label) const;
    // Off the UI thread these are handed over in call order and return at once.
    Result<> eval(std::string_view label, std::string script);
    Result<> window_op(std::string_view label, WindowAction action);
    Result<> navigate_to(std::string_view label, std::string url);
    void run_on_ui(HandOver::Task task) { hand_over_.push(std::move(task)); }
    bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }
    // Ends the run loop; run() then returns `code`.
    void exit(int code);
    // Blocks a worker thread until the folder dialog closes.
    Result<std::optional<std::string>> pick_folder();

    Result<> emit(std::string_view event, const Json& payload);
    // A page message: `message` reaches the top document of `label` as a
    // `message` event that document posts to itself, only while its origin is
    // `target_origin`, and the listeners of application event `event` (none
    // when empty). Serialised once. Messages queued for a window when the UI
    // thread gets to them travel in one evaluation, in call order. Several
    // messages at once take the queue's lock once.
    Result<> post_messages(std::string_view label, std::span<const Json> messages,
                           std::string_view target_origin, std::string_view event);
    // Messages already serialised; parsed only for native listeners, if any.
    Result<> post_message_texts(std::string_view label, std::vector<std::string> texts,
                                std::string_view target_origin, std::string_view event);
    std::uint64_t listen(std::string event, EventListener listener);
    void unlisten(std::uint64_t id);

    // ---- UI thread ----

    Result<std::optional<Menu>> set_app_menu(Menu menu);
    const std::optional<Menu>& app_menu() const { return app_menu_; }

    void add_window_listener(std::string_view label, std::function<void(WindowEvent&)> handler);
    // Returns true when a listener prevented a close request.
    bool dispatch_window_event(std::string_view label, WindowEvent& event);
    void add_menu_listener(MenuListener listener);
    void dispatch_menu_event(const std::string& id);

    // Creates the icon through the backend, then adds its menu listener to
    // the application-wide ones and keeps its icon listener.
    Result<> create_tray(TrayIconOptions options);
    // Fails for an icon that was not created or an id that is no check item
    // of its menu.
    Result<> set_tray_checked(std::string_view tray_id, std::string_view item_id, bool checked);
    // A backend reports an icon's mouse event; menu picks go to
    // dispatch_menu_event (after the facility flipped a check item's mark).
    void dispatch_tray_event(std::string_view id, const TrayIconEvent& event);
    // The backend's login-item service, or why there is none.
    Result<LoginItems*> login_item_service(const char* what);

    // A page's bridge request, {"cmd": name, "args": {...}}, from a document
    // whose window and origin the backend established natively. `respond` is
    // called exactly once, possibly later.
    void handle_request(const Caller& caller, const Json& request, const Responder& respond);
    // A bridge request as it reaches the UI thread, before its text is copied
    // out of the engine: `length` is the text's length as the engine counts it
    // (UTF-16 code units), `read` copies it out (nothing when it is not text).
    struct IncomingRequest {
        Caller caller;
        std::size_t length = 0;
        std::function<std::optional<std::string>()> read;
        Responder respond;
    };
    // Refuses at once, without reading the text, a request from an origin
    // that may call nothing in its window or one over the size limit; the
    // rest wait for flush_bridge_lane(), behind input and the hand-over.
    void accept_request(IncomingRequest request);
    // Whether any command or operation answers `origin` in window `label`.
    bool may_call(std::string_view label, std::string_view origin) const;
    // Every origin for which may_call(label, origin) holds.
    std::vector<std::string> calling_origins(std::string_view label) const;
    void handle_call(const Caller& caller, const std::string& command, const Json& args,
                     const Responder& respond);

    // Page-side script listeners, for the event service.
    // `origin` is the registering document's: deliveries reach only a top
    // document of that origin.
    std::uint64_t add_script_listener(std::string window, std::string origin, std::string event);
    void remove_script_listener(std::string_view window, std::uint64_t id);
    Result<> emit_to(std::string_view window, std::string_view event, const Json& payload);
    // The window's document went away: its script listeners with it.
    void page_reset(std::string_view label);

    // The page-side API for top-level documents of `label` (empty when the
    // window gets none), calling through `transport`: a script fragment,
    // supplied by the backend, that defines `send(text)` and calls
    // `receive(text)` for every reply.
    std::string page_api_script(std::string_view label, std::string_view transport) const;

    bool has_service(std::string_view name) const;
    const std::vector<ServiceRegistration>& services() const { return services_; }
    const std::vector<std::string>& registrations() const { return registrations_; }
    std::vector<std::string> window_labels() const;

    // Aborts with a message when called off the UI thread (test and debug
    // builds only).
    void expect_ui_thread(const char* what) const;

    // ---- typed primitives, supplied by the backend; UI thread unless noted ----

    virtual Result<> create_window(const WindowConfig& config) = 0;
    virtual Result<> window_action(std::string_view label, WindowAction action) = 0;
    virtual Result<WindowState> window_state(std::string_view label) = 0;
    virtual Result<WindowGeometry> window_geometry(std::string_view label) = 0;
    virtual Result<std::optional<MonitorInfo>> window_monitor(std::string_view label) = 0;
    virtual std::vector<MonitorInfo> monitors() = 0;
    virtual std::optional<MonitorInfo> primary_monitor() = 0;
    virtual std::optional<MonitorInfo> monitor_at(Point point) = 0;
    virtual Point cursor_position() = 0;
    virtual Theme theme() = 0;
    virtual Result<> evaluate(std::string_view label, const std::string& script) = 0;
    // Evaluates a delivery script built by core in the bridge's own script
    // world, which page script cannot reach or change; calls
    // deliveries_answered(messages) once the web view is done with it (also
    // when it fails).
    virtual Result<> deliver(std::string_view label, const std::string& script,
                             std::size_t messages) = 0;
    virtual Result<> navigate(std::string_view label, const std::string& url) = 0;
    virtual Result<> toggle_devtools(std::string_view label) = 0;
    // Shows `menu` on every window, now and later; ids are already checked.
    virtual Result<> show_app_menu(const Menu& menu) = 0;
    // Pastes the clipboard's text at the focus of the window's page, as the
    // paste shortcut does, with the web view's own clipboard reading.
    virtual Result<> paste(std::string_view label) = 0;
    // Shows the folder dialog; `done` is called once on the UI thread.
    virtual void show_folder_dialog(std::function<void(std::optional<std::string>)> done) = 0;
    // Nothing when this backend has no login-item service yet.
    virtual LoginItems* login_items() { return nullptr; }
    // Puts up a tray icon whose picks and mouse events the backend reports
    // through dispatch_menu_event and dispatch_tray_event.
    virtual Result<> create_tray_icon(const TrayIconSpec&) {
        return make_error(ErrorCode::Unavailable, "this backend has no tray icons");
    }
    // Sets a check item's mark in an icon's menu; ids are already checked.
    virtual Result<> set_tray_item_checked(const std::string&, const std::string&, bool) {
        return make_error(ErrorCode::Unavailable, "this backend has no tray icons");
    }

    // Runs the start-up windows and the setup step from inside the loop,
    // then the loop until quit_loop(); returns the exit code.
    int run();

protected:
    // ---- loop primitives ----

    // Any thread: have the loop call drain_hand_over() soon.
    virtual void wake_hand_over() = 0;
    // Any thread: end the loop (a no-op when it is not running).
    virtual void quit_loop(int code) = 0;
    // Main thread: runs `ready` from inside the loop, then the loop.
    virtual void run_loop(std::function<void()> ready) = 0;

    // Backend calls.
    HandOver::Drained drain_hand_over(std::chrono::microseconds budget) {
        return hand_over_.drain(budget);
    }
    void release_hand_over() { hand_over_.release(); }
    // While `held` says so, handed-over work waits (the backend's own back
    // pressure); set before the loop runs.
    void hold_hand_over_while(std::function<bool()> held) { held_ = std::move(held); }
    // UI thread: hands queued page messages to deliver(), joined per window,
    // for a time budget. Held: too many messages are with the web processes;
    // deliveries_answered() wakes the loop again.
    HandOver::Drained flush_page_lane(std::chrono::microseconds budget);
    // UI thread: reads, parses and answers accepted bridge requests, oldest
    // first, for a time budget, so that no page can take the UI thread from
    // the user however fast it calls.
    HandOver::Drained flush_bridge_lane(std::chrono::microseconds budget);
    void deliveries_answered(std::size_t messages);
    void window_added(std::string label);
    void window_removed(std::string_view label);
    void set_ui_thread() { ui_thread_ = std::this_thread::get_id(); }
    // The window's first document (the page it opened on) can run script.
    // Evaluations asked for before that were held; they run now, in order, and
    // later ones run at once. Only the first call for a window counts.
    void first_document_ready(std::string_view label);
    // A real user action (a press in the web view, seen by its top document,
    // whose origin the backend established natively).
    void user_action(std::string_view label, std::string origin);
    // Whether the window's top document may read the clipboard now: only a
    // configured window's page on its own configured origin or on the local
    // content, shortly after a user action there.
    bool clipboard_read_allowed(std::string_view label) const;
    // The window's top document, whose origin the backend established
    // natively, asks for a paste (its right-click menu's Paste): done through
    // paste() under the clipboard-read rule, for that same document only.
    void paste_requested(std::string_view label, std::string_view origin);
    // A frame of the window's page, named by an id the backend's own script
    // chose, says whether its focus is on an editable element now.
    void editing_focus(std::string_view label, std::string_view frame, bool editable);
    // Whether, as its frames last said, the focus in the window's page is on
    // an editable element: the page then gets its editing keys first.
    bool page_editing(std::string_view label) const;
    // Start-up: windows first, then the setup step; the setup step sees the
    // windows it was promised. Errors end the run with code 1.
    Result<> start_up();

private:
    struct PendingPick;
    Result<> run_setup();
    Result<> evaluate_when_ready(std::string_view label, std::string script);
    void end_of_loop();

    AppConfig config_;
    std::vector<ServiceRegistration> services_;
    std::vector<std::string> registrations_;
    CommandTable commands_;
    SetupStep setup_;
    bool setup_done_ = false;
    std::thread::id ui_thread_ = std::this_thread::get_id();
    std::function<bool()> held_;
    HandOver hand_over_;

    // Access grants expanded to operation names.
    struct ExpandedGrant {
        const Grant* grant;
        std::set<std::string, std::less<>> operations;
    };
    std::vector<ExpandedGrant> grants_;

    mutable std::mutex labels_mutex_;
    std::vector<std::string> labels_;  // in creation order

    // UI thread: windows whose first document is not ready yet, with the
    // evaluations waiting for it.
    std::map<std::string, std::vector<std::string>, std::less<>> held_evaluations_;
    struct UserAction {
        std::string origin;
        std::chrono::steady_clock::time_point at;
    };
    std::map<std::string, UserAction, std::less<>> last_actions_;  // UI thread
    // Frames whose focus is on an editable element, by window. UI thread.
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> editing_frames_;

    std::optional<Menu> app_menu_;
    std::map<std::string, std::vector<std::function<void(WindowEvent&)>>, std::less<>>
        window_listeners_;
    std::vector<MenuListener> menu_listeners_;
    std::map<std::string, TrayIconListener, std::less<>> tray_listeners_;
    // Each icon's check item ids.
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> tray_checks_;

    struct NativeListener {
        std::uint64_t id;
        std::string event;
        EventListener run;
    };
    struct ScriptListener {
        std::uint64_t id;
        std::string window;
        std::string origin;
        std::string event;
    };
    using Text = std::shared_ptr<const std::string>;
    // One queued delivery: a page message (listener 0) or an application
    // event for a script listener; both only for a document of `origin`.
    struct PageItem {
        Text payload;
        Text origin;  // shared by every item of one call
        std::uint64_t listener = 0;
        Text event;
    };
    // Window label and item; the labels outlive the call.
    using PageItems = std::vector<std::pair<std::string_view, PageItem>>;
    void queue_page_items(PageItems& items);
    void run_native_listeners(std::string_view event, const Json& payload);
    // Page messages `texts` (and their values `messages`, or none) to the
    // window `label` and to the listeners of `event`.
    Result<> post_serialised(std::string_view label, std::span<const Json> messages,
                             std::span<const Text> texts, std::string_view target_origin,
                             std::string_view event);
    // Queues `payloads` (serialised as `texts`), in order: each as a page
    // message to `post_window` (none when empty) and as application event
    // `event` to its listeners (only those of `only_window` when set). With
    // `payloads` empty, native listeners get the texts parsed.
    void fan_out(std::string_view event, std::span<const Json> payloads,
                 std::span<const Text> texts, std::string_view only_window,
                 std::string_view post_window = {}, std::string_view post_origin = {});
    std::mutex page_mutex_;
    std::map<std::string, std::deque<PageItem>, std::less<>> page_queues_;
    // Application events for native listeners: they ride the page lane too,
    // so that a burst never puts a task per message ahead of a dialog.
    std::deque<std::pair<std::string, Json>> native_queue_;
    bool page_scheduled_ = false;         // page_mutex_
    std::size_t messages_in_flight_ = 0;  // UI thread
    bool page_held_ = false;              // UI thread
    std::mutex listeners_mutex_;
    std::vector<NativeListener> native_listeners_;
    std::vector<ScriptListener> script_listeners_;
    std::atomic<std::uint64_t> next_listener_id_{1};

    std::deque<IncomingRequest> bridge_queue_;  // UI thread

    std::mutex picks_mutex_;
    std::vector<std::shared_ptr<PendingPick>> picks_;

    std::atomic<bool> loop_running_{false};
    std::atomic<bool> loop_ended_{false};
    std::atomic<bool> exit_requested_{false};
    std::atomic<int> exit_code_{0};
};

}  // namespace platform
