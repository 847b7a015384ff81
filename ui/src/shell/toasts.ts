// The toast area's state: error toasts for failures, success toasts for completed actions and plain
// message toasts for notices. An error toast stays until it is dismissed, so that its reason can be read;
// the others leave by themselves after a while. Any toast leaves when clicked.
import { create_container } from "../store/container";
import { error_parts } from "./error_text";

export type ToastKind = "error" | "success" | "message";

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
  description?: string;  // a second, smaller line
  screen?: string;  // the screen it was raised on; none for a failure of the whole window (its start)
}

const STAY_MS: Record<ToastKind, number | null> = { error: null, success: 3500, message: 5000 };
const MOST_SHOWN = 4;

export const toasts = create_container<{ list: Toast[] }>({ list: [] });
let next_id = 1;

export function toast_dismiss(id: number): void {
  toasts.set((s) => ({ list: s.list.filter((t) => t.id !== id) }));
}

// Where the user stands (the toast area gives the way to read it), which a new toast belongs to. It is read
// when the toast comes, so a failure that follows a move (a send that opened its new conversation) belongs
// where the move led.
let current_screen: () => string | undefined = () => undefined;
export function toast_screen_set(screen: (() => string) | undefined): void {
  current_screen = screen ?? (() => undefined);
}

// The error toasts of a screen leave when the user moves to another one: a failure belongs to the screen it
// happened on and must not follow the user over the next. One of the whole window (its start failed) stays.
export function toast_dismiss_errors(screen: string): void {
  const gone = (t: Toast) => t.kind === "error" && t.screen === screen;
  if (toasts.get().list.some(gone)) toasts.set((s) => ({ list: s.list.filter((t) => !gone(t)) }));
}

function show(kind: ToastKind, text: string, description?: string): void {
  // The same failure again (a retry, a poll) does not stack a second toast that stays.
  const same = (t: Toast) => t.kind === kind && t.text === text && t.description === description;
  if (kind === "error" && toasts.get().list.some(same)) return;
  const id = next_id++;
  const screen = current_screen();
  const toast: Toast = { id, kind, text, ...(description ? { description } : {}), ...(screen ? { screen } : {}) };
  toasts.set((s) => ({ list: [...s.list, toast].slice(-MOST_SHOWN) }));
  const stay = STAY_MS[kind];
  if (stay !== null) setTimeout(() => toast_dismiss(id), stay);
}

export function toast_error(failure: unknown): void {
  const { text, reason } = error_parts(failure);
  show("error", text, reason ?? undefined);
}
export const toast_success = (text: string, description?: string) => show("success", text, description);
export const toast_message = (text: string) => show("message", text);
