// The e-mail set-up steps: choose the mailbox's provider and create an app password, then enter the
// address and the password, which the back end proves by signing in before it keeps them.
import { useState } from "preact/hooks";
import { api } from "../../bridge/commands";
import { Button } from "../../components/Button";
import { ErrorNote } from "../../components/ErrorNote";
import { Field, Select } from "../../components/Field";
import { Spinner } from "../../components/Spinner";
import { useI18n } from "../../i18n/provider";
import { toast_error, toast_success } from "../../shell/toasts";
import { actions, useApp } from "../../store/app";
import { useLeaveGuard } from "../../platform/leave_guard";
import {
  CUSTOM_SERVER_START,
  MAIL_PRESETS,
  MAIL_PROVIDERS,
  detect_provider,
  mailbox_record,
  mailbox_servers_named,
  PROVIDER_START,
  provider_on_address,
  type CustomServer,
  type MailProvider,
  type ProviderChoice,
} from "./messengers";
import { Step } from "./Step";
import { VerifiedRow } from "./VerifiedRow";

export function EmailSteps() {
  const { t } = useI18n();
  const address = useApp((s) => ((s.config as any)?.emailServer?.address as string | undefined) ?? "");
  const ready = useApp((s) => !!s.secrets["email-password"]) && address !== "";
  const [choice, setChoice] = useState<ProviderChoice>(PROVIDER_START);
  const provider = choice.provider;
  const [typed, setTyped] = useState("");
  const [detected, setDetected] = useState<ReturnType<typeof detect_provider>>(null);
  const [password, setPassword] = useState("");
  const [custom, setCustom] = useState<CustomServer>(CUSTOM_SERVER_START);
  const [saving, setSaving] = useState(false);
  // A failed check is shown at the form, under its button, once.
  const [failure, setFailure] = useState<unknown>(null);
  // The provider's choice alone is no typed text; an address, a password or a server typed is.
  useLeaveGuard(typed !== "" || password !== "" || JSON.stringify(custom) !== JSON.stringify(CUSTOM_SERVER_START));
  const open = (url: string) => void api.openUrl(url).catch(toast_error);

  const onAddress = (text: string) => {
    setTyped(text);
    setDetected(detect_provider(text));
    setChoice((c) => provider_on_address(c, text));
  };
  const setField = <K extends keyof CustomServer>(key: K, value: CustomServer[K]) => setCustom((c) => ({ ...c, [key]: value }));

  const save = async () => {
    setSaving(true);
    setFailure(null);
    try {
      const saved = await api.emailSetAccount(mailbox_record(provider, typed, custom), password);
      setPassword("");
      toast_success(t("messengers.emailSaved", { address: saved }));
      const [, config] = await Promise.all([actions.refreshSecrets(), api.configGet()]);
      actions.setConfig(config);
    } catch (failed) {
      setFailure(failed);
    } finally {
      setSaving(false);
    }
  };

  const outlook = detected === "outlook";
  const preset = provider === "other" ? null : MAIL_PRESETS[provider];
  return (
    <>
      <Step n={1} title={t("messengers.emailStep1")} done={ready} active={!ready}>
        <Field label={t("messengers.emailProvider")}>
          <Select
            value={provider}
            data-testid="email-provider"
            options={MAIL_PROVIDERS.map((p) => ({ value: p, label: t(`messengers.provider.${p}`) }))}
            onChange={(value) => setChoice({ provider: value as MailProvider, picked: true })}
          />
        </Field>
        <p class="bots-note" data-testid="email-instructions">{t(`messengers.emailStep2.${provider}`)}</p>
        {preset ? <Button onClick={() => open(preset.appPasswordUrl)}>{t("messengers.emailOpenAppPassword")}</Button> : null}
        <p class="bots-note small">{t("messengers.emailOutlook")}</p>
      </Step>
      <Step n={2} title={t("messengers.emailStep3")} done={ready} active={false}>
        {ready ? (
          <VerifiedRow platform="email" label={address} testid="email-verified" />
        ) : (
          <div class="bots-token-form column">
            <Field label={t("messengers.emailAddress")}>
              <input class="input" type="email" autocomplete="off" value={typed} data-testid="email-address"
                onInput={(e) => onAddress((e.currentTarget as HTMLInputElement).value)} />
            </Field>
            {outlook ? (
              <div class="bots-error" role="alert" data-testid="email-outlook">
                {t("messengers.emailOutlook")}
              </div>
            ) : null}
            {provider === "other" ? (
              <div class="email-server-grid">
                <Field label={t("messengers.emailImap")}>
                  <input class="input" value={custom.imapHost} data-testid="email-imap" onInput={(e) => setField("imapHost", (e.currentTarget as HTMLInputElement).value)} />
                </Field>
                <Field label={t("messengers.emailPort")}>
                  <input class="input" type="number" value={custom.imapPort} data-testid="email-imap-port"
                    onInput={(e) => setField("imapPort", Number((e.currentTarget as HTMLInputElement).value))} />
                </Field>
                <Field label={t("messengers.emailSmtp")}>
                  <input class="input" value={custom.smtpHost} data-testid="email-smtp" onInput={(e) => setField("smtpHost", (e.currentTarget as HTMLInputElement).value)} />
                </Field>
                <Field label={t("messengers.emailPort")}>
                  <input class="input" type="number" value={custom.smtpPort} data-testid="email-smtp-port"
                    onInput={(e) => setField("smtpPort", Number((e.currentTarget as HTMLInputElement).value))} />
                </Field>
                <div class="email-server-wide">
                  <Field label={t("messengers.emailUsername")}>
                    <input class="input" value={custom.username} data-testid="email-username" onInput={(e) => setField("username", (e.currentTarget as HTMLInputElement).value)} />
                  </Field>
                </div>
              </div>
            ) : null}
            <Field label={t("messengers.emailPassword")}>
              <input class="input" type="password" autocomplete="off" value={password} data-testid="email-password"
                onInput={(e) => setPassword((e.currentTarget as HTMLInputElement).value)} />
            </Field>
            <Button
              variant="primary"
              disabled={saving || outlook || typed.trim() === "" || password.trim() === "" || !mailbox_servers_named(provider, custom)}
              onClick={() => void save()}
              data-testid="email-verify"
            >
              {saving ? <Spinner /> : null} {t("messengers.emailVerify")}
            </Button>
            {failure ? <ErrorNote failure={failure} /> : null}
          </div>
        )}
      </Step>
    </>
  );
}
