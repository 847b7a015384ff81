// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import type { Session } from "../../store/types";

vi.mock("../../components/Orb", () => ({ Orb: () => <span class="orb" /> }));

const { Composer, MESSAGE_MAX_CHARS } = await import("./Composer");
const { draw } = await import("../../test_support/draw");
const { appStore, actions } = await import("../../store/app");

const agent = (id: string, name: string) => ({ id, name, description: "", instructions: "", color: "violet", priority: [], permissionMode: "acceptEdits", workdir: null });
const session = (id: string, agentId: string): Session => ({ id, title: id, agentId, origin: "desktop", updatedAt: 0, workdir: null, permissionMode: null });
const ada = session("s-ada", "ada");
const ada2 = session("s-ada-2", "ada");

const root = document.createElement("div");
document.body.append(root);
const box = () => root.querySelector<HTMLTextAreaElement>("[data-testid=composer-input]")!;

async function type(text: string) {
  await act(async () => {
    box().value = text;
    box().dispatchEvent(new Event("input", { bubbles: true }));
  });
}

// Draws the chat's composer as it stands for an open conversation, or for a new one of `agentId`.
async function show(open: Session | null, agentId = "ada") {
  appStore.set({ agentId: open?.agentId ?? agentId });
  await draw(<Composer session={open} />, root);
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe("the composer's text per conversation", () => {
  appStore.set({ agents: [agent("ada", "Ada"), agent("bruno", "Bruno")] as any, sessions: [ada, ada2], running: [] });

  it("shows each conversation its own text, and each agent's new conversation its own", async () => {
    await show(null, "bruno");
    await type("for Bruno");
    await show(ada);
    await type("for Ada");
    // Every place the user can stand in, with the text that belongs there.
    const places: [Session | null, string, string][] = [
      [ada2, "ada", ""],
      [null, "ada", ""],
      [null, "bruno", "for Bruno"],
      [ada, "ada", "for Ada"],
    ];
    for (const [open, agentId, text] of places) {
      await show(open, agentId);
      expect(box().value).toBe(text);
    }
    // Leaving the chat screen and coming back finds the text where it was left.
    render(null, root);
    await show(null, "bruno");
    expect(box().value).toBe("for Bruno");
    await type("");
    await show(ada);
    await type("");
  });

  it("sends a text typed for one agent's new conversation only from there", async () => {
    const send = vi.spyOn(actions, "send").mockResolvedValue(true);
    await show(null, "bruno");
    await type("hello Bruno");
    await show(ada);
    await act(async () => {
      box().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    });
    expect(send).not.toHaveBeenCalled();
    await show(null, "bruno");
    await act(async () => {
      box().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    });
    expect(send).toHaveBeenCalledWith("hello Bruno", []);
    expect(box().value).toBe("");
  });

  it("gives a refused text back to the conversation it was typed in", async () => {
    let refuse!: (started: boolean) => void;
    vi.spyOn(actions, "send").mockImplementation(() => new Promise((r) => (refuse = r)));
    await show(ada);
    await type("not yet");
    await act(async () => {
      box().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    });
    // The user moves on before the refusal comes.
    await show(ada2);
    await act(async () => refuse(false));
    await show(ada2);
    expect(box().value).toBe("");
    await show(ada);
    expect(box().value).toBe("not yet");
    await type("");
  });
});

describe("a refused first message of a new conversation", () => {
  it("comes back in the conversation the send opened, not in the new-conversation slot", async () => {
    const made = session("s-new", "bruno");
    vi.spyOn(actions, "send").mockImplementation(async () => {
      appStore.set((s) => ({ sessions: [made, ...s.sessions], activeId: made.id }));
      return false;
    });
    await show(null, "bruno");
    await type("first words");
    await act(async () => {
      box().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    });
    await show(made);
    expect(box().value).toBe("first words");
    await type("");
    await show(null, "bruno");
    expect(box().value).toBe("");
    appStore.set({ activeId: null });
  });
});

describe("a message longer than one message may be", () => {
  // The text, and whether it may be sent: the limit counts characters of the trimmed text, as the back end does.
  const cases: [string, string, boolean][] = [
    ["the limit exactly", "a".repeat(MESSAGE_MAX_CHARS), true],
    ["one character over", "a".repeat(MESSAGE_MAX_CHARS + 1), false],
    ["the limit with spaces around", `  ${"a".repeat(MESSAGE_MAX_CHARS)}\n\n`, true],
    ["emoji, two UTF-16 units each, within the limit", "😀".repeat(60_000), true],
    ["emoji over the limit", "😀".repeat(MESSAGE_MAX_CHARS + 1), false],
  ];
  it.each(cases)("%s", async (_, text, fits) => {
    const send = vi.spyOn(actions, "send").mockResolvedValue(true);
    await show(ada);
    await type(text);
    const status = root.querySelector("[data-testid=composer-too-long]");
    const sendButton = root.querySelector<HTMLButtonElement>("[data-testid=composer-send]")!;
    if (fits) {
      expect(status).toBeNull();
      expect(box().getAttribute("aria-invalid")).not.toBe("true");
    } else {
      // Said at the box, with the numbers, and the box marked: nothing goes out.
      expect(status?.textContent).toContain("characters long; the limit is 100,000.");
      expect(box().getAttribute("aria-invalid")).toBe("true");
      expect(sendButton.disabled).toBe(true);
      await act(async () => {
        box().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      });
      expect(send).not.toHaveBeenCalled();
      expect(box().value).toBe(text);
    }
    await type("");
  });
});
