import { describe, expect, it } from "vitest";
import { address_to_save, chooser_face, model_to_save, preset_find, providers_with } from "./presets";

const ollama = preset_find("ollama")!;
const zai = preset_find("zai")!;

describe("the model a loaded list settles on", () => {
  it.each([
    [["a", "b"], "b", "a", null],
    [["a", "glm-5.3"], "gone", "glm-5.3", "glm-5.3"],
    [["a", "b"], "gone", "glm-5.3", "a"],
    [["a", "b"], "", "", "a"],
    [[], "x", "y", null],
  ])("%j with saved %j and default %j saves %j", (list, saved, def, expected) => {
    expect(model_to_save(list, saved, def)).toBe(expected);
  });
});

describe("the model chooser's face", () => {
  it("shows chips for up to 12 local models, a drop-down beyond, and text otherwise", () => {
    const models = (n: number) => Array.from({ length: n }, (_, i) => "m" + i);
    expect(chooser_face(ollama, models(12), false)).toBe("chips");
    expect(chooser_face(ollama, models(13), false)).toBe("select");
    expect(chooser_face(zai, models(2), false)).toBe("select");
    expect(chooser_face(ollama, [], false)).toBe("noModels");
    expect(chooser_face(zai, [], false)).toBe("free");
    expect(chooser_face(zai, null, true)).toBe("free");
  });
});

describe("a local server address", () => {
  it.each([
    ["http://localhost:11434/v1/", null],
    ["  ", null],
    [" http://192.0.2.1:11434/v1// ", "http://192.0.2.1:11434/v1"],
  ])("%j is stored as %j", (text, stored) => {
    expect(address_to_save(text, ollama)).toBe(stored);
  });
});

describe("merging a preset's settings", () => {
  it("overlays the changed fields on the entry and keeps the other presets", () => {
    const config = { providers: { groq: { model: "g", endpoint: null, baseUrl: null }, zai: { model: "glm" } } };
    expect(providers_with(config, "zai", { endpoint: "coding" })).toEqual({
      providers: { groq: config.providers.groq, zai: { model: "glm", endpoint: "coding", baseUrl: null } },
    });
    expect(providers_with({}, "ollama", { model: "q" })).toEqual({ providers: { ollama: { model: "q", endpoint: null, baseUrl: null } } });
  });
});
