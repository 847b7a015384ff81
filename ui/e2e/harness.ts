// The browser tests' harness: serves the built interface (dist/) on 127.0.0.1, launches Debian's
// chromium headless through playwright-core, and installs a mock of the host's page bridge before the
// interface boots. The mock answers from a table, rejects with given failures, records every call and
// lets a test deliver back-end events.
import { preview, type PreviewServer } from "vite";
import { chromium, type Browser, type BrowserContextOptions, type Page } from "playwright-core";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";

export const UI_ROOT = fileURLToPath(new URL("..", import.meta.url));
export const RESULTS = UI_ROOT + "test-results/";

const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

export interface MockConfig {
  answers: Record<string, unknown>;
  failures?: Record<string, unknown>;
}

export interface BridgeCall {
  cmd: string;
  args: Record<string, any>;
}

export const AGENTS = [
  { id: "a1", name: "Ann", description: "", instructions: "", color: "teal", priority: ["claude-code"], permissionMode: "acceptEdits", workdir: null, updatedAt: 1 },
];

// What a freshly set-up back end answers at start.
export function default_answers(): Record<string, unknown> {
  return {
    app_info: { version: "0.1.2", os: "linux", dataDir: "/home/me/.local/share/io.kestrova.agent", workspace: "/home/me/.local/share/io.kestrova.agent/workspace" },
    config_get: { closeToTray: true, soul: "" },
    config_set: null,
    sessions_list: [],
    run_list: [],
    secret_status: {},
    agents_list: AGENTS,
    engines_status: { claude: { installed: false }, codex: { installed: false }, anthropicKey: false, openaiKey: false, signedIn: false, providers: {} },
    auth_restore: null,
    bot_status: [],
  };
}

// Runs inside the page before any of its scripts.
function install_mock(config: MockConfig) {
  const callbacks = new Map<number, (m: unknown) => void>();
  const listeners: { event: string; handler: number; id: number }[] = [];
  const calls: { cmd: string; args: unknown }[] = [];
  let next_callback = 1;
  let next_listener = 1;
  (window as any).__calls = calls;
  (window as any).__emit = (event: string, payload: unknown) => {
    for (const l of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id: l.id, payload });
  };
  (window as any).__CORVANE__ = {
    invoke(cmd: string, args: Record<string, any> = {}) {
      calls.push({ cmd, args });
      if (cmd === "plugin:event|listen") {
        const id = next_listener++;
        listeners.push({ event: args.event, handler: args.handler, id });
        return Promise.resolve(id);
      }
      if (cmd === "plugin:event|unlisten") {
        const at = listeners.findIndex((l) => l.id === args.eventId);
        if (at >= 0) listeners.splice(at, 1);
        return Promise.resolve(null);
      }
      if (config.failures && cmd in config.failures) return Promise.reject(config.failures[cmd]);
      if (cmd === "config_set") return Promise.resolve(args.config);
      if (cmd in config.answers) return Promise.resolve(structuredClone(config.answers[cmd]));
      if (cmd.startsWith("plugin:")) return Promise.resolve(null);
      return Promise.reject(`Command ${cmd} not found`);
    },
    transformCallback(fn: (m: unknown) => void) {
      const id = next_callback++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id: number) {
      callbacks.delete(id);
    },
  };
}

export interface Harness {
  server: PreviewServer;
  browser: Browser;
  url: string;
  close(): Promise<void>;
}

export async function start(): Promise<Harness> {
  const server = await preview({ root: UI_ROOT, logLevel: "silent", preview: { host: "127.0.0.1", port: 0, strictPort: false, open: false } });
  const url = server.resolvedUrls?.local[0];
  if (!url) throw new Error("the preview server has no local address");
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS });
  mkdirSync(RESULTS, { recursive: true });
  return {
    server,
    browser,
    url,
    async close() {
      await browser.close();
      await new Promise<void>((resolve) => server.httpServer.close(() => resolve()));
    },
  };
}

export interface OpenPage {
  page: Page;
  requests: string[];
  calls(): Promise<BridgeCall[]>;
  emit(event: string, payload?: unknown): Promise<void>;
}

// Opens the interface with the mock bridge in a fresh context (its own local storage).
export async function open(
  h: Harness,
  config: MockConfig = { answers: default_answers() },
  options: BrowserContextOptions & { storage?: Record<string, string> } = {},
): Promise<OpenPage> {
  const { storage, ...context_options } = options;
  const context = await h.browser.newContext({ viewport: { width: 1320, height: 860 }, ...context_options });
  const page = await context.newPage();
  const requests: string[] = [];
  page.on("request", (r) => requests.push(new URL(r.url()).pathname));
  if (storage) {
    await page.addInitScript((entries: Record<string, string>) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
  }
  await page.addInitScript(install_mock, config);
  await page.goto(h.url);
  return {
    page,
    requests,
    calls: () => page.evaluate(() => (window as any).__calls as BridgeCall[]),
    emit: (event, payload) => page.evaluate(([e, p]) => (window as any).__emit(e, p), [event, payload] as const),
  };
}

export const FAKE_BACKEND = UI_ROOT + "e2e/fake_backend.js";

// Opens the interface with the stateful fake back end of fake_backend.js, configured by `config`.
export async function open_fake(h: Harness, config: Record<string, unknown> = {}, options: BrowserContextOptions = {}): Promise<OpenPage> {
  const context = await h.browser.newContext({ viewport: { width: 1320, height: 860 }, ...options });
  const page = await context.newPage();
  const requests: string[] = [];
  page.on("request", (r) => requests.push(new URL(r.url()).pathname));
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.addInitScript((c: Record<string, unknown>) => {
    (window as any).__FAKE_CONFIG__ = c;
  }, config);
  await page.addInitScript({ path: FAKE_BACKEND });
  await page.goto(h.url);
  return {
    page,
    requests,
    calls: () => page.evaluate(() => (window as any).__calls as BridgeCall[]),
    emit: (event, payload) => page.evaluate(([e, p]) => (window as any).__emit(e, p), [event, payload] as const),
  };
}
