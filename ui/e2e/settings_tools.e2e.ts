import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { open_fake, RESULTS, start, type Harness } from "./harness";
import { ANN, OPENAI_READY } from "./fixtures";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

const calls_of = async (calls: () => Promise<{ cmd: string; args: any }[]>, cmd: string) => (await calls()).filter((c) => c.cmd === cmd).map((c) => c.args);
const wait_calls = (page: any, cmd: string, n: number) =>
  page.waitForFunction(([c, k]: [string, number]) => (window as any).__calls.filter((x: any) => x.cmd === c).length >= k, [cmd, n] as const);

describe("the MCP servers section", () => {
  it("adds a local command, shows its arguments as one line, tests, switches and deletes it", async () => {
    const { page, calls } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, mcpTools: { everything: ["echo", "add", "get-env"] } });
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByText("No MCP servers yet.").waitFor();
    await page.locator("[data-action=mcp-add]").click();
    await page.locator("[data-field=mcp-name]").fill("My Server!");
    expect(await page.locator("[data-field=mcp-name]").inputValue()).toBe("my-server-");
    await page.locator("[data-field=mcp-name]").fill("everything");
    await page.locator("[data-field=mcp-kind]").selectOption("stdio");
    await page.getByText("Local commands run on this computer with your permissions. Only add servers you trust.").waitFor();
    await page.locator("[data-field=mcp-command]").fill(" npx ");
    await page.locator("[data-field=mcp-args]").fill('-y pkg "/home/me/My Files" ""');
    await page.locator("[data-action=mcp-save]").click();
    const row = page.locator("[data-server=everything]");
    await row.waitFor();
    const [saved] = await calls_of(calls, "mcp_server_save");
    expect(saved).toEqual({ server: { name: "everything", kind: "stdio", url: null, command: "npx", args: ["-y", "pkg", "/home/me/My Files", ""], enabled: true }, original: null, token: null });
    expect(await row.locator(".mcp-row-detail").textContent()).toBe('npx -y pkg "/home/me/My Files" ""');

    await row.getByRole("button", { name: "Test" }).click();
    await page.getByText("Connected · 3 tools").waitFor();
    await page.getByText("echo, add, get-env").waitFor();

    await row.getByRole("switch", { name: "On" }).click();
    await wait_calls(page, "mcp_server_save", 2);
    expect((await calls_of(calls, "mcp_server_save"))[1]).toMatchObject({ server: { enabled: false }, original: "everything", token: null });
    await row.getByRole("switch", { name: "On", checked: false }).waitFor();
    await page.screenshot({ path: RESULTS + "settings-mcp.png" });

    page.once("dialog", (d: any) => {
      expect(d.message()).toBe('Delete the MCP server "everything"?');
      void d.accept();
    });
    await row.getByRole("button", { name: "Delete server" }).click();
    await page.getByText("No MCP servers yet.").waitFor();
    await page.context().close();
  });

  it("edits a remote server keeping its stored token, refuses a failing test, and stops at twenty", async () => {
    const remote = { name: "docs", kind: "http", url: "https://mcp.example.com/mcp", command: null, args: [], enabled: true };
    const others = Array.from({ length: 19 }, (_, i) => ({ name: `s${i}`, kind: "http", url: "https://x/mcp", command: null, args: [], enabled: true }));
    const config = { ...OPENAI_READY, mcpServers: [remote, ...others] };
    const { page, calls } = await open_fake(h, { agents: [ANN], config, tokens: { docs: true } });
    await page.getByRole("button", { name: "Settings" }).click();
    const row = page.locator("[data-server=docs]");
    expect(await page.locator("[data-action=mcp-add]").isDisabled()).toBe(true);
    await row.getByRole("button", { name: "Test" }).click();
    await page.locator(".toast-error").waitFor();
    await row.getByRole("button", { name: "Edit" }).click();
    await page.getByText("A token is saved in your system keychain. Leave empty to keep it.").waitFor();
    expect(await page.locator("[data-field=mcp-url]").inputValue()).toBe("https://mcp.example.com/mcp");
    await page.locator("[data-field=mcp-name]").fill("notes");
    await page.locator("[data-action=mcp-save]").click();
    await page.locator("[data-server=notes]").waitFor();
    expect((await calls_of(calls, "mcp_server_save"))[0]).toEqual({ server: { ...remote, name: "notes" }, original: "docs", token: null });

    await page.context().close();
  });
});

describe("the Tools section", () => {
  it("turns a group off, saves a choice, tests search and shows the browser box", async () => {
    const { page, calls } = await open_fake(h, { agents: [ANN], config: { ...OPENAI_READY, tools: { disabled: [], searchProvider: "auto", speechProvider: "openai" } } });
    await page.getByRole("button", { name: "Settings" }).click();
    const shell = page.locator("[data-group=shell]");
    await shell.getByText("Ready").waitFor();
    await shell.getByRole("switch", { name: "Terminal" }).click();
    await shell.getByText("Off").waitFor();
    expect((await calls_of(calls, "config_set"))[0].config.tools.disabled).toEqual(["shell"]);

    const web = page.locator("[data-group=web]");
    await web.getByText("Using DuckDuckGo (no key)").waitFor();
    await web.locator("[data-setting=searchProvider]").selectOption("brave");
    await wait_calls(page, "config_set", 2);
    expect((await calls_of(calls, "config_set"))[1].config.tools.searchProvider).toBe("brave");
    await web.locator("[data-test=search]").click();
    await web.locator("[data-result=search]").getByText("1. Corvane — https://corvane.example").waitFor();

    const browser = page.locator("[data-group=browser]");
    await browser.getByText("No browser found").waitFor();
    await browser.getByText("Install Google Chrome, then press Test browser.").waitFor();
    await browser.locator("[data-test=browser]").click();
    await browser.locator(".tool-test-result-failed").getByText("No Chrome, Edge, Chromium or Brave was found").waitFor();

    const speech = page.locator("[data-group=speech]");
    await speech.locator("[data-key=media-openai-key]").waitFor();
    await speech.locator("[data-setting=speechProvider]").selectOption("system");
    await page.waitForFunction(() => !document.querySelector("[data-group=speech] [data-key=media-openai-key]"));
    expect(await page.locator("[data-group=image] [data-key=media-openai-key]").count()).toBe(1);
    await page.screenshot({ path: RESULTS + "settings-tools.png", fullPage: true });
    await page.context().close();
  });
});
