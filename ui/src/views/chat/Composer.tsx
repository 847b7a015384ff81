// The message box at the foot of the chat: the text with @-mentions of agents, the addressee and
// permission pickers, the send and stop buttons and one status line. It decides who a message goes to
// and whether it may be sent (an agent without a ready engine cannot answer), then hands it to the
// store's `send`; a refused send gives the text back.
import { useEffect, useId, useMemo, useRef, useState } from "preact/hooks";
import { ArrowUp, Plus, Square, TriangleExclamationPoint } from "../../components/icons";
import { useI18n } from "../../i18n/provider";
import { actions, appStore, useApp } from "../../store/app";
import type { Session } from "../../store/types";
import { addressed_agents, mention_at_caret, mention_rows, pick_mention, recipients } from "../../chat/mentions";
import { first_ready_engine } from "../../engines/readiness";
import { useReadinessInputs } from "../../engines/use_readiness";
import { SUGGEST } from "../../shell/window_events";
import { useToastClearance } from "../../shell/toast_clearance";
import { Orb } from "../../components/Orb";
import { AddresseePicker, PermissionPicker } from "./ComposerPickers";
import { draft_get, draft_give_back, draft_key, draft_set } from "../../chat/composer_drafts";

const MAX_HEIGHT_PX = 260;
// The most characters one message may hold, as the back end counts them (code points of the trimmed text).
export const MESSAGE_MAX_CHARS = 100_000;

// The length of a text beyond the limit, or null while it fits.
export function over_limit(text: string): number | null {
  const trimmed = text.trim();
  // A text's UTF-16 length is never below its count of code points: most texts need no count.
  if (trimmed.length <= MESSAGE_MAX_CHARS) return null;
  const length = Array.from(trimmed).length;
  return length > MESSAGE_MAX_CHARS ? length : null;
}

// An input method is composing: its Enter belongs to the composition, not to the composer.
const composing = (e: KeyboardEvent) => e.isComposing || e.keyCode === 229;

function Underlined({ name, query }: { name: string; query: string }) {
  const at = query === "" ? -1 : name.toLocaleLowerCase().indexOf(query.toLocaleLowerCase());
  if (at < 0) return <>{name}</>;
  return (
    <>
      {name.slice(0, at)}
      <u>{name.slice(at, at + query.length)}</u>
      {name.slice(at + query.length)}
    </>
  );
}

