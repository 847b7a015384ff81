import { describe, expect, it } from "vitest";
import { changed_files, group_header, group_items, group_items_reusing, join_drawn, media_paths, short_result, tool_display_name, tool_kind, type ToolItem } from "./tool_groups";
import type { ViewItem } from "./view_items";

const tool = (id: string, name: string, extra: Partial<ToolItem> = {}): ToolItem => ({
  kind: "tool",
  id,
  callId: null,
  name,
  summary: "",
  output: null,
  isError: false,
  running: false,
  startedAt: null,
  endedAt: null,
  ...extra,
});

describe("grouping", () => {
  it("gathers consecutive tools into one group keyed by its first tool", () => {
    const items: ViewItem[] = [tool("t1", "a"), tool("t2", "b"), { kind: "assistant", id: "x", text: "hi" }, tool("t3", "c")];
    const drawn = group_items(items);
    expect(drawn.map((d) => (d.kind === "group" ? [d.id, d.tools.map((t) => t.id)] : d.id))).toEqual([
      ["group:t1", ["t1", "t2"]],
      "x",
      ["group:t3", ["t3"]],
    ]);
  });
});

describe("grouping a run's live items apart from the stored ones", () => {
  const say = (id: string): ViewItem => ({ kind: "assistant", id, text: id });
  const items: ViewItem[] = [tool("t1", "a"), say("x"), tool("t2", "b"), tool("t3", "c"), say("y"), tool("t4", "d"), tool("t5", "e")];
  const shape = (drawn: ReturnType<typeof group_items>) => drawn.map((d) => (d.kind === "group" ? [d.id, d.tools.map((t) => t.id)] : d.id));

  it.each(items.map((_, i) => i))("splitting after %i items draws what grouping them all draws", (at) => {
    const stored = group_items(items.slice(0, at));
    const live = items.slice(at);
    const liveOnce = group_items_reusing(live, []);
    const once = join_drawn(stored, liveOnce, []);
    expect(shape(once)).toEqual(shape(group_items(items)));
    // The same step again hands back the same group objects, the joined one included.
    const again = join_drawn(stored, group_items_reusing(live, liveOnce), once);
    again.forEach((d, k) => d.kind === "group" && expect(d).toBe(once[k]));
  });

  it("keeps a group's object while its tools stay the same, and makes a new one when a tool changes", () => {
    const first = group_items_reusing(items, []);
    const changed = items.map((i) => (i.id === "t5" ? { ...i } : i));
    const next = group_items_reusing(changed, first);
    expect(next[0]).toBe(first[0]);
    expect(next[2]).toBe(first[2]);
    expect(next[4]).not.toBe(first[4]);
    expect(shape(next)).toEqual(shape(first));
  });
});

describe("tool kinds and names", () => {
  it.each([
    ["edit_file", "edit"],
    ["mcp__agent__write_file", "edit"],
    ["mcp__my-server__Grep", "read"],
    ["mcp____Edit", "run"],
    ["shell", "run"],
    ["Bash", "run"],
    ["web_search", "read"],
  ])("%s is %s", (name, kind) => {
    expect(tool_kind(name)).toBe(kind);
  });

  it("drops only the application's own prefix from the shown name", () => {
    expect(tool_display_name("mcp__agent__shell")).toBe("shell");
    expect(tool_display_name("mcp__github__search")).toBe("mcp__github__search");
  });
});

describe("a group's header", () => {
  it("knows the duration only once every tool ended, at least one second", () => {
    const live = [tool("a", "shell", { startedAt: 1000, endedAt: 1200 }), tool("b", "shell", { startedAt: 1300, running: true })];
    expect(group_header(live)).toMatchObject({ running: true, seconds: null, steps: 2 });
    const ended = [tool("a", "shell", { startedAt: 1000, endedAt: 1200 }), tool("b", "shell", { startedAt: 1300, endedAt: 3600 })];
    expect(group_header(ended).seconds).toBe(3);
    expect(group_header([tool("a", "x", { startedAt: 5, endedAt: 6 })]).seconds).toBe(1);
    expect(group_header([tool("a", "x"), tool("b", "y", { isError: true })])).toMatchObject({ seconds: null, failed: true });
  });

  it("counts distinct files changed by edit tools that succeeded", () => {
    const tools = [
      tool("a", "edit_file", { summary: "src/a.ts" }),
      tool("b", "Write", { summary: "src/a.ts" }),
      tool("c", "edit_file", { summary: "src/b.ts", isError: true }),
      tool("d", "read_file", { summary: "src/c.ts" }),
      tool("e", "edit_file", { summary: "" }),
      tool("f", "apply_patch", { summary: "src/d.ts", running: true }),
    ];
    expect(changed_files(tools)).toEqual(["src/a.ts"]);
    expect(group_header(tools).files).toBe(1);
  });
});

describe("short results", () => {
  it.each([
    ["Process exited with code 2", "exit 2"],
    ["exit code: 0\n3 passed", "3 passed"],
    ["EXIT 17", "exit 17"],
    ["10 passed, 1 failed", "10 passed"],
    ["--- a/x\n+++ b/x\n+new\n+new2\n-old", "+2 \u22121"],
    ["nothing special", ""],
    [null, ""],
  ])("%j gives %j", (output, label) => {
    expect(short_result(output)).toBe(label);
  });
});

describe("media lines", () => {
  it("takes each distinct path once, in order", () => {
    const out = "made it\n  MEDIA: /a/kestrova-media/x.png \nMEDIA: /b.wav\nMEDIA: /a/kestrova-media/x.png\nMEDIA:/c.png";
    expect(media_paths(out)).toEqual(["/a/kestrova-media/x.png", "/b.wav"]);
  });
});
