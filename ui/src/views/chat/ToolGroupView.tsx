// A group of consecutive tool calls: a header with the step count, the duration and the files changed,
// opened while any tool runs or when the user opens it; inside, one row per call with its status mark,
// name, summary, short result, its output on demand and the media it saved.
import { memo } from "../../components/memo";
import { useEffect, useState } from "preact/hooks";
import { group_header, is_audio_path, media_paths, short_result, tool_display_name, tool_kind, type ToolItem } from "../../chat/tool_groups";
import { useI18n } from "../../i18n/provider";
import { api } from "../../bridge/commands";
import { file_name } from "../../format/format";
import { Spinner } from "../../components/Spinner";
import { line_icon } from "../../components/line_icon";
import { Shield } from "../../components/icons";

// Each media file is read once for the page; a row drawn again reuses the answer.
const media_cache = new Map<string, Promise<string>>();
function media_source(path: string): Promise<string> {
  let answer = media_cache.get(path);
  if (!answer) {
    answer = api.mediaRead(path);
    media_cache.set(path, answer);
    answer.catch(() => media_cache.delete(path));
  }
  return answer;
}

function MediaPreview({ path }: { path: string }) {
  const { t } = useI18n();
  const [state, setState] = useState<{ src?: string; failed?: boolean }>({});
  useEffect(() => {
    let shown = true;
    media_source(path).then(
      (src) => shown && setState({ src }),
      () => shown && setState({ failed: true }),
    );
    return () => {
      shown = false;
    };
  }, [path]);
  return (
    <div class="media-preview" data-testid="media-preview">
      {state.failed ? (
        <p class="media-gone">{t("chat.mediaUnavailable")}</p>
      ) : !state.src ? (
        <Spinner />
      ) : is_audio_path(path) ? (
        <audio controls src={state.src} />
      ) : (
        <img class="media-image" src={state.src} alt={file_name(path)} />
      )}
      <span class="media-name font-mono" title={path}>
        {file_name(path)}
      </span>
    </div>
  );
}

function StatusMark({ tool }: { tool: ToolItem }) {
  if (tool.waiting) return <Shield size={12} class="tool-waiting-mark" aria-hidden="true" />;
  if (tool.running) return <Spinner size={12} />;
  if (tool.isError) return <span class="tool-dot tool-dot-error" />;
  const kind = tool_kind(tool.name);
  if (kind === "run") return line_icon("check", 12, "tool-tick");
  return <span class={`tool-dot tool-dot-${kind}`} />;
}

// A row is drawn again only when its own tool item (or whether it is the last row) changed: a step for
// one call of a group leaves the other rows alone.
const ToolRow = memo(function ToolRow({ tool, last }: { tool: ToolItem; last: boolean }) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const hasOutput = (tool.output ?? "").trim() !== "";
  const label = short_result(tool.output);
  const result = tool.waiting ? t("chat.toolWaiting") : tool.running ? t("chat.toolRunning") : tool.isError ? label || t("chat.toolFailed") : label;
  const media = tool.isError ? [] : media_paths(tool.output);
  return (
    <li class={`tool-row ${last ? "tool-row-last" : ""}`} data-testid="tool-row" data-tool={tool.name}>
      <span class="tool-mark">
        <StatusMark tool={tool} />
      </span>
      <div class="tool-main">
        <button
          type="button"
          class="tool-line"
          disabled={!hasOutput}
          aria-expanded={hasOutput ? open : undefined}
          aria-label={hasOutput ? (open ? t("chat.hideOutput") : t("chat.showOutput")) : undefined}
          onClick={() => setOpen(!open)}
        >
          <span class="tool-name font-mono">{tool_display_name(tool.name)}</span>
          <span class="tool-summary">{tool.summary}</span>
          {result ? <span class={`tool-result ${tool.isError ? "tool-result-error" : ""} ${tool.waiting ? "tool-result-waiting" : ""}`}>{result}</span> : null}
        </button>
        {open && hasOutput ? <pre class="tool-output scroll-thin" tabIndex={0}>{tool.output}</pre> : null}
        {media.map((path) => (
          <MediaPreview key={path} path={path} />
        ))}
      </div>
    </li>
  );
});

function ToolGroupBody({ tools }: { tools: ToolItem[] }) {
  const { t, tCount } = useI18n();
  const [chosen, setChosen] = useState(false);
  const header = group_header(tools);
  const open = header.running || header.waiting || chosen;
  const parts = [tCount("chat.toolSteps", header.steps)];
  if (header.seconds !== null) parts.push(t("chat.toolSeconds", { s: header.seconds }));
  if (header.files > 0) parts.push(tCount("chat.toolFiles", header.files));
  return (
    <div class="tool-group" data-testid="tool-group">
      <button type="button" class="tool-group-head" aria-expanded={open} onClick={() => setChosen(!chosen)}>
        {header.waiting ? <Shield size={13} class="tool-waiting-mark" aria-hidden="true" /> : header.running ? <Spinner size={13} /> : header.failed ? <span class="tool-dot tool-dot-error" /> : null}
        <span class="tool-group-text">{parts.join(" · ")}</span>
        {line_icon(open ? "chevron-down" : "chevron-right", 15)}
      </button>
      {open ? (
        <ol class="tool-rows">
          {tools.map((tool, i) => (
            <ToolRow key={tool.id} tool={tool} last={i === tools.length - 1} />
          ))}
        </ol>
      ) : null}
    </div>
  );
}

// A group is drawn again only when one of its tool items changed.
export const ToolGroupView = memo(
  ToolGroupBody,
  (a, b) => a.tools.length === b.tools.length && a.tools.every((tool, i) => tool === b.tools[i]),
);
