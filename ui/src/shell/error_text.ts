// What a user sees of a failure: the catalogue's text for its code when the catalogue knows the code,
// else the back end's own message. The catalogue's text names the kind of failure; where the back end's
// message tells the cause (a host that did not resolve, a command that does not exist), that reason is
// shown with it, so the text never blames the wrong thing.
import { normalize_error } from "../bridge/bridge";
import { catalogue_text } from "../i18n/catalogue";
import { page_has, page_t } from "../i18n/current";
import { english } from "../i18n/locales";

export interface ErrorParts {
  text: string;
  reason: string | null;  // the back end's own words, when they say more than the text
}

// Codes whose back-end message only says again, in other words, what the catalogue's text says.
const RESTATED = new Set([
  "BUSY", "NOT_SIGNED_IN", "SIGN_IN_REQUIRED", "INVALID_CREDENTIALS", "INSUFFICIENT_TOKENS", "CLAUDE_NOT_INSTALLED",
  "CODEX_NOT_INSTALLED", "API_KEY_REQUIRED", "MODEL_REQUIRED", "KEYCHAIN_UNAVAILABLE", "SIGN_IN_CANCELLED",
  "SIGN_IN_TIMEOUT", "CONNECTOR_EXPIRED", "LOCAL_SERVER_DOWN", "NO_AGENT", "NO_ENGINE", "CANCELLED", "SETUP_RUNNING",
  "SETUP_NOT_RUNNING", "LOGIN_INCOMPLETE", "MAX_TOKENS", "BOT_RUNS_IN_CLOUD", "INVALID_REFRESH_TOKEN",
]);

// The ideographic full stop is written as an escape: the main script stays plain ASCII (see vite.config.ts).
const words = (text: string) => text.toLowerCase().replace(/[\s.!?\u3002]+$/u, "").trim();

// The two tables of failure codes: the first holds the codes of the earlier screens, the second the rest.
const CODE_TABLES = ["errors", "failures"];

// The catalogue key of a failure code's text, whichever table holds it; null for a code no table knows.
export function code_key(code: string, has: (key: string) => boolean = page_has): string | null {
  for (const table of CODE_TABLES) if (has(`${table}.${code}`)) return `${table}.${code}`;
  return null;
}

// "Ada is using openai (claude-code: not installed)": the agent, the engine it moved to and the reasons.
const FALLBACK = /^(.*) is using (\S+) \((.*)\)$/su;

export function error_parts(
  failure: unknown,
  t: (key: string, values?: Record<string, unknown>) => string = page_t,
  has: (key: string) => boolean = page_has,
): ErrorParts {
  const error = normalize_error(failure);
  const key = error.code ? code_key(error.code, has) : null;
  if (!error.code || !key) return { text: error.message, reason: null };
  const message = error.message.trim();
  if (error.code === "ENGINE_FALLBACK") {
    const parts = FALLBACK.exec(message);
    if (!parts) return { text: message, reason: null };
    const engine = has(`engine.${parts[2]}`) ? t(`engine.${parts[2]}`) : parts[2];
    return { text: t(key, { name: parts[1], engine }), reason: parts[3] };
  }
  const text = t(key);
  // The back end's message says no more when it is the code's English text, the text shown, or a
  // sentence known to restate it: only a message that adds something goes under the text.
  const english_text = catalogue_text(english, key);
  const restated =
    RESTATED.has(error.code) || message === "" || words(message) === words(text) || (english_text !== undefined && words(message) === words(english_text));
  return { text, reason: restated ? null : message };
}

// The same as one line, for the places that show an error in one text.
export function error_text(failure: unknown, t: (key: string, values?: Record<string, unknown>) => string = page_t, has: (key: string) => boolean = page_has): string {
  const { text, reason } = error_parts(failure, t, has);
  return reason ? `${text} ${reason}` : text;
}
