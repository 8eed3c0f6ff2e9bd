#pragma once

// The scripts the Windows web view adds to every document, in the page's own
// world (WebView2 has no other). Plain text, without the SDK, so that the page
// tests can run them in Chromium as they are (tests/page/webview_api.py).

#include <string_view>

namespace platform::windows_backend {

// A message the page's own scripts send besides requests: a real press in the
// top document.
inline constexpr std::wstring_view kActionMessage = L"{\"kestrova\":\"action\"}";
// The top document's focus went to an editable element, or left it.
inline constexpr std::wstring_view kEditingMessage = L"{\"kestrova\":\"editing\"}";
inline constexpr std::wstring_view kNotEditingMessage = L"{\"kestrova\":\"not-editing\"}";

// The page world's half of the bridge: what the page API's send() and
// receive() are here. Answers come as web messages; application events for
// the page's listeners come from the delivery script as a DOM event, as on
// every backend. document.open() drops the document's listeners: listening
// again is a no-op while ours is there.
inline constexpr std::string_view kPageTransport = R"JS(
  var webview = window.chrome && window.chrome.webview;
  var post = webview && webview.postMessage;
  var webviewListen = webview && webview.addEventListener;
  var addListener = EventTarget.prototype.addEventListener;
  function onEvent(e) { receive(e.detail); }
  function listen() { apply(addListener, document, ['__kestrova_reply', onEvent]); }
  listen();
  new MutationObserver(listen).observe(document, { childList: true });
  if (webview) apply(webviewListen, webview, ['message', function (e) {
    if (typeof e.data === 'string') receive(e.data);
  }]);
  function send(text) {
    if (!webview) return false;
    listen();
    apply(post, webview, [text]);
    return true;
  }
)JS";

// Tells the window when a real input event reached its top document (events
// inside frames never reach the top document's listeners); the origin is
// taken from the message's source natively.
inline constexpr std::string_view kPageStateScript = R"JS((function () {
  'use strict';
  if (window.top !== window || !window.chrome || !window.chrome.webview) return;
  var webview = window.chrome.webview, post = webview.postMessage, apply = Reflect.apply;
  function input(e) { if (e.isTrusted) apply(post, webview, ['{"kestrova":"action"}']); }
  window.addEventListener('mousedown', input, true);
  window.addEventListener('keydown', input, true);
  // Where the user types, the keys that editors use too go to the page
  // first; only real focus changes count.
  var editing = false;
  function editable(el) {
    if (!el) return false;
    if (el.isContentEditable) return true;
    var name = el.localName;
    if (name === 'textarea') return !el.readOnly && !el.disabled;
    if (name !== 'input') return false;
    var type = el.type;
    return !el.readOnly && !el.disabled && ['button', 'checkbox', 'color', 'file', 'hidden',
      'image', 'radio', 'range', 'reset', 'submit'].indexOf(type) < 0;
  }
  function focus(e) {
    if (!e.isTrusted) return;
    var now = e.type === 'focusin' && editable(e.target);
    if (now === editing) return;
    editing = now;
    apply(post, webview, [now ? '{"kestrova":"editing"}' : '{"kestrova":"not-editing"}']);
  }
  window.addEventListener('focusin', focus, true);
  window.addEventListener('focusout', focus, true);
})();
)JS";

}  // namespace platform::windows_backend
