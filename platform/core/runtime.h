#pragma once

// What every backend shares: configuration, services, listeners, menus and
// tray icons, the UI-thread hand-over and the start-up order. It ties
// together units that each stand alone: the page lane (page_lane.h), bridge
// access (bridge_access.h) and page life (page_life.h). A backend derives
// from Runtime and implements the primitives of backend.h.

#include <atomic>
#include <chrono>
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

#include "core/backend.h"
#include "core/bridge_access.h"
#include "core/hand_over.h"
#include "core/own_page.h"
#include "core/page_fault.h"
#include "core/page_lane.h"
#include "core/page_life.h"
#include "core/site_storage.h"
#include "platform/platform.h"

namespace platform {

using Responder = std::function<void(Result<Json>)>;

class Runtime : public Backend, public std::enable_shared_from_this<Runtime> {
public:
    // Fails for a service or grant that names nothing the registry knows, or
    // options no backend can carry out.
    static Result<> check(const AppConfig& config, const Builder& builder);

    // The thread that constructs the runtime is its UI thread.
    Runtime(AppConfig config, const Builder& builder);
    ~Runtime() override = default;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    const AppConfig& config() const { return config_; }
    AppHandle handle() { return AppHandle(shared_from_this()); }
    bool has_service(std::string_view name) const;
    const std::vector<ServiceRegistration>& services() const { return services_; }

    // ---- any thread ----

    bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }
    // Aborts with a message when called off the UI thread (test and debug
    // builds only).
    void expect_ui_thread(const char* what) const;
    void run_on_ui(HandOver::Task task) { hand_over_.push(std::move(task)); }

    bool has_window(std::string_view label) const;
    std::vector<std::string> window_labels() const;
    // Off the UI thread these are handed over in call order and return at once.
    Result<> eval(std::string_view label, std::string script);
    Result<> window_op(std::string_view label, WindowAction action);

    // Application events and page messages (page_lane.h). The post calls
    // fail for a window that does not exist; its listeners still get theirs.
    PageLane& page_lane() { return lane_; }
    Result<> emit(std::string_view event, const Json& payload) {
        return lane_.emit(event, payload);
    }
    Result<> post_messages(std::string_view label, std::span<const Json> messages,
                           std::string_view target_origin, std::string_view event);
    Result<> post_message_texts(std::string_view label, std::vector<std::string> texts,
                                std::string_view target_origin, std::string_view event);

    // Blocks a worker thread until the folder dialog closes.
    Result<std::optional<std::string>> pick_folder();
    // Ends the run loop; run() then returns `code`.
    void exit(int code);
    // Runs `work` on the UI thread once the run loop has ended (or the
    // session is ending), in the order added.
    void add_loop_end_work(std::function<void()> work);

    // ---- UI thread ----

    Result<std::optional<Menu>> set_app_menu(Menu menu);
    const std::optional<Menu>& app_menu() const { return app_menu_; }
    void add_menu_listener(MenuListener listener);
    void add_window_listener(std::string_view label, std::function<void(WindowEvent&)> handler);

    // Creates the icon through the backend, then adds its menu listener to
    // the application-wide ones and keeps its icon listener.
    Result<> create_tray(TrayIconOptions options);
    // Fails for an icon that was not created or an id that is no check item
    // of its menu.
    Result<> set_tray_checked(std::string_view tray_id, std::string_view item_id, bool checked);
    // The backend's login-item service, or why there is none.
    Result<LoginItems*> login_item_service(const char* what);

    // A page's bridge call, from a document whose window and origin the
    // backend established natively. `respond` is called exactly once.
    void handle_request(const Caller& caller, const Json& request, const Responder& respond);
    void handle_call(const Caller& caller, const std::string& command, const Json& args,
                     const Responder& respond);

    // Runs the start-up windows and the setup step from inside the loop,
    // then the loop until quit_loop(); returns the exit code. Main thread.
    int run();

    // ---- for backends ----

    // The page-side API for top-level documents of `label` (empty when the
    // window gets none), calling through `transport`: a script fragment,
    // supplied by the backend, that defines `send(text)` and calls
    // `receive(text)` for every reply.
    std::string page_api_script(std::string_view label, std::string_view transport) const;
    // Every origin whose documents in window `label` may call anything; the
    // backend refuses the rest before a request leaves the web process.
    std::vector<std::string> calling_origins(std::string_view label) const {
        return access_.calling_origins(label);
    }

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

