import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { open_fake, start, type Harness } from "./harness";
import { ANN, BOB, ENGINES, OPENAI_READY, message, session } from "./fixtures";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

describe("the orbs' motion", () => {
  it("draws each orb from a painted picture, keeps list orbs still until their agent answers, and rests with the window", async () => {
    const now = Date.now();
    // How each orb layer looks the moment it is put on the page: its picture, and whether that picture is
    // decoded already (else the orb's first frame would be drawn empty).
    const watch_layers = () => {
      const seen: string[] = ((window as any).__orb_layers = []);
      new MutationObserver(() => {
        for (const layer of document.querySelectorAll<HTMLElement>(".orb-paint:not([data-seen])")) {
          layer.dataset.seen = "";
          const url = /^url\("?(data:[^")]+)/.exec(layer.style.backgroundImage)?.[1];
          const probe = new Image();
          if (url) probe.src = url;
          seen.push(url ? `picture ${probe.complete ? "decoded" : "pending"} ${layer.style.filter || "unfiltered"}` : `no picture ${layer.style.background}`);
        }
      }).observe(document, { childList: true, subtree: true });
    };
    const config = { agents: [ANN, BOB], config: OPENAI_READY, engines: ENGINES, sessions: [session("s-1", "Plan", now)] };
    const { page } = await open_fake(h, config, {}, async (p) => {
      await p.addInitScript(watch_layers);
    });
    const ann = page.locator("[data-agent=a1] .orb");
    const bob = page.locator("[data-agent=a2] .orb");
    const hero = page.locator(".orb-float .orb"); // the empty view's orb breathes at its own pace
    await bob.waitFor();
    await hero.waitFor();
    // Each orb is drawn from its painted picture from its first frame on, not from a gradient that the
    // web view blurs on every paint.
    const layers: string[] = await page.evaluate(() => (window as any).__orb_layers);
    expect(layers.length).toBeGreaterThanOrEqual(3);
    expect(new Set(layers)).toEqual(new Set(["picture decoded unfiltered"]));
    expect(await bob.locator(".orb-paint").evaluate((e) => getComputedStyle(e).filter)).toBe("none");

    // "name:state" of the orb and of its turning layer.
    const motion = (orb: typeof ann) =>
      orb.evaluate((e) => [e, e.querySelector(".orb-layer")!].map((x) => `${getComputedStyle(x).animationName}:${getComputedStyle(x).animationPlayState}`).join());
    expect(await motion(bob)).toBe("none:running,none:running");
    expect(await motion(hero)).toBe("orb-breathe:running,orb-turn:running");

    // Ann starts answering, then the window goes idle: only her orb keeps moving.
    await page.evaluate(() => (window as any).__fake.agentEvent("s-1", { type: "started", agentId: "a1" }));
    await page.locator("[data-agent=a1] .orb-live").waitFor();
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    expect(await page.evaluate(() => document.documentElement.classList.contains("rest"))).toBe(true);
    expect(await motion(hero)).toBe("orb-breathe:paused,orb-turn:paused");
    expect(await motion(ann)).toBe("orb-breathe:running,orb-turn:running");

    await page.mouse.move(200, 200);
    await page.mouse.move(210, 220);
    expect(await motion(hero)).toBe("orb-breathe:running,orb-turn:running");
    await page.context().close();
  });

  it("keeps an idle chat screen with a finished conversation free of endless motion, and moves an answering agent's orbs", async () => {
    const now = Date.now();
    const config = {
      agents: [ANN, BOB],
      config: OPENAI_READY,
      engines: ENGINES,
      sessions: [session("s-1", "Plan", now), session("s-2", "Notes", now - 1000, "a2")],
      messages: {
        "s-1": [message(1, "s-1", "user", "plan the week"), message(2, "s-1", "assistant", "Here is the plan.", null, "a1")],
        "s-2": [message(3, "s-2", "user", "take notes"), message(4, "s-2", "assistant", "Noted.", null, "a2")],
      },
    };
    const { page } = await open_fake(h, config);
    // Both opened once, so that a kept conversation box is in the document too; the window stays awake.
    for (const title of ["Notes", "Plan"]) {
      await page.locator("[data-group=today]").getByText(title).click();
      await page.locator(".conversation-box-open [data-testid=assistant-text]").first().waitFor();
    }
    await page.getByText("Here is the plan.").waitFor();
    const endless = () =>
      page.evaluate(() =>
        document
          .getAnimations()
          .filter((a) => a.effect?.getComputedTiming().iterations === Infinity)
          .map((a) => `${(a as CSSAnimation).animationName} on ${((a.effect as KeyframeEffect).target as Element).className}`),
      );
    expect(await page.evaluate(() => document.documentElement.classList.contains("rest"))).toBe(false);
    expect(await endless()).toEqual([]);

    // While Ann answers, her orbs move; once she has finished, nothing does.
    await page.evaluate(() => (window as any).__fake.agentEvent("s-1", { type: "started", agentId: "a1" }));
    await page.locator(".conversation-box-open [data-testid=working-line] .orb-live").waitFor();
    expect((await endless()).length).toBeGreaterThan(0);
    await page.evaluate(() => (window as any).__fake.agentEvent("s-1", { type: "finished", status: "done" }));
    await page.locator(".conversation-box-open [data-testid=working-line]").waitFor({ state: "detached" });
    expect(await endless()).toEqual([]);
    await page.context().close();
  });
});
