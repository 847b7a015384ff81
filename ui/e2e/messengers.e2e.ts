import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { args_of, default_answers, open, RESULTS, start, type Harness, type MockConfig } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

const NOT_INSTALLED = { installed: false, version: null, installing: false, account: null };

async function open_tab(tab: string, answers: Record<string, unknown>, extra: Partial<MockConfig> = {}) {
  const opened = await open(h, {
    answers: { ...default_answers(), signal_status: NOT_INSTALLED, bot_allowed: [], bot_clear_token: null, ...answers },
    ...extra,
  });
  await opened.page.getByRole("navigation", { name: "Menu" }).getByRole("button", { name: "Bots" }).click();
  await opened.page.getByTestId(`bots-tab-${tab}`).click();
  await opened.page.getByTestId(`bots-panel-${tab}`).waitFor();
  return opened;
}

const release = (page: any, cmd: string) => page.evaluate((c: string) => (window as any).__release(c), cmd);

describe("the Slack, Signal and e-mail set-up steps", () => {
  it("Slack: opens the app manifest, verifies both tokens, then shows the verified row", async () => {
    const { page, calls } = await open_tab("slack", { slack_set_tokens: "Corvane · Acme", secret_status: {} });
    const panel = page.getByTestId("bots-panel-slack");
    await panel.getByTestId("slack-create").click();
    const opened = (await args_of(calls, "plugin:opener|open_url"))[0].url as string;
    expect(opened.startsWith("https://api.slack.com/apps?new_app=1&manifest_json=")).toBe(true);
    const manifest = JSON.parse(decodeURIComponent(opened.split("manifest_json=")[1]));
    expect(manifest.settings.socket_mode_enabled).toBe(true);
    expect(manifest.settings.interactivity.is_enabled).toBe(false);
    expect(manifest.features.app_home.messages_tab_read_only_enabled).toBe(false);
    expect(manifest.settings.event_subscriptions.bot_events).toEqual(["app_mention", "message.im"]);

    const verify = panel.getByTestId("slack-verify");
    await panel.getByTestId("slack-bot-token").fill("xoxb-1");
    expect(await verify.isDisabled()).toBe(true);
    await panel.getByTestId("slack-app-token").fill(" xapp-2 ");
    await verify.click();
    await page.getByText("Connected as Corvane · Acme").waitFor();
    expect(await args_of(calls, "slack_set_tokens")).toEqual([{ botToken: "xoxb-1", appToken: " xapp-2 " }]);
    expect((await calls()).filter((c) => c.cmd === "secret_status").length).toBeGreaterThan(1);
  });

  it("Slack: a stored pair shows the verified row whose Change clears it", async () => {
    const { page, calls } = await open_tab("slack", { secret_status: { "slack-bot-token": true, "slack-app-token": true } });
    const row = page.getByTestId("bots-panel-slack").getByTestId("bots-token-verified");
    await row.getByText("••••••••••••••••").waitFor();
    await row.getByText("Verified").waitFor();
    await row.getByRole("button", { name: "Change" }).click();
    await page.waitForFunction(() => (window as any).__calls.some((c: any) => c.cmd === "bot_clear_token"));
    expect(await args_of(calls, "bot_clear_token")).toEqual([{ platform: "slack" }]);
  });

  it("Signal: installs with progress events, the bar at 5 % without a percentage", async () => {
    const { page, calls, emit } = await open_tab(
      "signal",
      {
        signal_install: "0.13.12",
        signal_link_start: "sgnl://linkdevice?uuid=abc&pub_key=xyz",
        signal_link_finish: { account: "+15550000001" },
        signal_unlink: null,
      },
      { held: ["signal_install", "signal_link_finish"] },
    );
    const panel = page.getByTestId("bots-panel-signal");
    expect(await panel.getByTestId("signal-link").isDisabled()).toBe(true);
    await panel.getByTestId("signal-install").click();
    await panel.getByText("Installing…").waitFor();

    await emit("signal-setup", { stage: "signal", percent: null, text: "signal-cli 3 MB" });
    await panel.getByText("Downloading signal-cli").waitFor();
    expect(await panel.getByTestId("signal-bar").getAttribute("style")).toContain("width: 5%");
    expect(await panel.getByTestId("signal-progress").innerText()).not.toContain("%");
    await emit("signal-setup", { stage: "signal", percent: 42, text: "signal-cli 30 MB" });
    await panel.getByText("Downloading signal-cli 42%").waitFor();
    expect(await panel.getByTestId("signal-bar").getAttribute("style")).toContain("width: 42%");
    await emit("signal-setup", { stage: "extract", percent: null, text: "signal-cli" });
    await panel.getByText("Unpacking").waitFor();

    // The installation ends: the progress goes and the command answers with the version.
    await emit("signal-setup", { stage: "done", percent: 100, text: "0.13.12" });
    await release(page, "signal_install");
    await page.getByText("signal-cli 0.13.12 installed").first().waitFor();
    expect((await calls()).filter((c) => c.cmd === "signal_status").length).toBeGreaterThanOrEqual(2);
  });

  it("Signal: the link code is drawn as a QR image until the phone has scanned it", async () => {
    const installed = { installed: true, version: "0.13.12", installing: false, account: null };
    const { page, calls } = await open_tab(
      "signal",
      {
        signal_status: installed,
        signal_link_start: "sgnl://linkdevice?uuid=abc&pub_key=xyz",
        signal_link_finish: { account: "+15550000001" },
        bot_status: [{ platform: "signal", running: true, username: "+15550000001", error: null }],
      },
      { held: ["signal_link_finish"] },
    );
    const panel = page.getByTestId("bots-panel-signal");
    await panel.getByTestId("signal-installed").waitFor();
    expect(await panel.getByTestId("signal-update").isDisabled()).toBe(true);
    await panel.getByTestId("signal-link").click();
    const qr = panel.getByRole("img", { name: "Signal link code" });
    await qr.waitFor();
    await panel.getByText("Scan this with Signal on your phone. Waiting…").waitFor();
    const src = (await qr.getAttribute("src")) ?? "";
    expect(src.startsWith("data:image/png;base64,")).toBe(true);
    const size = await qr.evaluate((img: HTMLImageElement) => [img.naturalWidth, img.naturalHeight]);
    expect(size).toEqual([240, 240]);
    // The image is dark on white: its corner is white.
    const corner = await qr.evaluate((img: HTMLImageElement) => {
      const canvas = document.createElement("canvas");
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const ctx = canvas.getContext("2d")!;
      ctx.drawImage(img, 0, 0);
      return Array.from(ctx.getImageData(1, 1, 1, 1).data);
    });
    expect(corner).toEqual([255, 255, 255, 255]);
    await page.screenshot({ path: RESULTS + "bots-signal-qr.png" });
    expect(await args_of(calls, "signal_link_finish")).toEqual([{ uri: "sgnl://linkdevice?uuid=abc&pub_key=xyz" }]);
    await release(page, "signal_link_finish");
    await page.getByText("Linked to +15550000001").first().waitFor();
    await qr.waitFor({ state: "detached" });
  });

  it("Signal: a linked account shows its badge and unlinks", async () => {
    const { page, calls } = await open_tab("signal", {
      signal_status: { installed: true, version: "0.13.12", installing: false, account: "+15550000001" },
      signal_unlink: null,
    });
    const panel = page.getByTestId("bots-panel-signal");
    await panel.getByTestId("signal-linked").getByText("Linked to +15550000001").waitFor();
    await panel.getByTestId("signal-unlink").click();
    await page.getByText('Unlinked. Also remove "Corvane" from Linked devices on your phone.').waitFor();
    expect(await args_of(calls, "signal_unlink")).toEqual([{}]);
  });

  it("E-mail: detects the provider, refuses Outlook and saves a preset or a custom server", async () => {
    const { page, calls } = await open_tab("email", {
      email_set_account: "agent@example.org",
      config_get: { closeToTray: true, soul: "" },
    });
    const panel = page.getByTestId("bots-panel-email");
    const provider = panel.getByTestId("email-provider");
    expect(await provider.inputValue()).toBe("gmail");
    const address = panel.getByTestId("email-address");
    const verify = panel.getByTestId("email-verify");

    await address.fill("ada@me.com");
    expect(await provider.inputValue()).toBe("icloud");
    await panel.getByText("Open your Apple Account, go to Sign-In and Security > App-Specific Passwords, create one and copy it.").waitFor();

    await address.fill("ada@hotmail.com");
    await panel.getByTestId("email-outlook").waitFor();
    expect(await provider.inputValue()).toBe("icloud");
    await panel.getByTestId("email-password").fill("secret");
    expect(await verify.isDisabled()).toBe(true);

    await address.fill("ada@fastmail.com");
    await panel.getByTestId("email-outlook").waitFor({ state: "detached" });
    expect(await provider.inputValue()).toBe("fastmail");
    await verify.click();
    await page.getByText("Signed in as agent@example.org").waitFor();
    expect(await args_of(calls, "email_set_account")).toEqual([
      {
        server: { address: "ada@fastmail.com", username: "", imapHost: "imap.fastmail.com", imapPort: 993, smtpHost: "smtp.fastmail.com", smtpPort: 465 },
        password: "secret",
      },
    ]);
    expect(await panel.getByTestId("email-password").inputValue()).toBe("");

    await address.fill("me@example.org");
    await provider.selectOption("other");
    await panel.getByTestId("email-imap").fill("mail.example.org");
    await panel.getByTestId("email-smtp").fill("mail.example.org");
    await panel.getByTestId("email-smtp-port").fill("587");
    await panel.getByTestId("email-password").fill("pw");
    await verify.click();
    await page.waitForFunction(() => (window as any).__calls.filter((c: any) => c.cmd === "email_set_account").length === 2);
    expect((await args_of(calls, "email_set_account"))[1]).toEqual({
      server: { address: "me@example.org", username: "", imapHost: "mail.example.org", imapPort: 993, smtpHost: "mail.example.org", smtpPort: 587 },
      password: "pw",
    });
  });

  it("E-mail: a stored mailbox shows its address in the verified row", async () => {
    const { page } = await open_tab("email", {
      secret_status: { "email-password": true },
      config_get: { closeToTray: true, soul: "", emailServer: { address: "agent@example.org", username: "", imapHost: "h", imapPort: 993, smtpHost: "h", smtpPort: 465 } },
    });
    const row = page.getByTestId("bots-panel-email").getByTestId("email-verified");
    await row.getByText("agent@example.org").waitFor();
    await row.getByText("Verified").waitFor();
  });
});

