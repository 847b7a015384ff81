import { describe, expect, it } from "vitest";
import { doc_size, draft_of, move_to, new_draft, unsaved_count } from "./draft";
import { breathe_seconds, name_hash, new_agent_color, orb_stops } from "./orb";

const agent = { id: "a", name: "Ann", description: "d", instructions: "", color: "teal", priority: ["codex", "anthropic"], permissionMode: "ask", workdir: null, updatedAt: 1 };

describe("the orb", () => {
  it("hashes names to a pace between 8 and 11 seconds", () => {
    expect(name_hash("")).toBe(0);
    expect(name_hash("ab")).toBe(97 * 31 + 98);
    expect(name_hash("x".repeat(20))).toBeLessThan(2 ** 32);
    for (const name of ["Ann", "Researcher", "日本語", "😀 emoji"]) {
      const s = breathe_seconds(name);
      expect(s).toBeGreaterThanOrEqual(8);
      expect(s).toBeLessThanOrEqual(11);
    }
  });

  it("draws an unknown colour with indigo's stops and hands out new colours in palette order", () => {
    expect(orb_stops("chartreuse")).toEqual(orb_stops("indigo"));
    expect([0, 1, 2, 3, 8].map(new_agent_color)).toEqual(["indigo", "teal", "rose", "amber", "indigo"]);
  });
});

describe("the editor draft", () => {
  it("counts the fields that differ, the order as a list, and pending documents as one", () => {
    const draft = draft_of(agent);
    expect(unsaved_count(draft, agent, 0)).toBe(0);
    expect(unsaved_count({ ...draft, priority: ["anthropic", "codex"] }, agent, 0)).toBe(1);
    expect(unsaved_count({ ...draft, name: "Bo", workdir: "/tmp" }, agent, 2)).toBe(3);
  });

  it("starts a new agent with the next colour and no engines", () => {
    expect(new_draft(3, "My agent")).toMatchObject({ name: "My agent", color: "amber", priority: [], permissionMode: "acceptEdits", workdir: null });
  });

  it("moves an entry and shifts the others", () => {
    expect(move_to(["a", "b", "c", "d"], 3, 1)).toEqual(["a", "d", "b", "c"]);
    expect(move_to(["a", "b"], 0, 5)).toEqual(["a", "b"]);
  });

  it.each([
    [0, ""],
    [1023, "1023 B"],
    [1536, "1.5 KB"],
    [5 * 1024 * 1024 + 1, "5.0 MB"],
  ])("a document of %i bytes shows %j", (bytes, text) => {
    expect(doc_size(bytes)).toBe(text);
  });
});