    // Returns true when a listener prevented a close request.
    bool dispatch_window_event(std::string_view label, WindowEvent& event);
    void dispatch_menu_event(const std::string& id);
    // An icon's mouse event; menu picks go to dispatch_menu_event (after the
    // facility flipped a check item's mark).
    void dispatch_tray_event(std::string_view id, const TrayIconEvent& event);
    // The window's document went away: its script listeners, its user action
    // and its editing focus with it.
    void page_reset(std::string_view label);
    // A top-level load in the window failed (frames are not reported).
    // Returns true when the program's own page was shown in its place
    // (show_own_page); false leaves the failure to the engine.
    bool load_failed(std::string_view label, const FailedLoad& load);
    // A new top-level document committed in the window (page_reset() is
    // done here too): `own_page` when it is the one show_own_page() loaded.
    void page_committed(std::string_view label, bool own_page);
    // The window's top document went away with its process, or hangs
    // (page_fault.h): the document's bridge calls are refused with the
    // reason, the page messages queued for it dropped, and evaluations wait
    // for the next document; the page is loaded again (restart_page) unless
    // it keeps failing, when the own page says so and waits for the user.
    void page_fault(std::string_view label, const PageFaultReport& report);
    // The system reports the network available (again).
    void network_available();
    // While the window shows the program's own page its document gets no
    // bridge call and no page message, whatever origin it has.
    bool showing_own_page(std::string_view label) const;

    // UI thread: what a backend found when it tried writing in the web
    // view's folders at start-up; it sets the web view up as the answer says.
    SiteFoldersPlan site_folders_probed(const SiteFoldersProbe& probe);
    // UI thread: the data folder stopped taking writes while the program ran.
    void data_folder_unwritable(const UnwritableFolder& problem);

protected:
    // Run-loop dispatch, UI thread: work handed over from other threads, page
    // messages (held while too many are with the web processes), and bridge
    // requests, each for a time budget.
    HandOver::Drained drain_hand_over(std::chrono::microseconds budget) {
        return hand_over_.drain(budget);
    }
    HandOver::Drained flush_page_lane(std::chrono::microseconds budget) {
        return lane_.flush(budget);
    }
    // The bridge lane gets at most a share of the UI thread, whatever a page
    // sends: after each turn it rests kBridgeRestPerWork times as long as the
    // turn took, and a flush during the rest does nothing. Its answers go out
    // no faster, so a page that sends the next call as each one settles is
    // slowed with it, and with it the engine's own work for each message,
    // which no budget of ours reaches. A single call waits for nothing: a
    // turn that short has long rested by the time the next call arrives.
    static constexpr int kBridgeRestPerWork = 3;
    HandOver::Drained flush_bridge_lane(std::chrono::microseconds budget);
    // While requests wait out the lane's rest: how long until it may work
    // again (rounded up, for the loop's timers); zero otherwise.
    std::chrono::milliseconds bridge_lane_rest() const;
    // One turn of the loop over the lanes, in their order: the hand-over,
    // page messages, then bridge requests. The loop runs the next turn soon
    // when `again`, else after `rest` when that is not zero (the bridge lane
    // waits out its rest: a timer, so that the loop sleeps meanwhile), else
    // when woken. Whatever is left queued gets one or the other.
    struct LaneTurn {
        bool again = false;
        std::chrono::milliseconds rest{};
    };
    LaneTurn run_lane_turn(std::chrono::microseconds budget);
    void deliveries_answered(std::size_t messages) { lane_.answered(messages); }
    // The user's session ends and the system ends the process once the
    // backend returns: the loop's end is done now, as exit(0) and the end of
    // run() would do it, so that nothing of it is left for later. The
    // backend closes its web views first.
    void session_ending();

