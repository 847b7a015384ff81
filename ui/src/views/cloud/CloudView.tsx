// The Cloud screen: the offer for a signed-in user without an instance, else the instance with its power,
// usage, the move card, where the bots run, the data card and the activity. Long operations answer an
// operation id at once; the screen waits for them by polling the status.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { api } from "../../bridge/commands";
import { Badge, PageHeader, Panel } from "../../components/Panel";
import { Button } from "../../components/Button";
import { Switch } from "../../components/Switch";
import { format_bytes, format_date_time, number_format, percent } from "../../format/format";
import { useI18n } from "../../i18n/provider";
import { error_text } from "../../shell/error_text";
import { toast_error, toast_message, toast_success } from "../../shell/toasts";
import { request_sign_in } from "../../shell/window_events";
import { actions, useApp } from "../../store/app";
import { PLATFORM_INFO, type Platform } from "../bots/bots";
import {
  POLL_MS,
  START_SELECTION,
  WAIT_LIMIT_MS,
  bot_in_cloud,
  initial_bot_switches,
  local_bots,
  logs_append,
  op_wait,
  pulled_text,
  state_tone,
  system_timezone,
  usage_danger,
  type CloudStatus,
  type LogLine,
  type Selection,
} from "./cloud";
import "./cloud.css";

const ITEMS: [keyof Selection, string][] = [
  ["config", "cloud.itemConfig"],
  ["memories", "cloud.itemMemories"],
  ["skills", "cloud.itemSkills"],
  ["schedules", "cloud.itemSchedules"],
  ["secrets", "cloud.itemSecrets"],
  ["sessions", "cloud.itemSessions"],
];

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const wait_deps = { status: () => api.cloudStatus() as Promise<CloudStatus>, now: () => Date.now(), sleep };

function bot_label(t: (key: string) => string, platform: string): string {
  const key = PLATFORM_INFO[platform as Platform]?.label;
  return key ? t(key) : platform;
}

function UsageBar({ label, used, limit }: { label: string; used: number; limit: number }) {
  const { intlLocale } = useI18n();
  const share = percent(used, limit);
  return (
    <div class="cloud-usage" data-testid="cloud-usage">
      <div class="cloud-usage-head">
        <span>{label}</span>
        <span>
          {format_bytes(used, intlLocale)} / {format_bytes(limit, intlLocale)}
        </span>
      </div>
      <div class="cloud-bar" role="progressbar" aria-label={label} aria-valuenow={share} aria-valuemin={0} aria-valuemax={100}>
        <div class={`cloud-bar-fill${usage_danger(share) ? " cloud-bar-danger" : ""}`} style={{ width: `${share}%` }} />
      </div>
    </div>
  );
}

function Offer({ server, onSubscribe }: { server: any; onSubscribe: () => void }) {
  const { t, intlLocale } = useI18n();
  const price = number_format(intlLocale, { style: "currency", currency: "USD", maximumFractionDigits: 0 }).format(
    Number(server?.priceUsd ?? 0),
  );
  const limits = server?.limits ?? {};
  return (
    <Panel title={t("cloud.offerTitle")} intro={t("cloud.offerPrice", { price })} class="cloud-offer">
      <ul class="cloud-offer-list">
        <li>{t("cloud.offer1")}</li>
        <li>{t("cloud.offer2")}</li>
        <li>{t("cloud.offer3")}</li>
      </ul>
      <p class="cloud-muted">{t("cloud.offerEngines")}</p>
      <p>
        {t("cloud.offerLimits", {
          mem: format_bytes(limits.memBytes ?? 0, intlLocale),
          disk: format_bytes(limits.diskBytes ?? 0, intlLocale),
          egress: format_bytes(limits.egressBytesMonth ?? 0, intlLocale),
        })}
      </p>
      <div class="cloud-actions">
        <Button variant="primary" disabled={!server?.available} onClick={onSubscribe} data-testid="cloud-subscribe">
          {t("cloud.subscribe", { price })}
        </Button>
        {!server?.available ? <span class="cloud-muted">{t("cloud.comingSoon")}</span> : null}
      </div>
    </Panel>
  );
}

