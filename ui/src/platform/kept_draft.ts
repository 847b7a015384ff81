// Text typed into a field that is saved on its own (a key, an address, a path), kept for the page's life
// while it differs from the stored value it was typed over. Leaving the screen, or saving the field
// beside it, then loses nothing: the field shows the typed text when it is drawn again. Once the stored
// value changes (this field was saved, or the value came anew) the field shows the stored value.
import { useState } from "preact/hooks";

const drafts = new Map<string, { text: string; over: string }>();

// The text the field shows: its kept draft, else the stored value.
export function draft_text(id: string, stored: string): string {
  const draft = drafts.get(id);
  if (draft === undefined) return stored;
  if (draft.over !== stored || draft.text === stored) {
    drafts.delete(id);
    return stored;
  }
  return draft.text;
}

export function draft_keep(id: string, stored: string, text: string): void {
  if (text === stored) drafts.delete(id);
  else drafts.set(id, { text, over: stored });
}

// A field's text and its setter, kept under `id` across the field's drawings.
export function useKeptDraft(id: string, stored: string): [string, (text: string) => void] {
  const [, redraw] = useState(0);
  const set = (text: string) => {
    draft_keep(id, stored, text);
    redraw((n) => n + 1);
  };
  return [draft_text(id, stored), set];
}
