// The sign-in dialog: Google or Apple in the system browser, or e-mail and password. While a browser
// sign-in waits it offers only Cancel; closing the dialog then cancels that sign-in first.
import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../bridge/commands";
import { Button } from "../components/Button";
import { DialogFrame } from "../components/DialogFrame";
import { useI18n } from "../i18n/provider";
import { actions } from "../store/app";
import { callback_page, MAKER_PAGES } from "../views/account/account_ui";
import { toast_error } from "./toasts";
import { ErrorNote } from "../components/ErrorNote";

type Pending = "google" | "apple" | "password" | null;

// The e-mail address survives closing and reopening the dialog.
let rememberedEmail = "";

export function SignInDialog({ onClose }: { onClose: () => void }) {
  const { t } = useI18n();
  const [pending, setPending] = useState<Pending>(null);
  const [email, setEmail] = useState(rememberedEmail);
  const [password, setPassword] = useState("");
  // A failed sign-in is told inside the dialog, beside the form the user is looking at.
  const [failure, setFailure] = useState<unknown>(null);
  // Once the dialog is closed there is no form to show an answer at: a toast tells it instead.
  const shown = useRef(true);
  useEffect(() => () => {
    shown.current = false;
  }, []);
  const browserWaiting = pending === "google" || pending === "apple";

  const close = () => {
    if (browserWaiting) void api.providerCancel().catch(() => undefined);
    onClose();
  };

  const run = async (kind: Exclude<Pending, null>, call: () => Promise<unknown>) => {
    setPending(kind);
    setFailure(null);
    try {
      const user = await call();
      await actions.setUser(user as never);
      setPassword("");
      onClose();
    } catch (failed) {
      if (shown.current) setFailure(failed);
      else toast_error(failed);
    } finally {
      setPending(null);
    }
  };

  const provider = (kind: "google" | "apple") => void run(kind, () => api.providerLogin(kind, callback_page(t)));
  const submit = (e: Event) => {
    e.preventDefault();
    if (pending || !email || !password) return;
    void run("password", () => api.login(email, password));
  };

  return (
    <DialogFrame title={t("account.signIn")} onClose={close}>
      <p class="dialog-text">{t("account.why")}</p>
      {browserWaiting ? (
        <div class="sign-in-waiting" data-testid="sign-in-waiting">
          <p class="dialog-text">{t("account.waitingBrowser")}</p>
          <Button onClick={() => void api.providerCancel().catch(() => undefined)}>{t("account.cancel")}</Button>
        </div>
      ) : (
        <div class="sign-in-forms">
          <Button class="w-full" data-testid="sign-in-google" onClick={() => provider("google")} disabled={pending !== null}>
            {t("account.google")}
          </Button>
          <Button class="w-full" data-testid="sign-in-apple" onClick={() => provider("apple")} disabled={pending !== null}>
            {t("account.apple")}
          </Button>
          {failure ? (
            <div role="alert" data-testid="sign-in-error">
              <ErrorNote failure={failure} />
            </div>
          ) : null}
          <div class="sign-in-or">{t("account.or")}</div>
          <form onSubmit={submit} class="sign-in-form">
            <label class="field-label" for="sign-in-email">{t("account.email")}</label>
            <input
              id="sign-in-email"
              class="input"
              type="email"
              required
              data-testid="sign-in-email"
              value={email}
              onInput={(e) => {
                rememberedEmail = (e.target as HTMLInputElement).value;
                setEmail(rememberedEmail);
              }}
            />
            <label class="field-label" for="sign-in-password">{t("account.password")}</label>
            <input
              id="sign-in-password"
              class="input"
              type="password"
              required
              data-testid="sign-in-password"
              value={password}
              onInput={(e) => setPassword((e.target as HTMLInputElement).value)}
            />
            <button type="submit" class="btn btn-primary w-full" data-testid="sign-in-submit" disabled={pending !== null || !email || !password}>
              {t("account.signIn")}
            </button>
          </form>
          <div class="sign-in-links">
            <button type="button" class="link-btn" onClick={() => void api.openUrl(MAKER_PAGES.signUp).catch(toast_error)}>
              {t("account.createAccount")}
            </button>
            <button type="button" class="link-btn" onClick={() => void api.openUrl(MAKER_PAGES.forgotPassword).catch(toast_error)}>
              {t("account.forgot")}
            </button>
          </div>
        </div>
      )}
    </DialogFrame>
  );
}
