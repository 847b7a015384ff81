// Facts the chat screen reads off a conversation's items: who spoke last, which files its tools
// changed, and how full the session's credits bar is.
import { changed_files, type DrawnItem, type ToolItem } from "./tool_groups";
import type { ViewItem } from "./view_items";

export type SpeakerItem = Extract<ViewItem, { kind: "speaker" }>;

// The last speaker item, or null; the items may be grouped or not (grouping keeps speaker items as they are).
export function last_speaker_item(items: readonly (ViewItem | DrawnItem)[]): SpeakerItem | null {
  for (let i = items.length - 1; i >= 0; i--) {
    const item = items[i];
    if (item.kind === "speaker") return item;
  }
  return null;
}

// The agent of the last speaker item, or null.
export const last_speaker = (items: readonly ViewItem[]): string | null => last_speaker_item(items)?.agentId ?? null;

// Every conversation that changed no file gives this one empty list, so that what is drawn from the files
// of two such conversations compares equal and is not drawn again.
const NO_FILES: readonly string[] = Object.freeze([]);

export function conversation_files(items: readonly ViewItem[]): readonly string[] {
  const files = changed_files(items.filter((i): i is ToolItem => i.kind === "tool"));
  return files.length === 0 ? NO_FILES : files;
}

// The files of a conversation whose earlier part changed `first` and later part `then`, as
// conversation_files gives them for the whole: each once, in the order first changed.
export function files_joined(first: readonly string[], then: readonly string[]): readonly string[] {
  if (then.length === 0) return first;
  const seen = new Set(first);
  const files = first.slice();
  for (const f of then) if (!seen.has(f)) (seen.add(f), files.push(f));
  return files;
}

// The share of the bar the used credits fill: at least 2 %; 0 (empty) while the balance is unknown.
export function credits_fill(used: number, remaining: number | null | undefined): number {
  if (typeof remaining !== "number" || !(used + remaining > 0)) return 0;
  return Math.max(0.02, used / (used + remaining));
}
