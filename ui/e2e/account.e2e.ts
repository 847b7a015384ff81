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

const item = (slug: string, entries: { name: string; body: string }[]) => ({
  id: slug,
  slug,
  name: slug,
  tagline: "About " + slug,
  entryCount: entries.length,
  installCount: 1500,
  source: { owner: "o", repo: "r", stars: 12000 },
  entries: entries.map((e) => ({ ...e, description: "Use it for " + e.name, hasScripts: false, files: [] })),
});

describe("the account", () => {
  it("signs in with a password, shows credits, connects the services and signs out", async () => {
    const { page, calls } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines: ENGINES });
    await page.getByRole("navigation", { name: "Menu" }).getByRole("button", { name: "Sign in" }).click();
    await page.getByTestId("sign-in-email").fill("ada@example.com");
    await page.getByTestId("sign-in-password").fill("wrong");
    await page.getByTestId("sign-in-submit").click();
    // The failure shows inside the dialog, not as a toast in the corner.
    await page.getByRole("dialog").getByTestId("sign-in-error").getByText("Wrong email or password.").waitFor();
    expect(await page.locator(".toast").count()).toBe(0);
    await page.screenshot({ path: RESULTS + "sign-in-error.png" });
    await page.getByTestId("sign-in-password").fill("secret");
    await page.getByTestId("sign-in-submit").click();
    await page.getByRole("dialog").waitFor({ state: "detached" });

    await page.getByRole("navigation", { name: "Menu" }).getByRole("button", { name: "Settings" }).click();
    await page.getByText("Signed in as ada@example.com").waitFor();
    expect(await page.getByTestId("account-credits").innerText()).toBe("12.35 credits");
    await page.getByTestId("connector-connect").click();
    await page.getByText("Connected · 2 tools").waitFor();
    const connect = (await calls()).find((c) => c.cmd === "connector_connect");
    expect(connect?.args).toEqual({ page: { successTitle: "Signed in", successBody: "You can close this tab and go back to Corvane.", errorTitle: "Sign-in failed", errorBody: "Go back to Corvane and try again." } });
    await page.getByTestId("account-sign-out").click();
    await page.getByTestId("account-sign-in").waitFor();
    await page.context().close();
  });

  it("closing the dialog during a browser sign-in cancels it", async () => {
    const { page, calls } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines: ENGINES });
    await page.getByRole("navigation", { name: "Menu" }).getByRole("button", { name: "Sign in" }).click();
    await page.getByTestId("sign-in-google").click();
    await page.getByTestId("sign-in-waiting").waitFor();
    await page.keyboard.press("Escape");
    await page.getByText("Sign-in was cancelled.").waitFor();
    expect((await calls()).some((c) => c.cmd === "auth_provider_cancel")).toBe(true);
    await page.context().close();
  });
});

describe("skills and the gallery", () => {
  it("drops stale gallery answers, adds all after confirming a replace, and the editor tracks changes", async () => {
    const gallery = [item("essay-kit", [{ name: "Essay Writer", body: "Write essays." }, { name: "Outline", body: "Outline first." }]), item("slides", [{ name: "Slides", body: "Make slides." }])];
    const { page } = await open_fake(h, {
      agents: [ANN],
      config: OPENAI_READY,
      engines: ENGINES,
      skills: [{ name: "outline", description: "Old outline", text: "---\nname: outline\ndescription: Old outline\n---\n\nOld." }],
      gallery,
      galleryDelays: [0, 400, 0],
    });
    await page.getByRole("navigation", { name: "Menu" }).getByRole("button", { name: "Skills" }).click();
    await page.getByTestId("skills-browse").click();
    await page.getByTestId("gallery-item").first().waitFor();
    // A slow answer to "e" arrives after the answer to "essay": only the newer one counts.
    await page.getByTestId("gallery-search").fill("e");
    await page.waitForTimeout(350);
    await page.getByTestId("gallery-search").fill("essay");
    await page.waitForTimeout(900);
    expect(await page.getByTestId("gallery-item").count()).toBe(1);

    await page.getByTestId("gallery-item").first().click();
    page.once("dialog", (d) => {
      expect(d.message()).toBe("These skills already exist and will be replaced: outline");
      void d.accept();
    });
    await page.getByTestId("gallery-add-all").click();
    await page.getByTestId("gallery-add-all").getByText("Added").waitFor();
    await page.getByRole("button", { name: "Back to results" }).click();
    await page.getByRole("button", { name: "Back to my skills" }).click();
    await page.getByTestId("skill-row").nth(1).waitFor();
    expect(await page.getByTestId("skill-row").allInnerTexts()).toEqual(["essay-writer\nUse it for Essay Writer", "outline\nUse it for Outline"]);

    await page.getByTestId("skill-row").first().click();
    await page.getByTestId("skill-editor-state").getByText("No changes").waitFor();
    expect(await page.getByTestId("skill-body").inputValue()).toBe("Write essays.\n");
    await page.getByTestId("skill-name").fill("Essay Writer 2");
    expect(await page.getByTestId("skill-name").inputValue()).toBe("essay-writer-2");
    await page.getByTestId("skill-editor-state").getByText("Unsaved changes").waitFor();
    await page.getByTestId("skill-save").click();
    await page.getByText("essay-writer-2").waitFor();
    expect(await page.getByTestId("skill-row").count()).toBe(2);
    await page.context().close();
  });

  it("shows each result's icon, skill count, installs and stars, and keeps the added marks while the gallery is open", async () => {
    const ICON = "data:image/svg+xml," + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="teal"/></svg>');
    const kit = { ...item("essay-kit", []), iconUrl: ICON, entryCount: 2, entries: [{ name: "Essay Writer", description: "Essays", body: "Write essays.", hasScripts: false, files: [] }, { name: "Outline", description: "Outlines", body: "Outline first.", hasScripts: false, files: [] }] };
    const plain = { ...item("slides", []), iconUrl: null, entryCount: 1, installCount: 12, source: null, entries: [] };
    const { page } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines: ENGINES, gallery: [kit, plain] });
    await page.getByRole("navigation", { name: "Menu" }).getByRole("button", { name: "Skills" }).click();
    await page.getByTestId("skills-browse").click();
    const first = page.getByTestId("gallery-item").first();
    await first.waitFor();
    expect(await first.locator("img.gallery-icon").getAttribute("src")).toBe(ICON);
    expect(await first.innerText()).toContain("2 skills · ↓ 1.5k · ★ 12k");
    const second = page.getByTestId("gallery-item").nth(1);
    expect(await second.locator(".gallery-icon-letter").innerText()).toBe("S");
    expect(await second.innerText()).toContain("1 skill · ↓ 12");

    await first.click();
    const detail = page.getByTestId("gallery-detail");
    expect(await detail.locator("img.gallery-icon").evaluate((img) => img.getBoundingClientRect().width)).toBe(64);
    expect(await detail.getByTestId("gallery-counts").innerText()).toBe("↓ 1.5k · ★ 12k");
    await page.getByTestId("gallery-add-outline").click();
    await page.getByTestId("gallery-add-outline").getByText("Added").waitFor();
    await page.getByRole("button", { name: "Back to results" }).click();
    await page.getByTestId("gallery-item").first().click();
    await page.getByTestId("gallery-add-outline").getByText("Added").waitFor();
    expect(await page.getByTestId("gallery-add-outline").isDisabled()).toBe(true);
    expect(await page.getByTestId("gallery-add-all").innerText()).toBe("Add all (1)");
    await page.context().close();
  });
});
