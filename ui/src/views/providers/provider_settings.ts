// Saving one preset's settings: its entry of the settings' `providers` map, merged with the change and
// saved as the whole document; a successful save refreshes the engine status.
import { actions, appStore } from "../../store/app";
import { providers_with, type ProviderEntry } from "../../engines/presets";

export async function save_provider(id: string, patch: Partial<ProviderEntry>): Promise<boolean> {
  const config = appStore.get().config;
  if (!config) return false;
  const saved = await actions.saveConfig(providers_with(config, id, patch));
  if (saved === null) return false;
  await actions.refreshEngines();
  return true;
}
