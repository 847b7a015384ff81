import { describe, expect, it } from "vitest";
import { error_text } from "./error_text";
import { apply_status_event, apply_status_read } from "./bot_status";
import { account_initial, rail_current } from "./NavRail";
import { shortcut_of } from "./App";

describe("error text", () => {
  it.each([
    [{ message: "run going", code: "BUSY", status: 409, details: null }, "This conversation is still running."],
    [{ message: "cloud op failed", code: "CLOUD_OP_FAILED" }, "cloud op failed"],
    [{ message: "plain" }, "plain"],
    ["Command plugin:window|close not allowed by ACL", "Command plugin:window|close not allowed by ACL"],
  ])("%j", (failure, text) => expect(error_text(failure)).toBe(text));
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
