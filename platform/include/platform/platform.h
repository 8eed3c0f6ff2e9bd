#pragma once

// The web-view shell that the program stands on: an application builder, a
// copyable application handle, windows looked up by label, menus, application
// events, a command table and the platform services. One interface; the
// backend is chosen at configure time (KESTROVA_BACKEND).
//
// Calls marked "UI thread" check their thread in test and debug builds.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/config.h"
#include "platform/json.h"
#include "platform/result.h"

namespace platform {

class Runtime;
class AppHandle;

// ---- windows ---------------------------------------------------------------

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Resized, Moved, Destroyed };

class WindowEvent {
public:
    explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
    WindowEventKind kind() const { return kind_; }
    // Only meaningful for CloseRequested: keeps the window open.
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    WindowEventKind kind_;
    bool close_prevented_ = false;
};

// A window with its web view, found by label. Cheap to copy; every operation
// looks the window up again, so a handle to a window that is gone just fails.
// All operations may be called from any thread: off the UI thread they are
// handed over, in call order, and return at once.
class Window {
public:
    const std::string& label() const { return label_; }

    // Fire-and-forget script evaluation in the top-level document.
    Result<> eval(std::string script) const;
    Result<> show() const;
    Result<> hide() const;
    Result<> unminimize() const;
    Result<> set_focus() const;
    // Minimised counts as visible. UI thread.
    Result<bool> is_visible() const;
    // Handlers run on the UI thread. UI thread.
    void on_window_event(std::function<void(WindowEvent&)> handler) const;
    // The same, handed the application at each event, so that the handler
    // need not hold it (the application keeps its handlers). UI thread.
    void on_window_event(std::function<void(const AppHandle&, WindowEvent&)> handler) const;

private:
    friend class AppHandle;
    Window(std::shared_ptr<Runtime> runtime, std::string label)
        : runtime_(std::move(runtime)), label_(std::move(label)) {}
    std::shared_ptr<Runtime> runtime_;
    std::string label_;
};

// ---- menus -----------------------------------------------------------------

struct MenuItem {
    std::string id;
    std::string label;
    bool enabled = true;
    // "CmdOrCtrl+O", "F12", ...; a string that cannot be parsed gives an item
    // without a shortcut.
    std::string accelerator;
    // Set for a shortcut that editors use as well (Ctrl+Home, F12): while the
    // focus in the window's page is on an editable element (a text field, a
    // text area, editable content), the page gets the key first and the item
    // acts only when the page leaves the key unused. Elsewhere, and for items
    // without it, the item takes its shortcut before the page sees it.
    bool page_first_when_editing = false;
};

// An item with a check mark. The menu facility flips the mark itself on each
// pick, before the menu listeners run; a listener that knows the real state
// sets the mark to it (AppHandle::set_tray_item_checked).
struct CheckMenuItem {
    std::string id;
    std::string label;
    bool enabled = true;
    bool checked = false;
};

struct Separator {};

struct Submenu;
using MenuEntry = std::variant<MenuItem, Separator, std::shared_ptr<const Submenu>, CheckMenuItem>;

struct Submenu {
    std::string label;
    std::vector<MenuEntry> items;
};

struct Menu {
    std::vector<Submenu> submenus;
};

// ---- tray ------------------------------------------------------------------

enum class MouseButton { Left, Middle, Right, Other };

// A mouse event on a tray icon.
struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;  // Click and DoubleClick only
    bool down = true;                        // Click only: pressed or released
    int x = 0;                               // on the screen, when known
    int y = 0;
};

using TrayIconListener = std::function<void(const AppHandle&, const TrayIconEvent&)>;

struct TrayIconOptions {
    std::string id;
    // The name hosts that list their icons show for this one.
    std::string title;
    std::string tooltip;
    RgbaIcon image;
    std::vector<MenuEntry> menu;
    // Off: the menu opens on the right button only.
    bool menu_on_left_click = false;
    // Joins the application-wide menu listeners, after those already there.
    std::function<void(const AppHandle&, const std::string& id)> menu_listener;
    // Only this icon's events.
    TrayIconListener icon_listener;
};

// ---- bridge ----------------------------------------------------------------

// Who is calling: the calling document's origin and its window's label, both
// established natively (the page cannot choose them).
struct Caller {
    std::string window;
    std::string origin;
};

enum class ArgType { Boolean, Number, String, Object, Array, Any };

struct ArgSpec {
    std::string name;
    ArgType type = ArgType::Any;
};

// A command of the program's command table. The bridge checks the arguments
// against `args` before `run` is called; `run` runs on the UI thread.
struct Command {
    std::string name;
    std::vector<ArgSpec> args;
    std::function<Result<Json>(const AppHandle&, const Json& args)> run;
};

using CommandTable = std::vector<Command>;

// ---- services ----------------------------------------------------------------

