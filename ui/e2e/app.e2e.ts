import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { default_answers, open, RESULTS, start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

const RAIL = ["Chat", "Monitoring", "Memory", "Skills", "Schedules", "Bots", "Cloud", "Settings"];

describe("the interface in a browser", () => {
  it("boots: loads everything once, draws the rail and the chat, hears events", async () => {
    const { page, calls, emit, requests } = await open(h);
    const rail = page.getByRole("navigation", { name: "Menu" });
    await rail.getByRole("button", { name: "Chat" }).waitFor();
    expect(await rail.getByRole("button").allInnerTexts()).toEqual([...RAIL, ""]);
    expect(await rail.getByRole("button", { name: "Chat" }).getAttribute("aria-current")).toBe("page");
    await page.getByRole("heading", { name: "New conversation" }).waitFor();
    await page.getByRole("button", { name: "Sign in" }).waitFor();

    // The sign-in restore runs after the first load.
    await page.waitForFunction(() => (window as any).__calls.some((c: any) => c.cmd === "auth_restore"));
    const names = (await calls()).map((c) => c.cmd);
    for (const cmd of ["app_info", "config_get", "sessions_list", "run_list", "secret_status", "agents_list", "auth_restore"]) {
      expect(names.filter((n) => n === cmd), cmd).toHaveLength(1);
    }
    // The rail and the session column's footer each keep their own bot-status list.
    expect(names.filter((n) => n === "bot_status")).toHaveLength(2);
    const listened = (await calls()).filter((c) => c.cmd === "plugin:event|listen").map((c) => c.args.event).sort();
    expect(listened).toEqual(["agent-event", "auth-expired", "gateway-status", "gateway-status"]);
    expect(requests.filter((p) => /\/assets\/[a-z]{2}-[\w-]+\.js$/.test(p))).toEqual([]); // no locale chunk for English

    expect(await page.getByRole("complementary", { name: "Chat" }).count()).toBe(1);

    await emit("gateway-status", { platform: "telegram", running: true, username: "corvane_bot", error: null });
    await rail.getByRole("img", { name: "Running" }).waitFor();
    await emit("auth-expired");
    await page.getByRole("status").filter({ hasText: "Your Kestrova session expired." }).waitFor();
    expect(await page.getByRole("status").count()).toBe(1);
    // The engines are read at boot, and again only when the restore signs someone in: here it found no one.
    expect((await calls()).filter((c) => c.cmd === "engines_status")).toHaveLength(1);
    await page.screenshot({ path: RESULTS + "boot-light.png" });
    await page.context().close();
  });

  it("moves between the views from the rail and the keyboard", async () => {
    const answers = default_answers();
    answers.session_create = { id: "s7", title: "Untitled", agentId: "a1", origin: "desktop", updatedAt: 1, workdir: null, permissionMode: "acceptEdits" };
    const { page, calls } = await open(h, { answers });
    const rail = page.getByRole("navigation", { name: "Menu" });
    const titles: Record<string, string> = {
      Monitoring: "Monitoring",
      Memory: "Memory",
      Skills: "Skills",
      Schedules: "Schedules",
      Bots: "Bots",
      Cloud: "Corvane Cloud",
      Settings: "Settings",
    };
    for (const [button, title] of Object.entries(titles)) {
      await rail.getByRole("button", { name: button }).click();
      await page.getByRole("heading", { level: 1, name: title }).waitFor();
      expect(await rail.getByRole("button", { name: button }).getAttribute("aria-current")).toBe("page");
      expect(await rail.getByRole("button", { name: "Chat" }).getAttribute("aria-current")).toBeNull();
    }
    await rail.getByRole("button", { name: "Chat" }).click();
    await page.getByRole("heading", { name: "New conversation" }).waitFor();
    await page.keyboard.press("Control+,");
    await page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
    await page.getByText("Version 0.1.2").waitFor();

    // Ctrl+N creates a session at once and opens it in the chat.
    await page.keyboard.press("Control+n");
    await page.getByRole("heading", { name: "Untitled" }).waitFor();
    expect((await calls()).filter((c) => c.cmd === "session_create").map((c) => c.args)).toEqual([{ input: { agentId: "a1" } }]);

    // The rail is a window drag region: its empty part carries the mark by which the host's page script
    // moves the window; a press there sends nothing from the interface itself.
    const box = (await rail.boundingBox())!;
    const at = { x: box.x + box.width / 2, y: box.y + box.height * 0.62 };
    expect(await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.getAttribute("data-drag-region"), at)).toBe("true");
    await page.mouse.click(at.x, at.y);
    expect((await calls()).some((c) => c.cmd.startsWith("plugin:window|"))).toBe(false);
    await page.context().close();
  });

  it("shows failures as toasts: the catalogue's text for a known code, else the message", async () => {
    const answers = default_answers();
    const failures = { sessions_list: { message: "session store busy", code: "BUSY", status: 409, details: null } };
    const { page } = await open(h, { answers, failures });
    const toast = page.getByRole("alert");
    await toast.filter({ hasText: "This conversation is still running." }).waitFor();
    // The first load failed, yet the interface is usable: with no agents known it offers the first-run
    // form, without the session column.
    await page.getByRole("heading", { name: "Create your first agent" }).waitFor();
    expect(await page.getByRole("complementary").count()).toBe(0);

    // Ctrl+N asks the back end for a session; its plain refusal text is shown as it came.
    await page.keyboard.press("Control+n");
    await toast.filter({ hasText: "Command session_create not found" }).waitFor();
    await page.screenshot({ path: RESULTS + "error-toast.png" });
    await page.context().close();
  });

  it("chooses the locale from the system, honours a stored choice and switches without reloading", async () => {
    const japanese = await open(h, undefined, { locale: "ja-JP" });
    await japanese.page.locator("nav.rail").waitFor();
    expect(await japanese.page.evaluate(() => document.documentElement.lang)).toBe("ja");
    expect(japanese.requests.some((p) => /\/assets\/jp-[\w-]+\.js$/.test(p))).toBe(true);
    await japanese.page.context().close();

    const german = await open(h, undefined, { locale: "de-DE", storage: { agent_lang: "ko" } });
    await german.page.locator("nav.rail").waitFor();
    expect(await german.page.evaluate(() => document.documentElement.lang)).toBe("ko");
    await german.page.context().close();

    const { page, requests } = await open(h, undefined, { locale: "de-DE" });
    await page.getByRole("button", { name: "Settings" }).click();
    expect(await page.evaluate(() => document.documentElement.lang)).toBe("en");
    await page.locator("[data-setting=language]").selectOption("fr");
    await page.waitForFunction(() => document.documentElement.lang === "fr");
    expect(requests.some((p) => /\/assets\/fr-[\w-]+\.js$/.test(p))).toBe(true);
    expect(await page.evaluate(() => localStorage.getItem("agent_lang"))).toBe("fr");
    expect(await page.locator("[data-setting=language]").inputValue()).toBe("fr");
    await page.context().close();
  });

  it("follows the system's dark scheme, and a chosen theme sticks across a reload", async () => {
    const { page } = await open(h, undefined, { colorScheme: "dark" });
    await page.getByRole("navigation", { name: "Menu" }).waitFor();
    const dark = () => page.evaluate(() => document.documentElement.classList.contains("dark"));
    const canvas = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(await dark()).toBe(true);
    expect(await canvas()).toBe("rgb(15, 15, 14)");
    await page.screenshot({ path: RESULTS + "boot-dark.png" });

    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => !document.documentElement.classList.contains("dark"));

    await page.getByRole("button", { name: "Settings" }).click();
    await page.locator("[data-setting=theme]").selectOption("dark");
    expect(await dark()).toBe(true);
    expect(await page.evaluate(() => localStorage.getItem("agent_theme"))).toBe("dark");

    await page.reload();
    await page.getByRole("navigation", { name: "Menu" }).waitFor();
    expect(await dark()).toBe(true);
    expect(await canvas()).toBe("rgb(15, 15, 14)");
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
    await page.screenshot({ path: RESULTS + "settings-dark.png" });
    await page.context().close();
  });
});
