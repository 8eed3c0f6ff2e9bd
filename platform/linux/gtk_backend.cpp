#include "linux/gtk_backend.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <malloc.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <future>

#include "linux/session_bus.h"
#include "platform/startup_trace.h"

#ifdef KESTROVA_TEST_BUILD
#include "platform/test_settings.h"
#endif

namespace platform {

Result<App> Builder::build(AppConfig config) && {
    if (auto valid = Runtime::check(config, *this); !valid) return valid.error();
    auto backend = std::make_shared<linux_backend::GtkBackend>(std::move(config), *this);
    if (auto ready = backend->init(); !ready) return ready.error();
    return App(std::move(backend));
}

}  // namespace platform

namespace platform::linux_backend {

namespace {

constexpr auto kDrainBudget = std::chrono::microseconds(4000);
constexpr int kKeepFreedBytes = 256 << 20;

// Cookies, local storage and caches of the pages live in this program's own
// per-user folders, named by its identifier, so a session survives restarts
// and is never mixed with another program's. A cache folder that cannot be
// written is left alone: the Cache API and the HTTP cache fail there, and the
// page with them.
GRef<WebKitWebContext> site_data_context(const SiteFolderPaths& folders,
                                         const SiteFoldersPlan& plan, bool spare_cache_usable) {
    const bool spare = !plan.use_cache_folder && spare_cache_usable;
    const std::string& cache = spare ? folders.spare_cache : folders.cache;
    GText cookies(g_build_filename(folders.data.c_str(), "cookies.sqlite", nullptr));
    GRef<WebKitWebsiteDataManager> manager(
        webkit_website_data_manager_new("base-data-directory", folders.data.c_str(),
                                        "base-cache-directory", cache.c_str(), nullptr));
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager.get()), cookies.get(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    GRef<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(manager.get()));
    // With nowhere to keep them, no caches at all rather than ones that fail
    // at every write.
    if (!plan.use_cache_folder && !spare)
        webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

struct Delivery {
    GtkBackend* backend;
    std::size_t messages;
};

#ifdef KESTROVA_TEST_BUILD
struct ReadCertificate {
    GRef<GTlsCertificate> cert;
    std::string error;  // why there is none
};

// The pinned certificates, read from their PEM text. The first read loads and
// starts the TLS library, tens of milliseconds that need no display: done on a
// thread of its own while GTK starts.
std::future<std::vector<ReadCertificate>> read_certificates(
    const std::vector<PinnedCertificate>& pins) {
    std::vector<std::string> pems;
    for (const PinnedCertificate& pin : pins) pems.push_back(pin.pem);
    return std::async(std::launch::async, [pems = std::move(pems)] {
        std::vector<ReadCertificate> read;
        for (const std::string& pem : pems) {
            GErrorPtr error;
            ReadCertificate one{
                GRef<GTlsCertificate>(g_tls_certificate_new_from_pem(pem.c_str(), -1, error.out())),
                {}};
            if (!one.cert) one.error = message_of(error);
            read.push_back(std::move(one));
        }
        return read;
    });
}
#endif

// Asks the network process to look up the host of every http(s) page a
// window opens on at start-up, so the answer is there when the web process,
// still starting, asks for the page.
void prefetch_hosts(WebKitWebContext* context, const std::vector<WindowConfig>& windows) {
    for (const WindowConfig& w : windows) {
        if (!w.create_at_startup || w.url.empty()) continue;
        GUri* uri = g_uri_parse(w.url.c_str(), G_URI_FLAGS_NONE, nullptr);
        if (!uri) continue;
        const char* scheme = g_uri_get_scheme(uri);
        const char* host = g_uri_get_host(uri);
        if (host && *host && scheme &&
            (std::string_view(scheme) == "https" || std::string_view(scheme) == "http"))
            webkit_web_context_prefetch_dns(context, host);
        g_uri_unref(uri);
    }
}

}  // namespace

GtkBackend::GtkBackend(AppConfig config, const Builder& builder)
    : Runtime(std::move(config), builder) {}

GtkBackend::~GtkBackend() {
    // Its report is handed over through the loop's sources, which go next.
    data_watch_.reset();
    // Their sources carry this backend too: removed here, not below.
    signal_sources_.clear();
    // A drain or a rest of the bridge lane still queued on the default
    // context would otherwise run on this backend in whatever loop runs next.
    while (g_source_remove_by_user_data(this)) {
    }
}

Result<> GtkBackend::init() {
    // Page messages are allocated by the threads that post them and freed on
    // the UI thread once delivered, oldest first. Left at its defaults, the
    // allocator settles that in lumps inside single free() calls on the UI
    // thread: at a burst's end handing tens of megabytes back to the system
    // (40-60 ms each here). Memory freed is kept for the next burst instead;
    // fast bins go once the first page is up (settle_allocator).
    mallopt(M_TRIM_THRESHOLD, kKeepFreedBytes);
    // Before anything looks for a bus: GTK, the instance's claim, and the
    // web processes, which get this environment.
    settle_bus_address();
    // A signal to end (a logout, kill, Ctrl+C in a terminal) ends the run as
    // Quit does, so that the web processes keep what the pages wrote.
    // Handled from the loop: a signal before it runs ends the run as soon
    // as it does.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        signal_sources_.emplace_back(g_unix_signal_add(
            signal,
            [](gpointer self) -> gboolean {
                static_cast<GtkBackend*>(self)->end_requested();
                return G_SOURCE_CONTINUE;
            },
            this));
    // Before GTK starts, which takes this launch's startup id out of the
    // environment, and so that the bus's round trips overlap GTK's start.
    claim_instance();
    const AppConfig& cfg = config();
    auto folders = site_folder_paths(cfg.identifier);
    if (!folders) return folders.error();
    // A few system calls that may wait for the disk: on a thread of their
    // own while GTK starts.
    std::future<ProbedFolders> probing = std::async(std::launch::async, [paths = *folders] {
        ProbedFolders probed = probe_site_folders(paths);
        startup_trace::mark("site folders written (own thread)");
        return probed;
    });
