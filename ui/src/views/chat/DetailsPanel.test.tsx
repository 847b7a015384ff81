// @vitest-environment happy-dom
import { describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import type { ViewItem } from "../../chat/view_items";

// Every drawing of the panel's orb is counted: the panel's body draws it once each time it is drawn.
const orbs = vi.hoisted(() => ({ drawn: 0 }));
vi.mock("../../components/Orb", () => ({ Orb: () => (orbs.drawn++, <span class="orb" />) }));

const { DetailsPanel } = await import("./DetailsPanel");
const { draw } = await import("../../test_support/draw");
const { appStore } = await import("../../store/app");

const agent = { id: "a1", name: "Ann", description: "", instructions: "", color: "teal", priority: ["openai"], permissionMode: "acceptEdits", workdir: null, updatedAt: 1 };
const text = (id: string): ViewItem => ({ kind: "assistant", id, text: `text ${id}` });

describe("the details panel during a run", () => {
  it("is not drawn again by a live step that changes nothing it shows, and follows what does change", async () => {
    const root = document.createElement("div");
    document.body.append(root);
    const speaker: ViewItem = { kind: "speaker", id: "sp", agentId: "a1", at: 1 };
    await act(async () =>
      appStore.set({ agents: [agent] as any, agentId: "a1", stored: { s1: [] }, live: { s1: [speaker, text("l0")] }, running: ["s1"], usage: {} }),
    );
    await draw(<DetailsPanel sessionId="s1" />, root);
    expect(root.querySelector("[data-testid=details-panel]")).not.toBeNull();
    const first = orbs.drawn;
    expect(first).toBeGreaterThan(0);

    // Text steps: the panel's agent, state, files and usage stay as they were.
    for (let n = 1; n <= 5; n++) {
      await act(async () => appStore.set((s) => ({ live: { s1: [...s.live.s1, text(`l${n}`)] } })));
    }
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(orbs.drawn).toBe(first);

    // The end of the run changes the agent's state: the panel follows.
    await act(async () => appStore.set({ running: [] }));
    expect(orbs.drawn).toBe(first + 1);
    render(null, root);
  });
});

describe("what the details panel says", () => {
  const openai = { config: { openai: { baseUrl: "http://127.0.0.1:9/v1", model: "m" } } as any, engines: { providers: {} }, user: null };
  const kestrova = { config: null, engines: { providers: {} }, user: { email: "me@example.org" } as any };
  const shell: ViewItem = { kind: "tool", id: "t", callId: "c", name: "shell", summary: "rm -rf old-logs", output: null, isError: false, running: true, startedAt: 1, endedAt: null, waiting: true };
  const question = (state: "pending" | "approved"): ViewItem => ({ kind: "approval", id: "ap", tool: "shell", summary: "rm -rf old-logs", state, toolId: "t" });
  const usage = (credits: number | null) => ({ s1: { inputTokens: 1200, outputTokens: 300, credits, costUsd: null } });

  it.each([
    ["a question waits", openai, "openai", [shell, question("pending")], {}, "Waiting for your answer", "Waiting for your answer", null],
    ["the run goes on after the answer", openai, "openai", [shell, question("approved")], {}, "Working now", "Answering", null],
    ["an engine without credits used tokens", openai, "openai", [], usage(null), "Working now", "Answering", null],
    ["the credits engine used credits", kestrova, "kestrova", [], usage(2500), "Working now", "Answering", "2.5"],
    ["the credits engine has used nothing yet", kestrova, "kestrova", [], {}, "Working now", "Answering", "Nothing used yet"],
  ])("when %s", async (_, inputs, engine, live, used, status, engineState, credits) => {
    const root = document.createElement("div");
    document.body.append(root);
    await act(async () =>
      appStore.set({ ...inputs, agents: [{ ...agent, priority: [engine] }] as any, agentId: "a1", stored: { s1: [] }, live: { s1: live }, running: ["s1"], usage: used as any, account: null }),
    );
    await draw(<DetailsPanel sessionId="s1" />, root);
    await act(() => new Promise((r) => setTimeout(r, 450)));
    expect(root.querySelector("[data-testid=details-status]")?.textContent).toBe(status);
    expect(root.querySelector(".details-engine-first .details-engine-state")?.textContent).toBe(engineState);
    const section = root.querySelector("[data-testid=details-credits]");
    if (credits === null) expect(section).toBeNull();
    else expect(section?.textContent).toContain(credits);
    render(null, root);
  });
});
