// The panels that make a provider preset ready: the key panel of a hosted preset (plan choice, key field,
// stored-key face with the model chooser) and the local panel of a model server on this computer
// (running or not, download and re-check, address line, model chooser).
import { useState } from "preact/hooks";
import { Check, RefreshCw } from "../../components/icons";
import { api } from "../../bridge/commands";
import { useI18n } from "../../i18n/provider";
import { useKeptDraft } from "../../platform/kept_draft";
import { actions, appStore, useApp } from "../../store/app";
import { toast_error, toast_success } from "../../shell/toasts";
import { address_to_save, preset_key_name, provider_entry, type ProviderPreset } from "../../engines/presets";
import { Button } from "../../components/Button";
import { Spinner } from "../../components/Spinner";
import { ModelChooser, useModelList } from "./ModelChooser";
import { save_provider } from "./provider_settings";
import { useNotSaved } from "../../components/NotSaved";
import { is_web_address } from "../../engines/web_address";
import { radio_keys, radio_tab_index } from "../../components/radio_group";

const open_link = (url: string) => void api.openUrl(url).catch(toast_error);

export function KeyPanel({ preset }: { preset: ProviderPreset }) {
  const { t } = useI18n();
  const stored = useApp((s) => s.engines?.providers?.[preset.id]?.key === true);
  const config = useApp((s) => s.config);
  const entry = provider_entry(config, preset.id);
  const models = useModelList(preset, stored);
  const [key, setKey, keyUnsaved] = useKeptDraft(`secret:${preset_key_name(preset.id)}`, "");
  const keyMark = useNotSaved(keyUnsaved);
  const [saving, setSaving] = useState(false);
  const selectedEndpoint = entry.endpoint ?? preset.endpoints[0].id;

  const save = async () => {
    if (key.trim() === "" || saving) return;
    setSaving(true);
    try {
      await api.secretSet(preset_key_name(preset.id), key.trim());
      setKey("");
      await Promise.all([actions.refreshSecrets(), actions.refreshEngines()]);
      toast_success(t("provider.keySaved"));
    } catch (failure) {
      toast_error(failure);
    } finally {
      setSaving(false);
    }
  };
  const remove = async () => {
    try {
      await api.secretDelete(preset_key_name(preset.id));
    } catch (failure) {
      toast_error(failure);
    }
    await Promise.all([actions.refreshSecrets(), actions.refreshEngines()]);
  };
  const choosePlan = async (endpoint: string) => {
    if (await save_provider(preset.id, { endpoint })) {
      if (stored) void models.load();
    }
  };

  return (
    <div class="provider-panel" data-testid={`key-panel-${preset.id}`}>
      {preset.endpoints.length > 1 ? (
        <div class="provider-plan" role="radiogroup" aria-label={t("provider.plan")} onKeyDown={radio_keys}>
          <span class="field-label">{t("provider.plan")}</span>
          {preset.endpoints.map((e, i) => (
            <button key={e.id} type="button" role="radio" aria-checked={e.id === selectedEndpoint} tabIndex={radio_tab_index(e.id === selectedEndpoint, i, preset.endpoints.some((x) => x.id === selectedEndpoint))} class={`chip ${e.id === selectedEndpoint ? "chip-on" : ""}`} onClick={() => void choosePlan(e.id)}>
              {t(`provider.endpoints.${preset.id}.${e.id}`)}
            </button>
          ))}
        </div>
      ) : null}
      {stored ? (
        <>
          <div class="provider-stored">
            <Check size={14} aria-hidden="true" />
            <span>{t("provider.keyStored")}</span>
            <Button variant="ghost" onClick={() => void remove()}>
              {t("provider.removeKey")}
            </Button>
          </div>
          <ModelChooser preset={preset} models={models} onReload={() => void models.load()} />
        </>
      ) : (
        <>
          <button type="button" class="link-btn" onClick={() => open_link(preset.link)}>
            {t("provider.getKey", { name: preset.name })}
          </button>
          <div class="inline-form">
            <input
              type="password"
              class="input font-mono"
              value={key}
              placeholder={preset.keyPlaceholder ?? t("provider.keyPlaceholder")}
              aria-label={t("provider.keyLabel", { name: preset.name })}
              autocomplete="off"
              {...keyMark.field}
              onInput={(e) => setKey((e.currentTarget as HTMLInputElement).value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") void save();
              }}
            />
            {keyMark.mark}
            <Button variant="primary" disabled={key.trim() === "" || saving} onClick={() => void save()}>
              {saving ? <Spinner size={12} /> : null}
              {t("settings.save")}
            </Button>
          </div>
          <p class="setup-hint">{t("provider.keyNote")}</p>
        </>
      )}
    </div>
  );
}

