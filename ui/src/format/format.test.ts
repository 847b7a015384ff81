import { describe, expect, it } from "vitest";
import { chars_clip, file_name, format_bytes, format_credits, format_date_time, name_typed, percent } from "./format";

describe("formatters", () => {
  it.each([
    [12345, "12.35"],
    [100, "0.1"],
    [0, "0"],
    [1234567, "1,234.57"],
  ])("credits %d", (n, text) => expect(format_credits(n, "en-US")).toBe(text));

  it.each([
    [1536, "1.5 KB"],
    [512, "512 B"],
    [-4, "0 B"],
    [150 * 1024 * 1024, "150 MB"],
    [1024 ** 5 * 3, "3,072 TB"],
  ])("bytes %d", (n, text) => expect(format_bytes(n, "en-US")).toBe(text));

  it.each([
    [5, 0, 0],
    [5, -1, 0],
    [1, 3, 33],
    [9, 4, 100],
  ])("percent %d of %d", (part, whole, p) => expect(percent(part, whole)).toBe(p));

  it.each([
    ["/home/me/report.pdf", "report.pdf"],
    ["C:\\docs\\notes.txt\\", "notes.txt"],
    ["dir///", "dir"],
    ["", ""],
  ])("file name of %j", (path, name) => expect(file_name(path)).toBe(name));

  it("dates show a dash without a time and use the locale's numbers otherwise", () => {
    expect(format_date_time(null, "en-US")).toBe("-");
    expect(format_date_time("not a date", "en-US")).toBe("-");
    expect(format_date_time(Date.UTC(2026, 0, 5, 12), "en-US")).toMatch(/^Jan 5, \d\d:\d\d/);
  });
});

describe("character limits", () => {
  it.each([
    ["a😀b", 64, "a-b"],
    ["Weekly Report!", 64, "weekly-report-"],
    ["x".repeat(70), 64, "x".repeat(64)],
    ["😀".repeat(70), 64, "-".repeat(64)],
    ["Ünï", 32, "-n-"],
  ])("name_typed(%j, %i)", (typed, max, name) => expect(name_typed(typed, max)).toBe(name));

  it("cuts between characters, never inside an emoji", () => {
    expect(chars_clip("😀".repeat(50), 40)).toBe("😀".repeat(40));
    expect(chars_clip("ab😀", 3)).toBe("ab😀");
    expect(chars_clip("abcd", 3)).toBe("abc");
  });
});
