// Facts the chat screen reads off a conversation's items: who spoke last, which files its tools
// changed, and how full the session's credits bar is.
import { changed_files, type ToolItem } from "./tool_groups";
import type { ViewItem } from "./view_items";

// The agent of the last speaker item, or null.
export function last_speaker(items: readonly ViewItem[]): string | null {
  for (let i = items.length - 1; i >= 0; i--) {
    const item = items[i];
    if (item.kind === "speaker") return item.agentId;
  }
  return null;
}

export function conversation_files(items: readonly ViewItem[]): string[] {
  return changed_files(items.filter((i): i is ToolItem => i.kind === "tool"));
}

// The share of the bar the used credits fill: at least 2 %; 0 (empty) while the balance is unknown.
export function credits_fill(used: number, remaining: number | null | undefined): number {
  if (typeof remaining !== "number" || !(used + remaining > 0)) return 0;
  return Math.max(0.02, used / (used + remaining));
}
