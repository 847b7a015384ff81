// The settings' grid of provider presets: a card per preset with its kind and a check mark when its
// engine is ready; a click selects (or deselects) one and shows its panel below the grid.
import { useState } from "preact/hooks";
import { Check, KeyRound, Laptop } from "../../components/icons";
import { useI18n } from "../../i18n/provider";
import { PROVIDER_PRESETS, preset_find } from "../../engines/presets";
import { engine_readiness } from "../../engines/readiness";
import { useReadinessInputs } from "../../engines/use_readiness";
import { Badge, Panel } from "../../components/Panel";
import { ProviderPanel } from "./ProviderPanels";
import "../engines/engines.css";

export function ProviderPicker() {
  const { t } = useI18n();
  const inputs = useReadinessInputs();
  const [selected, setSelected] = useState<string | null>(null);
  const preset = selected ? preset_find(selected) : undefined;
  const readiness = preset ? engine_readiness(preset.id, inputs) : null;
  return (
    <Panel section="providers" title={t("settings.providers")} intro={t("settings.providersIntro")}>
      <div class="provider-grid" data-testid="provider-picker">
        {PROVIDER_PRESETS.map((p) => {
          const ready = engine_readiness(p.id, inputs) === "ready";
          const Icon = p.local ? Laptop : KeyRound;
          return (
            <button
              key={p.id}
              type="button"
              class={`provider-card ${p.id === selected ? "provider-card-on" : ""} ${ready ? "provider-card-ready" : ""}`}
              aria-pressed={p.id === selected}
              data-preset={p.id}
              onClick={() => setSelected(p.id === selected ? null : p.id)}
            >
              <span class="provider-card-top">
                <Icon size={15} aria-hidden="true" />
                <span class="provider-card-name">{p.name}</span>
                {ready ? <Check size={14} class="provider-card-check" aria-hidden="true" /> : null}
              </span>
              <span class="provider-card-kind">{p.local ? t("provider.local") : t("provider.cloud")}</span>
            </button>
          );
        })}
      </div>
      {preset && readiness ? (
        <section class="provider-detail" key={preset.id}>
          <div class="provider-detail-head">
            <h3>{preset.name}</h3>
            <Badge tone={readiness === "ready" ? "ok" : "neutral"}>{t("engine." + readiness)}</Badge>
            <span class="composer-spacer" />
            {readiness === "ready" ? <span class="setup-hint">{t("provider.addToAgent")}</span> : null}
          </div>
          <p class="setup-hint">{t("provider.about." + preset.id)}</p>
          <ProviderPanel preset={preset} />
        </section>
      ) : null}
    </Panel>
  );
}