function InstanceCard({ status, reload }: { status: CloudStatus; reload: () => void }) {
  const { t, intlLocale } = useI18n();
  const server = status.server;
  const instance = server.instance;
  const state: string = instance.state ?? "";
  const [powering, setPowering] = useState(false);
  const power_ok = ["running", "stopped", "past_due"].includes(state) && !powering;
  const power = async (action: string) => {
    setPowering(true);
    try {
      await api.cloudPower(action);
      reload();
    } catch (failure) {
      toast_error(failure);
    } finally {
      setPowering(false);
    }
  };
  const portal = () => api.cloudPortal().catch(toast_error);
  const date = (at: unknown) => format_date_time(at as string, intlLocale);
  const sub = server.subscription;
  return (
    <Panel class="cloud-instance">
      <div class="cloud-instance-head">
        <h2 class="panel-title">{t("cloud.yourAgent")}</h2>
        <span data-testid="cloud-state">
          <Badge tone={state_tone(state)}>{t(`cloud.state.${state}`)}</Badge>
        </span>
        {instance.running && !instance.healthy ? <Badge tone="danger">{t("cloud.unhealthy")}</Badge> : null}
      </div>
      {state === "provisioning" ? <p>{t("cloud.provisioning")}</p> : null}
      {state === "past_due" ? <p class="cloud-box cloud-box-accent">{t("cloud.pastDue")}</p> : null}
      {state === "suspended_billing" ? <p class="cloud-box cloud-box-danger">{t("cloud.suspendedBilling")}</p> : null}
      {state === "suspended_abuse" ? <p class="cloud-box cloud-box-danger">{t("cloud.suspendedAbuse")}</p> : null}
      {state === "stopped_grace" ? (
        <p class="cloud-box cloud-box-danger">{t("cloud.grace", { date: date(instance.graceUntil) })}</p>
      ) : null}
      {sub?.cancelAtPeriodEnd && sub?.currentPeriodEnd ? <p>{t("cloud.endsOn", { date: date(sub.currentPeriodEnd) })}</p> : null}
      <div class="cloud-actions">
        {instance.desiredPower === "on" ? (
          <Button disabled={!power_ok} onClick={() => power("stop")} data-testid="cloud-stop">
            {t("cloud.stop")}
          </Button>
        ) : (
          <Button variant="primary" disabled={!power_ok} onClick={() => power("start")} data-testid="cloud-start">
            {t("cloud.start")}
          </Button>
        )}
        <Button disabled={!instance.running || powering} onClick={() => power("restart")}>
          {t("cloud.restart")}
        </Button>
        <Button variant="ghost" onClick={portal}>
          {t("cloud.manageSubscription")}
        </Button>
      </div>
      <UsageBar label={t("cloud.disk")} used={instance.diskBytes ?? 0} limit={server.limits?.diskBytes ?? 0} />
      <UsageBar label={t("cloud.egress")} used={instance.egressBytesMonth ?? 0} limit={server.limits?.egressBytesMonth ?? 0} />
      <p class="cloud-muted" data-testid="cloud-last-seen">
        {instance.lastHeartbeatAt ? t("cloud.lastSeen", { date: date(instance.lastHeartbeatAt) }) : t("cloud.neverSeen")}
        {instance.runtimeVersion ? ` · v${instance.runtimeVersion}` : ""}
      </p>
    </Panel>
  );
}

function MoveCard({ status, reload }: { status: CloudStatus; reload: () => void }) {
  const { t } = useI18n();
  const [selection, setSelection] = useState<Selection>(START_SELECTION);
  const [bots, setBots] = useState<Record<string, boolean>>(() => initial_bot_switches(status));
  const [phase, setPhase] = useState<"idle" | "upload" | "wait">("idle");
  const running = !!status.server.instance?.running;
  const here = local_bots(status);
  const move = async () => {
    setPhase("upload");
    try {
      const chosen = here.filter((p) => bots[p] ?? !bot_in_cloud(status, p));
      const answer: any = await api.cloudMove({ ...selection, bots: true }, chosen, system_timezone());
      setPhase("wait");
      await op_wait(answer?.opId, wait_deps);
      toast_success(t("cloud.moved"));
      reload();
    } catch (failure) {
      toast_error(failure);
    } finally {
      setPhase("idle");
    }
  };
  return (
    <Panel title={t("cloud.moveTitle")} intro={t("cloud.moveIntro")} class="cloud-move">
      {ITEMS.map(([key, label]) => (
        <div class="cloud-switch-row" key={key}>
          <span>{t(label)}</span>
          <Switch checked={selection[key]} label={t(label)} onChange={(on) => setSelection({ ...selection, [key]: on })} />
        </div>
      ))}
      {here.length ? (
        <>
          <h3 class="cloud-subtitle">{t("cloud.moveBots")}</h3>
          {here.map((p) => (
            <div class="cloud-switch-row" key={p}>
              <span>{bot_label(t, p)}</span>
              <Switch
                checked={bots[p] ?? !bot_in_cloud(status, p)}
                label={bot_label(t, p)}
                onChange={(on) => setBots({ ...bots, [p]: on })}
              />
            </div>
          ))}
          <p class="cloud-muted">{t("cloud.moveBotsNote")}</p>
        </>
      ) : null}
      <p class="cloud-muted">{t("cloud.moveEngineNote")}</p>
      <div class="cloud-actions">
        <Button variant="primary" disabled={!running || phase !== "idle"} onClick={move} data-testid="cloud-move">
          {phase === "upload" ? t("cloud.moving") : phase === "wait" ? t("cloud.waiting") : t("cloud.moveButton")}
        </Button>
        {!running ? <span class="cloud-muted">{t("cloud.startFirst")}</span> : null}
      </div>
    </Panel>
  );
}

