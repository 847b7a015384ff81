// The model-provider presets as the interface holds them, and the rules of their panels: which model a
// loaded list settles on, how an address override is stored, and how a preset's settings entry is
// merged into the settings document. The back end keeps its own copy with the hosted addresses; the
// interface sends only ids, the model, the endpoint id and, for local presets, an address override.
import type { AppConfig } from "../store/types";

export interface ProviderPreset {
  id: string;
  name: string;
  local: boolean;
  // Endpoint id and base address; the first is the default. Only the local addresses are used here.
  endpoints: { id: string; url: string }[];
  defaultModel: string;
  // The API-key page of a key preset, the download page of a local one.
  link: string;
  // A literal placeholder for the key field; absent means the catalogue's `provider.keyPlaceholder`.
  keyPlaceholder?: string;
}

export const PROVIDER_PRESETS: readonly ProviderPreset[] = [
  { id: "openrouter", name: "OpenRouter", local: false, endpoints: [{ id: "default", url: "https://openrouter.ai/api/v1" }], defaultModel: "anthropic/claude-sonnet-5.5", link: "https://openrouter.ai/keys", keyPlaceholder: "sk-or-…" },
  { id: "ollama", name: "Ollama", local: true, endpoints: [{ id: "default", url: "http://localhost:11434/v1" }], defaultModel: "", link: "https://ollama.com/download" },
  { id: "lmstudio", name: "LM Studio", local: true, endpoints: [{ id: "default", url: "http://localhost:1234/v1" }], defaultModel: "", link: "https://lmstudio.ai/download" },
  {
    id: "zai",
    name: "Z.ai (GLM)",
    local: false,
    endpoints: [
      { id: "default", url: "https://api.z.ai/api/paas/v4" },
      { id: "coding", url: "https://api.z.ai/api/coding/paas/v4" },
    ],
    defaultModel: "glm-5.3",
    link: "https://z.ai/manage-apikey/apikey-list",
  },
  { id: "deepseek", name: "DeepSeek", local: false, endpoints: [{ id: "default", url: "https://api.deepseek.com" }], defaultModel: "deepseek-flash", link: "https://platform.deepseek.com/api_keys", keyPlaceholder: "sk-…" },
  { id: "gemini", name: "Google Gemini", local: false, endpoints: [{ id: "default", url: "https://generativelanguage.googleapis.com/v1beta/openai" }], defaultModel: "gemini-3.8-flash", link: "https://aistudio.google.com/apikey" },
  { id: "groq", name: "Groq", local: false, endpoints: [{ id: "default", url: "https://api.groq.com/openai/v1" }], defaultModel: "", link: "https://console.groq.com/keys", keyPlaceholder: "gsk_…" },
  { id: "mistral", name: "Mistral", local: false, endpoints: [{ id: "default", url: "https://api.mistral.ai/v1" }], defaultModel: "mistral-large-latest", link: "https://console.mistral.ai/api-keys" },
  { id: "xai", name: "xAI (Grok)", local: false, endpoints: [{ id: "default", url: "https://api.x.ai/v1" }], defaultModel: "grok-4.7", link: "https://console.x.ai", keyPlaceholder: "xai-…" },
];

export const PRESET_IDS = PROVIDER_PRESETS.map((p) => p.id);

// A local preset with more models than this shows a drop-down instead of chips.
export const MODEL_CHIPS_MAX = 12;

export function preset_find(id: string): ProviderPreset | undefined {
  return PROVIDER_PRESETS.find((p) => p.id === id);
}

export const preset_key_name = (id: string) => "provider-key:" + id;

export interface ProviderEntry {
  model: string;
  endpoint: string | null;
  baseUrl: string | null;
}

// A preset's entry of the settings' `providers` map; a missing one is empty.
export function provider_entry(config: AppConfig | null, id: string): ProviderEntry {
  const entry = config?.providers?.[id];
  return {
    model: typeof entry?.model === "string" ? entry.model : "",
    endpoint: typeof entry?.endpoint === "string" ? entry.endpoint : null,
    baseUrl: typeof entry?.baseUrl === "string" ? entry.baseUrl : null,
  };
}

// The partial settings document that carries a changed entry: a copy of the `providers` map with the
// preset's entry overlaid by the changed fields.
export function providers_with(config: AppConfig, id: string, patch: Partial<ProviderEntry>): AppConfig {
  const providers = { ...(config.providers ?? {}) };
  providers[id] = { ...provider_entry(config, id), ...patch };
  return { providers };
}

// The model the chooser shows: the saved one, else the preset's default.
export function current_model(entry: ProviderEntry, preset: ProviderPreset): string {
  return entry.model !== "" ? entry.model : preset.defaultModel;
}

// When a model list arrives: the saved model when listed, else the default when listed, else the first.
// Answers the model to save, or null when the saved one stands (or the list is empty).
export function model_to_save(list: string[], saved: string, defaultModel: string): string | null {
  if (list.length === 0) return null;
  let candidate = list[0];
  if (saved !== "" && list.includes(saved)) candidate = saved;
  else if (defaultModel !== "" && list.includes(defaultModel)) candidate = defaultModel;
  return candidate === saved ? null : candidate;
}

export type ChooserFace = "chips" | "select" | "noModels" | "free";

// How the model chooser shows a list: chips for a short local list, a drop-down otherwise, the "no
// models" text for an empty local list, and the free text field when there is nothing to choose from.
export function chooser_face(preset: ProviderPreset, list: string[] | null, failed: boolean): ChooserFace {
  if (list && list.length > 0 && !failed) return preset.local && list.length <= MODEL_CHIPS_MAX ? "chips" : "select";
  if (list && list.length === 0 && !failed && preset.local) return "noModels";
  return "free";
}

// An address override as stored: trimmed, without trailing "/", and null when it is empty or the
// preset's own default.
export function address_to_save(text: string, preset: ProviderPreset): string | null {
  const cleaned = text.trim().replace(/\/+$/, "");
  const fallback = preset.endpoints[0].url;
  return cleaned === "" || cleaned === fallback ? null : cleaned;
}
