// The address and model of an OpenAI-compatible server, kept as typed until Save, each marked while it
// differs from what is saved. An address that is not one web address is refused at the field. With
// `withKey` (the agent editor's set-up panel) the form also takes the server's optional key, so that the
// engine can be made ready where it is offered.
import { useId } from "preact/hooks";
import { api } from "../../bridge/commands";
import { Button } from "../../components/Button";
import { useNotSaved } from "../../components/NotSaved";
import { is_web_address } from "../../engines/web_address";
import { useI18n } from "../../i18n/provider";
import { useKeptDraft } from "../../platform/kept_draft";
import { toast_error, toast_success } from "../../shell/toasts";
import { actions, useApp } from "../../store/app";
import "./engines.css";

export const OPENAI_KEY = "openai-api-key";

const value_of = (e: Event) => (e.currentTarget as HTMLInputElement).value;

export function OpenAiServerForm({ withKey = false }: { withKey?: boolean }) {
  const { t } = useI18n();
  const config = useApp((s) => s.config);
  const keyStored = useApp((s) => s.secrets[OPENAI_KEY] === true);
  const saved = { baseUrl: (config?.openai?.baseUrl as string | undefined) ?? "", model: (config?.openai?.model as string | undefined) ?? "" };
  const [baseUrl, setBaseUrl, urlUnsaved] = useKeptDraft("config:openai:baseUrl", saved.baseUrl);
  const [model, setModel, modelUnsaved] = useKeptDraft("config:openai:model", saved.model);
  const [key, setKey, keyUnsaved] = useKeptDraft(`secret:${OPENAI_KEY}`, "");
  const urlMark = useNotSaved(urlUnsaved);
  const modelMark = useNotSaved(modelUnsaved);
  const keyMark = useNotSaved(withKey && keyUnsaved);
  const badUrl = baseUrl.trim() !== "" && !is_web_address(baseUrl);
  const errorId = useId();
  const changed = urlUnsaved || modelUnsaved || (withKey && key.trim() !== "");
  const save = async () => {
    if (badUrl) return;
    if ((urlUnsaved || modelUnsaved) && !(await actions.saveConfig({ openai: { ...config?.openai, baseUrl, model } }))) return;
    if (withKey && key.trim() !== "") {
      try {
        await api.secretSet(OPENAI_KEY, key);
        setKey("");
      } catch (failure) {
        toast_error(failure);
        return;
      }
    }
    toast_success(t("settings.saved"));
    await Promise.all([actions.refreshSecrets(), actions.refreshEngines()]);
  };
  return (
    <div class="openai-form" data-testid="openai-form">
      <div class="openai-fields">
        <label class="field">
          <span class="field-label">{t("settings.baseUrl")}</span>
          <span class="field-row">
            <input
              class="input font-mono"
              value={baseUrl}
              data-setting="openai-baseUrl"
              aria-invalid={badUrl || undefined}
              {...urlMark.field}
              aria-describedby={[badUrl ? errorId : "", urlMark.field["aria-describedby"] ?? ""].join(" ").trim() || undefined}
              onInput={(e) => setBaseUrl(value_of(e))}
            />
            {urlMark.mark}
          </span>
          {badUrl ? (
            <span class="field-error" id={errorId} data-testid="address-error">
              {t("settings.badAddress")}
            </span>
          ) : null}
        </label>
        <label class="field">
          <span class="field-label">{t("settings.model")}</span>
          <span class="field-row">
            <input class="input font-mono" value={model} data-setting="openai-model" {...modelMark.field} onInput={(e) => setModel(value_of(e))} />
            {modelMark.mark}
          </span>
        </label>
        {withKey ? (
          <label class="field">
            <span class="field-label">
              {t("settings.apiKey")} · {keyStored ? t("settings.keySaved") : t("common.optional")}
            </span>
            <span class="field-row">
              <input type="password" class="input font-mono" autocomplete="off" value={key} data-setting="openai-key" {...keyMark.field} onInput={(e) => setKey(value_of(e))} />
              {keyMark.mark}
            </span>
          </label>
        ) : null}
      </div>
      <Button variant="primary" disabled={!changed || badUrl} data-action="openai-save" onClick={() => void save()}>
        {t("settings.save")}
      </Button>
    </div>
  );
}
