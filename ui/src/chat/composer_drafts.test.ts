import { afterAll, beforeEach, describe, expect, it } from "vitest";
import { MAX_DRAFTS, draft_get, draft_give_back, draft_key, draft_set, drafts_clear, drafts_follow, drafts_reread } from "./composer_drafts";
import { STORAGE_DRAFTS } from "../platform/storage";
import type { Session } from "../store/types";

// The page's local storage, as the web view keeps it across a reload.
const stored = new Map<string, string>();
(globalThis as any).localStorage = {
  getItem: (k: string) => stored.get(k) ?? null,
  setItem: (k: string, v: string) => void stored.set(k, v),
};
afterAll(() => {
  delete (globalThis as any).localStorage;
});

beforeEach(drafts_clear);

const session = (id: string, agentId: string | null): Session => ({ id, title: id, agentId, origin: "desktop", updatedAt: 0, workdir: null, permissionMode: null });

describe("the composer's unsent texts", () => {
  it("keeps one text per conversation and per agent's new conversation", () => {
    const a = draft_key("sa", "ada");
    const b = draft_key("sb", "ada");
    const newAda = draft_key(null, "ada");
    const newBruno = draft_key(null, "bruno");
    draft_set(a, "half a thought");
    expect(draft_get(b)).toBe("");
    draft_set(newBruno, "for Bruno");
    // Each slot is read back on its own, whatever was typed elsewhere in between.
    const cases: [string, string][] = [
      [a, "half a thought"],
      [b, ""],
      [newAda, ""],
      [newBruno, "for Bruno"],
    ];
    for (const [key, text] of cases) expect(draft_get(key)).toBe(text);
  });

  it.each([
    ["a conversation and a new one of the same agent", draft_key("x", "ada"), draft_key(null, "ada")],
    ["two agents' new conversations", draft_key(null, "ada"), draft_key(null, "bruno")],
    ["a conversation whose id looks like an agent", draft_key("ada", null), draft_key(null, "ada")],
  ])("never shares a slot between %s", (_, one, other) => {
    expect(one).not.toBe(other);
  });

  it("keeps a conversation's text under its id whatever else its record holds", () => {
    draft_set(draft_key("sa", "ada"), "kept");
    // The session list is read again after every run: the same id in a new record finds the same text.
    expect(draft_get(draft_key("sa", "bruno"))).toBe("kept");
  });

  it.each([
    ["an empty slot", "", "sent text"],
    ["a blank slot", "  \n", "sent text"],
    ["a slot typed into since", "typed after", "sent text\ntyped after"],
  ])("gives a refused text back to %s", (_, now, result) => {
    const key = draft_key("sa", "ada");
    draft_set(key, now);
    expect(draft_give_back(key, "sent text")).toBe(result);
    expect(draft_get(key)).toBe(result);
    expect(draft_get(draft_key("sb", "ada"))).toBe("");
  });

  it("frees a slot emptied by sending", () => {
    const key = draft_key(null, "ada");
    draft_set(key, "hello");
    draft_set(key, "");
    expect(draft_get(key)).toBe("");
  });
});

describe("the unsent texts across a reload", () => {
  it("are found again by a page loaded anew, each in its slot", () => {
    draft_set(draft_key("sa", "ada"), "half a thought");
    draft_set(draft_key(null, "bruno"), "for Bruno");
    drafts_reread();
    expect(draft_get(draft_key("sa", "ada"))).toBe("half a thought");
    expect(draft_get(draft_key(null, "bruno"))).toBe("for Bruno");
    expect(draft_get(draft_key(null, "ada"))).toBe("");
  });

  it("keep only the texts typed into last, so that those of deleted conversations do not pile up", () => {
    for (let i = 0; i < MAX_DRAFTS + 10; i++) {
      draft_set(draft_key(`s${i}`, "ada"), `text ${i}`);
      // The first one is typed into again now and then: it stays among the newest.
      if (i % 20 === 0) draft_set(draft_key("s0", "ada"), `text 0 (${i})`);
    }
    drafts_reread();
    expect(JSON.parse(stored.get(STORAGE_DRAFTS)!)).toHaveLength(MAX_DRAFTS);
    expect(draft_get(draft_key("s0", "ada"))).toBe("text 0 (40)");
    expect(draft_get(draft_key("s1", "ada"))).toBe("");
    expect(draft_get(draft_key(`s${MAX_DRAFTS + 9}`, "ada"))).toBe(`text ${MAX_DRAFTS + 9}`);
  });

  it.each([
    ["not JSON", "{[nope"],
    ["not a list", '{"session:sa":"x"}'],
    ["wrong pairs", '[["session:sa",5],[7,"x"],"loose",["session:sb","kept"]]'],
  ])("read a damaged entry (%s) as no texts, keeping what is sound", (_, text) => {
    stored.set(STORAGE_DRAFTS, text);
    drafts_reread();
    expect(draft_get(draft_key("sa", "ada"))).toBe("");
    expect(draft_get(draft_key("sb", "ada"))).toBe(text.includes("kept") ? "kept" : "");
    draft_set(draft_key(null, "ada"), "new");
    drafts_reread();
    expect(draft_get(draft_key(null, "ada"))).toBe("new");
  });
});

describe("a conversation that leaves the list", () => {
  // The open conversation's text, the new-conversation slot's text before, and what that slot holds after.
  it.each([
    ["moves the open one's text to its agent's new conversation", "open", "", "unsent words"],
    ["puts the open one's text ahead of one already in that slot", "open", "earlier", "unsent words\nearlier"],
    ["lets a closed one's text go", "other", "", ""],
  ])("%s", (_, which, before, after) => {
    const gone = session("s1", "ada");
    draft_set(draft_key(gone.id, "ada"), "unsent words");
    draft_set(draft_key(null, "ada"), before);
    drafts_follow([gone], which === "open" ? gone.id : "s2", "ada");
    expect(draft_get(draft_key(null, "ada"))).toBe(after === "" ? before : after);
    expect(draft_get(draft_key(gone.id, "ada"))).toBe("");
    drafts_reread();
    expect(draft_get(draft_key(gone.id, "ada"))).toBe("");
  });

  it("leaves the texts of the conversations still listed", () => {
    draft_set(draft_key("s2", "ada"), "stays");
    drafts_follow([session("s1", "ada")], "s1", "ada");
    expect(draft_get(draft_key("s2", "ada"))).toBe("stays");
    expect(draft_get(draft_key(null, "ada"))).toBe("");
  });
});
