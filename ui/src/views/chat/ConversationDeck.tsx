// The conversations the page has drawn stay drawn while the page holds their items: a conversation opened
// again is shown as it was instead of being built anew. Building and dropping a conversation's few
// hundred elements on every switch leaves the web engine holding memory it gives back late or not at all,
// and so does taking a drawn one out of the document or out of the layout (`display: none`) and putting
// it back: the engine builds the boxes of its elements again each time. So every kept conversation stays
// in the document, laid over the others, and those not open skip their contents' layout and paint
// (`content-visibility: hidden`) and are inert: nothing in them can be focused, clicked, found or read
// aloud.
import { render, type RefObject } from "preact";
import { memo } from "../../components/memo";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { I18nShared, useI18n } from "../../i18n/provider";
import { useApp } from "../../store/app";
import { HELD_SESSIONS } from "../../store/app_store";
import type { Session } from "../../store/types";
import { Conversation } from "./Conversation";

// The class of the box on screen.
export const OPEN_BOX = "conversation-box-open";

// Each kept conversation is a tree of its own, drawn into its own box, and drawn again only when its
// session or the locale changes: opening one conversation leaves the other kept ones alone, opening or
// leaving it only shows or hides its box, and no drawing of the page's tree holds on to an earlier
// drawing of a kept one.
const KeptConversation = memo(function KeptConversation({ session, open, slot }: { session: Session; open: boolean; slot: RefObject<HTMLDivElement> }) {
  const i18n = useI18n();
  const [box] = useState(() => {
    const element = document.createElement("div");
    element.className = "conversation-box";
    element.inert = true;
    return element;
  });
  const leaving = useRef<(() => void) | null>(null);
  useLayoutEffect(() => {
    render(
      <I18nShared value={i18n}>
        <Conversation session={session} leaving={leaving} />
      </I18nShared>,
      box,
    );
  }, [i18n, session]);
  // The box joins the document once and stays in it until the conversation is let go.
  useLayoutEffect(() => {
    slot.current?.append(box);
    return () => {
      render(null, box);
      box.remove();
    };
  }, []);
  useLayoutEffect(() => {
    if (!open) return;
    box.classList.add(OPEN_BOX);
    box.inert = false;
    // A conversation opens at its end, as when it was first drawn.
    const scroller = box.querySelector<HTMLElement>(".conversation");
    if (scroller) scroller.scrollTop = scroller.scrollHeight;
    return () => {
      box.classList.remove(OPEN_BOX);
      box.inert = true;
      leaving.current?.();
    };
  }, [open]);
  return null;
});

// `openId`: the conversation on screen, or null when the screen shows none (an empty new conversation).
export function ConversationDeck({ openId }: { openId: string | null }) {
  const stored = useApp((s) => s.stored);
  const sessions = useApp((s) => s.sessions);
  const slot = useRef<HTMLDivElement>(null);
  // The conversations opened while this screen was up, least recently opened first. One whose items the
  // page let go, or that was deleted, is dropped with them.
  const opened = useRef<string[]>([]);
  if (openId !== null && opened.current[opened.current.length - 1] !== openId) {
    opened.current = [...opened.current.filter((id) => id !== openId), openId];
  }
  opened.current = opened.current
    .filter((id) => (id === openId || stored[id] !== undefined) && sessions.some((s) => s.id === id))
    .slice(-HELD_SESSIONS);
  // Drawn in a fixed order, so that opening one does not move the others.
  const kept = [...opened.current].sort();
  return (
    <>
      <div ref={slot} class={openId === null ? "conversation-slot conversation-slot-empty" : "conversation-slot"} />
      {kept.map((id) => (
        <KeptConversation key={id} session={sessions.find((s) => s.id === id)!} open={id === openId} slot={slot} />
      ))}
    </>
  );
}
