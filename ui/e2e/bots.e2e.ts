import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { default_answers, open, RESULTS, start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

const args_of = async (calls: () => Promise<{ cmd: string; args: any }[]>, cmd: string) => (await calls()).filter((c) => c.cmd === cmd).map((c) => c.args);

const OPENAI_AGENTS = [{ id: "a1", name: "Ann", description: "", instructions: "", color: "teal", priority: ["openai"], permissionMode: "acceptEdits", workdir: null, updatedAt: 1 }];

const READY_CONFIG = {
  closeToTray: true,
  soul: "",
  openai: { baseUrl: "http://127.0.0.1:9/v1", model: "m" },
  telegram: { enabled: false, engine: "openai", workdir: null, account: null, agentId: null },
  discord: { enabled: false, engine: "openai", workdir: null, account: null, agentId: null },
};

async function open_bots(answers: Record<string, unknown>, failures: Record<string, unknown> = {}) {
  const opened = await open(h, { answers: { ...default_answers(), signal_status: { installed: false, version: null, installing: false, account: null }, bot_allowed: [], ...answers }, failures });
  await opened.page.getByRole("navigation", { name: "Menu" }).getByRole("button", { name: "Bots" }).click();
  await opened.page.getByRole("heading", { level: 1, name: "Bots" }).waitFor();
  return opened;
}

describe("the bots screen", () => {
  it("keeps the switch off until the bot can start, and verifies a token", async () => {
    const { page, calls } = await open_bots(
      { config_get: READY_CONFIG, secret_status: {}, bot_set_token: "corvane_bot", bot_start: null, bot_pairing_code: { code: "012345", expiresAt: 1 }, bot_remove_user: null },
      {},
    );
    const panel = page.getByTestId("bots-panel-telegram");
    await panel.waitFor();
    await page.getByText("Signed out · bots are free").waitFor();
    expect(await panel.getByTestId("bots-handle").innerText()).toBe("Not connected yet");
    await panel.getByText("Finish the steps to turn it on").waitFor();
    await panel.getByTestId("bots-no-engine").getByText("Ann has no ready engine.").waitFor();
    expect(await page.getByTestId("bots-pair-generate").isDisabled()).toBe(true);

    // The switch does nothing before the token is stored.
    await panel.getByRole("switch", { name: "Start bot" }).click();
    expect(await args_of(calls, "bot_start")).toEqual([]);

    const verify = page.getByTestId("bots-token-verify");
    expect(await verify.isDisabled()).toBe(true);
    await page.getByTestId("bots-token-input").fill("  123:abc  ");
    await verify.click();
    await page.getByText("Connected as corvane_bot").waitFor();
    expect(await args_of(calls, "bot_set_token")).toEqual([{ platform: "telegram", token: "  123:abc  " }]);
  });

  it("shows the running bot, its error, the pairing command and the paired accounts", async () => {
    const { page, calls, emit } = await open_bots({
      config_get: READY_CONFIG,
      agents_list: OPENAI_AGENTS,
      secret_status: { "telegram-bot-token": true },
      bot_status: [{ platform: "telegram", running: false, username: null, error: null }],
      bot_start: null,
      bot_stop: null,
      bot_pairing_code: { code: "012345", expiresAt: 1 },
      bot_remove_user: null,
    });
    const panel = page.getByTestId("bots-panel-telegram");
    await panel.getByTestId("bots-token-verified").waitFor();
    await panel.getByText("Finish the steps to turn it on").waitFor({ state: "detached" });
    await panel.getByRole("switch", { name: "Start bot" }).click();
    expect(await args_of(calls, "bot_start")).toEqual([{ platform: "telegram" }]);
    expect(await panel.getByTestId("bots-state").innerText()).toBe("Stopped");

    await emit("gateway-status", { platform: "telegram", running: true, username: "corvane_bot", error: null });
    await panel.getByRole("switch", { name: "Stop bot" }).waitFor();
    expect(await panel.getByTestId("bots-handle").innerText()).toBe("@corvane_bot");
    expect(await page.getByTestId("bots-tab-telegram").locator(".bots-dot.on").count()).toBe(1);

    await page.getByTestId("bots-pair-generate").click();
    expect(await page.getByTestId("bots-pair-command").innerText()).toBe("/pair 012345");
    await page.getByText("Valid for 10 minutes").waitFor();

    await emit("gateway-paired", { platform: "telegram", user: "@ada" });
    await page.getByText("Paired @ada").waitFor();

    await emit("gateway-status", { platform: "telegram", running: false, username: "corvane_bot", error: "This bot is connected somewhere else (a webhook or another program). Stop it there first." });
    await panel.getByTestId("bots-error").waitFor();
    await panel.getByRole("switch", { name: "Start bot" }).waitFor();
    await page.screenshot({ path: RESULTS + "bots-telegram.png" });

    await page.getByTestId("bots-tab-slack").click();
    const slack = page.getByTestId("bots-panel-slack");
    await slack.getByText("Commands: !new, !stop, !approve, !deny, !status").waitFor();
    await slack.getByText("Finish the steps to turn it on").waitFor();
    await page.getByRole("tab", { name: /WhatsApp/ }).click();
    await page.getByTestId("bots-whatsapp").waitFor();
  });

  it("lists the paired accounts of the platform and removes one", async () => {
    const { page, calls } = await open_bots({
      config_get: READY_CONFIG,
      secret_status: { "telegram-bot-token": true },
      bot_allowed: [
        { platform: "telegram", userId: "5", display: "@ada", addedAt: 1 },
        { platform: "discord", userId: "9", display: "", addedAt: 2 },
      ],
      bot_remove_user: null,
    });
    const panel = page.getByTestId("bots-panel-telegram");
    await panel.getByText("@ada").waitFor();
    expect(await panel.getByTestId("bots-count").innerText()).toBe("1");
    await panel.getByText("@ada").hover();
    await panel.getByRole("button", { name: "Remove" }).click();
    expect(await args_of(calls, "bot_remove_user")).toEqual([{ platform: "telegram", userId: "5" }]);
    await page.getByTestId("bots-tab-discord").click();
    await page.getByTestId("bots-panel-discord").getByText("9", { exact: true }).waitFor();
  });
  it("shows the Discord and Slack bots as their statuses report them, with Slack's ! commands", async () => {
    const { page, calls, emit } = await open_bots({
      config_get: { ...READY_CONFIG, slack: { enabled: false, engine: "openai", workdir: null, account: null, agentId: null } },
      agents_list: OPENAI_AGENTS,
      secret_status: { "discord-bot-token": true, "slack-bot-token": true, "slack-app-token": true },
      bot_status: [
        { platform: "telegram", running: false, username: null, error: null },
        { platform: "discord", running: true, username: "corvane_discord", error: null },
        { platform: "slack", running: false, username: null, error: null },
      ],
      bot_start: null,
      bot_stop: null,
      bot_pairing_code: { code: "012345", expiresAt: 1 },
    });
    await page.getByTestId("bots-tab-discord").click();
    const discord = page.getByTestId("bots-panel-discord");
    await discord.getByRole("switch", { name: "Stop bot" }).waitFor();
    expect(await discord.getByTestId("bots-handle").innerText()).toBe("@corvane_discord");
    expect(await discord.getByTestId("bots-state").innerText()).toBe("Running");
    await page.getByTestId("bots-pair-generate").click();
    expect(await page.getByTestId("bots-pair-command").innerText()).toBe("/pair 012345");
    await emit("gateway-status", { platform: "discord", running: false, username: "corvane_discord", error: "Discord rejected the bot token" });
    await discord.getByTestId("bots-error").getByText("Discord rejected the bot token").waitFor();
    await discord.getByRole("switch", { name: "Start bot" }).waitFor();

    await page.getByTestId("bots-tab-slack").click();
    const slack = page.getByTestId("bots-panel-slack");
    await slack.getByText("Finish the steps to turn it on").waitFor({ state: "detached" });
    await slack.getByRole("switch", { name: "Start bot" }).click();
    expect(await args_of(calls, "bot_start")).toEqual([{ platform: "slack" }]);
    await emit("gateway-status", { platform: "slack", running: true, username: "corvane", error: null });
    await slack.getByRole("switch", { name: "Stop bot" }).waitFor();
    expect(await slack.getByTestId("bots-handle").innerText()).toBe("@corvane");
    expect(await page.getByTestId("bots-tab-slack").locator(".bots-dot.on").count()).toBe(1);
    await slack.getByText("Commands: !new, !stop, !approve, !deny, !status").waitFor();
    await page.getByTestId("bots-pair-generate").click();
    expect(await page.getByTestId("bots-pair-command").innerText()).toBe("!pair 012345");
    await emit("gateway-status", { platform: "slack", running: false, username: "corvane", error: "Socket Mode is turned off for this Slack app. Turn it on in the app settings" });
    await slack.getByTestId("bots-error").getByText("Socket Mode is turned off for this Slack app. Turn it on in the app settings").waitFor();
    await page.screenshot({ path: RESULTS + "bots-slack.png" });
  });
});
