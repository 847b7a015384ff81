// The chat view's frame: the conversation header (a window drag region) with the open session's title,
// and the empty conversation's title. While no agent exists it shows the agent editor's first-run form.
import { useI18n } from "../../i18n/provider";
import { useApp } from "../../store/app";
import { drag_region_handlers } from "../../shell/drag_region";
import { AgentEditorFrame } from "../agent/AgentEditorFrame";

export function ChatView() {
  const { t } = useI18n();
  const hasAgents = useApp((s) => s.agents.length > 0);
  const session = useApp((s) => s.sessions.find((x) => x.id === s.activeId) ?? null);
  if (!hasAgents) return <AgentEditorFrame firstRun={true} />;
  return (
    <div class="chat-frame" data-screen="chat">
      <header class="chat-header" {...drag_region_handlers()}>
        <h1 class="chat-title">{session ? session.title : t("chat.newConversation")}</h1>
      </header>
      <div class="chat-empty">
        <h2 class="chat-empty-title">{t("chat.newTitle")}</h2>
      </div>
    </div>
  );
}
