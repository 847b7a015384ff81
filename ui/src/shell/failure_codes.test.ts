// Every failure code the window can be told of has a text in every language: the codes the back end
// writes (read from its sources, so a new code cannot come without one) and the ones the interface makes
// itself. The locales' completeness is checked key by key in the catalogue's own tests.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { catalogue_text, translate } from "../i18n/catalogue";
import { english, load_catalogue, LOCALES } from "../i18n/locales";
import { code_key, error_parts } from "./error_text";

const BACK_END = fileURLToPath(new URL("../../../src", import.meta.url));
const UI = fileURLToPath(new URL("..", import.meta.url));

function files(dir: string, ending: RegExp): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return files(path, ending);
    return ending.test(entry.name) && !/_test\.cc$|\.test\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

// Upper-case names in the back end's sources that are not failure codes: environment variables it sets or
// clears for the programs it starts, and event names of a chat platform's wire format.
const NOT_CODES = [/^CLAUDE_(CODE|AGENT)_/, /^CLAUDE_PID$/, /^CODEX_NON_INTERACTIVE$/, /^KESTROVA_/, /^XDG_/, /^SSL_CERT_/, /^MCP_TOOL_TIMEOUT$/, /^(MESSAGE|GUILD)_CREATE$/];

function back_end_codes(): string[] {
  const codes = new Set<string>();
  for (const file of files(BACK_END, /\.(cc|h)$/)) {
    const text = readFileSync(file, "utf8");
    for (const m of text.matchAll(/"([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)"/g)) codes.add(m[1]);
    for (const m of text.matchAll(/\b(?:fail|command_fail|command_error_from_strs)\("([A-Z]+)"/g)) codes.add(m[1]);
  }
  return [...codes].filter((c) => !NOT_CODES.some((re) => re.test(c))).sort();
}

function interface_codes(): string[] {
  const codes = new Set<string>();
  for (const file of files(UI, /\.tsx?$/)) {
    if (file.includes(join("i18n", "locales")) || file.endsWith(join("i18n", "en.ts"))) continue;
    const text = readFileSync(file, "utf8");
    for (const m of text.matchAll(/\bcode: "([A-Z][A-Z_]+)"/g)) codes.add(m[1]);
    for (const m of text.matchAll(/new CloudOpError\([^;]*?"([A-Z][A-Z_]+)"\)/g)) codes.add(m[1]);
  }
  return [...codes].sort();
}

const in_english = (key: string) => catalogue_text(english, key) !== undefined;

describe("failure codes", () => {
  it("every code the back end or the interface gives has a text", () => {
    const codes = [...back_end_codes(), ...interface_codes()];
    expect(codes).toEqual(expect.arrayContaining(["NETWORK_ERROR", "SPAWN_FAILED", "NOT_FOUND", "CANCELLED", "CLOUD_OP_FAILED", "CLOUD_OP_TIMEOUT", "MAX_TOKENS"]));
    expect(codes.filter((code) => code_key(code, in_english) === null)).toEqual([]);
  });

  it.for(LOCALES.filter((l) => l.code !== "en").map((l) => l.code))("%s has its own text for every code", async (code) => {
    const catalogue = await load_catalogue(code);
    const codes = [...back_end_codes(), ...interface_codes()];
    expect(codes.filter((c) => catalogue_text(catalogue, code_key(c, in_english)!) === undefined)).toEqual([]);
  });

  it("a back-end message that only restates the code's English text does not stand under a translation", async () => {
    const fr = await load_catalogue("fr");
    const t = (key: string, values?: Record<string, unknown>) => translate(fr, english, key, values);
    const has = (key: string) => catalogue_text(fr, key) !== undefined;
    const cases: [unknown, string, string | null][] = [
      [{ code: "CLOUD_OP_TIMEOUT", message: "The cloud agent did not answer in time" }, "L'agent dans le cloud n'a pas répondu à temps.", null],
      [{ code: "SETUP_NOT_RUNNING", message: "Sign-in is not running." }, "Aucune connexion n'est en cours.", null],
      // A reason that tells more (the cloud's own words, a host) stays under the text.
      [{ code: "CLOUD_OP_FAILED", message: "disk full" }, "L'agent dans le cloud n'a pas pu terminer cette étape.", "disk full"],
      [{ code: "NETWORK_ERROR", message: "Could not resolve host: api.example.test" }, "Erreur réseau. Vérifiez votre connexion.", "Could not resolve host: api.example.test"],
      // An engine that answers in place of another: the agent and the engine's name in the locale's words.
      [{ code: "ENGINE_FALLBACK", message: "Ada is using (x) is using openai (claude-code: not installed)" }, "Ada is using (x) répond avec Compatible OpenAI.", "claude-code: not installed"],
      // A code no table knows shows the back end's words as they are.
      [{ code: "SOMETHING_NEW", message: "As it was said" }, "As it was said", null],
    ];
    for (const [failure, text, reason] of cases) expect(error_parts(failure, t, has), JSON.stringify(failure)).toEqual({ text, reason });
  });
});
