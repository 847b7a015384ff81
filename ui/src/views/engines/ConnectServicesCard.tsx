// The card that offers to connect the maker's hosted services as tools: shown only to a signed-in user
// whose connector status is loaded and not connected. Its button connects (the browser opens once to
// approve) and turns into Cancel while that waits.
import { useState } from "preact/hooks";
import { api } from "../../bridge/commands";
import { callback_page } from "../../i18n/current";
import { useI18n } from "../../i18n/provider";
import { actions, useApp } from "../../store/app";
import { toast_error } from "../../shell/toasts";
import { Button } from "../../components/Button";

export function ConnectServicesCard() {
  const { t } = useI18n();
  const user = useApp((s) => s.user);
  const connector = useApp((s) => s.connector);
  const [connecting, setConnecting] = useState(false);
  if (!user || !connector || connector.connected) return null;

  const connect = async () => {
    setConnecting(true);
    try {
      await api.connectorConnect(callback_page());
      await actions.refreshAccount();
    } catch (failure) {
      toast_error(failure);
    } finally {
      setConnecting(false);
    }
  };
  return (
    <div class="services-card" data-testid="connect-services">
      <div class="services-title">{t("setup.servicesTitle")}</div>
      <p class="services-body">{t("setup.servicesBody")}</p>
      {connecting ? (
        <Button onClick={() => void api.connectorCancel().catch(() => {})}>{t("account.cancel")}</Button>
      ) : (
        <Button variant="primary" onClick={() => void connect()}>
          {t("account.connect")}
        </Button>
      )}
    </div>
  );
}
