/*
 * Builds the JavaScript text for both directions of the bridge. The user script installs
 * window.__QUILLMERE__, whose invoke posts a call with the token and a fresh id; a later batch
 * passed to deliver settles that call by its id or runs the listeners of an event. The user script
 * must have run in a page before a delivery has any effect there.
 */
#include "platform/bridge_script.h"

#include "support/json.h"

namespace qm {

std::string bridge_user_script(const std::string& handler_name, const std::string& token) {
  // Written as JSON, both values become quoted and escaped literals, so a quote or backslash in
  // them cannot end the string in the script: a"b turns into "a\"b".
  std::string tok = dump_json(json(token));
  std::string handler = dump_json(json(handler_name));
  // An entry leaves pending before its promise is settled, so a second reply with the same id is
  // ignored; it is also removed when posting throws, as no reply will come. Listeners run from a
  // copy of the map's values, so one may unlisten during delivery, and an exception in one does
  // not stop the others.
  return R"JS((function () {
  if (window.top !== window) return;
  const token = )JS" + tok + R"JS(;
  const handler = window.webkit.messageHandlers[)JS" + handler + R"JS(];
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  // The call travels as text inside the envelope: a call the program cannot
  // read (a lone surrogate, say) still arrives with its id and is rejected.
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      let call;
      try {
        call = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject(e);
        return;
      }
      const id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        handler.postMessage(JSON.stringify({ token: token, id: id, call: call }));
      } catch (e) {
        pending.delete(id);
        reject(e);
      }
    });
  }
  function listen(event, fn) {
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, fn);
    return Promise.resolve(function () { unlisten(event, id); });
  }
  function unlisten(event, id) {
    const m = listeners.get(event);
    if (m) m.delete(id);
  }
  function deliver(batch) {
    for (const item of batch) {
      if (item.kind === 'reply') {
        const p = pending.get(item.id);
        if (!p) continue;
        pending.delete(item.id);
        if (item.ok) p.resolve(item.value); else p.reject(item.value);
      } else if (item.kind === 'event') {
        const m = listeners.get(item.event);
        if (!m) continue;
        for (const fn of Array.from(m.values())) {
          try { fn({ event: item.event, payload: item.payload }); } catch (e) { console.error(e); }
        }
      }
    }
  }
  Object.defineProperty(window, '__QUILLMERE__', {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, deliver: deliver }),
    writable: false, configurable: false,
  });
})();)JS";
}

std::string bridge_delivery_call(const std::string& batch_json) {
  // The batch goes in unquoted as an expression, so it must be complete JSON. The test in front
  // makes the call do nothing where the object is absent.
  return "window.__QUILLMERE__ && window.__QUILLMERE__.deliver(" + batch_json + ");";
}

}  // namespace qm
