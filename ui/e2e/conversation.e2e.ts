import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { open_fake, RESULTS, start, type Harness } from "./harness";
import { ANN, BOB, ENGINES, OPENAI_READY, message, session } from "./fixtures";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => {
  await h?.close();
});

const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
const HOUR = 3_600_000;

// A stored conversation from a chat bot with every kind of row.
function stored_conversation() {
  const s = "tg";
  return [
    message(1, s, "user", "make a picture"),
    message(2, s, "assistant", "", { blocks: [{ t: "tool_use", id: "u1", name: "image_generate", input: { text: "a  cat\non a mat" } }] }, "a1"),
    message(3, s, "tool", "", { blocks: [{ t: "tool_result", id: "u1", content: "Saved.\nMEDIA: /w/kestrova-media/cat.png\nMEDIA: /w/kestrova-media/gone.png", is_error: false }] }, "a1"),
    message(4, s, "tool", "", { cliTool: { name: "Bash", summary: "npm test", output: "Tests: 12 passed", isError: false } }, "a1"),
    message(5, s, "tool", "", { cliTool: { name: "Bash", summary: "make", output: "make: exited with code 2", isError: true } }, "a1"),
    message(6, s, "summary", "earlier turns"),
    message(7, s, "notice", "Claude Code hit its limit; Codex takes over", { code: "ENGINE_FALLBACK" }, "a1"),
    message(8, s, "notice", "exit status 1: boom", { code: "CLI_FAILED" }, "a1"),
    message(9, s, "notice", "Something odd"),
    message(10, s, "assistant", "Here it is.", null, "a2"),
  ];
}

