import { describe, expect, it } from "vitest";
import { draft_savable, repeat_text, run_line, schedule_draft, weekday_toggle, type ScheduleRecord } from "./schedule_text";

// A tiny translator that fills placeholders the way the catalogue does.
const TEXTS: Record<string, string> = {
  "schedules.everyMinutes": "Every {{n}} min",
  "schedules.dailyAt": "Every day at {{time}}",
  "schedules.weeklyAt": "{{days}} at {{time}}",
  "schedules.next": "Next: {{time}}",
  "schedules.last": "Last: {{time}} ({{status}})",
  "schedules.statusOk": "ok",
  "schedules.statusError": "error",
};
const t = (key: string, values: Record<string, string | number> = {}) =>
  (TEXTS[key] ?? key.replace("weekday.", "").replace(/^./, (c) => c.toUpperCase())).replace(/\{\{(\w+)\}\}/g, (_, k) => String(values[k]));
const base = (changes: Partial<ScheduleRecord>): ScheduleRecord => ({ ...schedule_draft(null, null), ...changes });

describe("schedule texts", () => {
  it.each([
    [{ kind: "interval", intervalMin: 30 }, "Every 30 min"],
    [{ kind: "interval", intervalMin: null }, "Every 0 min"],
    [{ kind: "daily", timeHhmm: "07:15" }, "Every day at 07:15"],
    [{ kind: "weekly", weekdays: 65, timeHhmm: "09:00" }, "Sun, Sat at 09:00"],
    [{ kind: "weekly", weekdays: 62, timeHhmm: "09:00" }, "Mon, Tue, Wed, Thu, Fri at 09:00"],
  ])("%j reads %s", (changes, text) => expect(repeat_text(base(changes as Partial<ScheduleRecord>), t)).toBe(text));

  it.each([
    [{ enabled: true, nextRunAt: 2, lastRunAt: 1, lastStatus: "ok" }, "Next: @2 · Last: @1 (ok)"],
    [{ enabled: false, nextRunAt: 2, lastRunAt: 1, lastStatus: "error" }, "Last: @1 (error)"],
    [{ enabled: true, nextRunAt: 2, lastRunAt: null }, "Next: @2"],
    [{ enabled: true, nextRunAt: null, lastRunAt: 1, lastStatus: null }, "Last: @1 (error)"],
  ])("run line of %j", (changes, text) => expect(run_line(base(changes), t, (ms) => `@${ms}`)).toBe(text));

  it("starts a draft with the defaults and saves only with a name and a prompt", () => {
    expect(schedule_draft(undefined, "a1")).toMatchObject({ kind: "daily", intervalMin: 60, timeHhmm: "09:00", weekdays: 62, engine: "claude-code", agentId: "a1", deliver: { kind: "notify" }, enabled: true });
    expect(schedule_draft("codex", null).engine).toBe("codex");
    expect(draft_savable(base({ name: " x ", prompt: "  " }))).toBe(false);
    expect(draft_savable(base({ name: " x ", prompt: "y" }))).toBe(true);
    expect(weekday_toggle(62, 1)).toBe(60);
    expect(weekday_toggle(0, 6)).toBe(64);
  });
});