function BotsCard({ status, reload }: { status: CloudStatus; reload: () => void }) {
  const { t } = useI18n();
  const [busy, setBusy] = useState<string | null>(null);
  const running = !!status.server.instance?.running;
  const place = async (platform: string, location: "cloud" | "desktop") => {
    setBusy(platform);
    try {
      const answer: any = await api.cloudSetBot(platform, location);
      // A placement the service settles at once comes without an operation to wait for.
      await op_wait(answer?.opId, wait_deps, true);
      if (location === "desktop") {
        await api.botStart(platform);
        toast_success(t("cloud.botHere", { bot: bot_label(t, platform) }));
      } else {
        toast_success(t("cloud.botThere", { bot: bot_label(t, platform) }));
      }
      reload();
    } catch (failure) {
      toast_error(failure);
    } finally {
      setBusy(null);
    }
  };
  return (
    <Panel title={t("cloud.botsTitle")} intro={t("cloud.botsIntro")} class="cloud-bots">
      {local_bots(status).map((p) => {
        const in_cloud = bot_in_cloud(status, p);
        return (
          <div class="cloud-bot-row" key={p} data-testid={`cloud-bot-${p}`}>
            <span class="cloud-bot-name">{bot_label(t, p)}</span>
            <Badge tone={in_cloud ? "accent" : "neutral"}>{in_cloud ? t("cloud.whereCloud") : t("cloud.whereDesktop")}</Badge>
            <Button
              disabled={busy !== null || (!in_cloud && !running)}
              onClick={() => place(p, in_cloud ? "desktop" : "cloud")}
            >
              {busy === p ? t("cloud.waiting") : in_cloud ? t("cloud.bringBot") : t("cloud.sendBot")}
            </Button>
          </div>
        );
      })}
    </Panel>
  );
}

function DataCard({ status, reload }: { status: CloudStatus; reload: () => void }) {
  const { t, tCount, intlLocale } = useI18n();
  const [busy, setBusy] = useState<"pull" | "download" | null>(null);
  const instance = status.server.instance;
  const enabled = busy === null && (!!instance?.running || !!instance?.hasExport);
  const fresh_export = async () => {
    if (!instance?.running) return;
    const answer: any = await api.cloudRequestExport();
    await op_wait(answer?.opId, wait_deps);
  };
  const pull = async () => {
    setBusy("pull");
    try {
      await fresh_export();
      const r: any = await api.cloudPullBack();
      toast_success(pulled_text(r, t, tCount, intlLocale));
      await actions.boot();
      reload();
    } catch (failure) {
      toast_error(failure);
    } finally {
      setBusy(null);
    }
  };
  const download = async () => {
    const path = await api.dialogSave({ defaultPath: "kestrova-agent-cloud.json", filters: [{ name: "JSON", extensions: ["json"] }] }).catch(
      () => null,
    );
    if (!path) return;
    setBusy("download");
    try {
      await fresh_export();
      await api.cloudSaveExport(path);
      toast_success(t("cloud.saved"));
    } catch (failure) {
      toast_error(failure);
    } finally {
      setBusy(null);
    }
  };
  return (
    <Panel title={t("cloud.dataTitle")} intro={t("cloud.dataIntro")} class="cloud-data">
      <div class="cloud-actions">
        <Button disabled={!enabled} onClick={pull} data-testid="cloud-pull-back">
          {busy === "pull" ? t("cloud.waiting") : t("cloud.pullBack")}
        </Button>
        <Button disabled={!enabled} onClick={download} data-testid="cloud-download">
          {busy === "download" ? t("cloud.waiting") : t("cloud.download")}
        </Button>
      </div>
    </Panel>
  );
}