describe("a stored conversation", () => {
  it("draws every kind of row, its media and the details, and the header controls", async () => {
    const now = Date.now();
    const { page, calls } = await open_fake(h, {
      agents: [ANN, BOB],
      config: OPENAI_READY,
      engines: ENGINES,
      sessions: [session("tg", "Cat picture", now, "a1", "telegram"), session("old", "Old chat", now - 30 * 24 * HOUR)],
      messages: { tg: stored_conversation() },
      media: { "/w/kestrova-media/cat.png": PNG },
      dialog: "/home/me/project",
    });
    await page.locator("[data-group=today]").getByText("Cat picture").click();
    await page.getByText("This conversation came from Telegram. Replies here continue the same conversation.").waitFor();

    // Reloaded tools: one group, no duration, the failed one marked; short results by the output.
    const group = page.getByTestId("tool-group");
    expect(await group.count()).toBe(1);
    await group.getByRole("button", { name: "3 steps" }).click();
    const rows = group.getByTestId("tool-row");
    expect(await rows.count()).toBe(3);
    expect(await rows.nth(0).locator(".tool-summary").innerText()).toBe("a cat on a mat");
    expect(await rows.nth(1).locator(".tool-result").innerText()).toBe("12 passed");
    expect(await rows.nth(2).locator(".tool-result").innerText()).toBe("exit 2");
    await page.locator(".media-image").waitFor();
    await page.getByText("This file can no longer be shown. It may have been moved or deleted.").waitFor();
    expect((await calls()).filter((c) => c.cmd === "media_read")).toHaveLength(2);
    await rows.nth(1).getByRole("button", { name: "Show output" }).click();
    await page.locator(".tool-output").filter({ hasText: "Tests: 12 passed" }).waitFor();

    await page.getByRole("separator").filter({ hasText: "Earlier conversation summarized to save context" }).waitFor();
    const notices = page.getByTestId("notice");
    expect(await notices.nth(0).innerText()).toBe("Claude Code hit its limit; Codex takes over");
    expect(await notices.nth(1).innerText()).toBe("The engine stopped with an error. Details are below.\nexit status 1: boom");
    expect(await notices.nth(2).innerText()).toBe("Something went wrong.\nSomething odd");
    expect(await page.getByTestId("speaker").allInnerTexts()).toEqual([expect.stringContaining("Ann"), expect.stringContaining("Bob")]);

    // The details panel follows the last speaker and remembers being closed.
    const details = page.getByTestId("details-panel");
    await details.getByRole("button", { name: "Bob" }).waitFor();
    await details.getByText("No engine is ready yet").waitFor();
    await page.screenshot({ path: RESULTS + "chat-stored.png" });
    await page.getByRole("button", { name: "Hide details" }).click();
    expect(await details.count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem("agent.details"))).toBe("0");

    // The folder button sends the chosen folder; the clear button empties it.
    await page.getByTestId("folder-button").click();
    await page.getByTestId("folder-button").filter({ hasText: "project" }).waitFor();
    await page.getByRole("button", { name: "No folder" }).click();
    await page.getByTestId("folder-button").filter({ hasText: "Agent folder" }).waitFor();
    expect((await calls()).filter((c) => c.cmd === "session_update").map((c) => c.args.input)).toEqual([{ workdir: "/home/me/project" }, { workdir: "" }]);
    await page.context().close();
  });

  it("deleting the open session, here or elsewhere, returns to the empty view and keeps the typed text", async () => {
    const now = Date.now();
    const { page } = await open_fake(h, {
      agents: [ANN],
      config: OPENAI_READY,
      engines: ENGINES,
      sessions: [session("s1", "First", now), session("s2", "Second", now - 2 * 24 * HOUR)],
      messages: { s1: [message(1, "s1", "user", "one")], s2: [message(2, "s2", "user", "two")] },
    });
    expect(await page.locator("[data-group]").evaluateAll((els) => els.map((e) => e.getAttribute("data-group")))).toEqual(["today", "week"]);
    await page.getByText("First").click();
    await page.getByTestId("user-message").filter({ hasText: "one" }).waitFor();
    page.once("dialog", (d) => void d.accept());
    await page.locator("[data-session=s1]").hover();
    await page.locator("[data-session=s1]").getByRole("button", { name: "Delete conversation" }).click();
    await page.getByTestId("empty-conversation").waitFor();
    expect(await page.locator("[data-session=s1]").count()).toBe(0);

    await page.getByText("Second").click();
    await page.getByTestId("user-message").filter({ hasText: "two" }).waitFor();
    await page.getByTestId("composer-input").fill("unsent words");
    await page.evaluate(() => {
      const fake = (window as any).__fake;
      fake.state.sessions = [];
      fake.agentEvent("elsewhere", { type: "finished", status: "done" }); // any run's end reloads the list
    });
    await page.getByTestId("empty-conversation").waitFor();
    expect(await page.getByTestId("chat-title").innerText()).toBe("New conversation");
    expect(await page.getByTestId("composer-input").inputValue()).toBe("unsent words");
    await page.getByText("No conversations yet").waitFor();
    // The text stays with the new conversation across a reload; the deleted one keeps no text.
    await page.reload();
    await page.getByTestId("composer-input").waitFor();
    expect(await page.getByTestId("composer-input").inputValue()).toBe("unsent words");
    expect(await page.evaluate(() => localStorage.getItem("agent.drafts"))).not.toContain("session:s2");
    await page.context().close();
  });

  it("keeps each conversation's unsent text across a reload of the page", async () => {
    const now = Date.now();
    const { page } = await open_fake(h, {
      agents: [ANN, BOB],
      config: OPENAI_READY,
      engines: ENGINES,
      sessions: [session("s1", "First", now), session("s2", "Second", now - HOUR, "a2")],
      messages: { s1: [message(1, "s1", "user", "one")], s2: [message(2, "s2", "user", "two")] },
    });
    const box = page.getByTestId("composer-input");
    await box.fill("for a new one");
    await page.getByText("First").click();
    await page.getByTestId("user-message").filter({ hasText: "one" }).waitFor();
    await box.fill("for First");
    await page.reload();
    // Where the user stands after the reload, and the text that belongs there.
    const places: [string | null, string][] = [
      [null, "for a new one"],
      ["First", "for First"],
      ["Second", ""],
    ];
    for (const [title, text] of places) {
      if (title) await page.getByText(title, { exact: true }).click();
      await box.waitFor();
      expect(await box.inputValue(), title ?? "new conversation").toBe(text);
    }
    await page.context().close();
  });

  it("opens a session of 2,000 messages at its end and draws earlier parts on scrolling up", async () => {
    const messages = Array.from({ length: 2000 }, (_, i) => message(i + 1, "big", i % 2 ? "assistant" : "user", `message number ${i + 1}`, null, i % 2 ? "a1" : null));
    const { page } = await open_fake(h, { agents: [ANN], config: OPENAI_READY, engines: ENGINES, sessions: [session("big", "Big", Date.now())], messages: { big: messages } });
    await page.getByText("Big").click();
    const last = page.getByText("message number 2000", { exact: true });
    await last.waitFor();
    expect(await last.isVisible()).toBe(true);
    const drawn = () => page.locator(".conversation-box-open").getByTestId("conversation").locator(".user-bubble, .assistant-text").count();
    const first = await drawn();
    expect(first).toBeLessThan(400);
    await page.locator(".conversation-box-open").getByTestId("conversation").evaluate((el) => (el.scrollTop = 0));
    await page.waitForFunction((n) => document.querySelectorAll(".conversation-box-open .user-bubble, .conversation-box-open .assistant-text").length > n, first);
    await page.context().close();
  });
});

