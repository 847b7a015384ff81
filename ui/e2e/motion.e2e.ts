import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { open_fake, start, type Harness } from "./harness";
import { ANN, BOB, ENGINES, OPENAI_READY, session } from "./fixtures";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

describe("the orbs' motion", () => {
  it("draws each orb from a painted picture and rests when the window does, except an answering agent's", async () => {
    const now = Date.now();
    const { page } = await open_fake(h, { agents: [ANN, BOB], config: OPENAI_READY, engines: ENGINES, sessions: [session("s-1", "Plan", now)] });
    const ann = page.locator("[data-agent=a1] .orb");
    const bob = page.locator("[data-agent=a2] .orb");
    await bob.waitFor();
    expect(await bob.locator(".orb-paint").evaluate((e) => getComputedStyle(e).backgroundImage)).toMatch(/^url\("data:image\/png/);
    expect(await bob.locator(".orb-paint").evaluate((e) => getComputedStyle(e).filter)).toBe("none");

    const state = (orb: typeof ann) => orb.evaluate((e) => [e, e.querySelector(".orb-layer")!].map((x) => getComputedStyle(x).animationPlayState).join());
    expect(await state(bob)).toBe("running,running");

    // Ann starts answering, then the window goes idle: only her orb keeps moving.
    await page.evaluate(() => (window as any).__fake.agentEvent("s-1", { type: "started", agentId: "a1" }));
    await page.locator("[data-agent=a1] .orb-live").waitFor();
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    expect(await page.evaluate(() => document.documentElement.classList.contains("rest"))).toBe(true);
    expect(await state(bob)).toBe("paused,paused");
    expect(await state(ann)).toBe("running,running");

    await page.mouse.move(200, 200);
    await page.mouse.move(210, 220);
    expect(await state(bob)).toBe("running,running");
    await page.context().close();
  });
});