describe("a failed set-up check", () => {
  const REFUSED = { message: "Slack rejected the token", code: "INVALID_BOT_TOKEN", status: 400, details: null };
  const UNREACHED = { message: "Could not resolve host: api.telegram.org", code: "NETWORK_ERROR", status: 503, details: null };
  // Each form, its failing command and failure, how to fill it, and its button.
  const forms: [string, string, unknown, (page: any) => Promise<void>, string, string][] = [
    ["slack", "slack_set_tokens", REFUSED, async (p) => {
      await p.getByTestId("slack-bot-token").fill("xoxb-1");
      await p.getByTestId("slack-app-token").fill("xapp-2");
    }, "slack-verify", "That bot token did not work."],
    ["email", "email_set_account", { message: "The server refused the password", code: "INVALID_CREDENTIALS", status: 401, details: null }, async (p) => {
      await p.getByTestId("email-address").fill("me@gmail.com");
      await p.getByTestId("email-password").fill("secret");
    }, "email-verify", "Wrong email or password."],
    ["telegram", "bot_set_token", UNREACHED, (p) => p.getByTestId("bots-token-input").fill("123:abc"), "bots-token-verify", "Network error. Check your connection."],
    ["discord", "bot_set_token", UNREACHED, (p) => p.getByTestId("bots-token-input").fill("abc"), "bots-token-verify", "Network error. Check your connection."],
  ];
  it.each(forms)("%s: is said once, at the form, and leaves its button in sight at 940x620", async (tab, cmd, failure, fill, button, text) => {
    const { page } = await open_tab(tab, { secret_status: {} }, { failures: { [cmd]: failure } });
    await page.setViewportSize({ width: 940, height: 620 });
    const panel = page.getByTestId(`bots-panel-${tab}`);
    await fill(page);
    await panel.getByTestId(button).click();
    const note = panel.getByTestId("field-error");
    await note.waitFor();
    expect(await note.innerText()).toContain(text);
    expect(await page.locator(".toast").count()).toBe(0);
    // Nothing lies over the button: the point at its middle is the button's own.
    const covered = await panel.getByTestId(button).evaluate((el) => {
      const r = el.getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return !(top && el.contains(top));
    });
    expect(covered).toBe(false);
    await page.screenshot({ path: RESULTS + `setup-failure-${tab}-940x620.png` });
    await page.context().close();
  });
});
