// The session list's day groups and the time shown on a row, both by the local clock.
import { date_format } from "../format/format";

export type DayGroup = "today" | "yesterday" | "week" | "older";
const GROUP_ORDER: DayGroup[] = ["today", "yesterday", "week", "older"];

// Local midnight `days_back` days before the day of `now`.
function midnight(now: number, days_back: number): number {
  const d = new Date(now);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() - days_back).getTime();
}

export function day_group(updatedAt: number, now: number): DayGroup {
  if (updatedAt >= midnight(now, 0)) return "today";
  if (updatedAt >= midnight(now, 1)) return "yesterday";
  if (updatedAt >= midnight(now, 6)) return "week";
  return "older";
}

// The sessions in their four groups, keeping the list's order within each; empty groups are left out.
export function group_sessions<S extends { updatedAt: number }>(sessions: readonly S[], now: number): { group: DayGroup; sessions: S[] }[] {
  const buckets = new Map<DayGroup, S[]>(GROUP_ORDER.map((g) => [g, []]));
  for (const s of sessions) buckets.get(day_group(s.updatedAt, now))!.push(s);
  return GROUP_ORDER.filter((g) => buckets.get(g)!.length > 0).map((group) => ({ group, sessions: buckets.get(group)! }));
}

// Hour and minute for today, else the abbreviated month and the day.
export function session_time(updatedAt: number, now: number, locale: string): string {
  const options: Intl.DateTimeFormatOptions =
    day_group(updatedAt, now) === "today" ? { hour: "2-digit", minute: "2-digit" } : { month: "short", day: "numeric" };
  return date_format(locale, options).format(new Date(updatedAt));
}

export function clock_time(at: number, locale: string): string {
  return date_format(locale, { hour: "2-digit", minute: "2-digit" }).format(new Date(at));
}
