import { beforeEach, describe, expect, it } from "vitest";
import { draft_get, draft_give_back, draft_key, draft_set, drafts_clear } from "./composer_drafts";

beforeEach(drafts_clear);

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
