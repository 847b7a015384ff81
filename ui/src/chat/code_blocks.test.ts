import { describe, expect, it } from "vitest";
import { diff_line_kind, split_code_blocks } from "./code_blocks";

describe("splitting assistant text at fenced code blocks", () => {
  it("keeps paragraphs trimmed, drops blank ones, reads the language and drops one trailing break", () => {
    const text = "Here:\n\n```ts\nconst a = 1;\n\n```\n  \n```\nplain\n```\nDone <b>bold</b>";
    expect(split_code_blocks(text)).toEqual([
      { kind: "text", text: "Here:" },
      { kind: "code", lang: "ts", code: "const a = 1;\n" },
      { kind: "code", lang: "", code: "plain" },
      { kind: "text", text: "Done <b>bold</b>" },
    ]);
  });

  it.each([
    ["```c++\nx\n```", [{ kind: "code", lang: "c++", code: "x" }]],
    ["```py thon\nx\n```", [{ kind: "text", text: "```py thon\nx\n```" }]],
    ["open ```js\nno end", [{ kind: "text", text: "open ```js\nno end" }]],
    ["   \n", []],
  ])("%j", (text, pieces) => {
    expect(split_code_blocks(text)).toEqual(pieces);
  });
});

describe("diff lines", () => {
  it.each([
    ["+added", "add"],
    ["-removed", "del"],
    ["+++ b/file", "plain"],
    ["--- a/file", "plain"],
    [" context", "plain"],
    ["", "plain"],
  ])("%j is %s", (line, kind) => {
    expect(diff_line_kind(line)).toBe(kind);
  });
});
