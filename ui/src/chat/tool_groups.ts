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

// group_items of `items`, given `previous`, the answer for `before`, an earlier state of the same list:
// the drawn items that hold only items both lists share at the front are handed back as they were, and
// only the rest is grouped again, so a step of a run (one item added or the last ones changed) costs
// what it changed. Every group whose tools are the same items as a group of `previous` (by id) is that
// very object, so that memoised views can skip it.
export function group_items_reusing(items: readonly ViewItem[], before: readonly ViewItem[], previous: readonly DrawnItem[]): DrawnItem[] {
  const shared = Math.min(items.length, before.length);
  let same = 0;
  while (same < shared && items[same] === before[same]) same++;
  // previous[0, kept) holds exactly items[0, covered), all unchanged. A group at the end of that stretch
  // is grouped again: the next item may be a tool that continues it.
  let kept = 0;
  let covered = 0;
  while (kept < previous.length) {
    const item = previous[kept];
    const size = item.kind === "group" ? item.tools.length : 1;
    if (covered + size > same) break;
    covered += size;
    kept++;
  }
  if (kept > 0 && previous[kept - 1].kind === "group") covered -= (previous[--kept] as ToolGroup).tools.length;
  const drawn = previous.slice(0, kept);
  const olds = new Map<string, ToolGroup>();
  for (let i = kept; i < previous.length; i++) {
    const item = previous[i];
    if (item.kind === "group") olds.set(item.id, item);
  }
  for (const item of group_items(items.slice(covered))) {
    const old = item.kind === "group" ? olds.get(item.id) : undefined;
    drawn.push(old && same_tools(old.tools, (item as ToolGroup).tools) ? old : item);
  }
  return drawn;
}

// The drawn items of a whole conversation: the stored ones, already grouped, followed by those of the
// running turn. The two lists are read through where they lie instead of being copied into one, so that
// a step of a run costs what it changed and not the length of the conversation before it. When the
// stored items end with a group that the first live tools continue, the two are drawn as one group
// (`joined`), as grouping the whole list would draw them.
export class DrawnList {
  constructor(
    readonly stored: readonly DrawnItem[],
    readonly live: readonly DrawnItem[],
    readonly joined: ToolGroup | null,
  ) {}

  get length(): number {
    return this.stored.length + this.live.length - (this.joined ? 1 : 0);
  }

  at(i: number): DrawnItem {
    const last = this.stored.length - 1;
    if (this.joined) return i < last ? this.stored[i] : i === last ? this.joined : this.live[i - last];
    return i <= last ? this.stored[i] : this.live[i - last - 1];
  }

  slice(from: number, to: number): DrawnItem[] {
    const out: DrawnItem[] = [];
    for (let i = from; i < to; i++) out.push(this.at(i));
    return out;
  }
}

// The drawn list of `stored` followed by `live`. A joined group is taken from `previous` (the last
// answer) when it holds the same tools, so that it keeps its identity from one step to the next.
export function join_drawn(stored: readonly DrawnItem[], live: readonly DrawnItem[], previous: DrawnList | null): DrawnList {
  const last = stored[stored.length - 1];
  const first = live[0];
  if (last?.kind !== "group" || first?.kind !== "group") return new DrawnList(stored, live, null);
  const tools = last.tools.concat(first.tools);
  const before = previous?.joined;
  const joined = before && before.id === last.id && same_tools(before.tools, tools) ? before : { kind: "group" as const, id: last.id, tools };
  return new DrawnList(stored, live, joined);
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
  // Some call runs (a call that waits for the user's answer does not run yet).
  running: boolean;
  // Some call waits for the user's answer to its approval.
  waiting: boolean;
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
    running: tools.some((t) => t.running && !t.waiting),
    waiting: tools.some((t) => t.waiting === true),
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
