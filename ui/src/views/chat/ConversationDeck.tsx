// The conversations the page has drawn stay drawn while the page holds their items: a conversation opened
// again is put back as it was instead of being built anew. Building and dropping a conversation's few
// hundred elements on every switch leaves the web engine holding memory it gives back late or not at all;
// putting a kept one back costs one layout. The conversations that are not open stay out of the document,
// so they take no style, layout or paint work, and nothing on the page finds them.
import { render, type RefObject } from "preact";
import { memo } from "preact/compat";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { I18nShared, useI18n } from "../../i18n/provider";
import { useApp } from "../../store/app";
import { HELD_SESSIONS } from "../../store/app_store";
import type { Session } from "../../store/types";
import { Conversation } from "./Conversation";

// Each kept conversation is a tree of its own, drawn into its own box, and drawn again only when its
// session or the locale changes: opening one conversation leaves the other kept ones alone, opening or
// leaving it only moves its box, and no drawing of the page's tree holds on to an earlier drawing of a
// kept one.
const KeptConversation = memo(function KeptConversation({ session, open, slot }: { session: Session; open: boolean; slot: RefObject<HTMLDivElement> }) {
  const i18n = useI18n();
  const [box] = useState(() => {
    const element = document.createElement("div");
    element.className = "conversation-box";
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
  useLayoutEffect(() => {
    const place = slot.current;
    if (!open || !place) return;
    place.append(box);
    // A conversation opens at its end, as when it was first drawn; a kept one lost its scroll place
    // when it left the document.
    const scroller = box.querySelector<HTMLElement>(".conversation");
    if (scroller) scroller.scrollTop = scroller.scrollHeight;
    return () => {
      box.remove();
      leaving.current?.();
    };
  }, [open]);
  useEffect(
    () => () => {
      render(null, box);
      box.remove();
    },
    [],
  );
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
      <div ref={slot} class="conversation-slot" />
      {kept.map((id) => (
        <KeptConversation key={id} session={sessions.find((s) => s.id === id)!} open={id === openId} slot={slot} />
      ))}
    </>
  );
}
