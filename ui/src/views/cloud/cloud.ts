// The Cloud screen's rules: state badges, usage shares, which bots are here and which in the cloud, the
// activity list's length, and waiting for a cloud operation by polling the status.
import type { BadgeTone } from "../../components/Panel";

export const MOVABLE_BOTS = ["telegram", "discord"] as const;
export const POLL_MS = 5000;
export const WAIT_LIMIT_MS = 600_000;
export const OP_PAUSE_MS = 3000;
export const MAX_LOG_LINES = 500;

export interface CloudOp {
  id: string;
  status: string;
  error?: string | null;
}
export interface CloudBot {
  platform: string;
  fingerprint: string;
  location: string;
}
export interface CloudStatus {
  server: any;
  localBots: Record<string, string>;
}
export interface LogLine {
  seq: number;
  at: string;
  level: string;
  text: string;
}
export interface Selection {
  config: boolean;
  memories: boolean;
  skills: boolean;
  schedules: boolean;
  bots: boolean;
  secrets: boolean;
  sessions: boolean;
}

export const START_SELECTION: Selection = {
  config: true,
  memories: true,
  skills: true,
  schedules: true,
  bots: true,
  secrets: true,
  sessions: false,
};

const TONES: Record<string, BadgeTone> = {
  provisioning: "accent",
  running: "ok",
  stopped: "neutral",
  past_due: "accent",
  suspended_billing: "danger",
  suspended_abuse: "danger",
  stopped_grace: "danger",
};

export function state_tone(state: string): BadgeTone {
  return TONES[state] ?? (state.startsWith("suspended") ? "danger" : "neutral");
}

// The movable bots with a token on this computer, telegram first.
export function local_bots(status: CloudStatus | null): string[] {
  return MOVABLE_BOTS.filter((p) => !!status?.localBots?.[p]);
}

// Whether the service runs this computer's bot of that platform in the cloud.
export function bot_in_cloud(status: CloudStatus | null, platform: string): boolean {
  const fingerprint = status?.localBots?.[platform];
  const bots: CloudBot[] = Array.isArray(status?.server?.bots) ? status!.server.bots : [];
  return !!fingerprint && bots.some((b) => b.platform === platform && b.fingerprint === fingerprint && b.location === "cloud");
}

// The move's bot switches start on for every local bot not already in the cloud.
export function initial_bot_switches(status: CloudStatus | null): Record<string, boolean> {
  const out: Record<string, boolean> = {};
  for (const p of local_bots(status)) out[p] = !bot_in_cloud(status, p);
  return out;
}

// The bar of a usage: red from 90 %.
export function usage_danger(share: number): boolean {
  return share >= 90;
}

// New activity lines after the old, keeping the newest 500.
export function logs_append(lines: LogLine[], incoming: LogLine[]): LogLine[] {
  const all = lines.concat(incoming);
  return all.length > MAX_LOG_LINES ? all.slice(all.length - MAX_LOG_LINES) : all;
}

export class CloudOpError extends Error {
  code: string;
  constructor(message: string, code: string) {
    super(message);
    this.code = code;
  }
}

export interface WaitDeps {
  status: () => Promise<CloudStatus>;
  now: () => number;
  sleep: (ms: number) => Promise<void>;
}

// Polls the status until the operation is "done" (resolves), "error" (CLOUD_OP_FAILED) or ten minutes
// have passed (CLOUD_OP_TIMEOUT). A failed status fetch fails the wait with its error. A move or an
// export always starts an operation: an answer whose `opId` is missing, empty or not text leaves nothing to
// wait for and nothing to tell that it finished, so it fails (CLOUD_OP_MISSING) rather than report a
// success nobody saw. Only a bot's placement may need no operation (`optional`): it resolves at once.
export async function op_wait(id: unknown, deps: WaitDeps, optional = false): Promise<void> {
  if (typeof id !== "string" || id === "") {
    if (optional && (id === undefined || id === null)) return;
    throw new CloudOpError("The cloud did not name the step to wait for", "CLOUD_OP_MISSING");
  }
  const deadline = deps.now() + WAIT_LIMIT_MS;
  for (;;) {
    const status = await deps.status();
    const ops: CloudOp[] = Array.isArray(status?.server?.instance?.ops) ? status.server.instance.ops : [];
    const op = ops.find((o) => o.id === id);
    if (op?.status === "done") return;
    if (op?.status === "error")
      throw new CloudOpError(op.error || "The cloud agent could not finish this step", "CLOUD_OP_FAILED");
    if (deps.now() > deadline) throw new CloudOpError("The cloud agent did not answer in time", "CLOUD_OP_TIMEOUT");
    await deps.sleep(OP_PAUSE_MS);
  }
}

// The system's IANA time zone, or "UTC" when none is known.
export function system_timezone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
  } catch {
    return "UTC";
  }
}

// What a pull-back brought here, counted in the locale's plural forms and listed the locale's way; only
// what came is named, and a pull-back that brought nothing says so.
const PULLED: [string, string][] = [
  ["memories", "memoriesAdded"],
  ["skills", "skillsWritten"],
  ["schedules", "schedules"],
  ["agents", "agents"],
  ["conversations", "sessions"],
  ["messages", "messagesAdded"],
];

export function pulled_text(
  answer: unknown,
  t: (key: string, values?: Record<string, unknown>) => string,
  tCount: (key: string, count: number) => string,
  intl_locale: string,
): string {
  const counts = (answer ?? {}) as Record<string, unknown>;
  const parts = PULLED.flatMap(([kind, field]) => {
    const n = counts[field];
    return typeof n === "number" && Number.isFinite(n) && n > 0 ? [tCount(`tallies.${kind}`, n)] : [];
  });
  if (parts.length === 0) return t("tallies.pulledNothing");
  return t("tallies.pulled", { list: new Intl.ListFormat(intl_locale, { type: "conjunction" }).format(parts) });
}
