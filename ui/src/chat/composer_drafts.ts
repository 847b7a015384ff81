// The composer's unsent texts, one per conversation: each open conversation keeps its own, and so does the
// new conversation of each agent. A text typed for one conversation therefore never shows under another
// one's addressee, nor goes out as another one's message. They live as long as the page, so leaving the
// chat screen for another and coming back finds each text as it was left.

const drafts = new Map<string, string>();

// The slot a text belongs to: the open conversation, or, with none open, the new conversation of the
// agent it would start with.
export function draft_key(sessionId: string | null | undefined, agentId: string | null | undefined): string {
  return sessionId ? `session:${sessionId}` : `new:${agentId ?? ""}`;
}

export function draft_get(key: string): string {
  return drafts.get(key) ?? "";
}

// An empty text frees its slot.
export function draft_set(key: string, text: string): void {
  if (text === "") drafts.delete(key);
  else drafts.set(key, text);
}

// A refused send gives its text back to the slot it came from, ahead of whatever was typed there since.
export function draft_give_back(key: string, prompt: string): string {
  const now = draft_get(key);
  const back = now.trim() === "" ? prompt : prompt + "\n" + now;
  draft_set(key, back);
  return back;
}

// For tests: every slot empty, as on a fresh page.
export function drafts_clear(): void {
  drafts.clear();
}
