// The Settings screen's engines section: the Claude Code and Codex cards with their install state, set-up
// control, install guide and program path; the Anthropic key; the OpenAI-compatible server and its
// optional key. Paths are saved when their field is left, keys as typed, the server with its Save.
import { Check, Circle } from "../../components/icons";
import { api } from "../../bridge/commands";
import { Button } from "../../components/Button";
import { Badge, Panel } from "../../components/Panel";
import { WithCode } from "../../components/WithCode";
import { useI18n } from "../../i18n/provider";
import { toast_error } from "../../shell/toasts";
import { actions, useApp } from "../../store/app";
import { CliSetupControl, type Cli } from "../engines/CliSetupControl";
import { ANTHROPIC_KEY } from "../engines/EngineSetupPanel";
import { KeyCard, LeaveField } from "./fields";
import { OPENAI_KEY, OpenAiServerForm } from "../engines/OpenAiServerForm";


interface CliCard {
  cli: Cli;
  title: string;
  body: string;
  pathKey: "claudePath" | "codexPath";
  guide: string;
}

const CLI_CARDS: CliCard[] = [
  { cli: "claude", title: "settings.claudeTitle", body: "settings.claudeBody", pathKey: "claudePath", guide: "https://docs.claude.com/en/docs/claude-code/setup" },
  { cli: "codex", title: "settings.codexTitle", body: "settings.codexBody", pathKey: "codexPath", guide: "https://github.com/openai/codex" },
];

function CliEngineCard({ card }: { card: CliCard }) {
  const { t } = useI18n();
  const engines = useApp((s) => s.engines);
  const saved = useApp((s) => (s.config?.[card.pathKey] as string | null | undefined) ?? "");
  const status = engines?.[card.cli] as { installed?: boolean; version?: string | null; loggedIn?: boolean | null } | undefined;
  const installed = status?.installed === true;
  const loggedIn = status?.loggedIn;

  // An emptied field clears the path; the engine status is read again after every saved change.
  const leave = async (text: string) => {
    if (text === saved) return;
    const path = text.trim();
    if (await actions.saveConfig({ [card.pathKey]: path === "" ? null : path })) await actions.refreshEngines();
  };

  return (
    <div class="engine-card" data-cli={card.cli}>
      <div class="engine-card-head">
        <span class={`engine-mark ${installed && loggedIn !== false ? "engine-mark-ok" : ""}`} aria-hidden="true">
          {installed && loggedIn !== false ? <Check size={15} /> : <Circle size={15} />}
        </span>
        <h3 class="engine-card-title">{t(card.title)}</h3>
        {installed ? <Badge tone="ok">{t("settings.installed", { version: status?.version ?? "" })}</Badge> : <Badge>{t("settings.notFound")}</Badge>}
        {installed && loggedIn === false ? <Badge tone="danger">{t("engine.notSignedIn")}</Badge> : null}
        {installed && loggedIn === true ? <Badge tone="ok">{t("settings.signedIn")}</Badge> : null}
      </div>
      <p class="engine-card-body">
        <WithCode text={t(card.body)} />
      </p>
      {engines && (!installed || loggedIn === false) ? <CliSetupControl cli={card.cli} /> : null}
      <div class="engine-card-path">
        <Button onClick={() => void api.openUrl(card.guide).catch(toast_error)}>{t("settings.installGuide")}</Button>
        <LeaveField draft={`config:${card.pathKey}`} stored={saved} placeholder={t("settings.customPath")} aria-label={t("settings.customPath")} data-setting={card.pathKey} onLeave={(text) => void leave(text)} />
      </div>
    </div>
  );
}

// The OpenAI-compatible server's card: its address and model, kept as typed until Save.
function OpenAiBox() {
  const { t } = useI18n();
  return (
    <div class="engine-card" data-box="openai">
      <h3 class="engine-card-title">{t("settings.openaiTitle")}</h3>
      <p class="engine-card-body">{t("settings.openaiBody")}</p>
      <OpenAiServerForm />
    </div>
  );
}

export function EnginesSection() {
  const { t } = useI18n();
  const refresh = () => actions.refreshEngines();
  return (
    <Panel
      section="engines"
      title={t("settings.engines")}
      intro={t("settings.enginesIntro")}
      action={
        <Button variant="ghost" data-action="engines-recheck" onClick={() => void refresh()}>
          {t("settings.recheck")}
        </Button>
      }
    >
      <div class="engine-cards">
        {CLI_CARDS.map((card) => (
          <CliEngineCard key={card.cli} card={card} />
        ))}
        <KeyCard name={ANTHROPIC_KEY} class="engine-card" label={t("settings.anthropicTitle")} body={t("settings.anthropicBody")} asTyped tone="accent" onChanged={refresh} />
        <OpenAiBox />
        <KeyCard
          name={OPENAI_KEY}
          class="engine-card"
          label={`${t("settings.openaiTitle")} · ${t("settings.apiKey")}`}
          body={t("common.optional")}
          asTyped
          tone="accent"
          onChanged={refresh}
        />
      </div>
    </Panel>
  );
}
