// The settings screen: its appearance section (theme, language, close to tray), the model providers, the
// tools, the user's MCP servers and the about section. It is drawn only once the settings document has
// loaded.
import { Field, Select } from "../../components/Field";
import { PageHeader, Panel } from "../../components/Panel";
import { Switch } from "../../components/Switch";
import { LOCALES } from "../../i18n/locales";
import { useI18n } from "../../i18n/provider";
import { actions, useApp } from "../../store/app";
import { setPreference, useTheme, type ThemePreference } from "../../theme/theme_store";
import { AccountSection } from "../account/AccountSection";
import { ProviderPicker } from "../providers/ProviderPicker";
import { McpServersSection } from "./McpServersSection";
import { ToolsSection } from "./ToolsSection";
import "./settings.css";

export function SettingsView() {
  const { t, locale, setLocale } = useI18n();
  const config = useApp((s) => s.config);
  const info = useApp((s) => s.info);
  const preference = useTheme((s) => s.preference);
  if (!config) return null;

  return (
    <div class="view-scroll scroll-thin" data-screen="settings">
      <div class="view-page settings-page">
        <PageHeader title={t("settings.title")} />
        <AccountSection />
        <Panel title={t("settings.appearance")}>
          <div class="settings-grid">
            <Field label={t("settings.theme")}>
              <Select
                value={preference}
                onChange={(v) => setPreference(v as ThemePreference)}
                options={[
                  { value: "system", label: t("settings.themeSystem") },
                  { value: "light", label: t("settings.themeLight") },
                  { value: "dark", label: t("settings.themeDark") },
                ]}
                data-setting="theme"
              />
            </Field>
            <Field label={t("settings.language")}>
              <Select
                value={locale}
                onChange={(v) => void setLocale(v)}
                options={LOCALES.map((l) => ({ value: l.code, label: l.name }))}
                data-setting="language"
              />
            </Field>
          </div>
          <div class="settings-row">
            <div>
              <div class="field-label">{t("settings.closeToTray")}</div>
              <div class="field-hint">{t("settings.closeToTrayHint")}</div>
            </div>
            <Switch
              checked={config.closeToTray === true}
              label={t("settings.closeToTray")}
              onChange={(next) => void actions.saveConfig({ closeToTray: next })}
            />
          </div>
        </Panel>
        <ProviderPicker />
        <ToolsSection />
        <McpServersSection />
        <Panel title={t("settings.about")}>
          {info ? <p class="settings-line">{t("settings.version", { version: info.version })}</p> : null}
          {info ? (
            <p class="settings-line">
              {t("settings.dataFolder")}: <span class="font-mono">{info.dataDir}</span>
            </p>
          ) : null}
        </Panel>
      </div>
    </div>
  );
}