#ifdef KESTROVA_TEST_BUILD
    // Test builds trust the fixture's certificates.
    const std::vector<PinnedCertificate>& pins = test_settings().pinned_certificates;
    std::future<std::vector<ReadCertificate>> certificates;
    if (!pins.empty()) certificates = read_certificates(pins);
#endif
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return make_error(ErrorCode::Unavailable,
                          std::string("cannot open display ") +
                              (display && *display ? display : "(DISPLAY is not set)"));
    }
    startup_trace::mark("gtk init");
    // A launch that already knows its instance runs elsewhere makes no web
    // context (whose network process would start for nothing): start-up
    // ends it before any window. Only asked, never waited for here.
    if (instance_leaves(instance_ ? instance_->settled() : std::nullopt)) return {};
    // Applied once the first page is on its way (apply_dark_theme).
    dark_pending_ = std::any_of(cfg.windows.begin(), cfg.windows.end(),
                                [](const WindowConfig& w) { return w.theme == Theme::Dark; });
    g_set_application_name(cfg.product_name.c_str());

    const ProbedFolders probed = probing.get();
    startup_trace::mark("site folders ready");
    const SiteFoldersPlan plan = site_folders_probed(probed.probe);
    // The network process starts here, for the prefetch; its bus would end
    // it when the session bus goes (session_bus.h). The instance's claim has
    // all but always connected by now: GTK's start takes longer.
    if (instance_) instance_->wait_connected();
    {
        const BusHiddenFromChildren hidden;
        context_ = site_data_context(*folders, plan, probed.spare_cache_usable);
        startup_trace::mark("site data");
        prefetch_hosts(context_.get(), cfg.windows);
    }
    if (plan.watch_data_folder) {
        data_watch_ =
            std::make_unique<DataFolderWatch>(folders->data, [this](UnwritableFolder problem) {
                run_on_ui(
                    [this, problem = std::move(problem)] { data_folder_unwritable(problem); });
            });
    }
    register_local_content();
#ifdef KESTROVA_TEST_BUILD
    if (certificates.valid()) {
        std::vector<ReadCertificate> read = certificates.get();
        for (std::size_t i = 0; i < read.size(); ++i) {
            const PinnedCertificate& pin = pins[i];
            if (!read[i].cert)
                return make_error(
                    ErrorCode::InvalidArguments,
                    "pinned certificate for " + pin.host + " is invalid: " + read[i].error);
            webkit_web_context_allow_tls_certificate_for_host(context_.get(), read[i].cert.get(),
                                                              pin.host.c_str());
            pins_.emplace_back(pin.host, std::move(read[i].cert));
        }
    }
