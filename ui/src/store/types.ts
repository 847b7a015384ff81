// Records the interface reads from the back end, reduced to the fields the shell and the screens use.
// Anything else the back end sends passes through untouched.

export type Json = unknown;

export interface AppInfo {
  version: string;
  os?: string;
  dataDir: string;
  workspace: string;
  // False when the desktop shows no tray icon: closing the window then quits.
  trayShown?: boolean;
}

// The settings document: the interface only ever sends it whole, with a change merged over the copy
// the back end last gave.
export type AppConfig = Record<string, any>;

export interface Session {
  id: string;
  title: string;
  agentId: string | null;
  origin: string;
  updatedAt: number;
  workdir: string | null;
  permissionMode: string | null;
  [key: string]: unknown;
}

export interface Agent {
  id: string;
  name: string;
  description: string;
  instructions: string;
  color: string;
  priority: string[];
  permissionMode: string;
  workdir: string | null;
  updatedAt: number;
  [key: string]: unknown;
}

export interface User {
  id: string;
  email: string;
  name: string;
  profileImageThumbnail?: string | null;
}

export interface GatewayStatus {
  platform: string;
  running: boolean;
  username: string | null;
  error: string | null;
}

export interface Usage {
  inputTokens: number;
  outputTokens: number;
  credits: number | null;
  costUsd: number | null;
}

export interface StoredMessage {
  id: string | number;
  role: string;
  content: string;
  payload: unknown;
  agentId: string | null;
  createdAt: number;
}

// A session's messages read again: `messages` is null when they are still those of the answer whose
// `tag` the page named.
export interface MessagesRead {
  tag: string;
  messages: StoredMessage[] | null;
}

// One step of a run as "agent-event" carries it, tagged by `type`.
export interface AgentStep {
  type: string;
  [key: string]: any;
}

export interface AgentEventPayload {
  sessionId: string;
  event: AgentStep;
}

export type DialogOptions = Record<string, unknown>;
