import { describe, expect, it, vi } from "vitest";
import {
  catalogue_keys,
  catalogue_text,
  fill,
  placeholder_names,
  translate,
  translate_count,
  is_plural_form,
  MISSING_WARNING,
} from "./catalogue";
import { choose_locale, english, LOCALES, load_catalogue } from "./locales";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const ko = { nav: { chat: "채팅" }, skills: { gallery: { title: "갤러리" } } };

describe("lookup", () => {
  it.each([
    ["nav.chat", "채팅"], // current locale
    ["skills.gallery.title", "갤러리"], // nested table in the current locale
    ["nav.monitor", "Monitoring"], // missing in the locale: English
    ["skills.gallery.categories.webpage", "Web page"],
  ])("%s", (key, text) => {
    expect(translate(ko, english, key)).toBe(text);
  });

  it("a path that ends at a table, or runs past a text, is missing: the key shows and a warning is written", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    for (const key of ["skills.gallery", "nav.chat.more", "errors.NOT_A_CODE", "toString"]) {
      expect(translate(ko, english, key)).toBe(key);
      expect(warn).toHaveBeenLastCalledWith(MISSING_WARNING + key);
    }
    expect(catalogue_text(english, "skills.gallery")).toBeUndefined();
    warn.mockRestore();
  });
});

describe("placeholders", () => {
  it.each([
    ["{{name}} has {{n}}", { name: "Ann", n: 3 }, "Ann has 3"],
    ["{{name}} and {{other}}", { name: "Ann" }, "Ann and {{other}}"], // unknown names stay
    ["{{a}}{{b}}", { a: "{{b}}", b: "x" }, "{{b}}x"], // one pass: a filled value is not filled again
    ["{{ spaced }} {{a-b}}", { spaced: 1, "a-b": 2 }, "{{ spaced }} {{a-b}}"], // not placeholders
    ["zero {{n}}", { n: 0 }, "zero 0"],
  ])("%s", (text, values, expected) => {
    expect(fill(text, values)).toBe(expected);
  });

  it("without values a text keeps its placeholders", () => {
    expect(translate(null, english, "skills.deleteConfirm")).toBe('Delete the skill "{{name}}"?');
  });

  it("plurals pick _one for exactly 1 and _other otherwise, with the count filled in", () => {
    const key = "skills.gallery.entryCount";
    expect([0, 1, 2].map((n) => translate_count(null, english, key, n))).toEqual(["0 skills", "1 skill", "2 skills"]);
    expect(translate_count(null, english, key, 5, { count: "five" })).toBe("five skills");
    expect([1, 2].map((n) => translate_count(null, english, "chat.toolSteps", n))).toEqual(["1 step", "2 steps"]);
    expect(translate_count(null, english, "agents.unsaved", 1)).toBe("1 unsaved change");
  });

  it("plurals follow the locale's own rules, and a form the locale lacks falls back to _other", () => {
    const ru = { chat: { n_one: "{{count}} шаг", n_few: "{{count}} шага", n_many: "{{count}} шагов", n_other: "{{count}} шага" } };
    expect([1, 3, 5, 21].map((n) => translate_count(ru, english, "chat.n", n, undefined, "ru-RU"))).toEqual(["1 шаг", "3 шага", "5 шагов", "21 шаг"]);
    // Japanese has no "one": every count takes _other.
    expect(translate_count(null, english, "chat.toolSteps", 1, undefined, "ja-JP")).toBe("1 steps");
    // French counts 0 as "one".
    expect(translate_count({ chat: { toolSteps_one: "{{count}} étape" } }, english, "chat.toolSteps", 0, undefined, "fr-FR")).toBe("0 étape");
  });
});

describe("catalogues", () => {
  it("English has the 28 sections with their numbers of keys", () => {
    const sections = english as Record<string, any>;
    const counts = Object.fromEntries(Object.entries(sections).map(([s, v]) => [s, catalogue_keys(v as any).length]));
    expect(counts).toEqual({
      app: 2, nav: 27, origin: 7, engine: 27, mode: 9, chat: 57, memory: 16, skills: 50, schedules: 35,
      weekday: 7, bots: 38, messengers: 62, settings: 47, account: 29, errors: 27, common: 7, mcp: 22,
      setup: 24, provider: 32, tools: 56, cloud: 70, agents: 57, monitor: 48, details: 9, orb: 8,
      failures: 52, asks: 16, tallies: 17,
    });
    expect(catalogue_keys(sections as any)).toHaveLength(858);
  });

  // One case a locale: a whole catalogue's checks take a while on a loaded machine.
  it.for(LOCALES.filter((l) => l.code !== "en").map((l) => l.code))(
    "%s loads, knows no key English lacks, and keeps English's placeholders",
    async (code) => {
      const catalogue = await load_catalogue(code);
      for (const section of Object.keys(catalogue)) expect(Object.keys(english), code).toContain(section);
      for (const key of catalogue_keys(catalogue)) {
        // A language with more plural forms than English may add its own ("_few", "_many").
        const en = catalogue_text(english, key) ?? (is_plural_form(english, key) ? catalogue_text(english, key.replace(/_[a-z]+$/, "_other")) : undefined);
        expect(en, `${code}: ${key} is not an English key`).toBeDefined();
        expect(placeholder_names(catalogue_text(catalogue, key)!), `${code}: ${key}`).toEqual(placeholder_names(en!));
      }
    },
  );
});

