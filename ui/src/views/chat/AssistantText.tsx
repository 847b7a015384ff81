// An assistant's reply: plain paragraphs that keep their line breaks and fenced code blocks, all drawn
// as text nodes. Diff and patch blocks colour their added and removed lines.
import { memo } from "../../components/memo";
import { useEffect, useId, useMemo, useState } from "preact/hooks";
import { diff_line_kind, is_diff_language, split_code_blocks } from "../../chat/code_blocks";
import { useI18n } from "../../i18n/provider";
import { line_icon } from "../../components/line_icon";

const COPIED_MS = 1200;

function CodeBlock({ lang, code }: { lang: string; code: string }) {
  const { t } = useI18n();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = () => {
    navigator.clipboard?.writeText(code).then(
      () => setCopied(true),
      () => {},
    );
  };
  const diff = is_diff_language(lang);
  const label = useId();
  return (
    <div class="code-block" data-testid="code-block">
      <div class="code-head">
        <span class="code-lang" id={label}>{lang || "text"}</span>
        <button type="button" class="code-copy" onClick={copy}>
          {line_icon(copied ? "check" : "copy", 13)}
          {copied ? t("chat.copied") : t("chat.copy")}
        </button>
      </div>
      {/* A long line scrolls sideways: the block takes the keyboard's focus so that the arrows scroll it. */}
      <pre class="code-body scroll-thin" tabIndex={0} role="region" aria-labelledby={label}>
        <code>
          {diff
            ? code.split("\n").map((line, i) => (
                <span key={i} class={`diff-line diff-${diff_line_kind(line)}`}>
                  {line === "" ? " " : line}
                </span>
              ))
            : code}
        </code>
      </pre>
    </div>
  );
}

export const AssistantText = memo(function AssistantText({ text }: { text: string }) {
  const pieces = useMemo(() => split_code_blocks(text), [text]);
  return (
    <div class="assistant-text" data-testid="assistant-text">
      {pieces.map((piece, i) =>
        piece.kind === "text" ? (
          <p key={i} class="assistant-par">
            {piece.text}
          </p>
        ) : (
          <CodeBlock key={i} lang={piece.lang} code={piece.code} />
        ),
      )}
    </div>
  );
});
