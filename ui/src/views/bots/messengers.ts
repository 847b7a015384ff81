// The pure rules of the Slack, Signal and e-mail set-up steps: the Slack app manifest and its creation
// address, the mail-provider presets and the detection of a provider from an address, the mailbox record
// sent to the back end, and the Signal install progress as shown.

// The Slack app every user creates: Socket Mode, a writable Messages tab, mentions and direct messages.
export const SLACK_MANIFEST = {
  display_information: { name: "Corvane", description: "Your personal agent, running on your own computer" },
  features: {
    app_home: { home_tab_enabled: false, messages_tab_enabled: true, messages_tab_read_only_enabled: false },
    bot_user: { display_name: "Corvane", always_online: false },
  },
  oauth_config: {
    scopes: { bot: ["app_mentions:read", "chat:write", "im:history", "im:read", "im:write", "users:read"] },
  },
  settings: {
    event_subscriptions: { bot_events: ["app_mention", "message.im"] },
    interactivity: { is_enabled: false },
    org_deploy_enabled: false,
    socket_mode_enabled: true,
    token_rotation_enabled: false,
  },
};

export const SLACK_APPS_URL = "https://api.slack.com/apps";

// Slack's app-creation page with the manifest filled in.
export function slack_create_url(): string {
  return `${SLACK_APPS_URL}?new_app=1&manifest_json=${encodeURIComponent(JSON.stringify(SLACK_MANIFEST))}`;
}

export const MAIL_PROVIDERS = ["gmail", "icloud", "yahoo", "fastmail", "other"] as const;
export type MailProvider = (typeof MAIL_PROVIDERS)[number];

export interface MailPreset {
  imapHost: string;
  imapPort: number;
  smtpHost: string;
  smtpPort: number;
  appPasswordUrl: string;
}

export const MAIL_PRESETS: Record<Exclude<MailProvider, "other">, MailPreset> = {
  gmail: { imapHost: "imap.gmail.com", imapPort: 993, smtpHost: "smtp.gmail.com", smtpPort: 465, appPasswordUrl: "https://myaccount.google.com/apppasswords" },
  icloud: { imapHost: "imap.mail.me.com", imapPort: 993, smtpHost: "smtp.mail.me.com", smtpPort: 587, appPasswordUrl: "https://account.apple.com/account/manage" },
  yahoo: { imapHost: "imap.mail.yahoo.com", imapPort: 993, smtpHost: "smtp.mail.yahoo.com", smtpPort: 465, appPasswordUrl: "https://login.yahoo.com/account/security" },
  fastmail: { imapHost: "imap.fastmail.com", imapPort: 993, smtpHost: "smtp.fastmail.com", smtpPort: 465, appPasswordUrl: "https://app.fastmail.com/settings/security/apps" },
};

const GOOGLE_DOMAINS = ["gmail.com", "googlemail.com"];
const ICLOUD_DOMAINS = ["icloud.com", "me.com", "mac.com"];
const MICROSOFT_NAMES = ["outlook", "hotmail", "live", "msn"];

// The provider an address belongs to: a preset, "outlook" (which cannot sign in with a password), or null.
export function detect_provider(address: string): MailProvider | "outlook" | null {
  const lower = address.trim().toLowerCase();
  const at = lower.indexOf("@");
  if (at < 0) return null;
  const rest = lower.slice(at + 1);
  const next = rest.indexOf("@");
  const domain = next < 0 ? rest : rest.slice(0, next);
  if (!domain) return null;
  const first = domain.split(".")[0];
  if (GOOGLE_DOMAINS.includes(domain)) return "gmail";
  if (ICLOUD_DOMAINS.includes(domain)) return "icloud";
  if (first === "yahoo" || domain === "ymail.com") return "yahoo";
  if (first === "fastmail") return "fastmail";
  if (MICROSOFT_NAMES.includes(first)) return "outlook";
  return null;
}

export interface CustomServer {
  username: string;
  imapHost: string;
  imapPort: number;
  smtpHost: string;
  smtpPort: number;
}

export const CUSTOM_SERVER_START: CustomServer = { username: "", imapHost: "", imapPort: 993, smtpHost: "", smtpPort: 465 };

// The chosen provider, and whether the user picked it in the drop-down (the starting one is nobody's choice).
export interface ProviderChoice {
  provider: MailProvider;
  picked: boolean;
}

export const PROVIDER_START: ProviderChoice = { provider: "gmail", picked: false };

// The choice once an address was typed. The preset its domain belongs to; for a domain no preset knows, the
// provider the user picked, or else none: "other", whose servers the user names, so that no password
// leaves for servers the user did not choose. An Outlook address, or one without a domain yet, changes
// nothing.
export function provider_on_address(choice: ProviderChoice, address: string): ProviderChoice {
  const found = detect_provider(address);
  if (found === "outlook" || !/@[^@\s]/.test(address.trim())) return choice;
  if (found) return found === choice.provider ? choice : { provider: found, picked: false };
  return choice.picked ? choice : { provider: "other", picked: false };
}

// Whether the record names the servers: a preset does, "other" once both server names are filled in.
export function mailbox_servers_named(provider: MailProvider, custom: CustomServer): boolean {
  return provider !== "other" || (custom.imapHost.trim() !== "" && custom.smtpHost.trim() !== "");
}

// The mailbox record for email_set_account: the custom fields for "other", else the preset's servers. A
// preset the user picked for an address of another domain signs in with the whole address, written out as
// the sign-in name: that tells the back end the user chose those servers for it.
export function mailbox_record(provider: MailProvider, address: string, custom: CustomServer) {
  if (provider === "other") return { address, ...custom };
  const preset = MAIL_PRESETS[provider];
  const username = detect_provider(address) === provider ? "" : address.trim().toLowerCase();
  return { address, username, imapHost: preset.imapHost, imapPort: preset.imapPort, smtpHost: preset.smtpHost, smtpPort: preset.smtpPort };
}

export interface SignalStatus {
  installed: boolean;
  version: string | null;
  installing: boolean;
  account: string | null;
}

export interface SignalProgress {
  stage: string;
  percent?: number | null;
  text: string;
}

// The message key of the progress line: the stage of the latest event, or "installing" before any.
export function signal_stage_key(progress: SignalProgress | null): string {
  if (!progress) return "messengers.signalInstalling";
  if (progress.stage === "java" || progress.stage === "signal" || progress.stage === "extract") return `messengers.signalStage.${progress.stage}`;
  return "messengers.signalInstalling";
}

// How far the bar is filled: the event's percentage, or 5 % when none is known.
export function signal_bar_percent(progress: SignalProgress | null): number {
  return typeof progress?.percent === "number" ? progress.percent : 5;
}
