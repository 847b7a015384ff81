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
});
