// What the account surfaces share: the texts of the page the browser shows after a sign-in redirect,
// and the maker's web pages the dialog and the account section link to.
export const MAKER_PAGES = {
  signUp: "https://kestrova.com/signup",
  forgotPassword: "https://kestrova.com/forgot-password",
  plans: "https://kestrova.com/pricing",
};

// The callback page texts in the current language, read at the moment of the click.
export function callback_page(t: (key: string) => string): Record<string, string> {
  return {
    successTitle: t("account.browserDoneTitle"),
    successBody: t("account.browserDoneBody"),
    errorTitle: t("account.browserErrorTitle"),
    errorBody: t("account.browserErrorBody"),
  };
}

// The signed-in account's remaining credits in thousandths, when the summary carries them.
export function credits_remaining(account: unknown): number | null {
  const credits = (account as { credits?: { remaining?: unknown } } | null)?.credits;
  return typeof credits?.remaining === "number" ? credits.remaining : null;
}
