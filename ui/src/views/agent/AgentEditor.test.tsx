// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { render } from "preact";
import { AgentEditor } from "./AgentEditor";
import { appStore } from "../../store/app";
import { INITIAL_STATE } from "../../store/app_store";
import { LocaleProvider } from "../../i18n/provider";
import { english } from "../../i18n/locales";
import { drawings_during } from "../../test_support/drawings";
import { settle } from "../../test_support/draw";

// How many times the editor is drawn while `work` runs.
async function draws_of_editor(work: () => Promise<void>) {
  return (await drawings_during(work)).get(AgentEditor) ?? 0;
}

describe("the agent editor", () => {
  const root = document.createElement("div");
  afterEach(() => render(null, root));
  const ann = { id: "a1", name: "Ann", description: "", instructions: "", color: "teal", priority: [], permissionMode: "acceptEdits", workdir: null, updatedAt: 1 };

  it("is drawn once when it opens, and starts its draft over only when its agent changes", async () => {
    appStore.set({ ...INITIAL_STATE, ready: true, agents: [], editing: null });
    const first_run = await draws_of_editor(async () => {
      render(<LocaleProvider initial={{ code: "en", catalogue: english }}><AgentEditor firstRun={true} /></LocaleProvider>, root);
      await settle();
    });
    expect(first_run).toBe(1);
    expect(root.querySelector<HTMLInputElement>("input")?.value).toBe("My agent");
    render(null, root);

    appStore.set({ agents: [ann] as never, editing: "a1" });
    const opened = await draws_of_editor(async () => {
      render(<LocaleProvider initial={{ code: "en", catalogue: english }}><AgentEditor firstRun={false} /></LocaleProvider>, root);
      await settle();
    });
    expect(opened).toBe(1);
    const name = root.querySelector<HTMLInputElement>("input")!;
    expect(name.value).toBe("Ann");

    // Saved elsewhere: the draft follows the agent.
    appStore.set({ agents: [{ ...ann, name: "Anne", updatedAt: 2 }] as never });
    await settle();
    expect(root.querySelector<HTMLInputElement>("input")!.value).toBe("Anne");
  });
});
