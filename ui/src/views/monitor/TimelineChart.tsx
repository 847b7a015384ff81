// The timeline: a row per agent at the left, and at the right the time axis over the agents' bands with
// a bar per task, the hand-off curves between bars and the tooltip of the bar under the pointer.
import { useEffect, useRef, useState } from "preact/hooks";
import { AlertTriangle } from "../../components/icons";
import { Orb } from "../../components/Orb";
import { Badge } from "../../components/Panel";
import { useI18n } from "../../i18n/provider";
import { approval_shown } from "../../chat/approval_question";
import type { Agent } from "../../store/types";
import { ServiceIcon } from "./ServiceIcon";
import { engine_brand } from "./services";
import {
  BAND_PAD,
  BAR_HEIGHT,
  LANE_PITCH,
  band_height,
  band_state,
  bar_geometry,
  duration_text,
  handoff_path,
  lanes_assign,
  task_end,
  tick_label,
  ticks,
  type MonitorTask,
} from "./timeline";

const WIDE_BAR_REM = 15;
// A bar shows its title only where a few letters of it fit beside its padding and its service marks; a
// shorter bar (a task just begun) shows the marks alone, and its title stays in its name and its tooltip.
const TITLE_ROOM_REM = 2;
const BAR_PADDING_PX = 16;
const MARK_PX = 14 + 4;

interface PlacedBar {
  task: MonitorTask;
  left: number;
  width: number;
  top: number;
  clipped: boolean;
}

interface Tip {
  task: MonitorTask;
  x: number;
  y: number;
}