describe("a conversation left for another", () => {
  it("stays drawn but out of sight, out of reach and still, and comes back as it was", async () => {
    const now = Date.now();
    const code = (n: number, s: string) => message(n, s, "assistant", `Run this in ${s}:\n\n\`\`\`sh\nmake ${s}\n\`\`\``, null, "a1");
    const { page } = await open_fake(h, {
      agents: [ANN, BOB],
      config: OPENAI_READY,
      engines: ENGINES,
      sessions: [session("one", "First", now), session("two", "Second", now - 1000)],
      messages: { one: [message(1, "one", "user", "build one"), code(2, "one")], two: [message(3, "two", "user", "build two"), code(4, "two")] },
    });
    // The second is opened first, so that the first one's box lies over it.
    await page.locator("[data-session=two] .session-open").click();
    await page.getByText("make two").waitFor();
    await page.locator("[data-session=one] .session-open").click();
    await page.locator(".conversation-box-open").getByText("make one").waitFor();
    // Ann answers in the first conversation, and the user opens the second meanwhile.
    await page.evaluate(() => (window as any).__fake.agentEvent("one", { type: "started", agentId: "a1" }));
    await page.locator(".conversation-box-open [data-testid=working-line] .orb-live").waitFor();
    await page.locator("[data-session=two] .session-open").click();
    await page.locator(".conversation-box-open").getByText("make two").waitFor();

    const left = page.locator(".conversation-box", { has: page.getByText("make one") });
    const state = () =>
      left.evaluate((box) => {
        const pre = box.querySelector<HTMLElement>("pre")!;
        pre.focus();
        const open = document.querySelector<HTMLElement>(".conversation-box-open")!.getBoundingClientRect();
        const hit = document.elementFromPoint(open.left + open.width / 2, open.top + open.height / 2);
        return {
          // Seen, focused or clicked through the box on top of it.
          shown: pre.checkVisibility(),
          focused: document.activeElement === pre,
          hitsLeft: box.contains(hit),
          // Its agent's orbs and the working line's: nothing in it moves while it is out of sight.
          moving: document.getAnimations().filter((a) => a.playState === "running" && box.contains((a.effect as KeyframeEffect).target)).length,
        };
      });
    expect(await state()).toEqual({ shown: false, focused: false, hitsLeft: false, moving: 0 });
    // The agent's row in the list still moves: the run goes on.
    expect(await page.locator("[data-session=one] .orb-live").count()).toBe(1);

    // While it is out of sight, the run goes on in it and the window narrows.
    await page.evaluate(() => {
      const fake = (window as any).__fake;
      for (let i = 1; i <= 40; i++) fake.agentEvent("one", { type: "text", text: `Step ${i} of the build went well.` });
    });
    await page.setViewportSize({ width: 980, height: 640 });

    // Opened again, it is the same drawing, shown, reachable and moving again, laid out for the window
    // it is in now and at its end.
    const pre = await left.locator("pre").elementHandle();
    await page.locator("[data-session=one] .session-open").click();
    await page.locator(".conversation-box-open").getByText("make one").waitFor();
    const placed = await left.evaluate((box) => {
      const scroller = box.querySelector<HTMLElement>(".conversation")!;
      const end = [...box.querySelectorAll<HTMLElement>(".assistant-par")].at(-1)!;
      return {
        last: end.textContent,
        gap: scroller.scrollHeight - scroller.clientHeight - scroller.scrollTop,
        fits: Math.abs(box.getBoundingClientRect().width - box.parentElement!.getBoundingClientRect().width) < 1,
      };
    });
    expect(placed).toEqual({ last: "Step 40 of the build went well.", gap: expect.any(Number), fits: true });
    expect(placed.gap).toBeLessThanOrEqual(1);
    const back = await left.evaluate((box, before) => {
      const pre = box.querySelector<HTMLElement>("pre")!;
      pre.focus();
      return {
        same: pre === before,
        shown: pre.checkVisibility(),
        focused: document.activeElement === pre,
        moving: document.getAnimations().filter((a) => a.playState === "running" && box.contains((a.effect as KeyframeEffect).target)).length > 0,
      };
    }, pre);
    expect(back).toEqual({ same: true, shown: true, focused: true, moving: true });
    await page.context().close();
  });
});
