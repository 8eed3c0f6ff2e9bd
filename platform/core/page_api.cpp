/*
 * Assembles the script behind window.__KESTROVA__ from two fixed halves with the backend's
 * transport between them. In the page, invoke() files a promise under a number and sends the
 * request, and receive() settles it when the reply with that number arrives. The event functions
 * are built on invoke() and share a second map, from listener id to handler.
 */
#include "core/page_api.h"

namespace platform {

namespace {

// Opens the function that the second half closes, so the transport shares its scope. The guard
// leaves frames alone and keeps a second run from replacing the object while calls are pending.
// receive() removes an entry before settling it, so a duplicate reply finds nothing.
constexpr std::string_view kPageApiBeforeTransport = R"JS((function () {
  'use strict';
  if (window.top !== window || window.__KESTROVA__) return;
  // Captured before any page script runs: what the page later does to Map
  // or Function does not reach the bridge's bookkeeping.
  var apply = Reflect.apply, mapGet = Map.prototype.get, mapSet = Map.prototype.set,
      mapDelete = Map.prototype.delete, mapForEach = Map.prototype.forEach;
  var pending = new Map();
  var nextId = 1;
  var listeners = new Map();
  function receive(text) {
    var r;
    try { r = JSON.parse(text); } catch (err) { return; }
    if (!r) return;
    if (r.event !== undefined) {
      var handler = apply(mapGet, listeners, [r.event]);
      if (!handler) return;
      try { handler({ event: r.name, id: r.event, payload: r.payload }); } catch (err) {}
      return;
    }
    var p = apply(mapGet, pending, [r.id]);
    if (!p) return;
    apply(mapDelete, pending, [r.id]);
    if (r.ok) p.resolve(r.value); else p.reject(r.value);
  }
  // The document was reopened (document.open() drops every listener, the
  // relay's too): nothing can answer, so every call settles now.
  function gone() {
    var waiting = [];
    apply(mapForEach, pending, [function (p) { waiting.push(p); }]);
    pending = new Map();
    for (var i = 0; i < waiting.length; i++) waiting[i].reject('the bridge is not available in this document');
  }
)JS";

// The arguments are serialised before an id is taken, so a failure there leaves no entry behind.
// The entry is stored before send(), so a reply arriving during the call still finds it.
// unlisten() drops the handler before asking the backend, so events still on their way are
// ignored.
constexpr std::string_view kPageApiAfterTransport = R"JS(
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try { text = JSON.stringify(args === undefined ? {} : args); } catch (err) { reject(String(err)); return; }
      var id = nextId++;
      apply(mapSet, pending, [id, { resolve: resolve, reject: reject }]);
      if (!send('{"id":' + id + ',"cmd":' + JSON.stringify(String(cmd)) + ',"args":' + text + '}')) gone();
    });
  }
  var event = Object.freeze({
    listen: function (name, handler) {
      return invoke('event.listen', { event: name }).then(function (id) {
        apply(mapSet, listeners, [id, handler]);
        return function () { return event.unlisten(id); };
      });
    },
    unlisten: function (id) {
      apply(mapDelete, listeners, [id]);
      return invoke('event.unlisten', { id: id });
    },
    emit: function (name, payload) { return invoke('event.emit', { event: name, payload: payload }); },
    emitTo: function (target, name, payload) {
      return invoke('event.emit_to', { target: target, event: name, payload: payload });
    }
  });
  window.__KESTROVA__ = { invoke: invoke, event: event };
})();
)JS";

}  // namespace

std::string page_api_base(std::string_view transport) {
    std::string script;
    script.reserve(kPageApiBeforeTransport.size() + transport.size() +
                   kPageApiAfterTransport.size());
    script += kPageApiBeforeTransport;
    script += transport;
    script += kPageApiAfterTransport;
    return script;
}

}  // namespace platform
