// A fake back end for the browser tests, installed in the page in place of the host's bridge. It keeps
// sessions, messages and agents in memory and answers the commands the way the real back end does:
// `run_send` answers at once and the run then reports through "agent-event" steps in their real order
// (started, speaker, text, toolStart, toolEnd, approval, approvalResolved, usage, notice, finished),
// storing the user's message before "started" and each reply as it goes. Approvals wait for
// `approval_answer`; `run_cancel` stops a run at its next step. The test's configuration arrives in
// `window.__FAKE_CONFIG__`; `window.__fake` lets a test look at the state and change it.
(function install() {
  const config = window.__FAKE_CONFIG__ || {};
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const state = {
    info: config.info || { version: "0.1.2", os: "linux", dataDir: "/home/me/.local/share/corvane", workspace: "/home/me/.local/share/corvane/workspace" },
    config: clone(config.config) || { closeToTray: true, providers: {}, openai: { baseUrl: "", model: "" } },
    agents: clone(config.agents) || [],
    sessions: clone(config.sessions) || [],
    messages: clone(config.messages) || {},
    engines: clone(config.engines) || { claude: { installed: false, loggedIn: null }, codex: { installed: false, loggedIn: null }, anthropicKey: false, openaiKey: false, signedIn: false, providers: {} },
    secrets: clone(config.secrets) || {},
    user: clone(config.user) || null,
    docs: clone(config.docs) || {},
    models: clone(config.models) || {},
    media: clone(config.media) || {},
    dialog: config.dialog === undefined ? null : clone(config.dialog),
    failures: clone(config.failures) || {},
    tools: clone(config.tools) || { browserPath: null, speechEngine: "espeak-ng", kestrovaReady: false, openaiKey: false, searchProvider: "duckduckgo", imageProvider: null, speechProvider: "system" },
    mcpTools: clone(config.mcpTools) || {},
    tokens: clone(config.tokens) || {},
    memories: clone(config.memories) || [],
    skills: clone(config.skills) || [],
    gallery: clone(config.gallery) || [],
    galleryDelays: clone(config.galleryDelays) || [],
    credits: config.credits ?? 12345,
    connected: false,
    browser: null,
    script: clone(config.script) || [{ type: "text", text: "Hello." }],
    stepDelayMs: config.stepDelayMs ?? 5,
    running: new Map(),
    approvals: new Map(),
    nextId: 1000,
    nextSession: 1,
  };
  const { emit } = window.__install_bridge(answer, clone);

  const fail = (code, status, message) => Promise.reject({ code, status, message, details: null });
  const agentEvent = (sessionId, event) => emit("agent-event", { sessionId, event });
  const now = () => Date.now();
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const store = (sessionId, role, content, payload, agentId) => {
    const list = state.messages[sessionId] || (state.messages[sessionId] = []);
    list.push({ id: state.nextId++, sessionId, role, content, payload: payload ?? null, createdAt: now(), agentId: agentId ?? null });
    const session = state.sessions.find((s) => s.id === sessionId);
    if (session) session.updatedAt = now();
  };
  const agentOf = (id) => state.agents.find((a) => a.id === id) || state.agents[0] || null;

  // One run of a session, step by step, as the turn reports it.
  async function run(sessionId, prompt, agentIds) {
    await sleep(0);
    const session = state.sessions.find((s) => s.id === sessionId);
    if (!session || state.running.has(sessionId)) return; // refused before registering: no step at all
    const run = { cancelled: false };
    state.running.set(sessionId, run);
    let speaker = agentOf(agentIds[0] || session.agentId)?.id ?? null;
    store(sessionId, "user", prompt.trim());
    const userRow = state.nextId - 1;
    agentEvent(sessionId, { type: "started", engine: "openai", model: "fake-model" });
    let status = "done";
    for (const step of state.script) {
      await sleep(state.stepDelayMs);
      if (run.cancelled) {
        status = "cancelled";
        break;
      }
      if (step.type === "speaker") speaker = step.agentId;
      if (step.type === "approval") {
        const approvalId = "ap-" + state.nextId++;
        const asked = { type: "approval", approvalId, tool: step.tool, summary: step.summary };
        agentEvent(sessionId, asked);
        const approved = await new Promise((resolve) => state.approvals.set(approvalId, { resolve, sessionId, asked }));
        state.approvals.delete(approvalId);
        agentEvent(sessionId, { type: "approvalResolved", approvalId, approved });
        if (run.cancelled) {
          status = "cancelled";
          break;
        }
        continue;
      }
      agentEvent(sessionId, step);
      if (step.type === "speaker") continue;
      if (step.type === "text") store(sessionId, "assistant", step.text, { blocks: [{ t: "text", text: step.text }] }, speaker);
      if (step.type === "toolEnd") {
        const start = state.script.find((s) => s.type === "toolStart" && s.id === step.id) || {};
        store(sessionId, "tool", "", { cliTool: { name: start.name || "tool", summary: start.summary || "", output: step.output, isError: step.isError === true } }, speaker);
      }
      if (step.type === "notice") store(sessionId, "notice", step.message, { code: step.code }, speaker);
    }
    state.running.delete(sessionId);
    // A stopped request keeps a mark after it, as the real turn stores one before its last step.
    if (status === "cancelled") store(sessionId, "stopped", "", { userRowId: userRow });
    agentEvent(sessionId, { type: "finished", status });
  }

  function search(query) {
    const words = query.split(/\s+/).map((w) => w.replace(/"/g, "").toLowerCase()).filter(Boolean);
    if (words.length === 0) return [];
    const hits = [];
    for (const [sessionId, list] of Object.entries(state.messages)) {
      const session = state.sessions.find((s) => s.id === sessionId);
      if (!session) continue;
      for (const m of list) {
        const text = m.content.toLowerCase();
        if (!words.every((w) => text.includes(w))) continue;
        let snippet = m.content;
        for (const w of words) snippet = snippet.replace(new RegExp(w.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"), "ig"), (x) => `[${x}]`);
        hits.push({ sessionId, sessionTitle: session.title, role: m.role, snippet, createdAt: m.createdAt });
      }
    }
    return hits.slice(0, 50);
  }

  const commands = {
    app_info: () => state.info,
    config_get: () => state.config,
    config_set: (a) => (state.config = a.config),
    secret_status: () => state.secrets,
    secret_set: (a) => {
      state.secrets[a.name] = true;
      if (a.name === "anthropic-api-key") state.engines.anthropicKey = true;
      if (a.name === "openai-api-key") state.engines.openaiKey = true;
      if (a.name.startsWith("provider-key:")) {
        const id = a.name.slice("provider-key:".length);
        state.engines.providers[id] = { ...(state.engines.providers[id] || {}), key: true };
      }
      return null;
    },
    secret_delete: (a) => {
      delete state.secrets[a.name];
      if (a.name === "anthropic-api-key") state.engines.anthropicKey = false;
      if (a.name === "openai-api-key") state.engines.openaiKey = false;
      if (a.name.startsWith("provider-key:")) {
        const id = a.name.slice("provider-key:".length);
        state.engines.providers[id] = { ...(state.engines.providers[id] || {}), key: false };
      }
      return null;
    },
    engines_status: () => state.engines,
    provider_models: (a) => (a.provider in state.models ? state.models[a.provider] : fail("NETWORK_ERROR", 502, "Could not reach the provider")),
    auth_restore: () => state.user,
    // The account: a password sign-in, a browser sign-in that waits for `__fake.browser(...)` or a cancel,
    // the credits summary and the connector, which connects at once.
    auth_login: (a) => (a.password === "secret" ? (state.user = { id: "u1", email: a.email, name: "Ada", profileImageThumbnail: null }) : fail("INVALID_CREDENTIALS", 401, "Invalid email or password")),
    auth_provider_login: () =>
      new Promise((resolve, reject) => {
        state.browser = (ok) => (ok ? resolve((state.user = { id: "u1", email: "ada@example.com", name: "Ada", profileImageThumbnail: null })) : reject({ code: "SIGN_IN_CANCELLED", status: 499, message: "Sign-in was cancelled", details: null }));
      }),
    auth_provider_cancel: () => {
      state.browser?.(false);
      state.browser = null;
      return null;
    },
    auth_logout: () => ((state.user = null), null),
    account_summary: () => (state.user ? { credits: { remaining: state.credits }, gatewayHookTokens: 0 } : fail("NOT_SIGNED_IN", 401, "Not signed in")),
    connector_status: () => ({ connected: !!state.connected, toolCount: state.connected ? 2 : 0 }),
    connector_connect: () => ((state.connected = true), { connected: true, toolCount: 2 }),
    connector_disconnect: () => ((state.connected = false), null),
    connector_cancel: () => null,
    // Memory and skills, with a gallery whose answers may be held back by `galleryDelayMs`.
    memories_list: () => state.memories,
    memory_save: (a) => {
      if (a.id) Object.assign(state.memories.find((m) => m.id === a.id) || {}, { content: a.content });
      else state.memories.push({ id: "m" + state.nextId++, target: a.target, content: a.content });
      return null;
    },
    memory_delete: (a) => ((state.memories = state.memories.filter((m) => m.id !== a.id)), null),
    skills_list: () => [...state.skills].sort((x, y) => x.name.localeCompare(y.name)).map(({ name, description }) => ({ name, description })),
    skill_get: (a) => state.skills.find((x) => x.name === a.name)?.text ?? fail("NOT_FOUND", 404, "No skill named " + a.name),
    skill_save: (a) => {
      state.skills = state.skills.filter((x) => x.name !== a.name);
      state.skills.push({ name: a.name, description: a.description, text: `---\nname: ${a.name}\ndescription: ${a.description}\n---\n\n${a.body}\n` });
      return { name: a.name, description: a.description, updatedAt: now() };
    },
    skill_delete: (a) => ((state.skills = state.skills.filter((x) => x.name !== a.name)), null),
    gallery_skills: async (a) => {
      const delay = state.galleryDelays.shift() ?? 0;
      await sleep(delay);
      const items = state.gallery.filter((g) => !a.q || g.name.includes(a.q));
      return { items, nextCursor: null };
    },
    gallery_skill: (a) => state.gallery.find((g) => g.slug === a.slug) ?? fail("NOT_FOUND", 404, "No such skill"),
    bot_status: () => [],
    run_list: () => [...state.running.keys()],
    sessions_list: () => [...state.sessions].sort((a, b) => b.updatedAt - a.updatedAt).slice(0, 300),
    session_create: (a) => {
      const agent = agentOf(a.input?.agentId);
      if (!agent) return fail("NO_AGENT", 409, "Create an agent first");
      const at = now();
      const session = { id: "s-" + state.nextSession++, title: a.input?.title ?? "New session", engine: agent.priority[0] || "openai", model: null, workdir: null, origin: "desktop", originKey: null, externalId: null, permissionMode: agent.permissionMode, createdAt: at, updatedAt: at, agentId: agent.id };
      state.sessions.push(session);
      return session;
    },
    session_update: (a) => {
      const session = state.sessions.find((s) => s.id === a.id);
      if (!session) return fail("NOT_FOUND", 404, "Session not found");
      if (state.running.has(a.id)) return fail("BUSY", 409, "Stop the running task first");
      if (typeof a.input.workdir === "string") session.workdir = a.input.workdir.trim() === "" ? null : a.input.workdir.trim();
      if (typeof a.input.permissionMode === "string") session.permissionMode = a.input.permissionMode;
      session.updatedAt = now();
      return session;
    },
    session_delete: (a) => {
      state.running.get(a.id) && (state.running.get(a.id).cancelled = true);
      state.sessions = state.sessions.filter((s) => s.id !== a.id);
      delete state.messages[a.id];
      return null;
    },
    session_messages: (a) => {
      // As the host answers: with `known`, the list's tag and the list, or null when the tag is the same.
      const list = state.messages[a.id] || [];
      if (a.known === undefined) return list;
      const tag = JSON.stringify(list);
      return { tag, messages: a.known === tag ? null : list };
    },
    session_search: (a) => search(a.query),
    run_send: (a) => {
      if (state.running.has(a.sessionId)) return fail("BUSY", 409, "This session is already running");
      if (a.prompt.trim() === "") return fail("VALIDATION_ERROR", 400, "Message is empty");
      void run(a.sessionId, a.prompt, (a.agents || []).slice(0, 8));
      return null;
    },
    run_cancel: (a) => {
      const r = state.running.get(a.sessionId);
      if (!r) return false;
      r.cancelled = true;
      for (const [, waiter] of state.approvals) if (waiter.sessionId === a.sessionId) waiter.resolve(false);
      return true;
    },
    approval_list: () => [...state.approvals.values()].map((w) => ({ sessionId: w.sessionId, event: w.asked })),
    approval_answer: (a) => {
      const waiter = state.approvals.get(a.approvalId);
      if (!waiter) return false;
      state.approvals.delete(a.approvalId);
      waiter.resolve(a.approved);
      return true;
    },
    agents_list: () => state.agents,
    agent_save: (a) => {
      const input = a.input;
      const name = (input.name || "").trim();
      if (name.length < 1 || name.length > 40) return fail("VALIDATION_ERROR", 400, "Name must be 1 to 40 characters");
      if (!input.priority || input.priority.length === 0) return fail("VALIDATION_ERROR", 400, "Add at least one engine");
      const at = now();
      if (a.id) {
        const agent = state.agents.find((x) => x.id === a.id);
        if (!agent) return fail("NOT_FOUND", 404, "Agent not found");
        Object.assign(agent, { ...input, name, updatedAt: at });
        return agent;
      }
      const agent = { id: "a-" + state.nextId++, ...input, name, sort: state.agents.length, createdAt: at, updatedAt: at };
      state.agents.push(agent);
      return agent;
    },
    agent_delete: (a) => {
      if (state.agents.length < 2) return fail("VALIDATION_ERROR", 400, "Keep at least one agent");
      state.agents = state.agents.filter((x) => x.id !== a.id);
      for (const s of state.sessions) if (!state.agents.some((x) => x.id === s.agentId)) s.agentId = state.agents[0].id;
      return null;
    },
    agent_reorder: (a) => {
      state.agents.sort((x, y) => a.ids.indexOf(x.id) - a.ids.indexOf(y.id));
      return state.agents;
    },
    agent_docs: (a) => state.docs[a.id] || { knowledge: [], files: [], knowledgeDir: "/k", filesDir: "/f" },
    agent_docs_add: (a) => {
      const docs = state.docs[a.id] || (state.docs[a.id] = { knowledge: [], files: [], knowledgeDir: "/k", filesDir: "/f" });
      for (const p of a.paths) docs.knowledge.push({ name: p.split("/").pop(), size: 2048, modified: 0 });
      return a.paths.length;
    },
    agent_doc_remove: (a) => {
      const docs = state.docs[a.id];
      if (docs) docs[a.kind] = docs[a.kind].filter((d) => d.name !== a.name);
      return null;
    },
    agent_open_folder: () => null,
    // The user's MCP servers: the list lives in the settings document, tokens beside it.
    mcp_split_args: (a) => a.line.match(/"[^"]*"|[^\s"]+/g)?.map((x) => x.replace(/"/g, "")) ?? [],
    mcp_server_has_token: (a) => state.tokens[a.name] === true,
    mcp_server_save: (a) => {
      const list = state.config.mcpServers || (state.config.mcpServers = []);
      const key = a.original ?? a.server.name;
      if ((a.original === null || a.server.name !== key) && list.some((x) => x.name === a.server.name))
        return fail("VALIDATION_ERROR", 400, "A server with that name already exists");
      const at = list.findIndex((x) => x.name === key);
      if (at < 0 && list.length >= 20) return fail("VALIDATION_ERROR", 400, "You can add up to 20 servers");
      if (a.token !== null) state.tokens[a.server.name] = a.token.trim() !== "";
      if (at >= 0) list[at] = a.server;
      else list.push(a.server);
      return state.config;
    },
    mcp_server_delete: (a) => {
      state.config.mcpServers = (state.config.mcpServers || []).filter((x) => x.name !== a.name);
      return state.config;
    },
    mcp_server_test: (a) => (a.name in state.mcpTools ? state.mcpTools[a.name] : fail("MCP_SERVER_FAILED", 502, "The server closed the connection")),
    tools_status: () => state.tools,
    tool_test: (a) => (a.kind === "search" ? { message: "1. Corvane — https://corvane.example", media: null } : fail("TOOL_TEST_FAILED", 400, "No Chrome, Edge, Chromium or Brave was found")),
    media_read: (a) => (a.path in state.media ? state.media[a.path] : fail("MEDIA_UNAVAILABLE", 404, "Cannot read " + a.path)),
    "plugin:dialog|open": () => state.dialog,
    // Setting up a command-line engine: install marks it installed; login waits for a code or a cancel.
    cli_setup: async (a) => {
      emit("cli-setup", { cli: a.cli, step: a.step, kind: "line", text: a.step === "install" ? "Downloading the installer" : "Opening the browser" });
      await sleep(state.stepDelayMs);
      if (a.step === "install") {
        state.engines[a.cli] = { ...state.engines[a.cli], installed: true, loggedIn: false };
        return null;
      }
      emit("cli-setup", { cli: a.cli, step: a.step, kind: "url", text: "https://claude.ai/oauth/authorize?x=1" });
      const signedIn = await new Promise((resolve) => (state.cliLogin = resolve));
      if (!signedIn) return fail("SETUP_CANCELLED", 499, "Cancelled.");
      state.engines[a.cli] = { ...state.engines[a.cli], loggedIn: true };
      return null;
    },
    cli_setup_input: (a) => {
      if (!state.cliLogin) return fail("SETUP_NOT_RUNNING", 409, "Sign-in is not running.");
      state.cliCode = a.text;
      return null;
    },
    cli_setup_cancel: () => {
      const waiting = state.cliLogin;
      state.cliLogin = null;
      waiting?.(false);
      return !!waiting;
    },
  };

  window.__fake = { state, emit, agentEvent };

  function answer(cmd, args) {
    if (cmd in state.failures) return Promise.reject(state.failures[cmd]);
    if (cmd in commands) {
      try {
        return Promise.resolve(commands[cmd](args)).then(clone);
      } catch (error) {
        return Promise.reject({ message: String(error), code: "INTERNAL", status: 500, details: null });
      }
    }
    if (cmd.startsWith("plugin:")) return Promise.resolve(null);
    return Promise.reject(`Command ${cmd} not found`);
  }
})();
