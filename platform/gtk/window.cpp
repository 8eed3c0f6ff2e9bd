// Windows with their web view, and the script bridge's native end.

#include <algorithm>
#include <cstdio>

#include "common/bridge_scripts.h"
#include "gtk/gtk_runtime.h"

namespace platform::gtk {

namespace {

// A null world injects into the page's own script world, a name into an isolated one. Scripts run
// at document start, before the page's own, and in the top frame only. The source is copied first
// because a string_view need not be zero-terminated, as the C call requires.
void add_user_script(WebKitUserContentManager* manager, std::string_view source,
                     const char* world) {
    const std::string text(source);
    WebKitUserScript* script =
        world
            ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

// Answers one bridge call. Keeps the reply and the script context alive until
// the answer is given, which may be after the handler has returned.
class Reply {
public:
    // Takes a reference of its own to both objects, since WebKit's may end when the signal handler
    // returns; the destructor gives them back.
    Reply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(static_cast<JSCContext*>(g_object_ref(context))) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }

    // A successful result travels as JSON text inside one script string, so the receiving script
    // has to parse it. An error, or a result that cannot be turned into text, goes back as an
    // error message instead.
    void answer(const Result<Json>& result) {
        if (!result) {
            webkit_script_message_reply_return_error_message(reply_,
                                                             result.error().message.c_str());
            return;
        }
        auto text = to_json_text(result.value());
        if (!text) {
            webkit_script_message_reply_return_error_message(reply_, "result cannot be serialised");
            return;
        }
        GRef<JSCValue> value(jsc_value_new_string(context_, text->c_str()));
        webkit_script_message_reply_return_value(reply_, value.get());
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

}  // namespace

struct WindowCallbacks {
    // Returns TRUE on every path, which tells WebKit that the reply is taken care of, now or
    // later.
    static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        auto answer = std::make_shared<Reply>(reply, jsc_value_get_context(value));
        if (!jsc_value_is_string(value)) {
            answer->answer(make_error("malformed bridge request"));
            return TRUE;
        }
        char* raw = jsc_value_to_string(value);
        Json request = Json::parse(raw, nullptr, false);
        g_free(raw);
        // The types are checked here because get<std::string>() below throws on anything but a
        // string, and an exception must not pass through the C code that called this handler. Text
        // that is not JSON parses to a discarded value and fails the first test.
        if (!request.is_object() || !request.contains("origin") || !request["origin"].is_string() ||
            !request.contains("cmd") || !request["cmd"].is_string()) {
            answer->answer(make_error("malformed bridge request"));
            return TRUE;
        }
        // The label comes from the native window, not from the message; only the origin, command
        // and arguments are read from the request.
        const Caller caller{window->label, request["origin"].get<std::string>()};
        const Json args = request.value("args", Json::object());
        // The callback shares ownership of the Reply, so it can answer after this function has
        // returned.
        window->runtime->handle_call(caller, request["cmd"].get<std::string>(), args,
                                     [answer](Result<Json> result) { answer->answer(result); });
        return TRUE;
    }

    // TRUE stops GTK's default handling and keeps the window open; FALSE lets GTK destroy it,
    // which leads on to on_destroy().
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        WindowEvent event(WindowEventKind::CloseRequested);
        return window->runtime->dispatch_window_event(window->label, event) ? TRUE : FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        // Frees the NativeWindow, so nothing may use the pointer after this call.
        window->runtime->window_destroyed(window);
    }

    static gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        WindowEvent event(focus->in ? WindowEventKind::Focused : WindowEventKind::Unfocused);
        window->runtime->dispatch_window_event(window->label, event);
        // FALSE lets GTK go on with its own focus handling.
        return FALSE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        // A new document replaces the old one, and its listeners with it.
        if (load_event == WEBKIT_LOAD_COMMITTED) window->runtime->page_reset(window->label);
    }
};

