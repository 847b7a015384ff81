// A text whose parts between backquotes are commands (`codex login`): each is shown as code and kept whole
// on one line, never cut in half at the line's end (which in Japanese and Chinese, with no spaces to break
// at, would otherwise happen wherever the line runs out).
export function WithCode({ text }: { text: string }) {
  return <>{text.split("`").map((part, i) => (i % 2 === 1 ? <code key={i} class="command-code">{part}</code> : part))}</>;
}
