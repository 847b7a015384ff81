// The items of a conversation as the chat draws them: built from a session's stored messages, and
// folded from the steps of its running turn. Both are pure so the store can rebuild or extend a
// session's list without touching any other.
import type { AgentStep, StoredMessage } from "../store/types";

export type ViewItem =
  | { kind: "user"; id: string; text: string }
  | { kind: "assistant"; id: string; text: string }
  | { kind: "speaker"; id: string; agentId: string; at: number | null }
  | {
      kind: "tool";
      id: string;
      callId: string | null;
      name: string;
      summary: string;
      output: string | null;
      isError: boolean;
      running: boolean;
      startedAt: number | null;
      endedAt: number | null;
      // Set while the call waits for the user's answer to its approval: it has not begun to run.
      waiting?: true;
    }
  | {
      kind: "approval";
      id: string;
      tool: string;
      summary: string;
      detail?: string;
      state: "pending" | "approved" | "denied";
      // The live tool item of the call that waits on this question, when one was found.
      toolId?: string;
    }
  | { kind: "divider"; id: string }
  // The mark of a request whose run was stopped (by the user, or cut by the program's end) before it finished.
  | { kind: "stopped"; id: string }
  | { kind: "notice"; id: string; code: string; message: string };

export type ToolItem = Extract<ViewItem, { kind: "tool" }>;

const SUMMARY_FIELDS = ["path", "command", "pattern", "url", "query", "name", "action", "text"];
const SUMMARY_LIMIT = 160;

// One line that says what a tool call was about: the first non-blank text among the usual input
// fields, whitespace runs made single, cut to 160 characters with an ellipsis.
export function input_summary(input: unknown): string {
  if (input === null || typeof input !== "object") return "";
  const fields = input as Record<string, unknown>;
  for (const field of SUMMARY_FIELDS) {
    const value = fields[field];
    if (typeof value !== "string" || value.trim() === "") continue;
    const line = value.replace(/\s+/g, " ").trim();
    const chars = Array.from(line);
    return chars.length > SUMMARY_LIMIT ? chars.slice(0, SUMMARY_LIMIT).join("") + "…" : line;
  }
  return "";
}

function payload_blocks(payload: unknown): Record<string, any>[] {
  if (payload === null || typeof payload !== "object") return [];
  const blocks = (payload as Record<string, unknown>).blocks;
  return Array.isArray(blocks) ? blocks.filter((b) => b !== null && typeof b === "object") : [];
}

function text_of(value: unknown): string {
  if (typeof value === "string") return value;
  if (value === null || value === undefined) return "";
  return JSON.stringify(value);
}

export function stored_to_items(messages: StoredMessage[]): ViewItem[] {
  const items: ViewItem[] = [];
  const tool_uses = new Map<string, { name: string; input: unknown }>();
  let speaker: string | null = null;

  for (const m of messages) {
    const id = String(m.id);
    if (m.role === "user") {
      speaker = null;
      items.push({ kind: "user", id, text: m.content });
      continue;
    }
    if (m.agentId && m.agentId !== speaker) {
      speaker = m.agentId;
      items.push({ kind: "speaker", id: `${id}:speaker`, agentId: m.agentId, at: m.createdAt ?? null });
    }
    if (m.role === "assistant") {
      payload_blocks(m.payload).forEach((block, i) => {
        if (block.t === "tool_use" && typeof block.id === "string") {
          tool_uses.set(block.id, { name: String(block.name ?? "tool"), input: block.input });
        } else if (block.t === "raw" && block.block?.type === "compaction") {
          items.push({ kind: "divider", id: `${id}:compaction:${i}` });
        }
      });
      if (m.content.trim() !== "") items.push({ kind: "assistant", id, text: m.content });
    } else if (m.role === "tool") {
      const payload = m.payload as Record<string, any> | null;
      if (payload !== null && typeof payload === "object" && "cliTool" in payload) {
        const cli = payload.cliTool ?? {};
        items.push(tool_item(`${id}:tool`, null, String(cli.name ?? "tool"), String(cli.summary ?? ""), cli.output ?? null, cli.isError === true));
        continue;
      }
      payload_blocks(m.payload).forEach((block, i) => {
        if (block.t !== "tool_result") return;
        const use = tool_uses.get(block.id);
        items.push(
          tool_item(`${id}:tool:${i}`, null, use?.name ?? "tool", input_summary(use?.input), text_of(block.content), block.is_error === true),
        );
      });
    } else if (m.role === "summary") {
      items.push({ kind: "divider", id });
    } else if (m.role === "stopped") {
      items.push({ kind: "stopped", id });
    } else if (m.role === "notice") {
      const code = (m.payload as Record<string, unknown> | null)?.code;
      items.push({ kind: "notice", id, code: typeof code === "string" ? code : "ERROR", message: m.content });
    }
  }
  return items;
}

