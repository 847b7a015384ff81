// The first start: "Create your first agent" says what comes first when no engine is ready, and the
// greyed "Create agent" points to that line; once an engine is ready the line is gone and the button works.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Harness, open_fake, RESULTS, start } from "./harness";
import { ENGINES, OPENAI_READY } from "./fixtures";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

describe("the first start", () => {
  it("says to set up an engine first while none is ready", async () => {
    const { page } = await open_fake(h, { agents: [], engines: ENGINES }, { viewport: { width: 940, height: 620 } });
    await page.getByRole("heading", { name: "Create your first agent" }).waitFor();
    const line = page.getByTestId("first-engine");
    await line.waitFor();
    expect(await line.innerText()).toBe('First set up an engine below (a subscription, credits or an API key): "Create agent" stays greyed out until one is ready.');
    const create = page.getByTestId("agent-save");
    expect(await create.isDisabled()).toBe(true);
    expect(await create.getAttribute("aria-describedby")).toBe("first-engine");
    await page.screenshot({ path: `${RESULTS}first-start-no-engine.png` });
    await page.context().close();
  });

  it("says nothing of it once an engine is ready", async () => {
    const { page } = await open_fake(h, { agents: [], config: OPENAI_READY, engines: ENGINES });
    await page.getByRole("heading", { name: "Create your first agent" }).waitFor();
    await page.locator("[data-testid=request-order] [data-engine=openai]").waitFor();
    expect(await page.getByTestId("first-engine").count()).toBe(0);
    expect(await page.getByTestId("agent-save").isDisabled()).toBe(false);
    await page.context().close();
  });

  // An engine added but not ready keeps "Create agent" greyed; it is made ready in the form itself, and the
  // name and purpose typed before stay.
  it("sets up the OpenAI-compatible server in the form, refusing an address typed after the pre-filled one", async () => {
    const config = { closeToTray: true, providers: {}, openai: { baseUrl: "https://api.openai.com/v1", model: "" } };
    const { page, calls } = await open_fake(h, { agents: [], config, engines: ENGINES });
    await page.getByRole("heading", { name: "Create your first agent" }).waitFor();
    await page.getByTestId("agent-name").fill("Ada");
    await page.getByTestId("agent-description").fill("Keeps my notes");
    await page.getByRole("button", { name: /more/ }).click();
    await page.locator("[data-add-engine=openai]").click();
    const create = page.getByTestId("agent-save");
    expect(await create.isDisabled()).toBe(true);
    await page.getByTestId("first-engine").waitFor();

    const form = page.getByTestId("engine-setup-openai").getByTestId("openai-form");
    const url = form.locator("[data-setting=openai-baseUrl]");
    expect(await url.inputValue()).toBe("https://api.openai.com/v1");
    await url.press("End");
    await url.pressSequentially("http://127.0.0.1:9/v1");
    await form.getByTestId("address-error").waitFor();
    expect(await url.getAttribute("aria-invalid")).toBe("true");
    expect(await form.locator("[data-action=openai-save]").isDisabled()).toBe(true);
    expect(await form.getByTestId("not-saved").count()).toBe(1);

    await url.fill("http://127.0.0.1:9/v1");
    await form.locator("[data-setting=openai-model]").fill("fake-model");
    expect(await form.getByTestId("address-error").count()).toBe(0);
    expect(await form.getByTestId("not-saved").count()).toBe(2);
    await form.locator("[data-action=openai-save]").click();
    await page.waitForFunction(() => !(document.querySelector("[data-testid=agent-save]") as HTMLButtonElement).disabled);
    expect((await calls()).filter((c) => c.cmd === "config_set").map((c) => c.args.config.openai)).toEqual([{ baseUrl: "http://127.0.0.1:9/v1", model: "fake-model" }]);
    expect(await page.getByTestId("first-engine").count()).toBe(0);
    expect(await page.getByTestId("agent-name").inputValue()).toBe("Ada");
    expect(await page.getByTestId("agent-description").inputValue()).toBe("Keeps my notes");

    await create.click();
    await page.getByTestId("empty-conversation").waitFor();
    expect((await calls()).find((c) => c.cmd === "agent_save")?.args.input).toMatchObject({ name: "Ada", priority: ["openai"] });
    await page.context().close();
  });

  it("keeps \"Create agent\" greyed while the added engine has no key, and lets it go once the key is saved", async () => {
    const { page } = await open_fake(h, { agents: [], engines: ENGINES });
    await page.getByRole("heading", { name: "Create your first agent" }).waitFor();
    await page.locator("[data-add-engine=anthropic]").click();
    const create = page.getByTestId("agent-save");
    expect(await create.isDisabled()).toBe(true);
    const key = page.getByTestId("engine-setup-anthropic").getByRole("textbox", { name: "API key" });
    await key.fill("sk-ant-1");
    await page.getByTestId("engine-setup-anthropic").getByTestId("not-saved").waitFor();
    expect(await create.isDisabled()).toBe(true);
    await page.getByTestId("engine-setup-anthropic").getByRole("button", { name: "Save" }).click();
    await page.waitForFunction(() => !(document.querySelector("[data-testid=agent-save]") as HTMLButtonElement).disabled);
    await page.context().close();
  });
});
