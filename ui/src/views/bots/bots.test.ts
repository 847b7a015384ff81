import { describe, expect, it } from "vitest";
import { answering_agent, common_steps, pair_command, ready_for_start, shown_username, status_of, with_bot_agent } from "./bots";

describe("the bots screen's rules", () => {
  it("knows when each platform is ready to start", () => {
    const cases: [Parameters<typeof ready_for_start>, boolean][] = [
      [["telegram", { "telegram-bot-token": true }, null, null], true],
      [["discord", { "telegram-bot-token": true }, null, null], false],
      [["slack", { "slack-bot-token": true }, null, null], false],
      [["slack", { "slack-bot-token": true, "slack-app-token": true }, null, null], true],
      [["signal", {}, null, { installed: true, account: null }], false],
      [["signal", {}, null, { installed: true, account: "+4912345" }], true],
      [["email", { "email-password": true }, { emailServer: { address: "" } }, null], false],
      [["email", { "email-password": true }, { emailServer: { address: "me@example.org" } }, null], true],
    ];
    for (const [args, want] of cases) expect(ready_for_start(...args), JSON.stringify(args)).toBe(want);
  });

  it("picks the platform's agent, else the first, and saves only an existing platform entry", () => {
    const agents = [{ id: "a1" }, { id: "a2" }];
    expect(answering_agent("telegram", { telegram: { agentId: "a2" } }, agents)?.id).toBe("a2");
    expect(answering_agent("telegram", { telegram: { agentId: "gone" } }, agents)?.id).toBe("a1");
    expect(answering_agent("telegram", null, [])).toBeNull();
    expect(with_bot_agent({ telegram: { enabled: true } }, "telegram", "a2")).toEqual({ telegram: { enabled: true, agentId: "a2" } });
    expect(with_bot_agent({}, "telegram", "a2")).toBeNull();
  });

  it("writes the pairing command, the username and the step states", () => {
    expect(pair_command("telegram", "012345")).toBe("/pair 012345");
    expect(pair_command("slack", "012345")).toBe("!pair 012345");
    expect(shown_username("telegram", "bot")).toBe("@bot");
    expect(shown_username("email", "me@example.org")).toBe("me@example.org");
    expect(shown_username("discord", null)).toBeNull();
    expect(status_of([], "signal")).toEqual({ platform: "signal", running: false, username: null, error: null });
    expect(common_steps(true, false, 0)).toEqual({ start: { done: false, active: true }, pair: { done: false, active: false } });
    expect(common_steps(true, true, 0)).toEqual({ start: { done: true, active: false }, pair: { done: false, active: true } });
    expect(common_steps(true, true, 2).pair).toEqual({ done: true, active: false });
  });
});
