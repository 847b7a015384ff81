// The session column's frame beside the rail, shown on the chat and agent views once an agent exists.
import { useI18n } from "../../i18n/provider";

export function SessionColumn() {
  const { t } = useI18n();
  return (
    <aside class="session-column" aria-label={t("nav.chat")}>
      <h2 class="session-column-title">{t("nav.chat")}</h2>
    </aside>
  );
}
