// Checks of what a user sees, run inside the page through page_checks.js (the real window's tests load
// the same file): visible texts that overlap or are cut off, what does not fit the window, and the
// accessibility rules of axe-core (WCAG 2.2 A and AA: contrast, names, roles). Each returns a list of
// findings, empty when the screen is sound.
import type { Page } from "playwright-core";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { inflateSync } from "node:zlib";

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

// What a PNG row filter predicts a byte from: its left, upper and upper-left neighbours.
function predictor(filter: number, left: number, up: number, up_left: number): number {
  switch (filter) {
    case 1:
      return left;
    case 2:
      return up;
    case 3:
      return (left + up) >> 1;
    case 4: {
      const p = left + up - up_left;
      const [pa, pb, pc] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - up_left)];
      return pa <= pb && pa <= pc ? left : pb <= pc ? up : up_left;
    }
    default:
      return 0;
  }
}

// The colour of one pixel of a PNG screenshot, as [r, g, b]: what was painted, where the page's own
// styles cannot tell (a corner painted over the content, say). Reads the 8-bit, non-interlaced RGB and
// RGBA pictures the browser's screenshots are.
export function png_pixel(png: Buffer, x: number, y: number): [number, number, number] {
  let at = 8;
  let width = 0;
  let channels = 0;
  const data: Buffer[] = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString("latin1", at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      if (body[8] !== 8 || body[12] !== 0 || (body[9] !== 2 && body[9] !== 6)) throw new Error("not an 8-bit RGB(A) picture");
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === "IDAT") data.push(body);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  let previous = Buffer.alloc(stride);
  let row = previous;
  for (let line = 0; line <= y; line++) {
    const filter = raw[line * (stride + 1)];
    const input = raw.subarray(line * (stride + 1) + 1, (line + 1) * (stride + 1));
    row = Buffer.alloc(stride);
    for (let i = 0; i < stride; i++) {
      const left = i >= channels ? row[i - channels] : 0;
      const up = previous[i];
      const up_left = i >= channels ? previous[i - channels] : 0;
      row[i] = (input[i] + predictor(filter, left, up, up_left)) & 0xff;
    }
    previous = row;
  }
  const i = x * channels;
  return [row[i], row[i + 1], row[i + 2]];
}
