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
    const liveOnce = group_items_reusing(live, [], []);
    const once = join_drawn(stored, liveOnce, null);
    const whole = group_items(items);
    expect(once.length).toBe(whole.length);
    expect(shape(once.slice(0, once.length))).toEqual(shape(whole));
    // Any stretch reads the same items as the whole list holds there.
    expect(shape(once.slice(1, once.length - 1))).toEqual(shape(whole.slice(1, -1)));
    // The same step again hands back the same group objects, the joined one included.
    const again = join_drawn(stored, group_items_reusing(live, live, liveOnce), once);
    again.slice(0, again.length).forEach((d, k) => d.kind === "group" && expect(d).toBe(once.at(k)));
  });

  it("keeps a group's object while its tools stay the same, and makes a new one when a tool changes", () => {
    const first = group_items_reusing(items, [], []);
    const changed = items.map((i) => (i.id === "t5" ? { ...i } : i));
    const next = group_items_reusing(changed, items, first);
    expect(next[0]).toBe(first[0]);
    expect(next[2]).toBe(first[2]);
    expect(next[4]).not.toBe(first[4]);
    expect(shape(next)).toEqual(shape(first));
  });

  // A run's steps add items or change ones already there; whatever the change, the answer is what
  // grouping the whole list gives, and every group whose tools stayed the same keeps its object.
  const edits: [string, (list: ViewItem[]) => ViewItem[]][] = [
    ["a tool added after a group", (l) => [...l, tool("t6", "f")]],
    ["a text added after a group", (l) => [...l, say("z")]],
    ["the last tool changed", (l) => l.map((i) => (i.id === "t5" ? { ...i } : i))],
    ["a tool in the middle changed", (l) => l.map((i) => (i.id === "t2" ? { ...i } : i))],
    ["the first item changed", (l) => l.map((i, k) => (k === 0 ? { ...i } : i))],
    ["the text between two groups taken away", (l) => l.filter((i) => i.id !== "y")],
    ["everything taken away", () => []],
    ["a tool added after a text", (l) => [...l.slice(0, 5), tool("t6", "f")]],
  ];
  it.each(edits)("%s", (_, edit) => {
    const first = group_items_reusing(items, [], []);
    const changed = edit(items);
    const next = group_items_reusing(changed, items, first);
    expect(shape(next)).toEqual(shape(group_items(changed)));
    for (const group of next) {
      if (group.kind !== "group") continue;
      const old = first.find((d) => d.kind === "group" && d.id === group.id);
      if (old?.kind === "group" && old.tools.length === group.tools.length && old.tools.every((t, k) => t === group.tools[k])) expect(group).toBe(old);
      else expect(first).not.toContain(group);
    }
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
