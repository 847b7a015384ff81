// The theme store: the user's preference ("system", "light" or "dark", kept in local storage) and
// whether the dark colours apply. The root element carries the class "dark" exactly while they do.
import { create_container, useSelector } from "../store/container";
import { storage_get, storage_set, STORAGE_THEME } from "../platform/storage";

export type ThemePreference = "system" | "light" | "dark";

export interface ThemeState {
  preference: ThemePreference;
  isDark: boolean;
}

const DARK_QUERY = "(prefers-color-scheme: dark)";

export const themeStore = create_container<ThemeState>({ preference: "system", isDark: false });

export function read_preference(stored: string | null): ThemePreference {
  return stored === "light" || stored === "dark" ? stored : "system";
}

export function dark_applies(preference: ThemePreference, systemDark: boolean): boolean {
  return preference === "dark" || (preference === "system" && systemDark);
}

function system_dark(): boolean {
  return typeof matchMedia === "function" && matchMedia(DARK_QUERY).matches;
}

function apply(preference: ThemePreference): void {
  const isDark = dark_applies(preference, system_dark());
  if (typeof document !== "undefined") document.documentElement.classList.toggle("dark", isDark);
  themeStore.set({ preference, isDark });
}

export function setPreference(preference: ThemePreference): void {
  storage_set(STORAGE_THEME, preference);
  apply(preference);
}

let initialised = false;

// Runs before anything is drawn: applies the stored preference and follows the system's colour scheme
// while the preference is "system".
export function init(): void {
  apply(read_preference(storage_get(STORAGE_THEME)));
  if (initialised || typeof matchMedia !== "function") return;
  initialised = true;
  matchMedia(DARK_QUERY).addEventListener("change", () => {
    if (themeStore.get().preference === "system") apply("system");
  });
}

export const useTheme = <S>(selector: (s: ThemeState) => S): S => useSelector(themeStore, selector);
