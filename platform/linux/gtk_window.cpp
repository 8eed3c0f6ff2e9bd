// Windows with their web view, and how a bridge call travels on WebKitGTK:
// page script dispatches a DOM event; a relay in a script world of its own,
// injected into the top frame only, adds the document's origin (which page
// script cannot forge from its world) and posts to a message handler that only
// that world can see.

#include <limits>
#include <utility>

#include "core/request_limits.h"
#include "linux/gtk_backend.h"
#include "platform/startup_trace.h"

#ifdef KESTROVA_TEST_BUILD
#include "platform/test_settings.h"
#endif

namespace platform::linux_backend {

namespace {

constexpr const char* kBridgeHandler = "kestrova";

// Origins and limits are checked here first, in the page's web process, so
// that a foreign, oversized or hostile request costs the UI process nothing;
// native code checks again before it copies or parses anything. Every request
// that names an id is answered. The relay's settings come first (relay_script).
constexpr std::string_view kRelayScript = R"JS(
  'use strict';
  if (window.top !== window) return;
  var handler = window.webkit.messageHandlers.kestrova;
  var origin = window.location.origin;
  var allowed = ORIGINS.indexOf(origin) >= 0;
  var inFlight = 0;
  function reply(id, ok, value) {
    document.dispatchEvent(new CustomEvent('__kestrova_reply', {
      detail: JSON.stringify({ id: id, ok: ok, value: value })
    }));
  }
  // A refusal is answered from a task of its own: answered at once, a page
  // that sends the next call as each one settles would never let its own
  // event loop, or the program's requests to it, run again.
  function refuse(id, why) { setTimeout(function () { reply(id, false, why); }, 0); }
  // The id of a request too big or too deep to parse, when it comes first
  // (the page API always puts it there).
  function leadingId(text) {
    var m = /^\s*\{\s*"id"\s*:\s*(\d{1,15}|"[^"\\]{0,64}")\s*[,}]/.exec(text.slice(0, 96));
    return m ? JSON.parse(m[1]) : undefined;
  }
  function tooDeep(text) {
    var depth = 0, inString = false;
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      if (inString) {
        if (c === 92) i++; else if (c === 34) inString = false;
      } else if (c === 34) {
        inString = true;
      } else if (c === 91 || c === 123) {
        if (++depth > MAX_DEPTH) return true;
      } else if (c === 93 || c === 125) {
        depth--;
      }
    }
    return false;
  }
  function why(err) { return String(err && err.message !== undefined ? err.message : err); }
  document.addEventListener('__kestrova_invoke', function (e) {
    // Tells the sender that the relay is still here.
    e.preventDefault();
    var text = e.detail;
    if (typeof text !== 'string') return;
    if (!allowed)
      return refuse(leadingId(text), 'bridge calls not allowed on window ' + LABEL + ' for origin ' + origin);
    if (text.length > MAX_CHARS)
      return refuse(leadingId(text), 'bridge request too large: over ' + MAX_CHARS + ' characters');
    if (tooDeep(text))
      return refuse(leadingId(text), 'bridge request nested too deeply: over ' + MAX_DEPTH + ' levels');
    var request;
    try { request = JSON.parse(text); } catch (err) {
      return refuse(leadingId(text), 'malformed bridge request: ' + why(err));
    }
    if (!request || typeof request !== 'object' || Array.isArray(request))
      return refuse(undefined, 'malformed bridge request: expected an object');
    var id = request.id;
    if (typeof request.cmd !== 'string')
      return refuse(id, 'malformed bridge request: the command name must be a string');
    if (inFlight >= MAX_IN_FLIGHT)
      return refuse(id, 'too many bridge requests in flight: at most ' + MAX_IN_FLIGHT);
    var message;
    try {
      message = JSON.stringify({ cmd: request.cmd, args: request.args === undefined ? {} : request.args });
    } catch (err) {
      return refuse(id, 'malformed bridge request: ' + why(err));
    }
    // Re-encoding can lengthen it (a lone surrogate becomes six characters).
    if (message.length > MAX_CHARS)
      return refuse(id, 'bridge request too large: over ' + MAX_CHARS + ' characters');
    inFlight++;
    handler.postMessage({ origin: origin, length: message.length, request: message }).then(function (text) {
      inFlight--;
      var value = null;
      try { value = JSON.parse(text); } catch (err) {}
      reply(id, true, value);
    }, function (err) {
      inFlight--;
      reply(id, false, why(err));
    });
  });
)JS";

std::string relay_script(std::string_view label, const std::vector<std::string>& origins) {
    std::string script =
        "(function () {\n  var ORIGINS = " + to_json_text(Json(origins)).value_or("[]") +
        ", LABEL = " + to_json_text(Json("\"" + std::string(label) + "\"")).value_or("\"\"") +
        ", MAX_CHARS = " + std::to_string(kMaxRequestChars) +
        ", MAX_DEPTH = " + std::to_string(kMaxRequestDepth) +
        ", MAX_IN_FLIGHT = " + std::to_string(kMaxRequestsInFlight) + ";";
    script += kRelayScript;
    script += "})();\n";
    return script;
}

// Tells the window, from the same unforgeable world, when its top document can
// run script and when a real input event reached it (events inside frames
// never reach the top document's listeners).
constexpr const char* kPageStateHandler = "kestrovaPage";
constexpr std::string_view kPageStateScript = R"JS((function () {
  'use strict';
  if (window.top !== window || location.href === 'about:blank') return;
  var handler = window.webkit.messageHandlers.kestrovaPage;
  function tell(kind) {
    handler.postMessage(JSON.stringify({ kind: kind, origin: window.location.origin }));
  }
  function input(e) { if (e.isTrusted) tell('action'); }
  window.addEventListener('mousedown', input, true);
  window.addEventListener('keydown', input, true);
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', function () { tell('ready'); });
  } else {
    tell('ready');
  }
})();
)JS";

