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
