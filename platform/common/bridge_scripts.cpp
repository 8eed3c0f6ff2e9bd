/*
 * JavaScript that links a page to the native side. A page calls invoke, which files a promise
 * under a number and dispatches the request as a DOM event; the relay, in its own script world,
 * passes it to the native message handler and dispatches a reply event with the same number, which
 * settles the promise. Native events come the other way, through __KESTROVA_IPC__.deliver. The
 * page API has to run before the service scripts, which add their objects to it.
 */
#include "common/bridge_scripts.h"

namespace platform {

// Only id, cmd and args are taken from the page's request; the origin is read once when the script
// starts, so one written into the request is ignored. A reply text that does not parse resolves to
// null, while a rejection from the handler comes back as a string with ok set to false.
const std::string_view kRelayScript = R"JS((function () {
  'use strict';
  if (window.top !== window) return;
  var handler = window.webkit.messageHandlers.kestrova;
  var origin = window.location.origin;
  function reply(id, ok, value) {
    document.dispatchEvent(new CustomEvent('__kestrova_reply', {
      detail: JSON.stringify({ id: id, ok: ok, value: value })
    }));
  }
  document.addEventListener('__kestrova_invoke', function (e) {
    var request;
    try { request = JSON.parse(e.detail); } catch (err) { return; }
    if (!request || typeof request !== 'object' || typeof request.cmd !== 'string') return;
    var id = request.id;
    var message = JSON.stringify({ origin: origin, cmd: request.cmd, args: request.args === undefined ? {} : request.args });
    handler.postMessage(message).then(function (text) {
      var value = null;
      try { value = JSON.parse(text); } catch (err) {}
      reply(id, true, value);
    }, function (err) {
      reply(id, false, String(err && err.message !== undefined ? err.message : err));
    });
  });
})();
)JS";

// Arguments are serialised before a number is taken, so a value JSON.stringify throws on, such as
// a cyclic object, rejects the promise and leaves no entry in pending. A reply deletes its entry,
// so a second one with the same number does nothing. listen stores the handler under the id the
// native side returns, and deliver finds it by that id. __KESTROVA__ itself stays unfrozen because
// the service scripts add properties to it.
const std::string_view kPageApiScript = R"JS((function () {
  'use strict';
  if (window.top !== window || window.__KESTROVA__) return;
  var pending = new Map();
  var nextId = 1;
  var listeners = new Map();
  document.addEventListener('__kestrova_reply', function (e) {
    var r;
    try { r = JSON.parse(e.detail); } catch (err) { return; }
    var p = r && pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (r.ok) p.resolve(r.value); else p.reject(r.value);
  });
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try { text = JSON.stringify(args === undefined ? {} : args); } catch (err) { reject(String(err)); return; }
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      document.dispatchEvent(new CustomEvent('__kestrova_invoke', {
        detail: '{"id":' + id + ',"cmd":' + JSON.stringify(String(cmd)) + ',"args":' + text + '}'
      }));
    });
  }
  var event = Object.freeze({
    listen: function (name, handler) {
      return invoke('event.listen', { event: name }).then(function (id) {
        listeners.set(id, handler);
        return function () { return event.unlisten(id); };
      });
    },
    unlisten: function (id) {
      listeners.delete(id);
      return invoke('event.unlisten', { id: id });
    },
    emit: function (name, payload) { return invoke('event.emit', { event: name, payload: payload }); },
    emitTo: function (target, name, payload) {
      return invoke('event.emit_to', { target: target, event: name, payload: payload });
    }
  });
  Object.defineProperty(window, '__KESTROVA_IPC__', {
    value: Object.freeze({
      deliver: function (id, name, payload) {
        var handler = listeners.get(id);
        if (!handler) return;
        try { handler({ event: name, id: id, payload: payload }); } catch (err) {}
      }
    })
  });
  window.__KESTROVA__ = { invoke: invoke, event: event };
})();
)JS";

// Options left out become an empty object, and the message text is turned into a string, so
// message(5) sends "5".
const std::string_view kDialogApiScript = R"JS((function () {
  var k = window.__KESTROVA__;
  if (!k || k.dialog) return;
  k.dialog = Object.freeze({
    open: function (options) { return k.invoke('dialog.open', { options: options || {} }); },
    save: function (options) { return k.invoke('dialog.save', { options: options || {} }); },
    message: function (text, options) { return k.invoke('dialog.message', { message: String(text), options: options || {} }); }
  });
})();
)JS";

const std::string_view kLoginItemsApiScript = R"JS((function () {
  var k = window.__KESTROVA__;
  if (!k || k.autostart) return;
  k.autostart = Object.freeze({
    enable: function () { return k.invoke('autostart.enable', {}); },
    disable: function () { return k.invoke('autostart.disable', {}); },
    isEnabled: function () { return k.invoke('autostart.is_enabled', {}); }
  });
})();
)JS";

const std::string_view kUpdaterApiScript = R"JS((function () {
  var k = window.__KESTROVA__;
  if (!k || k.updater) return;
  k.updater = Object.freeze({
    check: function () { return k.invoke('updater.check', {}); },
    download: function () { return k.invoke('updater.download', {}); },
    install: function () { return k.invoke('updater.install', {}); },
    downloadAndInstall: function () { return k.invoke('updater.download_and_install', {}); }
  });
})();
)JS";

}  // namespace platform
