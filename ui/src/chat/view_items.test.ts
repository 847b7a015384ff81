import { describe, expect, it } from "vitest";
import { fold_step, input_summary, items_reuse, stored_to_items, type ViewItem } from "./view_items";
import type { StoredMessage } from "../store/types";

const msg = (id: number, role: string, content: string, payload: unknown = null, agentId: string | null = null): StoredMessage => ({
  id,
  role,
  content,
  payload,
  agentId,
  createdAt: 1000 + id,
});

describe("stored messages to view items", () => {
  it("builds speakers, text, tool rows, dividers and notices", () => {
    const items = stored_to_items([
      msg(1, "user", "fix it"),
      msg(2, "assistant", "  ", { blocks: [{ t: "tool_use", id: "c1", name: "edit_file", input: { path: "  src/a.ts\n" } }] }, "A"),
      msg(3, "tool", "", { blocks: [{ t: "tool_result", id: "c1", content: "ok", is_error: false }, { t: "text", text: "x" }] }, "A"),
      msg(4, "tool", "", { blocks: [{ t: "tool_result", id: "zz", content: "bad", is_error: true }] }, "A"),
      msg(5, "assistant", "Done.", { blocks: [{ t: "raw", provider: "anthropic", block: { type: "compaction" } }] }, "B"),
      msg(6, "tool", "", { cliTool: { name: "Bash", summary: "ls", output: "a", isError: false }, blocks: [{ t: "tool_result", id: "c1" }] }, "B"),
      msg(7, "summary", "earlier"),
      msg(8, "notice", "engine fell back"),
      msg(9, "notice", "over", { code: "ENGINE_FALLBACK" }),
      msg(10, "system", "ignored"),
      msg(11, "stopped", "", { userRowId: 1 }),
    ]);
    expect(items.map((i) => [i.kind, i.id])).toEqual([
      ["user", "1"],
      ["speaker", "2:speaker"],
      ["tool", "3:tool:0"],
      ["tool", "4:tool:0"],
      ["speaker", "5:speaker"],
      ["divider", "5:compaction:0"],
      ["assistant", "5"],
      ["tool", "6:tool"],
      ["divider", "7"],
      ["notice", "8"],
      ["notice", "9"],
      ["stopped", "11"],
    ]);
    expect(items[2]).toMatchObject({ name: "edit_file", summary: "src/a.ts", output: "ok", isError: false, running: false });
    expect(items[3]).toMatchObject({ name: "tool", summary: "", output: "bad", isError: true });
    expect(items[7]).toMatchObject({ name: "Bash", summary: "ls", output: "a" });
    expect(items[9]).toMatchObject({ code: "ERROR", message: "engine fell back" });
    expect(items[10]).toMatchObject({ code: "ENGINE_FALLBACK" });
  });

  it("a user message resets the speaker, so the next agent message gets a speaker line again", () => {
    const kinds = stored_to_items([
      msg(1, "assistant", "a", null, "A"),
      msg(2, "assistant", "b", null, "A"),
      msg(3, "user", "q"),
      msg(4, "assistant", "c", null, "A"),
    ]).map((i) => i.kind);
    expect(kinds).toEqual(["speaker", "assistant", "assistant", "user", "speaker", "assistant"]);
  });

  it.each([
    [{ path: "a\t\tb  c" }, "a b c"],
    [{ command: "   ", pattern: "x" }, "x"],
    [{ text: "é".repeat(161) }, "é".repeat(160) + "…"],
    [{ other: "x" }, ""],
    ["not an object", ""],
  ])("input summary of %j", (input, summary) => {
    expect(input_summary(input)).toBe(summary);
  });
});

describe("reading a conversation again", () => {
  const rows = [msg(1, "user", "fix it"), msg(2, "assistant", "Done.", null, "A"), msg(3, "tool", "", { cliTool: { name: "Bash", summary: "ls", output: "a" } }, "A")];

  it("keeps the earlier list when nothing changed, and each unchanged item when something did", () => {
    const first = stored_to_items(rows);
    expect(items_reuse(first, stored_to_items(rows))).toBe(first);
    expect(items_reuse(undefined, first)).toBe(first);

    const grown = items_reuse(first, stored_to_items([...rows, msg(4, "user", "thanks")]));
    expect(grown).not.toBe(first);
    expect(grown.slice(0, first.length).every((item, i) => item === first[i])).toBe(true);
    expect(grown[first.length]).toMatchObject({ kind: "user", text: "thanks" });

    // A changed field, a changed id and a shorter list each give new objects where they differ.
    const edited = items_reuse(first, stored_to_items([rows[0], msg(2, "assistant", "Done!", null, "A"), rows[2]]));
    expect(edited[0]).toBe(first[0]);
    expect(edited[2]).not.toBe(first[2]);
    expect(edited.find((i) => i.kind === "assistant")).toMatchObject({ text: "Done!" });
    expect(items_reuse(first, stored_to_items([rows[0], msg(9, "assistant", "Done.", null, "A")]))[2]).not.toBe(first[2]);
    const shorter = items_reuse(first, stored_to_items(rows.slice(0, 1)));
    expect(shorter).not.toBe(first);
    expect(shorter).toEqual([first[0]]);
  });
});

