// The shared formatters. Each takes the interface's Intl locale.

// Building an Intl formatter costs far more than using one, and a live conversation formats on every
// step: each locale and set of options gets one formatter for the page's life.
const formatters = new Map<string, Intl.NumberFormat | Intl.DateTimeFormat>();

export function number_format(locale: string, options: Intl.NumberFormatOptions = {}): Intl.NumberFormat {
  const key = "n|" + locale + JSON.stringify(options);
  let f = formatters.get(key) as Intl.NumberFormat | undefined;
  if (!f) formatters.set(key, (f = new Intl.NumberFormat(locale, options)));
  return f;
}

export function date_format(locale: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = "d|" + locale + JSON.stringify(options);
  let f = formatters.get(key) as Intl.DateTimeFormat | undefined;
  if (!f) formatters.set(key, (f = new Intl.DateTimeFormat(locale, options)));
  return f;
}

// Back-end credit amounts are thousandths of a credit: 12345 shows as 12.35.
export function format_credits(thousandths: number, locale: string): string {
  const credits = Math.round(thousandths / 10) / 100;
  return number_format(locale, { maximumFractionDigits: 2 }).format(credits);
}

// Token counts and the like: compact notation with at most one fraction digit.
export function format_compact(n: number, locale: string): string {
  return number_format(locale, { notation: "compact", maximumFractionDigits: 1 }).format(n);
}

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"];

// Steps of 1,024; no fraction for bytes or for values of 100 and more, else one digit.
export function format_bytes(bytes: number, locale: string): string {
  let value = Math.max(0, Number.isFinite(bytes) ? bytes : 0);
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const digits = unit === 0 || value >= 100 ? 0 : 1;
  const text = number_format(locale, { maximumFractionDigits: digits }).format(value);
  return `${text} ${BYTE_UNITS[unit]}`;
}

// A share in whole percent, at most 100; 0 when the whole is 0 or less.
export function percent(part: number, whole: number): number {
  if (!(whole > 0)) return 0;
  return Math.min(100, Math.round((part / whole) * 100));
}

// The last part of a path; "/" and "\" both separate, trailing separators are ignored.
export function file_name(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  const at = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return trimmed.slice(at + 1);
}

// Short month, day, two-digit hour and minute; "-" when there is no time.
export function format_date_time(at: number | string | null | undefined, locale: string): string {
  if (at === null || at === undefined || at === "") return "-";
  const date = new Date(at);
  if (Number.isNaN(date.getTime())) return "-";
  return date_format(locale, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" }).format(date);
}

// Text limits count characters (code points), as the back end counts them, never UTF-16 units: an emoji
// is one character and is never cut in half.
export function chars_clip(text: string, max: number): string {
  if (text.length <= max) return text;
  const chars = Array.from(text);
  return chars.length <= max ? text : chars.slice(0, max).join("");
}

// A name as it is typed into a name field: lower case, each character outside a-z, 0-9 and "-" made one
// "-", at most `max` characters.
export function name_typed(text: string, max: number): string {
  return Array.from(text.toLowerCase(), (c) => (/^[a-z0-9-]$/.test(c) ? c : "-"))
    .slice(0, max)
    .join("");
}
