// The session column beside the rail: the title with the new-session button, the agent strip, the
// search box, the session list (or the search results) and a status footer.
import { useEffect, useRef, useState } from "preact/hooks";
import { Plus, Search, X } from "../../components/icons";
import { useI18n } from "../../i18n/provider";
import { actions, useApp } from "../../store/app";
import { api } from "../../bridge/commands";
import { useBotStatuses } from "../../shell/bot_status";
import { format_credits } from "../../format/format";
import { AgentStrip } from "./AgentStrip";
import { SearchResults, SessionList, type SearchHit } from "./SessionList";
import "./chat.css";

// The search runs this long after the text last changed.
export const SEARCH_DELAY_MS = 250;

function useSearch(query: string): SearchHit[] | null {
  const [hits, setHits] = useState<SearchHit[] | null>(null);
  useEffect(() => {
    const trimmed = query.trim();
    if (trimmed === "") {
      setHits(null);
      return;
    }
    let current = true;
    const timer = setTimeout(() => {
      api.search(query).then(
        (answer) => current && setHits(Array.isArray(answer) ? answer : []),
        () => current && setHits([]),
      );
    }, SEARCH_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [query]);
  return hits;
}

function StatusFooter() {
  const { t, intlLocale } = useI18n();
  const bots = useBotStatuses();
  const account = useApp((s) => s.account);
  const runningBots = bots.filter((b) => b.running).map((b) => t("origin." + b.platform));
  const credits = typeof account?.credits?.remaining === "number" ? account.credits.remaining : null;
  const parts: string[] = [];
  if (runningBots.length > 0) parts.push(t("nav.botsRunning", { names: runningBots.join(", ") }));
  if (credits !== null) parts.push(t("nav.creditsShort", { credits: format_credits(credits, intlLocale) }));
  if (parts.length === 0) return null;
  return (
    <footer class="session-footer">
      {runningBots.length > 0 ? <span class="session-footer-dot" /> : null}
      {parts.join(" · ")}
    </footer>
  );
}

export function SessionColumn() {
  const { t } = useI18n();
  const hasAgents = useApp((s) => s.agents.length > 0);
  const current = useApp((s) => s.agentId);
  const [query, setQuery] = useState("");
  const hits = useSearch(query);
  const box = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  // Enter or ArrowDown pressed in the box before the results came: the focus goes to them when they come.
  const [toHits, setToHits] = useState(false);
  const hitButtons = () => [...(list.current?.querySelectorAll<HTMLElement>(".search-hit") ?? [])];
  useEffect(() => {
    if (!toHits || hits === null) return;
    setToHits(false);
    hitButtons()[0]?.focus();
  }, [toHits, hits]);
  const boxKey = (e: KeyboardEvent) => {
    if ((e.key !== "Enter" && e.key !== "ArrowDown") || e.isComposing || query.trim() === "") return;
    e.preventDefault();
    const first = hitButtons()[0];
    if (first && hits !== null) first.focus();
    else setToHits(true);
  };
  // ArrowDown and ArrowUp go through the results; up from the first goes back to the box.
  const hitsKey = (e: KeyboardEvent) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    const buttons = hitButtons();
    const at = buttons.indexOf(document.activeElement as HTMLElement);
    if (at < 0) return;
    e.preventDefault();
    if (e.key === "ArrowDown") buttons[Math.min(at + 1, buttons.length - 1)].focus();
    else if (at === 0) box.current?.focus();
    else buttons[at - 1].focus();
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "k") {
        e.preventDefault();
        box.current?.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const fresh = () => {
    if (current) actions.selectAgent(current);
  };
  const openHit = (id: string) => {
    setQuery("");
    void actions.openSession(id);
  };

  return (
    <aside class="session-column" aria-label={t("nav.chat")}>
      <div class="session-head">
        <h2 class="session-column-title">{t("nav.chat")}</h2>
        <button
          type="button"
          class="round-btn round-btn-primary"
          aria-label={t("nav.newSession")}
          title={t("nav.newSession") + " (Ctrl+N)"}
          disabled={!hasAgents}
          data-testid="new-session"
          onClick={fresh}
        >
          <Plus size={16} aria-hidden="true" />
        </button>
      </div>
      {hasAgents ? <AgentStrip /> : null}
      <div class="search-box">
        <Search size={14} aria-hidden="true" />
        <input
          ref={box}
          type="search"
          class="search-input"
          placeholder={t("nav.search")}
          aria-label={t("nav.search")}
          value={query}
          data-testid="session-search"
          onInput={(e) => {
            setToHits(false);
            setQuery((e.currentTarget as HTMLInputElement).value);
          }}
          onKeyDown={boxKey}
        />
        {query !== "" ? (
          <button
            type="button"
            class="search-clear"
            aria-label={t("nav.clearSearch")}
            title={t("nav.clearSearch")}
            onClick={() => {
              setQuery("");
              box.current?.focus();
            }}
          >
            <X size={13} aria-hidden="true" />
          </button>
        ) : (
          <kbd class="search-hint">Ctrl K</kbd>
        )}
      </div>
      <div class="session-scroll scroll-thin" ref={list} onKeyDown={hitsKey}>
        {query.trim() !== "" ? hits === null ? null : <SearchResults hits={hits} onOpen={openHit} /> : hasAgents ? <SessionList /> : null}
      </div>
      <StatusFooter />
    </aside>
  );
}
