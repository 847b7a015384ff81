import { describe, expect, it } from "vitest";
import { list_key, open_key } from "./listbox";

describe("drop-down list keys", () => {
  it.each([
    ["ArrowDown", 1, 3, { kind: "move", index: 2 }],
    ["ArrowDown", 2, 3, { kind: "move", index: 0 }], // wraps at the end
    ["ArrowUp", 0, 3, { kind: "move", index: 2 }], // and at the start
    ["Home", 2, 3, { kind: "move", index: 0 }],
    ["End", 0, 3, { kind: "move", index: 2 }],
    ["Enter", 1, 3, { kind: "pick", index: 1 }],
    [" ", 2, 3, { kind: "pick", index: 2 }],
    ["Escape", 1, 3, { kind: "close", refocus: true }],
    ["Tab", 1, 3, { kind: "close", refocus: false }],
    ["a", 1, 3, { kind: "none" }],
    ["Enter", 0, 0, { kind: "none" }], // an empty list picks nothing
  ])("%j on row %i of %i", (key, index, count, action) => {
    expect(list_key(key, index, count)).toEqual(action);
  });

  it("the button opens on Enter, Space and the arrows, on the chosen row or at an end", () => {
    expect(["Enter", " ", "ArrowDown", "ArrowUp", "x"].map((k) => open_key(k, 1, 3))).toEqual([1, 1, 1, 2, null]);
    expect(open_key("Enter", -1, 3)).toBe(0);
    expect(open_key("Enter", 0, 0)).toBeNull();
  });
});
