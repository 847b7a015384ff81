// The Settings screen's Tools section: one card per built-in tool group with its switch, its status badge
// and, while it is on, its service settings, keys and test. Changes are saved as the whole settings
// document through the store; the tools status is read again after every save and key change.
import { useEffect, useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import { AudioLines, FileText, Globe, Image, MonitorSmartphone, SquareTerminal } from "../../components/icons";
import { api } from "../../bridge/commands";
import { Button } from "../../components/Button";
import { Field, Select } from "../../components/Field";
import { Badge, Panel } from "../../components/Panel";
import { Spinner } from "../../components/Spinner";
import { Switch } from "../../components/Switch";
import { useI18n } from "../../i18n/provider";
import { actions, useApp } from "../../store/app";
import { toast_error } from "../../shell/toasts";
import { KeyCard, LeaveField } from "./fields";
import { IMAGE_PROVIDERS, SEARCH_PROVIDERS, SPEECH_PROVIDERS, TOOL_GROUPS, disabled_with, group_badge, type ToolGroup, type ToolsStatus } from "./tool_groups";

const CHROME_DOWNLOAD = "https://www.google.com/chrome/";
const ICONS: Record<ToolGroup, ComponentChildren> = {
  files: <FileText size={16} />,
  shell: <SquareTerminal size={16} />,
  web: <Globe size={16} />,
  browser: <MonitorSmartphone size={16} />,
  image: <Image size={16} />,
  speech: <AudioLines size={16} />,
};

interface TestResult {
  kind: string;
  ok: boolean;
  text: string;
  media: string | null;
}

// A text field saved when it is left and its trimmed text differs from the stored value.
function BlurField({ label, hint, draft, stored, placeholder, onSave, keepEmpty = true }: { label: string; hint?: string; draft: string; stored: string; placeholder?: string; onSave: (text: string) => void; keepEmpty?: boolean }) {
  return (
    <Field label={label} hint={hint}>
      <LeaveField
        draft={draft}
        stored={stored}
        placeholder={placeholder}
        onLeave={(text) => {
          const trimmed = text.trim();
          if (trimmed !== stored && (keepEmpty || trimmed !== "")) onSave(trimmed);
        }}
      />
    </Field>
  );
}

export function ToolsSection() {
  const { t } = useI18n();
  const config = useApp((s) => s.config);
  const [status, setStatus] = useState<ToolsStatus | null>(null);
  const [testing, setTesting] = useState<string | null>(null);
  const [result, setResult] = useState<TestResult | null>(null);

  const reload = async () => {
    try {
      setStatus((await api.toolsStatus()) as ToolsStatus);
    } catch {
      setStatus(null);
    }
  };
  useEffect(() => void reload(), []);
  if (!config) return null;
  const tools: Record<string, any> = config.tools ?? {};
  const disabled: string[] = Array.isArray(tools.disabled) ? tools.disabled : [];
  const label = (id: string) => t(`tools.provider.${id}`);
  const save = async (patch: Record<string, unknown>) => {
    await actions.saveConfig({ tools: { ...tools, ...patch } });
    await reload();
  };
  const test = async (kind: string) => {
    setResult(null);
    setTesting(kind);
    try {
      const out = (await api.toolTest(kind, null)) as { message: string; media: string | null };
      const text = kind === "browser" ? t("tools.browser.testOk", { path: out.message }) : out.message;
      setResult({ kind, ok: true, text, media: out.media ?? null });
    } catch (failure) {
      const message = (failure as { message?: string })?.message ?? String(failure);
      setResult({ kind, ok: false, text: message, media: null });
    } finally {
      setTesting(null);
    }
  };
  const testButton = (kind: string, text: string) => (
    <>
      <Button variant="outline" disabled={testing === kind} onClick={() => void test(kind)} data-test={kind}>
        {testing === kind ? <Spinner size={12} /> : null}
        {text}
      </Button>
      {result && result.kind === kind ? (
        <div class={`tool-test-result ${result.ok ? "" : "tool-test-result-failed"}`} data-result={kind}>
          <pre tabIndex={0}>{result.text}</pre>
          {result.media ? <audio controls autoplay src={result.media} aria-label={t("tools.speech.title")} /> : null}
        </div>
      ) : null}
    </>
  );
  const choice = (setting: string, values: string[], title: string, hint?: string) => (
    <Field label={title} hint={hint}>
      <Select value={String(tools[setting] ?? "auto")} onChange={(v) => void save({ [setting]: v })} options={values.map((v) => ({ value: v, label: label(v) }))} data-setting={setting} />
    </Field>
  );

  const settingsOf = (group: ToolGroup): ComponentChildren => {
    switch (group) {
      case "web":
        return (
          <>
            {choice("searchProvider", SEARCH_PROVIDERS, t("tools.web.provider"), t("tools.web.providerHint"))}
            <KeyCard name="search-brave-key" label={t("tools.web.braveKey")} onChanged={() => void reload()} />
            <KeyCard name="search-tavily-key" label={t("tools.web.tavilyKey")} onChanged={() => void reload()} />
            <BlurField label={t("tools.web.searxng")} draft="tools:searxngUrl" stored={tools.searxngUrl ?? ""} placeholder="https://searx.example.org" onSave={(v) => void save({ searxngUrl: v })} />
            {testButton("search", t("tools.web.test"))}
          </>
        );
      case "browser":
        return (
          <>
            {status && !status.browserPath ? (
              <div class="tool-missing">
                <p>{t("tools.browser.missingBody")}</p>
                <Button variant="outline" onClick={() => void api.openUrl(CHROME_DOWNLOAD).catch(toast_error)}>
                  {t("tools.browser.getChrome")}
                </Button>
              </div>
            ) : null}
            {status?.browserPath ? <p class="tool-path font-mono">{status.browserPath}</p> : null}
            <div class="settings-row">
              <div>
                <div class="field-label">{t("tools.browser.showWindow")}</div>
                <div class="field-hint">{t("tools.browser.showWindowHint")}</div>
              </div>
              <Switch checked={tools.browserHeadless === false} label={t("tools.browser.showWindow")} onChange={(show) => void save({ browserHeadless: !show })} />
            </div>
            <BlurField label={t("tools.browser.path")} draft="tools:browserPath" stored={tools.browserPath ?? ""} placeholder={t("settings.customPath")} onSave={(v) => void save({ browserPath: v === "" ? null : v })} />
            <p class="field-hint">{t("tools.browser.safety")}</p>
            {testButton("browser", t("tools.browser.test"))}
          </>
        );
      case "image":
        return (
          <>
            {status && !status.imageProvider ? <p class="field-hint">{t("tools.image.setup")}</p> : null}
            {choice("imageProvider", IMAGE_PROVIDERS, t("tools.image.provider"))}
            <KeyCard name="media-openai-key" label={t("tools.openaiKey")} onChanged={() => void reload()} />
            <BlurField label={t("tools.image.model")} draft="tools:imageModel" stored={tools.imageModel ?? ""} keepEmpty={false} onSave={(v) => void save({ imageModel: v })} />
          </>
        );
      case "speech":
        return (
          <>
            {choice("speechProvider", SPEECH_PROVIDERS, t("tools.speech.provider"), t("tools.speech.providerHint"))}
            {tools.speechProvider === "openai" ? (
              <>
                <KeyCard name="media-openai-key" label={t("tools.openaiKey")} onChanged={() => void reload()} />
                <BlurField label={t("tools.speech.voice")} draft="tools:speechVoice" stored={tools.speechVoice ?? ""} keepEmpty={false} onSave={(v) => void save({ speechVoice: v })} />
              </>
            ) : null}
            {testButton("speech", t("tools.speech.test"))}
          </>
        );
      default:
        return null;
    }
  };

  return (
    <Panel section="tools" title={t("tools.title")} intro={t("tools.intro")} class="tools-section">
      {TOOL_GROUPS.map((group) => {
        const off = disabled.includes(group);
        const badge = group_badge(group, off, status, label);
        const title = t(`tools.${group}.title`);
        return (
          <div key={group} class="tool-card" data-group={group}>
            <div class="tool-card-head">
              <span class="tool-card-icon" aria-hidden="true">
                {ICONS[group]}
              </span>
              <span class="tool-card-title">{title}</span>
              {badge ? (
                <Badge tone={badge.warn ? "danger" : off ? "neutral" : "ok"}>{t(badge.key, badge.values)}</Badge>
              ) : null}
              <span class="tool-card-switch">
                <Switch checked={!off} label={title} onChange={(on) => void save({ disabled: disabled_with(disabled, group, on) })} />
              </span>
            </div>
            <p class="tool-card-body">{t(`tools.${group}.body`)}</p>
            <p class="tool-card-names font-mono">{t(`tools.${group}.names`)}</p>
            {off ? null : <div class="tool-card-settings">{settingsOf(group)}</div>}
          </div>
        );
      })}
    </Panel>
  );
}
