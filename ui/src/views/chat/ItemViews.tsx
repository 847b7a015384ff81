// The single items of a conversation: the user's message, a change of speaking agent, an approval
// card, the summary divider and notices. Every text is drawn as a text node.
import { memo } from "../../components/memo";
import { useLayoutEffect, useRef } from "preact/hooks";
import { ArrowLeftRight, ShieldCheck, Square, TriangleExclamationPoint } from "../../components/icons";
import { useI18n } from "../../i18n/provider";
import { actions } from "../../store/app";
import type { Agent } from "../../store/types";
import { clock_time } from "../../chat/session_groups";
import { GoneOrb, Orb } from "../../components/Orb";
import { page_has } from "../../i18n/current";
import { error_parts } from "../../shell/error_text";
import { approval_shown, approval_visible } from "../../chat/approval_question";

export const UserBubble = memo(function UserBubble({ text }: { text: string }) {
  return (
    <div class="user-row">
      <div class="user-bubble" data-testid="user-message">
        {text}
      </div>
    </div>
  );
});

// The speaking agent comes from the conversation (null once it no longer exists).
export const SpeakerLine = memo(function SpeakerLine({ agent, at, live }: { agent: Agent | null; at: number | null; live: boolean }) {
  const { t, intlLocale } = useI18n();
  return (
    <div class="speaker-line" data-testid="speaker">
      {agent ? <Orb color={agent.color} name={agent.name} size="xs" live={live} still /> : <GoneOrb size="xs" />}
      <strong class="speaker-name">{agent ? agent.name : t("chat.removedAgent")}</strong>
      {at !== null ? <span class="speaker-time">{clock_time(at, intlLocale)}</span> : null}
    </div>
  );
});

export { approval_visible };

// A command breaks between its words, never inside one ("--stat" after its dashes): each word is a box
// of its own, which breaks inside only when it alone is wider than the card.
function whole_words(text: string) {
  return text.split(/(\s+)/).map((part, i) => (i % 2 === 1 || part === "" ? part : <span class="approval-word">{part}</span>));
}

export const ApprovalCard = memo(function ApprovalCard({
  id,
  summary,
  detail,
  state,
}: {
  id: string;
  summary: string;
  detail?: string;
  state: "pending" | "approved" | "denied";
}) {
  const { t } = useI18n();
  const card = useRef<HTMLDivElement>(null);
  // Whether the user answered from the card's own buttons: they go once the answer arrives, and the
  // focus they held goes on to the composer (else to the card) instead of falling to the page.
  const answered_here = useRef(false);
  useLayoutEffect(() => {
    if (state === "pending" || !answered_here.current) return;
    answered_here.current = false;
    const now = document.activeElement;
    if (now && now !== document.body && now.isConnected) return;
    const composer = document.querySelector<HTMLElement>("[data-testid=composer-input]:not([disabled])");
    (composer ?? card.current)?.focus();
  }, [state]);
  const answer = (approved: boolean) => {
    answered_here.current = true;
    void actions.answerApproval(id, approved);
  };
  return (
    <div ref={card} tabIndex={-1} class="approval-card" data-testid="approval-card" data-state={state}>
      <ShieldCheck class="approval-mark" size={18} aria-hidden="true" />
      <div class="approval-body">
        <div class="approval-title">{t("chat.approvalTitle")}</div>
        <div class="approval-summary font-mono" data-testid="approval-summary">
          {whole_words(approval_shown(summary, t))}
        </div>
        {/* Everything the call acts on, whole: the box scrolls, it never cuts. */}
        {detail ? (
          <pre class="approval-detail font-mono" data-testid="approval-detail" tabIndex={0}>
            {approval_visible(detail)}
          </pre>
        ) : null}
      </div>
      <div class="approval-actions">
        {state === "pending" ? (
          <>
            <button type="button" class="btn btn-primary" onClick={() => answer(true)}>
              {t("chat.approve")}
            </button>
            <button type="button" class="btn btn-outline pill-ring" onClick={() => answer(false)}>
              {t("chat.deny")}
            </button>
          </>
        ) : (
          <span class={state === "approved" ? "approval-done-ok" : "approval-done-no"}>
            {state === "approved" ? t("chat.approved") : t("chat.denied")}
          </span>
        )}
      </div>
    </div>
  );
});

export const SummaryDivider = memo(function SummaryDivider() {
  const { t } = useI18n();
  return (
    <div class="summary-divider" role="separator">
      <span>{t("chat.compacted")}</span>
    </div>
  );
});

// A request whose run ended before it finished: said where its answer would be.
export const StoppedMark = memo(function StoppedMark() {
  const { t } = useI18n();
  return (
    <div class="notice-fallback notice-stopped" data-testid="stopped-mark">
      <Square size={11} aria-hidden="true" />
      <span>{t("chat.stopped")}</span>
    </div>
  );
});

// Codes whose message carries the engine's own details, shown below the catalogue's text.

export const NoticeItem = memo(function NoticeItem({ code, message }: { code: string; message: string }) {
  const { t } = useI18n();
  const { text, reason } = error_parts({ code, message }, t, page_has);
  if (code === "ENGINE_FALLBACK") {
    return (
      <div class="notice-fallback" data-testid="notice" data-code={code}>
        <ArrowLeftRight size={13} aria-hidden="true" />
        <span>{reason ? `${text} (${reason})` : text}</span>
      </div>
    );
  }
  return (
    <div class="notice-error" data-testid="notice" data-code={code}>
      <TriangleExclamationPoint size={15} aria-hidden="true" />
      <div>
        <div>{text}</div>
        {reason ? <div class="notice-detail font-mono">{reason}</div> : null}
      </div>
    </div>
  );
});
