import { afterEach, describe, expect, it, vi } from "vitest";
import { error_parts, error_text } from "./error_text";
import { toast_error, toast_success, toasts } from "./toasts";
import { apply_status_event, apply_status_read } from "./bot_status";
import { account_initial, rail_current } from "./NavRail";
import { shortcut_of } from "./App";

describe("error text", () => {
  it.each([
    [{ message: "run going", code: "BUSY", status: 409, details: null }, "This conversation is still running."],
    [{ message: "cloud op failed", code: "CLOUD_OP_FAILED" }, "The cloud agent could not finish this step. cloud op failed"],
    [{ message: "said as it is", code: "NOT_A_KNOWN_CODE" }, "said as it is"],
    [{ message: "plain" }, "plain"],
    ["Command plugin:window|close not allowed by ACL", "Command plugin:window|close not allowed by ACL"],
  ])("%j", (failure, text) => expect(error_text(failure)).toBe(text));

  // The catalogue names the kind of failure; the back end's own reason goes with it when it tells more.
  it.each([
    [{ message: "Could not resolve host: api.telegram.org", code: "INVALID_BOT_TOKEN" }, "That bot token did not work.", "Could not resolve host: api.telegram.org"],
    [{ message: "notes: No such file or directory", code: "MCP_SERVER_FAILED" }, "An MCP server could not be reached.", "notes: No such file or directory"],
    [{ message: "Invalid file name", code: "VALIDATION_ERROR" }, "Check the highlighted values.", "Invalid file name"],
    [{ message: "Stop the running task first", code: "BUSY" }, "This conversation is still running.", null],
    [{ message: "that bot token did not work", code: "INVALID_BOT_TOKEN" }, "That bot token did not work.", null],
    [{ message: "  ", code: "NETWORK_ERROR" }, "Network error. Check your connection.", null],
    [{ message: "cloud op failed", code: "CLOUD_OP_FAILED" }, "The cloud agent could not finish this step.", "cloud op failed"],
    [{ message: "The cloud agent did not answer in time", code: "CLOUD_OP_TIMEOUT" }, "The cloud agent did not answer in time.", null],
    [{ message: "said as it is", code: "NOT_A_KNOWN_CODE" }, "said as it is", null],
  ])("%j with its reason", (failure, text, reason) => {
    expect(error_parts(failure)).toEqual({ text, reason });
    expect(error_text(failure)).toBe(reason ? `${text} ${reason}` : text);
  });
});

describe("toasts", () => {
  afterEach(() => {
    vi.useRealTimers();
    toasts.set({ list: [] });
  });

  it("an error toast stays until dismissed, with its reason, once however often it recurs", () => {
    vi.useFakeTimers();
    const failure = { message: "Could not resolve host: api.telegram.org", code: "INVALID_BOT_TOKEN" };
    toast_error(failure);
    toast_error(failure);
    toast_success("Saved");
    vi.advanceTimersByTime(600_000);
    expect(toasts.get().list.map((t) => [t.kind, t.text, t.description])).toEqual([
      ["error", "That bot token did not work.", "Could not resolve host: api.telegram.org"],
    ]);
  });
});

describe("bot-status list", () => {
  const st = (platform: string, running: boolean) => ({ platform, running, username: null, error: null });

  it("an event replaces its platform's record; a late first read does not undo an event", () => {
    let list = apply_status_event([], st("slack", true));
    list = apply_status_read(list, [st("telegram", false), st("slack", false)]);
    list = apply_status_event(list, st("telegram", true));
    expect(list).toEqual([st("slack", true), st("telegram", true)]);
  });
});

describe("rail and keys", () => {
  it.each([
    ["chat", "agent", true],
    ["chat", "chat", true],
    ["settings", "settings", true],
    ["monitor", "chat", false],
  ] as const)("button %s while %s is shown: current %s", (button, shown, current) =>
    expect(rail_current(button, shown)).toBe(current),
  );

  it.each([
    [{ name: "eve", email: "x@y" }, "E"],
    [{ name: "  ", email: "zed@y" }, "Z"],
    [{ name: "émile", email: "" }, "É"],
  ])("account letter of %j", (user, letter) => expect(account_initial(user)).toBe(letter));

  it.each([
    [{ ctrlKey: true, metaKey: false, key: "n" }, "new-session"],
    [{ ctrlKey: false, metaKey: true, key: "N" }, "new-session"],
    [{ ctrlKey: true, metaKey: false, key: "," }, "settings"],
    [{ ctrlKey: false, metaKey: false, key: "n" }, null],
    [{ ctrlKey: true, metaKey: false, key: "k" }, null],
  ])("%j", (e, action) => expect(shortcut_of(e)).toBe(action));
});
