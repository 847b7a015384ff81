import { describe, expect, it } from "vitest";
import { dark_applies, read_preference } from "./theme_store";

describe("theme preference", () => {
  it.each([
    ["light", "light"],
    ["dark", "dark"],
    ["system", "system"],
    ["blue", "system"],
    [null, "system"],
  ])("stored %j reads as %s", (stored, pref) => expect(read_preference(stored)).toBe(pref));

  it.each([
    ["system", true, true],
    ["system", false, false],
    ["light", true, false],
    ["dark", false, true],
  ] as const)("%s with system dark %s → dark %s", (pref, system, dark) => expect(dark_applies(pref, system)).toBe(dark));
});
