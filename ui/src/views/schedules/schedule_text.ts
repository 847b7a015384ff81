// The schedules view's pure parts: the record as the interface holds it, a new draft, the repeat text
// and the next/last line of a card.

export interface ScheduleRecord {
  id?: string;
  name: string;
  prompt: string;
  kind: "interval" | "daily" | "weekly" | string;
  intervalMin: number | null;
  timeHhmm: string | null;
  weekdays: number | null;
  engine: string;
  agentId: string | null;
  deliver: { kind: string; [key: string]: unknown };
  enabled: boolean;
  nextRunAt?: number | null;
  lastRunAt?: number | null;
  lastStatus?: string | null;
  [key: string]: unknown;
}

export const WEEKDAY_KEYS = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"] as const;
export const DELIVER_KINDS = ["notify", "telegram", "discord", "slack", "signal", "email"] as const;
export const MONDAY_TO_FRIDAY = 62;

export function schedule_draft(defaultEngine: string | null | undefined, agentId: string | null): ScheduleRecord {
  return {
    name: "",
    prompt: "",
    kind: "daily",
    intervalMin: 60,
    timeHhmm: "09:00",
    weekdays: MONDAY_TO_FRIDAY,
    engine: defaultEngine || "claude-code",
    agentId,
    deliver: { kind: "notify" },
    enabled: true,
  };
}

export const draft_savable = (draft: ScheduleRecord) => draft.name.trim() !== "" && draft.prompt.trim() !== "";

export const weekday_toggle = (mask: number, bit: number) => mask ^ (1 << bit);

type T = (key: string, values?: Record<string, string | number>) => string;

// "Every 30 min", "Every day at 09:00", "Sun, Sat at 09:00".
export function repeat_text(s: ScheduleRecord, t: T): string {
  const time = s.timeHhmm ?? "";
  if (s.kind === "interval") return t("schedules.everyMinutes", { n: s.intervalMin ?? 0 });
  if (s.kind === "daily") return t("schedules.dailyAt", { time });
  const days = WEEKDAY_KEYS.filter((_, bit) => ((s.weekdays ?? 0) >> bit) & 1).map((key) => t(`weekday.${key}`));
  return t("schedules.weeklyAt", { days: days.join(", "), time });
}

// "Next: …" while on with a next run, "Last: … (ok|error)" once it ran, joined by " · ".
export function run_line(s: ScheduleRecord, t: T, when: (ms: number) => string): string {
  const parts: string[] = [];
  if (s.enabled && s.nextRunAt) parts.push(t("schedules.next", { time: when(s.nextRunAt) }));
  if (s.lastRunAt) {
    const status = s.lastStatus === "ok" ? t("schedules.statusOk") : t("schedules.statusError");
    parts.push(t("schedules.last", { time: when(s.lastRunAt), status }));
  }
  return parts.join(" · ");
}
