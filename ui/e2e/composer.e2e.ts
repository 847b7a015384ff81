import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { args_of, type Harness, open_fake, RESULTS, start } from "./harness";
import { ANN, BOB, ENGINES, OPENAI_READY, TOOL_RUN } from "./fixtures";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

const ANNA = { ...ANN, id: "a3", name: "Anna", description: "Reviews", color: "rose" };

describe("the composer", () => {
  it("sends on Enter only: Shift+Enter breaks the line, an input method's Enter and a running session send nothing", async () => {
    const { page, calls } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines: ENGINES, script: TOOL_RUN });
    const box = page.getByTestId("composer-input");
    await box.click();
    await page.keyboard.type("line one");
    await page.keyboard.press("Shift+Enter");
    await page.keyboard.type("line two");
    expect(await box.inputValue()).toBe("line one\nline two");

    await box.evaluate((el) => el.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", isComposing: true, bubbles: true, cancelable: true })));
    expect(await args_of(calls, "run_send")).toEqual([]);

    await box.press("Enter");
    await page.getByTestId("approval-card").waitFor();
    expect((await args_of(calls, "run_send")).map((a) => a.prompt)).toEqual(["line one\nline two"]);

    // While the run waits for approval, Enter keeps the text and sends nothing; Stop cancels the run.
    await box.fill("and more");
    await box.press("Enter");
    expect(await box.inputValue()).toBe("and more");
    expect(await args_of(calls, "run_send")).toHaveLength(1);
    await page.getByTestId("composer-stop").click();
    await page.getByTestId("composer-send").waitFor();
    await page.getByTestId("working-line").waitFor({ state: "detached" });
    expect(await args_of(calls, "run_cancel")).toHaveLength(1);
    expect(await box.inputValue()).toBe("and more");

    // The approval of the cancelled run can no longer be answered.
    await page.evaluate(() => (window as any).__fake.agentEvent("s-1", { type: "approval", approvalId: "gone", tool: "shell", summary: "rm x" }));
    await page.getByTestId("approval-card").filter({ hasText: "rm x" }).getByRole("button", { name: "Approve" }).click();
    await page.getByRole("status").filter({ hasText: "That request is no longer waiting." }).waitFor();
    expect(await page.getByTestId("approval-card").filter({ hasText: "rm x" }).getAttribute("data-state")).toBe("pending");
    await page.context().close();
  });

  it("addresses agents by mention, creates the session for the first one, and blocks agents without an engine", async () => {
    const { page, calls } = await open_fake(h, { agents: [ANN, ANNA, BOB], config: OPENAI_READY, engines: ENGINES, script: [{ type: "text", text: "Hi." }] });
    const box = page.getByTestId("composer-input");
    await page.getByText("Type @ to bring in another agent").waitFor();
    await box.click();
    await page.keyboard.type("@an");
    const list = page.getByRole("listbox", { name: "Agents" });
    expect(await list.getByRole("option").allInnerTexts()).toEqual([expect.stringContaining("Ann"), expect.stringContaining("Anna"), "Create a new agent"]);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    expect(await box.inputValue()).toBe("@Anna ");
    await list.waitFor({ state: "detached" });
    await page.keyboard.type("please review");
    await page.screenshot({ path: RESULTS + "composer-mention.png" });
    await page.keyboard.press("Enter");
    await page.getByText("Hi.").waitFor();
    expect(await args_of(calls, "session_create")).toEqual([{ input: { agentId: "a3" } }]);
    expect((await args_of(calls, "run_send"))[0]).toMatchObject({ prompt: "@Anna please review", agents: ["a3"] });

    // Bob has no ready engine: alone he blocks sending, beside Ann he is only named in the warning.
    await page.getByTestId("working-line").waitFor({ state: "detached" });
    await box.fill("@Bob look");
    await page.getByText("Bob has no ready engine.").waitFor();
    expect(await page.getByTestId("composer-send").isDisabled()).toBe(true);
    expect(await page.getByTestId("composer-send").getAttribute("title")).toBe("Connect an engine first");
    await box.fill("@Ann and @Bob look");
    await page.getByText("Bob has no ready engine.").waitFor();
    expect(await page.getByTestId("composer-send").isDisabled()).toBe(false);
    expect(await page.getByTestId("composer-status").innerText()).toContain("+ Bob");

    // Queries that show no list, or only the create row.
    await box.fill("@" + "x".repeat(41));
    expect(await list.count()).toBe(0);
    await box.fill("@zz");
    expect(await list.getByRole("option").allInnerTexts()).toEqual(["Create a new agent"]);
    await box.fill("");

    // "Set up engines" opens Bob's editor.
    await box.fill("@Bob ");
    await page.getByRole("button", { name: "Set up engines" }).click();
    await page.getByTestId("agent-editor").waitFor();
    expect(await page.getByTestId("agent-name").inputValue()).toBe("Bob");
    await page.context().close();
  });

  it("gives the text back when the run is refused, and takes suggestions unsent", async () => {
    const busy = { message: "This session is already running", code: "BUSY", status: 409, details: null };
    const { page, calls } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines: ENGINES, failures: { run_send: busy } });
    const box = page.getByTestId("composer-input");
    await page.getByRole("button", { name: "Find and fix the failing tests" }).click();
    expect(await box.inputValue()).toBe("Find and fix the failing tests");
    expect(await args_of(calls, "run_send")).toEqual([]);
    await box.press("Enter");
    await page.getByRole("alert").filter({ hasText: "This conversation is still running." }).waitFor();
    expect(await box.inputValue()).toBe("Find and fix the failing tests");
    expect(await page.getByTestId("composer-send").isDisabled()).toBe(false);
    await page.context().close();
  });
});
