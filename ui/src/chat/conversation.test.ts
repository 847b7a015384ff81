import { describe, expect, it } from "vitest";
import { conversation_files, credits_fill, files_joined, last_speaker } from "./conversation";
import type { ViewItem } from "./view_items";

const edit = (id: string, summary: string): ViewItem => ({ kind: "tool", id, callId: null, name: "edit_file", summary, output: "", isError: false, running: false, startedAt: null, endedAt: null });

describe("conversation facts", () => {
  it("finds the last speaker and the files changed across all groups", () => {
    const items: ViewItem[] = [
      { kind: "speaker", id: "1", agentId: "a", at: 1 },
      edit("t1", "/p/a.ts"),
      { kind: "assistant", id: "2", text: "x" },
      { kind: "speaker", id: "3", agentId: "b", at: 2 },
      edit("t2", "/p/b.ts"),
      edit("t3", "/p/a.ts"),
      { kind: "user", id: "4", text: "y" },
    ];
    expect(last_speaker(items)).toBe("b");
    expect(last_speaker([])).toBeNull();
    expect(conversation_files(items)).toEqual(["/p/a.ts", "/p/b.ts"]);
    // Found apart for an earlier and a later part, then joined: the same files in the same order.
    for (let at = 0; at <= items.length; at++) {
      expect(files_joined(conversation_files(items.slice(0, at)), conversation_files(items.slice(at)))).toEqual(["/p/a.ts", "/p/b.ts"]);
    }
  });

  it.each([
    [10, null, 0],
    [0, 0, 0],
    [1, 999, 0.02],
    [500, 500, 0.5],
  ])("credits used %i with %s left fill %f", (used, remaining, fill) => {
    expect(credits_fill(used, remaining)).toBeCloseTo(fill);
  });
});