// The items of a fresh read with every item that equals the one of the previous read at its place (every
// field the same) replaced by that earlier object, and the earlier list itself when nothing changed: a
// conversation read again (opened again, or at the end of a run) then draws only what is new.
export function items_reuse(previous: readonly ViewItem[] | undefined, next: ViewItem[]): ViewItem[] {
  if (!previous) return next;
  let same = previous.length === next.length;
  const out = next.map((item, i) => {
    const old = previous[i];
    if (old !== undefined && item_equal(old, item)) return old;
    same = false;
    return item;
  });
  return same ? (previous as ViewItem[]) : out;
}

function item_equal(a: ViewItem, b: ViewItem): boolean {
  if (a.kind !== b.kind || a.id !== b.id) return false;
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  const keys = Object.keys(x);
  if (keys.length !== Object.keys(y).length) return false;
  return keys.every((k) => Object.is(x[k], y[k]));
}

function tool_item(
  id: string,
  callId: string | null,
  name: string,
  summary: string,
  output: string | null,
  isError: boolean,
): ToolItem {
  return { kind: "tool", id, callId, name, summary, output, isError, running: false, startedAt: null, endedAt: null };
}

function not_waiting(tool: ToolItem): ToolItem {
  if (!tool.waiting) return tool;
  const copy = { ...tool };
  delete copy.waiting;
  return copy;
}

// The names one call may carry: the engine's own ("mcp__agent__shell") or the tool's ("shell").
const call_names = (name: string) => [name, name.replace(/^mcp__[^_]+__/, "")];

// The live tool item whose call an approval question is about: the last running call of that tool that is
// not waiting already; -1 when there is none (the question is then drawn on its own).
function asking_call(items: readonly ViewItem[], tool: string): number {
  for (let i = items.length - 1; i >= 0; i--) {
    const it = items[i];
    if (it.kind === "tool" && it.running && !it.waiting && call_names(it.name).includes(tool)) return i;
  }
  return -1;
}

// Folds one step of a running turn into a session's live items. `seq` is the step's number (unique
// for the page), `now` the time it arrived. Steps the chat does not draw leave the list unchanged.
export function fold_step(items: ViewItem[], step: AgentStep, seq: number, now: number): ViewItem[] {
  const key = `live:${seq}`;
  switch (step.type) {
    case "text":
      return [...items, { kind: "assistant", id: key, text: String(step.text ?? "") }];
    case "toolStart": {
      const callId = typeof step.id === "string" && step.id !== "" ? step.id : null;
      const item = tool_item(callId ? `live:tool:${callId}` : key, callId, String(step.name ?? "tool"), String(step.summary ?? ""), null, false);
      return [...items, { ...item, running: true, startedAt: now }];
    }
    case "toolEnd": {
      const output = step.output == null ? null : text_of(step.output);
      const isError = step.isError === true;
      const at = items.findIndex((it) => it.kind === "tool" && it.running && it.callId !== null && it.callId === step.id);
      if (at < 0) return [...items, { ...tool_item(key, null, "tool", "", output, isError), endedAt: now }];
      const next = [...items];
      next[at] = { ...not_waiting(items[at] as ToolItem), output, isError, running: false, endedAt: now };
      return next;
    }
    case "approval": {
      const tool = String(step.tool ?? "");
      const at = asking_call(items, tool);
      const next = [...items];
      if (at >= 0) next[at] = { ...(items[at] as ToolItem), waiting: true };
      next.push({
        kind: "approval",
        id: String(step.approvalId),
        tool,
        summary: String(step.summary ?? ""),
        ...(typeof step.detail === "string" && step.detail !== "" ? { detail: step.detail } : {}),
        state: "pending",
        ...(at >= 0 ? { toolId: items[at].id } : {}),
      });
      return next;
    }
    case "approvalResolved": {
      const question = items.find((it) => it.kind === "approval" && it.id === String(step.approvalId));
      const toolId = question?.kind === "approval" ? question.toolId : undefined;
      return items.map((it) => {
        if (it === question) return { ...it, state: step.approved ? "approved" : "denied" } as ViewItem;
        if (toolId === undefined || it.kind !== "tool" || it.id !== toolId || !it.waiting) return it;
        // The call runs from the answer on: its time starts there, not at the question.
        const rest = not_waiting(it);
        return step.approved ? { ...rest, startedAt: now } : rest;
      });
    }
    case "notice":
      return [...items, { kind: "notice", id: key, code: String(step.code ?? "ERROR"), message: String(step.message ?? "") }];
    case "compacted":
      return [...items, { kind: "divider", id: key }];
    case "speaker":
      return [...items, { kind: "speaker", id: key, agentId: String(step.agentId ?? ""), at: now }];
    default:
      return items;
  }
}
