import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { open_fake, start, type Harness } from "./harness";
import { ANN, ENGINES, OPENAI_READY } from "./fixtures";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

describe("the command-line engine set-up", () => {
  it("installs, waits for the browser sign-in with its live line, link and code field, and cancels quietly", async () => {
    const { page, calls } = await open_fake(h, { agents: [{ ...ANN, priority: ["claude-code"] }], config: OPENAI_READY, engines: ENGINES });
    await page.locator("[data-agent=a1]").dblclick();
    await page.locator("[data-engine=claude-code]").getByText("Not installed").waitFor();
    await page.locator("[data-engine=claude-code]").getByRole("button", { name: "Claude subscription" }).click();
    const control = page.getByTestId("cli-setup-claude");
    await control.getByText("Installs the official Claude Code from Anthropic's site into your user folder. No admin rights needed.").waitFor();
    await control.getByRole("button", { name: "Install and sign in with Claude" }).click();

    await control.getByText("Approve the sign-in in your browser…").waitFor();
    await control.getByText("Opening the browser").waitFor();
    await control.getByRole("button", { name: "Browser didn't open? Open the sign-in page" }).click();
    const code = control.getByPlaceholder("Code from the sign-in page");
    await code.fill("abc-123");
    await control.getByRole("button", { name: "Submit" }).click();
    await control.getByRole("button", { name: "Submit" }).and(page.locator(":disabled")).waitFor();
    const names = (await calls()).map((c) => c.cmd);
    expect(names.filter((n) => n === "cli_setup")).toHaveLength(2);
    expect((await calls()).find((c) => c.cmd === "cli_setup_input")?.args).toEqual({ cli: "claude", text: "abc-123" });
    expect((await calls()).find((c) => c.cmd === "plugin:opener|open_url")?.args).toEqual({ url: "https://claude.ai/oauth/authorize?x=1" });

    await control.getByRole("button", { name: "Cancel" }).click();
    await control.getByRole("button", { name: "Sign in with Claude" }).waitFor();
    expect(await control.locator(".setup-error").count()).toBe(0);

    // A second try that completes leaves the engine ready.
    await control.getByRole("button", { name: "Sign in with Claude" }).click();
    await control.getByText("Approve the sign-in in your browser…").waitFor();
    // The fake starts waiting for the sign-in only after its step delay.
    await page.waitForFunction(() => typeof (window as any).__fake.state.cliLogin === "function");
    await page.evaluate(() => (window as any).__fake.state.cliLogin(true));
    await control.getByText("Connected. You can start a conversation.").waitFor();
    await page.locator("[data-engine=claude-code]").getByText("Ready").waitFor();
    await page.context().close();
  });
});