export function LocalPanel({ preset }: { preset: ProviderPreset }) {
  const { t } = useI18n();
  const reachable: boolean | undefined = useApp((s) => s.engines?.providers?.[preset.id]?.reachable);
  const config = useApp((s) => s.config);
  const entry = provider_entry(config, preset.id);
  const models = useModelList(preset, reachable === true);
  const [checking, setChecking] = useState(false);
  const fallback = preset.endpoints[0].url;
  const shown = entry.baseUrl ?? fallback;
  const [address, setAddress, addressUnsaved] = useKeptDraft(`provider:${preset.id}:baseUrl`, shown);
  const addressMark = useNotSaved(addressUnsaved);
  const badAddress = address.trim() !== "" && !is_web_address(address);
  const [opened, setEditing] = useState(false);
  // An address typed and not saved keeps its field open when the panel is drawn again.
  const editing = opened || address !== shown;

  const recheck = async () => {
    setChecking(true);
    try {
      await actions.refreshEngines();
      if (appStore.get().engines?.providers?.[preset.id]?.reachable === true) await models.load();
    } finally {
      setChecking(false);
    }
  };
  const saveAddress = async () => {
    if (badAddress) return;
    setEditing(false);
    setAddress(shown);
    await save_provider(preset.id, { baseUrl: address_to_save(address, preset) });
    await recheck();
  };

  return (
    <div class="provider-panel" data-testid={`local-panel-${preset.id}`}>
      {reachable === false ? (
        <>
          <p>{t("provider.notRunning", { name: preset.name })}</p>
          <div class="inline-buttons">
            <Button variant="primary" onClick={() => open_link(preset.link)}>
              {t("provider.download", { name: preset.name })}
            </Button>
            <Button disabled={checking} onClick={() => void recheck()}>
              <RefreshCw size={13} class={checking ? "turning" : ""} aria-hidden="true" />
              {t("setup.recheck")}
            </Button>
          </div>
          <p class="setup-hint">{t(`provider.startHint.${preset.id}`)}</p>
        </>
      ) : reachable === true ? (
        <>
          <p class="provider-stored">
            <Check size={14} aria-hidden="true" />
            {t("provider.running", { name: preset.name })}
          </p>
          <ModelChooser preset={preset} models={models} onReload={() => void recheck()} />
        </>
      ) : (
        <p class="provider-stored">
          <Spinner size={12} /> {t("engine.checking")}
        </p>
      )}
      {editing ? (
        <>
          <div class="inline-form">
            <input
              class="input font-mono"
              value={address}
              aria-label={t("provider.address")}
              aria-invalid={badAddress || undefined}
              {...addressMark.field}
              onInput={(e) => setAddress((e.currentTarget as HTMLInputElement).value)}
            />
            {addressMark.mark}
            <Button disabled={badAddress} onClick={() => void saveAddress()}>
              {t("settings.save")}
            </Button>
          </div>
          {badAddress ? (
            <p class="field-error" role="alert" data-testid="address-error">
              {t("settings.badAddress")}
            </p>
          ) : null}
        </>
      ) : (
        <button
          type="button"
          class="address-line"
          onClick={() => setEditing(true)}
        >
          {t("provider.address")}: <span class="font-mono">{entry.baseUrl ?? fallback}</span>
        </button>
      )}
    </div>
  );
}

export function ProviderPanel({ preset }: { preset: ProviderPreset }) {
  return preset.local ? <LocalPanel preset={preset} /> : <KeyPanel preset={preset} />;
}
