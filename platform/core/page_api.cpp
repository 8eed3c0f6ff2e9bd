#include "core/page_api.h"

namespace platform {

namespace {

constexpr std::string_view kPageApiBeforeTransport = R"JS((function () {
  'use strict';
  if (window.top !== window || window.__KESTROVA__) return;
  var pending = new Map();
  var nextId = 1;
  var listeners = new Map();
  function receive(text) {
    var r;
    try { r = JSON.parse(text); } catch (err) { return; }
    var p = r && pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (r.ok) p.resolve(r.value); else p.reject(r.value);
  }
)JS";

constexpr std::string_view kPageApiAfterTransport = R"JS(
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try { text = JSON.stringify(args === undefined ? {} : args); } catch (err) { reject(String(err)); return; }
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      send('{"id":' + id + ',"cmd":' + JSON.stringify(String(cmd)) + ',"args":' + text + '}');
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