#endif
    startup_trace::mark("web context");

    if (cfg.default_icon) {
        const RgbaIcon& icon = *cfg.default_icon;
        if (icon.rgba.size() != static_cast<std::size_t>(icon.width * icon.height * 4))
            return make_error(ErrorCode::InvalidArguments,
                              "default window icon has the wrong size");
        const GBytesRef raw(g_bytes_new_static(icon.rgba.data(), icon.rgba.size()));
        icon_.reset(gdk_pixbuf_new_from_bytes(raw.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                              icon.height, icon.width * 4));
        if (icon_) gtk_window_set_default_icon(icon_.get());
    }
    return init_services();
}

// ---- one instance per session ----------------------------------------------------

void GtkBackend::begin_instance_claim(const InstanceNames& names) {
    // The launcher's token for this launch: Wayland's activation token, or
    // the X11 startup id. The instance that shows itself uses it.
    std::string token;
    for (const char* variable : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        if (const char* value = std::getenv(variable); value && *value) {
            token = value;
            break;
        }
    }
    instance_ = std::make_unique<SessionBusInstance>(
        names, std::move(token), [this](std::string later) { activation_requested(later); });
}

InstanceClaim GtkBackend::end_instance_claim() {
    return instance_ ? instance_->outcome() : InstanceClaim::Alone;
}

Result<DataLock> GtkBackend::lock_instance_data() {
    // The folder the web context keeps the pages' data in.
    auto folders = site_folder_paths(config().identifier);
    if (!folders) return folders.error();
    return lock_folder(folders->data, data_lock_);
}

void GtkBackend::settle_allocator() {
    // With fast bins, freeing the chunks of a long burst of page messages
    // merges tens of thousands of them at once inside a single free() on the
    // UI thread; without, each free merges its own. Not before the first page
    // is up: start-up allocates a great many small blocks, and without fast
    // bins building the web context alone takes a fifth longer.
    if (allocator_settled_) return;
    allocator_settled_ = true;
    mallopt(M_MXFAST, 0);
}

// ---- hand-over and loop ----------------------------------------------------------

void GtkBackend::wake_hand_over() {
    // One drain at a time, however many lanes and threads ask: two pending
    // drains would run back to back in one turn of the loop, each with a
    // full budget, and input and timers would wait for all of them.
    if (drain_pending_.exchange(true)) return;
    // Below input, timers and redraws: a burst of hand-overs never delays them
    // by more than one dispatch.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &GtkBackend::drain, this, nullptr);
}

