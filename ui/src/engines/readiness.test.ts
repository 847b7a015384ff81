import { describe, expect, it } from "vitest";
import { ENGINES_UNKNOWN, engine_readiness, first_ready_engine, ready_engines, type ReadinessInputs } from "./readiness";

const status = (over: Record<string, unknown> = {}) => ({
  claude: { installed: false, loggedIn: null },
  codex: { installed: false, loggedIn: null },
  anthropicKey: false,
  openaiKey: false,
  signedIn: false,
  providers: {},
  ...over,
});
const inputs = (engines: any, config: any = {}, user: any = null): ReadinessInputs => ({ engines, config, user });

describe("engine readiness", () => {
  it.each([
    ["claude-code", inputs(null), "checking"],
    ["claude-code", inputs(status({ claude: { installed: true, loggedIn: null } })), "ready"],
    ["claude-code", inputs(status({ claude: { installed: true, loggedIn: false } })), "notSignedIn"],
    ["codex", inputs(status()), "notInstalled"],
    ["anthropic", inputs(status({ anthropicKey: true })), "ready"],
    ["anthropic", inputs(status()), "notReady"],
    ["kestrova", inputs(null), "signInRequired"],
    ["kestrova", inputs(status(), {}, { id: "u" }), "ready"],
    ["openai", inputs(status(), { openai: { baseUrl: "HTTPS://api.openai.com/v1", model: "gpt" } }), "notReady"],
    ["openai", inputs(status({ openaiKey: true }), { openai: { baseUrl: "https://api.openai.com/v1", model: "gpt" } }), "ready"],
    ["openai", inputs(status(), { openai: { baseUrl: "http://127.0.0.1:9/v1", model: "m" } }), "ready"],
    ["openai", inputs(status(), { openai: { baseUrl: "http://127.0.0.1:9/v1", model: "  " } }), "notReady"],
    ["ollama", inputs(status({ providers: { ollama: { key: false, reachable: false } } })), "notRunning"],
    ["ollama", inputs(status({ providers: { ollama: { key: false, reachable: true } } })), "noModel"],
    ["ollama", inputs(status({ providers: { ollama: { reachable: true } } }), { providers: { ollama: { model: "qwen" } } }), "ready"],
    ["groq", inputs(status({ providers: { groq: { key: true } } })), "noModel"],
    ["groq", inputs(status({ providers: { groq: { key: false } } }), { providers: { groq: { model: "x" } } }), "notReady"],
    ["gemini", inputs(status({ providers: { gemini: { key: true } } })), "ready"],
    ["nonsense", inputs(status()), "notReady"],
    ["", inputs(status()), "checking"],
  ])("%s → %s", (id, s, expected) => {
    expect(engine_readiness(id, s as ReadinessInputs)).toBe(expected);
  });

  it("the first ready engine of an order is unknown until the status is there", () => {
    const ready = inputs(status({ anthropicKey: true, claude: { installed: true } }));
    expect(first_ready_engine(["codex", "anthropic", "claude-code"], ready)).toBe("anthropic");
    expect(first_ready_engine(["codex"], ready)).toBeNull();
    expect(first_ready_engine(["anthropic"], inputs(null))).toBe(ENGINES_UNKNOWN);
    expect(ready_engines(ready)).toEqual(["claude-code", "anthropic"]);
  });
});