function ActivityCard() {
  const { t, intlLocale } = useI18n();
  const [lines, setLines] = useState<LogLine[]>([]);
  const after = useRef(0);
  useEffect(() => {
    let alive = true;
    const poll = async () => {
      try {
        const answer: any = await api.cloudLogs(after.current);
        const incoming: LogLine[] = Array.isArray(answer?.lines) ? answer.lines : [];
        if (alive && incoming.length) {
          after.current = incoming[incoming.length - 1].seq;
          setLines((old) => logs_append(old, incoming));
        }
      } catch {
        // The next poll tries again from the same position.
      }
    };
    void poll();
    const timer = setInterval(poll, POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);
  return (
    <Panel title={t("cloud.logsTitle")} class="cloud-activity">
      <div class="cloud-logs scroll-thin" aria-live="polite" data-testid="cloud-logs">
        {lines.length === 0 ? <p class="cloud-muted">{t("cloud.logsEmpty")}</p> : null}
        {lines.map((line) => (
          <div class={`cloud-log cloud-log-${line.level}`} key={line.seq}>
            {format_date_time(line.at, intlLocale)} {line.text}
          </div>
        ))}
      </div>
    </Panel>
  );
}

export function CloudView() {
  const { t } = useI18n();
  const user = useApp((s) => s.user);
  const [status, setStatus] = useState<CloudStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [checkoutSince, setCheckoutSince] = useState<number | null>(null);

  const reload = useCallback(async () => {
    try {
      const next = (await api.cloudStatus()) as CloudStatus;
      setStatus(next);
      setError(null);
    } catch (failure) {
      setError(error_text(failure, (k) => k, () => false));
    }
  }, []);

  useEffect(() => {
    if (!user) return;
    void reload();
    const focus = () => void reload();
    window.addEventListener("focus", focus);
    return () => window.removeEventListener("focus", focus);
  }, [user?.id, reload]);

  const instance = status?.server?.instance;
  const waiting_checkout = checkoutSince !== null && !instance;
  const provisioning = instance?.state === "provisioning";
  useEffect(() => {
    if (!user || !(waiting_checkout || provisioning)) return;
    const timer = setInterval(() => {
      if (waiting_checkout && !provisioning && Date.now() - (checkoutSince ?? 0) > WAIT_LIMIT_MS) {
        setCheckoutSince(null);
        return;
      }
      void reload();
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [user?.id, waiting_checkout, provisioning, checkoutSince, reload]);

  const subscribe = async () => {
    try {
      await api.cloudCheckout();
      setCheckoutSince(Date.now());
      toast_message(t("cloud.checkoutOpened"));
    } catch (failure) {
      toast_error(failure);
    }
  };

  let body;
  if (!user) {
    body = (
      <Panel class="cloud-signin">
        <p>{t("cloud.signInNeeded")}</p>
        <Button variant="primary" onClick={request_sign_in}>
          {t("account.signIn")}
        </Button>
      </Panel>
    );
  } else if (error !== null) {
    body = (
      <Panel class="cloud-error">
        <p class="cloud-error-text">{error}</p>
        <Button onClick={() => void reload()}>{t("cloud.retry")}</Button>
      </Panel>
    );
  } else if (!status) {
    body = <p class="cloud-muted">{t("cloud.loading")}</p>;
  } else if (!instance) {
    body = <Offer server={status.server} onSubscribe={subscribe} />;
  } else {
    const state = instance.state;
    body = (
      <>
        <InstanceCard status={status} reload={reload} />
        {state !== "stopped_grace" && state !== "provisioning" ? <MoveCard status={status} reload={reload} /> : null}
        {local_bots(status).length ? <BotsCard status={status} reload={reload} /> : null}
        <DataCard status={status} reload={reload} />
        {state !== "provisioning" ? <ActivityCard /> : null}
      </>
    );
  }
  return (
    <div class="view-scroll scroll-thin" data-screen="cloud">
      <div class="view-page cloud-page">
        <PageHeader title={t("cloud.title")} intro={t("cloud.intro")} />
        {body}
      </div>
    </div>
  );
}
