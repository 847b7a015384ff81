// The chat view: the conversation header (a window drag region), the open conversation or the empty
// view, the composer at the foot and the details panel at the right. While no agent exists it shows the
// agent editor's first-run form instead.
import { useEffect, useState } from "preact/hooks";
import { Folder, PanelRightClose, PanelRightOpen, X } from "../../components/icons";
import { useI18n } from "../../i18n/provider";
import { actions, useApp } from "../../store/app";
import type { Session } from "../../store/types";
import { DRAG_REGION } from "../../shell/drag_region";
import { api } from "../../bridge/commands";
import { file_name } from "../../format/format";
import { details_open_read, storage_set, STORAGE_DETAILS } from "../../platform/storage";
import { useMediaQuery } from "../../platform/media_query";
import { Badge } from "../../components/Panel";
import { IconButton } from "../../components/Button";
import { AgentEditor } from "../agent/AgentEditor";
import { ConversationWarmUp } from "./Conversation";
import { ConversationDeck } from "./ConversationDeck";
import { Composer } from "./Composer";
import { DetailsPanel } from "./DetailsPanel";
import { EmptyConversation } from "./EmptyConversation";
import "./chat.css";

// From this width on, the details panel takes its place beside the conversation by itself.
const WIDE_WINDOW = "(min-width: 1100px)";

async function choose_folder(session: Session): Promise<void> {
  let chosen: unknown;
  try {
    chosen = await api.dialogOpen({ directory: true, multiple: false });
  } catch {
    return; // A failed or cancelled dialog changes nothing.
  }
  if (typeof chosen === "string" && chosen !== "") await actions.updateSession(session.id, { workdir: chosen });
}

function Header({ session, detailsOpen, onToggleDetails, hasItems }: { session: Session | null; detailsOpen: boolean; onToggleDetails: () => void; hasItems: boolean }) {
  const { t } = useI18n();
  const running = useApp((s) => (session ? s.running.includes(session.id) : false));
  const connected = useApp((s) => s.connector?.connected === true && s.config?.connectorEnabled === true);
  return (
    <header class="chat-header" {...DRAG_REGION}>
      <h1 class="chat-title" data-testid="chat-title" {...DRAG_REGION}>
        {session ? session.title : t("chat.newConversation")}
      </h1>
      {session ? (
        <div class="chat-folder" {...DRAG_REGION}>
          <button
            type="button"
            class="folder-btn"
            disabled={running}
            title={session.workdir ?? t("chat.agentFolder")}
            data-testid="folder-button"
            onClick={() => void choose_folder(session)}
          >
            <Folder size={14} aria-hidden="true" />
            <span>{session.workdir ? file_name(session.workdir) : t("chat.agentFolder")}</span>
          </button>
          {session.workdir ? (
            <IconButton label={t("chat.clearFolder")} disabled={running} onClick={() => void actions.updateSession(session.id, { workdir: "" })}>
              <X size={14} />
            </IconButton>
          ) : null}
        </div>
      ) : null}
      <span class="chat-header-spacer" />
      {connected ? <Badge tone="ok">{t("chat.connectorOn")}</Badge> : null}
      {session && hasItems ? (
        <IconButton label={detailsOpen ? t("chat.hideDetails") : t("chat.showDetails")} onClick={onToggleDetails}>
          {detailsOpen ? <PanelRightClose size={16} /> : <PanelRightOpen size={16} />}
        </IconButton>
      ) : null}
    </header>
  );
}

export function ChatView() {
  const hasAgents = useApp((s) => s.agents.length > 0);
  const session = useApp((s) => s.sessions.find((x) => x.id === s.activeId) ?? null);
  const agentId = useApp((s) => s.agentId);
  // A boolean, so the view redraws only when the conversation gains its first item or loses them all.
  const hasItems = useApp((s) => (session ? (s.stored[session.id]?.length ?? 0) + (s.live[session.id]?.length ?? 0) > 0 : false));
  const [storedOpen, setStoredOpen] = useState(details_open_read);
  // In a narrow window the details panel gives way to the conversation: it stays closed until the user
  // opens it there, and that choice is not stored, so a wide window shows the stored choice again.
  const wide = useMediaQuery(WIDE_WINDOW);
  const [narrowOpen, setNarrowOpen] = useState(false);
  useEffect(() => setNarrowOpen(false), [wide]);
  if (!hasAgents) return <AgentEditor firstRun={true} />;

  const detailsOpen = wide ? storedOpen : narrowOpen;
  const toggleDetails = () => {
    if (!wide) {
      setNarrowOpen(!narrowOpen);
      return;
    }
    storage_set(STORAGE_DETAILS, storedOpen ? "0" : "1");
    setStoredOpen(!storedOpen);
  };
  return (
    <div class="chat-frame" data-screen="chat">
      <div class="chat-main">
        <Header session={session} detailsOpen={detailsOpen} onToggleDetails={toggleDetails} hasItems={hasItems} />
        <ConversationDeck openId={session && hasItems ? session.id : null} />
        {session && hasItems ? null : <EmptyConversation agentId={session?.agentId ?? agentId} />}
        <Composer session={session} />
      </div>
      {session && hasItems && detailsOpen ? <DetailsPanel sessionId={session.id} /> : null}
      <ConversationWarmUp />
    </div>
  );
}
