// How quickly the chat shows a long stored session, and what one live step of a run costs, in headless
// chromium with the fake back end. Prints the numbers beside their goals; asserts nothing about time.
import { afterAll, beforeAll, it } from "vitest";
import { open_fake, start, type Harness } from "../e2e/harness";
import { ANN, ENGINES, OPENAI_READY, message, session } from "../e2e/fixtures";

const MESSAGES = 2000;
const EVENTS = 1000;
const ROUNDS = 7;

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mean = (xs: number[]) => xs.reduce((a, b) => a + b, 0) / xs.length;

function long_session(id: string) {
  return Array.from({ length: MESSAGES }, (_, i) => {
    const n = i + 1;
    if (i % 4 === 0) return message(n, id, "user", `question ${n} about the build`);
    if (i % 4 === 1) return message(n, id, "assistant", "", { blocks: [{ t: "tool_use", id: `u${n}`, name: "read_file", input: { path: `src/file_${n}.ts` } }] }, "a1");
    if (i % 4 === 2) return message(n, id, "tool", "", { blocks: [{ t: "tool_result", id: `u${n - 1}`, content: "+a\n-b\n", is_error: false }] }, "a1");
    return message(n, id, "assistant", `Answer ${n}:\n\n\`\`\`ts\nconst x = ${n};\n\`\`\`\nAll good.`, null, "a1");
  });
}

it("opens a stored session of 2,000 messages and folds 1,000 live steps", async () => {
  const sessions = [session("big-a", "Big A", Date.now()), session("big-b", "Big B", Date.now() - 1000)];
  const { page } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines: ENGINES, sessions, messages: { "big-a": long_session("big-a"), "big-b": long_session("big-b") } });
  await page.getByText("Big A").waitFor();

  // From the click on a row until the session's last message is on screen and painted.
  const opens: number[] = [];
  for (let round = 0; round < ROUNDS; round++) {
    const id = round % 2 === 0 ? "big-a" : "big-b";
    opens.push(
      await page.evaluate(async (sid) => {
        const frame = () => new Promise<void>((r) => requestAnimationFrame(() => r()));
        const t0 = performance.now();
        (document.querySelector(`[data-session=${sid}] .session-open`) as HTMLElement).click();
        for (let i = 0; i < 600; i++) {
          await frame();
          const last = document.querySelectorAll(".conversation .assistant-par");
          if (document.querySelector(`[data-session=${sid}][class*=open]`) && last.length && last[last.length - 1].textContent === "All good.") break;
        }
        return performance.now() - t0;
      }, id),
    );
  }

  // One live step at a time: deliver it, then yield once so the screen is drawn, and time both.
  await page.getByText("Big B").click();
  const costs: number[] = await page.evaluate(async (count) => {
    const fake = (window as any).__fake;
    const channel = new MessageChannel();
    const yield_once = () => new Promise<void>((r) => {
      channel.port1.onmessage = () => r();
      channel.port2.postMessage(0);
    });
    fake.agentEvent("big-b", { type: "started" });
    await new Promise((r) => setTimeout(r, 200));
    const times: number[] = [];
    for (let i = 0; i < count; i++) {
      const kind = i % 4;
      const step =
        kind === 0 ? { type: "toolStart", id: `c${i}`, name: "shell", summary: `step ${i}` }
        : kind === 1 ? { type: "toolEnd", id: `c${i - 1}`, output: "ok\nexit code 0", isError: false }
        : kind === 2 ? { type: "text", text: `Progress ${i}` }
        : { type: "usage", inputTokens: i, outputTokens: i, credits: null, costUsd: null };
      const t0 = performance.now();
      fake.agentEvent("big-b", step);
      await yield_once();
      times.push(performance.now() - t0);
    }
    return times;
  }, EVENTS);

  const total = costs.reduce((a, b) => a + b, 0);
  console.log(
    [
      `open a stored session of ${MESSAGES} messages: median ${median(opens).toFixed(1)} ms over ${ROUNDS} opens (goal: under 300 ms)`,
      `fold ${EVENTS} live steps: ${total.toFixed(1)} ms in all, ${(total / EVENTS).toFixed(2)} ms per step on average, median ${median(costs).toFixed(2)} ms, slowest ${Math.max(...costs).toFixed(1)} ms (goal: well under 16 ms)`,
      `  first 100 steps ${mean(costs.slice(0, 100)).toFixed(2)} ms each, last 100 steps ${mean(costs.slice(-100)).toFixed(2)} ms each`,
    ].join("\n"),
  );
  await page.context().close();
});
