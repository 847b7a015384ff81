// Unsaved edits are never dropped without a word. An editor whose draft differs from what is stored holds
// a guard while it is shown; every road that would take it off the screen (its own back link, Cancel or
// Escape, the rail, another agent, a conversation, the window's close) asks first with the interface's own
// question (shell/LeaveQuestion.tsx: "Discard unsaved changes?", "Keep editing" or "Discard"), and keeping
// the edits is the answer to anything but "Discard".
import { useEffect, useRef } from "preact/hooks";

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

// The question on screen, if any: every way out asked while it is there waits for the same answer.
let asking: { answer: Promise<boolean>; give: (discard: boolean) => void } | null = null;
const watchers = new Set<() => void>();

export function leave_question_open(): boolean {
  return asking !== null;
}

// Calls `watch` whenever the question opens or closes; answers the way to stop.
export function leave_question_watch(watch: () => void): () => void {
  watchers.add(watch);
  return () => watchers.delete(watch);
}

// The user's answer: true to discard the edits and go on, false to keep editing.
export function leave_question_answer(discard: boolean): void {
  const open = asking;
  if (!open) return;
  asking = null;
  for (const watch of [...watchers]) watch();
  // The moves that waited go on within the same task as the grant, before it lapses.
  if (discard) grant();
  open.give(discard);
}

// Whether the screen may change: true at once without unsaved edits; else the user's answer, once given.
export function may_leave(): true | Promise<boolean> {
  if (granted || !unsaved()) return true;
  if (!asking) {
    let give: (discard: boolean) => void = () => {};
    const answer = new Promise<boolean>((resolve) => {
      give = resolve;
    });
    asking = { answer, give };
    for (const watch of [...watchers]) watch();
  }
  return asking.answer;
}

// Runs `go` once the screen may change: at once without unsaved edits, after "Discard" otherwise.
export function leave_then(go: () => void): void {
  const may = may_leave();
  if (may === true) go();
  else void may.then((yes) => yes && go());
}

// The window's close, when closing ends the program (no tray keeps it running): the desktop host calls
// this hook of the page and waits for its answer before it lets the window go; the same question as a
// move decides. The composer's texts are kept in the page's storage and need no question.
export const MAY_CLOSE_HOOK = "__CORVANE_MAY_CLOSE__";
(globalThis as Record<string, unknown>)[MAY_CLOSE_HOOK] = may_leave;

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
