// LocaleProvider gives every component the locale context through useI18n. It draws nothing until the
// first catalogue has loaded; a change of locale loads the new catalogue first and then redraws the
// whole interface in it at once.
import { createContext, type ComponentChildren } from "preact";
import { useContext, useEffect, useMemo, useState } from "preact/hooks";
import { translate, translate_count, type Catalogue, type Values } from "./catalogue";
import { choose_locale, english, is_locale, load_catalogue, locale_info, system_languages } from "./locales";
import { locale_set_current } from "./current";
import { storage_get, storage_set, STORAGE_LANG } from "../platform/storage";

export interface I18n {
  t: (key: string, values?: Values) => string;
  tCount: (key: string, count: number, values?: Values) => string;
  locale: string;
  intlLocale: string;
  setLocale: (code: string) => Promise<void>;
}

const I18nContext = createContext<I18n | null>(null);

export const USE_I18N_OUTSIDE = "useI18n must be used inside <LocaleProvider>";

export function useI18n(): I18n {
  const value = useContext(I18nContext);
  if (!value) throw new Error(USE_I18N_OUTSIDE);
  return value;
}

// Gives a tree drawn apart from the page's own (a root of its own) the locale its drawer has.
export function I18nShared({ value, children }: { value: I18n; children: ComponentChildren }) {
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export interface FirstLocale {
  code: string;
  catalogue: Catalogue;
}

// The first catalogue: the chosen locale's, or English with the code "en" when it cannot be loaded.
export async function initial_locale(): Promise<FirstLocale> {
  const code = choose_locale(storage_get(STORAGE_LANG), system_languages());
  try {
    return { code, catalogue: await load_catalogue(code) };
  } catch {
    return { code: "en", catalogue: english };
  }
}

// `initial`, when the page has loaded the first catalogue before drawing (see main.tsx), is drawn from at
// once; without it the provider loads the first catalogue itself.
export function LocaleProvider({ children, initial }: { children: ComponentChildren; initial?: FirstLocale }) {
  const [state, setState] = useState<FirstLocale | null>(() => {
    if (initial) locale_set_current(initial.code, initial.catalogue);
    return initial ?? null;
  });

  useEffect(() => {
    if (initial) return;
    let live = true;
    initial_locale().then((first) => {
      if (!live) return;
      locale_set_current(first.code, first.catalogue);
      setState(first);
    });
    return () => {
      live = false;
    };
  }, []);

  const value = useMemo<I18n | null>(() => {
    if (!state) return null;
    const { code, catalogue } = state;
    const intl = locale_info(code)?.intl ?? "en-US";
    return {
      t: (key, values) => translate(catalogue, english, key, values),
      tCount: (key, count, values) => translate_count(catalogue, english, key, count, values, intl),
      locale: code,
      intlLocale: intl,
      // The code is stored before loading, so a failed load is tried again at the next start; the
      // interface stays in its current locale until the new catalogue is there.
      setLocale: async (next) => {
        if (!is_locale(next)) return;
        storage_set(STORAGE_LANG, next);
        let loaded: Catalogue;
        try {
          loaded = await load_catalogue(next);
        } catch {
          return;
        }
        locale_set_current(next, loaded);
        setState({ code: next, catalogue: loaded });
      },
    };
  }, [state]);

  if (!value) return null;
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}
