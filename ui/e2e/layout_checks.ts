// Checks of what a user sees, run inside the page through page_checks.js (the real window's tests load
// the same file): visible texts that overlap or are cut off, what does not fit the window, and the
// accessibility rules of axe-core (WCAG 2.2 A and AA: contrast, names, roles). Each returns a list of
// findings, empty when the screen is sound.
import type { Page } from "playwright-core";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const require = createRequire(import.meta.url);
const AXE = require.resolve("axe-core/axe.min.js");
const CHECKS = fileURLToPath(new URL("./page_checks.js", import.meta.url));

type Check = "texts" | "fit" | "axe";

async function run_check(page: Page, check: Check): Promise<string[]> {
  if (!(await page.evaluate(() => "__page_checks" in window))) await page.addScriptTag({ path: CHECKS });
  return page.evaluate((name) => (window as any).__page_checks[name](), check);
}

// Pairs of visible text runs whose boxes overlap, texts under an icon button, and texts cut by a box
// that clips them without an ellipsis.
export const text_findings = (page: Page): Promise<string[]> => run_check(page, "texts");

// An element that scrolls sideways, a title on more than two lines or cut, a short label or button
// broken inside a word, a placeholder cut without an ellipsis.
export const fit_findings = (page: Page): Promise<string[]> => run_check(page, "fit");

// The WCAG 2.2 A and AA violations axe-core finds, and headings that skip a level, one line per rule and
// element.
export async function axe_findings(page: Page): Promise<string[]> {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ path: AXE });
  return run_check(page, "axe");
}
