// The set-up panel of one engine, shown under an expanded engine row of the agent editor: the
// command-line set-up, sign-in for credits, the Anthropic key form, a provider preset's panel, or the
// address, model and key of another OpenAI-compatible server.
import { Check } from "../../components/icons";
import { api } from "../../bridge/commands";
import { useI18n } from "../../i18n/provider";
import { useKeptDraft } from "../../platform/kept_draft";
import { actions, useApp } from "../../store/app";
import { request_sign_in } from "../../shell/window_events";
import { toast_error, toast_success } from "../../shell/toasts";
import { engine_readiness } from "../../engines/readiness";
import { useReadinessInputs } from "../../engines/use_readiness";
import { preset_find } from "../../engines/presets";
import { Button } from "../../components/Button";
import { ProviderPanel } from "../providers/ProviderPanels";
import { useNotSaved } from "../../components/NotSaved";
import { OpenAiServerForm } from "./OpenAiServerForm";
import { CliSetupControl } from "./CliSetupControl";
import { ConnectServicesCard } from "./ConnectServicesCard";
import "./engines.css";

export const ANTHROPIC_KEY = "anthropic-api-key";
const ANTHROPIC_PLACEHOLDER = "sk-ant-…";

function Connected() {
  const { t } = useI18n();
  return (
    <p class="setup-connected">
      <Check size={14} aria-hidden="true" /> {t("setup.connected")}
    </p>
  );
}

function AnthropicPanel() {
  const { t } = useI18n();
  const inputs = useReadinessInputs();
  const [key, setKey, unsaved] = useKeptDraft(`secret:${ANTHROPIC_KEY}`, "");
  const notSaved = useNotSaved(unsaved);
  if (engine_readiness("anthropic", inputs) === "ready") return <Connected />;
  const save = async () => {
    try {
      await api.secretSet(ANTHROPIC_KEY, key.trim());
      setKey("");
      toast_success(t("settings.saved"));
      await Promise.all([actions.refreshSecrets(), actions.refreshEngines()]);
    } catch (failure) {
      toast_error(failure);
    }
  };
  return (
    <div class="provider-panel">
      <p class="setup-hint">{t("setup.anthropic.body")}</p>
      <div class="inline-form">
        <input
          type="password"
          class="input font-mono"
          value={key}
          placeholder={ANTHROPIC_PLACEHOLDER}
          aria-label={t("settings.apiKey")}
          autocomplete="off"
          {...notSaved.field}
          onInput={(e) => setKey((e.currentTarget as HTMLInputElement).value)}
        />
        {notSaved.mark}
        <Button variant="primary" disabled={key.trim() === ""} onClick={() => void save()}>
          {t("settings.save")}
        </Button>
      </div>
    </div>
  );
}

function KestrovaPanel() {
  const { t } = useI18n();
  const user = useApp((s) => s.user);
  if (user) {
    return (
      <>
        <Connected />
        <ConnectServicesCard />
      </>
    );
  }
  return (
    <div class="provider-panel">
      <p class="setup-hint">{t("setup.kestrova.body")}</p>
      <div>
        <Button variant="primary" onClick={request_sign_in}>
          {t("account.signIn")}
        </Button>
      </div>
    </div>
  );
}

function OpenAiPanel() {
  const { t } = useI18n();
  const inputs = useReadinessInputs();
  const ready = engine_readiness("openai", inputs) === "ready";
  return (
    <div class="provider-panel">
      {ready ? <Connected /> : <p class="setup-hint">{t("settings.openaiBody")}</p>}
      <OpenAiServerForm withKey />
    </div>
  );
}

export function EngineSetupPanel({ engine }: { engine: string }) {
  const { t } = useI18n();
  const preset = preset_find(engine);
  let body;
  if (engine === "claude-code") body = <CliSetupControl cli="claude" />;
  else if (engine === "codex") body = <CliSetupControl cli="codex" />;
  else if (engine === "kestrova") body = <KestrovaPanel />;
  else if (engine === "anthropic") body = <AnthropicPanel />;
  else if (engine === "openai") body = <OpenAiPanel />;
  else if (preset)
    body = (
      <>
        <p class="setup-hint">{t("provider.about." + preset.id)}</p>
        <ProviderPanel preset={preset} />
      </>
    );
  else body = null;
  return (
    <div class="engine-setup" data-testid={`engine-setup-${engine}`}>
      {body}
    </div>
  );
}
