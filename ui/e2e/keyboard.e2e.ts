import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { args_of, type Harness, open_fake, start } from "./harness";
import { ANN, BOB, ENGINES, message, OPENAI_READY, session, TOOL_RUN } from "./fixtures";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

const focused = (page: Page) => page.evaluate(() => {
  const el = document.activeElement as HTMLElement | null;
  return { testid: el?.dataset.testid ?? null, text: el?.innerText ?? "", role: el?.getAttribute("role") ?? null, label: el?.getAttribute("aria-label") ?? null };
});

// Presses Tab (or Shift+Tab) until the focused element satisfies `wanted`, at most 30 times.
async function tab_to(page: Page, wanted: (f: Awaited<ReturnType<typeof focused>>) => boolean, back = false) {
  for (let i = 0; i < 30; i++) {
    if (wanted(await focused(page))) return;
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
  }
  throw new Error("the focus never reached the wanted control: " + JSON.stringify(await focused(page)));
}

// Watches for an approval card drawn answered ("approved", its buttons gone), from now on; answers a wait for
// it. The run goes on once the card is answered, and its end folds the live card into the stored
// conversation: a look at the page a moment later, on a busy machine, can find the card already gone.
async function approved_card_watch(page: Page): Promise<() => Promise<void>> {
  await page.evaluate(() => {
    (window as any).__card_approved = new Promise<void>((done, fail) => {
      const watch = new MutationObserver(() => {
        const cards = document.querySelectorAll("[data-testid=approval-card][data-state=approved]");
        if (![...cards].some((card) => card.querySelector("button") === null)) return;
        watch.disconnect();
        clearTimeout(bound);
        done();
      });
      const bound = setTimeout(() => {
        watch.disconnect();
        fail(new Error("no approval card was drawn approved with its buttons gone within 30 s"));
      }, 30_000);
      watch.observe(document.body, { subtree: true, childList: true, attributes: true });
    });
  });
  return () => page.evaluate(() => (window as any).__card_approved);
}

describe("the keyboard alone", () => {
  it("answers an approval, picks an addressee and a permission mode in the composer", async () => {
    const { page, calls } = await open_fake(h, { agents: [ANN, BOB], config: OPENAI_READY, engines: { ...ENGINES, anthropicKey: true }, script: TOOL_RUN });
    const box = page.getByTestId("composer-input");
    await box.focus();
    await page.keyboard.type("Say hello");
    await page.keyboard.press("Enter");
    await page.getByTestId("approval-card").getByRole("button", { name: "Approve" }).waitFor();

    // Back from the composer to the approval card's button, and answer it with Enter.
    await tab_to(page, (f) => f.text === "Approve", true);
    const approved = await approved_card_watch(page);
    await page.keyboard.press("Enter");
    // The answered card's buttons go; the focus goes on to the composer, not to the page.
    await approved();
    expect((await focused(page)).testid).toBe("composer-input");
    await page.getByTestId("working-line").waitFor({ state: "detached" });
    expect((await args_of(calls, "approval_answer"))[0]).toMatchObject({ approved: true });

    // The addressee picker: Enter opens it on the current addressee, Arrow Down and Enter pick Bob.
    await box.focus();
    await tab_to(page, (f) => f.testid === "addressee-picker");
    await page.keyboard.press("Enter");
    const to = page.getByRole("listbox", { name: "To" });
    await to.waitFor();
    expect(await focused(page)).toMatchObject({ role: "listbox" });
    expect(await to.getAttribute("aria-activedescendant")).toBe(await to.getByRole("option").first().getAttribute("id"));
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await to.waitFor({ state: "detached" });
    await page.waitForFunction(() => (document.querySelector("[data-testid=composer-input]") as HTMLTextAreaElement).value === "@Bob ");

    // The permission picker: Space opens it, Escape closes it and gives the focus back to its button.
    await tab_to(page, (f) => f.testid === "permission-picker");
    await page.keyboard.press(" ");
    const modes = page.getByRole("listbox", { name: "Default permissions" });
    await modes.waitFor();
    await page.keyboard.press("Escape");
    await modes.waitFor({ state: "detached" });
    expect(await focused(page)).toMatchObject({ testid: "permission-picker" });
    // Arrow Up opens it at the last mode, which Enter picks.
    await page.keyboard.press("ArrowUp");
    await modes.waitFor();
    await page.keyboard.press("Enter");
    await modes.waitFor({ state: "detached" });
    expect(await args_of(calls, "session_update")).toEqual([{ id: "s-1", input: { permissionMode: "auto" } }]);
    expect(await focused(page)).toMatchObject({ testid: "permission-picker" });
    await page.context().close();
  });

  it("opens a dialog with Enter, keeps Tab inside it, and closes it with Escape back on its button", async () => {
    const { page } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines: ENGINES });
    const signIn = page.getByRole("button", { name: "Sign in" }).first();
    await signIn.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press("Tab");
      expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    }
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(await signIn.evaluate((b) => b === document.activeElement)).toBe(true);
    await page.context().close();
  });
});

