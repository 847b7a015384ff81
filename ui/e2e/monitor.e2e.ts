import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AGENTS, default_answers, open, RESULTS, start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

const MIN = 60_000;
const BOB = { ...AGENTS[0], id: "a2", name: "Bob", color: "rose", priority: ["openai"] };
const task = (id: string, agentId: string, status: string, startAgo: number, endAgo: number | null, extra: Record<string, unknown> = {}) => {
  const now = Date.now();
  return {
    id, agentId, sessionId: `s-${id}`, title: `Task ${id}`, origin: "desktop", status, startedAt: now - startAgo * MIN,
    endedAt: endAgo === null ? null : now - endAgo * MIN, updatedAt: now, services: ["shell", "github", "nope"], steps: ["read_file", "bash · make"],
    note: null, waiting: null, toolCount: 3, errorCount: 1, inputTokens: 1200, outputTokens: 34, afterTaskId: null, ...extra,
  };
};

describe("the monitor view", () => {
  it("draws bands, lanes and bars, opens a task and reloads on events and window changes", async () => {
    const tasks = [
      task("t1", "a1", "running", 20, null, { afterTaskId: "t2" }),
      task("t2", "a1", "done", 28, 10),
      task("t3", "a2", "needs_you", 5, null, { waiting: "bash · rm -rf build" }),
      task("t4", "gone", "running", 3, null),
    ];
    const now = Date.now();
    const answers = {
      ...default_answers(),
      agents_list: [AGENTS[0], BOB],
      monitor_timeline: { now, tickSec: 15, tasks },
      monitor_task: { task: tasks[0], samples: [{ at: now - 20 * MIN, toolCount: 0, status: "running" }, { at: now - 10 * MIN, toolCount: 3, status: "running" }] },
    };
    const { page, calls, emit } = await open(h, { answers }, { storage: { "agent.monitor.window": "60" } });
    await page.getByRole("navigation", { name: "Menu" }).getByRole("button", { name: "Monitoring" }).click();
    await page.locator("[data-task=t1]").waitFor();

    expect(await page.getByRole("radio", { name: "30m" }).getAttribute("aria-checked")).toBe("true");
    expect(await page.getByTestId("running-count").innerText()).toBe("2 running");
    expect(await page.getByTestId("need-count").innerText()).toBe("1 needs you");
    expect(await page.locator("[data-task=t4]").count()).toBe(0);
    // Ann's two overlapping tasks take two lanes: 2 × 44 + 16 px.
    expect(await page.locator(".agent-lane-row[data-agent=a1]").evaluate((el) => (el as HTMLElement).style.height)).toBe("104px");
    expect(await page.locator(".agent-lane-row[data-agent=a2]").getByText("Needs you").count()).toBe(1);
    expect(await page.locator("[data-task=t1]").getAttribute("aria-label")).toBe("Task t1 · Running");
    expect(await page.locator(".timeline-curves path").count()).toBe(1);
    expect(await page.locator(".timeline-tick").allInnerTexts()).toEqual(["-25m", "-20m", "-15m", "-10m", "-5m"]);
    expect(await page.locator("[data-task=t1] [data-service]").count()).toBe(2);

    await page.locator("[data-task=t3]").hover();
    await page.getByRole("tooltip").getByText("Waiting for approval: bash · rm -rf build").waitFor();

    await page.locator("[data-task=t1]").click();
    const panel = page.getByTestId("task-panel");
    await panel.waitFor();
    await panel.getByRole("img", { name: "3 tool calls over time" }).waitFor();
    expect(await panel.getByRole("button", { name: "Open conversation" }).isDisabled()).toBe(true);
    expect(await panel.getByText("1,234").count()).toBe(1);
    await page.screenshot({ path: RESULTS + "monitor.png" });

    const timeline_calls = async () => (await calls()).filter((c) => c.cmd === "monitor_timeline");
    const before = (await timeline_calls()).length;
    await emit("monitor-updated");
    await page.waitForFunction((n) => (window as any).__calls.filter((c: any) => c.cmd === "monitor_timeline").length > n, before);
    await page.waitForFunction(() => (window as any).__calls.filter((c: any) => c.cmd === "monitor_task").length >= 2);

    await page.getByRole("radio", { name: "2h", exact: true }).click();
    await page.waitForFunction(() => (window as any).__calls.some((c: any) => c.cmd === "monitor_timeline" && c.args.windowMin === 120));
    expect(await page.evaluate(() => localStorage.getItem("agent.monitor.window"))).toBe("120");

    await panel.getByRole("button", { name: "Close" }).click();
    await panel.waitFor({ state: "detached" });
    await page.context().close();
  });

  it("says so when the period is empty", async () => {
    const answers = { ...default_answers(), monitor_timeline: { now: Date.now(), tickSec: 30, tasks: [] } };
    const { page } = await open(h, { answers });
    await page.getByRole("navigation", { name: "Menu" }).getByRole("button", { name: "Monitoring" }).click();
    await page.getByText("No work in this period").waitFor();
    await page.getByText("Progress saved every 30s").waitFor();
    expect(await page.getByText("All agents are idle right now.").count()).toBe(0);
    await page.context().close();
  });
});