// A press counts as the user action behind a top document's input event only
// if the web view saw it this recently.
constexpr gint64 kPressToEventUs = G_USEC_PER_SEC;

// The page world's half: what the page API's send() and receive() are here.
// document.open() drops every listener of the document, ours with it, while
// answers may still be on their way: listening again is a no-op while the
// listener is there, so it happens at each send and whenever the document's
// own children are replaced, which document.open() always does.
constexpr std::string_view kPageTransport = R"JS(
  var addListener = EventTarget.prototype.addEventListener;
  function onReply(e) { receive(e.detail); }
  function listen() { apply(addListener, document, ['__kestrova_reply', onReply]); }
  listen();
  new MutationObserver(listen).observe(document, { childList: true });
  function send(text) {
    listen();
    var e = new CustomEvent('__kestrova_invoke', { detail: text, cancelable: true });
    document.dispatchEvent(e);
    return e.defaultPrevented;
  }
)JS";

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
// the answer is given, which may be after the handler has returned. The
// answer to a process that has ended goes nowhere: its document is gone.
class Reply {
public:
    Reply(WebKitScriptMessageReply* reply, JSCContext* context,
          std::shared_ptr<PageProcess> process)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(add_ref(context)),
          process_(std::move(process)) {
        ++process_->unanswered;
    }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() {
        --process_->unanswered;
        webkit_script_message_reply_unref(reply_);
    }

    void answer(const Result<Json>& result) {
        if (process_->gone) return;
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
        GRef<JSCValue> value(jsc_value_new_string(context_.get(), text->c_str()));
        webkit_script_message_reply_return_value(reply_, value.get());
    }

private:
    WebKitScriptMessageReply* reply_;
    GRef<JSCContext> context_;
    std::shared_ptr<PageProcess> process_;
};

bool web_scheme(const char* uri) {
    // Lower-cased by GLib; nothing for text that is not a URI.
    GText scheme(uri ? g_uri_parse_scheme(uri) : nullptr);
    return scheme &&
           (std::string_view(scheme.get()) == "http" || std::string_view(scheme.get()) == "https");
}

// A page asked for a new window: http and https go to the user's browser,
// through the desktop's URL handler; nothing gets a web view of ours, and
// other schemes (file:, data:, custom handlers) go nowhere.
void open_in_browser(WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!web_scheme(uri)) return;
    // No browser to start is nothing the page could act on.
    GErrorPtr error;
    (void)g_app_info_launch_default_for_uri(uri, nullptr, error.out());
}

