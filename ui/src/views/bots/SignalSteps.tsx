// The Signal set-up steps: install signal-cli (progress from "signal-setup" events), then link the user's
// own Signal account by scanning a QR code of the device-link address with the phone.
import { useEffect, useState } from "preact/hooks";
import { Link } from "../../components/icons";
import QRCode from "qrcode";
import { api } from "../../bridge/commands";
import { Button } from "../../components/Button";
import { Spinner } from "../../components/Spinner";
import { useI18n } from "../../i18n/provider";
import { toast_error, toast_message, toast_success } from "../../shell/toasts";
import { signal_bar_percent, signal_stage_key, type SignalProgress, type SignalStatus } from "./messengers";
import { Step } from "./Step";

// The QR code as a PNG data address: one module of margin, 240 pixels wide, dark on white.
export function signal_qr(uri: string): Promise<string> {
  return QRCode.toDataURL(uri, { margin: 1, width: 240, color: { dark: "#000000", light: "#ffffff" } });
}

export function SignalSteps({
  status,
  progress,
  running,
  onReload,
}: {
  status: SignalStatus | null;
  progress: SignalProgress | null;
  running: boolean;
  onReload: () => void;
}) {
  const { t } = useI18n();
  const [installing, setInstalling] = useState(false);
  const [linking, setLinking] = useState(false);
  const [qr, setQr] = useState<string | null>(null);
  const [uri, setUri] = useState<string | null>(null);
  const installed = !!status?.installed;
  const account = status?.account || null;
  const busy = installing || !!status?.installing;

  useEffect(() => {
    if (!uri) return;
    let live = true;
    signal_qr(uri).then(
      (data) => live && setQr(data),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [uri]);

  const install = async () => {
    setInstalling(true);
    try {
      const version = await api.signalInstall();
      toast_success(t("messengers.signalInstalled", { version }));
    } catch (failure) {
      toast_error(failure);
    } finally {
      setInstalling(false);
      onReload();
    }
  };
  const link = async () => {
    setLinking(true);
    try {
      const address = await api.signalLinkStart();
      setUri(address);
      const linked = (await api.signalLinkFinish(address)) as { account: string };
      toast_success(t("messengers.signalLinked", { account: linked.account }));
    } catch (failure) {
      toast_error(failure);
    } finally {
      setUri(null);
      setQr(null);
      setLinking(false);
      onReload();
    }
  };
  const unlink = async () => {
    try {
      await api.signalUnlink();
      toast_message(t("messengers.signalUnlinked"));
    } catch (failure) {
      toast_error(failure);
    }
    onReload();
  };

  const percent = typeof progress?.percent === "number" ? progress.percent : null;
  return (
    <>
      <Step n={1} title={t("messengers.signalStep1")} done={installed && !busy} active={!installed}>
        {busy ? (
          <div class="signal-progress" data-testid="signal-progress">
            <div class="signal-progress-line">
              <Spinner /> {t(signal_stage_key(progress))}
              {percent !== null ? ` ${percent}%` : null}
            </div>
            <div class="signal-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={signal_bar_percent(progress)}>
              <div class="signal-bar-fill" data-testid="signal-bar" style={{ width: `${signal_bar_percent(progress)}%` }} />
            </div>
          </div>
        ) : installed ? (
          <div class="signal-installed">
            <span class="badge badge-ok" data-testid="signal-installed">
              {t("messengers.signalInstalled", { version: status?.version ?? "" })}
            </span>
            <Button variant="ghost" disabled={running} onClick={() => void install()} data-testid="signal-update">
              {t("messengers.signalUpdate")}
            </Button>
          </div>
        ) : (
          <Button variant="primary" onClick={() => void install()} data-testid="signal-install">
            {t("messengers.signalInstall")}
          </Button>
        )}
        <p class="bots-note">{t("messengers.signalNotice")}</p>
      </Step>
      <Step n={2} title={t("messengers.signalStep2")} done={!!account} active={installed && !account}>
        {account ? (
          <div class="signal-linked">
            <span class="badge badge-neutral" data-testid="signal-linked">
              <Link size={14} aria-hidden="true" /> {t("messengers.signalLinked", { account })}
            </span>
            <Button variant="ghost" onClick={() => void unlink()} data-testid="signal-unlink">
              {t("messengers.signalUnlink")}
            </Button>
          </div>
        ) : linking ? (
          <div class="signal-link">
            {qr ? <img class="signal-qr" src={qr} width={240} height={240} alt={t("messengers.signalQr")} data-testid="signal-qr" /> : <Spinner size={24} />}
            <p class="bots-note">{uri ? t("messengers.signalWaiting") : t("messengers.signalPreparing")}</p>
          </div>
        ) : (
          <Button disabled={!installed || busy} onClick={() => void link()} data-testid="signal-link">
            {t("messengers.signalLink")}
          </Button>
        )}
      </Step>
    </>
  );
}
