// The Tools section's rules, kept apart from the view: the six tool groups, the service choices, the badge
// each group shows for a tools status, and a group switch's change of the turned-off list.

export const TOOL_GROUPS = ["files", "shell", "web", "browser", "image", "speech"] as const;
export type ToolGroup = (typeof TOOL_GROUPS)[number];

export const SEARCH_PROVIDERS = ["auto", "duckduckgo", "brave", "tavily", "searxng"];
export const IMAGE_PROVIDERS = ["auto", "kestrova", "openai"];
export const SPEECH_PROVIDERS = ["auto", "system", "openai"];

export interface ToolsStatus {
  browserPath?: string | null;
  speechEngine?: string | null;
  kestrovaReady?: boolean;
  openaiKey?: boolean;
  searchProvider?: string | null;
  imageProvider?: string | null;
  speechProvider?: string | null;
}

// What a group's badge says: a catalogue key with its values, and whether it is a warning; none while
// the status is not known.
export interface GroupBadge {
  key: string;
  values?: Record<string, string>;
  warn?: boolean;
}

export function group_badge(group: ToolGroup, off: boolean, status: ToolsStatus | null, provider_label: (id: string) => string): GroupBadge | null {
  if (off) return { key: "tools.off" };
  if (status === null) return null;
  const using = (name: string): GroupBadge => ({ key: "tools.using", values: { name } });
  const needs_setup: GroupBadge = { key: "tools.needsSetup", warn: true };
  switch (group) {
    case "files":
    case "shell":
      return { key: "tools.ready" };
    case "web":
      return using(provider_label(status.searchProvider ?? "auto"));
    case "browser":
      return status.browserPath ? { key: "tools.browser.found" } : { key: "tools.browser.missing", warn: true };
    case "image":
      return status.imageProvider ? using(provider_label(status.imageProvider)) : needs_setup;
    case "speech":
      if (status.speechProvider === "openai") return using(provider_label("openai"));
      return status.speechEngine ? using(status.speechEngine) : needs_setup;
  }
}

// The turned-off list after a group's switch: appended when turned off, removed when turned on.
export function disabled_with(disabled: string[], group: ToolGroup, on: boolean): string[] {
  const rest = disabled.filter((g) => g !== group);
  return on ? rest : [...rest, group];
}
