// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from "vitest";

// The bridge module reads the page's first answers once; each case loads it anew on a page of its own.
async function page_with(block: string | null) {
  vi.resetModules();
  document.head.innerHTML = block === null ? "" : `<script type="application/json" id="first-answers">${block}</script>`;
  const asked: string[] = [];
  window.__CORVANE__ = {
    invoke: async (cmd: string) => (asked.push(cmd), `bridge:${cmd}`),
    transformCallback: () => 0,
    unregisterCallback: () => {},
  };
  const { invoke } = await import("./bridge");
  return { invoke, asked };
}

describe("the first answers written into the page", () => {
  beforeEach(() => {
    document.head.innerHTML = "";
  });

  it("answer the first call of their command once; everything else goes through the bridge", async () => {
    const boot = { agents: [{ name: "</script><b>Ann</b> & Bob" }] };
    // As the host writes it: every "<", ">" and "&" as its escape.
    const text = JSON.stringify({ app_boot: boot }).replace(/</g, "\\u003c").replace(/>/g, "\\u003e").replace(/&/g, "\\u0026");
    const { invoke, asked } = await page_with(text);
    expect(await invoke("app_boot")).toEqual(boot);
    expect(document.getElementById("first-answers")).toBeNull();
    expect(asked).toEqual([]);
    expect(await invoke("app_boot")).toBe("bridge:app_boot");
    expect(await invoke("sessions_list")).toBe("bridge:sessions_list");
    expect(asked).toEqual(["app_boot", "sessions_list"]);
  });

  it.each([
    { case: "no block", block: null },
    { case: "a block that does not parse", block: "{not json" },
    { case: "a block that is not an object", block: "[1, 2]" },
  ])("leave every call to the bridge with $case", async ({ block }) => {
    const { invoke, asked } = await page_with(block);
    expect(await invoke("app_boot")).toBe("bridge:app_boot");
    expect(asked).toEqual(["app_boot"]);
  });

  it("never answer a call that carries arguments", async () => {
    const { invoke, asked } = await page_with(JSON.stringify({ session_messages: [] }));
    expect(await invoke("session_messages", { id: "s1" })).toBe("bridge:session_messages");
    expect(asked).toEqual(["session_messages"]);
  });
});
