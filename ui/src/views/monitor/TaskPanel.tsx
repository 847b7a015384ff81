// The selected task's card: who runs it and where it came from, its figures, its services, its recent
// steps and a chart of its tool calls over time.
import { X } from "../../components/icons";
import { Button, IconButton } from "../../components/Button";
import { GoneOrb, Orb } from "../../components/Orb";
import { Badge, type BadgeTone } from "../../components/Panel";
import { date_format, format_date_time, number_format } from "../../format/format";
import { useI18n } from "../../i18n/provider";
import { approval_shown } from "../../chat/approval_question";
import { actions, useApp } from "../../store/app";
import type { Agent } from "../../store/types";
import { ServiceIcon } from "./ServiceIcon";
import { service_name } from "./services";
import { duration_text, progress_shape, task_end, type MonitorSample, type MonitorTask } from "./timeline";

const STATUS_TONE: Record<string, BadgeTone> = { needs_you: "warn", running: "accent", done: "ok", error: "danger" };

function ProgressChart({ task, samples }: { task: MonitorTask; samples: MonitorSample[] }) {
  const { t, intlLocale } = useI18n();
  const shape = progress_shape(samples);
  if (!shape) return <p class="monitor-muted">{t("monitor.noSamples")}</p>;
  const time = (ms: number) => date_format(intlLocale, { hour: "2-digit", minute: "2-digit", second: "2-digit" }).format(new Date(ms));
  const label = t("monitor.progressChart", { n: task.toolCount });
  return (
    <figure class="progress-chart">
      <svg viewBox="0 0 600 120" preserveAspectRatio="none" role="img" aria-label={label} data-testid="progress-chart">
        {shape.waits.map((w, i) => (
          <rect key={i} class="progress-wait" x={w.x} y={0} width={w.width} height={120} />
        ))}
        <line class="progress-base" x1={0} y1={112} x2={600} y2={112} vector-effect="non-scaling-stroke" />
        <path class="progress-line" d={shape.line} vector-effect="non-scaling-stroke" />
      </svg>
      <figcaption>
        <span>{time(samples[0].at)}</span>
        <span>{label}</span>
        <span>{time(samples[samples.length - 1].at)}</span>
      </figcaption>
    </figure>
  );
}

export function TaskPanel({
  task,
  samples,
  agents,
  now,
  onClose,
}: {
  task: MonitorTask;
  samples: MonitorSample[];
  agents: Agent[];
  now: number;
  onClose: () => void;
}) {
  const { t, intlLocale } = useI18n();
  const sessionKnown = useApp((s) => s.sessions.some((x) => x.id === task.sessionId));
  const agent = agents.find((a) => a.id === task.agentId);
  const number = (n: number) => number_format(intlLocale).format(n);
  const figures: [string, string][] = [
    [t("monitor.started"), format_date_time(task.startedAt, intlLocale)],
    [t("monitor.duration"), duration_text(task_end(task, now) - task.startedAt)],
    [t("monitor.tools"), number(task.toolCount)],
    [t("monitor.errors"), number(task.errorCount)],
    [t("monitor.tokens"), number(task.inputTokens + task.outputTokens)],
  ];
  const openChat = () => {
    actions.setView("chat");
    void actions.openSession(task.sessionId);
  };
  return (
    <section class="panel task-panel" data-testid="task-panel" data-task={task.id}>
      <header class="task-panel-head">
        {agent ? <Orb color={agent.color} name={agent.name} size="md" /> : <GoneOrb size="md" />}
        <div class="task-panel-who">
          <div class="task-panel-title">
            <strong>{task.title}</strong>
            <Badge tone={STATUS_TONE[task.status] ?? "neutral"}>{t(`monitor.status.${task.status}`)}</Badge>
          </div>
          <span class="monitor-muted">
            {agent?.name ?? t("monitor.deletedAgent")} · {t(`origin.${task.origin}`)}
          </span>
        </div>
        <Button disabled={!sessionKnown} title={sessionKnown ? undefined : t("monitor.sessionGone")} onClick={openChat}>
          {t("monitor.openChat")}
        </Button>
        <IconButton label={t("monitor.close")} onClick={onClose}>
          <X size={16} />
        </IconButton>
      </header>
      <dl class="task-figures">
        {figures.map(([name, value]) => (
          <div key={name}>
            <dt>{name}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      {task.services.length > 0 ? (
        <div class="task-services">
          {task.services.map((slug) => {
            const name = service_name(slug, t);
            return name ? (
              <Badge key={slug}>
                <ServiceIcon slug={slug} /> {name}
              </Badge>
            ) : null;
          })}
        </div>
      ) : null}
      <div class="task-columns">
        <div>
          <h2>{t("monitor.steps")}</h2>
          {task.waiting ? <p class="monitor-amber">{t("monitor.waitingFor", { what: approval_shown(task.waiting, t) })}</p> : null}
          {task.steps.length > 0 ? (
            <ol class="task-steps">
              {task.steps.map((s, i) => (
                <li key={i}>{s}</li>
              ))}
            </ol>
          ) : (
            <p class="monitor-muted">{t("monitor.noSteps")}</p>
          )}
          {task.note ? <blockquote class="task-note">“{task.note}”</blockquote> : null}
        </div>
        <div>
          <h2>{t("monitor.progress")}</h2>
          <ProgressChart task={task} samples={samples} />
        </div>
      </div>
    </section>
  );
}
