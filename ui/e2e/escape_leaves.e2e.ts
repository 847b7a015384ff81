// Escape closes a form wherever the focus is: in one of its fields, or nowhere after a click on the page.
// A form with edits asks "Discard unsaved changes?" first; "Keep editing" keeps it open with its text.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { default_answers, type Harness, leave_answers, open, open_fake, start } from "./harness";
import { ANN, OPENAI_READY } from "./fixtures";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

interface Form {
  name: string;
  open: () => Promise<Page>;
  show: (page: Page) => Promise<void>;
  form: string;
  field: string;
}

const rail = (page: Page, view: string) => page.getByRole("navigation", { name: "Menu" }).getByRole("button", { name: view, exact: true }).click();

const FORMS: Form[] = [
  {
    name: "the MCP server form",
    open: async () => (await open_fake(h, { agents: [ANN], config: OPENAI_READY })).page,
    show: async (page) => {
      await rail(page, "Settings");
      await page.locator("[data-action=mcp-add]").click();
    },
    form: "[data-testid=mcp-form]",
    field: "[data-field=mcp-name]",
  },
  {
    name: "a memory entry under edit",
    open: async () => (await open_fake(h, { agents: [ANN], config: OPENAI_READY, memories: [{ id: "m1", target: "user", content: "Prefers short answers" }] })).page,
    show: async (page) => {
      await rail(page, "Memory");
      await page.getByTestId("memory-entry").getByRole("button", { name: "Edit" }).click();
    },
    form: "[data-testid=memory-edit]",
    field: "[data-testid=memory-edit] input",
  },
  {
    name: "the schedule editor",
    open: async () => (await open(h, { answers: { ...default_answers(), schedules_list: [] } })).page,
    show: async (page) => {
      await rail(page, "Schedules");
      await page.getByTestId("schedule-new").click();
    },
    form: "[data-testid=schedule-editor]",
    field: "[data-testid=schedule-name]",
  },
];

// Moves the focus out of the form: a click on the page's heading, which takes no focus.
const focus_away = async (page: Page) => {
  await page.locator("h1").first().click();
  expect(await page.evaluate(() => document.activeElement === document.body)).toBe(true);
};

describe("Escape with the focus outside a form's fields", () => {
  it.each(FORMS.map((f) => [f.name, f] as const))("closes %s, asking first when it holds edits", async (_, f) => {
    const page = await f.open();
    const asked = await leave_answers(page, [false, true]);
    // Without edits: it closes at once.
    await f.show(page);
    await page.locator(f.form).waitFor();
    await focus_away(page);
    await page.keyboard.press("Escape");
    await page.locator(f.form).waitFor({ state: "detached" });
    expect(await asked()).toEqual([]);

    // With edits: it asks; "Keep editing" keeps the form and its text, "Discard" closes it.
    await f.show(page);
    await page.locator(f.field).fill("changed");
    await focus_away(page);
    await page.keyboard.press("Escape");
    await page.waitForTimeout(200);
    expect(await asked()).toEqual(["Discard unsaved changes?"]);
    expect(await page.locator(f.field).inputValue()).toBe("changed");
    await page.locator(f.field).press("Escape");
    await page.locator(f.form).waitFor({ state: "detached" });
    expect(await asked()).toHaveLength(2);
    await page.context().close();
  });
});
