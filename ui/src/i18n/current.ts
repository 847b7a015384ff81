// The page-wide locale state: the current catalogue and the page's language, shared by the LocaleProvider and by
// code outside components (the store's notices, error texts), which always follows the current locale.
import { translate, catalogue_text, type Catalogue, type Values } from "./catalogue";
import { english, locale_info } from "./locales";

let current_catalogue: Catalogue = english;

export function locale_set_current(code: string, catalogue: Catalogue): void {
  current_catalogue = catalogue;
  if (typeof document !== "undefined") {
    document.documentElement.lang = locale_info(code)?.lang ?? "en";
  }
}

export function page_t(key: string, values?: Values): string {
  return translate(current_catalogue, english, key, values);
}

// Whether the key has a text in the current locale or in English; asking never warns.
export function page_has(key: string): boolean {
  return catalogue_text(current_catalogue, key) !== undefined || catalogue_text(english, key) !== undefined;
}

// The texts of the browser page that ends a loopback sign-in, in the interface's language at the
// moment of the click; they travel to the back end with a provider sign-in or a connector connect.
export function callback_page(): { successTitle: string; successBody: string; errorTitle: string; errorBody: string } {
  return {
    successTitle: page_t("account.browserDoneTitle"),
    successBody: page_t("account.browserDoneBody"),
    errorTitle: page_t("account.browserErrorTitle"),
    errorBody: page_t("account.browserErrorBody"),
  };
}
