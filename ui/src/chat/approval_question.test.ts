// The approval card reads the back end's question: every question form the back end writes (read from
// its sources) is known to the card, and the card's reading gives back exactly the question asked.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { catalogue_text, translate } from "../i18n/catalogue";
import { english, load_catalogue } from "../i18n/locales";
import { approval_question, approval_shown } from "./approval_question";

const source = (path: string) => readFileSync(fileURLToPath(new URL(`../../../src/${path}`, import.meta.url)), "utf8");

// The text of each fmt::format call's format in a piece of C++, adjacent literals joined.
function formats(code: string): string[] {
  return [...code.matchAll(/fmt::format\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)/g)].map((m) =>
    [...m[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((l) => l[1].replace(/\\(.)/g, "$1")).join(""),
  );
}

function back_end_questions(): string[] {
  const approval = source("tools/tool_approval.cc");
  const asking = approval.slice(approval.indexOf("tool_approval_text("), approval.indexOf("approval_refusal_text("));
  const browser = source("tools/browser_tools.cc");
  const browser_asks = [...browser.matchAll(/question = [^;]*;|std::string local_question[^}]*\}/g)].map((m) => m[0]).join("\n");
  // "{tool}: {summary}" names the tool itself and stays as written.
  return [...formats(asking), ...formats(browser_asks)].filter((f) => f !== "{}: {}");
}

const fill = (form: string, values: string[]) => {
  let i = 0;
  return form.replace(/\{\}/g, () => values[i++]);
};

describe("an approval's question", () => {
  it("every form the back end asks in is read, and the reading gives the question back", () => {
    const questions = back_end_questions();
    expect(questions.length).toBeGreaterThanOrEqual(15);
    for (const form of questions) {
      const asked = fill(form, ["git log --stat -- src/", "Search"]);
      const read = approval_question(asked);
      expect(read, form).not.toBeNull();
      expect(translate(english, english, read!.key, read!.values), form).toBe(asked);
    }
  });

  it("shows in the user's language with the command as it was", async () => {
    const jp = await load_catalogue("jp");
    const t = (key: string, values?: Record<string, unknown>) => translate(jp, english, key, values);
    expect(approval_shown("Run: git log --stat", t)).toBe("実行: git log --stat");
    expect(approval_shown("Potentially destructive command: rm -rf ~/x", t)).toBe(catalogue_text(jp, "asks.destructive")!.replace("{{what}}", "rm -rf ~/x"));
    // A value that holds a placeholder's name is not filled again; hidden characters stay visible.
    expect(approval_shown("Run: echo {{what}}\u202e", t)).toBe("実行: echo {{what}}\\u{202e}");
  });

  it("a question read in more than one way, or in no known way, is shown as the back end wrote it", async () => {
    const fr = await load_catalogue("fr");
    const t = (key: string, values?: Record<string, unknown>) => translate(fr, english, key, values);
    const cases: [string, string][] = [
      // A typed text that holds the form's own words could be split two ways.
      ['Type "a" into "b" into "c"', 'Type "a" into "b" into "c"'],
      ["Something else: ls", "Something else: ls"],
      ["shell: ls", "shell: ls"],
      // The most specific form wins: a submit is never shown as a plain typing.
      ['Type "hello" into "Search" and submit', "Taper « hello » dans « Search » et envoyer"],
      ['Click "Pay" in the browser', "Cliquer sur « Pay » dans le navigateur"],
    ];
    for (const [asked, shown] of cases) expect(approval_shown(asked, t), asked).toBe(shown);
  });
});
