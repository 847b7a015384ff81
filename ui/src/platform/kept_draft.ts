// Text typed into a field that is saved on its own (a key, an address, a path), kept for the page's life
// while it differs from the stored value it was typed over. Saving the field beside it, or closing and
// opening its panel again, then loses nothing: the field shows the typed text when it is drawn again. Once
// the stored value changes (this field was saved, or the value came anew) the field shows the stored value.
// While the typed text differs from what is stored the field holds the leave guard, so that every way off
// the screen asks first; once the user agreed to leave the screen, the typed text is dropped.
import { useEffect, useRef, useState } from "preact/hooks";
import { useLeaveGuard } from "./leave_guard";
import { appStore } from "../store/app";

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

// A field's text, its setter, and whether the text differs from what is stored (not saved), kept under
// `id` across the field's drawings. `guarded` false leaves the question on the ways out to the caller (a
// field that saves itself when it is left).
export function useKeptDraft(id: string, stored: string, guarded = true): [string, (text: string) => void, boolean] {
  const [, redraw] = useState(0);
  const set = (text: string) => {
    draft_keep(id, stored, text);
    redraw((n) => n + 1);
  };
  const text = draft_text(id, stored);
  const unsaved = text !== stored;
  useLeaveGuard(guarded && unsaved);
  // The screen the field is on: a field taken away because another screen was chosen (which asked
  // first while the text was not saved) drops its text.
  const screen = useRef(appStore.get().view);
  useEffect(
    () => () => {
      if (appStore.get().view !== screen.current) drafts.delete(id);
    },
    [id],
  );
  return [text, set, unsaved];
}
