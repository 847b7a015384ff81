/*
 * Holds the script that gives the page its bridge to the host, and builds the snippet that calls
 * back into it. A call to invoke gets a number, waits in a map and is posted to the host; the
 * reply, an object or its JSON text, settles it and removes it from the map, so a second answer
 * for the same number does nothing. Callbacks have their own numbering and stay registered until
 * removed, or until their first call if marked once. Running the script again in the same page
 * returns early, because the bridge is already defined.
 */
#include "assets/page_scripts.h"

#include <fmt/format.h>

namespace {
// Kept free of anything that changes between runs, so its hash is a constant of the build.
constexpr std::string_view kBridge = R"JS((function () {
  'use strict';
  if (window.__CORVANE__) return;
  var channel = window.webkit.messageHandlers.corvane;
  var pending = new Map();
  var callbacks = new Map();
  var nextCall = 1;
  var nextCallback = 1;
  function text(e) { return String(e && e.message !== undefined ? e.message : e); }
  function settle(id, ok, value) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    (ok ? call.resolve : call.reject)(value);
  }
  var bridge = {
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = nextCall++;
        pending.set(id, { resolve: resolve, reject: reject });
        var sent;
        try {
          sent = channel.postMessage({ id: id, cmd: String(cmd), args: args == null ? {} : args });
        } catch (e) {
          settle(id, false, text(e));
          return;
        }
        Promise.resolve(sent).then(function (answer) {
          if (typeof answer === 'string') {
            try { answer = JSON.parse(answer); } catch (e) { answer = null; }
          }
          if (answer && typeof answer === 'object' && 'ok' in answer) settle(id, answer.ok === true, answer.value);
          else settle(id, false, 'the host gave no answer');
        }, function (e) { settle(id, false, text(e)); });
      });
    },
    transformCallback: function (fn, once) {
      var id = nextCallback++;
      callbacks.set(id, { fn: fn, once: once === true });
      return id;
    },
    unregisterCallback: function (id) { callbacks.delete(id); },
    __resolve: settle,
    __callback: function (id, data) {
      var entry = callbacks.get(id);
      if (!entry) return;
      if (entry.once) callbacks.delete(id);
      try { entry.fn(data); } catch (e) { console.error(e); }
    }
  };
  Object.freeze(bridge);
  Object.defineProperty(window, '__CORVANE__', { value: bridge, enumerable: false, configurable: false, writable: false });
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    var mark = e.target.getAttribute('data-drag-region');
    if (mark === null || mark === 'false') return;
    e.preventDefault();
    var cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    bridge.invoke(cmd).catch(function (err) { console.error(err); });
  });
})();
)JS";
}  // namespace

// The view points at a string literal, so it stays valid for the whole run.
std::string_view page_bridge_script() { return kBridge; }

// The handler is a number that transformCallback gave out. The data is placed in the call as a
// JavaScript expression without quoting, so it must be one complete JSON text: handler 7 with
// {"a":1} ends in __callback(7,{"a":1}).
std::string page_callback_script(std::int64_t handler, std::string_view data_json) {
  // The && test makes the snippet do nothing where the bridge is not defined; an unknown handler
  // is ignored by __callback itself.
  return fmt::format("window.__CORVANE__&&window.__CORVANE__.__callback({},{});", handler, data_json);
}
