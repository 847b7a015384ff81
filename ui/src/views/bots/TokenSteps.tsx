// The Telegram and Discord set-up steps: create the bot on the platform, then paste its token, which the
// back end checks with the platform before it keeps it.
import { useState } from "preact/hooks";
import { api } from "../../bridge/commands";
import { Button } from "../../components/Button";
import { ErrorNote } from "../../components/ErrorNote";
import { useI18n } from "../../i18n/provider";
import { useKeptDraft } from "../../platform/kept_draft";
import { useNotSaved } from "../../components/NotSaved";
import { toast_error, toast_success } from "../../shell/toasts";
import { actions, useApp } from "../../store/app";
import { BOT_FATHER_URL, DISCORD_PORTAL_URL } from "./bots";
import { Step } from "./Step";
import { VerifiedRow } from "./VerifiedRow";

export function TokenSteps({ platform }: { platform: "telegram" | "discord" }) {
  const { t } = useI18n();
  const stored = useApp((s) => !!s.secrets[`${platform}-bot-token`]);
  const [token, setToken, unsaved] = useKeptDraft(`secret:${platform}-bot-token`, "");
  const notSaved = useNotSaved(unsaved);
  const [checking, setChecking] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);

  const verify = async () => {
    setChecking(true);
    setFailure(null);
    try {
      const name = await api.botSetToken(platform, token);
      setToken("");
      toast_success(t("bots.verified", { name }));
      await actions.refreshSecrets();
    } catch (failed) {
      // Said once, at the form (a toast would say it again, over the form's own button).
      setFailure(failed);
    } finally {
      setChecking(false);
    }
  };
  const open = (url: string) => void api.openUrl(url).catch(toast_error);

  return (
    <>
      <Step n={1} title={t(platform === "telegram" ? "bots.step1Telegram" : "bots.step1Discord")} done={stored} active={!stored}>
        {stored ? null : platform === "telegram" ? (
          <Button onClick={() => open(BOT_FATHER_URL)}>{t("bots.openBotFather")}</Button>
        ) : (
          <Button onClick={() => open(DISCORD_PORTAL_URL)}>{t("bots.openPortal")}</Button>
        )}
      </Step>
      <Step n={2} title={t("bots.token")} done={stored} active={false}>
        {stored ? (
          <VerifiedRow platform={platform} />
        ) : (
          <div class="bots-token-form">
            <input
              class="input"
              type="password"
              autocomplete="off"
              placeholder={t("bots.tokenPlaceholder")}
              value={token}
              data-testid="bots-token-input"
              {...notSaved.field}
              onInput={(e) => setToken((e.currentTarget as HTMLInputElement).value)}
            />
            {notSaved.mark}
            <Button variant="primary" disabled={checking || token.trim() === ""} onClick={() => void verify()} data-testid="bots-token-verify">
              {t("bots.verify")}
            </Button>
          </div>
        )}
        {!stored && failure ? <ErrorNote failure={failure} /> : null}
      </Step>
    </>
  );
}