struct LoginItemOptions {
    std::optional<std::string> entry_name;
};

// A service the program asks for by its registry name ("dialog", "updater",
// "login_items"); building fails for a name the registry does not know.
struct ServiceRegistration {
    std::string name;
    LoginItemOptions login_items;  // "login_items" only
};

inline ServiceRegistration dialog_service() { return {"dialog", {}}; }
inline ServiceRegistration updater_service() { return {"updater", {}}; }
inline ServiceRegistration login_item_service(LoginItemOptions options) {
    return {"login_items", std::move(options)};
}

// ---- application -----------------------------------------------------------

using MenuListener = std::function<void(const AppHandle&, const std::string& id)>;
using EventListener = std::function<void(const Json& payload)>;

class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}

    const AppConfig& config() const;

    // Any thread.
    std::optional<Window> window(std::string_view label) const;
    // Delivers `payload` to every listener of `event`: native listeners and
    // script listeners in any web view. Any thread.
    Result<> emit(std::string_view event, const Json& payload) const;
    // Posts `message` to the top document of `window` while that document's
    // origin is `target_origin`, from a script world the page cannot change,
    // and emits it as application event `event` (none when empty); the
    // message is serialised once for both. Any thread; each thread's
    // messages arrive in call order.
    Result<> post_message(std::string_view window, const Json& message,
                          std::string_view target_origin, std::string_view event) const;
    // The same for several messages, in order, handed over at once: a
    // producer with a batch in hand pays one hand-over, not one per message.
    Result<> post_messages(std::string_view window, std::span<const Json> messages,
                           std::string_view target_origin, std::string_view event) const;
    // The same for messages already written as JSON text, one value each: a
    // producer that writes its messages itself builds no tree for them. Each
    // text must be exactly one JSON value (test and debug builds abort on
    // anything else).
    Result<> post_message_texts(std::string_view window, std::vector<std::string> texts,
                                std::string_view target_origin, std::string_view event) const;
    // Native listener; called on the UI thread. Returns an id for unlisten().
    std::uint64_t listen(std::string event, EventListener listener) const;
    void unlisten(std::uint64_t id) const;
    // Ends the run loop and then the process with `code`. Any thread.
    void exit(int code) const;
    // Runs `work` on the UI thread once the run loop has ended, before run()
    // returns; when the user's session ends, before the system ends the
    // process. What must stop while the process can still stop it (watches,
    // threads) goes here. UI thread.
    void on_loop_end(std::function<void()> work) const;

    // UI thread. Returns the menu installed before, if any.
    Result<std::optional<Menu>> set_app_menu(Menu menu) const;
    // Every menu selection in the application goes to every listener. UI thread.
    void on_menu_event(MenuListener listener) const;

    // The configuration's default window icon, if it has one.
    const std::optional<RgbaIcon>& default_window_icon() const;
    // Creates a tray icon that lives until the application ends. UI thread.
    Result<> create_tray_icon(TrayIconOptions options) const;
    // Shows `checked` as the mark of check item `item_id` in the menu of tray
    // icon `tray_id`; no menu listener hears of it. UI thread.
    Result<> set_tray_item_checked(std::string_view tray_id, std::string_view item_id,
                                   bool checked) const;

    // The login-item service (registered with login_item_service()): whether
    // the program starts when the user logs in. Read from the system at each
    // call. UI thread.
    Result<bool> login_item_enabled() const;
    Result<> register_login_item() const;
    Result<> unregister_login_item() const;

    // The dialog facility's folder picker. Blocks the calling thread, which
    // must not be the UI thread, until the dialog closes; nothing on cancel.
    Result<std::optional<std::string>> pick_folder() const;

    Runtime& runtime() const { return *runtime_; }

private:
    std::shared_ptr<Runtime> runtime_;
};

using SetupStep = std::function<Result<>(const AppHandle&)>;

class App {
public:
    explicit App(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}
    AppHandle handle() const { return AppHandle(runtime_); }
    // Creates the start-up windows, runs the setup step once and then the run
    // loop. Returns the exit request's code once the loop has ended; work
    // still waiting for the UI thread is dropped then.
    int run();
    Runtime& runtime() const { return *runtime_; }

private:
    std::shared_ptr<Runtime> runtime_;
};

class Builder {
public:
    Builder& service(ServiceRegistration service);
    Builder& commands(CommandTable table);
    Builder& setup(SetupStep step);
    // Implemented by the backend: sets up the toolkit, the web context and
    // the services.
    Result<App> build(AppConfig config) &&;

    const std::vector<ServiceRegistration>& services() const { return services_; }
    const std::optional<CommandTable>& command_table() const { return commands_; }
    const SetupStep& setup_step() const { return setup_; }

private:
    std::vector<ServiceRegistration> services_;
    std::optional<CommandTable> commands_;
    SetupStep setup_;
};

}  // namespace platform
