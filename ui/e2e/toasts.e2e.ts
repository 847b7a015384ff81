// Toasts never cover the work: an error toast that stays sits above the composer at the smallest window
// however tall the composer grows, and leaves when the user opens another screen.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { type Harness, open_fake, RESULTS, start } from "./harness";
import { ANN, BOB, ENGINES, OPENAI_READY, message, session } from "./fixtures";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

const BUSY = { message: "This session is already running", code: "BUSY", status: 409, details: null };

// Whether any toast's box overlaps the composer's.
const toast_over_composer = (page: Page) =>
  page.evaluate(() => {
    const c = document.querySelector("[data-testid=composer]")!.getBoundingClientRect();
    return [...document.querySelectorAll(".toast")].some((el) => {
      const t = el.getBoundingClientRect();
      return t.left < c.right && c.left < t.right && t.top < c.bottom && c.top < t.bottom;
    });
  });

describe("toasts", () => {
  it("an error toast stays above the composer at 940x620 and leaves with the screen", async () => {
    const { page } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines: ENGINES, failures: { run_send: BUSY } });
    await page.setViewportSize({ width: 940, height: 620 });
    const box = page.getByTestId("composer-input");
    await box.fill("Find and fix the failing tests");
    await box.press("Enter");
    const toast = page.getByRole("alert").filter({ hasText: "This conversation is still running." });
    await toast.waitFor();
    expect(await toast_over_composer(page)).toBe(false);
    // A taller composer pushes the toast up with it.
    await box.fill(Array.from({ length: 8 }, (_, i) => `line ${i + 1}`).join("\n"));
    await page.waitForFunction(() => document.querySelector<HTMLElement>("[data-testid=composer-input]")!.offsetHeight > 120);
    await page.waitForTimeout(100);
    expect(await toast_over_composer(page)).toBe(false);
    await page.screenshot({ path: RESULTS + "toast-above-composer-940x620.png" });

    await page.getByRole("navigation", { name: "Menu" }).getByRole("button", { name: "Schedules" }).click();
    await page.getByRole("heading", { level: 1, name: "Schedules" }).waitFor();
    expect(await toast.count()).toBe(0);
    await page.context().close();
  });

  it("an error toast belongs to its conversation: opening another one, or another agent's new one, lets it go", async () => {
    const now = Date.now();
    const { page } = await open_fake(h, {
      agents: [ANN, BOB],
      config: OPENAI_READY,
      engines: ENGINES,
      failures: { run_send: BUSY },
      sessions: [session("s1", "First", now), session("s2", "Second", now - 1000)],
      messages: { s1: [message(1, "s1", "user", "one")], s2: [message(2, "s2", "user", "two")] },
    });
    const toast = page.getByRole("alert").filter({ hasText: "This conversation is still running." });
    const box = page.getByTestId("composer-input");
    // Where the failure happens, and the move that must take its toast away.
    const moves: [string, (p: Page) => Promise<void>, (p: Page) => Promise<void>][] = [
      ["another conversation", (p) => p.getByText("First", { exact: true }).click(), (p) => p.getByText("Second", { exact: true }).click()],
      ["another agent's new conversation", (p) => p.locator("[data-agent=a1]").click(), (p) => p.locator("[data-agent=a2]").click()],
    ];
    for (const [name, there, away] of moves) {
      await there(page);
      await box.fill("Find and fix the failing tests");
      await box.press("Enter");
      await toast.waitFor();
      await away(page);
      await toast.waitFor({ state: "detached" });
      expect(await toast.count(), name).toBe(0);
    }
    await page.context().close();
  });
});