describe("the default personality", () => {
  // The back end stores it in English; the Memory screen knows it by that text and shows the
  // catalogue's text in its place.
  it("is in English word for word what the back end stores", () => {
    const source = readFileSync(fileURLToPath(new URL("../../../src/storage/app_config.cc", import.meta.url)), "utf8");
    const declared = /kDefaultSoul =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/.exec(source);
    expect(declared).not.toBeNull();
    const text = [...declared![1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => JSON.parse(`"${m[1]}"`)).join("");
    expect(catalogue_text(english, "memory.defaultSoul")).toBe(text);
  });
});

// Texts that are names (the product, the cloud service, platforms, providers, search services) or
// lists of tool names: every locale shows them exactly as English does.
const SAME_IN_EVERY_LOCALE = [
  "app.name", "cloud.title",
  ...["files", "shell", "web", "browser", "image", "speech"].map((c) => `tools.${c}.names`),
  ...["telegram", "discord", "slack", "signal"].flatMap((p) => [`origin.${p}`, `bots.${p}`]),
  "schedules.deliverTelegram", "schedules.deliverDiscord", "messengers.whatsapp", "messengers.provider.fastmail",
  ...["openrouter", "ollama", "lmstudio", "zai", "deepseek", "gemini", "groq", "mistral", "xai"].map((p) => `engine.${p}`),
  ...["brave", "tavily", "searxng"].map((p) => `tools.provider.${p}`),
  "monitor.service.kestrova",
];

describe("every locale is complete", () => {
  const english_keys = catalogue_keys(english).sort();

  it.for(LOCALES.filter((l) => l.code !== "en").map((l) => l.code))("%s", async (code) => {
    const catalogue = await load_catalogue(code);

    // Extra plural forms ("_few", "_many") of a language with more plural categories are its own.
    const keys = catalogue_keys(catalogue).filter((k) => catalogue_text(english, k) !== undefined || !is_plural_form(english, k));
    expect(keys.sort(), code).toEqual(english_keys);
    for (const key of catalogue_keys(catalogue)) {
      const text = catalogue_text(catalogue, key);
      expect(typeof text === "string" && text.trim() !== "", `${code}: ${key} is empty`).toBe(true);
    }
    for (const key of english_keys) {
      expect(placeholder_names(catalogue_text(catalogue, key)!), `${code}: ${key}`).toEqual(placeholder_names(catalogue_text(english, key)!));
    }
    for (const key of SAME_IN_EVERY_LOCALE) expect(catalogue_text(catalogue, key), `${code}: ${key}`).toBe(catalogue_text(english, key));
  });
});

describe("choosing the locale at start", () => {
  it.each([
    [null, ["ja-JP", "en-US"], "jp"],
    [null, ["de-DE", "pt-PT"], "pt"],
    [null, ["de-DE"], "en"],
    [null, [], "en"],
    [null, ["KO"], "ko"],
    ["fr", ["ja-JP"], "fr"], // a stored valid code wins
    ["ja", ["es-MX"], "es"], // a stored text that is not a code is ignored
    ["xx", [], "en"],
  ])("stored %s, system %j → %s", (stored, languages, code) => {
    expect(choose_locale(stored, languages)).toBe(code);
  });

  it("the locale table maps codes to page languages and Intl locales", () => {
    const jp = LOCALES.find((l) => l.code === "jp")!;
    const pt = LOCALES.find((l) => l.code === "pt")!;
    expect([jp.lang, jp.intl, pt.intl]).toEqual(["ja", "ja-JP", "pt-BR"]);
    expect(LOCALES.map((l) => l.code)).toEqual(["en", "ko", "jp", "es", "fr", "pt", "id", "th", "hi", "bn", "ta", "te", "mr"]);
  });
});
