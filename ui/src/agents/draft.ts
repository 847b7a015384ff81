// The agent editor's draft: the seven editable fields, how a draft starts, how many of its fields differ
// from the saved agent, and the small list moves of the request order.
import type { Agent } from "../store/types";
import { new_agent_color } from "./orb";

export type Draft = Pick<Agent, "name" | "description" | "instructions" | "color" | "priority" | "permissionMode" | "workdir">;

export const NAME_MAX = 40;
export const DESCRIPTION_MAX = 300;
export const INSTRUCTIONS_MAX = 20000;
export const PERMISSION_MODES = ["ask", "acceptEdits", "auto"] as const;

export function draft_of(agent: Agent): Draft {
  return {
    name: agent.name,
    description: agent.description ?? "",
    instructions: agent.instructions ?? "",
    color: agent.color,
    priority: [...(agent.priority ?? [])],
    permissionMode: agent.permissionMode,
    workdir: agent.workdir ?? null,
  };
}

// A new agent: empty fields (the first-run form prefills the name), the next colour of the palette,
// no engines yet, edits allowed without asking, no project folder.
export function new_draft(existing_agents: number, name = ""): Draft {
  return {
    name,
    description: "",
    instructions: "",
    color: new_agent_color(existing_agents),
    priority: [],
    permissionMode: "acceptEdits",
    workdir: null,
  };
}

const same_list = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

// Fields that differ from the saved agent, plus one when documents wait to be added.
export function unsaved_count(draft: Draft, agent: Agent, pending_docs: number): number {
  const saved = draft_of(agent);
  let n = 0;
  for (const key of ["name", "description", "instructions", "color", "permissionMode", "workdir"] as const) {
    if (draft[key] !== saved[key]) n++;
  }
  if (!same_list(draft.priority, saved.priority)) n++;
  return n + (pending_docs > 0 ? 1 : 0);
}

// What `agent_save` receives: the draft with its name trimmed.
export function draft_input(draft: Draft): Draft {
  return { ...draft, name: draft.name.trim() };
}

// Moves the entry at `from` to position `to`; the others shift.
export function move_to<T>(list: readonly T[], from: number, to: number): T[] {
  if (from === to || from < 0 || from >= list.length || to < 0 || to >= list.length) return [...list];
  const next = [...list];
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  return next;
}

// The condition under which the next engine takes over from this one.
export function takeover_key(engine: string): string {
  if (engine === "claude-code" || engine === "codex") return "agents.condLimit";
  if (engine === "kestrova") return "agents.condCredits";
  return "agents.condError";
}

// A document's size on its tile: bytes, then KB and MB with one decimal; a size of 0 shows nothing.
export function doc_size(bytes: number): string {
  if (!(bytes > 0)) return "";
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}
