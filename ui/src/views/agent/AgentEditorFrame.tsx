// The agent editor's frame: its title for the agent being edited, a new agent, or the first-run form
// shown while no agent exists.
import { PageHeader } from "../../components/Panel";
import { useI18n } from "../../i18n/provider";
import { useApp } from "../../store/app";

export function AgentEditorFrame({ firstRun }: { firstRun: boolean }) {
  const { t } = useI18n();
  const editing = useApp((s) => s.editing);
  const agents = useApp((s) => s.agents);
  const agent = agents.find((a) => a.id === editing);
  const title = firstRun ? t("agents.firstTitle") : agent ? agent.name : t("agents.newTitle");
  return (
    <div class="view-scroll scroll-thin" data-screen="agent">
      <div class="view-page">
        <PageHeader title={title} intro={firstRun ? t("agents.firstIntro") : undefined} />
      </div>
    </div>
  );
}
