// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import type { ViewItem } from "../../chat/view_items";

// Every drawing of an assistant text is counted by its text, and every time the page asks whether a
// tool group must be drawn again.
const drawn = vi.hoisted(() => [] as string[]);
const asked = vi.hoisted(() => ({ groups: 0 }));
vi.mock("./AssistantText", async () => {
  const { memo } = await import("../../components/memo");
  return { AssistantText: memo(({ text }: { text: string }) => (drawn.push(text), <p data-testid="assistant-text">{text}</p>)) };
});
vi.mock("./ToolGroupView", async () => {
  const { memo } = await import("../../components/memo");
  const Group = ({ tools }: { tools: { id: string }[] }) => <ol data-testid="tool-group">{tools.map((t) => <li key={t.id}>{t.id}</li>)}</ol>;
  return { ToolGroupView: memo(Group, (a, b) => (asked.groups++, a.tools === b.tools)) };
});

const { Conversation, ConversationWarmUp } = await import("./Conversation");
const { draw } = await import("../../test_support/draw");
const { appStore } = await import("../../store/app");

const session = { id: "s1", title: "S", agentId: null, origin: "desktop", createdAt: 1, updatedAt: 1 } as any;
const text = (id: string): ViewItem => ({ kind: "assistant", id, text: `text ${id}` });
const tool = (id: string, running: boolean): ViewItem => ({
  kind: "tool", id, callId: id, name: "shell", summary: id, output: running ? null : "ok", isError: false, running, startedAt: 1, endedAt: running ? null : 2,
});

afterEach(() => {
  drawn.length = 0;
  asked.groups = 0;
});

describe("the conversation during a run", () => {
  it("draws again only the items a live step changed, and looks at few of the others", async () => {
    const root = document.createElement("div");
    document.body.append(root);
    // 400 stored items (more than the first drawn window), then live ones.
    const stored: ViewItem[] = [];
    for (let i = 0; i < 200; i++) stored.push(text(`s${i}`), tool(`st${i}`, false));
    const live: ViewItem[] = [text("l0"), tool("lt0", true)];
    await act(async () => appStore.set({ stored: { s1: stored }, live: { s1: live }, running: ["s1"] }));
    await draw(<Conversation session={session} />, root);
    expect(drawn).toContain("text l0");
    expect(root.querySelectorAll("[data-testid=assistant-text]").length).toBeGreaterThanOrEqual(25);
    expect(root.querySelectorAll("[data-testid=tool-group]").length).toBeGreaterThanOrEqual(25);
    drawn.length = 0;
    asked.groups = 0;

    // A step ends the running tool and another adds a text: only the new text is drawn, and of the
    // 25 tool groups in view only those that share a run with a changed item are looked at again.
    await act(async () => appStore.set({ live: { s1: [live[0], tool("lt0", false)] } }));
    await act(async () => appStore.set({ live: { s1: [live[0], tool("lt0", false), text("l1")] } }));
    expect(drawn).toEqual(["text l1"]);
    expect(root.textContent).toContain("text l1");
    expect(asked.groups).toBeLessThan(16);
    render(null, root);
  });
});

describe("the warm-up after start", () => {
  it("draws each kind of item once, off the page, and takes it away before anything is painted", async () => {
    const root = document.createElement("div");
    document.body.append(root);
    const seen: string[] = [];
    const watch = new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) if (n instanceof Element && n.matches(".conversation-warm-up")) seen.push("added");
      if (document.querySelector(".conversation-warm-up") === null && seen.length > 0) seen.push("gone");
    });
    watch.observe(document.body, { childList: true, subtree: true });
    await draw(<ConversationWarmUp />, root);
    // The warm-up waits for a frame and a task after it: on a loaded machine that takes a while.
    for (let i = 0; i < 100 && !seen.includes("gone"); i++) await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(drawn.some((t) => t.startsWith("Answer 0:"))).toBe(true);
    expect(seen).toEqual(["added", "gone"]);
    expect(document.querySelector(".conversation-warm-up")).toBeNull();
    drawn.length = 0;
    // Once per page: drawing the chat again does not warm up again.
    render(null, root);
    await draw(<ConversationWarmUp />, root);
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(drawn).toEqual([]);
    watch.disconnect();
    render(null, root);
  });
});
