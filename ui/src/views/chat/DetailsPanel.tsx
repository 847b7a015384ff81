// The details panel beside a conversation: the answering agent, its request order with each engine's
// state, the files the conversation changed and what the session used.
import { memo } from "../../components/memo";
import { useMemo } from "preact/hooks";
import { useI18n } from "../../i18n/provider";
import { actions, useApp } from "../../store/app";
import type { ViewItem } from "../../chat/view_items";
import type { Agent, Usage } from "../../store/types";
import { conversation_files, credits_fill, files_joined, last_speaker } from "../../chat/conversation";
import { once_per_list } from "../../chat/once_per_list";
import { ENGINES_UNKNOWN, engine_readiness, first_ready_engine, type ReadinessInputs } from "../../engines/readiness";
import { useReadinessInputs } from "../../engines/use_readiness";
import { file_name, format_credits } from "../../format/format";
import { Orb } from "../../components/Orb";
import { useSpaced } from "../../platform/spaced";

const EMPTY: ViewItem[] = [];
// The one engine that bills in credits.
const METERED_ENGINE = "kestrova";
// How often the panel follows a live run's usage and files.
const LIVE_GAP_MS = 400;

// The files of each held list of stored items, found once while the list is held: opening a
// conversation again does not go through its whole history for them.
const stored_files = once_per_list(conversation_files);

export function DetailsPanel({ sessionId }: { sessionId: string }) {
  const stored = useApp((s) => s.stored[sessionId]) ?? EMPTY;
  const live = useApp((s) => s.live[sessionId]) ?? EMPTY;
  const agents = useApp((s) => s.agents);
  const currentAgent = useApp((s) => s.agentId);
  const running = useApp((s) => s.running.includes(sessionId));
  // A question of the run that waits for the user: the run is held, nothing answers meanwhile.
  const asking = live.some((it) => it.kind === "approval" && it.state === "pending");
  // What a live step changes here also changes the conversation: the panel follows a moment later.
  const usage = useSpaced(useApp((s) => s.usage[sessionId] ?? null), LIVE_GAP_MS, sessionId);
  const account = useApp((s) => s.account);
  const inputs = useReadinessInputs();
  const storedSpeaker = useMemo(() => last_speaker(stored), [stored]);
  const speaker = last_speaker(live) ?? storedSpeaker;
  const agent = agents.find((a) => a.id === speaker) ?? agents.find((a) => a.id === currentAgent) ?? null;
  // The stored items' files are found once; a live step looks only at the live items.
  const storedFiles = stored_files(stored);
  const liveSpaced = useSpaced(live, LIVE_GAP_MS, sessionId);
  const files = useMemo(() => files_joined(storedFiles, conversation_files(liveSpaced)), [storedFiles, liveSpaced]);
  const remaining: number | null = typeof account?.credits?.remaining === "number" ? account.credits.remaining : null;
  if (!agent) return null;
  return <DetailsBody agent={agent} running={running} asking={running && asking} usage={usage} files={files} remaining={remaining} inputs={inputs} />;
}

// What the panel shows, drawn again only when one of these changes: a live step that changes none of
// them (most do not, or not yet) leaves the panel alone.
const DetailsBody = memo(function DetailsBody({
  agent,
  running,
  asking,
  usage,
  files,
  remaining,
  inputs,
}: {
  agent: Agent;
  running: boolean;
  asking: boolean;
  usage: Usage | null;
  files: readonly string[];
  remaining: number | null;
  inputs: ReadinessInputs;
}) {
  const { t, intlLocale } = useI18n();
  const first = first_ready_engine(agent.priority, inputs);
  const status = asking
    ? t("details.waiting")
    : running
    ? t("details.working")
    : first === ENGINES_UNKNOWN
      ? t("chat.checkingEngine")
      : first
        ? t("chat.answersWith", { engine: t("engine." + first) })
        : t("chat.noReadyEngine");
  return (
    <aside class="details-panel scroll-thin" data-testid="details-panel">
      <div class="details-agent">
        <Orb color={agent.color} name={agent.name} size="lg" live={running} still />
        <button type="button" class="details-name" onClick={() => actions.editAgent(agent.id)}>
          {agent.name}
        </button>
        <div class="details-status" data-testid="details-status">
          {status}
        </div>
      </div>

      <section class="details-section">
        <h2 class="details-heading">{t("details.order")}</h2>
        <ol class="details-order">
          {agent.priority.map((id) => {
            const readiness = engine_readiness(id, inputs);
            const isFirst = id === first;
            return (
              <li key={id} class={`details-engine ${isFirst ? "details-engine-first" : ""}`}>
                <span class={`details-dot ${isFirst ? "details-dot-filled" : ""}`} />
                <div>
                  <div class="details-engine-name">{t("engine." + id)}</div>
                  <div class={`details-engine-state ${readiness === "ready" ? "" : "details-warn"}`}>
                    {isFirst ? (asking ? t("details.waiting") : running ? t("details.answering") : t("engine.ready")) : t("engine." + readiness)}
                  </div>
                </div>
              </li>
            );
          })}
        </ol>
      </section>

      <section class="details-section">
        <h2 class="details-heading">{t("details.files")}</h2>
        {files.length === 0 ? (
          <p class="details-muted">{t("details.noFiles")}</p>
        ) : (
          <ul class="details-files">
            {files.map((path) => (
              <li key={path} class="font-mono" title={path}>
                {file_name(path)}
              </li>
            ))}
          </ul>
        )}
      </section>

      {/* Credits are what a credit-metered engine uses: the section shows for such an engine, or once a
          run of the session has reported credits; the usage line under the conversation has the tokens. */}
      {(usage && usage.credits !== null) || first === METERED_ENGINE ? (
        <section class="details-section" data-testid="details-credits">
          <h2 class="details-heading">{t("details.credits")}</h2>
          {usage && usage.credits !== null ? (
            <>
              <div class="details-credits">{format_credits(usage.credits, intlLocale)}</div>
              <div class="details-bar">
                <span style={{ width: `${credits_fill(usage.credits, remaining) * 100}%` }} />
              </div>
              {remaining !== null ? <p class="details-muted">{t("details.balance", { balance: format_credits(remaining, intlLocale) })}</p> : null}
            </>
          ) : (
            <p class="details-muted">{t("details.noUsage")}</p>
          )}
        </section>
      ) : null}
    </aside>
  );
});
