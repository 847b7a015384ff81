// The page checks on screens that hold what the plain fixture lacks: a schedule card, a finished task
// beside a running one on Monitoring, and a conversation with a code block. axe-core's WCAG 2.2 A and AA
// rules find nothing on them in either theme, at either size; the screenshots are kept as artefacts.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { default_answers, type Harness, open, RESULTS, start } from "./harness";
import { message, session } from "./fixtures";
import { axe_findings } from "./layout_checks";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

const MIN = 60_000;
const NOW = Date.now();
const task = (id: string, status: string, startAgo: number, endAgo: number | null) => ({
  id, agentId: "a1", sessionId: `s-${id}`, title: `Task ${id}: tidy the release notes`, origin: "desktop", status, startedAt: NOW - startAgo * MIN,
  endedAt: endAgo === null ? null : NOW - endAgo * MIN, updatedAt: NOW, services: ["shell"], steps: ["bash · make"],
  note: null, waiting: null, toolCount: 1, errorCount: 0, inputTokens: 100, outputTokens: 20, afterTaskId: null,
});
// A task that took a moment, right before a running one: its bar is only a few pixels wide.
const TASKS = [task("t1", "done", 20.1, 20), task("t2", "running", 19.9, null), task("t3", "done", 40, 30)];
const SCHEDULE = {
  id: "s1", name: "Weekend digest", prompt: "Summarize the week", kind: "weekly", intervalMin: null, timeHhmm: "09:00",
  weekdays: 65, engine: "claude-code", workdir: null, deliver: { kind: "notify" }, enabled: true,
  lastRunAt: NOW - 86_400_000, nextRunAt: NOW + 86_400_000, lastStatus: "ok", createdAt: 1, agentId: "a1",
};
const CODE = "```sh\n" + `git log --stat --since=2.weeks -- ${"src/tools/".repeat(12)}tool_approval.cc && make test JOBS=3\n` + "```";
const MESSAGES = [message(1, "c1", "user", "Show me the command"), message(2, "c1", "assistant", `Here it is:\n\n${CODE}\n\nRun it from the project folder.`, null, "a1")];

export const RICH_ANSWERS = {
  ...default_answers(),
  sessions_list: [session("c1", "The command", NOW - 60_000)],
  session_messages: { tag: "t", messages: MESSAGES },
  schedules_list: [SCHEDULE],
  monitor_timeline: { now: NOW, tickSec: 15, tasks: TASKS },
  monitor_task: { task: TASKS[0], samples: [] },
};

describe("the page checks' fuller fixture", () => {
  it("finds no violation on a conversation with code, Monitoring with a finished task, Schedules and its editor", async () => {
    const { page } = await open(h, { answers: RICH_ANSWERS });
    const rail = page.getByRole("navigation", { name: "Menu" });
    const findings: string[] = [];
    const look = async (name: string) => {
      for (const [width, height] of [[940, 620], [1320, 860]]) {
        for (const theme of ["light", "dark"] as const) {
          await page.setViewportSize({ width, height });
          await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
          await page.waitForTimeout(150);
          await page.screenshot({ path: `${RESULTS}checks-${name}-${width}-${theme}.png` });
          findings.push(...(await axe_findings(page)).map((f) => `${name} ${width} ${theme}: ${f}`));
        }
      }
    };
    await page.locator("[data-session=c1]").click();
    await page.locator("pre").first().waitFor();
    await look("chat-code");
    await rail.getByRole("button", { name: "Monitoring", exact: true }).click();
    await page.locator("[data-task=t1]").waitFor();
    await look("monitor");
    // Every bar, however short its task, is wide enough to point at and lies under no other bar.
    const bars = await page.locator(".task-bar").evaluateAll((els) =>
      els.map((el) => {
        const r = el.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return { id: (el as HTMLElement).dataset.task, width: Math.round(r.width), on_top: hit !== null && el.contains(hit) };
      }),
    );
    expect(bars.filter((b) => b.width < 24 || !b.on_top)).toEqual([]);
    await rail.getByRole("button", { name: "Schedules", exact: true }).click();
    await page.getByTestId("schedule-card").waitFor();
    await look("schedules");
    await page.getByTestId("schedule-new").click();
    await page.getByTestId("schedule-editor").waitFor();
    await look("schedule-editor");
    expect(findings).toEqual([]);
    await page.context().close();
  });
});

// The colour a CSS colour value gives over an opaque backdrop, as 0-255 channels.
describe("a text field's focus ring", () => {
  it("stands out at least 3:1 from the field and from what is around it, light and dark", async () => {
    const { page } = await open(h, { answers: RICH_ANSWERS });
    await page.getByRole("navigation", { name: "Menu" }).getByRole("button", { name: "Schedules", exact: true }).click();
    await page.getByTestId("schedule-new").click();
    const field = page.getByTestId("schedule-name");
    await field.focus();
    const ratios: Record<string, number[]> = {};
    for (const theme of ["light", "dark"] as const) {
      await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
      await page.waitForTimeout(200);
      ratios[theme] = await field.evaluate((el) => {
        const rgba = (value: string) => {
          const probe = document.createElement("canvas").getContext("2d")!;
          probe.fillStyle = value;
          probe.fillRect(0, 0, 1, 1);
          return [...probe.getImageData(0, 0, 1, 1).data];
        };
        const over = (top: number[], under: number[]) => top.slice(0, 3).map((c, i) => (c * top[3] + under[i] * (255 - top[3])) / 255);
        // The nearest ancestor's opaque background, the page's at the end.
        const backdrop = (from: Element | null): number[] => {
          for (let e = from; e; e = e.parentElement) {
            const c = rgba(getComputedStyle(e).backgroundColor);
            if (c[3] === 255) return c;
          }
          return rgba(getComputedStyle(document.documentElement).getPropertyValue("--color-canvas") || "white");
        };
        const luminance = (c: number[]) => {
          const [r, g, b] = c.map((v) => {
            const s = v / 255;
            return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
          });
          return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        const contrast = (a: number[], b: number[]) => {
          const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
          return (x + 0.05) / (y + 0.05);
        };
        const shadow = getComputedStyle(el).boxShadow;
        const ring = shadow.match(/rgba?\([^)]*\)|color\([^)]*\)|#[0-9a-f]+/i)?.[0] ?? "transparent";
        const around = backdrop(el.parentElement);
        const field_bg = over(rgba(getComputedStyle(el).backgroundColor), around);
        const ring_colour = over(rgba(ring), around);
        const width = Number(shadow.match(/0px 0px 0px (\d+(?:\.\d+)?)px/)?.[1] ?? 0);
        return [contrast(ring_colour, field_bg), contrast(ring_colour, around), width];
      });
    }
    for (const theme of ["light", "dark"]) {
      expect(ratios[theme][0], `${theme} against the field`).toBeGreaterThanOrEqual(3);
      expect(ratios[theme][1], `${theme} against the page`).toBeGreaterThanOrEqual(3);
      expect(ratios[theme][2], `${theme} ring width`).toBeGreaterThanOrEqual(2);
    }
    await page.screenshot({ path: `${RESULTS}focus-ring-dark.png` });
    await page.context().close();
  });
});