// What the user can make of a failed load's error.
LoadFailure failure_of(const GError* error) {
    if (!error) return LoadFailure::Other;
    if (error->domain == G_RESOLVER_ERROR) {
        // With no network at all the look-up is what fails first.
        GNetworkMonitor* monitor = g_network_monitor_get_default();
        return monitor && !g_network_monitor_get_network_available(monitor)
                   ? LoadFailure::NoNetwork
                   : LoadFailure::NameNotResolved;
    }
    if (error->domain == G_TLS_ERROR) return LoadFailure::Tls;
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
            case G_IO_ERROR_CONNECTION_REFUSED: return LoadFailure::Refused;
            case G_IO_ERROR_TIMED_OUT: return LoadFailure::TimedOut;
            case G_IO_ERROR_NETWORK_UNREACHABLE:
            case G_IO_ERROR_HOST_UNREACHABLE: return LoadFailure::NoNetwork;
            case G_IO_ERROR_CANCELLED: return LoadFailure::Interrupted;
            default: return LoadFailure::Other;
        }
    }
    if (error->domain == WEBKIT_NETWORK_ERROR)
        return error->code == WEBKIT_NETWORK_ERROR_CANCELLED ? LoadFailure::Interrupted
                                                             : LoadFailure::Other;
    // A policy's decision (a download, an address no view may show), a
    // plug-in's or a download's: nothing the network did.
    return LoadFailure::Interrupted;
}

}  // namespace

struct WindowCallbacks {
    // Runs for every request that reaches the UI process, however fast a page
    // sends them: nothing here copies or parses the request's text.
    static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        const bool crowded = window->process->unanswered >= kMaxRequestsInFlight;
        auto answer = std::make_shared<Reply>(reply, jsc_value_get_context(value), window->process);
        const auto refuse = [&](Error error) {
            answer->answer(error);
            return TRUE;
        };
        if (crowded)
            return refuse(
                make_error(ErrorCode::Unavailable, "too many bridge requests in flight: at most " +
                                                       std::to_string(kMaxRequestsInFlight)));
        if (!jsc_value_is_object(value))
            return refuse(make_error(ErrorCode::InvalidArguments, "malformed bridge request"));
        GRef<JSCValue> origin(jsc_value_object_get_property(value, "origin"));
        GRef<JSCValue> length(jsc_value_object_get_property(value, "length"));
        GRef<JSCValue> text(jsc_value_object_get_property(value, "request"));
        if (!jsc_value_is_string(origin.get()) || !jsc_value_is_number(length.get()) ||
            !jsc_value_is_string(text.get()))
            return refuse(make_error(ErrorCode::InvalidArguments, "malformed bridge request"));
        GText raw_origin(jsc_value_to_string(origin.get()));
        const double units = jsc_value_to_double(length.get());
        // Copied out only when its turn comes, and only if it ever does.
        auto read = [text = std::make_shared<GRef<JSCValue>>(
                         std::move(text))]() -> std::optional<std::string> {
            GText raw(jsc_value_to_string(text->get()));
            if (!raw) return std::nullopt;
            return std::string(raw.get());
        };
        Runtime::IncomingRequest request{
            Caller{window->label, raw_origin.get()},
            units >= 0 && units < 1e15 ? static_cast<std::size_t>(units)
                                       : std::numeric_limits<std::size_t>::max(),
            std::move(read), [answer](Result<Json> result) { answer->answer(result); }};
        window->backend->accept_request(std::move(request));
        return TRUE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        WindowEvent event(WindowEventKind::CloseRequested);
        return window->backend->dispatch_window_event(window->label, event) ? TRUE : FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        window->backend->window_destroyed(window);
    }

    static gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        WindowEvent event(focus->in ? WindowEventKind::Focused : WindowEventKind::Unfocused);
        window->backend->dispatch_window_event(window->label, event);
        return FALSE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            window->backend->showing_own_page(window->label)) {
            // The own page's document is about:blank to the engine, so its
            // reload (the button's, the Reload item's script) would load
            // that: the window's reload loads the address that failed.
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
            if (webkit_navigation_action_get_navigation_type(action) ==
                    WEBKIT_NAVIGATION_TYPE_RELOAD &&
                uri && std::string_view(uri) == "about:blank") {
                webkit_policy_decision_ignore(decision);
                GtkBackend* backend = window->backend;
                backend->run_after(std::chrono::milliseconds(0), [backend, label = window->label] {
                    (void)backend->reload(label);
                });
                return TRUE;
            }
            return FALSE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
        open_in_browser(webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
        open_in_browser(action);
        return nullptr;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        if (startup_trace::enabled()) {
            if (load_event == WEBKIT_LOAD_STARTED) startup_trace::mark("load started");
            if (load_event == WEBKIT_LOAD_COMMITTED) startup_trace::mark("load committed");
            if (load_event == WEBKIT_LOAD_FINISHED) startup_trace::mark("load finished");
        }
        // A new document replaces the old one, and its listeners with it.
        if (load_event == WEBKIT_LOAD_COMMITTED) {
#ifdef KESTROVA_TEST_BUILD
            if (!window->own_page_loading) window->pins_renewed = false;
#endif
            window->backend->page_committed(window->label,
                                            std::exchange(window->own_page_loading, false));
        }
        // A load that ended without its document telling (a failed load, a
        // page without script) must not keep evaluations waiting for ever.
        if (load_event == WEBKIT_LOAD_FINISHED) {
#ifdef KESTROVA_TEST_BUILD
            // Unless the load is tried again: they wait for that one.
            if (!std::exchange(window->pinned_load_again, false))
#endif
                window->backend->first_document_ready(window->label);
            // The page is up: a good moment for the costly first chooser.
            window->backend->prepare_folder_dialog();
            window->backend->settle_allocator();
        }
    }

    // The main frame's load failed (frames never get here); the engine's own
    // error page unless the runtime shows the program's.
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                   gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        return window->backend->load_failed(window->label,
                                            FailedLoad{uri ? uri : "", failure_of(error), 0})
                   ? TRUE
                   : FALSE;
    }

    // Never an exception for the certificate: the own page says the
    // connection isn't secure, or the engine reports the failure as usual.
    static gboolean on_tls_failed(WebKitWebView*, gchar* uri, GTlsCertificate*,
                                  GTlsCertificateFlags, gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
#ifdef KESTROVA_TEST_BUILD
        // A network process started again (the old one ended) has lost the
        // pins: given again, the load is tried once more. A certificate that
        // is not the pinned one fails again and is reported below.
        if (!window->pins_renewed && window->backend->renew_pins(uri)) {
            window->pins_renewed = true;
            window->pinned_load_again = true;
            GtkBackend* backend = window->backend;
            backend->run_after(std::chrono::milliseconds(0),
                               [backend, label = window->label, again = std::string(uri)] {
                                   (void)backend->navigate(label, again);
                               });
            return TRUE;
        }
#endif
        return window->backend->load_failed(window->label,
                                            FailedLoad{uri ? uri : "", LoadFailure::Tls, 0})
                   ? TRUE
                   : FALSE;
    }

    static void on_page_state(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) return;
        const GText raw(jsc_value_to_string(value));
        const Json message = Json::parse(raw.get(), nullptr, false);
        if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string() ||
            !message.contains("origin") || !message["origin"].is_string())
            return;
        const std::string& kind = message["kind"].get_ref<const std::string&>();
        if (kind == "ready") {
            startup_trace::mark("document ready");
            window->backend->first_document_ready(window->label);
        } else if (kind == "action" && window->last_press_us != 0 &&
                   g_get_monotonic_time() - window->last_press_us <= kPressToEventUs) {
            window->backend->user_action(window->label, message["origin"].get<std::string>());
        }
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        window->backend->page_process_ended(*window, reason);
    }

    static gboolean on_press(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<NativeWindow*>(data)->last_press_us = g_get_monotonic_time();
        return FALSE;
    }

    // Pages ask to read the clipboard (the asynchronous clipboard API) through
    // this request; everything else a page may ask for is refused.
    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
        auto* window = static_cast<NativeWindow*>(data);
        if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) &&
            window->backend->clipboard_read_allowed(window->label))
            webkit_permission_request_allow(request);
        else
            webkit_permission_request_deny(request);
        return TRUE;
    }
};

