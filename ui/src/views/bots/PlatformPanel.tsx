// One platform's panel on the Bots screen: the bot's name and status with its switch, its error, the
// paired-account count and the command list on the left; the numbered steps on the right (the
// platform's own set-up, the answering agent and the start, the pairing).
import { useState } from "preact/hooks";
import { Copy } from "../../components/icons";
import { api } from "../../bridge/commands";
import { Button } from "../../components/Button";
import { Orb } from "../../components/Orb";
import { Switch } from "../../components/Switch";
import { first_ready_engine, ENGINES_UNKNOWN } from "../../engines/readiness";
import { useReadinessInputs } from "../../engines/use_readiness";
import { useI18n } from "../../i18n/provider";
import { toast_error } from "../../shell/toasts";
import { actions, useApp } from "../../store/app";
import type { GatewayStatus } from "../../store/types";
import { Step } from "./Step";
import { TokenSteps } from "./TokenSteps";
import {
  PLATFORM_INFO,
  answering_agent,
  common_steps,
  pair_command,
  ready_for_start,
  shown_username,
  with_bot_agent,
  type Platform,
} from "./bots";
import { EmailSteps } from "./EmailSteps";
import type { SignalProgress, SignalStatus } from "./messengers";
import { SignalSteps } from "./SignalSteps";
import { SlackSteps } from "./SlackSteps";
import { radio_keys, radio_tab_index } from "../../components/radio_group";

export interface AllowedUser {
  platform: string;
  userId: string;
  display: string;
  addedAt: number;
}

const COPIED_MS = 1200;