    void window_added(std::string label);
    void window_removed(std::string_view label);
    // The window's first document (the page it opened on) can run script.
    // Evaluations asked for before that were held; they run now, in order, and
    // later ones run at once. Only the first call for a window counts.
    void first_document_ready(std::string_view label);
    // A real user action (a press in the web view, seen by its top document,
    // whose origin the backend established natively).
    void user_action(std::string_view label, std::string origin);
    // Whether the window's top document may read the clipboard now.
    bool clipboard_read_allowed(std::string_view label) const;
    // The window's top document, whose origin the backend established
    // natively, asks for a paste (its right-click menu's Paste): done through
    // paste() under the clipboard-read rule, for that same document only.
    void paste_requested(std::string_view label, std::string_view origin);
    // A frame of the window's page says whether its focus is on an editable
    // element; while one is, the page gets its editing keys first.
    void editing_focus(std::string_view label, std::string_view frame, bool editable) {
        page_life_.editing_focus(label, frame, editable);
    }
    bool page_editing(std::string_view label) const { return page_life_.page_editing(label); }

    // One instance per session (single_instance.h), when the configuration
    // asks for it: a backend calls claim_instance() first thing, before its
    // toolkit starts; `scope` keeps apart programs that share a session but
    // must not see each other (test builds). start_up() takes the outcome
    // before any window is made, and a launch whose instance runs elsewhere
    // ends there, with code 0.
    void claim_instance(std::string_view scope = {});
    // UI thread: a later launch asks this instance to show itself.
    void activation_requested(std::string_view token);
    // Whether this launch ends at start-up whatever its claim's answer, which
    // may not have come yet (`settled`): then the toolkit need not make what
    // only a running instance uses.
    bool instance_leaves(std::optional<InstanceClaim> settled) const {
        return instance_claimed_ && platform::instance_leaves(settled, data_lock_);
    }
    // The system asks the program to end (a signal): as the user's Quit.
    void end_requested() { exit(0); }

    // Start-up: windows first, then the setup step; the setup step sees the
    // windows it was promised. Errors end the run with code 1.
    Result<> start_up();

private:
    struct PendingPick;
    Result<> evaluate_when_ready(std::string_view label, std::string script);
    Result<> act_on_window(std::string_view label, WindowAction action);
    // The window's own-page schedule, made on first use.
    OwnPageRetry& own_page_retry(std::string_view label);
    void retry_own_page(std::string_view label);
    // What goes with a document that went away: its bridge calls, its queued
    // page messages, its listeners and what was known of it.
    void forget_gone_document(std::string_view label, PageFault fault);
    void own_page_due(const std::string& label, unsigned generation);
    void end_of_loop();

    const AppConfig config_;
    const std::vector<ServiceRegistration> services_;
    SetupStep setup_;
    const std::thread::id ui_thread_;
    HandOver hand_over_;
    const BridgeAccess access_;
    PageLane lane_;
    PageLife page_life_;                                     // UI thread
    std::deque<IncomingRequest> bridge_queue_;               // UI thread
    std::chrono::steady_clock::time_point bridge_ready_at_;  // UI thread: the lane's rest ends
    // Windows whose own page is shown, or was until a retry took it away.
    std::map<std::string, OwnPageRetry, std::less<>> own_pages_;       // UI thread
    std::map<std::string, PageFaultPolicy, std::less<>> page_faults_;  // UI thread

    mutable std::mutex labels_mutex_;
    std::vector<std::string> labels_;  // in creation order

    // UI thread.
    std::optional<Menu> app_menu_;
    std::map<std::string, std::vector<std::function<void(WindowEvent&)>>, std::less<>>
        window_listeners_;
    std::vector<MenuListener> menu_listeners_;
    std::map<std::string, TrayIconListener, std::less<>> tray_listeners_;
    // Each icon's check item ids.
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> tray_checks_;

    std::mutex picks_mutex_;
    std::vector<std::shared_ptr<PendingPick>> picks_;
    std::vector<std::function<void()>> loop_end_work_;  // UI thread

    bool instance_claimed_ = false;  // claim_instance() began a claim
    bool data_folder_told_ = false;  // UI thread: the user knows site data is not kept
    DataLock data_lock_ = DataLock::Unavailable;
    std::string data_lock_error_;  // why it is Unavailable

    std::atomic<bool> loop_ended_{false};
    std::atomic<bool> exit_requested_{false};
    std::atomic<int> exit_code_{0};
};

}  // namespace platform
