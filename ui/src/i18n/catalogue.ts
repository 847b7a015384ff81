// Looking texts up in a message catalogue: dotted keys walk nested tables, only texts are results, the
// current locale falls back to English, and "{{name}}" placeholders are filled once from given values.

export interface Catalogue {
  [name: string]: string | Catalogue;
}

export type Values = Record<string, unknown>;

// The text at a dotted key, or undefined when any step is missing or the path ends at a table.
export function catalogue_text(catalogue: Catalogue | null | undefined, key: string): string | undefined {
  let node: string | Catalogue | undefined = catalogue ?? undefined;
  for (const part of key.split(".")) {
    if (node === undefined || typeof node === "string" || !Object.hasOwn(node, part)) return undefined;
    node = node[part];
  }
  return typeof node === "string" ? node : undefined;
}

const PLACEHOLDER = /\{\{([A-Za-z0-9_]+)\}\}/g;

// Fills each placeholder whose name is among the values, in one pass, so a value that itself holds
// braces is never filled again. Unknown names stay as written.
export function fill(text: string, values?: Values): string {
  if (!values) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.hasOwn(values, name) ? String(values[name]) : whole,
  );
}

export const MISSING_WARNING = "[agent] missing translation: ";

// The translator over one locale's catalogue with English behind it. A key missing everywhere warns
// on the console and shows as itself.
export function translate(current: Catalogue | null, english: Catalogue, key: string, values?: Values): string {
  const text = catalogue_text(current, key) ?? catalogue_text(english, key);
  if (text === undefined) {
    console.warn(MISSING_WARNING + key);
    return key;
  }
  return fill(text, values);
}

// The plural categories a locale's rules may give, in the order Intl.PluralRules names them.
export const PLURAL_CATEGORIES = ["zero", "one", "two", "few", "many", "other"] as const;

const plural_rules = new Map<string, Intl.PluralRules>();

// The plural category of a count in a locale ("one", "few", "other", ...), by the locale's own rules.
export function plural_category(count: number, intl_locale: string): string {
  let rules = plural_rules.get(intl_locale);
  if (!rules) {
    rules = new Intl.PluralRules(intl_locale);
    plural_rules.set(intl_locale, rules);
  }
  return rules.select(count);
}

// Plural lookup: the key with the suffix of the count's plural category in the locale ("_one",
// "_few", ...), else with "_other"; the count joins the values unless the caller already gave one.
export function translate_count(
  current: Catalogue | null,
  english: Catalogue,
  key: string,
  count: number,
  values?: Values,
  intl_locale = "en-US",
): string {
  const form = `${key}_${plural_category(count, intl_locale)}`;
  const text = catalogue_text(current, form) ?? catalogue_text(english, form);
  return translate(current, english, text === undefined ? key + "_other" : form, { count, ...values });
}

// Whether a key is one form of a plural whose "_other" form the catalogue has.
export function is_plural_form(catalogue: Catalogue, key: string): boolean {
  const at = key.lastIndexOf("_");
  if (at < 0 || !(PLURAL_CATEGORIES as readonly string[]).includes(key.slice(at + 1))) return false;
  return catalogue_text(catalogue, key.slice(0, at) + "_other") !== undefined;
}

// The placeholder names a text uses, for checking that translations keep them.
export function placeholder_names(text: string): string[] {
  return [...text.matchAll(PLACEHOLDER)].map((m) => m[1]).sort();
}

// Every dotted key of a catalogue that ends at a text, in catalogue order.
export function catalogue_keys(catalogue: Catalogue, prefix = ""): string[] {
  return Object.entries(catalogue).flatMap(([name, value]) =>
    typeof value === "string" ? [prefix + name] : catalogue_keys(value, prefix + name + "."),
  );
}
