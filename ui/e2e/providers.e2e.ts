import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { open_fake, RESULTS, start, type Harness } from "./harness";
import { ANN, ENGINES, OPENAI_READY } from "./fixtures";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

const models = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => `${prefix}-${i + 1}`);
const saved_providers = async (calls: () => Promise<{ cmd: string; args: any }[]>) =>
  (await calls()).filter((c) => c.cmd === "config_set").map((c) => c.args.config.providers);

describe("the provider panels", () => {
  it("local servers: chips up to 12 models, a drop-down beyond, a stale model replaced, the address stored without its default", async () => {
    const engines = { ...ENGINES, providers: { ollama: { key: false, reachable: true }, lmstudio: { key: false, reachable: false } } };
    const config = { ...OPENAI_READY, providers: { ollama: { model: "gone", endpoint: null, baseUrl: null } } };
    const { page, calls } = await open_fake(h, { agents: [ANN], config, engines, models: { ollama: models("qwen", 13), lmstudio: models("gemma", 12) } });
    await page.getByRole("button", { name: "Settings" }).click();
    const picker = page.getByTestId("provider-picker");
    await picker.locator("[data-preset=ollama]").click();
    await page.getByText("Ollama is running on this computer.").waitFor();
    const chooser = page.getByTestId("models-ollama");
    await chooser.locator("select").waitFor();
    await page.waitForFunction(() => (window as any).__calls.some((c: any) => c.cmd === "config_set"));
    expect((await saved_providers(calls))[0].ollama).toEqual({ model: "qwen-1", endpoint: null, baseUrl: null });
    expect(await chooser.locator("select").inputValue()).toBe("qwen-1");
    await chooser.locator("select").selectOption("qwen-7");
    await page.waitForFunction(() => (window as any).__calls.filter((c: any) => c.cmd === "config_set").length === 2);
    expect((await saved_providers(calls))[1].ollama.model).toBe("qwen-7");

    await page.getByRole("button", { name: "Server address: http://localhost:11434/v1" }).click();
    await page.getByLabel("Server address").fill(" http://localhost:11434/v1/ ");
    await page.getByTestId("local-panel-ollama").getByRole("button", { name: "Save" }).click();
    await page.waitForFunction(() => (window as any).__calls.filter((c: any) => c.cmd === "config_set").length === 3);
    expect((await saved_providers(calls))[2].ollama).toEqual({ model: "qwen-7", endpoint: null, baseUrl: null });

    // LM Studio is not running: download, check again; once it runs its 12 models show as chips.
    await picker.locator("[data-preset=lmstudio]").click();
    await page.getByText("LM Studio is not running on this computer.").waitFor();
    await page.evaluate(() => ((window as any).__fake.state.engines.providers.lmstudio.reachable = true));
    await page.getByTestId("local-panel-lmstudio").getByRole("button", { name: "Check again" }).click();
    const chips = page.getByTestId("models-lmstudio").getByRole("button", { name: /^gemma-/ });
    await chips.first().waitFor();
    expect(await chips.count()).toBe(12);
    await page.getByTestId("models-lmstudio").getByRole("button", { name: "gemma-1", pressed: true }).waitFor();
    await page.screenshot({ path: RESULTS + "providers-local.png" });
    await page.context().close();
  });

  it("key presets: saving a key loads the models, a plan change reloads them, a failed list leaves a free field", async () => {
    const engines = { ...ENGINES, providers: { groq: { key: false }, zai: { key: true }, mistral: { key: true } } };
    const { page, calls } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines, models: { groq: ["llama-x", "llama-y"], zai: ["glm-5.3", "glm-air"] } });
    await page.getByRole("button", { name: "Settings" }).click();
    const picker = page.getByTestId("provider-picker");

    await picker.locator("[data-preset=groq]").click();
    const key = page.getByLabel("Groq API key");
    expect(await key.getAttribute("placeholder")).toBe("gsk_…");
    await key.fill(" gsk_abc ");
    await key.press("Enter");
    await page.getByRole("status").filter({ hasText: "Key saved" }).waitFor();
    await page.getByText("API key saved in your system keychain").waitFor();
    expect((await calls()).filter((c) => c.cmd === "secret_set").map((c) => c.args)).toEqual([{ name: "provider-key:groq", value: "gsk_abc" }]);
    await page.getByTestId("models-groq").locator("select").waitFor();
    await picker.locator("[data-preset=groq].provider-card-ready").waitFor();
    expect((await saved_providers(calls)).at(-1).groq.model).toBe("llama-x");

    // Z.ai settles on its default model, which is listed; choosing the coding plan reloads the list.
    await picker.locator("[data-preset=zai]").click();
    await page.getByTestId("models-zai").locator("select").waitFor();
    const before = (await calls()).filter((c) => c.cmd === "provider_models" && c.args.provider === "zai").length;
    await page.getByRole("radio", { name: "GLM Coding Plan" }).click();
    await page.waitForFunction((n) => (window as any).__calls.filter((c: any) => c.cmd === "provider_models" && c.args.provider === "zai").length === n + 1, before);
    expect((await saved_providers(calls)).at(-1).zai).toEqual({ model: "glm-5.3", endpoint: "coding", baseUrl: null });

    // Mistral's list fails: the reason in red, and a model can still be typed and saved.
    await picker.locator("[data-preset=mistral]").click();
    const chooser = page.getByTestId("models-mistral");
    await chooser.getByText("Network error. Check your connection.").waitFor();
    const field = chooser.getByLabel("Model");
    expect(await field.inputValue()).toBe("mistral-large-latest");
    await field.fill("mistral-small");
    await chooser.getByRole("button", { name: "Save" }).click();
    await page.waitForFunction(() => (window as any).__calls.some((c: any) => c.cmd === "config_set" && c.args.config.providers?.mistral?.model === "mistral-small"));
    await page.context().close();
  });
});
