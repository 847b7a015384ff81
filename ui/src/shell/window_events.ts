// The two events that travel between components through the window.

// Opens the sign-in dialog from anywhere (no detail).
export const OPEN_SIGN_IN = "agent-open-sign-in";
// Carries a suggested prompt (the detail, a text) from the chat's empty state to its message box.
export const SUGGEST = "agent-suggest";

export function request_sign_in(): void {
  window.dispatchEvent(new CustomEvent(OPEN_SIGN_IN));
}

// Destructive actions ask first with the window's native confirmation box.
export function confirm_action(text: string): boolean {
  return window.confirm(text);
}
