// The thirteen interface locales, how the first one is chosen, and how a catalogue is loaded. English
// ships in the main script; every other catalogue is a chunk of its own fetched when first chosen.
import type { Catalogue } from "./catalogue";
import en from "./en";

export interface LocaleInfo {
  code: string;
  name: string;
  lang: string;
  intl: string;
}

// In the order of the language choice. "jp" (not "ja") is the interface's code for Japanese.
export const LOCALES: readonly LocaleInfo[] = [
  { code: "en", name: "English", lang: "en", intl: "en-US" },
  { code: "ko", name: "한국어", lang: "ko", intl: "ko-KR" },
  { code: "jp", name: "日本語", lang: "ja", intl: "ja-JP" },
  { code: "es", name: "Español", lang: "es", intl: "es-ES" },
  { code: "fr", name: "Français", lang: "fr", intl: "fr-FR" },
  { code: "pt", name: "Português", lang: "pt", intl: "pt-BR" },
  { code: "id", name: "Bahasa Indonesia", lang: "id", intl: "id-ID" },
  { code: "th", name: "ไทย", lang: "th", intl: "th-TH" },
  { code: "hi", name: "हिन्दी", lang: "hi", intl: "hi-IN" },
  { code: "bn", name: "বাংলা", lang: "bn", intl: "bn-BD" },
  { code: "ta", name: "தமிழ்", lang: "ta", intl: "ta-IN" },
  { code: "te", name: "తెలుగు", lang: "te", intl: "te-IN" },
  { code: "mr", name: "मराठी", lang: "mr", intl: "mr-IN" },
];

export function locale_info(code: string): LocaleInfo | undefined {
  return LOCALES.find((l) => l.code === code);
}

export function is_locale(code: string | null | undefined): code is string {
  return typeof code === "string" && locale_info(code) !== undefined;
}

// The locale at start: a stored valid code wins; else the first system language whose primary
// subtag (lower-cased, "ja" read as "jp") is a locale; else English.
export function choose_locale(stored: string | null, languages: readonly string[]): string {
  if (is_locale(stored)) return stored;
  for (const tag of languages) {
    let primary = tag.toLowerCase().split("-")[0];
    if (primary === "ja") primary = "jp";
    if (is_locale(primary)) return primary;
  }
  return "en";
}

// The system's preferred languages as the web view reports them.
export function system_languages(): string[] {
  if (typeof navigator === "undefined") return [];
  if (navigator.languages && navigator.languages.length > 0) return [...navigator.languages];
  return navigator.language ? [navigator.language] : [];
}

type Loader = () => Promise<{ default: Catalogue }>;

// Literal import() calls so that the build makes one chunk per locale.
const LOADERS: Record<string, Loader> = {
  ko: () => import("./locales/ko"),
  jp: () => import("./locales/jp"),
  es: () => import("./locales/es"),
  fr: () => import("./locales/fr"),
  pt: () => import("./locales/pt"),
  id: () => import("./locales/id"),
  th: () => import("./locales/th"),
  hi: () => import("./locales/hi"),
  bn: () => import("./locales/bn"),
  ta: () => import("./locales/ta"),
  te: () => import("./locales/te"),
  mr: () => import("./locales/mr"),
};

export const english: Catalogue = en;

// Japanese breaks a line between any two characters, and a loan word written in katakana ("ログイン",
// "エージェント") would be split in its middle. A word joiner between the letters of a katakana word keeps
// it on one line in every engine (phrase-aware line breaking is not in every one), while the lines still
// break between words and after punctuation. The middle dot between two words is left breakable.
const KATAKANA_PAIR = /([\u30a1-\u30fa\u30fc-\u30ff])(?=[\u30a1-\u30fa\u30fc-\u30ff])/gu;
export const WORD_JOINER = "\u2060";

export function katakana_joined(text: string): string {
  return text.replace(KATAKANA_PAIR, `$1${WORD_JOINER}`);
}

// A catalogue text that becomes data (a name the user keeps) without the joiners.
export function joiners_removed(text: string): string {
  return text.replaceAll(WORD_JOINER, "");
}

function words_joined(catalogue: Catalogue): Catalogue {
  return Object.fromEntries(
    Object.entries(catalogue).map(([name, value]) => [name, typeof value === "string" ? katakana_joined(value) : words_joined(value)]),
  );
}

// Line rules a locale's texts carry with them.
const LINE_RULES: Record<string, (catalogue: Catalogue) => Catalogue> = { jp: words_joined };

// A loaded catalogue stays in memory for the life of the page.
const loaded = new Map<string, Catalogue>([["en", english]]);

export async function load_catalogue(code: string): Promise<Catalogue> {
  const cached = loaded.get(code);
  if (cached) return cached;
  const loader = LOADERS[code];
  if (!loader) throw new Error(`unknown locale ${code}`);
  const file = (await loader()).default;
  const catalogue = LINE_RULES[code] ? LINE_RULES[code](file) : file;
  loaded.set(code, catalogue);
  return catalogue;
}
