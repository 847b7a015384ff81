// Splitting an assistant's text into plain paragraphs and fenced code blocks. Nothing else is
// recognised: the pieces are drawn as text nodes, never as markup.

export type TextPiece = { kind: "text"; text: string } | { kind: "code"; lang: string; code: string };

// Three backticks, an optional language word, a line break, then everything up to the next three.
const FENCE = /```([A-Za-z0-9_+-]*)\r?\n([\s\S]*?)```/g;

export function split_code_blocks(text: string): TextPiece[] {
  const pieces: TextPiece[] = [];
  const push_text = (part: string) => {
    if (part.trim() !== "") pieces.push({ kind: "text", text: part.trim() });
  };
  let from = 0;
  for (const match of text.matchAll(FENCE)) {
    push_text(text.slice(from, match.index));
    pieces.push({ kind: "code", lang: match[1], code: match[2].replace(/\r?\n$/, "") });
    from = match.index! + match[0].length;
  }
  push_text(text.slice(from));
  return pieces;
}

export type DiffLineKind = "add" | "del" | "plain";

// File header lines ("+++", "---") are neither added nor removed.
export function diff_line_kind(line: string): DiffLineKind {
  if (line.startsWith("+") && !line.startsWith("+++")) return "add";
  if (line.startsWith("-") && !line.startsWith("---")) return "del";
  return "plain";
}

export const is_diff_language = (lang: string) => lang === "diff" || lang === "patch";