Result<> GtkRuntime::create_window(const WindowConfig& cfg) {
    // Must come before any signal is connected: emplace() below would not store a second entry for
    // the label, and the handlers would be left with a pointer to a freed NativeWindow.
    if (find(cfg.label)) return make_error("a window labelled " + cfg.label + " already exists");
    auto native = std::make_unique<NativeWindow>();
    native->runtime = this;
    native->label = cfg.label;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    native->window = window;
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, cfg.title.c_str());
    gtk_window_set_default_size(w, cfg.width, cfg.height);
    GdkGeometry hints{};
    int hint_mask = 0;
    // One given side is enough to set the hint, and the other gets a value that does not restrict
    // it: a minimum width of 400 alone gives 400 by 0. For the maximum that neutral value is
    // G_MAXINT, since 0 would be a real limit.
    if (cfg.min_width || cfg.min_height) {
        hints.min_width = cfg.min_width.value_or(0);
        hints.min_height = cfg.min_height.value_or(0);
        hint_mask |= GDK_HINT_MIN_SIZE;
    }
    if (cfg.max_width || cfg.max_height) {
        hints.max_width = cfg.max_width.value_or(G_MAXINT);
        hints.max_height = cfg.max_height.value_or(G_MAXINT);
        hint_mask |= GDK_HINT_MAX_SIZE;
    }
    if (hint_mask) gtk_window_set_geometry_hints(w, nullptr, &hints, GdkWindowHints(hint_mask));
    gtk_window_set_resizable(w, cfg.resizable);
    gtk_window_set_decorated(w, cfg.decorations);
    gtk_window_set_deletable(w, cfg.closable);
    gtk_window_set_keep_above(w, cfg.always_on_top);
    gtk_window_set_keep_below(w, cfg.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(w, cfg.skip_taskbar);
    gtk_window_set_accept_focus(w, cfg.focusable);
    gtk_window_set_focus_on_map(w, cfg.focus);
    if (cfg.visible_on_all_workspaces) gtk_window_stick(w);
    if (cfg.maximized) gtk_window_maximize(w);
    if (cfg.fullscreen) gtk_window_fullscreen(w);
    if (icon_) gtk_window_set_icon(w, icon_.get());

    native->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), native->box);

    GRef<WebKitUserContentManager> manager(webkit_user_content_manager_new());
    const std::string world(kBridgeWorld);
    const std::string handler(kBridgeHandler);
    // Registered for the bridge world only, so the page's own scripts do not see the handler. The
    // relay script added below runs in that same world and can reach it.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        manager.get(), handler.c_str(), world.c_str());
    const std::string signal = "script-message-with-reply-received::" + handler;
    // The raw pointer stays valid when the unique_ptr is moved into windows_ later, because the
    // object itself does not move.
    g_signal_connect(manager.get(), signal.c_str(), G_CALLBACK(&WindowCallbacks::on_bridge_message),
                     native.get());
    add_user_script(manager.get(), kRelayScript, world.c_str());
    if (const std::string api = page_api_script(cfg.label); !api.empty())
        add_user_script(manager.get(), api, nullptr);

    // Both properties can be set only while the view is constructed, hence g_object_new(). The
    // view keeps its own reference to the manager, so the local one may end with this function.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", manager.get(), nullptr));
    native->web_view = view;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, cfg.javascript);
    webkit_settings_set_enable_developer_extras(settings, config().test_hook);
    g_signal_connect(view, "load-changed", G_CALLBACK(&WindowCallbacks::on_load_changed),
                     native.get());
    // Packed from the end and set to expand, the view fills the space below anything packed from
    // the start of the box.
    gtk_box_pack_end(GTK_BOX(native->box), GTK_WIDGET(view), TRUE, TRUE, 0);

    g_signal_connect(window, "delete-event", G_CALLBACK(&WindowCallbacks::on_delete), native.get());
    g_signal_connect(window, "destroy", G_CALLBACK(&WindowCallbacks::on_destroy), native.get());
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&WindowCallbacks::on_focus),
                     native.get());
    g_signal_connect(window, "focus-out-event", G_CALLBACK(&WindowCallbacks::on_focus),
                     native.get());

    const std::string url = cfg.url.empty() ? std::string(kLocalScheme) + "://" +
                                                  std::string(kLocalHost) + "/index.html"
                                            : cfg.url;
    webkit_web_view_load_uri(view, url.c_str());

    // Taken before the move, which leaves native null.
    NativeWindow& ref = *native;
    windows_.emplace(cfg.label, std::move(native));
    {
        std::lock_guard lock(labels_mutex_);
        // Published only after the entry is in windows_, so a label seen by another thread already
        // has its window.
        labels_.insert(cfg.label);
    }
    if (app_menu_) install_menu_bar(ref);
    // Shows the contents and not the window itself, so a window configured as invisible stays
    // hidden but needs only its own show later.
    gtk_widget_show_all(ref.box);
    if (cfg.visible) gtk_widget_show(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    return {};
}

// The event goes out first, while the window can still be found by its label. The label is then
// withdrawn before the entry is erased, so other threads stop seeing it before the window's data
// is freed.
void GtkRuntime::window_destroyed(NativeWindow* window) {
    WindowEvent event(WindowEventKind::Destroyed);
    dispatch_window_event(window->label, event);
    {
        std::lock_guard lock(labels_mutex_);
        labels_.erase(window->label);
    }
    // Copied because erasing the entry destroys the NativeWindow, and with it the string that
    // would otherwise serve as the key.
    const std::string label = window->label;
    windows_.erase(label);
    // With its last window gone the application has nothing left to show.
    if (windows_.empty()) exit(0);
}

}  // namespace platform::gtk
