/*
 * Starts the application, runs its GTK main loop and ends the process, and carries work from other
 * threads to the UI thread. build() constructs the runtime and init() prepares GTK, the web
 * context and the icon; run() then creates the windows and runs the setup step from inside the
 * loop. Calls such as eval() made on another thread post themselves again through HandOver, which
 * an idle source drains in batches. The count of unanswered evaluations pauses that queue when it
 * grows too high. init() has to run on the thread that later runs the loop, since it records that
 * thread as the UI thread.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "gtk/gtk_runtime.h"

namespace platform {

// If init() fails, its error is returned and the runtime goes away with the local pointer. It has
// to be owned by a shared_ptr because start_test_hook() calls shared_from_this().
Result<App> Builder::build(AppConfig config) && {
    auto runtime = std::make_shared<gtk::GtkRuntime>(std::move(config), *this);
    if (auto ready = runtime->init(); !ready) return ready.error();
    return App(std::move(runtime));
}

}  // namespace platform

namespace platform::gtk {

// ---- hand-over queue -------------------------------------------------------------

void HandOver::push(std::function<void()> task) {
    bool wake = false;
    {
        // scheduled_ is tested and set under the same lock as the push, so of several concurrent
        // pushes only the one that finds it false adds an idle source. drain() clears it under
        // this lock too, once it sees an empty queue, so no task can be left without a drain.
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        if (!scheduled_) scheduled_ = wake = true;
    }
    // Below input, timers and redraws: a burst of hand-overs never delays them
    // by more than one dispatch.
    if (wake) g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &HandOver::drain, this, nullptr);
}

// Does nothing unless drain() has stopped on a hold, so evaluation_done() can call it after every
// answer below the low mark. scheduled_ is still true here, which keeps push() from adding a
// second source beside this one.
void HandOver::release() {
    if (!holding_) return;
    holding_ = false;
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &HandOver::drain, this, nullptr);
}

gboolean HandOver::drain(gpointer data) {
    // Enough to keep up with the web process, short enough that input and
    // timers get their turn between dispatches.
    constexpr gint64 kBudgetMicros = 4000;
    constexpr std::size_t kBatch = 16;
    auto* self = static_cast<HandOver*>(data);
    const gint64 deadline = g_get_monotonic_time() + kBudgetMicros;
    std::deque<std::function<void()>> batch;
    while (true) {
        // Asked once per batch, not per task, so the limit can be overshot by up to 15: with 2047
        // evaluations in flight, a batch of 16 takes the count to 2063 before the next test holds
        // the queue.
        if (self->held_()) {
            // scheduled_ stays set: pushes meanwhile wait for release().
            self->holding_ = true;
            return G_SOURCE_REMOVE;
        }
        {
            std::lock_guard lock(self->mutex_);
            if (self->queue_.empty()) {
                self->scheduled_ = false;
                return G_SOURCE_REMOVE;
            }
            // Tasks are moved out under the lock but run after it is dropped, so a task may call
            // push() itself without a deadlock. A queue of 40 is taken as 16, 16 and 8, if time
            // allows.
            const std::size_t n = std::min(kBatch, self->queue_.size());
            std::move(self->queue_.begin(), self->queue_.begin() + static_cast<long>(n),
                      std::back_inserter(batch));
            self->queue_.erase(self->queue_.begin(), self->queue_.begin() + static_cast<long>(n));
        }
        for (auto& task : batch) task();
        batch.clear();
        // The clock is read only after a whole batch, so slow tasks can overrun the budget.
        // Continuing keeps the same idle source and leaves scheduled_ set, even if the queue is
        // now empty; the next dispatch then clears it.
        if (g_get_monotonic_time() >= deadline) return G_SOURCE_CONTINUE;
    }
}

// ---- runtime -------------------------------------------------------------------

namespace {

// Enough evaluations in flight to keep a web process busy; past this many the
// hand-over queue waits until it is down to the low mark.
constexpr int kMaxEvaluationsInFlight = 2048;
// The distance to the upper mark prevents switching on every answer: a queue held at 2048 resumes
// only after 512 answers.
constexpr int kResumeEvaluationsInFlight = 1536;

}  // namespace

// The hold test reads evaluations_in_flight_ without a lock. That works because drain(), the
// counting part of eval() and evaluation_done() run on the UI thread.
GtkRuntime::GtkRuntime(AppConfig config, const Builder& builder)
    : Runtime(std::move(config), builder),
      hand_over_([this] { return evaluations_in_flight_ >= kMaxEvaluationsInFlight; }),
      test_hook_(builder.test_hook_handler()) {}

void GtkRuntime::evaluation_done(GObject* view, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<GtkRuntime*>(data);
    // The result (or error) is not wanted; finishing frees it.
    GError* error = nullptr;
    if (JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    g_clear_error(&error);
    // Failed evaluations are counted down as well. A missed decrement would stay in the count for
    // good, and enough of them would hold the queue forever.
    if (--self->evaluations_in_flight_ <= kResumeEvaluationsInFlight) self->hand_over_.release();
}

GtkRuntime::~GtkRuntime() = default;

namespace {

// Cookies, local storage and caches of the pages live in this program's own
// per-user folders, named by its identifier, so a session survives restarts
// and is never mixed with another program's. The context lives as long as
// the process.
Result<WebKitWebContext*> site_data_context(const std::string& identifier) {
    // The identifier becomes a single path component. The leading dot test also refuses ".." and
    // the slash test refuses "a/b", either of which would point somewhere other than a folder
    // directly below the user's base directories.
    if (identifier.empty() || identifier.front() == '.' ||
        identifier.find('/') != std::string::npos)
        return make_error("application identifier \"" + identifier + "\" cannot name a folder");
    char* data = g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr);
    char* cache = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr);
    char* cookies = g_build_filename(data, "cookies.sqlite", nullptr);
    GRef<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data, "base-cache-directory", cache, nullptr));
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager.get()), cookies,
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_free(cookies);
    g_free(cache);
    g_free(data);
    // The context takes its own reference to the manager, so the local one can be dropped on
    // return.
    return webkit_web_context_new_with_website_data_manager(manager.get());
}

}  // namespace

Result<> GtkRuntime::init() {
    // Until this is set, on_ui_thread() is false on every thread, because a default thread id
    // matches no running thread.
    ui_thread_ = std::this_thread::get_id();
    // Unlike gtk_init(), the check variant returns on failure instead of ending the process, so
    // build() can hand the error to its caller.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return make_error(std::string("cannot open display ") +
                          (display && *display ? display : "(DISPLAY is not set)"));
    }
    const AppConfig& cfg = config();
    // The GTK setting is shared by all windows, so a single dark window in the configuration turns
    // the whole program dark.
    const bool dark = std::any_of(cfg.windows.begin(), cfg.windows.end(),
                                  [](const WindowConfig& w) { return w.theme == Theme::Dark; });
    if (dark) {
        // Overrides the system's preference for the GTK parts and the page's
        // prefers-color-scheme alike.
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE,
                     nullptr);
    }
    g_set_application_name(cfg.product_name.c_str());

    auto context = site_data_context(cfg.identifier);
    if (!context) return context.error();
    // Has to be set before the local content and the certificates are registered; create_window()
    // later gives the same context to each view.
    context_ = *context;
    register_local_content();
    for (const PinnedCertificate& pin : cfg.pinned_certificates) {
        GError* error = nullptr;
        // A length of -1 means the PEM text is zero-terminated. A pin that cannot be parsed stops
        // the start instead of being skipped.
        GRef<GTlsCertificate> cert(g_tls_certificate_new_from_pem(pin.pem.c_str(), -1, &error));
        if (!cert) {
            std::string message = error ? error->message : "unknown error";
            g_clear_error(&error);
            return make_error("pinned certificate for " + pin.host + " is invalid: " + message);
        }
        webkit_web_context_allow_tls_certificate_for_host(context_, cert.get(), pin.host.c_str());
    }

    if (cfg.default_icon) {
        const RgbaIcon& icon = *cfg.default_icon;
        // Four bytes per pixel: a 32 by 32 icon needs exactly 4096. The pixbuf below reads that
        // many, so a shorter buffer would be read past its end.
        if (icon.rgba.size() != static_cast<std::size_t>(icon.width * icon.height * 4))
            return make_error("default window icon has the wrong size");
        // Nothing is copied here: the pixbuf reads the pixels from the configuration's buffer,
        // which must stay in place and unchanged as long as icon_ is in use.
        GBytes* raw = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
        icon_.reset(gdk_pixbuf_new_from_bytes(raw, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                              icon.height, icon.width * 4));
        g_bytes_unref(raw);
        if (icon_) gtk_window_set_default_icon(icon_.get());
    }
    return {};
}

bool GtkRuntime::on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

// Queues even when called on the UI thread, so the task never runs inside this call and keeps its
// place behind earlier ones.
void GtkRuntime::run_on_ui(std::function<void()> task) { hand_over_.push(std::move(task)); }

NativeWindow* GtkRuntime::find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

bool GtkRuntime::has_window(std::string_view label) {
    std::lock_guard lock(labels_mutex_);
    return labels_.contains(label);
}

// Off the UI thread, success means only that the script was queued; the window may be gone when
// its turn comes, and that later error is dropped. On the UI thread the script skips the queue and
// can overtake scripts still waiting there.
Result<> GtkRuntime::eval(std::string_view label, std::string script) {
    if (!on_ui_thread()) {
        if (!has_window(label)) return make_error("no window labelled " + std::string(label));
        run_on_ui([this, label = std::string(label), script = std::move(script)]() mutable {
            (void)eval(label, std::move(script));
        });
        return {};
    }
    NativeWindow* window = find(label);
    if (!window || !window->web_view) return make_error("no window labelled " + std::string(label));
    ++evaluations_in_flight_;
    webkit_web_view_evaluate_javascript(window->web_view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, &GtkRuntime::evaluation_done, this);
    return {};
}

// Off the UI thread the label is not checked, so an unknown one is reported only to callers on the
// UI thread.
Result<> GtkRuntime::navigate(std::string_view label, std::string url) {
    if (!on_ui_thread()) {
        run_on_ui([this, label = std::string(label), url = std::move(url)]() mutable {
            (void)navigate(label, std::move(url));
        });
        return {};
    }
    NativeWindow* window = find(label);
    if (!window) return make_error("no window labelled " + std::string(label));
    webkit_web_view_load_uri(window->web_view, url.c_str());
    return {};
}

Result<> GtkRuntime::window_op(std::string_view label, WindowOp op) {
    if (!on_ui_thread()) {
        if (!has_window(label)) return make_error("no window labelled " + std::string(label));
        run_on_ui([this, label = std::string(label), op] { (void)window_op(label, op); });
        return {};
    }
    NativeWindow* window = find(label);
    if (!window) return make_error("no window labelled " + std::string(label));
    GtkWindow* w = GTK_WINDOW(window->window);
    switch (op) {
        case WindowOp::Show: gtk_widget_show(window->window); break;
        case WindowOp::Hide: gtk_widget_hide(window->window); break;
        case WindowOp::Unminimize: gtk_window_deiconify(w); break;
        case WindowOp::Focus: gtk_window_present(w); break;
    }
    return {};
}

Result<bool> GtkRuntime::is_visible(std::string_view label) {
    NativeWindow* window = find(label);
    if (!window) return make_error("no window labelled " + std::string(label));
    // A minimised window is still mapped as far as GTK is concerned.
    return static_cast<bool>(gtk_widget_get_visible(window->window));
}

void GtkRuntime::exit(int code) {
    // Stored before the loop is told to quit, because run() reads it once gtk_main() returns.
    exit_code_ = code;
    // Without a running loop there is nothing to quit, so the process ends here and the call does
    // not return.
    if (loop_ended_ || !loop_running_) finish(code);
    if (on_ui_thread()) {
        gtk_main_quit();
    } else {
        // The quit takes its turn in the queue, so tasks handed over earlier run first.
        run_on_ui([] { gtk_main_quit(); });
    }
}

void GtkRuntime::finish(int code) {
    // _exit() does not flush stdio, so buffered output would be lost without this.
    std::fflush(nullptr);
    // Detached worker threads may still hold handles; ending here, without
    // static destructors, keeps them from racing a half-torn-down process.
    ::_exit(code);
}

void GtkRuntime::run() {
    // Startup runs inside the loop, at a higher priority than the hand-over queue, so tasks queued
    // before the loop began find the startup windows already created. The setup step comes after
    // the windows for the same reason.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<GtkRuntime*>(data);
            for (const WindowConfig& w : self->config().windows) {
                if (!w.create_at_startup) continue;
                if (auto created = self->create_window(w); !created) {
                    std::fprintf(stderr, "error while creating window %s: %s\n", w.label.c_str(),
                                 created.error().message.c_str());
                    self->finish(1);
                }
            }
            if (auto setup = self->run_setup(); !setup) {
                std::fprintf(stderr, "error while running setup step: %s\n",
                             setup.error().message.c_str());
                self->finish(1);
            }
            self->start_test_hook();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
    loop_ended_ = true;
    finish(exit_code_);
}

}  // namespace platform::gtk
