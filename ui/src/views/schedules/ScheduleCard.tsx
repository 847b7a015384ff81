// One schedule in the list: its mark, name, repeat badge and agent, the prompt, the next/last line, and
// the switch, "Run now" and delete at the right.
import { CalendarClock, Play, Trash2 } from "../../components/icons";
import { Button } from "../../components/Button";
import { Orb } from "../../components/Orb";
import { Badge } from "../../components/Panel";
import { Switch } from "../../components/Switch";
import { format_date_time } from "../../format/format";
import { useI18n } from "../../i18n/provider";
import type { Agent } from "../../store/types";
import { repeat_text, run_line, type ScheduleRecord } from "./schedule_text";

export function ScheduleCard({
  schedule,
  agents,
  onToggle,
  onRunNow,
  onDelete,
}: {
  schedule: ScheduleRecord;
  agents: Agent[];
  onToggle: (enabled: boolean) => void;
  onRunNow: () => void;
  onDelete: () => void;
}) {
  const { t, intlLocale } = useI18n();
  const agent = agents.find((a) => a.id === schedule.agentId) ?? agents[0];
  const line = run_line(schedule, t, (ms) => format_date_time(ms, intlLocale));
  return (
    <article class="schedule-card" data-testid="schedule-card" data-schedule={schedule.id}>
      <div class="schedule-main">
        <div class="schedule-head">
          <CalendarClock size={18} aria-hidden="true" class="schedule-mark" />
          <h2 class="schedule-name">{schedule.name}</h2>
          <Badge>{repeat_text(schedule, t)}</Badge>
          {agent ? (
            <span class="schedule-agent" data-testid="schedule-agent">
              <Orb color={agent.color} name={agent.name} size="xs" />
              {agent.name}
            </span>
          ) : null}
        </div>
        <p class="schedule-prompt">{schedule.prompt}</p>
        {line ? <p class="schedule-runs" data-testid="schedule-runs">{line}</p> : null}
      </div>
      <div class="schedule-actions">
        <Switch checked={schedule.enabled} onChange={onToggle} label={t("schedules.enabled")} />
        <Button onClick={onRunNow}>
          <Play size={14} aria-hidden="true" /> {t("schedules.runNow")}
        </Button>
        <Button variant="ghost" onClick={onDelete} aria-label={t("schedules.delete")} title={t("schedules.delete")}>
          <Trash2 size={16} aria-hidden="true" />
        </Button>
      </div>
    </article>
  );
}
