// @vitest-environment node
import { afterEach, describe, expect, it } from "vitest";
import { listen, subscribe_while } from "./events";
import { invoke, type PageBridge } from "./bridge";

// A stand-in for the host's page bridge: records calls and lets a test deliver events.
function fake_bridge(refuse: Set<string> = new Set()) {
  const callbacks = new Map<number, (m: unknown) => void>();
  const calls: [string, any][] = [];
  let next = 1;
  const bridge: PageBridge = {
    async invoke(cmd, args) {
      calls.push([cmd, args]);
      if (refuse.has(cmd)) throw `Command ${cmd} not allowed by ACL`;
      if (cmd === "plugin:event|listen") return 100 + calls.length;
      return null;
    },
    transformCallback(fn) {
      const id = next++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };
  (globalThis as any).window = { __CORVANE__: bridge };
  const deliver = (event: string, payload?: unknown) => {
    for (const [cmd, args] of calls)
      if (cmd === "plugin:event|listen" && args.event === event) callbacks.get(args.handler)?.({ event, id: 0, payload });
  };
  return { calls, callbacks, deliver };
}

afterEach(() => {
  delete (globalThis as any).window;
});

describe("event subscriptions", () => {
  it("registers, delivers payloads and ends with unlisten after removing the callback", async () => {
    const fake = fake_bridge();
    const got: unknown[] = [];
    const stop = await listen("gateway-status", (p) => got.push(p));
    expect(fake.calls[0]).toEqual(["plugin:event|listen", { event: "gateway-status", target: { kind: "Any" }, handler: 1 }]);

    fake.deliver("gateway-status", { platform: "telegram", running: true });
    expect(got).toEqual([{ platform: "telegram", running: true }]);

    stop();
    stop();
    expect(fake.callbacks.size).toBe(0);
    expect(fake.calls.slice(1)).toEqual([["plugin:event|unlisten", { event: "gateway-status", eventId: 101 }]]);
    fake.deliver("gateway-status", { platform: "discord" });
    expect(got).toHaveLength(1);
  });

  it("a refused subscription leaves no callback behind and fails as an AppError", async () => {
    const fake = fake_bridge(new Set(["plugin:event|listen"]));
    await expect(listen("auth-expired", () => {})).rejects.toEqual({
      message: "Command plugin:event|listen not allowed by ACL",
      code: null,
      status: null,
      details: null,
    });
    expect(fake.callbacks.size).toBe(0);
  });

  it("a subscription ended while still being set up is ended once it exists", async () => {
    const fake = fake_bridge();
    const cleanup = subscribe_while(listen("monitor-updated", () => {}));
    cleanup();
    await new Promise((r) => setTimeout(r, 0));
    expect(fake.callbacks.size).toBe(0);
    expect(fake.calls.map((c) => c[0])).toEqual(["plugin:event|listen", "plugin:event|unlisten"]);
  });

  it("without the host's bridge a call fails with a clear error", async () => {
    await expect(invoke("app_info")).rejects.toMatchObject({ message: "The desktop bridge is not available", code: null });
  });
});
