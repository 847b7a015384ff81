// Unsaved edits are never dropped without a word. An editor whose draft differs from what is stored holds
// a guard while it is shown; every road that would take it off the screen (its own back link, Cancel or
// Escape, the rail, another agent, a conversation, the window's close) asks "Discard unsaved changes?" first, and staying is
// the answer to "no".
import { useEffect, useRef } from "preact/hooks";
import { page_t } from "../i18n/current";

const guards = new Set<{ current: boolean }>();
// Set for the rest of the current task once the user agreed to leave (or an editor left after saving),
// so that the store's own check of the same move does not ask a second time.
let granted = false;

const unsaved = () => [...guards].some((g) => g.current);

function grant(): void {
  if (granted) return;
  granted = true;
  setTimeout(() => {
    granted = false;
  }, 0);
}

// Whether the screen may change now: true at once without unsaved edits, else the user's answer.
export function confirm_leave(): boolean {
  if (granted || !unsaved()) return true;
  if (!window.confirm(page_t("skills.discardConfirm"))) return false;
  grant();
  return true;
}

// The window's close, when closing ends the program (no tray keeps it running): the desktop host calls
// this hook of the page before it lets the window go, and the same question as a move decides. The
// composer's texts are kept in the page's storage and need no question.
export const MAY_CLOSE_HOOK = "__CORVANE_MAY_CLOSE__";
(globalThis as Record<string, unknown>)[MAY_CLOSE_HOOK] = confirm_leave;

// For an editor that leaves after its draft was saved: the move that follows asks nothing.
export function leave_without_asking(): void {
  grant();
}

// Holds the guard while `dirty` is true and the calling editor is shown.
export function useLeaveGuard(dirty: boolean): void {
  const guard = useRef({ current: dirty });
  guard.current.current = dirty;
  useEffect(() => {
    const g = guard.current;
    guards.add(g);
    return () => {
      guards.delete(g);
    };
  }, []);
}

// Escape leaves an editor unless another handler took the key or a dialog is open above it.
export function escape_leaves(e: KeyboardEvent): boolean {
  if (e.key !== "Escape" || e.defaultPrevented || e.isComposing) return false;
  return document.querySelector("[role=dialog]") === null;
}

// Escape leaves the calling form wherever the focus is on the page (in a field, on a button, or nowhere
// after a click on the page), the way its Cancel does: `leave` asks first when there are edits.
export function useEscapeLeave(leave: () => void, active = true): void {
  const current = useRef(leave);
  current.current = leave;
  useEffect(() => {
    if (!active) return;
    const on_key = (e: KeyboardEvent) => {
      if (!escape_leaves(e)) return;
      e.preventDefault();
      current.current();
    };
    window.addEventListener("keydown", on_key);
    return () => window.removeEventListener("keydown", on_key);
  }, [active]);
}
