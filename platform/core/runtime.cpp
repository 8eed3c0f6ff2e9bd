/*
 * Ties the windows, their pages and the program's own thread together: it decides when a script,
 * message, menu event or page request may run, and refuses or holds it otherwise. Worker threads
 * check the locked label list and pass work to the UI thread; most other state is touched there
 * without a lock. Page requests go from accept_request into a queue, run_lane_turn drains it in
 * measured turns, and handle_call runs the command or operation that access_ resolves.
 * claim_instance comes before start_up, which run() calls from inside the loop, and end_of_loop
 * then releases whoever still waits.
 */
#include "core/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/page_api.h"
#include "core/registry.h"
#include "core/request_limits.h"
#include "platform/desktop_notification.h"
#include "platform/startup_trace.h"

#ifdef KESTROVA_TEST_BUILD
#include "platform/test_settings.h"
#endif

namespace platform {

// Shared by the any-thread entry points, so an unknown label gives the same NotFound error from
// eval, window_op and the message calls.
Error no_window(std::string_view label) {
    return make_error(ErrorCode::NotFound, "no window labelled " + std::string(label));
}

namespace {

// Walks the menu depth first with one `seen` set for the whole tree, so an id must be unique
// across nested submenus too: "quit" under one submenu and "quit" under another is refused at the
// second one. Stops at the first problem.
Result<> check_menu_ids(const std::vector<MenuEntry>& entries, std::set<std::string>& seen) {
    for (const MenuEntry& entry : entries) {
        const std::string* id = nullptr;
        const std::string* label = nullptr;
        if (const auto* item = std::get_if<MenuItem>(&entry)) {
            id = &item->id;
            label = &item->label;
        } else if (const auto* check = std::get_if<CheckMenuItem>(&entry)) {
            id = &check->id;
            label = &check->label;
        }
        // Still null for an entry that is neither a plain nor a check item; such an entry needs no
        // id.
        if (id) {
            if (id->empty())
                return make_error(ErrorCode::InvalidArguments,
                                  "menu item \"" + *label + "\" has no id");
            if (!seen.insert(*id).second)
                return make_error(ErrorCode::InvalidArguments,
                                  "duplicate menu item id \"" + *id + "\"");
        } else if (const auto* nested = std::get_if<std::shared_ptr<const Submenu>>(&entry)) {
            // An empty submenu pointer is passed over, here and in collect_check_ids, so both walk
            // the same entries.
            if (*nested) {
                if (auto r = check_menu_ids((*nested)->items, seen); !r) return r;
            }
        }
    }
    return {};
}

// Gathers the ids set_tray_checked will accept. It reports no duplicates, since the set would
// swallow them; check_menu_ids has to run first.
void collect_check_ids(const std::vector<MenuEntry>& entries,
                       std::set<std::string, std::less<>>& out) {
    for (const MenuEntry& entry : entries) {
        if (const auto* check = std::get_if<CheckMenuItem>(&entry)) {
            out.insert(check->id);
        } else if (const auto* nested = std::get_if<std::shared_ptr<const Submenu>>(&entry)) {
            if (*nested) collect_check_ids((*nested)->items, out);
        }
    }
}

}  // namespace

// A folder dialog asked for by a worker thread. Answered once: by the dialog,
// or with a cancel when the run loop ends first.
struct Runtime::PendingPick {
    std::mutex mutex;
    std::condition_variable answered_cv;
    bool answered = false;
    std::optional<std::string> folder;

