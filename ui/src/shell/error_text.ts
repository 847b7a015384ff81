// What a user sees of a failure: the catalogue's text for its code when the catalogue knows the code,
// else the back end's own message.
import { normalize_error } from "../bridge/bridge";
import { page_has, page_t } from "../i18n/current";

export function error_text(failure: unknown, t: (key: string) => string = page_t, has: (key: string) => boolean = page_has): string {
  const error = normalize_error(failure);
  if (error.code) {
    const key = "errors." + error.code;
    if (has(key)) return t(key);
  }
  return error.message;
}
