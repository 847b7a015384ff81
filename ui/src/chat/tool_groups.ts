// How the chat draws tool calls: consecutive tool items gathered into groups, the kind of each tool
// (edit, read or run), a group's header figures, a row's short result and the media files an output
// names.
import { diff_line_kind } from "./code_blocks";
import type { ToolItem, ViewItem } from "./view_items";

export type { ToolItem };
export interface ToolGroup {
  kind: "group";
  id: string;
  tools: ToolItem[];
}
export type DrawnItem = ToolGroup | Exclude<ViewItem, { kind: "tool" }>;

// Consecutive tool items become one group keyed by its first tool; every other item stands alone.
export function group_items(items: readonly ViewItem[]): DrawnItem[] {
  const drawn: DrawnItem[] = [];
  let group: ToolGroup | null = null;
  for (const item of items) {
    if (item.kind === "tool") {
      if (!group) {
        group = { kind: "group", id: "group:" + item.id, tools: [] };
        drawn.push(group);
      }
      group.tools.push(item);
    } else {
      group = null;
      drawn.push(item);
    }
  }
  return drawn;
}

const same_tools = (a: readonly ToolItem[], b: readonly ToolItem[]) => a.length === b.length && a.every((t, k) => t === b[k]);

// group_items with every group whose tools are the same items as a group of `previous` (by id) handed
// back as that very object, so that a drawn group that did not change keeps its identity from one step
// of a run to the next and memoised views can skip it.
export function group_items_reusing(items: readonly ViewItem[], previous: readonly DrawnItem[]): DrawnItem[] {
  const drawn = group_items(items);
  const before = new Map<string, ToolGroup>();
  for (const item of previous) if (item.kind === "group") before.set(item.id, item);
  if (before.size === 0) return drawn;
  for (let i = 0; i < drawn.length; i++) {
    const group = drawn[i];
    if (group.kind !== "group") continue;
    const old = before.get(group.id);
    if (old && same_tools(old.tools, group.tools)) drawn[i] = old;
  }
  return drawn;
}

// The drawn items of all items when `stored` holds the first ones already grouped and `live` the rest:
// what group_items gives for the whole list (a group that the first live tools continue is one group),
// without grouping the stored ones again. A group joined across the two is taken from `previous` (the
// last answer) when it holds the same tools.
export function join_drawn(stored: readonly DrawnItem[], live: readonly DrawnItem[], previous: readonly DrawnItem[]): DrawnItem[] {
  if (live.length === 0) return stored as DrawnItem[];
  const last = stored[stored.length - 1];
  const first = live[0];
  if (last?.kind !== "group" || first.kind !== "group") return stored.concat(live);
  const tools = last.tools.concat(first.tools);
  const before = previous[stored.length - 1];
  const joined = before?.kind === "group" && before.id === last.id && same_tools(before.tools, tools) ? before : { kind: "group" as const, id: last.id, tools };
  const drawn = stored.slice(0, -1);
  drawn.push(joined);
  for (let i = 1; i < live.length; i++) drawn.push(live[i]);
  return drawn;
}

const EDIT_TOOLS = new Set(["edit_file", "write_file", "multi_edit", "delete_path", "move_path", "Edit", "Write", "MultiEdit", "NotebookEdit", "apply_patch", "file_change"]);
const READ_TOOLS = new Set(["read_file", "list_dir", "glob", "grep", "Read", "Glob", "Grep", "LS", "web_fetch", "web_search", "WebFetch", "WebSearch", "browser_read", "session_search", "skill_view"]);

export type ToolKind = "edit" | "read" | "run";

export function tool_kind(name: string): ToolKind {
  const bare = name.replace(/^mcp__[^_]+__/, "");
  if (EDIT_TOOLS.has(bare)) return "edit";
  if (READ_TOOLS.has(bare)) return "read";
  return "run";
}

// The application's own tools as the command-line engines name them lose their prefix.
export const tool_display_name = (name: string) => name.replace(/^mcp__agent__/, "");

// Distinct summaries of the edit tools that finished without error, in order.
export function changed_files(tools: readonly ToolItem[]): string[] {
  const files: string[] = [];
  for (const t of tools) {
    if (t.running || t.isError || t.summary === "" || tool_kind(t.name) !== "edit") continue;
    if (!files.includes(t.summary)) files.push(t.summary);
  }
  return files;
}

export interface GroupHeader {
  running: boolean;
  failed: boolean;
  steps: number;
  // Whole seconds from the first start to the last end; null unless every tool has ended.
  seconds: number | null;
  files: number;
}

export function group_header(tools: readonly ToolItem[]): GroupHeader {
  const starts = tools.map((t) => t.startedAt).filter((x): x is number => x !== null);
  const all_ended = tools.every((t) => t.endedAt !== null);
  const seconds =
    all_ended && starts.length > 0
      ? Math.max(1, Math.round((Math.max(...tools.map((t) => t.endedAt!)) - Math.min(...starts)) / 1000))
      : null;
  return {
    running: tools.some((t) => t.running),
    failed: tools.some((t) => t.isError),
    steps: tools.length,
    seconds,
    files: changed_files(tools).length,
  };
}

const EXIT_CODE = /exit(?:ed with)?(?: code)?[:\s]+(\d+)/i;
const PASSED = /(\d+)\s+passed/i;

// A few characters that say how a call went: a non-zero exit code, a passed-test count, or the added
// and removed line counts of a diff; "" when none applies.
export function short_result(output: string | null): string {
  if (!output) return "";
  const exit = EXIT_CODE.exec(output);
  if (exit && exit[1] !== "0") return "exit " + exit[1];
  const passed = PASSED.exec(output);
  if (passed) return passed[1] + " passed";
  let added = 0;
  let removed = 0;
  for (const line of output.split("\n")) {
    const kind = diff_line_kind(line);
    if (kind === "add") added++;
    else if (kind === "del") removed++;
  }
  return added || removed ? `+${added} \u2212${removed}` : "";
}

const MEDIA_PREFIX = "MEDIA: ";

// The files an output names on lines that read "MEDIA: <path>", each once, in order.
export function media_paths(output: string | null): string[] {
  if (!output) return [];
  const paths: string[] = [];
  for (const line of output.split("\n")) {
    const trimmed = line.trim();
    if (!trimmed.startsWith(MEDIA_PREFIX)) continue;
    const path = trimmed.slice(MEDIA_PREFIX.length);
    if (path !== "" && !paths.includes(path)) paths.push(path);
  }
  return paths;
}

export const is_audio_path = (path: string) => /\.(wav|mp3|ogg|aiff)$/i.test(path);
