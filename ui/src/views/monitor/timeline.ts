// The timeline's arithmetic: when a task ends, lanes within an agent's band, bar geometry, the time axis,
// durations, hand-off curves and the progress chart. Pure functions over the monitor's records.

import { number_format } from "../../format/format";

export type TaskStatus = "running" | "needs_you" | "done" | "error" | "cancelled" | "interrupted";

export interface MonitorTask {
  id: string;
  agentId: string;
  sessionId: string;
  title: string;
  origin: string;
  status: string;
  startedAt: number;
  endedAt: number | null;
  updatedAt: number;
  services: string[];
  steps: string[];
  note: string | null;
  waiting: string | null;
  toolCount: number;
  errorCount: number;
  inputTokens: number;
  outputTokens: number;
  afterTaskId: string | null;
}

export interface MonitorSample {
  at: number;
  toolCount: number;
  status: string;
}

export const LANE_PITCH = 44;
export const BAND_PAD = 12;
export const BAR_HEIGHT = 36;
export const MIN_BAR_PERCENT = 1.2;
// A bar is never narrower than a pointer target may be, and a bar drawn wider than its task lasted keeps
// a small gap to the next one in its lane.
export const MIN_BAR_PX = 24;
const BAR_GAP_PX = 4;

// The narrowest bar, in percent of a chart `chart_px` wide (0 while its width is not known).
export function min_bar_percent(chart_px: number): number {
  return chart_px > 0 ? Math.max(MIN_BAR_PERCENT, (MIN_BAR_PX / chart_px) * 100) : MIN_BAR_PERCENT;
}
const TICK_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 180, 360, 720, 1440];

export const task_live = (task: MonitorTask) => task.status === "running" || task.status === "needs_you";

// A live task ends "now"; an ended one at endedAt, or at its last change when that is missing.
export function task_end(task: MonitorTask, now: number): number {
  if (task_live(task)) return now;
  return task.endedAt ?? task.updatedAt;
}

// Lane index of each task (by id) and the number of lanes (at least one): by start, first lane free by
// then, else a new lane. A lane is free once the bar drawn in it ends: a short task's bar, drawn at the
// narrowest width, reaches past the task's own end, and the next task in that lane would cover it.
export function lanes_assign(tasks: MonitorTask[], now: number, windowMin = 0, chart_px = 0): { lane: Map<string, number>; count: number } {
  const length = Math.max(1, windowMin * 60_000);
  const drawn = windowMin > 0 ? (min_bar_percent(chart_px) / 100) * length + (chart_px > 0 ? (BAR_GAP_PX / chart_px) * length : 0) : 0;
  const sorted = [...tasks].sort((a, b) => a.startedAt - b.startedAt);
  const ends: number[] = [];
  const lane = new Map<string, number>();
  for (const task of sorted) {
    let at = ends.findIndex((end) => end <= task.startedAt);
    if (at < 0) {
      at = ends.length;
      ends.push(0);
    }
    ends[at] = windowMin > 0 ? Math.max(task_end(task, now), Math.max(task.startedAt, now - length) + drawn) : task_end(task, now);
    lane.set(task.id, at);
  }
  return { lane, count: Math.max(1, ends.length) };
}

export const band_height = (lanes: number) => lanes * LANE_PITCH + 16;

export function band_state(tasks: MonitorTask[]): "needs_you" | "running" | "idle" {
  if (tasks.some((t) => t.status === "needs_you")) return "needs_you";
  if (tasks.some((t) => t.status === "running")) return "running";
  return "idle";
}

export interface BarGeometry {
  left: number; // percent
  width: number; // percent
  clipped: boolean; // began before the window: square left end
}

export function bar_geometry(task: MonitorTask, now: number, windowMin: number, chart_px = 0): BarGeometry {
  const length = Math.max(1, windowMin * 60_000);
  const windowStart = now - windowMin * 60_000;
  const start = Math.max(task.startedAt, windowStart);
  const end = Math.min(Math.max(task_end(task, now), start), now);
  let left = ((start - windowStart) / length) * 100;
  let width = ((end - start) / length) * 100;
  width = Math.max(width, min_bar_percent(chart_px));
  if (left + width > 100) left = Math.max(0, 100 - width);
  return { left, width, clipped: task.startedAt < windowStart };
}

export function tick_step(windowMin: number): number {
  return TICK_STEPS.find((step) => windowMin / step <= 8) ?? 1440;
}

// Minutes before now of each tick, largest first, and their positions in percent from the left.
export function ticks(windowMin: number): { minutes: number; left: number }[] {
  const step = tick_step(windowMin);
  const out: { minutes: number; left: number }[] = [];
  for (let m = Math.floor((windowMin - 1) / step) * step; m > 0; m -= step) {
    out.push({ minutes: m, left: ((windowMin - m) / windowMin) * 100 });
  }
  return out;
}

// A tick's label, the time before now in the interface's language: "-10m", "-1.5h", "-2d" in English, the
// locale's own narrow units elsewhere ("-10분", "-10min"). Where a language's narrow unit is only the
// English letter (Japanese "m"), its short unit is used instead ("-10 分").
export function tick_label(minutes: number, locale = "en-US"): string {
  const unit = (value: number, name: string, digits = 0) => {
    const narrow = (l: string) => number_format(l, { style: "unit", unit: name, unitDisplay: "narrow", maximumFractionDigits: digits }).format(-value);
    const text = narrow(locale);
    if (locale.startsWith("en") || text !== narrow("en-US")) return text;
    return number_format(locale, { style: "unit", unit: name, unitDisplay: "short", maximumFractionDigits: digits }).format(-value);
  };
  if (minutes < 60) return unit(minutes, "minute");
  if (minutes < 1440) return unit(minutes / 60, "hour", 1);
  return unit(Math.round(minutes / 1440), "day");
}

export function duration_text(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m`;
  const h = Math.floor(m / 60);
  if (h < 24) return m % 60 ? `${h}h ${m % 60}m` : `${h}h`;
  const d = Math.floor(h / 24);
  return h % 24 ? `${d}d ${h % 24}h` : `${d}d`;
}

// The dashed hand-off curve between two bars: from the earlier bar's right end to the later's left end,
// at their vertical centres.
export function handoff_path(x1: number, y1: number, x2raw: number, y2: number): string {
  const x2 = Math.max(x2raw, x1 + 1);
  const mid = (x1 + x2raw) / 2;
  return `M ${x1} ${y1} C ${Math.max(mid, x1 + 12)} ${y1}, ${Math.min(mid, x2 - 12)} ${y2}, ${x2} ${y2}`;
}

export interface ProgressShape {
  line: string;
  waits: { x: number; width: number }[];
}

// The step line of tool calls over time in a 600 × 120 box, and the amber bands where the task waited.
export function progress_shape(samples: MonitorSample[]): ProgressShape | null {
  if (samples.length < 2) return null;
  const first = samples[0].at;
  const last = Math.max(samples[samples.length - 1].at, first + 1);
  const max = Math.max(1, ...samples.map((s) => s.toolCount));
  const x = (at: number) => ((at - first) / (last - first)) * 600;
  const y = (count: number) => 112 - (count / max) * 96;
  let line = `M ${x(samples[0].at)} ${y(samples[0].toolCount)}`;
  for (const s of samples.slice(1)) line += ` H ${x(s.at)} V ${y(s.toolCount)}`;
  const waits = samples.flatMap((s, i) => {
    if (s.status !== "needs_you") return [];
    const to = samples[i + 1]?.at ?? s.at;
    return [{ x: x(s.at), width: Math.max(2, x(to) - x(s.at)) }];
  });
  return { line, waits };
}
