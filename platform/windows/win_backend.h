#pragma once

// The Win32 backend: windows, the application menu as a menu bar with
// accelerators, the tray icon, the folder dialog and the Run-key login item,
// with a message loop that drains the runtime's lanes.
//
// Each window's page is a WebView2 web view (win_webview.cpp), whose loader
// is loaded at run time; without it, or without the runtime, the program
// says so once and ends.

#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "windows/win_handles.h"

// The SDK's interfaces, declared by WebView2.h (COM interfaces are structs).
struct ICoreWebView2Environment;
struct ICoreWebView2Controller;
struct ICoreWebView2WebResourceRequestedEventArgs;
struct ICoreWebView2ProcessFailedEventArgs;

namespace platform::windows_backend {

class TrayIcon;

// Menu items by command id, for WM_COMMAND and TrackPopupMenuEx. Ids are
// given out from `first` upwards each time a menu is built.
class CommandIds {
public:
    struct Entry {
        std::string id;
        bool check = false;
    };
    explicit CommandIds(UINT first) : first_(first) {}
    UINT add(std::string id, bool check = false) {
        entries_.push_back({std::move(id), check});
        return first_ + static_cast<UINT>(entries_.size() - 1);
    }
    const Entry* find(UINT command) const {
        if (command < first_ || command - first_ >= entries_.size()) return nullptr;
        return &entries_[command - first_];
    }
    void clear() { entries_.clear(); }
    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            f(first_ + static_cast<UINT>(i), entries_[i]);
    }

private:
    UINT first_;
    std::vector<Entry> entries_;
};

// The menu entries as a Win32 menu, with their shortcuts (win_menu.cpp): each
// item gets a command id from `ids`, an item's accelerator is shown after a
// tab and, when `shortcuts` is given and Win32 can carry it, added there.
void append_menu_entries(HMENU menu, const std::vector<MenuEntry>& entries, CommandIds& ids,
                         std::vector<ACCEL>* shortcuts, std::vector<WORD>* page_first = nullptr);

// An icon made from straight RGBA pixels, at `size` pixels square.
IconHandle make_icon(const RgbaIcon& image, int size);

class WinBackend;

// The web view's parts (win_webview.h); only win_webview.cpp sees the SDK.
struct WebViewHost;
struct WebViewState;
struct WebViewEnvironment;
struct WebViewHostDeleter {
    void operator()(WebViewHost* host) const;
};
struct WebViewEnvironmentDeleter {
    void operator()(WebViewEnvironment* environment) const;
};

// A window's native side.
struct NativeWindow {
    WinBackend* backend = nullptr;
    std::string label;
    WindowHandle hwnd;
    AcceleratorHandle shortcuts;  // the menu bar's accelerators
    // Commands of those whose keys the page gets first while it is editing
    // (MenuItem::page_first_when_editing).
    std::vector<WORD> page_first;
    // The configured limits, in pixels at 96 dpi.
    std::optional<int> min_width, min_height, max_width, max_height;
    bool closable = true;
    bool fullscreen = false;
    bool dark = false;
    std::unique_ptr<WebViewHost, WebViewHostDeleter> web;  // from the first controller on
};

class WinBackend final : public Runtime {
public:
    WinBackend(AppConfig config, const Builder& builder);
    ~WinBackend() override;

    Result<> init();

    Result<> create_window(const WindowConfig& config) override;
    Result<> window_action(std::string_view label, WindowAction action) override;
    Result<WindowState> window_state(std::string_view label) override;
    Result<WindowGeometry> window_geometry(std::string_view label) override;
    Result<std::optional<MonitorInfo>> window_monitor(std::string_view label) override;
    std::vector<MonitorInfo> monitors() override;
    std::optional<MonitorInfo> primary_monitor() override;
    std::optional<MonitorInfo> monitor_at(Point point) override;
    Point cursor_position() override;
    Theme theme() override;
    Result<> evaluate(std::string_view label, const std::string& script) override;
    Result<> deliver(std::string_view label, const std::string& script,
                     std::size_t messages) override;
    Result<> navigate(std::string_view label, const std::string& url) override;
    Result<> show_own_page(std::string_view label, const std::string& html,
                           const std::string& failed_url) override;
    Result<> reload(std::string_view label) override;
    Result<> restart_page(std::string_view label, const std::string& url) override;
    Result<> toggle_devtools(std::string_view label) override;
    Result<> paste(std::string_view label) override;
    Result<> show_app_menu(const Menu& menu) override;
    void show_folder_dialog(std::function<void(std::optional<std::string>)> done) override;
    Result<std::string> known_folder(KnownFolder folder) override;
    LoginItems* login_items() override;
    Result<> create_tray_icon(const TrayIconSpec& spec) override;
    Result<> set_tray_item_checked(const std::string& tray_id, const std::string& item_id,
                                   bool checked) override;
    void begin_instance_claim(const InstanceNames& names) override;
    InstanceClaim end_instance_claim() override { return instance_claim_; }

