// The memory screen and the local skills against the fake back end: what the screens send is what the
// back end keeps, and the confirmations guard a delete and unsaved changes.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { answer_next_leave, open_fake, start, type Harness } from "./harness";
import { ANN, ENGINES, OPENAI_READY } from "./fixtures";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

const kept = (page: Page, what: "memories" | "skills") => page.evaluate((w) => JSON.parse(JSON.stringify((window as any).__fake.state[w])), what);
// Answers the next confirmation with `yes` and keeps its text.
const answer_next = (page: Page, yes: boolean) =>
  new Promise<string>((done) => page.once("dialog", (d) => void (yes ? d.accept() : d.dismiss()).then(() => done(d.message()))));

describe("the memory screen", () => {
  it("adds, edits and deletes entries of both kinds, and shows what the back end keeps", async () => {
    const { page } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines: ENGINES, memories: [{ id: "m1", target: "memory", content: "The build runs nightly" }] });
    await page.locator("[data-view=memory]").click();
    await page.getByTestId("memory-entry").getByText("The build runs nightly").waitFor();

    await page.getByTestId("memory-input-user").fill("Prefers short answers");
    await page.getByTestId("memory-input-user").press("Enter");
    await page.getByTestId("memory-entry").getByText("Prefers short answers").waitFor();
    expect(await page.getByTestId("memory-input-user").inputValue()).toBe("");

    const notes = page.getByTestId("memory-entry").filter({ hasText: "The build runs nightly" });
    await notes.getByRole("button", { name: "Edit" }).click();
    const field = page.locator("[data-screen=memory] input:focus");
    await field.fill("The build runs at two");
    await page.getByRole("button", { name: "Save", exact: true }).first().click();
    await page.getByTestId("memory-entry").getByText("The build runs at two").waitFor();
    expect(await kept(page, "memories")).toEqual([
      { id: "m1", target: "memory", content: "The build runs at two" },
      { id: expect.any(String), target: "user", content: "Prefers short answers" },
    ]);

    await page.getByTestId("memory-entry").filter({ hasText: "Prefers short answers" }).getByRole("button", { name: "Delete" }).click();
    await page.getByTestId("memory-entry").getByText("Prefers short answers").waitFor({ state: "detached" });
    expect(await kept(page, "memories")).toEqual([{ id: "m1", target: "memory", content: "The build runs at two" }]);
    await page.context().close();
  });
});

describe("the local skills", () => {
  const NOTES = { name: "notes", description: "Take notes", text: "---\nname: notes\ndescription: Take notes\n---\n\nWrite them down.\n" };

  it("creates a skill, renames it as a save under the new name, and deletes it only when confirmed", async () => {
    const { page } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines: ENGINES, skills: [NOTES] });
    await page.locator("[data-view=skills]").click();
    await page.getByTestId("skill-row").waitFor();

    await page.getByTestId("skills-new").click();
    await page.getByTestId("skill-name").fill("Daily plan");
    await page.getByTestId("skill-description").fill("Plan the day");
    await page.getByTestId("skill-body").fill("List three things.");
    await page.getByTestId("skill-save").click();
    await page.getByTestId("skill-row").nth(1).waitFor();
    expect(await page.getByTestId("skill-row").allInnerTexts()).toEqual(["daily-plan\nPlan the day", "notes\nTake notes"]);

    await page.getByTestId("skill-row").filter({ hasText: "notes" }).click();
    expect(await page.getByTestId("skill-body").inputValue()).toBe("Write them down.\n");
    await page.getByTestId("skill-name").fill("meeting-notes");
    await page.getByTestId("skill-save").click();
    await page.getByTestId("skill-row").filter({ hasText: "meeting-notes" }).waitFor();
    expect((await kept(page, "skills")).map((s: { name: string }) => s.name).sort()).toEqual(["daily-plan", "meeting-notes"]);
    expect((await kept(page, "skills")).find((s: { name: string }) => s.name === "meeting-notes").text).toContain("Write them down.");

    await page.getByTestId("skill-row").filter({ hasText: "daily-plan" }).click();
    const declined = answer_next(page, false);
    await page.getByTestId("skill-editor").getByRole("button", { name: "Delete" }).click();
    expect(await declined).toContain("daily-plan");
    expect(await page.getByTestId("skill-editor").isVisible()).toBe(true);
    expect((await kept(page, "skills")).length).toBe(2);
    const accepted = answer_next(page, true);
    await page.getByTestId("skill-editor").getByRole("button", { name: "Delete" }).click();
    await accepted;
    await page.getByTestId("skill-editor").waitFor({ state: "detached" });
    expect(await page.getByTestId("skill-row").allInnerTexts()).toEqual(["meeting-notes\nTake notes"]);
    await page.context().close();
  });

  it("asks before throwing unsaved changes away, and keeps them when told to stay", async () => {
    const { page } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines: ENGINES, skills: [NOTES] });
    await page.locator("[data-view=skills]").click();
    await page.getByTestId("skill-row").click();
    await page.getByTestId("skill-body").fill("Write them down twice.");
    const stay = answer_next_leave(page, false);
    await page.getByTestId("skill-editor").getByRole("button", { name: "Cancel" }).click();
    await stay;
    expect(await page.getByTestId("skill-body").inputValue()).toBe("Write them down twice.");
    const leave = answer_next_leave(page, true);
    await page.keyboard.press("Escape");
    await leave;
    await page.getByTestId("skill-editor").waitFor({ state: "detached" });
    expect(await kept(page, "skills")).toEqual([NOTES]);
    // Leaving an unchanged skill asks nothing.
    await page.getByTestId("skill-row").click();
    await page.getByTestId("skill-editor").getByRole("button", { name: "Cancel" }).click();
    await page.getByTestId("skill-editor").waitFor({ state: "detached" });
    await page.context().close();
  });
});

describe("the personality in another language", () => {
  const DEFAULT = "You are Corvane, a capable personal agent running on the user's own computer. Be direct and concise. Prefer doing the work over describing it. When you finish a non-trivial task that you might repeat, save it as a skill. Remember durable facts about the user and their projects with the memory tool, and never store passwords, API keys or other secrets in memory.";
  const in_japanese = (soul: string) =>
    open_fake(h, { agents: [ANN], config: { ...OPENAI_READY, soul }, engines: ENGINES }, {}, (page) =>
      page.addInitScript(() => localStorage.setItem("agent_lang", "jp")).then(() => {}),
    );

  it.each([
    ["the program's default shows in the interface's language", DEFAULT, /^あなたは Corvane です。/],
    ["the user's own text shows as it is", "Be brief.", /^Be brief\.$/],
  ])("%s, and nothing is saved by looking", async (_, soul, shown) => {
    const { page, calls } = await in_japanese(soul);
    await page.waitForFunction(() => document.documentElement.lang === "ja");
    await page.locator("[data-view=memory]").click();
    const box = page.getByTestId("soul");
    await box.waitFor();
    expect(await box.inputValue()).toMatch(shown);
    expect(await page.getByTestId("not-saved").count()).toBe(0);
    expect((await calls()).filter((c) => c.cmd === "config_set")).toEqual([]);
    await page.context().close();
  });
});
