import { describe, expect, it } from "vitest";
import { create_command_client, type CommandClient } from "./commands";
import { normalize_error } from "./bridge";

type Row = [method: keyof CommandClient, args: unknown[], cmd: string, sent: Record<string, unknown>];

const SEL = { config: true, memories: true, skills: true, schedules: true, bots: true, secrets: true, sessions: false };

// Every method of the client: what the caller passes, and the command and argument object that go out.
const ROWS: Row[] = [
  ["appInfo", [], "app_info", {}],
  ["appBoot", [], "app_boot", {}],
  ["configGet", [], "config_get", {}],
  ["configSet", [{ a: 1 }], "config_set", { config: { a: 1 } }],
  ["secretStatus", [], "secret_status", {}],
  ["secretSet", ["k", "v "], "secret_set", { name: "k", value: "v " }],
  ["secretDelete", ["k"], "secret_delete", { name: "k" }],
  ["enginesStatus", [], "engines_status", {}],
  ["providerModels", ["groq"], "provider_models", { provider: "groq" }],
  ["cliSetup", ["claude", "login"], "cli_setup", { cli: "claude", step: "login" }],
  ["cliSetupInput", ["claude", "123"], "cli_setup_input", { cli: "claude", text: "123" }],
  ["cliSetupCancel", ["codex"], "cli_setup_cancel", { cli: "codex" }],
  ["sessions", [], "sessions_list", {}],
  ["sessionCreate", [{ agentId: "a" }], "session_create", { input: { agentId: "a" } }],
  ["sessionUpdate", ["s", { workdir: "" }], "session_update", { id: "s", input: { workdir: "" } }],
  ["sessionDelete", ["s"], "session_delete", { id: "s" }],
  ["messages", ["s", "t1"], "session_messages", { id: "s", known: "t1" }],
  ["search", ["q"], "session_search", { query: "q" }],
  ["send", ["s", "hi"], "run_send", { sessionId: "s", prompt: "hi", agents: [] }],
  ["cancel", ["s"], "run_cancel", { sessionId: "s" }],
  ["running", [], "run_list", {}],
  ["approvals", [], "approval_list", {}],
  ["answerApproval", ["ap", false], "approval_answer", { approvalId: "ap", approved: false }],
  ["agents", [], "agents_list", {}],
  ["agentSave", [null, { name: "A" }], "agent_save", { id: null, input: { name: "A" } }],
  ["agentDelete", ["a"], "agent_delete", { id: "a" }],
  ["agentReorder", [["b", "a"]], "agent_reorder", { ids: ["b", "a"] }],
  ["agentDocs", ["a"], "agent_docs", { id: "a" }],
  ["agentDocsAdd", ["a", ["/x"]], "agent_docs_add", { id: "a", paths: ["/x"] }],
  ["agentOpenFolder", ["a", "files"], "agent_open_folder", { id: "a", kind: "files" }],
  ["agentDocRemove", ["a", "knowledge", "n"], "agent_doc_remove", { id: "a", kind: "knowledge", name: "n" }],
  ["memories", [], "memories_list", {}],
  ["memorySave", ["user", "text"], "memory_save", { id: null, target: "user", content: "text" }],
  ["memoryDelete", ["m"], "memory_delete", { id: "m" }],
  ["skills", [], "skills_list", {}],
  ["skillGet", ["n"], "skill_get", { name: "n" }],
  ["skillSave", ["n", "d", "b"], "skill_save", { name: "n", description: "d", body: "b" }],
  ["skillDelete", ["n"], "skill_delete", { name: "n" }],
  ["gallerySkills", [{ q: "x" }], "gallery_skills", { q: "x", category: null, sort: null, cursor: null }],
  ["gallerySkill", ["slug"], "gallery_skill", { slug: "slug" }],
  ["schedules", [], "schedules_list", {}],
  ["scheduleSave", [{ name: "n" }], "schedule_save", { input: { name: "n" } }],
  ["scheduleDelete", ["x"], "schedule_delete", { id: "x" }],
  ["scheduleRunNow", ["x"], "schedule_run_now", { id: "x" }],
  ["monitorTimeline", [30], "monitor_timeline", { windowMin: 30 }],
  ["monitorTask", ["t"], "monitor_task", { id: "t" }],
  ["authRestore", [], "auth_restore", {}],
  ["login", ["e", "p"], "auth_login", { email: "e", password: "p" }],
  ["providerLogin", ["google", { successTitle: "s" }], "auth_provider_login", { provider: "google", page: { successTitle: "s" } }],
  ["providerCancel", [], "auth_provider_cancel", {}],
  ["logout", [], "auth_logout", {}],
  ["account", [], "account_summary", {}],
  ["connectorStatus", [], "connector_status", {}],
  ["connectorConnect", [{ errorBody: "e" }], "connector_connect", { page: { errorBody: "e" } }],
  ["connectorCancel", [], "connector_cancel", {}],
  ["connectorDisconnect", [], "connector_disconnect", {}],
  ["mcpServerSave", [{ name: "m" }], "mcp_server_save", { server: { name: "m" }, original: null, token: null }],
  ["mcpServerDelete", ["m"], "mcp_server_delete", { name: "m" }],
  ["mcpServerHasToken", ["m"], "mcp_server_has_token", { name: "m" }],
  ["mcpServerTest", ["m"], "mcp_server_test", { name: "m" }],
  ["mcpSplitArgs", ["-y x"], "mcp_split_args", { line: "-y x" }],
  ["toolsStatus", [], "tools_status", {}],
  ["toolTest", ["search"], "tool_test", { kind: "search", text: null }],
  ["mediaRead", ["/p"], "media_read", { path: "/p" }],
  ["botStatus", [], "bot_status", {}],
  ["botSetToken", ["telegram", "t"], "bot_set_token", { platform: "telegram", token: "t" }],
  ["botClearToken", ["slack"], "bot_clear_token", { platform: "slack" }],
  ["botStart", ["discord"], "bot_start", { platform: "discord" }],
  ["botStop", ["discord"], "bot_stop", { platform: "discord" }],
  ["botPairingCode", ["email"], "bot_pairing_code", { platform: "email" }],
  ["botAllowed", [], "bot_allowed", {}],
  ["botRemoveUser", ["signal", "u"], "bot_remove_user", { platform: "signal", userId: "u" }],
  ["botChats", [], "bot_chats", {}],
  ["slackSetTokens", ["xb", "xa"], "slack_set_tokens", { botToken: "xb", appToken: "xa" }],
  ["emailSetAccount", [{ address: "a" }, "pw"], "email_set_account", { server: { address: "a" }, password: "pw" }],
  ["signalStatus", [], "signal_status", {}],
  ["signalInstall", [], "signal_install", {}],
  ["signalLinkStart", [], "signal_link_start", {}],
  ["signalLinkFinish", ["sgnl://x"], "signal_link_finish", { uri: "sgnl://x" }],
  ["signalUnlink", [], "signal_unlink", {}],
  ["cloudStatus", [], "cloud_status", {}],
  ["cloudCheckout", [], "cloud_checkout", {}],
  ["cloudPortal", [], "cloud_portal", {}],
  ["cloudMove", [SEL, ["telegram"], "UTC"], "cloud_move", { input: { selection: SEL, bots: ["telegram"], timezone: "UTC" } }],
  ["cloudPower", ["start"], "cloud_power", { action: "start" }],
  ["cloudLogs", [7], "cloud_logs", { after: 7 }],
  ["cloudSetBot", ["telegram", "cloud"], "cloud_set_bot", { platform: "telegram", location: "cloud" }],
  ["cloudRequestExport", [], "cloud_request_export", {}],
  ["cloudPullBack", [], "cloud_pull_back", {}],
  ["cloudSaveExport", ["/tmp/x.json"], "cloud_save_export", { path: "/tmp/x.json" }],
  ["dialogOpen", [{ directory: true }], "plugin:dialog|open", { options: { directory: true } }],
  ["dialogSave", [{ defaultPath: "x" }], "plugin:dialog|save", { options: { defaultPath: "x" } }],
  ["openUrl", ["https://example.org/"], "plugin:opener|open_url", { url: "https://example.org/" }],
];

