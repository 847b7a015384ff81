// What a user sees of a failure: the catalogue's text for its code when the catalogue knows the code,
// else the back end's own message. The catalogue's text names the kind of failure; where the back end's
// message tells the cause (a host that did not resolve, a command that does not exist), that reason is
// shown with it, so the text never blames the wrong thing.
import { normalize_error } from "../bridge/bridge";
import { page_has, page_t } from "../i18n/current";

export interface ErrorParts {
  text: string;
  reason: string | null;  // the back end's own words, when they say more than the text
}

// Codes whose back-end message only says again, in other words, what the catalogue's text says.
const RESTATED = new Set([
  "BUSY", "NOT_SIGNED_IN", "SIGN_IN_REQUIRED", "INVALID_CREDENTIALS", "INSUFFICIENT_TOKENS", "CLAUDE_NOT_INSTALLED",
  "CODEX_NOT_INSTALLED", "API_KEY_REQUIRED", "MODEL_REQUIRED", "KEYCHAIN_UNAVAILABLE", "SIGN_IN_CANCELLED",
  "SIGN_IN_TIMEOUT", "CONNECTOR_EXPIRED", "LOCAL_SERVER_DOWN", "NO_AGENT", "NO_ENGINE",
]);

const words = (text: string) => text.toLowerCase().replace(/[\s.!?。]+$/u, "").trim();

export function error_parts(
  failure: unknown,
  t: (key: string) => string = page_t,
  has: (key: string) => boolean = page_has,
): ErrorParts {
  const error = normalize_error(failure);
  if (error.code) {
    const key = "errors." + error.code;
    if (has(key)) {
      const text = t(key);
      const message = error.message.trim();
      const says_more = !RESTATED.has(error.code) && message !== "" && words(message) !== words(text);
      return { text, reason: says_more ? message : null };
    }
  }
  return { text: error.message, reason: null };
}

// The same as one line, for the places that show an error in one text.
export function error_text(failure: unknown, t: (key: string) => string = page_t, has: (key: string) => boolean = page_has): string {
  const { text, reason } = error_parts(failure, t, has);
  return reason ? `${text} ${reason}` : text;
}
