// The empty conversation: the current agent's floating orb, what it would answer with, the other agents
// to switch to, the connect-services card and four suggestions that land in the composer unsent.
import { useI18n } from "../../i18n/provider";
import { actions, useApp } from "../../store/app";
import { Orb } from "../../components/Orb";
import { SUGGEST } from "../../shell/window_events";
import { ENGINES_UNKNOWN, first_ready_engine } from "../../engines/readiness";
import { useReadinessInputs } from "../../engines/use_readiness";
import { ConnectServicesCard } from "../engines/ConnectServicesCard";

const SUGGESTIONS = ["chat.suggest1", "chat.suggest2", "chat.suggest3", "chat.suggest4"];

export function suggest(text: string): void {
  window.dispatchEvent(new CustomEvent(SUGGEST, { detail: text }));
}

export function EmptyConversation({ agentId }: { agentId: string | null }) {
  const { t } = useI18n();
  const agents = useApp((s) => s.agents);
  const inputs = useReadinessInputs();
  const agent = agents.find((a) => a.id === agentId) ?? agents[0] ?? null;
  const engine = agent ? first_ready_engine(agent.priority, inputs) : null;
  const line =
    engine === ENGINES_UNKNOWN
      ? t("chat.checkingEngine")
      : agent && engine
        ? t("chat.answersVia", { name: agent.name, engine: t("engine." + engine) })
        : t("chat.agentNoEngine", { name: agent?.name ?? "" });

  return (
    <div class="chat-empty scroll-thin" data-testid="empty-conversation">
      <div class="chat-empty-inner">
        {agent ? <Orb color={agent.color} name={agent.name} size="hero" float /> : null}
        <h2 class="chat-empty-title">{t("chat.newTitle")}</h2>
        {agent ? (
          <p class="chat-empty-line" data-testid="engine-line">
            <span>{line}</span>
            <span aria-hidden="true"> · </span>
            <button type="button" class="link-btn" onClick={() => actions.editAgent(agent.id)}>
              {t("agents.edit")}
            </button>
          </p>
        ) : null}
        {agents.length >= 2 ? (
          <div class="agent-switch" role="group">
            {agents.map((a) => (
              <button
                key={a.id}
                type="button"
                class={`agent-switch-btn ${a.id === agent?.id ? "agent-switch-current" : ""}`}
                aria-pressed={a.id === agent?.id}
                onClick={() => actions.selectAgent(a.id)}
              >
                <Orb color={a.color} name={a.name} size="xs" />
                <span>{a.name}</span>
              </button>
            ))}
          </div>
        ) : null}
        <ConnectServicesCard />
        <div class="suggestions">
          {SUGGESTIONS.map((key) => (
            <button key={key} type="button" class="suggestion" onClick={() => suggest(t(key))}>
              {t(key)}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}