describe("folding live steps", () => {
  const fold = (steps: Record<string, unknown>[]) =>
    steps.reduce<ViewItem[]>((items, step, i) => fold_step(items, step as any, i + 1, 5000 + i), []);

  it("matches tool ends to their start and resolves approvals", () => {
    const items = fold([
      { type: "speaker", agentId: "A", name: "Ann" },
      { type: "text", text: "Looking" },
      { type: "toolStart", id: "c1", name: "grep", summary: "TODO" },
      { type: "approval", approvalId: "ap1", tool: "shell", summary: "rm x" },
      { type: "toolEnd", id: "c1", output: "3 hits", isError: false },
      { type: "approvalResolved", approvalId: "ap1", approved: false },
      { type: "toolEnd", id: "gone", output: "late", isError: true },
      { type: "compacted" },
      { type: "notice", code: "CLI_FAILED", message: "boom" },
      { type: "somethingNew" },
    ]);
    expect(items.map((i) => i.kind)).toEqual(["speaker", "assistant", "tool", "approval", "tool", "divider", "notice"]);
    expect(items[2]).toMatchObject({ name: "grep", output: "3 hits", running: false, startedAt: 5002, endedAt: 5004 });
    expect(items[3]).toMatchObject({ id: "ap1", state: "denied" });
    expect(items[4]).toMatchObject({ name: "tool", summary: "", output: "late", isError: true, running: false });
    expect(new Set(items.map((i) => i.id)).size).toBe(items.length);
  });

  it("a call that waits for the user's answer is marked waiting until the answer, and runs from then on", () => {
    const asked = fold([
      { type: "toolStart", id: "c1", name: "grep", summary: "TODO" },
      { type: "toolStart", id: "c2", name: "shell", summary: "rm -rf old-logs" },
      { type: "approval", approvalId: "ap1", tool: "shell", summary: "rm -rf old-logs" },
    ]);
    expect(asked[0]).not.toHaveProperty("waiting");
    expect(asked[1]).toMatchObject({ name: "shell", running: true, waiting: true, startedAt: 5001 });
    expect(asked[2]).toMatchObject({ kind: "approval", toolId: asked[1].id, state: "pending" });

    const cases: [boolean, Record<string, unknown>][] = [
      [true, { running: true, startedAt: 9000 }],
      [false, { running: true, startedAt: 5001 }],
    ];
    for (const [approved, after] of cases) {
      const answered = fold_step(asked, { type: "approvalResolved", approvalId: "ap1", approved }, 4, 9000);
      expect(answered[1], String(approved)).toMatchObject(after);
      expect(answered[1], String(approved)).not.toHaveProperty("waiting");
      expect(answered[0]).toBe(asked[0]);
    }
    // A call that ends while it waits (the run was stopped) no longer waits either.
    const ended = fold_step(asked, { type: "toolEnd", id: "c2", output: "stopped", isError: true }, 4, 9000);
    expect(ended[1]).toMatchObject({ running: false, isError: true });
    expect(ended[1]).not.toHaveProperty("waiting");
  });

  it.each([
    ["the command-line engines' name of the tool", "mcp__agent__shell", "shell", true],
    ["another tool's call", "grep", "shell", false],
  ])("an approval finds its call by %s", (_, started, asked, marked) => {
    const items = fold([
      { type: "toolStart", id: "c1", name: started, summary: "x" },
      { type: "approval", approvalId: "ap1", tool: asked, summary: "x" },
    ]);
    expect(items[0].kind === "tool" && items[0].waiting === true).toBe(marked);
  });

  it("leaves the list itself untouched for a step it does not draw", () => {
    const items: ViewItem[] = [];
    expect(fold_step(items, { type: "started" }, 1, 0)).toBe(items);
  });
});
