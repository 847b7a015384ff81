// The command client: one method per back-end command, sending exactly the argument keys the back end
// reads (camelCase), and the plugin calls the page makes. No method checks or changes an answer; a
// failure arrives as a normalised AppError.
import { invoke } from "./bridge";
import type { Agent, AgentEventPayload, AppConfig, AppInfo, DialogOptions, GatewayStatus, MessagesRead, Session, User } from "../store/types";

export type Caller = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

export interface GalleryQuery {
  q?: string | null;
  category?: string | null;
  sort?: string | null;
  cursor?: string | null;
}

export interface CloudSelection {
  config: boolean;
  memories: boolean;
  skills: boolean;
  schedules: boolean;
  bots: boolean;
  secrets: boolean;
  sessions: boolean;
}

export function create_command_client(call: Caller) {
  const c = <T = any>(cmd: string, args: Record<string, unknown> = {}) => call(cmd, args) as Promise<T>;
  return {
    // Settings, secrets and application information.
    appInfo: () => c<AppInfo>("app_info"),
    // What the first screen is drawn from, in one answer: each part as its own command answers it.
    appBoot: () =>
      c<{ info: AppInfo; config: AppConfig; sessions: Session[]; running: string[]; secrets: Record<string, boolean>; agents: Agent[] }>("app_boot"),
    configGet: () => c<AppConfig>("config_get"),
    configSet: (config: AppConfig) => c<AppConfig>("config_set", { config }),
    secretStatus: () => c<Record<string, boolean>>("secret_status"),
    secretSet: (name: string, value: string) => c<null>("secret_set", { name, value }),
    secretDelete: (name: string) => c<null>("secret_delete", { name }),
    enginesStatus: () => c("engines_status"),
    providerModels: (provider: string) => c<string[]>("provider_models", { provider }),
    cliSetup: (cli: string, step: string) => c<null>("cli_setup", { cli, step }),
    cliSetupInput: (cli: string, text: string) => c<null>("cli_setup_input", { cli, text }),
    cliSetupCancel: (cli: string) => c<boolean>("cli_setup_cancel", { cli }),

    // Sessions and runs.
    sessions: () => c<Session[]>("sessions_list"),
    sessionCreate: (input: Record<string, unknown>) => c<Session>("session_create", { input }),
    sessionUpdate: (id: string, input: Record<string, unknown>) => c<Session>("session_update", { id, input }),
    sessionDelete: (id: string) => c<null>("session_delete", { id }),
    // `known`: the tag of the answer the page holds for this session, "" when it holds none.
    messages: (id: string, known = "") => c<MessagesRead>("session_messages", { id, known }),
    search: (query: string) => c("session_search", { query }),
    send: (sessionId: string, prompt: string, agents: string[] = []) =>
      c<null>("run_send", { sessionId, prompt, agents }),
    cancel: (sessionId: string) => c<boolean>("run_cancel", { sessionId }),
    running: () => c<string[]>("run_list"),
    approvals: () => c<AgentEventPayload[]>("approval_list"),
    answerApproval: (approvalId: string, approved: boolean) => c<boolean>("approval_answer", { approvalId, approved }),

    // Agents.
    agents: () => c<Agent[]>("agents_list"),
    agentSave: (id: string | null, input: Record<string, unknown>) => c<Agent>("agent_save", { id: id ?? null, input }),
    agentDelete: (id: string) => c<null>("agent_delete", { id }),
    agentReorder: (ids: string[]) => c<Agent[]>("agent_reorder", { ids }),
    agentDocs: (id: string) => c("agent_docs", { id }),
    agentDocsAdd: (id: string, paths: string[]) => c<number>("agent_docs_add", { id, paths }),
    agentOpenFolder: (id: string, kind: string) => c<null>("agent_open_folder", { id, kind }),
    agentDocRemove: (id: string, kind: string, name: string) => c<null>("agent_doc_remove", { id, kind, name }),

    // Memory, skills and the gallery.
    memories: () => c("memories_list"),
    memorySave: (target: string, content: string, id?: string | null) =>
      c<null>("memory_save", { id: id ?? null, target, content }),
    memoryDelete: (id: string) => c<null>("memory_delete", { id }),
    skills: () => c("skills_list"),
    skillGet: (name: string) => c<string>("skill_get", { name }),
    skillSave: (name: string, description: string, body: string) => c("skill_save", { name, description, body }),
    skillDelete: (name: string) => c<null>("skill_delete", { name }),
    gallerySkills: (query: GalleryQuery = {}) =>
      c("gallery_skills", {
        q: query.q ?? null,
        category: query.category ?? null,
        sort: query.sort ?? null,
        cursor: query.cursor ?? null,
      }),
    gallerySkill: (slug: string) => c("gallery_skill", { slug }),

    // Schedules and the monitor.
    schedules: () => c("schedules_list"),
    scheduleSave: (input: Record<string, unknown>) => c("schedule_save", { input }),
    scheduleDelete: (id: string) => c<null>("schedule_delete", { id }),
    scheduleRunNow: (id: string) => c<null>("schedule_run_now", { id }),
    monitorTimeline: (windowMin: number) => c("monitor_timeline", { windowMin }),
    monitorTask: (id: string) => c("monitor_task", { id }),

    // Account, sign-in and the hosted-tools connector.
    authRestore: () => c<User | null>("auth_restore"),
    login: (email: string, password: string) => c<User>("auth_login", { email, password }),
    providerLogin: (provider: string, page: Record<string, string>) => c<User>("auth_provider_login", { provider, page }),
    providerCancel: () => c<null>("auth_provider_cancel"),
    logout: () => c<null>("auth_logout"),
    account: () => c("account_summary"),
    connectorStatus: () => c("connector_status"),
    connectorConnect: (page: Record<string, string>) => c("connector_connect", { page }),
    connectorCancel: () => c<null>("connector_cancel"),
    connectorDisconnect: () => c<null>("connector_disconnect"),

    // MCP servers, tools and media.
    mcpServerSave: (server: Record<string, unknown>, original?: string | null, token?: string | null) =>
      c<AppConfig>("mcp_server_save", { server, original: original ?? null, token: token ?? null }),
    mcpServerDelete: (name: string) => c<AppConfig>("mcp_server_delete", { name }),
    mcpServerHasToken: (name: string) => c<boolean>("mcp_server_has_token", { name }),
    mcpServerTest: (name: string) => c<string[]>("mcp_server_test", { name }),
    mcpSplitArgs: (line: string) => c<string[]>("mcp_split_args", { line }),
    toolsStatus: () => c("tools_status"),
    toolTest: (kind: string, text?: string | null) => c("tool_test", { kind, text: text ?? null }),
    mediaRead: (path: string) => c<string>("media_read", { path }),

    // Bots and messengers.
    botStatus: () => c<GatewayStatus[]>("bot_status"),
    botSetToken: (platform: string, token: string) => c<string>("bot_set_token", { platform, token }),
    botClearToken: (platform: string) => c<null>("bot_clear_token", { platform }),
    botStart: (platform: string) => c<null>("bot_start", { platform }),
    botStop: (platform: string) => c<null>("bot_stop", { platform }),
    botPairingCode: (platform: string) => c("bot_pairing_code", { platform }),
    botAllowed: () => c("bot_allowed"),
    botRemoveUser: (platform: string, userId: string) => c<null>("bot_remove_user", { platform, userId }),
    botChats: () => c("bot_chats"),
    slackSetTokens: (botToken: string, appToken: string) => c("slack_set_tokens", { botToken, appToken }),
    emailSetAccount: (server: Record<string, unknown>, password: string) =>
      c<string>("email_set_account", { server, password }),
    signalStatus: () => c("signal_status"),
    signalInstall: () => c<string>("signal_install"),
    signalLinkStart: () => c<string>("signal_link_start"),
    signalLinkFinish: (uri: string) => c("signal_link_finish", { uri }),
    signalUnlink: () => c<null>("signal_unlink"),

    // The cloud instance.
    cloudStatus: () => c("cloud_status"),
    cloudCheckout: () => c<null>("cloud_checkout"),
    cloudPortal: () => c<null>("cloud_portal"),
    cloudMove: (selection: CloudSelection, bots: string[], timezone: string) =>
      c("cloud_move", { input: { selection, bots, timezone } }),
    cloudPower: (action: string) => c("cloud_power", { action }),
    cloudLogs: (after: number) => c("cloud_logs", { after }),
    cloudSetBot: (platform: string, location: string) => c("cloud_set_bot", { platform, location }),
    cloudRequestExport: () => c("cloud_request_export"),
    cloudPullBack: () => c("cloud_pull_back"),
    cloudSaveExport: (path: string) => c<null>("cloud_save_export", { path }),

    // Plugin calls of the desktop host. The opener is sent the address only.
    dialogOpen: (options: DialogOptions) => c<string | string[] | null>("plugin:dialog|open", { options }),
    dialogSave: (options: DialogOptions) => c<string | null>("plugin:dialog|save", { options }),
    openUrl: (url: string) => c<null>("plugin:opener|open_url", { url }),
  };
}

export type CommandClient = ReturnType<typeof create_command_client>;

export const api: CommandClient = create_command_client((cmd, args) => invoke(cmd, args));
