// The sign-in dialog's frame, mounted once at the root. Its forms come with the account work; until
// then it says what signing in is for.
import { DialogFrame } from "../components/DialogFrame";
import { useI18n } from "../i18n/provider";

export function SignInDialog({ onClose }: { onClose: () => void }) {
  const { t } = useI18n();
  return (
    <DialogFrame title={t("account.signIn")} onClose={onClose}>
      <p class="dialog-text">{t("account.why")}</p>
    </DialogFrame>
  );
}