export function PlatformPanel({
  platform,
  status,
  allowed,
  signal,
  signalProgress,
  onSignalReload,
  onAllowedChanged,
}: {
  platform: Platform;
  status: GatewayStatus;
  allowed: AllowedUser[];
  signal: SignalStatus | null;
  signalProgress: SignalProgress | null;
  onSignalReload: () => void;
  onAllowedChanged: () => void;
}) {
  const { t } = useI18n();
  const info = PLATFORM_INFO[platform];
  const config = useApp((s) => s.config);
  const secrets = useApp((s) => s.secrets);
  const agents = useApp((s) => s.agents);
  const readiness = useReadinessInputs();
  const [code, setCode] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);

  const ready = ready_for_start(platform, secrets, config, signal);
  const agent = answering_agent(platform, config, agents);
  const engine = agent ? first_ready_engine(agent.priority, readiness) : null;
  const engineKnown = engine !== ENGINES_UNKNOWN;
  const startable = ready && engineKnown && engine !== null;
  const steps = common_steps(ready, status.running, allowed.length);
  const n = info.setupSteps;
  const command = code ? pair_command(platform, code) : null;

  const toggle = async (on: boolean) => {
    if (on && !startable) return;
    try {
      if (on) await api.botStart(platform);
      else await api.botStop(platform);
    } catch (failure) {
      toast_error(failure);
    }
  };
  const chooseAgent = async (id: string) => {
    const next = with_bot_agent(config, platform, id);
    if (next) await actions.saveConfig(next);
  };
  const getCode = async () => {
    try {
      const answer = (await api.botPairingCode(platform)) as { code: string };
      setCode(answer.code);
    } catch (failure) {
      toast_error(failure);
    }
  };
  const copy = async () => {
    if (!command) return;
    try {
      await navigator.clipboard.writeText(command);
      setCopied(true);
      setTimeout(() => setCopied(false), COPIED_MS);
    } catch (failure) {
      toast_error(failure);
    }
  };
  const remove = async (userId: string) => {
    try {
      await api.botRemoveUser(platform, userId);
    } catch (failure) {
      toast_error(failure);
    }
    onAllowedChanged();
  };

  const pairText =
    platform === "email"
      ? t(info.pairBody, { address: (config as any)?.emailServer?.address || "…" })
      : t(info.pairBody);

  return (
    <div class="bots-panel" data-testid={`bots-panel-${platform}`}>
      <div class="bots-side">
        <h2 class="bots-name">{t(info.label)}</h2>
        <div class="bots-handle mono" data-testid="bots-handle">
          {shown_username(platform, status.username) ?? t("bots.noHandle")}
        </div>
        <div class="bots-status">
          <span class={`bots-dot ${status.running ? "on" : ""}`} aria-hidden="true" />
          <span data-testid="bots-state">{status.running ? t("nav.running") : t("bots.stopped")}</span>
          <Switch
            checked={status.running}
            label={status.running ? t("bots.stop") : t("bots.start")}
            onChange={(on) => void toggle(on)}
          />
        </div>
        {!status.running && !startable ? <div class="bots-finish">{t("bots.finishSetup")}</div> : null}
        {status.error ? (
          <div class="bots-error" role="alert" data-testid="bots-error">
            {status.error}
          </div>
        ) : null}
        <div class="bots-count-label">{t("bots.allowed")}</div>
        <div class="bots-count" data-testid="bots-count">
          {allowed.length}
        </div>
        <div class="bots-commands">{platform === "slack" ? t("messengers.slackCommands") : t("bots.commands")}</div>
      </div>
      <ol class="bots-steps">
        {platform === "telegram" || platform === "discord" ? <TokenSteps platform={platform} /> : null}
        {platform === "slack" ? <SlackSteps /> : null}
        {platform === "signal" ? (
          <SignalSteps status={signal} progress={signalProgress} running={status.running} onReload={onSignalReload} />
        ) : null}
        {platform === "email" ? <EmailSteps /> : null}
        <Step n={n + 1} title={t("bots.step3")} done={steps.start.done} active={steps.start.active}>
          {agents.length === 0 ? (
            <p class="bots-note">{t("agents.noneYet")}</p>
          ) : (
            <div class="bots-agents" role="radiogroup" aria-label={t("bots.agent")} onKeyDown={radio_keys}>
              {agents.map((a, i) => (
                <button
                  key={a.id}
                  type="button"
                  role="radio"
                  tabIndex={radio_tab_index(agent?.id === a.id, i, !!agent)}
                  class="bots-agent-chip"
                  aria-checked={agent?.id === a.id}
                  onClick={() => void chooseAgent(a.id)}
                >
                  <Orb color={a.color} name={a.name} size="sm" still />
                  {a.name}
                </button>
              ))}
            </div>
          )}
          {agent && engineKnown && engine === null ? (
            <p class="bots-note" data-testid="bots-no-engine">
              {t("chat.agentNoEngine", { name: agent.name })}{" "}
              <button type="button" class="link-btn" onClick={() => actions.editAgent(agent.id)}>
                {t("chat.setUpEngines")}
              </button>
            </p>
          ) : null}
          <p class="bots-hint">{t(info.hint)}</p>
        </Step>
        <Step n={n + 2} title={t("bots.pairTitle")} done={steps.pair.done} active={steps.pair.active}>
          <p class="bots-note">{pairText}</p>
          {command ? (
            <div class="bots-code">
              <span class="bots-code-text mono" data-testid="bots-pair-command">
                {command}
              </span>
              <span class="bots-code-expiry">{t("bots.pairExpires")}</span>
              <Button onClick={() => void copy()}>
                <Copy size={14} aria-hidden="true" /> {copied ? t("chat.copied") : t("chat.copy")}
              </Button>
            </div>
          ) : (
            <Button variant="primary" disabled={!status.running} onClick={() => void getCode()} data-testid="bots-pair-generate">
              {t("bots.pairGenerate")}
            </Button>
          )}
          {allowed.length === 0 ? (
            <p class="bots-note">{t("bots.noAllowed")}</p>
          ) : (
            <ul class="bots-allowed">
              {allowed.map((u) => (
                <li key={u.userId} class="bots-allowed-row" tabIndex={0}>
                  <span>{u.display || u.userId}</span>
                  <Button variant="ghost" class="bots-remove" onClick={() => void remove(u.userId)}>
                    {t("bots.remove")}
                  </Button>
                </li>
              ))}
            </ul>
          )}
        </Step>
      </ol>
    </div>
  );
}