export function Composer({ session }: { session: Session | null }) {
  const { t, intlLocale } = useI18n();
  const agents = useApp((s) => s.agents);
  const storeAgent = useApp((s) => s.agentId);
  const running = useApp((s) => (session ? s.running.includes(session.id) : false));
  const inputs = useReadinessInputs();
  // The text being typed belongs to the conversation it is typed in (or to the new conversation of the
  // current agent) and outlives the chat screen: following "Set up engines", opening another screen or
  // another conversation and coming back finds each text as it was left. The kept text is the one shown,
  // so switching conversations can never carry one conversation's text into another.
  const key = draft_key(session?.id, session ? session.agentId : storeAgent);
  const keyNow = useRef(key);
  keyNow.current = key;
  const text = draft_get(key);
  const [, redraw] = useState(0);
  const setText = (next: string) => {
    draft_set(keyNow.current, next);
    redraw((n) => n + 1);
  };
  const [caret, setCaret] = useState(0);
  const [highlight, setHighlight] = useState<{ query: string; index: number }>({ query: "", index: 0 });
  // The "@" whose list Escape put away; typing on after it keeps the list away until another "@".
  const [dismissed, setDismissed] = useState<number | null>(null);
  const listId = useId();
  const area = useRef<HTMLTextAreaElement>(null);
  const wrap = useRef<HTMLDivElement>(null);
  useToastClearance(wrap);

  const addressed = useMemo(() => addressed_agents(text, agents), [text, agents]);
  const current = session?.agentId ?? storeAgent;
  const to = recipients(addressed, agents, current);
  const currentAgent = agents.find((a) => a.id === current) ?? agents[0] ?? null;
  const enginesKnown = inputs.engines !== null;
  const unready = enginesKnown ? to.filter((a) => first_ready_engine(a.priority, inputs) === null) : [];
  const tooLong = useMemo(() => over_limit(text), [text]);
  const blocked = to.length === 0 || (enginesKnown && unready.length === to.length) || tooLong !== null;

  const mention = mention_at_caret(text, caret);
  const rows = mention ? mention_rows(mention.query, agents) : null;
  const listOpen = mention !== null && rows !== null && dismissed !== mention.start;
  const rowCount = (rows?.length ?? 0) + 1;
  const active = listOpen && highlight.query === mention!.query ? highlight.index : 0;

  const place = (next: string, at: number) => {
    setText(next);
    setCaret(at);
    requestAnimationFrame(() => {
      const el = area.current;
      // Keys typed before this frame already moved on from the placed text: leave their caret alone.
      if (!el || el.value !== next) return;
      el.focus();
      el.setSelectionRange(at, at);
    });
  };

  useEffect(() => {
    setCaret(text.length);
    area.current?.focus();
  }, [key]);

  useEffect(() => {
    const onSuggest = (e: Event) => {
      const detail = (e as CustomEvent).detail;
      if (typeof detail === "string") place(detail, detail.length);
    };
    window.addEventListener(SUGGEST, onSuggest);
    return () => window.removeEventListener(SUGGEST, onSuggest);
  }, []);

  // The box grows with its text up to its limit and scrolls beyond.
  useEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, MAX_HEIGHT_PX)}px`;
  }, [text]);

  const pick = (row: number) => {
    if (!mention || !rows) return;
    if (row >= rows.length) {
      actions.editAgent("new");
      return;
    }
    const next = pick_mention(text, mention, caret, rows[row].name);
    place(next.text, next.caret);
  };

  const submit = async () => {
    const prompt = text.trim();
    if (prompt === "" || running || blocked) return;
    const ids = addressed;
    const origin = keyNow.current;
    const known = new Set(appStore.get().sessions.map((s) => s.id));
    setText("");
    setCaret(0);
    const started = await actions.send(prompt, ids);
    if (started) return;
    // The text goes back where it was typed; a new conversation that this very send created and opened
    // takes it instead, as that is where the user now stands. The composer may be gone by now (the
    // user moved on): the text is kept for its return all the same.
    const opened = appStore.get().activeId;
    const back = session === null && opened !== null && !known.has(opened) ? draft_key(opened, null) : origin;
    draft_give_back(back, prompt);
    redraw((n) => n + 1);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (composing(e)) return;
    if (listOpen) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        const step = e.key === "ArrowDown" ? 1 : rowCount - 1;
        setHighlight({ query: mention!.query, index: (active + step) % rowCount });
        return;
      }
      if (e.key === "Enter" || e.key === "Tab") {
        e.preventDefault();
        pick(active);
        return;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        setDismissed(mention!.start);
        return;
      }
    }
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      void submit();
    }
  };

  const track = (e: Event) => {
    const el = e.currentTarget as HTMLTextAreaElement;
    setCaret(el.selectionStart ?? el.value.length);
  };

  const placeholder = currentAgent ? t("chat.placeholderAgent", { name: currentAgent.name }) : t("chat.placeholder");

  return (
    <div class="composer-wrap" ref={wrap}>
      <div class="composer" data-testid="composer">
        {listOpen ? (
          <ul id={listId} class="mention-list shadow-pop" role="listbox" aria-label={t("chat.mentionList")} data-testid="mention-list">
            {rows!.map((agent, i) => (
              <li
                key={agent.id}
                id={`${listId}-${i}`}
                role="option"
                aria-selected={i === active}
                class={`mention-row ${i === active ? "mention-row-active" : ""}`}
                onMouseDown={(e) => {
                  e.preventDefault();
                  pick(i);
                }}
              >
                <Orb color={agent.color} name={agent.name} size="row" />
                <span class="mention-name">
                  <Underlined name={agent.name} query={mention!.query} />
                </span>
                <span class="mention-desc">{agent.description}</span>
              </li>
            ))}
            <li
              id={`${listId}-${rows!.length}`}
              role="option"
              aria-selected={active === rows!.length}
              class={`mention-row ${active === rows!.length ? "mention-row-active" : ""}`}
              onMouseDown={(e) => {
                e.preventDefault();
                pick(rows!.length);
              }}
            >
              <span class="mention-plus">
                <Plus size={14} aria-hidden="true" />
              </span>
              <span class="mention-name">{t("chat.mentionCreate")}</span>
            </li>
          </ul>
        ) : null}
        <textarea
          ref={area}
          class="composer-text scroll-thin"
          rows={1}
          value={text}
          placeholder={placeholder}
          aria-label={t("chat.placeholder")}
          aria-autocomplete="list"
          aria-invalid={tooLong !== null}
          aria-describedby={tooLong !== null ? `${listId}-too-long` : undefined}
          aria-controls={listOpen ? listId : undefined}
          aria-activedescendant={listOpen ? `${listId}-${active}` : undefined}
          data-testid="composer-input"
          onInput={(e) => {
            setText((e.currentTarget as HTMLTextAreaElement).value);
            track(e);
          }}
          onKeyDown={onKeyDown}
          onKeyUp={track}
          onClick={track}
          onSelect={track}
        />
        <div class="composer-bar">
          {to.length > 0 ? <AddresseePicker recipients={to} addressed={addressed} session={session} text={text} onAppend={(next) => place(next, next.length)} /> : null}
          {session?.permissionMode ? <PermissionPicker session={session} /> : null}
          <span class="composer-spacer" />
          {running ? (
            <button type="button" class="round-btn" aria-label={t("chat.stop")} title={t("chat.stop")} data-testid="composer-stop" onClick={() => void actions.cancel()}>
              <Square size={13} fill="currentColor" aria-hidden="true" />
            </button>
          ) : (
            <button
              type="button"
              class="round-btn round-btn-primary"
              aria-label={t("chat.send")}
              title={tooLong !== null ? undefined : blocked ? t("chat.connectFirst") : t("chat.enterHint")}
              disabled={text.trim() === "" || blocked}
              data-testid="composer-send"
              onClick={() => void submit()}
            >
              <ArrowUp size={16} aria-hidden="true" />
            </button>
          )}
        </div>
      </div>
      <div class="composer-status" data-testid="composer-status">
        {addressed.length >= 2
          ? to.slice(1).map((a) => (
              <span key={a.id} class="composer-chip">
                <Orb color={a.color} name={a.name} size="xs" />+ {a.name}
              </span>
            ))
          : null}
        {tooLong !== null ? (
          <span class="composer-warn" id={`${listId}-too-long`} data-testid="composer-too-long">
            <TriangleExclamationPoint size={13} aria-hidden="true" />
            {t("chat.tooLong", { length: tooLong.toLocaleString(intlLocale), max: MESSAGE_MAX_CHARS.toLocaleString(intlLocale) })}
          </span>
        ) : !enginesKnown ? (
          <span>{t("chat.checkingEngine")}</span>
        ) : unready.length > 0 ? (
          <span class="composer-warn">
            <TriangleExclamationPoint size={13} aria-hidden="true" />
            {t("chat.agentNoEngine", { name: unready.map((a) => a.name).join(", ") })}
            <button type="button" class="link-btn" onClick={() => actions.editAgent(unready[0].id)}>
              {t("chat.setUpEngines")}
            </button>
          </span>
        ) : agents.length > 1 && addressed.length === 0 ? (
          <span>{t("chat.mentionHint")}</span>
        ) : null}
      </div>
    </div>
  );
}
