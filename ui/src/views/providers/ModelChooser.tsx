// The model chooser of one provider preset: loads the preset's model list when its trigger turns true,
// settles on a listed model (saving the choice), and offers chips, a drop-down or a free text field.
import { useEffect, useState } from "preact/hooks";
import { api } from "../../bridge/commands";
import { error_text } from "../../shell/error_text";
import { useI18n } from "../../i18n/provider";
import { appStore, useApp } from "../../store/app";
import { chooser_face, current_model, model_to_save, provider_entry, type ProviderPreset } from "../../engines/presets";
import { Select } from "../../components/Field";
import { Button } from "../../components/Button";
import { Spinner } from "../../components/Spinner";
import { save_provider } from "./provider_settings";

export interface ModelList {
  list: string[] | null;
  loading: boolean;
  error: string;
  load: () => Promise<void>;
}

// One model list per panel; it loads by itself whenever `trigger` turns true.
export function useModelList(preset: ProviderPreset, trigger: boolean): ModelList {
  const [list, setList] = useState<string[] | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const load = async () => {
    setLoading(true);
    setError("");
    try {
      const answer = await api.providerModels(preset.id);
      const models = Array.isArray(answer) ? answer.map(String) : [];
      setList(models);
      const saved = provider_entry(appStore.get().config, preset.id).model;
      const next = model_to_save(models, saved, preset.defaultModel);
      if (next !== null) await save_provider(preset.id, { model: next });
    } catch (failure) {
      setList(null);
      setError(error_text(failure));
    } finally {
      setLoading(false);
    }
  };
  useEffect(() => {
    if (trigger) void load();
  }, [trigger, preset.id]);
  return { list, loading, error, load };
}

export function ModelChooser({ preset, models, onReload }: { preset: ProviderPreset; models: ModelList; onReload: () => void }) {
  const { t } = useI18n();
  const config = useApp((s) => s.config);
  const entry = provider_entry(config, preset.id);
  const current = current_model(entry, preset);
  const [typed, setTyped] = useState(current);
  useEffect(() => setTyped(current), [current]);
  const face = chooser_face(preset, models.list, models.error !== "");
  const list = models.list ?? [];

  return (
    <div class="model-chooser" data-testid={`models-${preset.id}`}>
      <div class="model-head">
        <span class="field-label">{t("provider.model")}</span>
        <button type="button" class="link-btn" disabled={models.loading} onClick={onReload}>
          {models.loading ? (
            <>
              <Spinner size={12} /> {t("provider.loadingModels")}
            </>
          ) : (
            t("provider.reloadModels")
          )}
        </button>
      </div>
      {face === "chips" ? (
        <div class="model-chips" role="group">
          {list.map((m) => (
            <button
              key={m}
              type="button"
              class={`chip font-mono ${m === current ? "chip-on" : ""}`}
              aria-pressed={m === current}
              onClick={() => void save_provider(preset.id, { model: m })}
            >
              {m}
            </button>
          ))}
        </div>
      ) : face === "select" ? (
        <Select
          value={list.includes(current) ? current : list[0]}
          options={list.map((m) => ({ value: m, label: m }))}
          onChange={(m) => void save_provider(preset.id, { model: m })}
        />
      ) : face === "noModels" ? (
        <p class="setup-hint">{t("provider.noModels", { name: preset.name })}</p>
      ) : (
        <>
          {models.error ? <p class="provider-error">{models.error}</p> : null}
          <div class="inline-form">
            <input class="input font-mono" value={typed} aria-label={t("provider.model")} onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)} />
            <Button
              disabled={typed.trim() === "" || typed.trim() === entry.model}
              onClick={() => void save_provider(preset.id, { model: typed.trim() })}
            >
              {t("settings.save")}
            </Button>
          </div>
        </>
      )}
    </div>
  );
}
