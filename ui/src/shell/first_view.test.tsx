// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { render } from "preact";
import { first_view_ready } from "./first_view";
import { create_container } from "../store/container";
import { INITIAL_STATE, type AppState } from "../store/app_store";
import { LocaleProvider, useI18n } from "../i18n/provider";
import { english } from "../i18n/locales";

// A promise the test settles when it chooses.
function held<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}
const turns = () => new Promise((r) => setTimeout(r, 0));

describe("the first view", () => {
  const agent = { id: "a1", name: "Ann" } as unknown as AppState["agents"][number];
  const locale = { code: "en", catalogue: english };

  it("is drawn once the first answers and the catalogue are both here, in whichever order they come", async () => {
    for (const answers_first of [true, false]) {
      const store = create_container<AppState>({ ...INITIAL_STATE });
      const catalogue = held<typeof locale>();
      let drawn: unknown = null;
      void first_view_ready(store, catalogue.promise).then((first) => (drawn = first));
      await turns();
      if (answers_first) store.set({ agents: [agent], ready: true });
      else catalogue.resolve(locale);
      await turns();
      expect(drawn).toBeNull();
      if (answers_first) catalogue.resolve(locale);
      else store.set({ ready: true });
      await turns();
      expect(drawn).toBe(locale);
    }
  });

  it("draws its first frame in the catalogue it was given, without waiting a frame for it", () => {
    const root = document.createElement("div");
    const Title = () => <h1>{useI18n().t("nav.memory")}</h1>;
    render(
      <LocaleProvider initial={{ code: "fr", catalogue: { nav: { memory: "Mémoire" } } }}>
        <Title />
      </LocaleProvider>,
      root,
    );
    expect(root.querySelector("h1")?.textContent).toBe("Mémoire");
    expect(document.documentElement.lang).toBe("fr");
  });
});