    // The first answer wins. The waiting worker moves `folder` out once `answered` is set, so a
    // dialog that closes after end_of_loop has cancelled the pick must not write to it again.
    void answer(std::optional<std::string> value) {
        std::lock_guard lock(mutex);
        if (answered) return;
        answered = true;
        folder = std::move(value);
        answered_cv.notify_all();
    }
};

// Compares names with the registry and touches no window, so a misspelt service or grant can be
// reported before anything starts. The first mismatch ends the check.
Result<> Runtime::check(const AppConfig& config, const Builder& builder) {
    for (const ServiceRegistration& service : builder.services()) {
        const Module* module = find_module(service.name);
        // A known module that is not a service is refused as well: the shell's own groups are not
        // registered through the builder.
        if (!module || !module->service)
            return make_error(ErrorCode::NotFound, "unknown service \"" + service.name + "\"");
    }
    for (const Grant& grant : config.access) {
        for (const std::string& name : grant.operations) {
            if (resolve_grant_name(name).empty())
                return make_error(ErrorCode::NotFound, "the access list grants \"" + name +
                                                           "\", which names no operation");
        }
    }
    return {};
}

// The constructing thread becomes the UI thread. Members are initialised in the order of their
// declaration, not of this list, so config_ has to stay declared ahead of access_ and page_life_,
// which read it, and ui_thread_ ahead of lane_.
Runtime::Runtime(AppConfig config, const Builder& builder)
    : config_(std::move(config)),
      services_(builder.services()),
      setup_(builder.setup_step()),
      ui_thread_(std::this_thread::get_id()),
      hand_over_([this] { wake_hand_over(); }),
      access_(config_, builder.command_table().value_or(CommandTable{})),
      lane_(
          ui_thread_, [this] { wake_hand_over(); },
          [this](std::string_view label, const std::string& script,
                 std::size_t messages) -> Result<> {
              // Page messages are the hosted page's: the own page, though it
              // stands at the hosted page's address, gets none.
              if (showing_own_page(label))
                  return make_error(ErrorCode::NotAllowed, "the window shows its own page");
              return deliver(label, script, messages);
          }),
      page_life_(config_.windows) {}

bool Runtime::has_service(std::string_view name) const {
    return std::any_of(services_.begin(), services_.end(),
                       [name](const ServiceRegistration& s) { return s.name == name; });
}

// Checks only in builds with KESTROVA_CHECK_THREADS, where a call from the wrong thread aborts
// with the name of the entry point; elsewhere it does nothing.
void Runtime::expect_ui_thread([[maybe_unused]] const char* what) const {
#ifdef KESTROVA_CHECK_THREADS
    if (!on_ui_thread()) {
        std::fprintf(stderr, "%s called off the UI thread\n", what);
        std::abort();
    }
#endif
}

// ---- windows and their pages -----------------------------------------------------

void Runtime::window_added(std::string label) {
    // From here evaluate_when_ready keeps scripts for the window instead of running them.
    // page_life_ belongs to the UI thread and needs no lock, whereas labels_ is read by workers
    // through has_window.
    page_life_.window_added(label);
    std::lock_guard lock(labels_mutex_);
    labels_.push_back(std::move(label));
}

// The order matters to handlers of the Destroyed event: the own-page retry is already gone, but
// the label is still listed, so has_window and window_op still know the window. Page state and
// script listeners go after the handlers have run.
void Runtime::window_removed(std::string_view label) {
    if (auto retry = own_pages_.find(label); retry != own_pages_.end()) own_pages_.erase(retry);
    if (auto faults = page_faults_.find(label); faults != page_faults_.end())
        page_faults_.erase(faults);
    WindowEvent event(WindowEventKind::Destroyed);
    dispatch_window_event(label, event);
    // Worked out under the lock but acted on after it, so that exit runs with the mutex free and
    // the window's state cleaned up.
    bool none_left = false;
    {
        std::lock_guard lock(labels_mutex_);
        std::erase(labels_, label);
        none_left = labels_.empty();
    }
    page_life_.window_removed(label);
    lane_.forget_window(label);
    // With its last window gone the application has nothing left to show.
    if (none_left) exit(0);
}

bool Runtime::has_window(std::string_view label) const {
    std::lock_guard lock(labels_mutex_);
    return std::find(labels_.begin(), labels_.end(), label) != labels_.end();
}

// Returns a copy, so the caller can walk it without the lock while windows come and go.
std::vector<std::string> Runtime::window_labels() const {
    std::lock_guard lock(labels_mutex_);
    return labels_;
}

void Runtime::first_document_ready(std::string_view label) {
    // What setup meant for the hosted page waits for it: the own page, shown
    // first when the service is down, is not the window's first document.
    if (showing_own_page(label)) return;
    // Taking the scripts also ends the holding, so an evaluation asked for from now on goes
    // straight to the page. They run in the order they were asked for, and one that fails does not
    // stop the rest.
    for (const std::string& script : page_life_.first_document_ready(label))
        (void)evaluate(label, script);
}

Result<> Runtime::evaluate_when_ready(std::string_view label, std::string script) {
    // Asked for while the own page is up (the user's Reload): for it, now.
    if (showing_own_page(label)) return evaluate(label, script);
    // hold moves the script away only when it returns true, so it is still intact for the evaluate
    // below. Success here means kept, not run: a later failure of the script is not reported to
    // this caller.
    if (page_life_.hold(label, script)) return {};
    return evaluate(label, script);
}

void Runtime::page_reset(std::string_view label) {
    // page_life_ has no lock, so it is touched on the UI thread alone; the lane takes calls from
    // any thread.
    if (on_ui_thread()) page_life_.document_reset(label);
    lane_.forget_window(label);
}

// ---- the own page ------------------------------------------------------------------

bool Runtime::load_failed(std::string_view label, const FailedLoad& load) {
    expect_ui_thread("load_failed");
    const auto window = std::find_if(config_.windows.begin(), config_.windows.end(),
                                     [label](const WindowConfig& w) { return w.label == label; });
    // False tells the caller that no own page was put up, either because the window is not a
    // configured one, the failure does not call for it, or showing it failed below.
    if (window == config_.windows.end() || !gets_own_page(*window, load)) return false;
    const std::string html = own_page_html(config_.product_name, host_of(window->url), load.reason);
    if (!show_own_page(label, html, load.url)) return false;
    // Only after the page is really up: the retry entry is what showing_own_page consults, and
    // while it is active bridge calls and page messages are refused.
    OwnPageRetry& retry = own_page_retry(label);
    const auto delay = retry.shown();
    // The timer holds a weak pointer, so it neither keeps the runtime alive nor touches one that
    // is gone. It carries the generation read after shown(), which due() gets back to compare with
    // the present one.
    run_after(delay, [weak = weak_from_this(), label = std::string(label),
                      generation = retry.generation()] {
        if (auto self = weak.lock()) self->own_page_due(label, generation);
    });
    return true;
}

// Finds or creates the window's retry state. The first delay is chosen only at creation, so a load
// that fails again continues with the same state instead of starting over. The reference holds
// until page_committed or window_removed erases the entry.
OwnPageRetry& Runtime::own_page_retry(std::string_view label) {
    auto retry = own_pages_.find(label);
    if (retry != own_pages_.end()) return retry->second;
    auto first = OwnPageRetry::kFirstDelay;
#ifdef KESTROVA_TEST_BUILD
    if (test_settings().first_retry_ms > 0)
        first = std::chrono::milliseconds(test_settings().first_retry_ms);
#endif
    return own_pages_.emplace(std::string(label), OwnPageRetry(first)).first->second;
}

void Runtime::own_page_due(const std::string& label, unsigned generation) {
    auto retry = own_pages_.find(label);
    // The hosted page was committed, or the window went away, while the timer ran.
    if (retry == own_pages_.end()) return;
    const auto state = window_state(label);
    // A window whose state cannot be read counts as hidden.
    if (retry->second.due(generation, state && state->visible)) retry_own_page(label);
}

void Runtime::retry_own_page(std::string_view label) {
    // A reload that cannot even start leaves the page as it is; the next
    // network report or a press of its button tries again.
    (void)reload(label);
}

// The own page's commit keeps the retry entry, the hosted page's commit erases it. So a failed
// load leads to the own page, its timer to a reload, and only a reload that brings the hosted page
// ends the state; the first_document_ready that follows can then release the held scripts.
void Runtime::page_committed(std::string_view label, bool own_page) {
    page_reset(label);
    if (auto faults = page_faults_.find(label); faults != page_faults_.end())
        faults->second.document_committed();
    if (own_page) return;
    if (auto retry = own_pages_.find(label); retry != own_pages_.end()) own_pages_.erase(retry);
}

// ---- a page that went away -------------------------------------------------------

void Runtime::page_fault(std::string_view label, const PageFaultReport& report) {
    expect_ui_thread("page_fault");
    // A late report for a removed window must not create a fault policy for it again.
    if (!has_window(label)) return;
    auto policy = page_faults_.find(label);
    if (policy == page_faults_.end()) {
        auto limit = PageFaultPolicy::kUnresponsiveLimit;
#ifdef KESTROVA_TEST_BUILD
        if (test_settings().unresponsive_limit_ms > 0)
            limit = std::chrono::milliseconds(test_settings().unresponsive_limit_ms);
#endif
        policy = page_faults_.emplace(std::string(label), PageFaultPolicy(limit)).first;
    }
    // The policy, one per window, keeps the fault history and picks the outcome: wait and change
    // nothing, give up and show the stopped page, or otherwise load the page again.
    const auto action = policy->second.report(report.fault, PageFaultPolicy::Clock::now());
    if (action == PageFaultPolicy::Action::Wait) return;
    // Before any new page is loaded, so that calls of the old document are refused and its
    // messages dropped, rather than meeting the document that replaces it.
    forget_gone_document(label, report.fault);
    if (action == PageFaultPolicy::Action::GiveUp) {
        const std::string html =
            stopped_page_html(config_.product_name, page_fault_reason(report.fault));
        if (show_own_page(label, html, report.url)) {
            // Takes the place of shown() in load_failed: no timer is started here, so this path
            // schedules no reload.
            own_page_retry(label).stopped();
            return;
        }
    }
    // A window that cannot even start the load keeps what it shows; the
    // user's Reload tries again.
    (void)restart_page(label, report.url);
}

void Runtime::forget_gone_document(std::string_view label, PageFault fault) {
    // Its calls can never be answered in it: refused now, with why, so that
    // nothing waits on them (the backend's count of calls in flight among
    // them).
    const std::string why = gone_page_refusal(fault);
    // Requests of other windows keep their order. With A1, B1, A2 queued and window A's document
    // gone, A1 and A2 are refused and B1 stays.
    std::deque<IncomingRequest> kept;
    for (IncomingRequest& request : bridge_queue_) {
        if (request.caller.window == label)
            request.respond(make_error(ErrorCode::Failed, why));
        else
            kept.push_back(std::move(request));
    }
    bridge_queue_ = std::move(kept);
    lane_.drop_queued(label);
    lane_.forget_window(label);
    // Puts the window back into the holding state it had when it was created: scripts for it wait
    // until first_document_ready is called again.
    page_life_.document_gone(label);
}

void Runtime::network_available() {
    expect_ui_thread("network_available");
    for (auto& [label, retry] : own_pages_) {
        const auto state = window_state(label);
        if (retry.network_back(state && state->visible)) retry_own_page(label);
    }
}

// An entry alone is not enough; it must also be active. Delivery of page messages, bridge calls
// and evaluations all ask here which of the two pages the window shows.
bool Runtime::showing_own_page(std::string_view label) const {
    const auto retry = own_pages_.find(label);
    return retry != own_pages_.end() && retry->second.active();
}

// ---- the web view's folders ----------------------------------------------------------

SiteFoldersPlan Runtime::site_folders_probed(const SiteFoldersProbe& probe) {
    expect_ui_thread("site_folders_probed");
    // A cache problem is only logged, while a data folder problem also goes to the user; both then
    // shape the plan that is returned.
    if (probe.cache) {
        std::fprintf(stderr, "%s\n", cache_folder_line(config_.product_name, *probe.cache).c_str());
        std::fflush(stderr);
    }
    if (probe.data) data_folder_unwritable(*probe.data);
    return plan_site_folders(probe);
}

void Runtime::data_folder_unwritable(const UnwritableFolder& problem) {
    expect_ui_thread("data_folder_unwritable");
    // Once a run: whether the folder was unusable from the start or filled
    // later, the user learns nothing new from a second notice.
    if (data_folder_told_) return;
    // Set before the notice is shown, so a notification that fails is not tried again; its line
    // goes to stderr instead.
    data_folder_told_ = true;
    StorageNotice notice = data_folder_notice(config_.product_name, problem);
    show_desktop_notification(
        {config_.product_name, std::move(notice.title), std::move(notice.body)},
        [line = std::move(notice.line)](const Error&) {
            std::fprintf(stderr, "%s\n", line.c_str());
            std::fflush(stderr);
        });
}

void Runtime::user_action(std::string_view label, std::string origin) {
    // Stamped on arrival with the steady clock, so a change of the system time cannot stretch or
    // shorten the three seconds: an action at 10.0 s allows a read at 12.9 s but not at 13.1 s.
    page_life_.user_action(label, std::move(origin), PageLife::Clock::now());
}

bool Runtime::clipboard_read_allowed(std::string_view label) const {
    return page_life_.clipboard_read_allowed(label, PageLife::Clock::now());
}

void Runtime::paste_requested(std::string_view label, std::string_view origin) {
    // A refused paste is dropped without an answer. The last user action must have come from the
    // same origin as this request, on top of the clipboard rule.
    if (page_life_.paste_allowed(label, origin, PageLife::Clock::now())) (void)paste(label);
}

Result<> Runtime::eval(std::string_view label, std::string script) {
    if (!on_ui_thread()) {
        if (!has_window(label)) return no_window(label);
        // The label is copied because the view may not outlive this call. Off the UI thread,
        // success means queued; the evaluation's own result is dropped.
        run_on_ui([this, label = std::string(label), script = std::move(script)]() mutable {
            (void)evaluate_when_ready(label, std::move(script));
        });
        return {};
    }
    return evaluate_when_ready(label, std::move(script));
}

Result<> Runtime::window_op(std::string_view label, WindowAction action) {
    if (!on_ui_thread()) {
        if (!has_window(label)) return no_window(label);
        run_on_ui(
            [this, label = std::string(label), action] { (void)act_on_window(label, action); });
        return {};
    }
    return act_on_window(label, action);
}

// Showings of a window should go through here rather than straight to window_action, or a retry
// that waits for the window to be seen would stay waiting. A failed action leaves that retry as it
// is.
Result<> Runtime::act_on_window(std::string_view label, WindowAction action) {
    auto done = window_action(label, action);
    // A retry that came due while the window was hidden happens once the
    // user can see its outcome.
    if (done && (action == WindowAction::Show || action == WindowAction::Focus ||
                 action == WindowAction::Unminimize)) {
        if (auto retry = own_pages_.find(label);
            retry != own_pages_.end() && retry->second.window_shown())
            retry_own_page(label);
    }
    return done;
}

void Runtime::add_window_listener(std::string_view label,
                                  std::function<void(WindowEvent&)> handler) {
    expect_ui_thread("Window::on_window_event");
    // Kept by label without asking whether such a window exists; handlers run in the order they
    // were added.
    window_listeners_[std::string(label)].push_back(std::move(handler));
}

bool Runtime::dispatch_window_event(std::string_view label, WindowEvent& event) {
    auto it = window_listeners_.find(label);
    if (it == window_listeners_.end()) return false;
    // A handler may register further handlers; iterate over a copy.
    const auto handlers = it->second;
    // Each handler runs even if an earlier one has prevented the close; one such handler is enough
    // for the result to be true.
    for (const auto& handler : handlers) handler(event);
    return event.close_prevented();
}

// ---- page messages -----------------------------------------------------------------

Result<> Runtime::post_messages(std::string_view label, std::span<const Json> messages,
                                std::string_view target_origin, std::string_view event) {
    const bool window = has_window(label);
    // For an unknown window the label passed on is empty: no page gets the messages, but the
    // listeners of `event` still do, and the caller still learns that the window is missing.
    lane_.post(window ? label : std::string_view(), messages, target_origin, event);
    if (!window) return no_window(label);
    return {};
}

Result<> Runtime::post_message_texts(std::string_view label, std::vector<std::string> texts,
                                     std::string_view target_origin, std::string_view event) {
    // Looked up once, so that the delivery and the returned result agree even if the window closes
    // in between.
    const bool window = has_window(label);
    lane_.post_texts(window ? label : std::string_view(), std::move(texts), target_origin, event);
    if (!window) return no_window(label);
    return {};
}

// ---- menus ---------------------------------------------------------------------

Result<std::optional<Menu>> Runtime::set_app_menu(Menu menu) {
    expect_ui_thread("AppHandle::set_app_menu");
    // One set for all submenus makes ids unique across the whole menu bar. Tray menus are checked
    // against sets of their own.
    std::set<std::string> seen;
    for (const Submenu& submenu : menu.submenus) {
        if (auto ids = check_menu_ids(submenu.items, seen); !ids) return ids.error();
    }
    // Checked first and stored last, so a menu that is refused or cannot be shown leaves app_menu_
    // as it was. The caller gets back the menu that was replaced, if there was one.
    if (auto shown = show_app_menu(menu); !shown) return shown.error();
    return std::exchange(app_menu_, std::move(menu));
}

// ---- tray ----------------------------------------------------------------------

Result<> Runtime::create_tray(TrayIconOptions options) {
    expect_ui_thread("AppHandle::create_tray_icon");
    if (options.id.empty())
        return make_error(ErrorCode::InvalidArguments, "a tray icon needs an id");
    // tray_listeners_ doubles as the list of existing trays: an entry is made below even when the
    // icon has no listener, which is why dispatch_tray_event tests for an empty one.
    if (tray_listeners_.count(options.id))
        return make_error(ErrorCode::InvalidArguments,
                          "tray icon \"" + options.id + "\" exists already");
    std::set<std::string> seen;
    if (auto ids = check_menu_ids(options.menu, seen); !ids) return ids.error();
    const TrayIconSpec spec{options.id,    options.title, options.tooltip,
                            options.image, options.menu,  options.menu_on_left_click};
    if (auto created = create_tray_icon(spec); !created) return created.error();
    // Only once the icon exists: a failed tray leaves no listener behind.
    if (options.menu_listener) menu_listeners_.push_back(std::move(options.menu_listener));
    tray_listeners_[options.id] = std::move(options.icon_listener);
    // The lookup creates an entry even for a menu without check items, so set_tray_checked can
    // tell an unknown tray from an unknown item.
    collect_check_ids(options.menu, tray_checks_[options.id]);
    return {};
}

Result<> Runtime::set_tray_checked(std::string_view tray_id, std::string_view item_id,
                                   bool checked) {
    expect_ui_thread("AppHandle::set_tray_item_checked");
    const auto tray = tray_checks_.find(tray_id);
    if (tray == tray_checks_.end())
        return make_error(ErrorCode::NotFound, "no tray icon \"" + std::string(tray_id) + "\"");
    if (!tray->second.contains(item_id))
        return make_error(ErrorCode::NotFound, "tray icon \"" + std::string(tray_id) +
                                                   "\" has no check item \"" +
                                                   std::string(item_id) + "\"");
    return set_tray_item_checked(tray->first, std::string(item_id), checked);
}

void Runtime::dispatch_tray_event(std::string_view id, const TrayIconEvent& event) {
    auto it = tray_listeners_.find(id);
    if (it == tray_listeners_.end() || !it->second) return;
    // Copied, so the function being run survives if the listener changes the tray's entry.
    const auto listener = it->second;
    listener(handle(), event);
}

// On success the pointer is not null, and the caller does not own it. `what` only names the
// calling operation for the thread check.
Result<LoginItems*> Runtime::login_item_service(const char* what) {
    expect_ui_thread(what);
    if (!has_service("login_items"))
        return make_error(ErrorCode::Unavailable, "the login-item service is not registered");
    LoginItems* items = login_items();
    if (!items) return make_error(ErrorCode::Unavailable, "this backend has no login-item service");
    return items;
}

void Runtime::add_menu_listener(MenuListener listener) {
    expect_ui_thread("AppHandle::on_menu_event");
    menu_listeners_.push_back(std::move(listener));
}

void Runtime::dispatch_menu_event(const std::string& id) {
    // App menu and tray listeners share this list, so each sees the ids of every menu and has to
    // pick out its own. Working on a copy lets a listener add another, which first hears the next
    // event.
    const auto listeners = menu_listeners_;
    const AppHandle app = handle();
    for (const auto& listener : listeners) listener(app, id);
}

// ---- dialogs -------------------------------------------------------------------

Result<std::optional<std::string>> Runtime::pick_folder() {
    if (!has_service("dialog"))
        return make_error(ErrorCode::Unavailable, "the dialog facility is not registered");
    // The dialog is shown by the UI thread; waiting for it there would block the very thread that
    // has to answer.
    if (on_ui_thread())
        return make_error(ErrorCode::Failed,
                          "the folder picker blocks: call it from a worker thread");
    auto pick = std::make_shared<PendingPick>();
    {
        // The test and the entry into picks_ share one lock with end_of_loop's flag. Either this
        // worker sees that the loop has ended and gets a cancel, or end_of_loop finds its pick and
        // answers it; none is left waiting.
        std::lock_guard lock(picks_mutex_);
        if (loop_ended_) return std::optional<std::string>{};
        picks_.push_back(pick);
    }
    run_on_ui([this, pick] {
        show_folder_dialog([pick](std::optional<std::string> folder) { pick->answer(folder); });
    });
    std::optional<std::string> folder;
    {
        std::unique_lock lock(pick->mutex);
        // The condition covers an answer given before the wait began as well as wake-ups without
        // one.
        pick->answered_cv.wait(lock, [&] { return pick->answered; });
        folder = std::move(pick->folder);
    }
    // Taken only after the pick's own lock is released, so the two mutexes are not held together.
    std::lock_guard lock(picks_mutex_);
    std::erase(picks_, pick);
    return folder;
}

// ---- bridge ------------------------------------------------------------------------

void Runtime::accept_request(IncomingRequest request) {
    // Refusals that need no text come first: the own page, then access, then length. The text
    // itself is read only in flush_bridge_lane.
    expect_ui_thread("accept_request");
    if (showing_own_page(request.caller.window)) {
        request.respond(make_error(ErrorCode::NotAllowed,
                                   "bridge calls not allowed on the program's own page"));
        return;
    }
    if (!access_.may_call(request.caller.window, request.caller.origin)) {
        request.respond(make_error(ErrorCode::NotAllowed,
                                   "bridge calls not allowed on window \"" + request.caller.window +
                                       "\" for origin " + request.caller.origin));
        return;
    }
    // The length comes with the request, so an oversized text is never copied: 4096 characters
    // pass, 4097 are refused.
    if (request.length > kMaxRequestChars) {
        request.respond(make_error(
            ErrorCode::InvalidArguments,
            "bridge request too large: over " + std::to_string(kMaxRequestChars) + " characters"));
        return;
    }
    // One wake is enough for a filling queue, because run_lane_turn keeps asking for turns, or for
    // a rest, while requests remain.
    const bool wake = bridge_queue_.empty();
    bridge_queue_.push_back(std::move(request));
    if (wake) wake_hand_over();
}

std::chrono::milliseconds Runtime::bridge_lane_rest() const {
    if (bridge_queue_.empty()) return {};
    const auto now = std::chrono::steady_clock::now();
    if (now >= bridge_ready_at_) return {};
    // Rounded up: with 0.4 ms left, rounding down would report no rest, and the loop would spin on
    // turns that flush_bridge_lane declines. 1.2 ms becomes 2 ms.
    return std::chrono::ceil<std::chrono::milliseconds>(bridge_ready_at_ - now);
}

HandOver::Drained Runtime::flush_bridge_lane(std::chrono::microseconds budget) {
    if (bridge_queue_.empty()) return HandOver::Drained::Empty;
    const auto start = std::chrono::steady_clock::now();
    // Still resting: nothing is taken, whatever the budget.
    if (start < bridge_ready_at_) return HandOver::Drained::More;
    const auto deadline = start + budget;
    auto drained = HandOver::Drained::Empty;
    while (!bridge_queue_.empty()) {
        // Off the queue before its handler runs, so a handler that causes the queue to be rebuilt
        // cannot get this request answered a second time.
        IncomingRequest request = std::move(bridge_queue_.front());
        bridge_queue_.pop_front();
        // Sent before the window's own page took the hosted page's place.
        const bool own_page = showing_own_page(request.caller.window);
        const std::optional<std::string> text = own_page ? std::nullopt : request.read();
        if (own_page) {
            request.respond(make_error(ErrorCode::NotAllowed,
                                       "bridge calls not allowed on the program's own page"));
        } else if (!text) {
            request.respond(make_error(ErrorCode::InvalidArguments, "malformed bridge request"));
        } else if (auto call = parse_bridge_call(*text); !call) {
            request.respond(call.error());
        } else {
            handle_call(request.caller, call->command, call->args, request.respond);
        }
        // Looked at after a request, not before, so a turn handles at least one however small the
        // budget, and one slow handler can overrun it.
        if (!bridge_queue_.empty() && std::chrono::steady_clock::now() >= deadline) {
            drained = HandOver::Drained::More;
            break;
        }
    }
    const auto end = std::chrono::steady_clock::now();
    // The rest grows with the time really spent, handlers included, which caps the share of the UI
    // thread that requests get. With a factor of 3, 2 ms of work would be followed by 6 ms of
    // rest. It is set even when the queue ran empty, so requests sent one at a time are slowed as
    // well.
    bridge_ready_at_ = end + kBridgeRestPerWork * (end - start);
    return drained;
}

Runtime::LaneTurn Runtime::run_lane_turn(std::chrono::microseconds budget) {
    // Handed-over work goes first and page requests last. Each lane gets the full budget for
    // itself, so a turn can last about three of them.
    const bool more = drain_hand_over(budget) == HandOver::Drained::More;
    // Held is not More: a page lane waiting for the web processes asks for no turn, since
    // answered() wakes the loop.
    const bool more_pages = flush_page_lane(budget) == HandOver::Drained::More;
    (void)flush_bridge_lane(budget);
    LaneTurn turn;
    turn.rest = bridge_lane_rest();
    // Requests still queued need a turn of their own: after the rest, or at
    // once when the rest is over (it may have ended since the lane looked),
    // since a new request wakes the loop only when the queue was empty.
    turn.again = more || more_pages || (!bridge_queue_.empty() && turn.rest.count() == 0);
    return turn;
}

// Entry for a request that is already JSON; it joins the queued path at handle_call, where access
// is resolved.
void Runtime::handle_request(const Caller& caller, const Json& request, const Responder& respond) {
    auto call = read_bridge_call(request);
    if (!call) {
        respond(call.error());
        return;
    }
    handle_call(caller, call->command, call->args, respond);
}

void Runtime::handle_call(const Caller& caller, const std::string& command, const Json& args,
                          const Responder& respond) {
    // Decides both whether the caller may do this and what it names: a program command or a
    // registry operation. Each branch responds once, before returning, and the call context refers
    // to objects that live only that long.
    auto target = access_.resolve(caller, command, args);
    if (!target) {
        respond(target.error());
    } else if (target->command) {
        respond(target->command->run(handle(), args));
    } else {
        CallContext call{*this, caller, target->operation->name};
        respond(target->operation->run(call, args));
    }
}

std::string Runtime::page_api_script(std::string_view label, std::string_view transport) const {
    // Only the configured windows' pages get the public API, and only when the
    // configuration asks for it.
    const bool configured =
        std::any_of(config_.windows.begin(), config_.windows.end(),
                    [label](const WindowConfig& w) { return w.label == label; });
    if (!config_.global_script_api || !configured) return {};
    // The base comes first, because the service scripts add their objects to the one it sets up.
    std::string script = page_api_base(transport);
    for (const ServiceRegistration& service : services_) {
        if (const Module* module = find_module(service.name)) script += module->page_script;
    }
    return script;
}

// ---- start-up, run loop and exit -----------------------------------------------------

void Runtime::claim_instance(std::string_view scope) {
    // Does nothing for a program without a single-instance window, or on a second call.
    if (config_.single_instance_window.empty() || instance_claimed_) return;
    instance_claimed_ = true;
    // Only begun here; start_up collects the outcome. The result of the data lock is likewise
    // stored, not acted on, so a failure to lock is reported only if the program goes on to run.
    begin_instance_claim(instance_names(config_.identifier, scope));
    auto lock = lock_instance_data();
    if (lock) {
        data_lock_ = *lock;
    } else {
        data_lock_ = DataLock::Unavailable;
        data_lock_error_ = lock.error().message;
    }
}

void Runtime::activation_requested(std::string_view token) {
    expect_ui_thread("activation_requested");
    // Nobody waits for a result here, so each step is tried whether or not the one before it
    // worked.
    const std::string& label = config_.single_instance_window;
    // Before the window is made it opens shown and focused anyway.
    if (label.empty() || !has_window(label)) return;
    // As any other showing: a retry of the own page that waited for it runs.
    (void)act_on_window(label, WindowAction::Show);
    (void)act_on_window(label, WindowAction::Unminimize);
    (void)present_window(label, token);
}

Result<> Runtime::start_up() {
    if (instance_claimed_) {
        // Waited for only here, right before the first window: the claim
        // has had all of the toolkit's start to finish in.
        const InstanceClaim claim = end_instance_claim();
        startup_trace::mark("instance claimed");
        switch (instance_start(claim, data_lock_)) {
            // Both ways out return success although nothing was started: an error would make run()
            // print it and replace the exit code 0 with 1.
            case InstanceStart::Leave: exit(0); return {};
            case InstanceStart::AlreadyRuns:
                std::fprintf(stderr, "%s\n", already_runs_message(config_.product_name).c_str());
                exit(0);
                return {};
            case InstanceStart::Run: break;
        }
        // The program still starts; it only says that it cannot vouch for being the sole instance.
        if (data_lock_ == DataLock::Unavailable)
            std::fprintf(stderr, "cannot make sure that %s runs only once: %s\n",
                         config_.product_name.c_str(), data_lock_error_.c_str());
    }
    // Windows come before the setup step, so setup can already reach them by label. The first that
    // cannot be created ends the start.
    for (const WindowConfig& w : config_.windows) {
        if (!w.create_at_startup) continue;
        if (auto created = create_window(w); !created)
            return make_error(created.error().code, "error while creating window " + w.label +
                                                        ": " + created.error().message);
    }
    if (setup_) {
        // Once, whatever happens later.
        const SetupStep setup = std::exchange(setup_, nullptr);
        if (auto done = setup(handle()); !done)
            return make_error(done.error().code,
                              "error while running setup step: " + done.error().message);
    }
    startup_trace::mark("setup done");
    return {};
}

void Runtime::exit(int code) {
    exit_code_ = code;
    // Remembered apart from quit_loop, so an exit asked for before run() keeps the loop from
    // starting at all. A later call replaces the code.
    exit_requested_ = true;
    quit_loop(code);
}

int Runtime::run() {
    expect_ui_thread("App::run");
    if (!exit_requested_) {
        run_loop([this] {
            startup_trace::mark("loop running");
            if (auto started = start_up(); !started) {
                std::fprintf(stderr, "%s\n", started.error().message.c_str());
                exit(1);
            }
        });
    }
    // Also when the loop never ran, so waiting workers are released and the loop-end work is done
    // either way.
    end_of_loop();
    return exit_code_;
}

void Runtime::add_loop_end_work(std::function<void()> work) {
    expect_ui_thread("on_loop_end");
    loop_end_work_.push_back(std::move(work));
}

void Runtime::session_ending() {
    expect_ui_thread("session_ending");
    exit(0);
    // Done now instead of when the loop returns; the call at the end of run() then finds
    // loop_ended_ set and does nothing.
    end_of_loop();
}

void Runtime::end_of_loop() {
    {
        std::lock_guard lock(picks_mutex_);
        // Once: the session's end may have done it before the loop ended.
        if (loop_ended_) return;
        loop_ended_ = true;
    }
    // Nobody is left to show a dialog: waiting workers get a cancel.
    std::vector<std::shared_ptr<PendingPick>> picks;
    {
        std::lock_guard lock(picks_mutex_);
        // Answered from a copy, with the mutex free, since each woken worker takes it to remove
        // its own pick.
        picks = picks_;
    }
    for (const auto& pick : picks) pick->answer(std::nullopt);
    hand_over_.discard();
    // The list is taken out first, so work that registers more does not disturb this loop; what it
    // adds is not run.
    for (auto& work : std::exchange(loop_end_work_, {})) work();
}

}  // namespace platform