function recording_client() {
  const calls: [string, Record<string, unknown>][] = [];
  const client = create_command_client(async (cmd, args) => {
    calls.push([cmd, args]);
    return "answer";
  });
  return { client, calls };
}

describe("command client", () => {
  it("sends each command with exactly its argument keys", async () => {
    const { client, calls } = recording_client();
    for (const [method, args, cmd, sent] of ROWS) {
      calls.length = 0;
      const answer = await (client[method] as (...a: unknown[]) => Promise<unknown>)(...args);
      expect(calls, `${String(method)}`).toEqual([[cmd, sent]]);
      expect(answer, `${String(method)} passes the answer through`).toBe("answer");
    }
  });

  it("covers every method, and the 90 back-end commands once each", () => {
    const { client } = recording_client();
    expect(ROWS.map((r) => r[0]).sort()).toEqual(Object.keys(client).sort());
    const commands = ROWS.map((r) => r[2]).filter((c) => !c.startsWith("plugin:"));
    expect(new Set(commands).size).toBe(commands.length);
    expect(commands.length).toBe(90);
  });

  it("passes optional arguments when given", async () => {
    const { client, calls } = recording_client();
    await client.send("s", "hi", ["a1", "a2"]);
    await client.memorySave("memory", "c", "m1");
    await client.mcpServerSave({ name: "n" }, "old", "tok");
    await client.gallerySkills({ q: null, category: "video", sort: "latest", cursor: "c2" });
    await client.toolTest("speech", "say");
    expect(calls.map((c) => c[1])).toEqual([
      { sessionId: "s", prompt: "hi", agents: ["a1", "a2"] },
      { id: "m1", target: "memory", content: "c" },
      { server: { name: "n" }, original: "old", token: "tok" },
      { q: null, category: "video", sort: "latest", cursor: "c2" },
      { kind: "speech", text: "say" },
    ]);
  });
});

describe("normalize_error", () => {
  it.each([
    [
      { message: "Message is empty", code: "VALIDATION_ERROR", status: 400, details: null },
      { message: "Message is empty", code: "VALIDATION_ERROR", status: 400, details: null },
    ],
    [{ message: "x" }, { message: "x", code: null, status: null, details: null }],
    ["Command session_list not found", { message: "Command session_list not found", code: null, status: null, details: null }],
    [42, { message: "42", code: null, status: null, details: null }],
    [{ code: "BUSY" }, { message: "[object Object]", code: null, status: null, details: null }],
  ])("%j", (failure, expected) => {
    expect(normalize_error(failure)).toEqual(expected);
  });
});