Result<> GtkBackend::create_window(const WindowConfig& cfg) {
    expect_ui_thread("create_window");
    if (find(cfg.label))
        return make_error(ErrorCode::InvalidArguments,
                          "a window labelled " + cfg.label + " already exists");
    auto native = std::make_unique<NativeWindow>();
    native->backend = this;
    native->label = cfg.label;

    native->window = add_ref(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWidget* window = native->window.get();
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, cfg.title.c_str());
    gtk_window_set_default_size(w, cfg.width, cfg.height);
    GdkGeometry hints{};
    int hint_mask = 0;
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

    native->content.reset(webkit_user_content_manager_new());
    WebKitUserContentManager* manager = native->content.get();
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandler,
                                                                           kBridgeWorld);
    const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
    native->connections.push_back(
        connect(manager, signal.c_str(), &WindowCallbacks::on_bridge_message, native.get()));
    add_user_script(manager, relay_script(cfg.label, calling_origins(cfg.label)), kBridgeWorld);
    webkit_user_content_manager_register_script_message_handler_in_world(manager, kPageStateHandler,
                                                                         kBridgeWorld);
    const std::string state_signal = std::string("script-message-received::") + kPageStateHandler;
    native->connections.push_back(
        connect(manager, state_signal.c_str(), &WindowCallbacks::on_page_state, native.get()));
    add_user_script(manager, kPageStateScript, kBridgeWorld);
    if (const std::string api = page_api_script(cfg.label, kPageTransport); !api.empty())
        add_user_script(manager, api, nullptr);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                              "user-content-manager", manager, nullptr));
    native->web_view = add_ref(view);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, cfg.javascript);
