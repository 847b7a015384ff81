import { describe, expect, it } from "vitest";
import { day_group, group_sessions } from "./session_groups";

// Local noon of a fixed day, so midnights fall where the tests expect whatever the time zone.
const now = new Date(2026, 4, 14, 12, 0).getTime();
const at = (days_back: number, hour: number, minute = 0) => new Date(2026, 4, 14 - days_back, hour, minute).getTime();

describe("day groups", () => {
  it.each([
    [at(0, 0, 0), "today"],
    [at(0, 23, 59), "today"],
    [at(1, 23, 59), "yesterday"],
    [at(1, 0, 0), "yesterday"],
    [at(2, 12), "week"],
    [at(6, 0, 0), "week"],
    [at(7, 23, 59), "older"],
  ])("%i is %s", (time, group) => {
    expect(day_group(time, now)).toBe(group);
  });

  it("keeps the list's order inside each group and leaves empty groups out", () => {
    const sessions = [
      { id: "a", updatedAt: at(0, 9) },
      { id: "b", updatedAt: at(9, 9) },
      { id: "c", updatedAt: at(0, 11) },
    ];
    expect(group_sessions(sessions, now).map((g) => [g.group, g.sessions.map((s) => s.id)])).toEqual([
      ["today", ["a", "c"]],
      ["older", ["b"]],
    ]);
  });
});
