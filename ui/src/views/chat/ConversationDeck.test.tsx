// @vitest-environment happy-dom
import { describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import type { ViewItem } from "../../chat/view_items";
import { draw } from "../../test_support/draw";
import { drawings_during, drawn_named } from "../../test_support/drawings";
import { appStore } from "../../store/app";
import { ConversationDeck, OPEN_BOX } from "./ConversationDeck";
import { FIRST_WINDOW, WINDOW_STEP } from "./Conversation";

const session = (id: string) => ({ id, title: id, agentId: null, origin: "desktop", createdAt: 1, updatedAt: 1 }) as any;
const said = (id: string, text: string): ViewItem => ({ kind: "user", id, text });
const bubble = (root: ParentNode, text: string) =>
  [...root.querySelectorAll<HTMLElement>(".user-bubble")].find((el) => el.textContent === text) ?? null;
// The box on screen, of which there is at most one; every other kept box is inert.
const open_box = (root: HTMLElement) => {
  const boxes = [...root.querySelectorAll<HTMLElement>(".conversation-box")];
  const open = boxes.filter((box) => box.classList.contains(OPEN_BOX));
  expect(open.length).toBeLessThanOrEqual(1);
  for (const box of boxes) expect(box.inert).toBe(!open.includes(box));
  return open[0] ?? null;
};

describe("conversations opened one after another", () => {
  it("keep their drawn page while their items are held, show only the open one, and let go with the items", async () => {
    const root = document.createElement("div");
    document.body.append(root);
    const sessions = ["a", "b", "c"].map(session);
    await act(async () =>
      appStore.set({ sessions, stored: { a: [said("a1", "from a")], b: [said("b1", "from b")], c: [said("c1", "from c")] }, live: {}, running: [] }),
    );
    await draw(<ConversationDeck openId="a" />, root);
    const first = bubble(root, "from a");
    expect(first).not.toBeNull();

    // The conversation left stays in the page as it was, inert and out of sight; only the open one is
    // shown.
    await draw(<ConversationDeck openId="b" />, root);
    expect(root.querySelectorAll(".conversation")).toHaveLength(2);
    expect(bubble(open_box(root)!, "from b")).not.toBeNull();
    expect(bubble(open_box(root)!, "from a")).toBeNull();
    expect(first!.isConnected).toBe(true);

    // A step that arrives for a conversation that is not open is there when it is opened again, which
    // shows the very elements it had instead of building new ones.
    // Opening it draws neither it nor the one left again: their boxes are only shown and hidden.
    await act(async () => appStore.set({ live: { a: [said("a2", "later in a")] } }));
    const drawn = await drawings_during(() => draw(<ConversationDeck openId="a" />, root));
    expect(drawn_named(drawn, "Conversation")).toBe(0);
    expect(bubble(open_box(root)!, "from a")).toBe(first);
    expect(bubble(open_box(root)!, "later in a")).not.toBeNull();
    expect(root.querySelectorAll(".conversation")).toHaveLength(2);

    // No conversation open (an empty new one): none is shown, and the drawn ones stay kept.
    await draw(<ConversationDeck openId={null} />, root);
    expect(open_box(root)).toBeNull();
    expect(root.querySelectorAll(".conversation")).toHaveLength(2);
    await draw(<ConversationDeck openId="a" />, root);
    expect(bubble(open_box(root)!, "from a")).toBe(first);

    // Once the page lets a conversation's items go, or the conversation is deleted, its drawing goes too:
    // opening it again builds it anew.
    await draw(<ConversationDeck openId="c" />, root);
    await act(async () => appStore.set({ stored: { b: [said("b1", "from b")], c: [said("c1", "from c")] }, live: {} }));
    await draw(<ConversationDeck openId="c" />, root);
    await act(async () => appStore.set({ stored: { a: [said("a1", "from a")], b: [said("b1", "from b")], c: [said("c1", "from c")] } }));
    expect(first!.isConnected).toBe(false);
    await draw(<ConversationDeck openId="a" />, root);
    const rebuilt = bubble(open_box(root)!, "from a");
    expect(rebuilt).not.toBeNull();
    expect(rebuilt).not.toBe(first);
    render(null, root);
    root.remove();
  });

  it("take a conversation the user scrolled up in back to its first window when it is left", async () => {
    // The observer the conversation grows its window with: the test says when the top is reached.
    const reached: (() => void)[] = [];
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        constructor(private readonly seen: (entries: { isIntersecting: boolean }[]) => void) {}
        observe() {
          reached.push(() => this.seen([{ isIntersecting: true }]));
        }
        disconnect() {}
      },
    );
    const root = document.createElement("div");
    document.body.append(root);
    const long = Array.from({ length: 400 }, (_, i) => said(`l${i}`, `line ${i}`));
    await act(async () => appStore.set({ sessions: ["long", "short"].map(session), stored: { long, short: [said("s1", "short")] }, live: {}, running: [] }));
    await draw(<ConversationDeck openId="long" />, root);
    const shown = () => open_box(root)!.querySelectorAll(".user-bubble").length;
    expect(shown()).toBe(FIRST_WINDOW);
    await act(async () => reached[reached.length - 1]());
    expect(shown()).toBe(FIRST_WINDOW + WINDOW_STEP);

    await draw(<ConversationDeck openId="short" />, root);
    await draw(<ConversationDeck openId="long" />, root);
    expect(shown()).toBe(FIRST_WINDOW);
    expect(bubble(open_box(root)!, "line 399")).not.toBeNull();
    render(null, root);
    root.remove();
    vi.unstubAllGlobals();
  });
});
