// The language line rules of the style sheets are rules for prose. Code blocks (which scroll sideways and
// never wrap) and outputs must come out of them in every language as they do in English.
import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

interface Rule {
  file: string;
  at: number;
  selector: string;
  declarations: Map<string, string>;
}

function css_files(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? css_files(join(dir, e.name)) : e.name.endsWith(".css") ? [join(dir, e.name)] : [],
  );
}

// The innermost style rules of a sheet, in order (the rules inside an @media block included).
function rules_of(file: string): Rule[] {
  const text = readFileSync(file, "utf8").replace(/\/\*[\s\S]*?\*\//g, "");
  const found: Rule[] = [];
  for (const m of text.matchAll(/([^{};]+)\{([^{}]*)\}/g)) {
    const selector = m[1].trim().replace(/\s+/g, " ");
    if (selector.startsWith("@")) continue;
    const declarations = new Map<string, string>();
    for (const d of m[2].split(";")) {
      const colon = d.indexOf(":");
      if (colon > 0) declarations.set(d.slice(0, colon).trim(), d.slice(colon + 1).trim());
    }
    found.push({ file, at: m.index!, selector, declarations });
  }
  return found;
}

// Enough of a selector's weight for these rules: nothing inside :where() counts; a pseudo-class or a class
// counts as one in the middle column, a type name in the last.
function weight(selector: string): number {
  let s = selector;
  while (/:where\(/.test(s)) s = s.replace(/:where\((?:[^()]|\([^()]*\))*\)/, "");
  const middle = (s.match(/[.:][a-z-]+/gi) ?? []).length;
  const last = (s.replace(/[.:][a-z-]+(\([^)]*\))?/gi, " ").match(/\b[a-z][a-z0-9]*\b/gi) ?? []).length;
  return middle * 100 + last;
}

const all = css_files("src").flatMap(rules_of);
const language_rules = (lang: string) => all.filter((r) => r.selector.includes(`:lang(${lang})`));

// Properties that decide whether a text wraps at all, or where its lines break.
const WRAPPING = ["white-space", "text-wrap", "text-wrap-mode"];
const LINE_BREAKS = ["word-break", "overflow-wrap", "line-break", "text-wrap-style"];
const CODE = ["pre", "code", "kbd", "samp"];

describe.each(["ja", "ko", "zh"])("the %s line rules", (lang) => {
  it("never turn wrapping on, so a code block stays on its lines", () => {
    for (const rule of language_rules(lang)) {
      for (const property of WRAPPING) expect(rule.declarations.has(property), `${rule.selector} sets ${property}`).toBe(false);
    }
  });

  it("end at code: every line property they set is set back for code after them, at no lower weight", () => {
    const resets = all.filter((r) => CODE.every((tag) => new RegExp(`\\b${tag}\\b`).test(r.selector)) && !r.selector.includes(":lang("));
    for (const rule of language_rules(lang)) {
      for (const property of LINE_BREAKS.filter((p) => rule.declarations.has(p))) {
        const reset = resets.find(
          (r) => r.file === rule.file && r.at > rule.at && r.declarations.has(property) && weight(r.selector) >= weight(rule.selector),
        );
        expect(reset, `${property} of ${rule.selector} reaches code`).toBeDefined();
      }
    }
  });
});

it("reads a selector's weight as the browser would for these rules", () => {
  const cases: [string, number][] = [
    [":lang(ko)", 100],
    [":where(:lang(ja), :lang(zh))", 0],
    [":where(pre, code, kbd, samp)", 0],
    [".code-body", 100],
    ["code.command-code", 101],
  ];
  for (const [selector, w] of cases) expect(weight(selector), selector).toBe(w);
});
