import { describe, expect, it, vi } from "vitest";
import { create_app_store, type StoreDeps } from "./app_store";
import type { CommandClient } from "../bridge/commands";
import type { AgentEventPayload } from "./types";

const agent = (id: string) => ({ id, name: id.toUpperCase(), description: "", instructions: "", color: "indigo", priority: [], permissionMode: "ask", workdir: null, updatedAt: 1 });
const session = (id: string, agentId: string | null = "a1") => ({ id, title: id, agentId, origin: "desktop", updatedAt: 1, workdir: null, permissionMode: "ask" });

// A command client whose answers a test sets per command; every call is recorded.
function harness(overrides: Partial<Record<keyof CommandClient, (...a: any[]) => Promise<any>>> = {}) {
  const calls: string[] = [];
  const answers: Record<string, (...a: any[]) => Promise<any>> = {
    appInfo: async () => ({ version: "0.1.2", dataDir: "/d", workspace: "/d/workspace" }),
    configGet: async () => ({ closeToTray: true }),
    sessions: async () => [session("s1")],
    running: async () => ["s1", "s1"],
    secretStatus: async () => ({ "anthropic-api-key": false }),
    agents: async () => [agent("a1"), agent("a2")],
    enginesStatus: async () => ({ claude: {} }),
    authRestore: async () => null,
    messages: async () => [],
    approvals: async () => [],
    ...overrides,
  };
  const api = new Proxy({} as CommandClient, {
    get: (_t, name: string) => (...args: unknown[]) => {
      calls.push(name);
      const answer = answers[name];
      return answer ? answer(...args) : Promise.resolve(null);
    },
  });
  let agentHandler: ((p: AgentEventPayload) => void) | null = null;
  let expiredHandler: (() => void) | null = null;
  const deps: StoreDeps = {
    api,
    showError: vi.fn(),
    showMessage: vi.fn(),
    t: (key) => `t(${key})`,
    onAgentEvent: vi.fn(async (cb) => {
      agentHandler = cb;
      return () => {};
    }),
    onAuthExpired: vi.fn(async (cb) => {
      expiredHandler = cb;
      return () => {};
    }),
    now: () => 42,
  };
  const { store, actions } = create_app_store(deps);
  return {
    store,
    actions,
    deps,
    calls,
    answers,
    event: (sessionId: string, event: Record<string, unknown>) => agentHandler!({ sessionId, event: event as any }),
    expire: () => expiredHandler!(),
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("boot", () => {
  it("loads everything together, subscribes once however often it runs", async () => {
    const h = harness();
    const updates = vi.fn();
    h.store.subscribe(updates);
    await h.actions.boot();
    const s = h.store.get();
    expect(s).toMatchObject({ ready: true, agentId: "a1", running: ["s1"], config: { closeToTray: true } });
    expect(s.info?.version).toBe("0.1.2");
    await h.actions.boot();
    expect(h.deps.onAgentEvent).toHaveBeenCalledTimes(1);
    expect(h.deps.onAuthExpired).toHaveBeenCalledTimes(1);
    expect(h.calls.filter((c) => c === "sessions")).toHaveLength(2);
  });

  it("a failed first load is shown once and still makes the interface ready", async () => {
    const h = harness({ configGet: async () => Promise.reject({ message: "db locked", code: null, status: null, details: null }) });
    await h.actions.boot();
    expect(h.deps.showError).toHaveBeenCalledTimes(1);
    expect(h.store.get()).toMatchObject({ ready: true, sessions: [], config: null });
  });

  it("a restored user loads the account; a failed account read becomes null; a failed restore is silent", async () => {
    const user = { id: "u", email: "e@x", name: "Eve" };
    const h = harness({ authRestore: async () => user, account: async () => ({ credits: { remaining: 1 } }), connectorStatus: async () => Promise.reject("down") });
    await h.actions.boot();
    expect(h.store.get()).toMatchObject({ user, account: { credits: { remaining: 1 } }, connector: null });

    const silent = harness({ authRestore: async () => Promise.reject("offline") });
    await silent.actions.boot();
    expect(silent.deps.showError).not.toHaveBeenCalled();
    expect(silent.store.get().user).toBeNull();
  });

  it("a page loaded anew shows every question still waiting, once, and not one answered meanwhile", async () => {
    const asked = (sessionId: string, approvalId: string, tool: string) => ({
      sessionId,
      event: { type: "approval", approvalId, tool, summary: `${tool} it` },
    });
    let answer: (v: unknown) => void = () => {};
    const h = harness({ approvals: () => new Promise((r) => (answer = r)) });
    const booted = h.actions.boot();
    await settle();
    h.event("s1", { type: "approval", approvalId: "ap1", tool: "shell", summary: "shell it" });
    h.event("s2", { type: "approvalResolved", approvalId: "ap3", approved: false });
    answer([asked("s1", "ap1", "shell"), asked("s2", "ap2", "write_file"), asked("s2", "ap3", "shell")]);
    await booted;
    const { live } = h.store.get();
    expect(live.s1.map((i) => [i.kind, i.id])).toEqual([["approval", "ap1"]]);
    expect(live.s2).toEqual([{ kind: "approval", id: "ap2", tool: "write_file", summary: "write_file it", state: "pending" }]);

    const failing = harness({ approvals: async () => Promise.reject({ message: "gone" }) });
    await failing.actions.boot();
    expect(failing.store.get().ready).toBe(true);
    expect(failing.deps.showError).not.toHaveBeenCalled();
  });

  it("auth-expired signs the page out and shows the notice", async () => {
    const h = harness({ authRestore: async () => ({ id: "u", email: "e", name: "" }) });
    await h.actions.boot();
    h.expire();
    expect(h.store.get()).toMatchObject({ user: null, account: null, connector: null });
    expect(h.deps.showMessage).toHaveBeenCalledWith("t(account.expired)");
  });
});

describe("send", () => {
  it("with no open session creates one for the first addressed agent, then sends", async () => {
    const sent: unknown[][] = [];
    const h = harness({
      sessionCreate: async (input) => session("s9", input.agentId),
      send: async (...a) => void sent.push(a),
    });
    await h.actions.boot();
    expect(await h.actions.send("hello", ["a2"])).toBe(true);
    expect(sent).toEqual([["s9", "hello", ["a2"]]]);
    expect(h.store.get()).toMatchObject({ activeId: "s9", agentId: "a2", running: ["s1", "s9"], view: "chat" });
    expect(h.store.get().sessions[0].id).toBe("s9");
  });

  it("sends nothing when creating the session fails", async () => {
    const h = harness({ sessionCreate: async () => Promise.reject({ message: "no", code: "NO_AGENT" }) });
    await h.actions.boot();
    expect(await h.actions.send("hello")).toBe(false);
    expect(h.calls).not.toContain("send");
    expect(h.deps.showError).toHaveBeenCalledTimes(1);
  });

  it("a refused run takes the session out of running again", async () => {
    const h = harness({ send: async () => Promise.reject({ message: "busy", code: "BUSY" }) });
    await h.actions.boot();
    await h.actions.openSession("s1");
    h.store.set({ running: [] });
    expect(await h.actions.send("again")).toBe(false);
    expect(h.store.get().running).toEqual([]);
  });
});

describe("agent events", () => {
  it("numbers every step, folds live steps and keeps running free of repeats", async () => {
    const h = harness();
    await h.actions.boot();
    h.event("s1", { type: "started" });
    h.event("s1", { type: "text", text: "hi" });
    h.event("s1", { type: "usage", inputTokens: 5, outputTokens: 7, credits: 12, costUsd: null, extra: 1 });
    h.event("s2", { type: "mystery" });
    const s = h.store.get();
    expect(s.seq).toBe(4);
    expect(s.running).toEqual(["s1"]);
    expect(s.live.s1).toEqual([{ kind: "assistant", id: "live:2", text: "hi" }]);
    expect(s.usage.s1).toEqual({ inputTokens: 5, outputTokens: 7, credits: 12, costUsd: null });
    expect(s.live.s2).toEqual([]);
  });

  it("finished clears the live items only after the stored messages are back", async () => {
    let answer: (v: unknown) => void = () => {};
    const h = harness();
    await h.actions.boot();
    h.event("s1", { type: "started" });
    await settle();
    h.answers.messages = () => new Promise((r) => (answer = r));
    h.event("s1", { type: "text", text: "partial" });
    h.event("s1", { type: "finished" });
    expect(h.store.get().running).toEqual([]);
    expect(h.store.get().live.s1).toHaveLength(1);
    answer([{ id: 1, role: "assistant", content: "partial", payload: null, agentId: "a1", createdAt: 1 }]);
    await settle();
    expect(h.store.get().live.s1).toEqual([]);
    expect(h.store.get().stored.s1.map((i) => i.kind)).toEqual(["speaker", "assistant"]);
  });
  it.each([
    ["a started step", (h: ReturnType<typeof harness>) => h.event("s1", { type: "started" })],
    ["a quick resend", (h: ReturnType<typeof harness>) => void h.actions.send("again")],
  ])("a run that begins while the last one's messages reload keeps its steps (%s)", async (_name, begin) => {
    const answers: ((v: unknown) => void)[] = [];
    const h = harness();
    await h.actions.boot();
    await h.actions.openSession("s1");
    h.event("s1", { type: "started" });
    await settle();
    h.answers.messages = () => new Promise((r) => answers.push(r));
    h.event("s1", { type: "text", text: "first run" });
    h.event("s1", { type: "finished" });
    begin(h);
    h.event("s1", { type: "text", text: "second run" });
    answers[0]([]);  // the finished run's reload answers last
    await settle();
    expect(h.store.get().live.s1.map((i) => (i as { text?: string }).text)).toEqual(["second run"]);
    expect(h.store.get().running).toEqual(["s1"]);
  });
});

describe("other actions", () => {
  it("saveConfig does nothing before the first load, then sends the whole document with the change", async () => {
    const sent: unknown[] = [];
    const h = harness({ configSet: async (c) => (sent.push(c), { ...c, saved: true }) });
    expect(await h.actions.saveConfig({ closeToTray: false })).toBeNull();
    expect(sent).toEqual([]);
    await h.actions.boot();
    expect(await h.actions.saveConfig({ closeToTray: false })).toEqual({ closeToTray: false, saved: true });
    expect(h.store.get().config).toEqual({ closeToTray: false, saved: true });
  });

  it("refreshAgents keeps the selected agent while it exists, else takes the first", async () => {
    const h = harness();
    await h.actions.boot();
    h.actions.selectAgent("a2");
    await h.actions.refreshAgents();
    expect(h.store.get().agentId).toBe("a2");
    h.answers.agents = async () => [agent("a3")];
    await h.actions.refreshAgents();
    expect(h.store.get().agentId).toBe("a3");
  });

  it("deleting the open session closes it; a late approval shows the notice", async () => {
    const h = harness({ answerApproval: async () => false });
    await h.actions.boot();
    await h.actions.openSession("s1");
    await h.actions.deleteSession("s1");
    expect(h.store.get()).toMatchObject({ activeId: null, sessions: [] });
    await h.actions.answerApproval("ap", true);
    expect(h.deps.showMessage).toHaveBeenCalledWith("t(chat.approvalExpired)");
  });

  it("signOut signs the page out even when the back end fails, and the caller hears of it", async () => {
    const h = harness({ authRestore: async () => ({ id: "u", email: "e", name: "" }), logout: async () => Promise.reject("offline") });
    await h.actions.boot();
    await expect(h.actions.signOut()).rejects.toBe("offline");
    expect(h.store.get().user).toBeNull();
  });
});
