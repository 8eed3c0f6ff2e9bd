#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/runtime.h"

namespace platform::gtk {

// Owning reference for GObjects.
struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// One FIFO of tasks handed to the UI thread, drained by one idle source with
// a time budget per dispatch so a burst never freezes the window. While
// `held()` says so, draining waits for release().
class HandOver {
public:
    explicit HandOver(std::function<bool()> held) : held_(std::move(held)) {}
    void push(std::function<void()> task);
    // UI thread: the reason for holding is gone.
    void release();

private:
    static gboolean drain(gpointer self);
    std::function<bool()> held_;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool scheduled_ = false;  // a drain is pending, or held
    bool holding_ = false;    // UI thread only
};

class GtkRuntime;

struct NativeWindow {
    GtkRuntime* runtime = nullptr;
    std::string label;
    GtkWidget* window = nullptr;  // owned by GTK's toplevel list
    GtkWidget* box = nullptr;
    GtkWidget* menu_bar = nullptr;
    WebKitWebView* web_view = nullptr;
    GtkAccelGroup* accel_group = nullptr;
};

class GtkRuntime final : public Runtime {
public:
    GtkRuntime(AppConfig config, const Builder& builder);
    ~GtkRuntime() override;

    Result<> init();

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

    WebKitWebContext* web_context() const { return context_; }

    // Test builds: navigate a window (the control socket uses it).
    Result<> navigate(std::string_view label, std::string url);

private:
    friend struct WindowCallbacks;
    NativeWindow* find(std::string_view label);
    Result<> create_window(const WindowConfig& config);
    void install_menu_bar(NativeWindow& window);
    void window_destroyed(NativeWindow* window);
    void register_local_content();
    void start_test_hook();
    static void evaluation_done(GObject* view, GAsyncResult* result, gpointer self);
    [[noreturn]] void finish(int code);

    WebKitWebContext* context_ = nullptr;  // the program's own; lives as long as the process
    GRef<GdkPixbuf> icon_;
    std::thread::id ui_thread_;
    // Script evaluations handed to web processes and not yet answered. Past a
    // limit the hand-over queue waits: flooding the web process's channel
    // only makes single evaluate calls block the UI thread.
    int evaluations_in_flight_ = 0;
    HandOver hand_over_;

    // Windows are created and destroyed on the UI thread; other threads only
    // ask whether a label exists.
    std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> windows_;
    std::mutex labels_mutex_;
    std::set<std::string, std::less<>> labels_;

    std::optional<Menu> app_menu_;
    std::atomic<bool> loop_running_{false};
    std::atomic<bool> loop_ended_{false};
    std::atomic<int> exit_code_{0};
    TestHookHandler test_hook_;
};

}  // namespace platform::gtk
