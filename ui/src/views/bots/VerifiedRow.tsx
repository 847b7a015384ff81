// The row a credentials step shows once its secret is stored: a key, the label (dots for a token, the
// address for a mailbox), "Verified" and "Change", which clears the credentials in the back end.
import { KeyRound } from "../../components/icons";
import { api } from "../../bridge/commands";
import { Button } from "../../components/Button";
import { useI18n } from "../../i18n/provider";
import { toast_error } from "../../shell/toasts";
import { actions } from "../../store/app";

export const HIDDEN_TOKEN = "•".repeat(16);

export function VerifiedRow({ platform, label = HIDDEN_TOKEN, testid }: { platform: string; label?: string; testid?: string }) {
  const { t } = useI18n();
  const change = async () => {
    try {
      await api.botClearToken(platform);
    } catch (failure) {
      toast_error(failure);
    }
    await actions.refreshSecrets();
  };
  return (
    <div class="bots-verified" data-testid={testid ?? "bots-token-verified"}>
      <KeyRound size={14} aria-hidden="true" />
      <span class="mono bots-verified-label">{label}</span>
      <span class="bots-verified-ok">{t("bots.tokenVerified")}</span>
      <Button variant="ghost" onClick={() => void change()}>
        {t("bots.change")}
      </Button>
    </div>
  );
}
