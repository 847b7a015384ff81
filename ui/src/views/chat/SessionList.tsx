// The session list: the sessions in day groups, or, while a search text is there, the search results.
import { memo } from "../../components/memo";
import { Bot, CalendarClock, Gamepad2, Hash, Mail, MessageCircle, Send, Trash2, type LucideIcon } from "../../components/icons";
import { useI18n } from "../../i18n/provider";
import { actions, useApp } from "../../store/app";
import type { Session } from "../../store/types";
import { group_sessions, session_time } from "../../chat/session_groups";
import { confirm_action } from "../../shell/window_events";
import { GoneOrb, Orb } from "../../components/Orb";

const ORIGIN_ICONS: Record<string, LucideIcon> = {
  telegram: Send,
  discord: Gamepad2,
  slack: Hash,
  signal: MessageCircle,
  email: Mail,
  cron: CalendarClock,
};

// A row follows for itself whether its session is the open one, so that opening another session draws
// again only the two rows whose state changed, not the list.
const SessionRow = memo(function SessionRow({ session, running, now }: { session: Session; running: boolean; now: number }) {
  const { t, intlLocale } = useI18n();
  const open = useApp((s) => s.activeId === session.id);
  const agent = useApp((s) => s.agents.find((a) => a.id === session.agentId) ?? null);
  const Icon = session.origin !== "desktop" ? (ORIGIN_ICONS[session.origin] ?? Bot) : null;
  const remove = () => {
    if (confirm_action(t("nav.deleteConfirm"))) void actions.deleteSession(session.id);
  };
  return (
    <li class={`session-row ${open ? "session-row-open" : ""}`} data-testid="session-row" data-session={session.id}>
      <button type="button" class="session-open" aria-current={open ? "true" : undefined} onClick={() => void actions.openSession(session.id)}>
        {agent ? <Orb color={agent.color} name={agent.name} size="sm" live={running} still /> : <GoneOrb size="sm" />}
        <span class="session-text">
          <span class="session-title">{session.title}</span>
          <span class="session-meta">
            {Icon ? <Icon size={11} aria-label={t("origin." + session.origin)} /> : null}
            {running ? t("nav.running") : [agent?.name, session_time(session.updatedAt, now, intlLocale)].filter(Boolean).join(" · ")}
          </span>
        </span>
      </button>
      <button type="button" class="session-delete icon-btn" aria-label={t("nav.delete")} title={t("nav.delete")} onClick={remove}>
        <Trash2 size={14} />
      </button>
    </li>
  );
});

export function SessionList() {
  const { t } = useI18n();
  const sessions = useApp((s) => s.sessions);
  const running = useApp((s) => s.running);
  const now = Date.now();
  if (sessions.length === 0) return <p class="session-empty">{t("nav.noSessions")}</p>;
  return (
    <div class="session-groups">
      {group_sessions(sessions, now).map(({ group, sessions: list }) => (
        <section key={group} class="session-group" data-group={group}>
          <h3 class="session-group-title">{t("nav." + group)}</h3>
          <ul class="session-rows">
            {list.map((session) => (
              <SessionRow key={session.id} session={session} running={running.includes(session.id)} now={now} />
            ))}
          </ul>
        </section>
      ))}
    </div>
  );
}

export interface SearchHit {
  sessionId: string;
  sessionTitle: string;
  snippet: string;
}

export function SearchResults({ hits, onOpen }: { hits: SearchHit[]; onOpen: (id: string) => void }) {
  const { t } = useI18n();
  if (hits.length === 0) return <p class="session-empty">{t("nav.noResults")}</p>;
  return (
    <ul class="search-results" data-testid="search-results">
      {hits.map((hit, i) => (
        <li key={i}>
          <button type="button" class="search-hit" onClick={() => onOpen(hit.sessionId)}>
            <span class="session-title">{hit.sessionTitle}</span>
            <span class="search-snippet">{hit.snippet}</span>
          </button>
        </li>
      ))}
    </ul>
  );
}
