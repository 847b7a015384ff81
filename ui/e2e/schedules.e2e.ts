import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AGENTS, args_of, default_answers, type Harness, open, RESULTS, start } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

const WEEKEND = {
  id: "s1", name: "Weekend digest", prompt: "Summarize the week", kind: "weekly", intervalMin: null, timeHhmm: "09:00",
  weekdays: 65, engine: "claude-code", workdir: null, deliver: { kind: "notify" }, enabled: true,
  lastRunAt: Date.UTC(2026, 2, 7, 8, 0), nextRunAt: Date.UTC(2026, 2, 14, 8, 0), lastStatus: "ok", createdAt: 1, agentId: "a1",
};
const PAUSED = {
  ...WEEKEND, id: "s2", name: "Paused", kind: "daily", weekdays: null, enabled: false, nextRunAt: null, lastStatus: "error", agentId: "gone",
};


async function open_schedules(answers: Record<string, unknown>, failures: Record<string, unknown> = {}) {
  const opened = await open(h, { answers: { ...default_answers(), ...answers }, failures });
  await opened.page.getByRole("navigation", { name: "Menu" }).getByRole("button", { name: "Schedules" }).click();
  await opened.page.getByRole("heading", { level: 1, name: "Schedules" }).waitFor();
  return opened;
}

describe("the schedules view", () => {
  it("lists, creates, switches, runs and deletes schedules", async () => {
    const { page, calls } = await open_schedules({ schedules_list: [WEEKEND, PAUSED], schedule_save: WEEKEND, schedule_run_now: null, schedule_delete: null });
    const cards = page.getByTestId("schedule-card");
    await cards.first().waitFor();
    await page.getByText("Scheduled runs are unattended: actions that need approval are skipped.").waitFor();
    const weekend = page.locator("[data-schedule=s1]");
    await weekend.getByText("Sun, Sat at 09:00").waitFor();
    expect(await weekend.getByTestId("schedule-runs").innerText()).toMatch(/^Next: .+ · Last: .+ \(ok\)$/);
    const paused = page.locator("[data-schedule=s2]");
    expect(await paused.getByTestId("schedule-runs").innerText()).toMatch(/^Last: [^·]+ \(error\)$/);
    expect(await paused.getByTestId("schedule-agent").innerText()).toBe(AGENTS[0].name);

    await page.getByTestId("schedule-new").click();
    const save = page.getByTestId("schedule-save");
    expect(await save.isDisabled()).toBe(true);
    await page.getByTestId("schedule-name").fill("  Standup  ");
    await page.getByTestId("schedule-prompt").fill("List yesterday's commits");
    await page.getByLabel("Repeat").selectOption("weekly");
    await page.getByRole("button", { name: "Sun", exact: true }).click();
    await page.getByRole("button", { name: "Fri", exact: true }).click();
    await page.getByLabel("Send the result to").selectOption("telegram");
    await page.screenshot({ path: RESULTS + "schedules-editor.png" });
    await save.click();
    await page.getByTestId("schedule-editor").waitFor({ state: "detached" });
    expect((await args_of(calls, "schedule_save"))[0].input).toEqual({
      name: "  Standup  ", prompt: "List yesterday's commits", kind: "weekly", intervalMin: 60, timeHhmm: "09:00",
      weekdays: 31, engine: "claude-code", agentId: "a1", deliver: { kind: "telegram" }, enabled: true,
    });

    await weekend.getByRole("switch", { name: "On" }).click();
    await page.waitForFunction(() => (window as any).__calls.filter((c: any) => c.cmd === "schedule_save").length === 2);
    expect((await args_of(calls, "schedule_save"))[1].input).toEqual({ ...WEEKEND, enabled: false });

    await weekend.getByRole("button", { name: "Run now" }).click();
    await page.getByRole("status").filter({ hasText: "Started. The result opens as a new conversation." }).waitFor();
    expect(await args_of(calls, "schedule_run_now")).toEqual([{ id: "s1" }]);

    const asked: string[] = [];
    page.on("dialog", (d) => {
      asked.push(d.message());
      void d.accept();
    });
    await paused.getByRole("button", { name: "Delete" }).click();
    await page.waitForFunction(() => (window as any).__calls.some((c: any) => c.cmd === "schedule_delete"));
    expect(asked).toEqual(['Delete the schedule "Paused"?']);
    expect(await args_of(calls, "schedule_delete")).toEqual([{ id: "s2" }]);
    await page.waitForFunction(() => (window as any).__calls.filter((c: any) => c.cmd === "schedules_list").length === 4);
    await page.screenshot({ path: RESULTS + "schedules.png" });
    await page.context().close();
  });

  it("shows the empty text and keeps a draft whose save fails", async () => {
    const { page } = await open_schedules({ schedules_list: [] }, { schedule_save: { code: "VALIDATION_ERROR", message: "Interval must be between 5 minutes and 7 days", status: 400 } });
    await page.getByText(/^No schedules yet\./).waitFor();
    await page.getByTestId("schedule-new").click();
    expect(await page.getByText(/^No schedules yet\./).count()).toBe(0);
    await page.getByTestId("schedule-name").fill("Often");
    await page.getByTestId("schedule-prompt").fill("Check");
    await page.getByLabel("Repeat").selectOption("interval");
    await page.getByTestId("schedule-minutes").fill("4");
    await page.getByTestId("schedule-save").click();
    // The failure shows at the form, not as a toast in the corner.
    await page.getByTestId("schedule-editor").getByRole("alert").filter({ hasText: "Check the highlighted values." }).waitFor();
    expect(await page.locator(".toast").count()).toBe(0);
    expect(await page.getByTestId("schedule-name").inputValue()).toBe("Often");
    await page.context().close();
  });
});

describe("what closing the window does, as the schedules view tells it", () => {
  const cases: [string, boolean, boolean, string][] = [
    ["a tray icon, closing to the tray on", true, true, "Recurring tasks run while Corvane is open (closing the window keeps it running in the tray)."],
    ["no tray icon on this desktop", false, true, "Recurring tasks run while Corvane is open (closing the window quits it)."],
    ["closing to the tray turned off", true, false, "Recurring tasks run while Corvane is open (closing the window quits it)."],
  ];
  it.each(cases)("%s", async (_name, trayShown, closeToTray, intro) => {
    const answers = default_answers();
    const { page } = await open_schedules({
      app_info: { ...(answers.app_info as object), trayShown },
      config_get: { closeToTray, soul: "" },
      schedules_list: [],
    });
    await page.getByText(intro, { exact: true }).waitFor();
    if (!trayShown) await page.screenshot({ path: RESULTS + "schedules-no-tray.png" });
    await page.context().close();
  });
});
