// Shared data of the browser tests: agents, an engine status in which the "openai" engine is ready, and
// the steps of a run that uses a tool behind an approval.
export const ANN = { id: "a1", name: "Ann", description: "Writes code", instructions: "", color: "teal", priority: ["openai"], permissionMode: "acceptEdits", workdir: null, sort: 0, createdAt: 1, updatedAt: 1 };
export const BOB = { id: "a2", name: "Bob", description: "Researches", instructions: "", color: "amber", priority: ["anthropic"], permissionMode: "ask", workdir: null, sort: 1, createdAt: 2, updatedAt: 2 };

export const OPENAI_READY = { closeToTray: true, providers: {}, openai: { baseUrl: "http://127.0.0.1:9/v1", model: "fake-model" } };

export const ENGINES = { claude: { installed: false, loggedIn: null }, codex: { installed: false, loggedIn: null }, anthropicKey: false, openaiKey: false, signedIn: false, providers: {} };

// A run as the turn reports it: the answering agent, a tool call that waits for approval, the reply.
export const TOOL_RUN = [
  { type: "speaker", agentId: "a1", name: "Ann" },
  { type: "text", text: "Let me look around first." },
  { type: "toolStart", id: "call-1", name: "shell", summary: "echo hello > hello.txt" },
  { type: "approval", tool: "shell", summary: "echo hello > hello.txt" },
  { type: "toolEnd", id: "call-1", output: "wrote hello.txt\nexit code 0", isError: false },
  { type: "text", text: "Hello! I wrote it:\n\n```diff\n--- a/hello.txt\n+++ b/hello.txt\n+hello\n```\nDone <b>here</b>." },
  { type: "usage", inputTokens: 1200, outputTokens: 340, credits: null, costUsd: 0.0123 },
];

export const session = (id: string, title: string, updatedAt: number, agentId = "a1", origin = "desktop") => ({
  id,
  title,
  engine: "openai",
  model: null,
  workdir: null,
  origin,
  originKey: null,
  externalId: null,
  permissionMode: "acceptEdits",
  createdAt: updatedAt,
  updatedAt,
  agentId,
});

export const message = (id: number, sessionId: string, role: string, content: string, payload: unknown = null, agentId: string | null = null) => ({
  id,
  sessionId,
  role,
  content,
  payload,
  createdAt: 1_700_000_000_000 + id,
  agentId,
});
