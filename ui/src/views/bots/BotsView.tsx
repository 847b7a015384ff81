// The Bots screen: one tab per chat platform (and WhatsApp's explanation), the paired accounts of every
// platform, and the pairing event that reloads them. The platform's panel holds the steps.
import { useCallback, useEffect, useState } from "preact/hooks";
import { api } from "../../bridge/commands";
import { on_gateway_paired, on_signal_setup, subscribe_while } from "../../bridge/events";
import { PageHeader } from "../../components/Panel";
import { format_credits } from "../../format/format";
import { useI18n } from "../../i18n/provider";
import { useBotStatuses } from "../../shell/bot_status";
import { toast_error, toast_success } from "../../shell/toasts";
import { useApp } from "../../store/app";
import { leave_then } from "../../platform/leave_guard";
import { PlatformPanel, type AllowedUser } from "./PlatformPanel";
import { PLATFORMS, PLATFORM_INFO, status_of, type Platform } from "./bots";
import type { SignalProgress, SignalStatus } from "./messengers";
import "./bots.css";

// A credit charge of 0.1 credits a message until the account summary says otherwise.
const DEFAULT_HOOK_TOKENS = 100;

function WhatsAppPage() {
  const { t } = useI18n();
  return (
    <div class="bots-whatsapp" data-testid="bots-whatsapp">
      <h2>{t("messengers.whatsapp")}</h2>
      <p>{t("messengers.whatsappBody")}</p>
      <p>{t("messengers.whatsappTerms")}</p>
      <p>
        <strong>{t("messengers.whatsappAlt")}</strong>
      </p>
    </div>
  );
}

export function BotsView() {
  const { t, intlLocale } = useI18n();
  const statuses = useBotStatuses();
  const user = useApp((s) => s.user);
  const account = useApp((s) => s.account);
  const [tab, setTab] = useState<Platform | "whatsapp">("telegram");
  const [allowed, setAllowed] = useState<AllowedUser[]>([]);
  const [signal, setSignal] = useState<SignalStatus | null>(null);
  const [signalProgress, setSignalProgress] = useState<SignalProgress | null>(null);

  const reloadSignal = useCallback(() => {
    api.signalStatus().then(
      (s: any) => setSignal({ installed: !!s?.installed, version: s?.version ?? null, installing: !!s?.installing, account: s?.account ?? null }),
      () => setSignal(null),
    );
  }, []);

  const reloadAllowed = useCallback(async (quiet: boolean) => {
    try {
      setAllowed(((await api.botAllowed()) as AllowedUser[]) ?? []);
    } catch (failure) {
      if (!quiet) toast_error(failure);
    }
  }, []);

  useEffect(() => {
    void reloadAllowed(false);
    reloadSignal();
    const stopPaired = subscribe_while(
      on_gateway_paired((p) => {
        toast_success(t("bots.paired", { user: p.user }));
        void reloadAllowed(true);
      }),
    );
    const stopSetup = subscribe_while(
      // An install's end clears the progress and re-reads the status; every other event is the progress.
      on_signal_setup((p) => {
        if (p.stage === "done" || p.stage === "error") {
          setSignalProgress(null);
          reloadSignal();
        } else {
          setSignalProgress(p);
        }
      }),
    );
    return () => {
      stopPaired();
      stopSetup();
    };
  }, [reloadAllowed, reloadSignal, t]);

  const hookTokens = typeof account?.gatewayHookTokens === "number" ? account.gatewayHookTokens : DEFAULT_HOOK_TOKENS;
  const billing = user
    ? t("bots.billingShort", { credits: format_credits(hookTokens, intlLocale) })
    : t("bots.freeShort");

  return (
    <div class="view-scroll scroll-thin" data-screen="bots">
      <div class="view-page bots-page">
        <PageHeader title={t("bots.title")} intro={t("bots.intro")} action={<span class="bots-billing">{billing}</span>} />
        <div class="bots-tabs" role="tablist">
          {PLATFORMS.map((p) => (
            <button
              key={p}
              type="button"
              role="tab"
              class="bots-tab"
              aria-selected={tab === p}
              data-testid={`bots-tab-${p}`}
              onClick={() => p === tab || leave_then(() => setTab(p))}
            >
              {t(PLATFORM_INFO[p].label)}
              {status_of(statuses, p).running ? <span class="bots-dot on" aria-hidden="true" /> : null}
            </button>
          ))}
          <button type="button" role="tab" class="bots-tab muted" aria-selected={tab === "whatsapp"} onClick={() => tab === "whatsapp" || leave_then(() => setTab("whatsapp"))}>
            {t("messengers.whatsapp")} <span class="bots-unavailable">{t("messengers.unavailable")}</span>
          </button>
        </div>
        {tab === "whatsapp" ? (
          <WhatsAppPage />
        ) : (
          <PlatformPanel
            key={tab}
            platform={tab}
            status={status_of(statuses, tab)}
            allowed={allowed.filter((a) => a.platform === tab)}
            signal={signal}
            signalProgress={signalProgress}
            onSignalReload={reloadSignal}
            onAllowedChanged={() => void reloadAllowed(false)}
          />
        )}
      </div>
    </div>
  );
}
