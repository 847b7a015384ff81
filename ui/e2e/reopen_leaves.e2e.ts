// Opening long conversations one after another builds nothing new once each was drawn: after the first
// round the number of DOM nodes, of event listeners and the script heap after a full collection stay
// where they were, however often they are opened again, and each opens at its end. (The web process's
// memory is measured by the window benchmark, not here.)
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { open_fake, start, type Harness } from "./harness";
import { ANN, ENGINES, OPENAI_READY, message, session } from "./fixtures";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

const SESSIONS = 4;
function long_session(id: string, k: number) {
  return Array.from({ length: 2000 }, (_, i) => {
    const n = i + 1;
    if (i % 4 === 0) return message(n, id, "user", `question ${n} about the build`);
    if (i % 4 === 1) return message(n, id, "assistant", "", { blocks: [{ t: "tool_use", id: `u${n}`, name: "read_file", input: { path: `src/file_${n}.ts` } }] }, "a1");
    if (i % 4 === 2) return message(n, id, "tool", "", { blocks: [{ t: "tool_result", id: `u${n - 1}`, content: "+a\n-b\n", is_error: false }] }, "a1");
    return message(n, id, "assistant", `Answer ${n}:\n\n\`\`\`ts\nconst x = ${n};\n\`\`\`\nAll good ${k}.`, null, "a1");
  });
}

describe("conversations opened again", () => {
  it("leave the page's nodes and listeners where they were and open at their end", async () => {
    const ids = Array.from({ length: SESSIONS }, (_, i) => `s${i}`);
    const sessions = ids.map((id, i) => session(id, `Long ${i}`, Date.now() - i * 1000));
    const messages = Object.fromEntries(ids.map((id, i) => [id, long_session(id, i)]));
    const { page } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines: ENGINES, sessions, messages });
    const cdp = await page.context().newCDPSession(page);
    await page.getByText("Long 0").waitFor();
    const open = async (i: number) => {
      await page.locator(`[data-session=s${i}] .session-open`).click();
      await page.waitForFunction((k) => {
        const shown = document.querySelectorAll(".conversation-box-open .assistant-par");
        return shown.length > 0 && shown[shown.length - 1].textContent === `All good ${k}.`;
      }, i);
      // A conversation opened again shows its end, as on its first opening.
      const gap = await page.evaluate(() => {
        const el = document.querySelector<HTMLElement>(".conversation-box-open .conversation")!;
        return el.scrollHeight - el.clientHeight - el.scrollTop;
      });
      expect(gap).toBeLessThanOrEqual(1);
    };
    const counters = async () => {
      // The fake back end's record of calls keeps every argument the page sent, tags of whole
      // conversations among them: it is emptied so that only the page's own objects are counted.
      await page.evaluate(() => ((window as any).__calls.length = 0));
      await cdp.send("HeapProfiler.collectGarbage");
      const dom = (await cdp.send("Memory.getDOMCounters")) as { nodes: number; jsEventListeners: number };
      const heap = (await cdp.send("Runtime.getHeapUsage")) as { usedSize: number };
      return { nodes: dom.nodes, listeners: dom.jsEventListeners, heap: heap.usedSize };
    };
    for (let i = 0; i < SESSIONS; i++) await open(i);
    await open(0);
    const first = await counters();
    for (let r = 1; r <= 10 * SESSIONS; r++) await open(r % SESSIONS);
    const later = await counters();
    expect({ nodes: later.nodes, listeners: later.listeners }).toEqual({ nodes: first.nodes, listeners: first.listeners });
    // Nothing of a drawing left behind stays reachable either: a few kilobytes kept per opening would
    // show here as hundreds.
    expect(later.heap - first.heap).toBeLessThan(256 * 1024);
    await page.context().close();
  }, 180_000);
});
