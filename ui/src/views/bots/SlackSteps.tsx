// The Slack set-up steps: create the app from its manifest, install it and generate the app-level token,
// then paste both tokens, which the back end checks with Slack before it keeps them.
import { useState } from "preact/hooks";
import { api } from "../../bridge/commands";
import { Button } from "../../components/Button";
import { ErrorNote } from "../../components/ErrorNote";
import { Spinner } from "../../components/Spinner";
import { useI18n } from "../../i18n/provider";
import { toast_error, toast_success } from "../../shell/toasts";
import { actions, useApp } from "../../store/app";
import { useLeaveGuard } from "../../platform/leave_guard";
import { SLACK_APPS_URL, slack_create_url } from "./messengers";
import { Step } from "./Step";
import { VerifiedRow } from "./VerifiedRow";

export function SlackSteps() {
  const { t } = useI18n();
  const ready = useApp((s) => !!s.secrets["slack-bot-token"] && !!s.secrets["slack-app-token"]);
  const [botToken, setBotToken] = useState("");
  const [appToken, setAppToken] = useState("");
  const [checking, setChecking] = useState(false);
  // A failed check is shown at the form, under its button, once.
  const [failure, setFailure] = useState<unknown>(null);
  useLeaveGuard(botToken !== "" || appToken !== "");
  const open = (url: string) => void api.openUrl(url).catch(toast_error);

  const verify = async () => {
    setChecking(true);
    setFailure(null);
    try {
      const name = (await api.slackSetTokens(botToken, appToken)) as string;
      setBotToken("");
      setAppToken("");
      toast_success(t("bots.verified", { name }));
      await actions.refreshSecrets();
    } catch (failed) {
      setFailure(failed);
    } finally {
      setChecking(false);
    }
  };

  return (
    <>
      <Step n={1} title={t("messengers.slackStep1")} done={ready} active={!ready}>
        {ready ? null : (
          <Button onClick={() => open(slack_create_url())} data-testid="slack-create">
            {t("messengers.slackCreate")}
          </Button>
        )}
      </Step>
      <Step n={2} title={t("messengers.slackStep2")} done={ready} active={false}>
        {ready ? null : (
          <>
            <p class="bots-note">{t("messengers.slackStep2App")}</p>
            <Button onClick={() => open(SLACK_APPS_URL)}>{t("messengers.slackOpenApps")}</Button>
          </>
        )}
      </Step>
      <Step n={3} title={t("messengers.slackStep3")} done={ready} active={false}>
        {ready ? (
          <VerifiedRow platform="slack" />
        ) : (
          <div class="bots-token-form column">
            <label class="field">
              <span class="field-label">{t("messengers.slackBotToken")}</span>
              <input class="input" type="password" autocomplete="off" placeholder={t("messengers.slackBotToken")} value={botToken}
                data-testid="slack-bot-token" onInput={(e) => setBotToken((e.currentTarget as HTMLInputElement).value)} />
            </label>
            <label class="field">
              <span class="field-label">{t("messengers.slackAppToken")}</span>
              <input class="input" type="password" autocomplete="off" placeholder={t("messengers.slackAppToken")} value={appToken}
                data-testid="slack-app-token" onInput={(e) => setAppToken((e.currentTarget as HTMLInputElement).value)} />
            </label>
            <Button variant="primary" disabled={checking || botToken.trim() === "" || appToken.trim() === ""} onClick={() => void verify()} data-testid="slack-verify">
              {checking ? <Spinner /> : null} {t("bots.verify")}
            </Button>
            {failure ? <ErrorNote failure={failure} /> : null}
          </div>
        )}
      </Step>
    </>
  );
}
