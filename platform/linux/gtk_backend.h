#pragma once

// The GTK 3 + WebKitGTK backend.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "linux/bus_instance.h"
#include "linux/glib_handles.h"
#include "linux/known_folders.h"
#include "linux/site_folders.h"
#include "linux/tray.h"

namespace platform::linux_backend {

class GtkBackend;

// The script world of the bridge's relay and of page-message delivery.
inline constexpr const char* kBridgeWorld = "kestrova-bridge";

// A menu shortcut as GTK reports the key: key value and modifiers.
struct KeyCombination {
    guint key = 0;
    GdkModifierType modifiers = GdkModifierType(0);
};

// One key press, told apart from every other by its time and key.
struct KeyPress {
    guint32 time = 0;
    guint16 keycode = 0;
    guint state = 0;
    bool operator==(const KeyPress&) const = default;
};

// The answers a window's page process waits for. When the process ends they
// are no longer owed (answers given later go nowhere), and the window's next
// process starts with none.
struct PageProcess {
    int unanswered = 0;  // bridge requests not answered yet
    bool gone = false;
};

// A window's native side. Every signal handler that can reach it is
// disconnected (by its Connection) before it is freed.
struct NativeWindow {
    GtkBackend* backend = nullptr;
    std::string label;
    GRef<GtkWidget> window;
    GtkWidget* box = nullptr;       // owned by the window
    GtkWidget* menu_bar = nullptr;  // owned by the box
    GRef<WebKitUserContentManager> content;
    GRef<WebKitWebView> web_view;
    GRef<GtkAccelGroup> accel_group;
    // Shortcuts the page gets first while its focus is on an editable element.
    std::vector<KeyCombination> page_first_keys;
    // Presses of those keys handed to the page, until WebKit hands one back
    // unused; a few at most (the page's answers come in order).
    std::deque<KeyPress> keys_at_page;
    gint64 last_press_us = 0;  // the last button or key press in the web view
    // The own page was handed to the web view and has not committed yet.
    bool own_page_loading = false;
    // The address the window opened on: what it showed when the engine has
    // no address for its page yet.
    std::string first_url;
#ifdef KESTROVA_TEST_BUILD
    // The pinned certificates were given to the network process again for a
    // load that failed its certificate check; until a document commits.
    bool pins_renewed = false;
    // The load that failed it is on its way again.
    bool pinned_load_again = false;
#endif
    // Shared with the answers in flight.
    std::shared_ptr<PageProcess> process = std::make_shared<PageProcess>();
    std::vector<Connection> connections;  // declared last: disconnected first
};

class GtkBackend final : public Runtime {
public:
    GtkBackend(AppConfig config, const Builder& builder);
    ~GtkBackend() override;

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
    Result<> toggle_devtools(std::string_view label) override;
    Result<> show_app_menu(const Menu& menu) override;
    Result<> paste(std::string_view label) override;
    void show_folder_dialog(std::function<void(std::optional<std::string>)> done) override;
    Result<std::string> known_folder(KnownFolder folder) override {
        return linux_backend::known_folder(folder);
    }
    LoginItems* login_items() override;
    Result<> create_tray_icon(const TrayIconSpec& spec) override;
    Result<> set_tray_item_checked(const std::string& tray_id, const std::string& item_id,
                                   bool checked) override;
    void begin_instance_claim(const InstanceNames& names) override;
    InstanceClaim end_instance_claim() override;
    Result<DataLock> lock_instance_data() override;
    Result<> present_window(std::string_view label, std::string_view token) override;

protected:
    void wake_hand_over() override;
    void quit_loop(int code) override;
    void run_loop(std::function<void()> ready) override;
    void run_after(std::chrono::milliseconds delay, std::function<void()> task) override;

private:
    friend struct WindowCallbacks;
    friend struct EditingCallbacks;
    NativeWindow* find(std::string_view label);
    void install_menu_bar(NativeWindow& window, const Menu& menu);
    // The page's editing keys and the right-click menu's paste
    // (gtk_editing.cpp): scripts and handlers on the window's content
    // manager, and the window's key routing. Before the first load.
    void install_editing(NativeWindow& window);
    void window_destroyed(NativeWindow* window);
    // The window's page process ended: everything that waited on it settles,
    // and core hears of it unless this program asked for the end.
    void page_process_ended(NativeWindow& window, WebKitWebProcessTerminationReason reason);
#ifdef KESTROVA_TEST_BUILD
    // The network process forgets the pinned certificates when it starts
    // again: gives them to it once more. False when `uri` is on no pinned host.
    bool renew_pins(const char* uri);
#endif
    void register_local_content();
    // Listens for the system's network reports; once, after the first
    // navigation has gone out (the monitor costs its start-up).
    void watch_network();
    // Prefers the theme's dark variant if a window asked for it; once.
    void apply_dark_theme();
    // Builds a folder chooser for the next request when the loop is idle
    // (gtk_dialog.cpp); does nothing when one is ready or on its way.
    void prepare_folder_dialog();
    // Tunes malloc for page-message bursts; once, after the first load.
    void settle_allocator();
    Result<> init_services();
    static void evaluation_done(GObject* view, GAsyncResult* result, gpointer self);
    static void delivery_done(GObject* view, GAsyncResult* result, gpointer delivery);
    static gboolean drain(gpointer self);

    GRef<WebKitWebContext> context_;  // the program's own, with its own site-data folders
#ifdef KESTROVA_TEST_BUILD
    std::vector<std::pair<std::string, GRef<GTlsCertificate>>> pins_;  // host, certificate
#endif
    GRef<GdkPixbuf> icon_;
    std::atomic<bool> drain_pending_{false};  // a drain is queued and has not started
    bool bridge_resting_ = false;             // UI thread: a timer ends the bridge lane's rest
    bool dark_pending_ = false;               // UI thread
    bool allocator_settled_ = false;          // UI thread
    // Cleared when the loop has ended: exit requests made later go nowhere.
    std::shared_ptr<std::atomic<bool>> loop_live_ = std::make_shared<std::atomic<bool>>(true);
    GRef<GtkFileChooserNative> spare_dialog_;  // UI thread
    SourceId spare_source_;                    // UI thread

    Connection network_changed_;  // UI thread
    std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> windows_;
    std::unique_ptr<LoginItems> login_items_;
    std::map<std::string, std::unique_ptr<Tray>, std::less<>> trays_;
    std::vector<SourceId> signal_sources_;  // the signals that end the run
    Fd data_lock_;                          // held for the run
    // Last: gone first, so that no later launch reaches a backend on its way out.
    std::unique_ptr<SessionBusInstance> instance_;
    std::unique_ptr<DataFolderWatch> data_watch_;  // while the data folder takes writes
};

}  // namespace platform::linux_backend
