// Every screen at the window's smallest and default sizes, light and dark: no two visible texts overlap,
// nothing is cut without an ellipsis, and axe-core finds no WCAG 2.2 A or AA violation. The screenshots
// stay in test-results/ as artefacts.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { AGENTS, default_answers, open, open_fake, RESULTS, start, type Harness } from "./harness";
import { ANN, BOB, ENGINES, OPENAI_READY, TOOL_RUN, session } from "./fixtures";
import { axe_findings, text_findings } from "./layout_checks";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

const SIZES = [
  [940, 620],
  [1320, 860],
] as const;
const THEMES = ["light", "dark"] as const;

// Looks at the screen in every size and theme; `ready` waits for the state to be drawn again.
async function check_screen(page: Page, name: string, ready: () => Promise<unknown>) {
  const findings: string[] = [];
  for (const [width, height] of SIZES) {
    for (const theme of THEMES) {
      await page.setViewportSize({ width, height });
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await ready();
      await page.waitForTimeout(150);
      await page.screenshot({ path: `${RESULTS}layout-${name}-${width}x${height}-${theme}.png` });
      const where = `${name} ${width}x${height} ${theme}`;
      findings.push(...(await text_findings(page)).map((f) => `${where}: ${f}`));
      findings.push(...(await axe_findings(page)).map((f) => `${where}: ${f}`));
    }
  }
  expect(findings).toEqual([]);
}

const LONG_TITLE = "Move the nightly build to the new runners and compare how long every stage takes afterwards";

describe("every screen at every size", () => {
  it("the chat with a tool group, an approval card and long session titles", async () => {
    const sessions = [session("old-1", LONG_TITLE, Date.now() - 86_400_000), session("old-2", "Weekly report", Date.now() - 3 * 86_400_000, "a2")];
    const { page } = await open_fake(h, { agents: [ANN, BOB], config: OPENAI_READY, engines: ENGINES, sessions, script: TOOL_RUN });
    const box = page.getByTestId("composer-input");
    await box.fill("Write hello into a file in the project folder, then show me the diff of what changed");
    await box.press("Enter");
    await page.getByTestId("approval-card").getByRole("button", { name: "Approve" }).waitFor();
    await page.locator("[data-session=old-1]").hover();
    await check_screen(page, "chat", () => page.getByTestId("approval-card").waitFor());
    await page.context().close();
  });

  it("the agent editor with engines in their set-up states", async () => {
    const agent = { ...ANN, priority: ["claude-code", "codex", "anthropic", "openai"] };
    const { page } = await open_fake(h, { agents: [agent, BOB], config: OPENAI_READY, engines: ENGINES, docs: { a1: { knowledge: [{ name: "a-very-long-reference-document-name-about-the-build.pdf", size: 123456 }], files: [] } } });
    await page.locator("[data-agent=a1]").dblclick();
    await page.locator("[data-engine=claude-code]").getByText("Not installed").waitFor();
    await check_screen(page, "agent-editor", () => page.getByTestId("request-order").waitFor());
    await page.context().close();
  });

  it("the monitor with running, selected and failed bars", async () => {
    const MIN = 60_000;
    const now = Date.now();
    const task = (id: string, agentId: string, status: string, startAgo: number, endAgo: number | null) => ({
      id, agentId, sessionId: `s-${id}`, title: `Task ${id}: tidy the release notes`, origin: "desktop", status, startedAt: now - startAgo * MIN,
      endedAt: endAgo === null ? null : now - endAgo * MIN, updatedAt: now, services: ["shell", "github", "kestrova"], steps: ["read_file", "bash · make"],
      note: null, waiting: status === "needs_you" ? "bash · rm -rf build" : null, toolCount: 3, errorCount: 1, inputTokens: 1200, outputTokens: 34, afterTaskId: null,
    });
    const tasks = [task("t1", "a1", "running", 20, null), task("t2", "a1", "error", 28, 22), task("t3", "a2", "needs_you", 12, null), task("t4", "a2", "done", 29, 15)];
    const answers = {
      ...default_answers(),
      agents_list: [AGENTS[0], { ...AGENTS[0], id: "a2", name: "Bob", color: "rose", priority: ["openai"] }],
      monitor_timeline: { now, tickSec: 15, tasks },
      monitor_task: { task: tasks[1], samples: [{ at: now - 28 * MIN, toolCount: 0, status: "running" }, { at: now - 22 * MIN, toolCount: 3, status: "error" }] },
    };
    const { page } = await open(h, { answers });
    await page.getByRole("navigation", { name: "Menu" }).getByRole("button", { name: "Monitoring" }).click();
    await page.locator("[data-task=t2]").click();
    await page.getByTestId("task-panel").waitFor();
    await page.mouse.move(1, 1);
    await check_screen(page, "monitor", () => page.locator("[data-task=t1]").waitFor());
    await page.context().close();
  });

  it("the schedule editor with weekdays chosen", async () => {
    const { page } = await open(h, { answers: { ...default_answers(), schedules_list: [] } });
    await page.getByRole("navigation", { name: "Menu" }).getByRole("button", { name: "Schedules" }).click();
    await page.getByRole("button", { name: "New schedule" }).click();
    await page.getByLabel("Repeat").selectOption("weekly");
    await check_screen(page, "schedule-editor", () => page.getByRole("button", { name: "Mon", exact: true }).waitFor());
    await page.context().close();
  });
});

describe("every view of the rail", () => {
  it("has no axe-core WCAG 2.2 violation in either theme", async () => {
    const { page } = await open_fake(h, { agents: [ANN, BOB], config: OPENAI_READY, engines: ENGINES });
    const rail = page.getByRole("navigation", { name: "Menu" });
    await rail.getByRole("button", { name: "Chat" }).waitFor();
    const findings: string[] = [];
    for (const view of ["Chat", "Monitoring", "Memory", "Skills", "Schedules", "Bots", "Cloud", "Settings"]) {
      await rail.getByRole("button", { name: view, exact: true }).click();
      await page.waitForTimeout(300);
      for (const theme of THEMES) {
        await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
        await page.waitForTimeout(100);
        findings.push(...(await axe_findings(page)).map((f) => `${view} ${theme}: ${f}`));
      }
    }
    expect(findings).toEqual([]);
    await page.context().close();
  });
});
