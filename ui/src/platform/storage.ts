// Guarded access to the web view's local storage. A storage that throws (disabled, full, sandboxed)
// behaves as an empty one: reads give null and writes are dropped.

export function storage_get(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function storage_set(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // A failing storage counts as absent; the choice lasts for this page only.
  }
}

// The five entries the page keeps.
export const STORAGE_LANG = "agent_lang";
export const STORAGE_THEME = "agent_theme";
export const STORAGE_DETAILS = "agent.details";
export const STORAGE_MONITOR_WINDOW = "agent.monitor.window";
// The composer's unsent texts (chat/composer_drafts).
export const STORAGE_DRAFTS = "agent.drafts";

export const MONITOR_WINDOWS = [30, 120, 720, 1440, 10080] as const;

// The monitor's time window in minutes; any stored value outside the five counts as 30.
export function monitor_window_read(): number {
  const n = Number(storage_get(STORAGE_MONITOR_WINDOW));
  return (MONITOR_WINDOWS as readonly number[]).includes(n) ? n : 30;
}

// The chat's details panel is shown unless the stored text is exactly "0".
export function details_open_read(): boolean {
  return storage_get(STORAGE_DETAILS) !== "0";
}
