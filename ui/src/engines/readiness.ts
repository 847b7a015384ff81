// Whether an engine can answer now: the one readiness rule that the chat, the composer, the agent
// editor and the settings share, the first ready engine of an agent's request order, and the list of
// ready engines in the standard order.
import type { AppConfig, User } from "../store/types";
import { PRESET_IDS, preset_find, provider_entry } from "./presets";

// The standard order of engine ids: the agent editor offers engines to add in it.
export const ENGINE_IDS: readonly string[] = ["claude-code", "codex", "kestrova", "anthropic", ...PRESET_IDS, "openai"];

export type Readiness =
  | "ready"
  | "notInstalled"
  | "notSignedIn"
  | "notReady"
  | "signInRequired"
  | "notRunning"
  | "noModel"
  | "checking";

export interface ReadinessInputs {
  engines: any | null;
  config: AppConfig | null;
  user: User | null;
}

// The official OpenAI API needs a stored key; any other OpenAI-compatible server may go without one.
const OPENAI_OFFICIAL = "https://api.openai.com";

const blank = (v: unknown) => typeof v !== "string" || v.trim() === "";

function cli_readiness(status: any): Readiness {
  if (status?.installed !== true) return "notInstalled";
  return status.loggedIn === false ? "notSignedIn" : "ready";
}

export function engine_readiness(id: string | null | undefined, s: ReadinessInputs): Readiness {
  if (!id) return "checking";
  // Credits need only a signed-in user, which the interface knows before any engine status arrives.
  if (id === "kestrova") return s.user ? "ready" : "signInRequired";
  if (!s.engines) return "checking";
  const preset = preset_find(id);
  if (preset) {
    const status = s.engines.providers?.[id];
    if (preset.local && status?.reachable === false) return "notRunning";
    if (!preset.local && status?.key !== true) return "notReady";
    return provider_entry(s.config, id).model.trim() !== "" || preset.defaultModel !== "" ? "ready" : "noModel";
  }
  switch (id) {
    case "claude-code":
      return cli_readiness(s.engines.claude);
    case "codex":
      return cli_readiness(s.engines.codex);
    case "anthropic":
      return s.engines.anthropicKey === true ? "ready" : "notReady";
    case "openai": {
      const openai = s.config?.openai ?? {};
      if (blank(openai.model) || blank(openai.baseUrl)) return "notReady";
      const official = String(openai.baseUrl).trim().toLowerCase().startsWith(OPENAI_OFFICIAL);
      return official && s.engines.openaiKey !== true ? "notReady" : "ready";
    }
    default:
      return "notReady";
  }
}

// Answered instead of an engine id while the engine status has not arrived yet.
export const ENGINES_UNKNOWN = "unknown" as const;

export function first_ready_engine(priority: readonly string[], s: ReadinessInputs): string | null | typeof ENGINES_UNKNOWN {
  if (!s.engines) return ENGINES_UNKNOWN;
  return priority.find((id) => engine_readiness(id, s) === "ready") ?? null;
}

export function ready_engines(s: ReadinessInputs): string[] {
  return ENGINE_IDS.filter((id) => engine_readiness(id, s) === "ready");
}

// The catalogue keys of an engine's name and one-line description.
export function engine_name_key(id: string): string {
  return "engine." + id;
}
export function engine_description_key(id: string): string {
  return preset_find(id) ? "provider.about." + id : `engine.${id}_hint`;
}
