import { describe, expect, it } from "vitest";
import { bar_geometry, duration_text, lanes_assign, progress_shape, tick_label, ticks, type MonitorTask } from "./timeline";

const NOW = 10_000_000_000;
const MIN = 60_000;
const task = (id: string, startedAt: number, endedAt: number | null, status = endedAt === null ? "running" : "done"): MonitorTask => ({
  id, agentId: "a", sessionId: "s", title: id, origin: "desktop", status, startedAt, endedAt, updatedAt: startedAt,
  services: [], steps: [], note: null, waiting: null, toolCount: 0, errorCount: 0, inputTokens: 0, outputTokens: 0, afterTaskId: null,
});

describe("lanes", () => {
  it("puts overlapping tasks in two lanes and reuses a lane that ended exactly at the start", () => {
    const { lane, count } = lanes_assign([task("b", NOW - 20 * MIN, NOW - 10 * MIN), task("a", NOW - 30 * MIN, NOW - 15 * MIN), task("c", NOW - 15 * MIN, null)], NOW);
    expect(count).toBe(2);
    expect([lane.get("a"), lane.get("b"), lane.get("c")]).toEqual([0, 1, 0]);
    expect(lanes_assign([], NOW).count).toBe(1);
  });

  it("a short task's bar, drawn wider than it lasted, is not covered by the next task's bar", () => {
    // Six seconds, then a task a few seconds later: at 440 px for 30 minutes the first bar is 24 px wide.
    const tasks = [task("short", NOW - 20.1 * MIN, NOW - 20 * MIN), task("next", NOW - 19.9 * MIN, null), task("later", NOW - 10 * MIN, NOW - 5 * MIN)];
    const { lane } = lanes_assign(tasks, NOW, 30, 440);
    expect(lane.get("next")).not.toBe(lane.get("short"));
    // Far enough after, the lane is free again.
    expect(lane.get("later")).toBe(lane.get("short"));
    const bar = bar_geometry(tasks[0], NOW, 30, 440);
    expect((bar.width / 100) * 440).toBeCloseTo(24, 6);
  });
});

describe("bars", () => {
  it.each([
    ["a one-second task in the 7-day window is 1.2 % wide", task("x", NOW - 3 * 1440 * MIN, NOW - 3 * 1440 * MIN + 1000), 10080, { width: 1.2, clipped: false }],
    ["at the right edge it moves left to end at 100 %", task("x", NOW - 1000, NOW), 10080, { left: 98.8, width: 1.2 }],
    ["a task that began before the window starts at the left edge, square", task("x", NOW - 60 * MIN, null), 30, { left: 0, width: 100, clipped: true }],
  ])("%s", (_, t, window, expected) => {
    const bar = bar_geometry(t, NOW, window);
    for (const [key, value] of Object.entries(expected)) expect((bar as any)[key]).toBeCloseTo(value as any, 6);
  });
});

describe("axis and durations", () => {
  it.each([
    [30, [25, 20, 15, 10, 5]],
    [10080, [8640, 7200, 5760, 4320, 2880, 1440]],
    [120, [105, 90, 75, 60, 45, 30, 15]],
  ])("window %d has ticks %j", (window, minutes) => {
    expect(ticks(window).map((t) => t.minutes)).toEqual(minutes);
  });
  it.each([[10, "-10m"], [90, "-1.5h"], [360, "-6h"], [2880, "-2d"]])("tick %d reads %s", (m, text) => expect(tick_label(m)).toBe(text));
  // The axis speaks the interface's language as its buttons do; none of these keeps the English letters.
  it.each([
    ["ko-KR", 10, "-10분"],
    ["ko-KR", 90, "-1.5시간"],
    ["ja-JP", 10, "-10 分"],
    ["ja-JP", 2880, "-2 日"],
    ["fr-FR", 90, "-1,5h"],
    ["fr-FR", 2880, "-2j"],
  ])("in %s tick %d reads %s", (locale, m, text) => expect(tick_label(m, locale).replace(/\s/gu, " ")).toBe(text));
  it.each([[45_000, "45s"], [12 * MIN, "12m"], [125 * MIN, "2h 5m"], [180 * MIN, "3h"], [28 * 60 * MIN, "1d 4h"], [2880 * MIN, "2d"], [-5, "0s"]])(
    "%d ms lasts %s",
    (ms, text) => expect(duration_text(ms)).toBe(text),
  );
});

describe("progress chart", () => {
  it("draws a step line and amber bands for waiting samples", () => {
    expect(progress_shape([{ at: 1, toolCount: 0, status: "running" }])).toBeNull();
    const shape = progress_shape([
      { at: 0, toolCount: 0, status: "running" },
      { at: 100, toolCount: 2, status: "needs_you" },
      { at: 200, toolCount: 4, status: "needs_you" },
    ])!;
    expect(shape.line).toBe("M 0 112 H 300 V 64 H 600 V 16");
    expect(shape.waits).toEqual([{ x: 300, width: 300 }, { x: 600, width: 2 }]);
  });
});
