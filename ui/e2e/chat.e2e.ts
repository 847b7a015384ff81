import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { args_of, type Harness, open_fake, RESULTS, start } from "./harness";
import { ANN, ENGINES, OPENAI_READY, TOOL_RUN } from "./fixtures";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});


describe("the chat's main road", () => {
  it("sends a message, follows the steps, answers the approval and finds the session again", async () => {
    const { page, calls } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines: ENGINES, script: TOOL_RUN, stepDelayMs: 20 });
    await page.getByRole("heading", { name: "What should I take on?" }).waitFor();
    await page.getByText("Ann answers with OpenAI-compatible").waitFor();

    const box = page.getByTestId("composer-input");
    await box.fill("Say hello");
    await box.press("Enter");

    const card = page.getByTestId("approval-card");
    await card.getByRole("button", { name: "Approve" }).waitFor();
    expect(await page.getByTestId("user-message").innerText()).toBe("Say hello");
    await page.getByTestId("working-line").filter({ hasText: "Ann is working" }).waitFor();
    expect(await page.getByTestId("tool-row").getAttribute("data-tool")).toBe("shell");
    // The call waits for the answer: it says so, and so does the details panel; nothing says it runs.
    const row = page.getByTestId("tool-row");
    expect(await row.locator(".tool-result").innerText()).toBe("Waiting for approval");
    expect(await row.locator(".spinner").count()).toBe(0);
    expect(await page.getByTestId("tool-group").innerText()).not.toContain("Running");
    expect(await page.getByTestId("details-status").innerText()).toBe("Waiting for your answer");
    expect(await page.locator(".details-engine-first .details-engine-state").innerText()).toBe("Waiting for your answer");
    expect(await box.inputValue()).toBe("");
    await page.screenshot({ path: RESULTS + "chat-approval.png" });

    await card.getByRole("button", { name: "Approve" }).click();
    await page.getByTestId("tool-row").filter({ hasText: "Waiting for approval" }).waitFor({ state: "detached" });
    await page.getByText("Hello! I wrote it:").waitFor();
    await page.getByTestId("working-line").waitFor({ state: "detached" });
    expect(await args_of(calls, "session_create")).toEqual([{ input: { agentId: "a1" } }]);
    const sent = await args_of(calls, "run_send");
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({ prompt: "Say hello", agents: [] });
    expect((await args_of(calls, "approval_answer"))[0]).toMatchObject({ approved: true });

    // The reply's markup stays text; the diff block colours its lines but not the file headers.
    await page.getByText("Done <b>here</b>.").waitFor();
    expect(await page.locator(".assistant-text b").count()).toBe(0);
    expect(await page.locator(".diff-add").allInnerTexts()).toEqual(["+hello"]);
    expect(await page.locator(".diff-del").count()).toBe(0);
    await page.getByTestId("usage-line").filter({ hasText: "1.2K in · 340 out · ≈ $0.012 of your subscription usage" }).waitFor();

    // After the reload of the finished run the stored conversation shows the same steps, the approval aside.
    await page.getByTestId("approval-card").waitFor({ state: "detached" });
    await page.getByTestId("tool-group").filter({ hasText: "1 step" }).waitFor();
    expect(await page.getByTestId("stopped-mark").count()).toBe(0);
    const today = page.locator("[data-group=today]");
    await today.getByText("New session").waitFor();
    await page.screenshot({ path: RESULTS + "chat-answered.png" });

    await page.getByTestId("new-session").click();
    await page.getByRole("heading", { name: "What should I take on?" }).waitFor();
    await page.getByTestId("session-search").fill("hello wrote");
    const hit = page.getByTestId("search-results").getByRole("button");
    await hit.first().waitFor();
    expect(await hit.first().innerText()).toContain("[Hello]! I [wrote] it");
    await hit.first().click();
    await page.getByTestId("user-message").waitFor();
    expect(await page.getByTestId("session-search").inputValue()).toBe("");
    expect(await page.getByTestId("chat-title").innerText()).toBe("New session");
    await page.context().close();
  });

  it("a stopped request says so in the conversation, also when the conversation is read again from storage", async () => {
    const { page } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines: ENGINES, script: TOOL_RUN, stepDelayMs: 20 });
    const box = page.getByTestId("composer-input");
    await box.fill("Clean the old logs");
    await box.press("Enter");
    await page.getByTestId("approval-card").getByRole("button", { name: "Approve" }).waitFor();
    await page.getByTestId("working-line").getByRole("button", { name: "Stop" }).click();
    const mark = page.getByTestId("stopped-mark");
    await mark.waitFor();
    expect(await mark.innerText()).toBe("Stopped before it finished");
    await page.getByTestId("working-line").waitFor({ state: "detached" });
    expect(await page.getByTestId("tool-group").count()).toBe(0);

    // What the back end stored, read by a new page (a reload, a restart): the request and its mark.
    const kept = await page.evaluate(() => JSON.parse(JSON.stringify({ sessions: (window as any).__fake.state.sessions, messages: (window as any).__fake.state.messages })));
    await page.context().close();
    const again = (await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines: ENGINES, ...kept })).page;
    await again.getByTestId("session-row").first().click();
    await again.getByTestId("user-message").filter({ hasText: "Clean the old logs" }).waitFor();
    await again.getByTestId("stopped-mark").waitFor();
    expect(await again.getByTestId("stopped-mark").count()).toBe(1);
    await again.context().close();
  });
});
