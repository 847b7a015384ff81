// An approval card in the user's language, at the narrow width: the question's kind in the locale's words,
// the command as the back end sent it, broken only between its words. A notice of an engine that answers in
// another's place says the agent and the engine in the locale's words too.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Harness, open_fake, RESULTS, start } from "./harness";
import { ANN, ENGINES, OPENAI_READY } from "./fixtures";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

const COMMAND = "git log --stat --since=2.weeks -- src/tools/tool_approval.cc ui/src/views/chat/ItemViews.tsx && git diff --stat HEAD~3 -- ui/src/i18n/locales/jp.ts";
const RUN = [
  { type: "speaker", agentId: "a1", name: "Ann" },
  { type: "notice", code: "ENGINE_FALLBACK", message: "Ann is using openai (claude-code: not installed)" },
  { type: "toolStart", id: "call-1", name: "shell", summary: COMMAND },
  { type: "approval", tool: "shell", summary: `Run: ${COMMAND}` },
  { type: "toolEnd", id: "call-1", output: "ok", isError: false },
  { type: "text", text: "Done." },
];

describe("an approval card", () => {
  it.each([
    ["jp", "ja", "実行: "],
    ["fr", "fr", "Exécuter : "],
  ])("in %s at 940 px asks in the locale's words and keeps each word of the command whole", async (code, lang, start_of) => {
    const { page } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines: ENGINES, script: RUN, stepDelayMs: 20 }, { viewport: { width: 940, height: 620 } });
    await page.evaluate((c) => localStorage.setItem("agent_lang", c), code);
    await page.reload();
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    const box = page.getByTestId("composer-input");
    await box.fill("look");
    await box.press("Enter");
    const summary = page.getByTestId("approval-summary");
    await summary.waitFor();
    expect(await summary.innerText()).toBe(start_of + COMMAND);
    const notice = await page.locator("[data-code=ENGINE_FALLBACK]").innerText();
    expect(notice).not.toContain("is using");
    expect(notice).toContain("Ann");
    // Each word sits on one line, and the words that share a line are in their order.
    const split = await summary.evaluate((el) =>
      [...el.querySelectorAll(".approval-word")].filter((w) => new Set([...w.getClientRects()].map((r) => Math.round(r.top))).size > 1 || w.getClientRects().length > 1).map((w) => w.textContent),
    );
    expect(split).toEqual([]);
    const lines = await summary.evaluate((el) => new Set([...el.querySelectorAll(".approval-word")].map((w) => Math.round(w.getBoundingClientRect().top))).size);
    expect(lines).toBeGreaterThan(1);
    await page.screenshot({ path: `${RESULTS}approval-${code}-940.png` });
    await page.context().close();
  });
});
