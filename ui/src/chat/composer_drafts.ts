// The composer's unsent texts, one per conversation: each open conversation keeps its own, and so does the
// new conversation of each agent. A text typed for one conversation therefore never shows under another
// one's addressee, nor goes out as another one's message. They are kept in the page's local storage, so
// leaving the chat screen for another, or the page being loaded anew, finds each text as it was left.
import type { Session } from "../store/types";
import { storage_get, storage_set, STORAGE_DRAFTS } from "../platform/storage";

// How many unsent texts are kept at most: beyond that the one typed into longest ago is let go, so that
// the texts of conversations deleted while the page was closed do not pile up.
export const MAX_DRAFTS = 50;

// Slot to text, the slot typed into last at the end. Read from storage at the first use.
let drafts: Map<string, string> | null = null;

function read_stored(): Map<string, string> {
  const found = new Map<string, string>();
  try {
    const pairs: unknown = JSON.parse(storage_get(STORAGE_DRAFTS) ?? "[]");
    if (!Array.isArray(pairs)) return found;
    for (const pair of pairs) {
      if (Array.isArray(pair) && typeof pair[0] === "string" && typeof pair[1] === "string" && pair[1] !== "") found.set(pair[0], pair[1]);
    }
  } catch {
    // A damaged entry counts as no texts.
  }
  return found;
}

function slots(): Map<string, string> {
  drafts ??= read_stored();
  return drafts;
}

function store(): void {
  const all = slots();
  for (const key of all.keys()) {
    if (all.size <= MAX_DRAFTS) break;
    all.delete(key);
  }
  storage_set(STORAGE_DRAFTS, JSON.stringify([...all]));
}

// The slot a text belongs to: the open conversation, or, with none open, the new conversation of the
// agent it would start with.
export function draft_key(sessionId: string | null | undefined, agentId: string | null | undefined): string {
  return sessionId ? `session:${sessionId}` : `new:${agentId ?? ""}`;
}

export function draft_get(key: string): string {
  return slots().get(key) ?? "";
}

// An empty text frees its slot.
export function draft_set(key: string, text: string): void {
  const all = slots();
  if (all.get(key) === text || (text === "" && !all.has(key))) return;
  all.delete(key);
  if (text !== "") all.set(key, text);
  store();
}

// A refused send gives its text back to the slot it came from, ahead of whatever was typed there since.
export function draft_give_back(key: string, prompt: string): string {
  const now = draft_get(key);
  const back = now.trim() === "" ? prompt : prompt + "\n" + now;
  draft_set(key, back);
  return back;
}

// Conversations that left the list (deleted here or elsewhere) take their texts with them, except the
// one that was open: the chat then shows the new conversation of `agentId`, and its text moves there, so
// that what the user was typing stays in front of them.
export function drafts_follow(gone: Session[], openId: string | null, agentId: string | null): void {
  for (const session of gone) {
    const key = draft_key(session.id, null);
    const text = draft_get(key);
    if (text === "") continue;
    draft_set(key, "");
    if (session.id === openId && text.trim() !== "") draft_give_back(draft_key(null, agentId), text);
  }
}

// For tests: every slot empty, as on a fresh profile.
export function drafts_clear(): void {
  drafts = new Map();
  storage_set(STORAGE_DRAFTS, "[]");
}

// For tests: the texts as a page loaded anew finds them.
export function drafts_reread(): void {
  drafts = null;
}
