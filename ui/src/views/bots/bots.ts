// What the Bots screen knows of each platform, and the pure rules of its panel: when a platform is ready
// to start, which agent answers, the pairing command, the username as shown.
import type { AppConfig, GatewayStatus } from "../../store/types";

export const PLATFORMS = ["telegram", "discord", "slack", "signal", "email"] as const;
export type Platform = (typeof PLATFORMS)[number];

export interface PlatformInfo {
  label: string; // message key of the tab
  setupSteps: number; // numbered set-up steps before the common ones
  hint: string; // message key under the agent step
  pairBody: string; // message key of the pairing text
  prefix: "/" | "!";
}

export const PLATFORM_INFO: Record<Platform, PlatformInfo> = {
  telegram: { label: "bots.telegram", setupSteps: 2, hint: "bots.groupHint", pairBody: "bots.pairBody", prefix: "/" },
  discord: { label: "bots.discord", setupSteps: 2, hint: "bots.discordInvite", pairBody: "bots.pairBody", prefix: "/" },
  slack: { label: "bots.slack", setupSteps: 3, hint: "messengers.slackHint", pairBody: "messengers.slackPairBody", prefix: "!" },
  signal: { label: "bots.signal", setupSteps: 2, hint: "messengers.signalHint", pairBody: "messengers.signalPairBody", prefix: "/" },
  email: { label: "bots.email", setupSteps: 2, hint: "messengers.emailHint", pairBody: "messengers.emailPairBody", prefix: "/" },
};

// Addresses of the two creation pages the Telegram and Discord steps open.
export const BOT_FATHER_URL = "https://t.me/BotFather";
export const DISCORD_PORTAL_URL = "https://discord.com/developers/applications";

export interface SignalState {
  installed: boolean;
  account: string | null;
}

// Whether the platform's own set-up is done, so that its bot may be started.
export function ready_for_start(
  platform: Platform,
  secrets: Record<string, boolean>,
  config: AppConfig | null,
  signal: SignalState | null,
): boolean {
  switch (platform) {
    case "telegram":
    case "discord":
      return !!secrets[`${platform}-bot-token`];
    case "slack":
      return !!secrets["slack-bot-token"] && !!secrets["slack-app-token"];
    case "signal":
      return !!signal?.installed && !!signal.account;
    case "email":
      return !!secrets["email-password"] && !!(config as any)?.emailServer?.address;
  }
}

// The agent of the platform's settings, else the first agent; null without agents.
export function answering_agent<A extends { id: string }>(platform: Platform, config: AppConfig | null, agents: A[]): A | null {
  const id = (config as any)?.[platform]?.agentId as string | undefined | null;
  return agents.find((a) => a.id === id) ?? agents[0] ?? null;
}

// The settings document with the platform's agent changed; null when it has no entry for the platform.
export function with_bot_agent(config: AppConfig | null, platform: Platform, agentId: string): AppConfig | null {
  const bot = (config as any)?.[platform];
  if (!config || !bot || typeof bot !== "object") return null;
  return { ...config, [platform]: { ...bot, agentId } } as AppConfig;
}

// "/pair 012345", or "!pair 012345" on Slack.
export function pair_command(platform: Platform, code: string): string {
  return `${PLATFORM_INFO[platform].prefix}pair ${code}`;
}

// The bot's name as shown: an address stays as it is, a handle gets "@".
export function shown_username(platform: Platform, username: string | null): string | null {
  if (!username) return null;
  return platform === "email" ? username : `@${username}`;
}

export function status_of(list: GatewayStatus[], platform: Platform): GatewayStatus {
  return list.find((s) => s.platform === platform) ?? { platform, running: false, username: null, error: null };
}

export interface StepState {
  done: boolean;
  active: boolean;
}

// The two common steps after the platform's own: choosing the agent and starting, then pairing.
export function common_steps(ready: boolean, running: boolean, pairedCount: number): { start: StepState; pair: StepState } {
  return {
    start: { done: running, active: ready && !running },
    pair: { done: pairedCount > 0, active: running && pairedCount === 0 },
  };
}
