// The host's page bridge as the browser tests stand it in, installed before harness.ts's table mock or
// fake_backend.js: callbacks, event listeners, the record of every call as `window.__calls`, and
// `window.__emit(event, payload)` to deliver a back-end event. Every command other than the event
// plugin's goes to `answer(cmd, args)`, which gives a promise; `record` makes the copy of the arguments
// kept in the record.
window.__install_bridge = (answer, record = (args) => args) => {
  const callbacks = new Map();
  const listeners = [];
  const calls = [];
  let nextCallback = 1;
  let nextListener = 1;
  const emit = (event, payload) => {
    for (const l of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id: l.id, payload });
  };
  // The first screen's one answer, made of the six answers it stands for (each recorded and answered, or
  // refused, as when it is called alone), as the host makes it.
  const BOOT_PARTS = [["info", "app_info"], ["config", "config_get"], ["sessions", "sessions_list"], ["running", "run_list"], ["secrets", "secret_status"], ["agents", "agents_list"]];
  const boot = async () => {
    const answers = await Promise.all(BOOT_PARTS.map(([, cmd]) => window.__CORVANE__.invoke(cmd, {})));
    return Object.fromEntries(BOOT_PARTS.map(([name], i) => [name, answers[i]]));
  };
  window.__calls = calls;
  window.__emit = emit;
  window.__CORVANE__ = {
    invoke(cmd, args = {}) {
      calls.push({ cmd, args: record(args) });
      if (cmd === "plugin:event|listen") {
        const id = nextListener++;
        listeners.push({ event: args.event, handler: args.handler, id });
        return Promise.resolve(id);
      }
      if (cmd === "plugin:event|unlisten") {
        const at = listeners.findIndex((l) => l.id === args.eventId);
        if (at >= 0) listeners.splice(at, 1);
        return Promise.resolve(null);
      }
      if (cmd === "app_boot") return boot();
      return answer(cmd, args);
    },
    transformCallback(fn) {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };
  return { calls, emit };
};
