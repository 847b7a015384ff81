// Leaving an editor never drops what was typed without a word: every road out asks "Discard unsaved
// changes?" while the draft differs, staying keeps the draft, and a clean editor leaves at once. The
// composer's text survives a detour through another screen.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { default_answers, type Harness, leave_answers, open, open_fake, start } from "./harness";
import { ANN, BOB, ENGINES, OPENAI_READY } from "./fixtures";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

const DISCARD = "Discard unsaved changes?";

const rail = (page: Page, name: string) => page.getByRole("navigation", { name: "Menu" }).getByRole("button", { name });

describe("leaving an editor with unsaved changes", () => {
  // Each road out of Bob's editor after one change: the first answer (no) keeps the editor and the draft,
  // the second (yes) leaves.
  const roads: [string, (page: Page) => Promise<void>, string][] = [
    ["the back link", (page) => page.getByRole("button", { name: "Back" }).click(), "empty-conversation"],
    ["Escape", (page) => page.keyboard.press("Escape"), "empty-conversation"],
    ["the rail", (page) => rail(page, "Schedules").click(), "schedule-new"],
    ["another agent of the strip", (page) => page.locator("[data-agent=a1]").click(), "empty-conversation"],
  ];
  it.each(roads)("the agent editor asks first when left by %s", async (_road, leave, landing) => {
    const { page } = await open_fake(h, { agents: [ANN, BOB], config: OPENAI_READY, engines: ENGINES });
    const asked = await leave_answers(page, [false, true]);
    // Bob has no ready engine: his "Set up engines" link opens his editor (a double click on his orb does too,
    // but a busy machine may take it for two clicks).
    await page.locator("[data-agent=a2]").click();
    await page.getByRole("button", { name: "Set up engines" }).click();
    await page.getByTestId("agent-name").fill("Robert");
    await page.getByRole("heading", { name: "1 unsaved change" }).waitFor();
    await page.getByTestId("agent-name").blur();

    await leave(page);
    expect(await asked()).toEqual([DISCARD]);
    expect(await page.getByTestId("agent-name").inputValue()).toBe("Robert");

    await leave(page);
    expect(await asked()).toEqual([DISCARD, DISCARD]);
    await page.getByTestId(landing).waitFor();
    expect(await page.getByTestId("agent-editor").count()).toBe(0);
    await page.context().close();
  });

  it("Escape leaves a new agent's editor: at once while untouched, after asking once something was typed", async () => {
    const { page, calls } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines: ENGINES });
    const asked = await leave_answers(page, [false, true]);
    await page.getByTestId("add-agent").click();
    await page.getByRole("heading", { name: "New agent" }).waitFor();
    await page.keyboard.press("Escape");
    await page.getByTestId("empty-conversation").waitFor();
    expect(await asked()).toEqual([]);

    await page.getByTestId("add-agent").click();
    await page.getByTestId("agent-name").fill("Coder");
    await page.keyboard.press("Escape");
    expect(await asked()).toEqual([DISCARD]);
    expect(await page.getByTestId("agent-name").inputValue()).toBe("Coder");
    await page.getByRole("button", { name: "Cancel" }).click();
    expect(await asked()).toEqual([DISCARD, DISCARD]);
    await page.getByTestId("empty-conversation").waitFor();
    expect((await calls()).some((c) => c.cmd === "agent_save")).toBe(false);
    await page.context().close();
  });

  it("creating an agent leaves its editor without asking", async () => {
    const { page } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines: ENGINES });
    const asked = await leave_answers(page, []);
    await page.getByTestId("add-agent").click();
    await page.getByTestId("agent-name").fill("Coder");
    await page.getByTestId("agent-save").click();
    await page.getByTestId("empty-conversation").waitFor();
    expect(await asked()).toEqual([]);
    await page.context().close();
  });

  it("the skill editor and a new schedule ask the same before the rail takes them away", async () => {
    const { page } = await open(h, { answers: { ...default_answers(), skills_list: [], schedules_list: [] } });
    const asked = await leave_answers(page, [false, true, false, true]);
    await rail(page, "Skills").click();
    await page.getByTestId("skills-new").click();
    await page.getByTestId("skill-name").fill("notes");
    await rail(page, "Schedules").click();
    expect(await asked()).toEqual([DISCARD]);
    expect(await page.getByTestId("skill-name").inputValue()).toBe("notes");
    await rail(page, "Schedules").click();
    await page.getByTestId("schedule-new").click();

    await page.getByTestId("schedule-name").fill("Standup");
    await page.keyboard.press("Escape");
    expect(await asked()).toEqual([DISCARD, DISCARD, DISCARD]);
    expect(await page.getByTestId("schedule-name").inputValue()).toBe("Standup");
    await rail(page, "Memory").click();
    expect(await asked()).toEqual([DISCARD, DISCARD, DISCARD, DISCARD]);
    await page.getByTestId("schedule-new").waitFor({ state: "detached" });
    await page.context().close();
  });
});

