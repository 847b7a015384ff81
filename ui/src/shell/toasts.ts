// The toast area's state: error toasts for failures, success toasts for completed actions and plain
// message toasts for notices. Each toast leaves by itself after a while or when clicked.
import { create_container } from "../store/container";
import { error_text } from "./error_text";

export type ToastKind = "error" | "success" | "message";

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
  description?: string;  // a second, smaller line
}

const STAY_MS: Record<ToastKind, number> = { error: 6000, success: 3500, message: 5000 };
const MOST_SHOWN = 4;

export const toasts = create_container<{ list: Toast[] }>({ list: [] });
let next_id = 1;

export function toast_dismiss(id: number): void {
  toasts.set((s) => ({ list: s.list.filter((t) => t.id !== id) }));
}

function show(kind: ToastKind, text: string, description?: string): void {
  const id = next_id++;
  toasts.set((s) => ({ list: [...s.list, { id, kind, text, ...(description ? { description } : {}) }].slice(-MOST_SHOWN) }));
  setTimeout(() => toast_dismiss(id), STAY_MS[kind]);
}

export const toast_error = (failure: unknown) => show("error", error_text(failure));
export const toast_success = (text: string, description?: string) => show("success", text, description);
export const toast_message = (text: string) => show("message", text);
