import { afterEach, describe, expect, it } from "vitest";
import { details_open_read, monitor_window_read, storage_get, storage_set } from "./storage";

function install(storage: Partial<Storage>) {
  (globalThis as any).localStorage = storage;
}

afterEach(() => {
  delete (globalThis as any).localStorage;
});

describe("local storage", () => {
  it("a failing storage behaves as an empty one", () => {
    install({
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("full");
      },
    });
    expect(storage_get("agent_lang")).toBeNull();
    expect(() => storage_set("agent_lang", "ko")).not.toThrow();
    expect(monitor_window_read()).toBe(30);
    expect(details_open_read()).toBe(true);
  });

  it.each([
    ["45", 30],
    ["120", 120],
    ["10080", 10080],
    ["", 30],
  ])("monitor window %j reads as %d", (stored, minutes) => {
    install({ getItem: () => stored });
    expect(monitor_window_read()).toBe(minutes);
  });

  it.each([
    ["0", false],
    ["1", true],
    ["no", true],
  ])("details panel %j open: %s", (stored, open) => {
    install({ getItem: () => stored });
    expect(details_open_read()).toBe(open);
  });
});