    // The message-only window the hand-over wakes; for tests that count what
    // reaches its queue.
    HWND wake_window() const { return wake_.get(); }
    // Messages to the wake window.
    static constexpr UINT kWakeMessage = WM_APP + 1;
    static constexpr UINT kReadyMessage = WM_APP + 2;
    static constexpr UINT kQuitMessage = WM_APP + 3;
    static constexpr UINT kDialogMessage = WM_APP + 4;
    // From a later launch of the program: show yourself.
    static constexpr UINT kActivateMessage = WM_APP + 5;

protected:
    void wake_hand_over() override;
    void quit_loop(int code) override;
    void run_loop(std::function<void()> ready) override;
    void run_after(std::chrono::milliseconds delay, std::function<void()> task) override;

private:
    friend struct WindowProcs;
    NativeWindow* find(std::string_view label);
    NativeWindow* find(HWND hwnd);
    void run_lanes();
    void run_lanes_from_modal_loop();
    bool translate_shortcut(MSG& msg);
    void install_menu_bar(NativeWindow& window, const Menu& menu);
    void open_folder_dialog();
    Result<> init_services();
    LRESULT window_message(NativeWindow& window, UINT message, WPARAM wparam, LPARAM lparam);
    void window_destroyed(NativeWindow& window);
    void apply_theme(NativeWindow& window);

    // ---- the web view (win_webview.cpp) ----
    // Loads the loader, checks for a runtime and starts making the
    // environment; an error says what is missing.
    Result<> start_web_view();
    // Shows the one message box that says why there is no page; its text.
    // The caller ends the run with a non-zero code.
    std::string web_view_failed(const std::string& why);
    void environment_ready(HRESULT result, ICoreWebView2Environment* environment);
    void create_web_view(NativeWindow& window);
    void controller_ready(const std::string& label, HRESULT result,
                          ICoreWebView2Controller* controller);
    void fit_web_view(NativeWindow& window);
    void close_web_view(NativeWindow& window);
    bool web_view_shortcut(NativeWindow& window, UINT key);
    void apply_web_view_theme(NativeWindow& window);
    void serve_local_content(ICoreWebView2WebResourceRequestedEventArgs* args);
    // One of the engine's processes failed: a report for core by kind.
    void process_failed(const std::string& label, const std::shared_ptr<WebViewState>& state,
                        ICoreWebView2ProcessFailedEventArgs* args);
    // The page messages the window's document has in flight count as
    // answered: it is given up and will never answer them.
    void settle_deliveries(NativeWindow& window);
    // Starts making the window's web view again, in the same window, after
    // the engine closed it; the environment too when its browser process
    // ended. Nothing when it is already being made.
    void remake_web_view(NativeWindow& window);
    Result<> start_environment();
    // The user's session ends (WM_ENDSESSION): everything the end of the run
    // does is done before the system ends the process.
    void end_session();

    bool com_ready_ = false;
    bool dark_override_ = false;  // a window asked for the dark theme
    GdiHandle dark_brush_;
    WindowHandle wake_;
    // A wake-up is in the queue: the next one is not posted until the loop
    // has taken it, however many threads hand work over meanwhile.
    std::atomic<bool> wake_posted_{false};
    std::atomic<bool> quitting_{false};  // the loop is ending
    bool draining_ = false;              // UI thread: the lanes are being run
    bool more_work_ = false;             // UI thread: a lane stopped at its budget
    // UI thread: tasks waiting for their timer on the wake window, by id.
    std::map<UINT_PTR, std::function<void()>> timers_;
    UINT_PTR next_timer_ = 0x100;
    std::function<void()> ready_;

    IconHandle big_icon_;
    IconHandle small_icon_;
    std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> windows_;
    CommandIds app_commands_{1000};

    // Folder dialogs asked for and not yet shown, in order.
    std::vector<std::function<void(std::optional<std::string>)>> dialog_requests_;
    bool dialog_open_ = false;
    std::string last_folder_;

    std::unique_ptr<LoginItems> login_items_;
    std::map<std::string, std::unique_ptr<TrayIcon>, std::less<>> trays_;

    // The session's one instance: held while this one runs, and the wake
    // window carries its name for later launches to find.
    KernelHandle instance_mutex_;
    std::wstring instance_name_;
    InstanceClaim instance_claim_ = InstanceClaim::Alone;

    std::unique_ptr<WebViewEnvironment, WebViewEnvironmentDeleter> web_;
    // Completions the web view calls after the backend is gone find this expired.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    bool web_failed_ = false;
};

}  // namespace platform::windows_backend
