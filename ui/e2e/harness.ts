// The browser tests' harness: serves the built interface (dist/) on 127.0.0.1, launches Debian's
// chromium headless through playwright-core, and installs a mock of the host's page bridge before the
// interface boots. The mock answers from a table, rejects with given failures, records every call and
// lets a test deliver back-end events.
import { preview, type PreviewServer } from "vite";
import { chromium, type Browser, type BrowserContextOptions, type Page } from "playwright-core";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";

export const UI_ROOT = fileURLToPath(new URL("..", import.meta.url));
// Screenshots go beside the window tests' own (build/test-artifacts/) when the test suite names that folder,
// else into test-results/.
const ARTIFACTS = process.env.CORVANE_ARTIFACTS;
export const RESULTS = ARTIFACTS ? ARTIFACTS.replace(/\/?$/, "/") : UI_ROOT + "test-results/";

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
  // Commands whose answer (or failure) waits until the test calls `window.__release(cmd)`.
  held?: string[];
}

export interface BridgeCall {
  cmd: string;
  args: Record<string, any>;
}

// The arguments of every recorded call of one command, in order.
export const args_of = async (calls: () => Promise<BridgeCall[]>, cmd: string) => (await calls()).filter((c) => c.cmd === cmd).map((c) => c.args);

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

// Runs inside the page after mock_bridge.js, before any of the page's scripts.
function install_mock(config: MockConfig) {
  const waiting: Record<string, () => void> = {};
  (window as any).__release = (cmd: string) => waiting[cmd]?.();
  (window as any).__install_bridge((cmd: string, args: Record<string, any>) => {
    if (config.held?.includes(cmd)) {
      const later = { ...config, held: config.held.filter((c) => c !== cmd) };
      return new Promise((resolve, reject) => {
        waiting[cmd] = () => {
          if (later.failures && cmd in later.failures) reject(later.failures[cmd]);
          else resolve(structuredClone(later.answers[cmd]));
        };
      });
    }
    if (config.failures && cmd in config.failures) return Promise.reject(config.failures[cmd]);
    if (cmd === "config_set") return Promise.resolve(args.config);
    if (cmd in config.answers) return Promise.resolve(structuredClone(config.answers[cmd]));
    if (cmd.startsWith("plugin:")) return Promise.resolve(null);
    return Promise.reject(`Command ${cmd} not found`);
  });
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

const MOCK_BRIDGE = UI_ROOT + "e2e/mock_bridge.js";

// Opens the interface in a fresh context (its own local storage) with the mock bridge of mock_bridge.js,
// after `prepare` has set up the page.
export async function open_page(h: Harness, options: BrowserContextOptions, prepare: (page: Page) => Promise<void>): Promise<OpenPage> {
  const context = await h.browser.newContext({ viewport: { width: 1320, height: 860 }, ...options });
  const page = await context.newPage();
  const requests: string[] = [];
  page.on("request", (r) => requests.push(new URL(r.url()).pathname));
  await page.addInitScript({ path: MOCK_BRIDGE });
  await prepare(page);
  await page.goto(h.url);
  return {
    page,
    requests,
    calls: () => page.evaluate(() => (window as any).__calls as BridgeCall[]),
    emit: (event, payload) => page.evaluate(([e, p]) => (window as any).__emit(e, p), [event, payload] as const),
  };
}

// Opens the interface with the mock bridge, `storage` written to local storage first.
export function open(
  h: Harness,
  config: MockConfig = { answers: default_answers() },
  options: BrowserContextOptions & { storage?: Record<string, string> } = {},
): Promise<OpenPage> {
  const { storage, ...context_options } = options;
  return open_page(h, context_options, async (page) => {
    if (storage) {
      await page.addInitScript((entries: Record<string, string>) => {
        for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
      }, storage);
    }
    await page.addInitScript(install_mock, config);
  });
}

export const FAKE_BACKEND = UI_ROOT + "e2e/fake_backend.js";

// Opens the interface with the stateful fake back end of fake_backend.js, configured by `config`, after
// `before` has set up the page.
export function open_fake(
  h: Harness,
  config: Record<string, unknown> = {},
  options: BrowserContextOptions = {},
  before: (page: Page) => Promise<void> = async () => {},
): Promise<OpenPage> {
  return open_page(h, options, async (page) => {
    await before(page);
    page.on("pageerror", (e) => console.error("page error:", e.message));
    await page.addInitScript((c: Record<string, unknown>) => {
      (window as any).__FAKE_CONFIG__ = c;
    }, config);
    await page.addInitScript({ path: FAKE_BACKEND });
  });
}

// Answers the interface's own leave questions ("Discard unsaved changes?") in turn with `answers`, true for
// "Discard" and false (also once the answers run out) for "Keep editing", as each one opens; answers a
// reader of the questions' texts so far, in order.
export async function leave_answers(page: Page, answers: boolean[]): Promise<() => Promise<string[]>> {
  await page.evaluate((list) => {
    const asked: string[] = ((window as any).__leave_asked = []);
    new MutationObserver(() => {
      const box = document.querySelector<HTMLElement>("[data-testid=leave-question]:not([data-answered])");
      if (!box) return;
      box.dataset.answered = "";
      asked.push(box.querySelector("#leave-text")?.textContent ?? "");
      box.querySelector<HTMLElement>(list.shift() ? "[data-testid=leave-discard]" : "[data-testid=leave-keep]")!.click();
    }).observe(document.body, { childList: true, subtree: true });
  }, answers);
  return () => page.evaluate(() => [...(window as any).__leave_asked] as string[]);
}

// Answers the next leave question with `discard` once it opens; resolves to its text.
export function answer_next_leave(page: Page, discard: boolean): Promise<string> {
  return page.evaluate(
    (yes) =>
      new Promise<string>((done) => {
        // The question may already be up: this script and the click that opens it are not ordered.
        const answer = () => {
          const box = document.querySelector<HTMLElement>("[data-testid=leave-question]:not([data-answered])");
          if (!box) return;
          watch.disconnect();
          box.dataset.answered = "";
          box.querySelector<HTMLElement>(yes ? "[data-testid=leave-discard]" : "[data-testid=leave-keep]")!.click();
          done(box.querySelector("#leave-text")?.textContent ?? "");
        };
        const watch = new MutationObserver(answer);
        watch.observe(document.body, { childList: true, subtree: true });
        answer();
      }),
    discard,
  );
}