#ifdef KESTROVA_TEST_BUILD
    webkit_settings_set_enable_developer_extras(settings, test_settings().developer_extras);
#endif
    const std::pair<const char*, GCallback> view_signals[] = {
        {"load-changed", G_CALLBACK(&WindowCallbacks::on_load_changed)},
        {"button-press-event", G_CALLBACK(&WindowCallbacks::on_press)},
        {"key-press-event", G_CALLBACK(&WindowCallbacks::on_press)},
        {"permission-request", G_CALLBACK(&WindowCallbacks::on_permission)},
        {"decide-policy", G_CALLBACK(&WindowCallbacks::on_decide_policy)},
        {"create", G_CALLBACK(&WindowCallbacks::on_create)},
        {"load-failed", G_CALLBACK(&WindowCallbacks::on_load_failed)},
        {"load-failed-with-tls-errors", G_CALLBACK(&WindowCallbacks::on_tls_failed)},
        {"web-process-terminated", G_CALLBACK(&WindowCallbacks::on_web_process_terminated)},
    };
    for (const auto& [signal, callback] : view_signals)
        native->connections.push_back(connect(view, signal, callback, native.get()));
    gtk_box_pack_end(GTK_BOX(native->box), GTK_WIDGET(view), TRUE, TRUE, 0);

    const std::pair<const char*, GCallback> window_signals[] = {
        {"delete-event", G_CALLBACK(&WindowCallbacks::on_delete)},
        {"destroy", G_CALLBACK(&WindowCallbacks::on_destroy)},
        {"focus-in-event", G_CALLBACK(&WindowCallbacks::on_focus)},
        {"focus-out-event", G_CALLBACK(&WindowCallbacks::on_focus)},
    };
    for (const auto& [signal, callback] : window_signals)
        native->connections.push_back(connect(window, signal, callback, native.get()));
    install_editing(*native);
    startup_trace::mark("user scripts added");

    const std::string url = cfg.url.empty() ? std::string(kLocalScheme) + "://" +
                                                  std::string(kLocalHost) + "/index.html"
                                            : cfg.url;
    native->first_url = url;
    webkit_web_view_load_uri(view, url.c_str());
    startup_trace::mark("navigation started");
    // Before the window is shown, after the page is on its way.
    apply_dark_theme();

    NativeWindow& ref = *native;
    windows_.emplace(cfg.label, std::move(native));
    window_added(cfg.label);
    if (app_menu()) install_menu_bar(ref, *app_menu());
    gtk_widget_show_all(ref.box);
    if (cfg.visible) gtk_widget_show(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    startup_trace::mark("window shown");
    return {};
}

void GtkBackend::window_destroyed(NativeWindow* window) {
    auto it = windows_.find(window->label);
    if (it == windows_.end()) return;
    // Out of the table first, so that nothing the listeners do finds it;
    // freed at the end of this handler, which disconnects every handler
    // that could still reach it.
    std::unique_ptr<NativeWindow> gone = std::move(it->second);
    windows_.erase(it);
    window_removed(gone->label);
}

void GtkBackend::page_process_ended(NativeWindow& window,
                                    WebKitWebProcessTerminationReason reason) {
    // What the window showed, before anything loads in its place; for the
    // own page, the address it was shown for (its document's address to the
    // engine).
    const char* shown = webkit_web_view_get_uri(window.web_view.get());
    std::string url = shown && *shown ? shown : window.first_url;
    // Its bridge calls are answered nowhere now, and the next process owes
    // none of them. (Evaluations handed to it, page messages among them,
    // WebKit answers itself, with an error.)
    window.process->gone = true;
    window.process = std::make_shared<PageProcess>();
    // No commit follows the load that was on its way, and no key comes back.
    window.own_page_loading = false;
    window.keys_at_page.clear();
    PageFaultReport report;
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: report.fault = PageFault::Crashed; break;
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: report.fault = PageFault::OutOfMemory; break;
        // Only this program could ask for it, and it never does: whoever
        // does will say what the window shows next.
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return;
        default: report.fault = PageFault::Crashed; break;
    }
    report.url = std::move(url);
    page_fault(window.label, report);
}

}  // namespace platform::linux_backend
