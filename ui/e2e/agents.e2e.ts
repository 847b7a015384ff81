import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { args_of, type Harness, open_fake, RESULTS, start } from "./harness";
import { ANN, BOB, ENGINES, OPENAI_READY } from "./fixtures";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

const engine_rows = (page: any) => page.getByTestId("request-order").locator("[data-engine]").evaluateAll((els: Element[]) => els.map((e) => e.getAttribute("data-engine")));

describe("the agent editor", () => {
  it("creates an agent: an engine readied in its set-up panel, documents added after the create", async () => {
    const { page, calls } = await open_fake(h, { agents: [ANN], config: { closeToTray: true, providers: {}, openai: { baseUrl: "", model: "" } }, engines: ENGINES, dialog: ["/docs/a.md", "/docs/a.md", "/docs/b.pdf"] });
    await page.getByTestId("add-agent").click();
    await page.getByRole("heading", { name: "New agent" }).waitFor();
    const create = page.getByTestId("agent-save");
    await page.getByText("Add at least one engine").waitFor();
    await page.getByTestId("agent-name").fill("Coder");
    expect(await create.isDisabled()).toBe(true);

    // Adding an engine opens its set-up panel; saving the key there makes it ready.
    await page.locator("[data-add-engine=anthropic]").click();
    const panel = page.getByTestId("engine-setup-anthropic");
    await panel.getByLabel("API key").fill("  sk-ant-test  ");
    await panel.getByRole("button", { name: "Save" }).click();
    await page.getByRole("status").filter({ hasText: "Saved" }).waitFor();
    await panel.getByText("Connected. You can start a conversation.").waitFor();
    await page.locator("[data-engine=anthropic]").getByText("Ready").waitFor();
    expect(await args_of(calls, "secret_set")).toEqual([{ name: "anthropic-api-key", value: "sk-ant-test" }]);
    expect(await engine_rows(page)).toEqual(["anthropic"]);

    await page.getByRole("button", { name: "Add documents" }).click();
    expect(await page.getByTestId("documents").locator("[data-doc]").evaluateAll((els) => els.map((e) => e.getAttribute("data-doc")))).toEqual(["a.md", "b.pdf"]);
    await page.getByRole("radio", { name: "Rosewood" }).click();
    await page.getByRole("radio", { name: "Fully automatic" }).click();
    await page.getByText("Edits and commands run; destructive commands still ask").waitFor();
    await page.screenshot({ path: RESULTS + "agent-new.png" });
    await create.click();

    await page.getByRole("status").filter({ hasText: "Created Coder" }).waitFor();
    await page.getByTestId("empty-conversation").waitFor();
    const saved = (await args_of(calls, "agent_save"))[0];
    expect(saved).toMatchObject({ id: null, input: { name: "Coder", color: "rose", priority: ["anthropic"], permissionMode: "auto", workdir: null } });
    const added = (await args_of(calls, "agent_docs_add"))[0];
    expect(added.paths).toEqual(["/docs/a.md", "/docs/b.pdf"]);
    await page.getByText("Coder answers with Anthropic API key").waitFor();
    await page.context().close();
  });

  it("fills a new agent's order with the ready engines, counts unsaved changes and saves", async () => {
    const { page, calls } = await open_fake(h, { agents: [ANN, BOB], config: OPENAI_READY, engines: { ...ENGINES, anthropicKey: true } });
    await page.getByTestId("add-agent").click();
    await page.getByTestId("request-order").waitFor();
    expect(await engine_rows(page)).toEqual(["anthropic", "openai"]);
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByTestId("empty-conversation").waitFor();

    await page.locator("[data-agent=a2]").dblclick();
    await page.getByRole("heading", { name: "No unsaved changes" }).waitFor();
    await page.getByTestId("agent-name").fill("Robert");
    await page.getByRole("heading", { name: "1 unsaved change" }).waitFor();
    await page.getByRole("button", { name: "Remove from priority" }).click();
    await page.getByRole("heading", { name: "2 unsaved changes" }).waitFor();
    await page.getByText("Add at least one engine").waitFor();
    expect(await page.getByTestId("agent-save").isDisabled()).toBe(true);
    await page.getByRole("button", { name: "10 more" }).click();
    await page.locator("[data-add-engine=openai]").click();
    await page.locator("[data-add-engine=anthropic]").click();
    expect(await engine_rows(page)).toEqual(["openai", "anthropic"]);
    await page.locator("[data-engine=anthropic]").hover();
    await page.locator("[data-engine=anthropic]").getByRole("button", { name: "Move up" }).click();
    expect(await engine_rows(page)).toEqual(["anthropic", "openai"]);
    await page.getByTestId("request-order").getByText("If it is not connected or fails").waitFor();
    await page.getByTestId("agent-save").click();
    await page.getByRole("status").filter({ hasText: "Saved Robert" }).waitFor();
    await page.getByRole("heading", { name: "No unsaved changes" }).waitFor();
    expect((await args_of(calls, "agent_save"))[0]).toMatchObject({ id: "a2", input: { name: "Robert", priority: ["anthropic", "openai"] } });

    // Deleting asks first, then returns to the chat.
    page.once("dialog", (d) => {
      expect(d.message()).toBe("Delete Robert? Its conversations move to your first agent. Its document folder stays on this computer.");
      void d.accept();
    });
    await page.getByRole("button", { name: "Delete agent" }).click();
    await page.getByTestId("empty-conversation").waitFor();
    expect(await args_of(calls, "agent_delete")).toEqual([{ id: "a2" }]);
    expect(await page.locator("[data-agent]").count()).toBe(1);
    await page.context().close();
  });

  it("reorders agents by dragging in the strip, and a drop on itself sends nothing", async () => {
    const { page, calls } = await open_fake(h, { agents: [ANN, BOB], config: OPENAI_READY, engines: ENGINES });
    await page.locator("[data-agent=a1]").dragTo(page.locator("[data-agent=a1]"));
    await page.locator("[data-agent=a2]").dragTo(page.locator("[data-agent=a1]"));
    await page.waitForFunction(() => document.querySelector("[data-agent]")?.getAttribute("data-agent") === "a2");
    expect(await args_of(calls, "agent_reorder")).toEqual([{ ids: ["a2", "a1"] }]);
    await page.context().close();
  });

  it("shows the first-run form while no agent exists", async () => {
    const { page } = await open_fake(h, { agents: [], config: OPENAI_READY, engines: ENGINES });
    await page.getByRole("heading", { name: "Create your first agent" }).waitFor();
    expect(await page.getByTestId("agent-name").inputValue()).toBe("My agent");
    expect(await page.getByRole("complementary").count()).toBe(0);
    // The description's placeholder shows whole in the narrow column at the window's first size, and the
    // field keeps one line of text.
    const description = page.getByTestId("agent-description");
    const fits = await description.evaluate((el: HTMLTextAreaElement) => {
      const style = getComputedStyle(el);
      const context = document.createElement("canvas").getContext("2d")!;
      context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const room = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return context.measureText(el.placeholder).width <= room * el.rows * 0.9;
    });
    expect(fits).toBe(true);
    await description.fill("Writes code");
    await description.press("Enter");
    await description.pressSequentially(" daily");
    expect(await description.inputValue()).toBe("Writes code daily");
    expect(await engine_rows(page)).toEqual(["openai"]);
    // Signing in to the maker's service is not possible here: its credits engine says it needs a sign-in.
    await page.locator("[data-add-engine=kestrova]").click();
    await page.locator("[data-engine=kestrova]").getByText("Sign in to use").waitFor();
    await page.getByTestId("agent-save").click();
    await page.getByTestId("empty-conversation").waitFor();
    await page.getByRole("complementary", { name: "Chat" }).waitFor();
    await page.context().close();
  });
});
