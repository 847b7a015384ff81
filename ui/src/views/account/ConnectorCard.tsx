// The connector's card in the account section, and the connect-services card that invites a signed-in
// user whose hosted services are not connected yet. Each keeps its own connecting mark.
import { useState } from "preact/hooks";
import { api } from "../../bridge/commands";
import { Button } from "../../components/Button";
import { Badge } from "../../components/Panel";
import { Switch } from "../../components/Switch";
import { useI18n } from "../../i18n/provider";
import { toast_error } from "../../shell/toasts";
import { actions, useApp } from "../../store/app";
import { callback_page } from "./account_ui";

function useConnect() {
  const { t } = useI18n();
  const [connecting, setConnecting] = useState(false);
  const connect = async () => {
    setConnecting(true);
    try {
      await api.connectorConnect(callback_page(t));
      await actions.refreshAccount();
    } catch (failure) {
      toast_error(failure);
    } finally {
      setConnecting(false);
    }
  };
  const cancel = () => void api.connectorCancel().catch(() => undefined);
  return { connecting, connect, cancel };
}

export function ConnectorCard() {
  const { t } = useI18n();
  const connector = useApp((s) => s.connector) as { connected?: boolean; toolCount?: number } | null;
  const config = useApp((s) => s.config);
  const { connecting, connect, cancel } = useConnect();
  const disconnect = async () => {
    try {
      await api.connectorDisconnect();
      await actions.refreshAccount();
    } catch (failure) {
      toast_error(failure);
    }
  };
  return (
    <div class="connector-card" data-testid="connector-card">
      <div class="settings-row">
        <div class="field-label">{t("account.connector")}</div>
        {connector?.connected ? (
          <Badge tone="ok">
            <span data-testid="connector-badge">{t("account.connected", { count: connector.toolCount ?? 0 })}</span>
          </Badge>
        ) : null}
      </div>
      <p class="field-hint">{t("account.connectorBody")}</p>
      <div class="settings-row">
        {connector?.connected ? (
          <Button data-testid="connector-disconnect" onClick={() => void disconnect()}>
            {t("account.disconnect")}
          </Button>
        ) : connecting ? (
          <span>
            {t("account.connecting")}{" "}
            <Button data-testid="connector-cancel" onClick={cancel}>
              {t("account.cancel")}
            </Button>
          </span>
        ) : (
          <Button variant="primary" data-testid="connector-connect" onClick={() => void connect()}>
            {t("account.connect")}
          </Button>
        )}
      </div>
      {config ? (
        <div class="settings-row">
          <div class="field-label">{t("account.useConnector")}</div>
          <Switch
            checked={config.connectorEnabled !== false}
            label={t("account.useConnector")}
            onChange={(next) => void actions.saveConfig({ connectorEnabled: next })}
          />
        </div>
      ) : null}
    </div>
  );
}

export function ConnectServicesCard() {
  const { t } = useI18n();
  const user = useApp((s) => s.user);
  const connector = useApp((s) => s.connector) as { connected?: boolean } | null;
  const { connecting, connect, cancel } = useConnect();
  if (!user || !connector || connector.connected) return null;
  return (
    <div class="connector-card" data-testid="connect-services">
      <div class="field-label">{t("setup.servicesTitle")}</div>
      <p class="field-hint">{t("setup.servicesBody")}</p>
      {connecting ? (
        <Button onClick={cancel}>{t("account.cancel")}</Button>
      ) : (
        <Button variant="primary" onClick={() => void connect()}>
          {t("account.connect")}
        </Button>
      )}
    </div>
  );
}
