// Every catalogue key the interface's code can look up has an English text: the keys written out in the
// code, and the keys the code builds from a value (an engine id, a status, a weekday...), which are
// checked through the value sets those values come from.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";
import { catalogue_text } from "./catalogue";
import { english } from "./locales";

const SRC = fileURLToPath(new URL("..", import.meta.url));
const SECTIONS = Object.keys(english);

const PROVIDERS = ["openrouter", "ollama", "lmstudio", "zai", "deepseek", "gemini", "groq", "mistral", "xai"];
const CLI_STEPS = ["connect", "installAndConnect", "installing", "approveHint", "installNote"];

// Key patterns and the values the code fills in; "*" stands for one value.
const VALUE_SETS: [string, string[]][] = [
  ["engine.*", ["claude-code", "codex", "kestrova", "anthropic", "openai", ...PROVIDERS]],
  ["engine.*_hint", ["claude-code", "codex", "kestrova", "anthropic", "openai"]],
  ["engine.*", ["notInstalled", "notReady", "signInRequired", "ready", "notSignedIn", "checking", "notRunning", "noModel"]],
  ["mode.*", ["ask", "acceptEdits", "auto"]],
  ["mode.*_hint", ["ask", "acceptEdits", "auto"]],
  ["mode.*_short", ["ask", "acceptEdits", "auto"]],
  ["origin.*", ["desktop", "telegram", "discord", "cron", "slack", "signal", "email"]],
  ["nav.*", ["today", "yesterday", "week", "older"]],
  ["bots.*", ["telegram", "discord", "slack", "signal", "email"]],
  ["weekday.*", ["sun", "mon", "tue", "wed", "thu", "fri", "sat"]],
  ["orb.*", ["indigo", "teal", "amber", "violet", "emerald", "rose", "slate", "sky"]],
  [
    "errors.*",
    [
      "BUSY", "NOT_SIGNED_IN", "SIGN_IN_REQUIRED", "INVALID_CREDENTIALS", "INSUFFICIENT_TOKENS", "TOKEN_CHECK_UNAVAILABLE",
      "CLAUDE_NOT_INSTALLED", "CODEX_NOT_INSTALLED", "API_KEY_REQUIRED", "MODEL_REQUIRED", "INVALID_API_KEY", "NETWORK_ERROR",
      "INVALID_BOT_TOKEN", "KEYCHAIN_UNAVAILABLE", "SIGN_IN_CANCELLED", "SIGN_IN_TIMEOUT", "CONNECTOR_EXPIRED", "VALIDATION_ERROR",
      "CLI_AUTH", "CODEX_AUTH", "CLI_FAILED", "MCP_SERVER_FAILED", "LOCAL_SERVER_DOWN", "NO_AGENT", "NO_ENGINE", "NO_ENGINE_READY",
    ],
  ],
  ["monitor.status.*", ["running", "needs_you", "done", "error", "cancelled", "interrupted", "idle"]],
  ["monitor.service.*", ["shell", "files", "web", "browser", "memory", "skill", "schedule", "message", "media", "kestrova"]],
  ["monitor.window.m*", ["30", "120", "720", "1440", "10080"]],
  ["cloud.state.*", ["provisioning", "running", "stopped", "past_due", "suspended_billing", "suspended_abuse", "stopped_grace"]],
  ...CLI_STEPS.flatMap((step): [string, string[]][] => [[`setup.*.${step}`, ["claude", "codex"]]]),
  ["provider.about.*", PROVIDERS],
  ["provider.startHint.*", ["ollama", "lmstudio"]],
  ["provider.endpoints.zai.*", ["default", "coding"]],
  ["skills.gallery.categories.*", ["research", "writing", "image", "slides", "video", "webpage"]],
  ...["title", "body", "names"].map((part): [string, string[]] => [`tools.*.${part}`, ["files", "shell", "web", "browser", "image", "speech"]]),
  ["tools.provider.*", ["auto", "duckduckgo", "brave", "tavily", "searxng", "kestrova", "openai", "system"]],
  ["messengers.provider.*", ["gmail", "icloud", "yahoo", "fastmail", "other"]],
  ["messengers.emailStep2.*", ["gmail", "icloud", "yahoo", "fastmail", "other"]],
  ["messengers.signalStage.*", ["java", "signal", "extract", "done", "error"]],
  // The approval questions' forms, and the things a pull-back counts.
  ["asks.*", Object.keys((english as Record<string, Record<string, string>>).asks)],
  ["tallies.*_other", ["memories", "skills", "schedules", "agents", "conversations", "messages"]],
  // The gallery's two sort orders.
  ["skills.gallery.*", ["popular", "latest"]],
];