describe("dialogs and the search from the keyboard", () => {
  it("a dialog opened with the mouse starts in its first field, with its focus ring showing", async () => {
    const { page } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines: ENGINES });
    await page.getByRole("button", { name: "Sign in" }).first().click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    const at = await page.evaluate(() => {
      const el = document.activeElement as HTMLElement;
      return { tag: el.tagName, type: el.getAttribute("type"), ring: getComputedStyle(el).boxShadow, inHead: el.closest(".dialog-head") !== null };
    });
    expect(at).toMatchObject({ tag: "INPUT", inHead: false });
    expect(at.ring).not.toBe("none");
    await page.context().close();
  });

  it("Enter or ArrowDown in the search goes to the results, the arrows go through them, and the clear button says what it does", async () => {
    const sessions = [session("s1", "Logs cleanup", Date.now() - 1000), session("s2", "Log rotation", Date.now() - 2000)];
    const messages = { s1: [message(1, "s1", "user", "clean the logs")], s2: [message(2, "s2", "user", "rotate the logs")] };
    const { page } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines: ENGINES, sessions, messages });
    const search = page.getByTestId("session-search");
    await search.focus();
    await page.keyboard.type("logs");
    // Pressed before the results came: the focus goes to them when they come.
    await page.keyboard.press("ArrowDown");
    const hits = page.getByTestId("search-results").getByRole("button");
    await page.waitForFunction(() => document.activeElement?.classList.contains("search-hit"));
    expect(await hits.first().evaluate((b) => b === document.activeElement)).toBe(true);
    await page.keyboard.press("ArrowDown");
    expect(await hits.nth(1).evaluate((b) => b === document.activeElement)).toBe(true);
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    expect((await focused(page)).testid).toBe("session-search");
    await page.keyboard.press("Enter");
    expect(await hits.first().evaluate((b) => b === document.activeElement)).toBe(true);
    await page.keyboard.press("Enter");
    await page.getByTestId("user-message").filter({ hasText: "clean the logs" }).waitFor();

    await search.fill("rotate");
    const clear = page.getByRole("button", { name: "Clear search" });
    await clear.waitFor();
    expect(await page.locator(".search-box").getByRole("button", { name: "Close" }).count()).toBe(0);
    await clear.click();
    expect(await search.inputValue()).toBe("");
    expect((await focused(page)).testid).toBe("session-search");
    await page.context().close();
  });
});

describe("focus and radio groups", () => {
  it("a radio group is one Tab stop and the arrows move and choose; the search and composer show their focus", async () => {
    const { page } = await open_fake(h, { agents: [ANN, BOB], config: OPENAI_READY, engines: ENGINES });
    const ring = (selector: string) => page.locator(selector).evaluate((el) => getComputedStyle(el).boxShadow);
    const quiet = await ring(".search-box");
    await page.getByTestId("session-search").focus();
    expect(await ring(".search-box")).not.toBe(quiet);
    const calm = await ring("[data-testid=composer]");
    await page.getByTestId("composer-input").focus();
    expect(await ring("[data-testid=composer]")).not.toBe(calm);

    await page.locator("[data-agent=a1]").dblclick();
    await page.getByTestId("request-order").waitFor();
    for (const name of ["Orb", "Permissions"]) {
      const group = page.getByRole("radiogroup", { name });
      const stops = await group.getByRole("radio").evaluateAll((radios) => radios.map((r) => (r as HTMLElement).tabIndex));
      expect(stops.filter((i) => i === 0)).toHaveLength(1);
      const checked = group.getByRole("radio", { checked: true });
      const before = await checked.getAttribute("aria-label") ?? (await checked.innerText());
      await checked.focus();
      await page.keyboard.press("ArrowRight");
      const now = group.getByRole("radio", { checked: true });
      expect(await now.evaluate((el) => el === document.activeElement)).toBe(true);
      expect((await now.getAttribute("aria-label")) ?? (await now.innerText())).not.toBe(before);
      await page.keyboard.press("ArrowLeft");
      expect((await group.getByRole("radio", { checked: true }).getAttribute("aria-label")) ?? (await group.getByRole("radio", { checked: true }).innerText())).toBe(before);
    }
    await page.context().close();
  });

  it("the schedule form takes the focus and Escape closes it; Escape in the skill editor leaves the focus on the list", async () => {
    const { page } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines: ENGINES });
    await page.locator("[data-view=schedules]").click();
    await page.getByTestId("schedule-new").click();
    await page.getByTestId("schedule-editor").waitFor();
    expect((await focused(page)).testid).toBe("schedule-name");
    await page.keyboard.press("Escape");
    await page.getByTestId("schedule-editor").waitFor({ state: "detached" });
    expect((await focused(page)).testid).toBe("schedule-new");

    await page.locator("[data-view=skills]").click();
    await page.getByTestId("skills-new").click();
    await page.getByTestId("skill-editor").waitFor();
    await page.keyboard.press("Escape");
    await page.getByTestId("skill-editor").waitFor({ state: "detached" });
    expect((await focused(page)).testid).toBe("skills-browse");
    await page.context().close();
  });
});