export function TimelineChart({
  agents,
  tasks,
  now,
  windowMin,
  selected,
  onSelect,
}: {
  agents: Agent[];
  tasks: MonitorTask[];
  now: number;
  windowMin: number;
  selected: string | null;
  onSelect: (id: string) => void;
}) {
  const { t, intlLocale } = useI18n();
  const chart = useRef<HTMLDivElement>(null);
  const [chartWidth, setChartWidth] = useState(0);
  const [tip, setTip] = useState<Tip | null>(null);
  useEffect(() => {
    const el = chart.current;
    if (!el) return;
    const observer = new ResizeObserver(() => setChartWidth(el.clientWidth));
    observer.observe(el);
    setChartWidth(el.clientWidth);
    return () => observer.disconnect();
  }, []);

  let offset = 0;
  const bars: PlacedBar[] = [];
  const bands = agents.map((agent) => {
    const own = tasks.filter((x) => x.agentId === agent.id);
    const { lane, count } = lanes_assign(own, now, windowMin, chartWidth);
    const top = offset;
    const height = band_height(count);
    offset += height;
    for (const task of own) {
      const bar = bar_geometry(task, now, windowMin, chartWidth);
      bars.push({ task, ...bar, top: top + BAND_PAD + (lane.get(task.id) ?? 0) * LANE_PITCH });
    }
    return { agent, top, height, state: band_state(own) };
  });
  const byId = new Map(bars.map((b) => [b.task.id, b]));
  const agentName = (id: string) => agents.find((a) => a.id === id)?.name ?? t("monitor.deletedAgent");
  const remPx = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;

  const showTip = (task: MonitorTask, x: number, y: number) =>
    setTip({ task, x: Math.min(x + 12, window.innerWidth - 300), y: Math.min(y + 16, window.innerHeight - 160) });

  return (
    <div class="timeline">
      <div class="timeline-agents">
        <div class="timeline-axis-spacer" />
        {bands.map(({ agent, height, state }) => {
          const engine = agent.priority[0];
          const brand = engine_brand(engine);
          return (
            <div key={agent.id} class="agent-lane-row" style={{ height: `${height}px` }} data-agent={agent.id}>
              <span class="agent-lane-orb">
                <Orb color={agent.color} name={agent.name} size="row" live={state === "running"} />
                {brand ? (
                  <span class="agent-lane-brand">
                    <ServiceIcon slug={brand} size={12} />
                  </span>
                ) : null}
              </span>
              <span class="agent-lane-text">
                <span class="agent-lane-name">{agent.name}</span>
                {engine ? <span class="agent-lane-engine">{t(`engine.${engine}`)}</span> : null}
              </span>
              {state !== "running" ? (
                <Badge tone={state === "needs_you" ? "warn" : "neutral"}>{t(`monitor.status.${state}`)}</Badge>
              ) : null}
            </div>
          );
        })}
      </div>
      <div class="timeline-chart" ref={chart}>
        <div class="timeline-axis">
          {ticks(windowMin).map((tick) => (
            <span key={tick.minutes} class="timeline-tick" style={{ left: `${tick.left}%` }}>
              {tick_label(tick.minutes, intlLocale)}
            </span>
          ))}
          <span class="timeline-now">{t("monitor.now")}</span>
        </div>
        <div class="timeline-bands" style={{ height: `${offset}px` }}>
          {ticks(windowMin).map((tick) => (
            <span key={tick.minutes} class="timeline-grid" style={{ left: `${tick.left}%` }} />
          ))}
          {bands.map(({ agent, top, height }) => (
            <div key={agent.id} class="timeline-band" style={{ top: `${top}px`, height: `${height}px` }} />
          ))}
          {bars.map(({ task, left, width, top, clipped }) => (
            <button
              key={task.id}
              type="button"
              class={`task-bar status-${task.status} ${clipped ? "task-bar-clipped" : ""} ${task.id === selected ? "task-bar-selected" : ""}`}
              style={{ left: `${left}%`, width: `${width}%`, top: `${top}px`, height: `${BAR_HEIGHT}px` }}
              aria-label={`${task.title} · ${t(`monitor.status.${task.status}`)}`}
              data-task={task.id}
              onClick={() => onSelect(task.id)}
              onMouseMove={(e) => showTip(task, e.clientX, e.clientY)}
              onMouseLeave={() => setTip(null)}
              onFocus={(e) => {
                const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
                showTip(task, r.left + r.width / 2 - 12, r.bottom - 16);
              }}
              onBlur={() => setTip(null)}
            >
              {task.services.slice(0, 3).map((slug) => (
                <ServiceIcon key={slug} slug={slug} />
              ))}
              {(width / 100) * chartWidth - BAR_PADDING_PX - Math.min(task.services.length, 3) * MARK_PX >= TITLE_ROOM_REM * remPx ? (
                <span class="task-bar-title">{task.title}</span>
              ) : null}
              {task.status === "needs_you" && (width / 100) * chartWidth >= WIDE_BAR_REM * remPx ? (
                <span class="task-bar-tag">
                  <AlertTriangle size={12} aria-hidden="true" /> {t("monitor.status.needs_you")}
                </span>
              ) : null}
            </button>
          ))}
          {chartWidth > 0 ? (
            <svg class="timeline-curves" width={chartWidth} height={offset} aria-hidden="true">
              {bars.flatMap((later) => {
                const earlier = later.task.afterTaskId ? byId.get(later.task.afterTaskId) : undefined;
                if (!earlier) return [];
                const x1 = ((earlier.left + earlier.width) / 100) * chartWidth;
                const x2 = (later.left / 100) * chartWidth;
                return [<path key={later.task.id} d={handoff_path(x1, earlier.top + 18, x2, later.top + 18)} />];
              })}
            </svg>
          ) : null}
          {tasks.length === 0 ? <p class="timeline-nothing">{t("monitor.noTasks")}</p> : null}
        </div>
      </div>
      {tip ? (
        <div class="task-tip" role="tooltip" style={{ left: `${tip.x}px`, top: `${tip.y}px` }}>
          <div class="task-tip-head">
            {agentName(tip.task.agentId)} · {t(`monitor.status.${tip.task.status}`)} · {duration_text(task_end(tip.task, now) - tip.task.startedAt)}
          </div>
          <div class="task-tip-title">{tip.task.title}</div>
          {tip.task.waiting ? (
            <div class="task-tip-wait">{t("monitor.waitingFor", { what: approval_shown(tip.task.waiting, t) })}</div>
          ) : tip.task.steps.length > 0 ? (
            <ul>
              {tip.task.steps.slice(-3).map((s, i) => (
                <li key={i}>{s}</li>
              ))}
            </ul>
          ) : tip.task.note ? (
            <div class="task-tip-note">{tip.task.note}</div>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