describe("the composer's draft", () => {
  it("survives following \"Set up engines\" and coming back", async () => {
    const { page } = await open_fake(h, { agents: [BOB, ANN], config: OPENAI_READY, engines: ENGINES });
    const box = page.getByTestId("composer-input");
    await box.fill("Summarise the notes of Monday");
    await page.getByRole("button", { name: "Set up engines" }).click();
    await page.getByTestId("agent-editor").waitFor();
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByTestId("composer-input").waitFor();
    expect(await page.getByTestId("composer-input").inputValue()).toBe("Summarise the notes of Monday");

    await rail(page, "Settings").click();
    await rail(page, "Chat").click();
    expect(await page.getByTestId("composer-input").inputValue()).toBe("Summarise the notes of Monday");
    await page.context().close();
  });
});

describe("every form with typed text", () => {
  // A form: how to reach it, what to type, and the field whose text must stay until the user agrees.
  interface Form {
    open: (page: Page) => Promise<void>;
    type: (page: Page) => Promise<void>;
    field: (page: Page) => ReturnType<Page["getByTestId"]>;
    typed: string;
    // A field whose typed text is kept while its screen is away: discarded, it is gone when the form is
    // opened again.
    kept?: true;
  }
  const bots = (tab: string) => async (page: Page) => {
    await rail(page, "Bots").click();
    await page.getByTestId(`bots-tab-${tab}`).click();
  };
  const memory = (page: Page) => rail(page, "Memory").click();
  const forms: Record<string, Form> = {
    "the personality text": {
      open: memory,
      type: (page) => page.getByRole("textbox", { name: "Personality" }).fill("Be brief"),
      field: (page) => page.getByRole("textbox", { name: "Personality" }),
      typed: "Be brief",
    },
    "a memory entry under edit": {
      open: memory,
      type: async (page) => {
        await page.getByTestId("memory-entry").filter({ hasText: "The build runs nightly" }).getByRole("button", { name: "Edit" }).click();
        await page.locator("[data-screen=memory] input:focus").fill("The build runs at two");
      },
      field: (page) => page.locator("[data-screen=memory] .settings-row").filter({ has: page.getByRole("button", { name: "Cancel" }) }).locator("input"),
      typed: "The build runs at two",
    },
    "the memory add field": {
      open: memory,
      type: (page) => page.getByTestId("memory-input-user").fill("Prefers short answers"),
      field: (page) => page.getByTestId("memory-input-user"),
      typed: "Prefers short answers",
    },
    "the Slack token form": {
      open: bots("slack"),
      type: (page) => page.getByTestId("slack-bot-token").fill("xoxb-1"),
      field: (page) => page.getByTestId("slack-bot-token"),
      typed: "xoxb-1",
    },
    "the e-mail form": {
      open: bots("email"),
      type: (page) => page.getByTestId("email-address").fill("me@example.org"),
      field: (page) => page.getByTestId("email-address"),
      typed: "me@example.org",
    },
    "the Telegram token": {
      open: bots("telegram"),
      type: (page) => page.getByTestId("bots-token-input").fill("123:abc"),
      field: (page) => page.getByTestId("bots-token-input"),
      typed: "123:abc",
      kept: true,
    },
    "the OpenAI-compatible model in Settings": {
      open: (page) => rail(page, "Settings").click(),
      type: (page) => page.locator("[data-setting=openai-model]").fill("llama4"),
      field: (page) => page.locator("[data-setting=openai-model]") as ReturnType<Page["getByTestId"]>,
      typed: "llama4",
      kept: true,
    },
    "an API key in Settings": {
      open: (page) => rail(page, "Settings").click(),
      type: (page) => page.locator("[data-key=anthropic-api-key] input").fill("sk-ant-1"),
      field: (page) => page.locator("[data-key=anthropic-api-key] input") as ReturnType<Page["getByTestId"]>,
      typed: "sk-ant-1",
      kept: true,
    },
    "the agent editor": {
      open: async (page) => {
        await page.locator("[data-agent=a2]").click();
        await page.getByRole("button", { name: "Set up engines" }).click();
      },
      type: async (page) => {
        await page.getByTestId("agent-name").fill("Robert");
        await page.getByRole("heading", { name: "1 unsaved change" }).waitFor();
      },
      field: (page) => page.getByTestId("agent-name"),
      typed: "Robert",
    },
  };
  // Every way out of each form; each asks, "no" keeps the text, "yes" goes.
  const rail_out = (page: Page) => rail(page, "Schedules").click();
  const new_conversation = (page: Page) => page.keyboard.press("Control+n");
  const ways: [string, string, (page: Page) => Promise<void>][] = [
    ...Object.keys(forms).flatMap((form): [string, string, (page: Page) => Promise<void>][] => [
      [form, "the rail", rail_out],
      [form, "Ctrl+N", new_conversation],
    ]),
    ["a memory entry under edit", "its Cancel", (page) => page.getByRole("button", { name: "Cancel" }).click()],
    ["a memory entry under edit", "editing another entry", (page) => page.getByTestId("memory-entry").getByRole("button", { name: "Edit" }).click()],
    ["the Slack token form", "another platform's tab", (page) => page.getByTestId("bots-tab-telegram").click()],
    ["the e-mail form", "another platform's tab", (page) => page.getByTestId("bots-tab-slack").click()],
    ["the agent editor", "its Cancel", (page) => page.getByRole("button", { name: "Cancel" }).click()],
  ];
  it.each(ways)("%s asks before %s drops its text", async (name, _way, leave) => {
    const form = forms[name];
    const { page } = await open_fake(h, {
      agents: [ANN, BOB],
      config: OPENAI_READY,
      engines: ENGINES,
      memories: [
        { id: "m1", target: "memory", content: "The build runs nightly" },
        { id: "m2", target: "memory", content: "Tests use vitest" },
      ],
    });
    const asked = await leave_answers(page, [false, true]);
    await form.open(page);
    await form.type(page);
    const field = form.field(page);
    await leave(page);
    expect(await asked()).toEqual([DISCARD]);
    expect(await field.inputValue()).toBe(form.typed);
    await leave(page);
    expect(await asked()).toEqual([DISCARD, DISCARD]);
    expect(await field.count().then((n) => (n === 0 ? "" : field.inputValue()))).not.toBe(form.typed);
    if (form.kept) {
      await form.open(page);
      expect(await field.inputValue()).not.toBe(form.typed);
    }
    await page.context().close();
  });
});

