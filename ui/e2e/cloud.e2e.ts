import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { args_of, default_answers, open_page, RESULTS, start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

const USER = { id: "u1", email: "ada@example.com", name: "Ada", profileImageThumbnail: null };
const GIB = 1024 ** 3;

interface Scenario {
  subscribed?: boolean;
  state?: string;
  running?: boolean;
  disk?: number;
  diskLimit?: number;
  egress?: number;
  egressLimit?: number;
  hasExport?: boolean;
  bots?: unknown[];
  localBots?: Record<string, string>;
  // How an operation ends after a few status polls: "done", "error" or "never".
  opEnd?: string;
  opError?: string | null;
  provisionPolls?: number;  // status answers before a provisioning instance runs
  logLines?: number;        // lines the log answers on its first call
  failures?: Record<string, unknown>;
  // The answer of a move or an export request in place of one naming a new operation.
  opAnswer?: unknown;
}

// A stateful stand-in of the cloud commands, installed in the page before its scripts run.
function install_cloud(arg: { defaults: Record<string, unknown>; user: unknown; s: Scenario }) {
  const { defaults, user, s } = arg;
  const w = window as any;
  const state = {
    subscribed: !!s.subscribed,
    instanceState: s.state ?? "running",
    running: s.running ?? true,
    ops: [] as any[],
    polls: 0,
    nextOp: 1,
    logCalls: 0,
  };
  w.__cloud = state;
  const status = () => {
    state.polls++;
    if (state.instanceState === "provisioning" && state.polls > (s.provisionPolls ?? 1e9)) state.instanceState = "running";
    for (const op of state.ops) {
      op.age++;
      if (op.age >= 2 && s.opEnd !== "never") {
        op.status = s.opEnd ?? "done";
        op.error = s.opError ?? null;
      }
    }
    const server: any = {
      available: true,
      priceUsd: 19,
      limits: { memBytes: 2 * GIB_, diskBytes: s.diskLimit ?? 10 * GIB_, egressBytesMonth: s.egressLimit ?? 100 * GIB_ },
      bots: s.bots ?? [],
    };
    if (state.subscribed) {
      server.subscription = { cancelAtPeriodEnd: false, currentPeriodEnd: null };
      server.instance = {
        state: state.instanceState,
        running: state.running && state.instanceState === "running",
        healthy: true,
        desiredPower: state.running ? "on" : "off",
        diskBytes: s.disk ?? 1536,
        egressBytesMonth: s.egress ?? 0,
        lastHeartbeatAt: null,
        runtimeVersion: "1.2.3",
        graceUntil: null,
        hasExport: !!s.hasExport,
        ops: state.ops.map(({ id, status, error }) => ({ id, status, error })),
      };
    }
    return { server, localBots: s.localBots ?? {} };
  };
  const GIB_ = 1024 ** 3;
  const op = () => {
    const id = `op-${state.nextOp++}`;
    state.ops.push({ id, status: "running", error: null, age: 0 });
    return { opId: id };
  };
  w.__install_bridge((cmd: string, args: any) => {
    if (s.failures && cmd in s.failures) return Promise.reject(s.failures[cmd]);
    switch (cmd) {
      case "auth_restore":
        return Promise.resolve(user);
      case "account_summary":
        return Promise.resolve({ credits: 1000 });
      case "cloud_status":
        return Promise.resolve(status());
      case "cloud_checkout":
        state.subscribed = true;
        return Promise.resolve(null);
      case "cloud_power":
        state.running = args.action !== "stop";
        state.instanceState = state.running ? "running" : "stopped";
        return Promise.resolve({ ok: true });
      case "cloud_move":
      case "cloud_request_export":
        return Promise.resolve("opAnswer" in s ? s.opAnswer : op());
      case "cloud_set_bot":
        return Promise.resolve(args.location === "cloud" ? op() : {});
      case "cloud_pull_back":
        return Promise.resolve({ config: false, memoriesAdded: 3, skillsWritten: 2, schedules: 1, allowedUsers: 0, secrets: 0, sessions: 4, agents: 1, messagesAdded: 12 });
      case "cloud_save_export":
      case "bot_start":
        return Promise.resolve(null);
      case "cloud_logs": {
        state.logCalls++;
        const n = state.logCalls === 1 ? (s.logLines ?? 0) : 0;
        const lines = Array.from({ length: n }, (_, i) => ({
          seq: args.after + i + 1,
          at: "2026-12-13T10:00:00Z",
          level: i % 3 === 0 ? "error" : "info",
          text: `line ${args.after + i + 1}`,
        }));
        return Promise.resolve({ lines });
      }
      case "plugin:dialog|save":
        return Promise.resolve(w.__savePath ?? null);
    }
    if (cmd in defaults) return Promise.resolve(structuredClone(defaults[cmd]));
    if (cmd.startsWith("plugin:")) return Promise.resolve(null);
    return Promise.reject(`Command ${cmd} not found`);
  });
}

async function open_cloud(s: Scenario, options: { clock?: boolean; savePath?: string | null } = {}) {
  const opened = await open_page(h, {}, async (page) => {
    if (options.clock) await page.clock.install();
    if (options.savePath !== undefined)
      await page.addInitScript((p) => {
        (window as any).__savePath = p;
      }, options.savePath);
    await page.addInitScript(install_cloud, { defaults: default_answers(), user: USER, s });
  });
  await opened.page.getByRole("navigation", { name: "Menu" }).getByRole("button", { name: "Cloud" }).click();
  await opened.page.getByRole("heading", { level: 1, name: "Corvane Cloud" }).waitFor();
  return opened;
}

describe("the cloud screen", () => {
  it("offers the subscription and polls until the instance shows up", async () => {
    const { page, calls } = await open_cloud({ subscribed: false, state: "provisioning", provisionPolls: 3 }, { clock: true });
    await page.getByText("Run in the cloud").waitFor();
    await page.getByText("Each agent gets its own sandbox: 2 GB memory, 10 GB storage, 100 GB of transfer per month.").waitFor();
    await page.getByTestId("cloud-subscribe").click();
    await page.locator(".toast-message").getByText("Finish checkout in your browser. This page updates when it is done.").waitFor();
    expect(await args_of(calls, "cloud_checkout")).toEqual([{}]);
    await page.clock.runFor(5000);
    await page.getByText("Getting your cloud agent ready. This usually takes a minute.").waitFor();
    // While provisioning: no move card and no activity; polling goes on until it runs.
    expect(await page.getByText("Move to the cloud", { exact: true }).count()).toBe(0);
    for (let i = 0; i < 4; i++) await page.clock.runFor(5000);
    await page.getByTestId("cloud-state").getByText("Running").waitFor();
    await page.getByTestId("cloud-logs").waitFor();
  });

  it("shows usage bars, powers the instance and keeps 500 lines of activity", async () => {
    const { page, calls } = await open_cloud({ subscribed: true, disk: 9 * GIB, diskLimit: 10 * GIB, egressLimit: 0, logLines: 520 });
    const bars = page.getByRole("progressbar");
    await bars.first().waitFor();
    expect(await bars.nth(0).getAttribute("aria-valuenow")).toBe("90");
    expect(await bars.nth(0).locator(".cloud-bar-danger").count()).toBe(1);
    expect(await bars.nth(1).getAttribute("aria-valuenow")).toBe("0");
    await page.getByText("1.5 KB", { exact: false }).count();
    await page.getByText("line 520").waitFor();
    expect(await page.getByTestId("cloud-logs").locator(".cloud-log").count()).toBe(500);
    expect(await page.getByText("line 20", { exact: true }).count()).toBe(0);
    await page.getByTestId("cloud-stop").click();
    await page.getByTestId("cloud-start").waitFor();
    expect(await args_of(calls, "cloud_power")).toEqual([{ action: "stop" }]);
    await page.getByText("Start your cloud agent first.").waitFor();
    expect(await page.getByTestId("cloud-move").isDisabled()).toBe(true);
  });

  it("moves with the chosen parts and bots and waits for the operation", async () => {
    const { page, calls } = await open_cloud({
      subscribed: true,
      localBots: { telegram: "f1", discord: "f2" },
      bots: [{ platform: "discord", fingerprint: "f2", location: "cloud" }],
    });
    await page.getByRole("switch", { name: "Conversation history" }).click();
    await page.getByRole("switch", { name: "Memory" }).click();
    await page.getByTestId("cloud-move").click();
    await page.getByText("Moved. Your cloud agent is using it now.").waitFor();
    const [move] = await args_of(calls, "cloud_move");
    expect(move.input.selection).toEqual({ config: true, memories: false, skills: true, schedules: true, bots: true, secrets: true, sessions: true });
    expect(move.input.bots).toEqual(["telegram"]);
    expect(typeof move.input.timezone).toBe("string");
    expect(await page.getByTestId("cloud-move").innerText()).toBe("Move to the cloud");
  });

  it("shows an operation's error and its time-out", async () => {
    const failing = await open_cloud({ subscribed: true, opEnd: "error", opError: "Disk full" });
    await failing.page.getByTestId("cloud-move").click();
    await failing.page.getByText("Disk full").waitFor();

    const slow = await open_cloud({ subscribed: true, opEnd: "never" }, { clock: true });
    await slow.page.getByTestId("cloud-move").click();
    await slow.page.getByText("Waiting for the cloud…").waitFor();
    // Ten minutes of checks every 3 seconds, then the wait gives up (the toast shows for a few seconds).
    const gave_up = slow.page.getByText("The cloud agent did not answer in time");
    for (let i = 0; i < 230 && !(await gave_up.count()); i++) await slow.page.clock.runFor(3000);
    await gave_up.waitFor();
    expect(await slow.page.evaluate(() => Date.now())).toBeGreaterThan(Date.now() + 590_000);
  });

  it("places the bots and brings one back here", async () => {
    const { page, calls } = await open_cloud({
      subscribed: true,
      localBots: { telegram: "f1", discord: "f2" },
      bots: [{ platform: "discord", fingerprint: "f2", location: "cloud" }],
    });
    const telegram = page.getByTestId("cloud-bot-telegram");
    const discord = page.getByTestId("cloud-bot-discord");
    await telegram.getByText("This computer").waitFor();
    await discord.getByText("Cloud", { exact: true }).waitFor();
    await discord.getByRole("button", { name: "Bring back here" }).click();
    await page.getByText("Discord now runs on this computer.").waitFor();
    expect(await args_of(calls, "cloud_set_bot")).toEqual([{ platform: "discord", location: "desktop" }]);
    expect(await args_of(calls, "bot_start")).toEqual([{ platform: "discord" }]);
    await telegram.getByRole("button", { name: "Run in the cloud" }).click();
    await page.getByText("Telegram now runs in the cloud.").waitFor();
  });

  it("brings data back, saves a copy, and does nothing when the dialog is cancelled", async () => {
    const pulled = await open_cloud({ subscribed: true }, { savePath: "/home/me/copy.json" });
    await pulled.page.getByTestId("cloud-pull-back").click();
    await pulled.page.getByText("Brought back from the cloud: 3 memories, 2 skills, 1 schedule, 1 agent, 4 conversations, and 12 messages.").waitFor();
    expect((await args_of(pulled.calls, "cloud_request_export")).length).toBe(1);
    await pulled.page.getByTestId("cloud-download").click();
    await pulled.page.getByText("Saved.").waitFor();
    expect(await args_of(pulled.calls, "cloud_save_export")).toEqual([{ path: "/home/me/copy.json" }]);

    const stopped = await open_cloud({ subscribed: true, running: false, hasExport: true }, { savePath: null });
    await stopped.page.getByTestId("cloud-download").click();
    await stopped.page.getByTestId("cloud-pull-back").click();
    await stopped.page.getByText("Brought back from the cloud: 3 memories, 2 skills, 1 schedule, 1 agent, 4 conversations, and 12 messages.").waitFor();
    expect(await args_of(stopped.calls, "cloud_request_export")).toEqual([]);
    expect(await args_of(stopped.calls, "cloud_save_export")).toEqual([]);
  });

  // A move or an export whose answer names no operation to wait for cannot be known to have finished.
  const unnamed: [string, unknown][] = [
    ["no opId", {}],
    ["an empty opId", { opId: "" }],
    ["an opId that is not text", { opId: 17 }],
    ["no answer at all", null],
  ];
  it.each(unnamed)("says a move or a pull back is not known to have finished when its answer has %s", async (_name, answer) => {
    const { page, calls } = await open_cloud({ subscribed: true, opAnswer: answer });
    await page.getByTestId("cloud-move").click();
    const missing = page.getByRole("alert").filter({ hasText: "The cloud did not say which step to wait for" });
    await missing.waitFor();
    await page.getByRole("button", { name: "Close" }).first().click();
    await page.getByTestId("cloud-pull-back").click();
    await missing.waitFor();
    expect(await args_of(calls, "cloud_pull_back")).toEqual([]);
    expect(await page.getByText("Moved. Your cloud agent is using it now.").count()).toBe(0);
  });

  it("shows a failed status load in place with a retry", async () => {
    const { page } = await open_cloud({ subscribed: true, failures: { cloud_status: { message: "Service down", code: "NETWORK_ERROR", status: null } } });
    await page.getByText("Service down").waitFor();
    await page.getByRole("button", { name: "Try again" }).waitFor();
  });
});

describe("the signed-in cloud screen's cards", () => {
  it("stand apart from each other at both sizes", async () => {
    const { page } = await open_cloud({ subscribed: true });
    await page.getByTestId("cloud-logs").waitFor();
    for (const [width, height] of [[940, 620], [1320, 860]]) {
      await page.setViewportSize({ width, height });
      await page.waitForTimeout(150);
      const gaps = await page.locator("[data-screen=cloud] .panel").evaluateAll((els) =>
        els.slice(1).map((el, i) => Math.round(el.getBoundingClientRect().top - els[i].getBoundingClientRect().bottom)),
      );
      expect(gaps.length).toBeGreaterThan(1);
      expect(gaps.filter((g) => g < 12)).toEqual([]);
      await page.screenshot({ path: `${RESULTS}cloud-cards-${width}.png`, fullPage: true });
    }
  });
});