gboolean GtkBackend::drain(gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    // From here on a wake-up asks for another dispatch: what it announces may
    // come after the lanes below have looked.
    self->drain_pending_ = false;
    // The hand-over first: dialogs, window requests and exit never wait
    // behind page messages, however many are queued or unanswered. The
    // bridge lane's rest ends with a timer, not the next idle turn: the loop
    // sleeps meanwhile rather than spinning through it.
    const LaneTurn turn = self->run_lane_turn(kDrainBudget);
    if (turn.rest.count() > 0 && !self->bridge_resting_) {
        self->bridge_resting_ = true;
        g_timeout_add_full(
            G_PRIORITY_DEFAULT_IDLE, static_cast<guint>(turn.rest.count()),
            [](gpointer backend) -> gboolean {
                auto* resting = static_cast<GtkBackend*>(backend);
                resting->bridge_resting_ = false;
                resting->wake_hand_over();
                return G_SOURCE_REMOVE;
            },
            self, nullptr);
    }
    if (!turn.again) return G_SOURCE_REMOVE;
    // Go on, unless a wake-up meanwhile has already asked for the next turn.
    return self->drain_pending_.exchange(true) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

void GtkBackend::evaluation_done(GObject* view, GAsyncResult* result, gpointer) {
    startup_trace::mark("first evaluation done");
    // The result (or error) is not wanted; finishing frees it.
    GErrorPtr error;
    const GRef<JSCValue> value(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
}

void GtkBackend::delivery_done(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
    // Called for deliveries to a process that ended too (WebKit 2.50 calls
    // them with an error before it tells that the process ended), so that
    // the lane's count of messages in flight comes back down by itself.
    evaluation_done(view, result, nullptr);
    delivery->backend->deliveries_answered(delivery->messages);
}

void GtkBackend::quit_loop(int) {
    // Ahead of handed-over work: an exit never waits behind a backlog. Safe
    // from any thread; before the loop runs it takes effect once it does.
    // The request is this backend's: one made after its loop has ended (a
    // worker that was still waiting on a dialog) must not end the loop of
    // whatever runs on the default context next.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            const auto& live = *static_cast<std::shared_ptr<std::atomic<bool>>*>(data);
            if (*live && gtk_main_level() > 0) gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<std::atomic<bool>>(loop_live_),
        [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(data); });
}

void GtkBackend::apply_dark_theme() {
    if (!dark_pending_) return;
    dark_pending_ = false;
    // Overrides the system's preference for the GTK parts and the page's
    // prefers-color-scheme alike. GTK parses the theme's dark variant anew
    // here, about as long as its own start takes: called just after the first
    // navigation has gone out, that happens while the web process starts. No
    // window is painted yet and no page has a document: a web view passes the
    // change on to its page ahead of the response.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    startup_trace::mark("dark theme");
}

void GtkBackend::run_loop(std::function<void()> ready) {
    // Without a window at start-up the theme is still dark from then on.
    auto* task = new std::function<void()>([this, ready = std::move(ready)] {
        ready();
        apply_dark_theme();
        // Behind everything start-up queued: the first page's load first.
        g_idle_add_full(
            G_PRIORITY_LOW,
            [](gpointer self) -> gboolean {
                static_cast<GtkBackend*>(self)->watch_network();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    });
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    gtk_main();
    *loop_live_ = false;
}

namespace {

struct Timer {
    std::shared_ptr<std::atomic<bool>> live;
    std::function<void()> task;
};

}  // namespace

void GtkBackend::run_after(std::chrono::milliseconds delay, std::function<void()> task) {
    expect_ui_thread("run_after");
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(0, delay.count())),
        [](gpointer data) -> gboolean {
            auto* timer = static_cast<Timer*>(data);
            if (*timer->live) timer->task();
            return G_SOURCE_REMOVE;
        },
        new Timer{loop_live_, std::move(task)},
        [](gpointer data) { delete static_cast<Timer*>(data); });
}

void GtkBackend::watch_network() {
    if (network_changed_) return;
    GNetworkMonitor* monitor = g_network_monitor_get_default();
    if (!monitor) return;
    network_changed_ = connect(
        monitor, "network-changed",
        +[](GNetworkMonitor*, gboolean available, gpointer self) {
            if (available) static_cast<GtkBackend*>(self)->network_available();
        },
        this);
}

// ---- windows ---------------------------------------------------------------------

NativeWindow* GtkBackend::find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

Result<> GtkBackend::evaluate(std::string_view label, const std::string& script) {
    expect_ui_thread("evaluate");
    NativeWindow* window = find(label);
    if (!window) return no_window(label);
    startup_trace::mark("first evaluation sent");
    webkit_web_view_evaluate_javascript(window->web_view.get(), script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, &GtkBackend::evaluation_done, this);
    return {};
}

Result<> GtkBackend::deliver(std::string_view label, const std::string& script,
                             std::size_t messages) {
    expect_ui_thread("deliver");
    NativeWindow* window = find(label);
    if (!window) return no_window(label);
    webkit_web_view_evaluate_javascript(
        window->web_view.get(), script.data(), static_cast<gssize>(script.size()), kBridgeWorld,
        nullptr, nullptr, &GtkBackend::delivery_done, new Delivery{this, messages});
    return {};
}

Result<> GtkBackend::navigate(std::string_view label, const std::string& url) {
    expect_ui_thread("navigate");
    NativeWindow* window = find(label);
    if (!window) return no_window(label);
    webkit_web_view_load_uri(window->web_view.get(), url.c_str());
    return {};
}

Result<> GtkBackend::show_own_page(std::string_view label, const std::string& html,
                                   const std::string& failed_url) {
    expect_ui_thread("show_own_page");
    NativeWindow* window = find(label);
    if (!window) return no_window(label);
    // As the engine's own error page: the failed address is the document's,
    // and the back-forward list and a reload treat it as that address.
    window->own_page_loading = true;
    webkit_web_view_load_alternate_html(window->web_view.get(), html.c_str(), failed_url.c_str(),
                                        nullptr);
    return {};
}

#ifdef KESTROVA_TEST_BUILD
bool GtkBackend::renew_pins(const char* uri) {
    GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
    if (!parsed) return false;
    const char* host = g_uri_get_host(parsed);
    const bool pinned = host && std::any_of(pins_.begin(), pins_.end(),
                                            [host](const auto& pin) { return pin.first == host; });
    g_uri_unref(parsed);
    if (!pinned) return false;
    for (const auto& [pin_host, cert] : pins_)
        webkit_web_context_allow_tls_certificate_for_host(context_.get(), cert.get(),
                                                          pin_host.c_str());
    return true;
}
#endif

Result<> GtkBackend::reload(std::string_view label) {
    expect_ui_thread("reload");
    NativeWindow* window = find(label);
    if (!window) return no_window(label);
    webkit_web_view_reload(window->web_view.get());
    return {};
}

Result<> GtkBackend::window_action(std::string_view label, WindowAction action) {
    expect_ui_thread("window_action");
    NativeWindow* window = find(label);
    if (!window) return no_window(label);
    GtkWindow* w = GTK_WINDOW(window->window.get());
    switch (action) {
        case WindowAction::Show: gtk_widget_show(window->window.get()); break;
        case WindowAction::Hide: gtk_widget_hide(window->window.get()); break;
        case WindowAction::Unminimize: gtk_window_deiconify(w); break;
        case WindowAction::Focus: gtk_window_present(w); break;
        case WindowAction::ToggleMaximize:
            if (gtk_window_is_maximized(w))
                gtk_window_unmaximize(w);
            else
                gtk_window_maximize(w);
            break;
    }
    return {};
}

namespace {

// The user's time of the launch an X11 startup id carries ("..._TIME<n>").
guint32 time_of_startup_id(std::string_view token) {
    const std::size_t at = token.rfind("_TIME");
    if (at == std::string_view::npos) return GDK_CURRENT_TIME;
    guint32 time = 0;
    const std::string_view digits = token.substr(at + 5);
    for (const char c : digits) {
        if (c < '0' || c > '9' || time > (G_MAXUINT32 - 9) / 10) return GDK_CURRENT_TIME;
        time = time * 10 + static_cast<guint32>(c - '0');
    }
    return digits.empty() ? GDK_CURRENT_TIME : time;
}

}  // namespace

Result<> GtkBackend::present_window(std::string_view label, std::string_view token) {
    expect_ui_thread("present_window");
    NativeWindow* window = find(label);
    if (!window) return no_window(label);
    GtkWindow* w = GTK_WINDOW(window->window.get());
    guint32 time = GDK_CURRENT_TIME;
    if (!token.empty()) {
        // Ends the launcher's startup notification and, on Wayland, hands the
        // token to the compositor, which then lets this window take focus.
        gtk_window_set_startup_id(w, std::string(token).c_str());
        time = time_of_startup_id(token);
    }
    // Without the launch's own time, now as the X server counts it: a window
    // manager refuses focus asked for at a time before the user's last input,
    // which is what GTK would take.
    GdkWindow* native = gtk_widget_get_window(window->window.get());
    if (time == GDK_CURRENT_TIME && native && GDK_IS_X11_WINDOW(native))
        time = gdk_x11_get_server_time(native);
    gtk_window_present_with_time(w, time);
    return {};
}

Result<> GtkBackend::toggle_devtools(std::string_view label) {
    expect_ui_thread("toggle_devtools");
    NativeWindow* window = find(label);
    if (!window) return no_window(label);
    WebKitWebView* view = window->web_view.get();
    if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)))
        return make_error(ErrorCode::Unavailable, "developer tools are not enabled in this build");
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector))
        webkit_web_inspector_close(inspector);
    else
        webkit_web_inspector_show(inspector);
    return {};
}

}  // namespace platform::linux_backend
