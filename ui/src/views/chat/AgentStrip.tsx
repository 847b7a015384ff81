// The agent strip in the session column: each agent's orb above its name, the highlighted one raised,
// a drag to reorder, a click to start a conversation with it, a double click to edit it, and a last
// tile to add an agent.
import { useState } from "preact/hooks";
import { Plus } from "../../components/icons";
import { useI18n } from "../../i18n/provider";
import { actions, useApp } from "../../store/app";
import { move_to } from "../../agents/draft";
import { Orb } from "../../components/Orb";

export function AgentStrip() {
  const { t } = useI18n();
  const agents = useApp((s) => s.agents);
  const view = useApp((s) => s.view);
  const editing = useApp((s) => s.editing);
  const openAgent = useApp((s) => s.sessions.find((x) => x.id === s.activeId)?.agentId ?? null);
  const current = useApp((s) => s.agentId);
  const running = useApp((s) => s.running);
  const sessions = useApp((s) => s.sessions);
  const [over, setOver] = useState<string | null>(null);
  const highlighted = view === "agent" ? editing : (openAgent ?? current);
  const liveAgents = new Set(sessions.filter((s) => running.includes(s.id)).map((s) => s.agentId));

  const drop = (targetId: string, draggedId: string) => {
    setOver(null);
    const from = agents.findIndex((a) => a.id === draggedId);
    const to = agents.findIndex((a) => a.id === targetId);
    if (from < 0 || to < 0 || from === to) return;
    void actions.reorderAgents(move_to(agents, from, to).map((a) => a.id));
  };

  return (
    <div class="agent-strip scroll-thin" data-testid="agent-strip">
      {agents.map((agent) => (
        <button
          key={agent.id}
          type="button"
          class={`agent-tile ${agent.id === highlighted ? "agent-tile-current" : ""} ${over === agent.id ? "agent-tile-over" : ""}`}
          title={agent.description || agent.name}
          draggable
          data-agent={agent.id}
          onClick={() => actions.selectAgent(agent.id)}
          onDblClick={() => actions.editAgent(agent.id)}
          onDragStart={(e) => e.dataTransfer?.setData("text/plain", agent.id)}
          onDragOver={(e) => {
            e.preventDefault();
            setOver(agent.id);
          }}
          onDragLeave={() => setOver(null)}
          onDrop={(e) => {
            e.preventDefault();
            drop(agent.id, e.dataTransfer?.getData("text/plain") ?? "");
          }}
        >
          <Orb color={agent.color} name={agent.name} size="md" live={liveAgents.has(agent.id)} still />
          <span class="agent-tile-name">{agent.name}</span>
        </button>
      ))}
      <button type="button" class="agent-tile agent-tile-add" onClick={() => actions.editAgent("new")} data-testid="add-agent">
        <span class="agent-add-disc">
          <Plus size={18} aria-hidden="true" />
        </span>
        <span class="agent-tile-name">{t("nav.addAgent")}</span>
      </button>
    </div>
  );
}
