import { describe, expect, it, vi } from "vitest";
import { create_app_store, HELD_SESSIONS, type StoreDeps } from "./app_store";
import type { CommandClient } from "../bridge/commands";
import type { AgentEventPayload } from "./types";

const agent = (id: string) => ({ id, name: id.toUpperCase(), description: "", instructions: "", color: "indigo", priority: [], permissionMode: "ask", workdir: null, updatedAt: 1 });
const session = (id: string, agentId: string | null = "a1") => ({ id, title: id, agentId, origin: "desktop", updatedAt: 1, workdir: null, permissionMode: "ask" });

// The page's frames, turned by hand: `tick` runs what waits for the next frame.
function frame_clock() {
  const waiting: (() => void)[] = [];
  return {
    frame: (run: () => void) => void waiting.push(run),
    tick: () => {
      for (const run of waiting.splice(0)) run();
    },
  };
}

// The host's answer to a read of a session's messages, from the list a test gives: the list's text is
// its tag, and a read that names the tag of the same list gets no messages.
function tagged_read(list: unknown, known: string | undefined) {
  const tag = JSON.stringify(list);
  return { tag, messages: known === tag ? null : list };
}

// A command client whose answers a test sets per command; every call is recorded. With `frames`, live
// steps are folded a frame at a time and `tick` turns the frame; without, `tick` does nothing.
function harness(overrides: Partial<Record<keyof CommandClient, (...a: any[]) => Promise<any>>> = {}, frames = false) {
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
    // Composed as the host composes it, through the client, so that each part's answer (or failure) counts.
    appBoot: async () => {
      const [info, config, sessions, running, secrets, agents] = await Promise.all([api.appInfo(), api.configGet(), api.sessions(), api.running(), api.secretStatus(), api.agents()]);
      return { info, config, sessions, running, secrets, agents };
    },
    ...overrides,
  };
  const api = new Proxy({} as CommandClient, {
    get: (_t, name: string) => (...args: unknown[]) => {
      calls.push(name);
      const answer = answers[name];
      const out = answer ? answer(...args) : Promise.resolve(null);
      return name === "messages" ? out.then((list) => tagged_read(list, args[1] as string)) : out;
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
  const clock = frame_clock();
  if (frames) deps.frame = clock.frame;
  const { store, actions } = create_app_store(deps);
  return {
    tick: clock.tick,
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
  it("draws the first screen from one answer, not six", async () => {
    const boot = { info: { version: "0.1.2", dataDir: "/d", workspace: "/d/w" }, config: { closeToTray: false }, sessions: [session("s9")], running: [], secrets: {}, agents: [agent("a7")] };
    const h = harness({ appBoot: async () => boot });
    await h.actions.boot();
    expect(h.calls.filter((c) => ["appInfo", "configGet", "sessions", "running", "secretStatus", "agents"].includes(c))).toEqual([]);
    expect(h.calls.filter((c) => c === "appBoot")).toHaveLength(1);
    expect(h.store.get()).toMatchObject({ ready: true, agentId: "a7", config: { closeToTray: false }, sessions: [{ id: "s9" }] });
  });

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

  it("reads the engines' status once, and again only when the restore signed someone in", async () => {
    const nobody = harness();
    await nobody.actions.boot();
    expect(nobody.calls.filter((c) => c === "enginesStatus")).toHaveLength(1);

    const restored = harness({ authRestore: async () => ({ id: "u", email: "e", name: "" }) });
    await restored.actions.boot();
    expect(restored.calls.filter((c) => c === "enginesStatus")).toHaveLength(2);
    await restored.actions.setUser({ id: "u", email: "e", name: "" } as never);
    await restored.actions.setUser(null);
    expect(restored.calls.filter((c) => c === "enginesStatus")).toHaveLength(3);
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

  it.each([false, true])("a page loaded anew shows every question still waiting, once, and not one answered meanwhile (frames: %s)", async (frames) => {
    const asked = (sessionId: string, approvalId: string, tool: string) => ({
      sessionId,
      event: { type: "approval", approvalId, tool, summary: `${tool} it` },
    });
    let answer: (v: unknown) => void = () => {};
    const h = harness({ approvals: () => new Promise((r) => (answer = r)) }, frames);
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

describe.each([false, true])("agent events (frames: %s)", (frames) => {
  it("numbers every step, folds live steps and keeps running free of repeats", async () => {
    const h = harness({}, frames);
    await h.actions.boot();
    h.event("s1", { type: "started" });
    h.event("s1", { type: "text", text: "hi" });
    h.event("s1", { type: "usage", inputTokens: 5, outputTokens: 7, credits: 12, costUsd: null, extra: 1 });
    h.event("s2", { type: "mystery" });
    h.tick();
    const s = h.store.get();
    expect(s.seq).toBe(4);
    expect(s.running).toEqual(["s1"]);
    expect(s.live.s1).toEqual([{ kind: "assistant", id: "live:2", text: "hi" }]);
    expect(s.usage.s1).toEqual({ inputTokens: 5, outputTokens: 7, credits: 12, costUsd: null });
    expect(s.live.s2).toEqual([]);
  });

  it("finished clears the live items only after the stored messages are back", async () => {
    let answer: (v: unknown) => void = () => {};
    const h = harness({}, frames);
    await h.actions.boot();
    h.event("s1", { type: "started" });
    await settle();
    h.answers.messages = () => new Promise((r) => (answer = r));
    h.event("s1", { type: "text", text: "partial" });
    h.event("s1", { type: "finished" });
    h.tick();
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
    const h = harness({}, frames);
    await h.actions.boot();
    await h.actions.openSession("s1");
    h.event("s1", { type: "started" });
    await settle();
    h.answers.messages = () => new Promise((r) => answers.push(r));
    h.event("s1", { type: "text", text: "first run" });
    h.event("s1", { type: "finished" });
    begin(h);
    h.event("s1", { type: "text", text: "second run" });
    h.tick();
    answers[0]([]);  // the finished run's reload answers last
    await settle();
    expect(h.store.get().live.s1.map((i) => (i as { text?: string }).text)).toEqual(["second run"]);
    expect(h.store.get().running).toEqual(["s1"]);
  });
});

describe("live steps a frame at a time", () => {
  // Steps of every kind for two sessions, approvals and tool calls that end in later steps included.
  const steps: [string, Record<string, unknown>][] = [["s1", { type: "started" }]];
  for (let i = 0; i < 40; i++) {
    const sid = i % 5 === 4 ? "s2" : "s1";
    steps.push(
      [sid, { type: "toolStart", id: `c${i}`, name: "shell", summary: `step ${i}` }],
      [sid, { type: "text", text: `Progress ${i}` }],
      [sid, { type: "toolEnd", id: `c${i}`, output: "ok", isError: false }],
      [sid, { type: "usage", inputTokens: i, outputTokens: i }],
    );
    if (i % 10 === 3) steps.push([sid, { type: "approval", approvalId: `ap${i}`, tool: "shell", summary: "rm" }]);
    if (i % 10 === 6) steps.push([sid, { type: "approvalResolved", approvalId: `ap${i - 3}`, approved: true }]);
  }

  it("folds the steps of one frame with one update, in order, losing none", async () => {
    const one_by_one = harness();
    const framed = harness({}, true);
    await one_by_one.actions.boot();
    await framed.actions.boot();
    const updates = vi.fn();
    framed.store.subscribe(updates);
    // Split into frames of uneven sizes: 1, 7, 30, then the rest.
    const cuts = [1, 8, 38, steps.length];
    let from = 0;
    for (const to of cuts) {
      for (const [sid, event] of steps.slice(from, to)) {
        one_by_one.event(sid, event);
        framed.event(sid, event);
      }
      framed.tick();
      from = to;
    }
    // One update for each frame, and one for each step that came after a quiet frame (the first of the
    // first two frames), which is folded at once.
    expect(updates).toHaveBeenCalledTimes(cuts.length + 1);
    const { live, usage, running, seq } = one_by_one.store.get();
    expect(framed.store.get()).toMatchObject({ live, usage, running, seq });
    expect(seq).toBe(steps.length);
    expect(live.s1.filter((i) => i.kind === "assistant").map((i) => (i as { text: string }).text)).toEqual(
      steps.filter(([sid, e]) => sid === "s1" && e.type === "text").map(([, e]) => e.text),
    );
  });

  it("a step after a quiet frame is folded at once; one during a frame waits for it", async () => {
    const h = harness({}, true);
    await h.actions.boot();
    h.event("s1", { type: "started" });
    expect(h.store.get().running).toEqual(["s1"]);
    h.event("s1", { type: "text", text: "a" });
    expect(h.store.get().live.s1).toEqual([]);
    h.tick();
    expect(h.store.get().live.s1).toHaveLength(1);
    h.tick(); // a frame with no step: the wait ends
    h.event("s1", { type: "text", text: "b" });
    expect(h.store.get().live.s1).toHaveLength(2);
  });

  it("any other change of the store comes after the steps that arrived before it", async () => {
    const h = harness({}, true);
    await h.actions.boot();
    await h.actions.openSession("s1");
    h.event("s1", { type: "started" });
    h.event("s1", { type: "text", text: "first run" });
    h.event("s1", { type: "finished" });
    // A new run sent before the frame: the first run's end must not take it out of running.
    expect(await h.actions.send("again")).toBe(true);
    expect(h.store.get().running).toEqual(["s1"]);
    expect(h.store.get().live.s1).toEqual([]);
    expect(h.store.get().seq).toBe(3);
  });
});

describe("switching sessions", () => {
  it("a session not yet held is read at once; one already held is drawn first and read again after its frame", async () => {
    const h = harness({}, true);
    await h.actions.boot();
    const reads = () => h.calls.filter((c) => c === "messages").length;
    await h.actions.openSession("s1");
    expect(reads()).toBe(1);
    h.answers.messages = async () => [{ id: 1, role: "user", content: "new", payload: null, agentId: null, createdAt: 1 }];
    const opened = h.actions.openSession("s1");
    await settle();
    expect(h.store.get().activeId).toBe("s1");
    expect(reads()).toBe(1);
    h.tick();
    await opened;
    expect(reads()).toBe(2);
    expect(h.store.get().stored.s1.map((i) => i.kind)).toEqual(["user"]);
  });
});

describe("held sessions", () => {
  it("a session read again names the tag of what the page holds; unchanged, its items stay as they were", async () => {
    const h = harness();
    const known: unknown[] = [];
    const list = [{ id: 1, role: "user", content: "hello", payload: null, agentId: null, createdAt: 1 }];
    h.answers.messages = async (_id, tag) => (known.push(tag), list);
    await h.actions.boot();
    await h.actions.openSession("s1");
    const held = h.store.get().stored.s1;
    await h.actions.openSession("s1");
    expect(h.store.get().stored.s1).toBe(held);
    expect(known).toEqual(["", JSON.stringify(list)]);
    list.push({ id: 2, role: "user", content: "again", payload: null, agentId: null, createdAt: 2 });
    await h.actions.openSession("s1");
    expect(h.store.get().stored.s1.map((i) => (i as { text: string }).text)).toEqual(["hello", "again"]);
    // A held copy that did not come from a read (a new session's empty list) is never named.
    h.answers.sessionCreate = async () => session("s9");
    await h.actions.newSession();
    await h.actions.loadMessages("s9");
    expect(known.at(-1)).toBe("");
  });

  it("the page holds the sessions read last, and never lets go of the open or a running one", async () => {
    const ids = Array.from({ length: HELD_SESSIONS + 3 }, (_, i) => `s${i}`);
    const h = harness({ sessions: async () => ids.map((id) => session(id)), running: async () => ["s1"] });
    await h.actions.boot();
    for (const id of ids) await h.actions.openSession(id);
    await h.actions.openSession("s2");
    const held = Object.keys(h.store.get().stored);
    expect(held).toHaveLength(HELD_SESSIONS);
    expect(held).toEqual(expect.arrayContaining(["s1", "s2", ids.at(-1)!]));
    expect(held).not.toContain("s0");
    expect(held).not.toContain("s3");
  });

  it("a held session opened again unchanged counts as read last", async () => {
    const ids = Array.from({ length: HELD_SESSIONS + 1 }, (_, i) => `s${i}`);
    const h = harness({ sessions: async () => ids.map((id) => session(id)), running: async () => [] });
    await h.actions.boot();
    for (const id of ids.slice(0, HELD_SESSIONS)) await h.actions.openSession(id);
    await h.actions.openSession("s0");
    await h.actions.openSession(ids.at(-1)!);
    const held = Object.keys(h.store.get().stored);
    expect(held).toContain("s0");
    expect(held).not.toContain("s1");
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

describe("moves away from the current screen", () => {
  // Each move that takes the agent editor off the screen, and what it would have changed.
  const moves: [string, (h: ReturnType<typeof harness>) => unknown][] = [
    ["another view", (h) => h.actions.setView("settings")],
    ["an agent's conversations", (h) => h.actions.selectAgent("a1")],
    ["another agent's editor", (h) => h.actions.editAgent("a1")],
    ["a conversation", (h) => h.actions.openSession("s1")],
    ["a new conversation", (h) => h.actions.newSession()],
  ];
  it.each(moves)("%s waits for the leave to be granted: refused, nothing changes or is created", async (_name, move) => {
    const h = harness();
    await h.actions.boot();
    h.actions.editAgent("a2");
    const asked = vi.fn(() => false);
    h.deps.mayLeave = asked;
    const before = h.store.get();
    const calls = h.calls.length;
    await move(h);
    expect(asked).toHaveBeenCalledTimes(1);
    expect(h.store.get()).toBe(before);
    expect(h.calls.slice(calls)).toEqual([]);

    asked.mockReturnValue(true);
    await move(h);
    expect(h.store.get() !== before || h.calls.length > calls).toBe(true);
  });

  it.each(moves)("%s waits for a question still to be answered, and goes only on yes", async (_name, move) => {
    for (const yes of [false, true]) {
      const h = harness();
      await h.actions.boot();
      h.actions.editAgent("a2");
      let answer: (yes: boolean) => void = () => {};
      h.deps.mayLeave = () => new Promise<boolean>((resolve) => (answer = resolve));
      const before = h.store.get();
      const calls = h.calls.length;
      const moved = move(h);
      await new Promise((r) => setTimeout(r, 0));
      expect(h.store.get()).toBe(before);
      expect(h.calls.slice(calls)).toEqual([]);
      answer(yes);
      await moved;
      await new Promise((r) => setTimeout(r, 0));
      expect(h.store.get() !== before || h.calls.length > calls).toBe(yes);
    }
  });

  it("a move within the same screen asks nothing", () => {
    const h = harness();
    const asked = vi.fn(() => true);
    h.deps.mayLeave = asked;
    h.actions.editAgent("a2");
    h.actions.editAgent("a2");
    h.actions.setView("agent");
    expect(asked).toHaveBeenCalledTimes(1);
  });
});
