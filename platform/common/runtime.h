#pragma once

// What every backend shares: the configuration, the command table, the
// services, listeners, event fan-out and bridge dispatch. A backend derives
// from Runtime and supplies the native side.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace platform {

enum class WindowOp { Show, Hide, Unminimize, Focus };

using Responder = std::function<void(Result<Json>)>;

class Runtime : public std::enable_shared_from_this<Runtime> {
public:
    Runtime(AppConfig config, const Builder& builder);
    virtual ~Runtime() = default;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    const AppConfig& config() const { return config_; }
    AppHandle handle() { return AppHandle(shared_from_this()); }

    // ---- native side, supplied by the backend ----

    // Any thread.
    virtual bool has_window(std::string_view label) = 0;
    virtual Result<> eval(std::string_view label, std::string script) = 0;
    virtual Result<> window_op(std::string_view label, WindowOp op) = 0;
    virtual void exit(int code) = 0;
    // Runs `task` on the UI thread, after every task handed over before it.
    virtual void run_on_ui(std::function<void()> task) = 0;
    virtual bool on_ui_thread() const = 0;

    // UI thread.
    virtual Result<bool> is_visible(std::string_view label) = 0;
    virtual Result<std::optional<Menu>> set_app_menu(Menu menu) = 0;
    // Built-in window and web-view operations for page script.
    virtual Result<Json> window_query(std::string_view label, std::string_view op,
                                      const Json& args) = 0;
    // Worker threads only; blocks until the dialog closes.
    virtual Result<std::optional<std::string>> pick_folder() = 0;

    [[noreturn]] virtual void run() = 0;

    // ---- shared ----

    bool has_service(ServiceKind kind) const;
    const std::vector<ServiceRegistration>& services() const { return services_; }
    const std::vector<std::string>& registrations() const { return registrations_; }

    void add_window_listener(std::string_view label, std::function<void(WindowEvent&)> handler);
    // UI thread. Returns true when a listener prevented a close request.
    bool dispatch_window_event(std::string_view label, WindowEvent& event);

    void add_menu_listener(MenuListener listener);
    void dispatch_menu_event(const std::string& id);  // UI thread

    Result<> emit(std::string_view event, const Json& payload);
    std::uint64_t listen(std::string event, EventListener listener);
    void unlisten(std::uint64_t id);

    // A page call through the script bridge, UI thread. `respond` is called
    // exactly once, possibly later.
    void handle_call(const Caller& caller, const std::string& command, const Json& args,
                     const Responder& respond);
    // The window's document went away: its script listeners with it.
    void page_reset(std::string_view label);

    // The scripts every top-level page of `label` gets: the relay for the
    // bridge world and the page-side API for the page's own world.
    std::string page_api_script(std::string_view label) const;

    // Runs the setup step once; the backend calls it after creating the
    // start-up windows.
    Result<> run_setup();

    bool is_local_origin(std::string_view origin) const { return origin == kLocalOrigin; }

private:
    Result<Json> run_builtin(const Caller& caller, const std::string& op, const Json& args);
    Result<Json> event_op(const Caller& caller, const std::string& op, const Json& args);

    AppConfig config_;
    std::vector<ServiceRegistration> services_;
    std::vector<std::string> registrations_;
    CommandTable commands_;
    SetupStep setup_;
    bool setup_done_ = false;

    std::map<std::string, std::vector<std::function<void(WindowEvent&)>>, std::less<>>
        window_listeners_;
    std::vector<MenuListener> menu_listeners_;

    struct NativeListener {
        std::uint64_t id;
        std::string event;
        EventListener run;
    };
    struct ScriptListener {
        std::uint64_t id;
        std::string window;
        std::string event;
    };
    std::mutex listeners_mutex_;
    std::vector<NativeListener> native_listeners_;
    std::vector<ScriptListener> script_listeners_;
    std::atomic<std::uint64_t> next_listener_id_{1};
};

}  // namespace platform
