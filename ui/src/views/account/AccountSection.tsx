// The account section at the top of Settings: signed out, why to sign in and the button; signed in, the
// e-mail, the credits, the plans page, sign-out and the connector's card.
import { api } from "../../bridge/commands";
import { Button } from "../../components/Button";
import { Badge, Panel } from "../../components/Panel";
import { format_credits } from "../../format/format";
import { useI18n } from "../../i18n/provider";
import { toast_error } from "../../shell/toasts";
import { request_sign_in } from "../../shell/window_events";
import { actions, useApp } from "../../store/app";
import { credits_remaining, MAKER_PAGES } from "./account_ui";
import { ConnectorCard } from "./ConnectorCard";

export function AccountSection() {
  const { t, intlLocale } = useI18n();
  const user = useApp((s) => s.user);
  const account = useApp((s) => s.account);
  if (!user) {
    return (
      <Panel section="account" title={t("account.title")} intro={t("account.why")}>
        <Button variant="primary" data-testid="account-sign-in" onClick={request_sign_in}>
          {t("account.signIn")}
        </Button>
      </Panel>
    );
  }
  const remaining = credits_remaining(account);
  return (
    <Panel section="account" title={t("account.title")}>
      <div class="settings-row" data-testid="account-row">
        <span>{t("account.signedInAs", { email: user.email })}</span>
        {remaining !== null ? (
          <Badge tone="accent">
            <span data-testid="account-credits">{t("account.credits", { credits: format_credits(remaining, intlLocale) })}</span>
          </Badge>
        ) : null}
        <Button onClick={() => void api.openUrl(MAKER_PAGES.plans).catch(toast_error)}>{t("account.topUp")}</Button>
        <Button variant="ghost" data-testid="account-sign-out" onClick={() => void actions.signOut().catch(() => undefined)}>
          {t("account.signOut")}
        </Button>
      </div>
      <p class="field-hint">{t("account.localNote")}</p>
      <ConnectorCard />
    </Panel>
  );
}