const VALUE_SET_KEYS = VALUE_SETS.flatMap(([pattern, values]) => values.map((v) => pattern.replace("*", v)));

// The interface's own source files, without tests and without the catalogues themselves.
function source_files(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return path === join(SRC, "i18n", "locales") ? [] : source_files(path);
    if (!/\.tsx?$/.test(entry.name) || /\.test\.tsx?$/.test(entry.name) || path === join(SRC, "i18n", "en.ts")) return [];
    return [path];
  });
}

const looks_like_key = (text: string) => SECTIONS.includes(text.split(".")[0]) && /^[A-Za-z]+\.[A-Za-z0-9_.-]*$/.test(text);

// A key given to the plural translator, which looks up its "_one" and "_other" forms.
function plural_argument(node: ts.Node): boolean {
  const call = node.parent;
  if (!ts.isCallExpression(call) || call.arguments[0] !== node) return false;
  const callee = call.expression;
  const name = ts.isIdentifier(callee) ? callee.text : ts.isPropertyAccessExpression(callee) ? callee.name.text : "";
  return name === "tCount";
}

interface Found {
  file: string;
  literal: string[];
  // Keys built from a value: each is a list of fixed pieces, a value going between two pieces.
  built: string[][];
}

// The keys in one file: every string that starts with a section name and a dot. A string that ends
// with the dot and is joined to a value with "+", or a template with a value inside, is a built key.
function keys_in(file: string): Found {
  const source = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true, file.endsWith("x") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const found: Found = { file: file.slice(SRC.length), literal: [], built: [] };
  const visit = (node: ts.Node) => {
    if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) {
      if (looks_like_key(node.text)) {
        const joined = ts.isBinaryExpression(node.parent) && node.parent.operatorToken.kind === ts.SyntaxKind.PlusToken && node.parent.left === node;
        if (joined) found.built.push([node.text, ""]);
        else if (plural_argument(node)) found.literal.push(node.text + "_one", node.text + "_other");
        else if (!node.text.endsWith(".")) found.literal.push(node.text);
      }
    } else if (ts.isTemplateExpression(node) && looks_like_key(node.head.text)) {
      found.built.push([node.head.text, ...node.templateSpans.map((span) => span.literal.text)]);
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return found;
}

const FOUND = source_files(SRC).map(keys_in);

describe("the keys the interface looks up", () => {
  it("finds the keys of the screens", () => {
    const all = FOUND.flatMap((f) => f.literal);
    expect(all).toContain("settings.enginesIntro");
    expect(all.length).toBeGreaterThan(500);
    expect(FOUND.flatMap((f) => f.built).map((b) => b.join("*"))).toContain("setup.*.installNote");
  });

  it("every key written in the code has an English text", () => {
    const missing = FOUND.flatMap((f) => f.literal.filter((key) => catalogue_text(english, key) === undefined).map((key) => `${f.file}: ${key}`));
    expect(missing).toEqual([]);
  });

  it("every key of the value sets has an English text", () => {
    expect(VALUE_SET_KEYS.filter((key) => catalogue_text(english, key) === undefined)).toEqual([]);
  });

  it("every key the code builds from a value belongs to a value set", () => {
    const value = "[A-Za-z0-9_-]+";
    const escape = (piece: string) => piece.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    const uncovered = FOUND.flatMap((f) =>
      f.built
        .filter((pieces) => {
          const pattern = new RegExp("^" + pieces.map(escape).join(value) + "$");
          return !VALUE_SET_KEYS.some((key) => pattern.test(key));
        })
        .map((pieces) => `${f.file}: ${pieces.join("${…}")}`),
    );
    expect(uncovered).toEqual([]);
  });
});
