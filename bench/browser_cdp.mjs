// The reference for browser_bench: the same DevTools calls our browser tools make, with the same waits,
// made through playwright-core's CDP session against the same chromium. Prints one JSON line of medians
// in milliseconds: {"open_read": …, "screenshot": …}.
//   node browser_cdp.mjs CHROMIUM BIG_URL LONG_URL ROUNDS DIR
// DIR holds the page-read scripts our tools evaluate (read-open.js, read.js) and takes the screenshots.
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const require = createRequire(path.join(path.dirname(fileURLToPath(import.meta.url)), "../ui/package.json"));
const { chromium } = require("playwright-core");

const [executable, big_url, long_url, rounds_text, out_dir] = process.argv.slice(2);
const read_open = readFileSync(path.join(out_dir, "read-open.js"), "utf8");
const read_page = readFileSync(path.join(out_dir, "read.js"), "utf8");
const rounds = Number(rounds_text);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const browser = await chromium.launch({
  executablePath: executable,
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"],
});
const page = await browser.newPage();
const cdp = await page.context().newCDPSession(page);
const evaluate = async (expression) =>
  (await cdp.send("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true })).result?.value;

async function wait_ready() {
  const deadline = Date.now() + 20_000;
  while (Date.now() < deadline) {
    if ((await evaluate("document.readyState").catch(() => null)) === "complete") return;
    await sleep(250);
  }
}

// browser_open (navigate, wait for the load, settle 300 ms, read 6000 characters) then browser_read.
async function open_read() {
  await cdp.send("Page.navigate", { url: big_url });
  await wait_ready();
  await sleep(300);
  await evaluate(read_open);
  return evaluate(read_page);
}

// browser_screenshot with full_page: the content's size, the capture, the file, the address.
async function screenshot(i) {
  const metrics = await cdp.send("Page.getLayoutMetrics");
  const { width, height } = metrics.cssContentSize;
  const shot = await cdp.send("Page.captureScreenshot", {
    format: "png", captureBeyondViewport: true, clip: { x: 0, y: 0, width, height, scale: 1 },
  });
  writeFileSync(path.join(out_dir, `reference-${i}.png`), Buffer.from(shot.data, "base64"));
  return evaluate("location.href");
}

function median(values) {
  values.sort((a, b) => a - b);
  return values[Math.floor(values.length / 2)];
}

async function timed(work) {
  const times = [];
  for (let i = 0; i < rounds; ++i) {
    const start = performance.now();
    await work(i);
    times.push(performance.now() - start);
  }
  return median(times);
}

const result = { open_read: await timed(open_read) };
await cdp.send("Page.navigate", { url: long_url });
await wait_ready();
result.screenshot = await timed(screenshot);
console.log(JSON.stringify(result));
await browser.close();
