// Editing in the page: which of the menu's shortcuts the page gets first, and
// the right-click menu's Paste.
//
// Shortcuts: GtkWindow activates accelerators before its focus widget sees a
// key. For the shortcuts editors use as well, while the page's focus is on an
// editable element, the window hands the key to the web view first. WebKit
// sends it to the page and, when neither the page (preventDefault) nor the
// field's own editing used it, hands the same event back to the window; only
// then does the shortcut act. A script of the bridge's world in every frame
// says when the focus is on an editable element.
//
// Paste: WebKit's clipboard API reads only the text/plain targets, so a
// clipboard owned by a program that offers UTF8_STRING alone reads as empty;
// the web view's own paste command reads what the paste shortcut reads. The
// right-click menu asks for it with a DOM event that the top frame's script
// of the bridge's world takes and passes on with the document's origin.

#include <algorithm>

#include "linux/gtk_backend.h"

namespace platform::linux_backend {

namespace {

constexpr const char* kEditingHandler = "kestrovaEditing";

// Reports come only from trusted focus events: a page cannot dispatch one.
// The frame id only tells frames apart; a page cannot reach the handler to
// use one. Text-like inputs only: in a checkbox or a button the shortcuts
// stay the menu's.
constexpr std::string_view kEditingScript = R"JS((function () {
  'use strict';
  var handler = window.webkit.messageHandlers.kestrovaEditing;
  var frame = Math.random().toString(36).slice(2, 12);
  var TEXT_INPUT = /^(text|search|url|tel|email|password|number)$/;
  var said = false;
  function focused() {
    var el = document.activeElement;
    while (el && el.shadowRoot && el.shadowRoot.activeElement) el = el.shadowRoot.activeElement;
    return el;
  }
  function editable(el) {
    if (!el) return false;
    if (el.isContentEditable) return true;
    if (el.tagName === 'TEXTAREA') return !el.readOnly && !el.disabled;
    if (el.tagName === 'INPUT') return TEXT_INPUT.test(el.type) && !el.readOnly && !el.disabled;
    return false;
  }
  function tell(now) {
    if (now === said) return;
    said = now;
    handler.postMessage(JSON.stringify({ kind: 'editing', frame: frame, editable: now }));
  }
  document.addEventListener('focusin', function (e) { if (e.isTrusted) tell(editable(focused())); }, true);
  document.addEventListener('focusout', function (e) { if (e.isTrusted) tell(false); }, true);
  window.addEventListener('pagehide', function () { tell(false); });
  if (window.top !== window) return;
  var origin = window.location.origin;
  document.addEventListener('__kestrova_paste', function (e) {
    // Tells the right-click menu that the program pastes.
    e.preventDefault();
    handler.postMessage(JSON.stringify({ kind: 'paste', origin: origin }));
  });
})();
)JS";

// A frame id as the script makes them.
constexpr std::size_t kMaxFrameId = 16;

// Presses handed to the page and not handed back yet: the page's answers
// come in order, so only a held-down key has more than one out.
constexpr std::size_t kMaxKeysAtPage = 8;

bool page_first(const NativeWindow& window, const GdkEventKey& event) {
    const guint key = gdk_keyval_to_lower(event.keyval);
    const guint modifiers = event.state & gtk_accelerator_get_default_mod_mask();
    return std::any_of(
        window.page_first_keys.begin(), window.page_first_keys.end(),
        [&](const KeyCombination& k) { return k.key == key && guint(k.modifiers) == modifiers; });
}

}  // namespace

struct EditingCallbacks {
    static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        if (event->type != GDK_KEY_PRESS || !page_first(*window, *event)) return FALSE;
        GtkWindow* w = GTK_WINDOW(widget);
        const KeyPress press{event->time, event->hardware_keycode, event->state};
        auto& at_page = window->keys_at_page;
        if (auto back = std::find(at_page.begin(), at_page.end(), press); back != at_page.end()) {
            at_page.erase(back);
            // Handed back unused. The web view has marked this event to be let
            // through: it must see it again to drop that mark, or it would let
            // the user's next key past the page. Then the shortcut acts.
            if (!gtk_window_propagate_key_event(w, event)) gtk_window_activate_key(w, event);
            return TRUE;
        }
        if (gtk_window_get_focus(w) != GTK_WIDGET(window->web_view.get()) ||
            !window->backend->page_editing(window->label))
            return FALSE;
        if (at_page.size() >= kMaxKeysAtPage) at_page.pop_front();
        at_page.push_back(press);
        if (gtk_window_propagate_key_event(w, event)) return TRUE;
        // The web view did not take it: the shortcut acts as it always does.
        at_page.pop_back();
        return FALSE;
    }

    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) return;
        GText raw(jsc_value_to_string(value));
        const Json message = Json::parse(raw.get(), nullptr, false);
        if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string())
            return;
        const std::string& kind = message["kind"].get_ref<const std::string&>();
        if (kind == "editing" && message.contains("frame") && message["frame"].is_string() &&
            message["frame"].get_ref<const std::string&>().size() <= kMaxFrameId &&
            message.contains("editable") && message["editable"].is_boolean()) {
            window->backend->editing_focus(window->label, message["frame"].get<std::string>(),
                                           message["editable"].get<bool>());
        } else if (kind == "paste" && message.contains("origin") && message["origin"].is_string()) {
            window->backend->paste_requested(window->label, message["origin"].get<std::string>());
        }
    }
};

void GtkBackend::install_editing(NativeWindow& window) {
    WebKitUserContentManager* manager = window.content.get();
    webkit_user_content_manager_register_script_message_handler_in_world(manager, kEditingHandler,
                                                                         kBridgeWorld);
    const std::string signal = std::string("script-message-received::") + kEditingHandler;
    window.connections.push_back(
        connect(manager, signal.c_str(), &EditingCallbacks::on_message, &window));
    const std::string source(kEditingScript);
    WebKitUserScript* script = webkit_user_script_new_for_world(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    window.connections.push_back(
        connect(window.window.get(), "key-press-event", &EditingCallbacks::on_key_press, &window));
}

Result<> GtkBackend::paste(std::string_view label) {
    expect_ui_thread("paste");
    NativeWindow* window = find(label);
    if (!window) return no_window(label);
    webkit_web_view_execute_editing_command(window->web_view.get(), WEBKIT_EDITING_COMMAND_PASTE);
    return {};
}

}  // namespace platform::linux_backend