describe("the window's close with typed text", () => {
  // The desktop host calls the page's hook before a close that ends the program; the host's own test shows
  // that the window stays on "no". Here: the same question, for the forms of two screens, on the page's side.
  const may_close = (page: Page) => page.evaluate(() => (window as any).__CORVANE_MAY_CLOSE__() as boolean);
  it("asks for every form, keeps the text on \"no\", lets go on \"yes\", and asks nothing when clean", async () => {
    const { page } = await open_fake(h, {
      agents: [ANN, BOB],
      config: OPENAI_READY,
      engines: ENGINES,
      memories: [{ id: "m1", target: "memory", content: "The build runs nightly" }],
    });
    // No, yes for each form's two closes, with a yes for each move to the next screen between them.
    const asked = await leave_answers(page, [false, true, true, false, true, true, false, true]);
    expect(await may_close(page)).toBe(true);
    expect(await asked()).toEqual([]);
    const forms: [string, (page: Page) => Promise<void>, string][] = [
      ["Memory", (p) => p.getByTestId("memory-input-user").fill("Prefers short answers"), "[data-testid=memory-input-user]"],
      ["Bots", async (p) => {
        await p.getByTestId("bots-tab-slack").click();
        await p.getByTestId("slack-bot-token").fill("xoxb-1");
      }, "[data-testid=slack-bot-token]"],
      ["Settings", (p) => p.locator("[data-setting=openai-model]").fill("llama4"), "[data-setting=openai-model]"],
    ];
    for (const [screen, type, field] of forms) {
      await rail(page, screen).click();
      await type(page);
      expect(await may_close(page), screen).toBe(false);
      expect(await page.locator(field).inputValue()).not.toBe("");
      expect(await may_close(page), screen).toBe(true);
    }
    expect(await asked()).toEqual(Array(8).fill(DISCARD));
    await page.context().close();
  });

  it("is the interface's own question in its language, above a dialog already open, and keeps both on Escape", async () => {
    const { page } = await open_fake(h, { agents: [ANN, BOB], config: OPENAI_READY, engines: ENGINES });
    await page.evaluate(() => localStorage.setItem("agent_lang", "jp"));
    await page.reload();
    await page.waitForFunction(() => document.documentElement.lang === "ja");
    await page.locator("[data-view=memory]").click();
    await page.getByTestId("memory-input-user").fill("短い答えが好き");
    // The sign-in dialog is open when the window's close comes.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("agent-open-sign-in")));
    await page.getByRole("dialog").waitFor();
    const closing = page.evaluate(() => (window as any).__CORVANE_MAY_CLOSE__() as Promise<boolean>);
    const question = page.getByRole("alertdialog");
    await question.waitFor();
    expect(await question.innerText()).toBe("保存していない変更\n\n保存していない変更を破棄しますか？\n\n編集を続ける\n破棄");
    expect(await page.getByTestId("leave-keep").evaluate((b) => b === document.activeElement)).toBe(true);
    // Tab goes round the two buttons only.
    await page.keyboard.press("Tab");
    expect(await page.getByTestId("leave-discard").evaluate((b) => b === document.activeElement)).toBe(true);
    await page.keyboard.press("Tab");
    expect(await page.getByTestId("leave-keep").evaluate((b) => b === document.activeElement)).toBe(true);
    // Escape answers the question only: the text and the dialog under it stay.
    await page.keyboard.press("Escape");
    expect(await closing).toBe(false);
    expect(await question.count()).toBe(0);
    expect(await page.getByRole("dialog").count()).toBe(1);
    expect(await page.getByTestId("memory-input-user").inputValue()).toBe("短い答えが好き");

    // Two ways out asked at once get one question and one answer.
    const again = page.evaluate(() => (window as any).__CORVANE_MAY_CLOSE__() as Promise<boolean>);
    const twice = page.evaluate(() => (window as any).__CORVANE_MAY_CLOSE__() as Promise<boolean>);
    await question.waitFor();
    expect(await question.count()).toBe(1);
    await page.getByTestId("leave-discard").click();
    expect([await again, await twice]).toEqual([true, true]);
    await page.context().close();
  });
});
