// Renders the product emblem (256 px, on its gold-to-silver tile) and the small mark (64 px, on a
// transparent ground) into ../public/logo with headless chromium. Run by hand when the art changes.
import { chromium } from "playwright-core";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const bust = readFileSync(here + "bust.svg.part", "utf8");
const defs = `<defs>
  <linearGradient id="tile" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="#e6c477"/><stop offset="0.55" stop-color="#cfb98c"/><stop offset="1" stop-color="#c7cbd1"/>
  </linearGradient>
  <linearGradient id="bust" x1="0" y1="0" x2="0.8" y2="1">
    <stop offset="0" stop-color="#f6dc8c"/><stop offset="0.5" stop-color="#d9a848"/><stop offset="1" stop-color="#a8782a"/>
  </linearGradient>
</defs>`;
const emblem = `<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 100 100">${defs}
  <rect width="100" height="100" fill="url(#tile)"/><g transform="translate(0 2)">${bust}</g></svg>`;
const mark = `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="14 14 76 84">${defs}${bust}</svg>`;

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
});
try {
  for (const [svg, size, file] of [[emblem, 256, "agent-emblem.png"], [mark, 64, "agent-mark-64.png"]]) {
    const page = await browser.newPage({ viewport: { width: size, height: size } });
    await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
    await page.screenshot({ path: here + "../public/logo/" + file, omitBackground: true });
    await page.close();
  }
} finally {
  await browser.close();
}
