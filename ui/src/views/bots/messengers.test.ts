import { describe, expect, it } from "vitest";
import {
  CUSTOM_SERVER_START,
  PROVIDER_START,
  detect_provider,
  mailbox_record,
  mailbox_servers_named,
  provider_on_address,
  signal_bar_percent,
  signal_stage_key,
  slack_create_url,
  type MailProvider,
  type ProviderChoice,
} from "./messengers";

describe("the messenger set-up rules", () => {
  it("passes the whole Slack manifest as one query component", () => {
    const url = new URL(slack_create_url());
    expect(url.origin + url.pathname).toBe("https://api.slack.com/apps");
    expect(url.searchParams.get("new_app")).toBe("1");
    const raw = slack_create_url().split("manifest_json=")[1];
    expect(raw).not.toMatch(/[{}":,\s]/);
    const manifest = JSON.parse(decodeURIComponent(raw));
    expect(Object.keys(manifest)).toEqual(["display_information", "features", "oauth_config", "settings"]);
    expect(manifest.settings).toEqual({
      event_subscriptions: { bot_events: ["app_mention", "message.im"] },
      interactivity: { is_enabled: false },
      org_deploy_enabled: false,
      socket_mode_enabled: true,
      token_rotation_enabled: false,
    });
    expect(manifest.features.app_home).toEqual({ home_tab_enabled: false, messages_tab_enabled: true, messages_tab_read_only_enabled: false });
    expect(manifest.oauth_config.scopes.bot).toEqual(["app_mentions:read", "chat:write", "im:history", "im:read", "im:write", "users:read"]);
    expect(decodeURIComponent(raw)).toBe(JSON.stringify(manifest));
  });

  it("detects the provider from the domain of a typed address", () => {
    const cases: [string, string | null][] = [
      ["Ada@Gmail.com", "gmail"],
      ["  ada@googlemail.com ", "gmail"],
      ["ada@gmail.com.evil", null],
      ["ada@me.com", "icloud"],
      ["ada@mac.com", "icloud"],
      ["ada@icloud.com", "icloud"],
      ["ada@yahoo.co.uk", "yahoo"],
      ["ada@ymail.com", "yahoo"],
      ["ada@fastmail.fm", "fastmail"],
      ["ada@outlook.com", "outlook"],
      ["ada@hotmail.de", "outlook"],
      ["ada@live.com", "outlook"],
      ["ada@msn.com", "outlook"],
      ["ada@example.org", null],
      ["ada@", null],
      ["ada", null],
      ["ada@gmail.com@other.org", "gmail"],
    ];
    for (const [address, want] of cases) expect(detect_provider(address), address).toBe(want);
  });

  it("builds the mailbox from a preset or from the custom fields", () => {
    expect(mailbox_record("icloud", "a@icloud.com", CUSTOM_SERVER_START)).toEqual({
      address: "a@icloud.com", username: "", imapHost: "imap.mail.me.com", imapPort: 993, smtpHost: "smtp.mail.me.com", smtpPort: 587,
    });
    expect(mailbox_record("other", "a@example.org", { ...CUSTOM_SERVER_START, imapHost: "mail.example.org", smtpHost: "smtp.example.org", smtpPort: 587 })).toEqual({
      address: "a@example.org", username: "", imapHost: "mail.example.org", imapPort: 993, smtpHost: "smtp.example.org", smtpPort: 587,
    });
  });

  // Each case: what the user does in order (a typed address, or a provider picked in the drop-down), the
  // provider then chosen, and the servers the password would go to on "Sign in and save".
  it("sends the password only to servers the user chose for the address", () => {
    const cases: [string, (string | { pick: MailProvider })[], MailProvider, string | null][] = [
      ["unknown domain from the start", ["me@example.org"], "other", null],
      ["typed letter by letter", ["m", "me", "me@", "me@e", "me@example.org"], "other", null],
      ["a detected preset, then another domain", ["me@gmail.com", "me@example.org"], "other", null],
      ["an upper-case unknown domain", ["ME@EXAMPLE.ORG "], "other", null],
      ["a detected preset", ["me@icloud.com"], "icloud", "imap.mail.me.com"],
      ["picked, then an unknown domain", [{ pick: "gmail" }, "me@example.org"], "gmail", "imap.gmail.com"],
      ["unknown domain, then picked", ["me@example.org", { pick: "fastmail" }], "fastmail", "imap.fastmail.com"],
      ["picked, overridden by detection, then unknown", [{ pick: "yahoo" }, "me@gmail.com", "me@example.org"], "other", null],
    ];
    for (const [name, steps, provider, imap] of cases) {
      let choice: ProviderChoice = PROVIDER_START;
      let typed = "";
      for (const step of steps) {
        if (typeof step === "string") {
          typed = step;
          choice = provider_on_address(choice, step);
        } else {
          choice = { provider: step.pick, picked: true };
        }
      }
      expect(choice.provider, name).toBe(provider);
      const named = mailbox_servers_named(choice.provider, CUSTOM_SERVER_START);
      expect(named ? mailbox_record(choice.provider, typed, CUSTOM_SERVER_START).imapHost : null, name).toBe(imap);
    }
  });

  it("writes out the sign-in name when a preset was picked for another domain's address", () => {
    expect(mailbox_record("gmail", " Me@Example.org", CUSTOM_SERVER_START).username).toBe("me@example.org");
    expect(mailbox_record("gmail", "me@gmail.com", CUSTOM_SERVER_START).username).toBe("");
    expect(mailbox_servers_named("other", { ...CUSTOM_SERVER_START, imapHost: "mail.example.org" })).toBe(false);
    expect(mailbox_servers_named("other", { ...CUSTOM_SERVER_START, imapHost: "mail.example.org", smtpHost: " mail.example.org" })).toBe(true);
  });

  it("shows the install progress by stage, the bar at 5 % without a percentage", () => {
    expect(signal_stage_key(null)).toBe("messengers.signalInstalling");
    expect(signal_stage_key({ stage: "signal", percent: 40, text: "" })).toBe("messengers.signalStage.signal");
    expect(signal_stage_key({ stage: "extract", percent: null, text: "" })).toBe("messengers.signalStage.extract");
    expect(signal_bar_percent({ stage: "signal", percent: null, text: "" })).toBe(5);
    expect(signal_bar_percent({ stage: "signal", text: "" })).toBe(5);
    expect(signal_bar_percent({ stage: "signal", percent: 0, text: "" })).toBe(0);
    expect(signal_bar_percent({ stage: "signal", percent: 73, text: "" })).toBe(73);
  });
});
