// The monitor view: every agent task of the chosen window as bars on a timeline, one band per agent, and
// the selected task's panel. The timeline reloads every `tickSec` seconds, at once when the window
// changes, and 300 ms after a "monitor-updated" event or a run step that changes a task's state; the
// clock moves every 5 s so live bars grow between loads.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { api } from "../../bridge/commands";
import { on_agent_event, on_monitor_updated, subscribe_while } from "../../bridge/events";
import { PageHeader } from "../../components/Panel";
import { useI18n } from "../../i18n/provider";
import { MONITOR_WINDOWS, STORAGE_MONITOR_WINDOW, monitor_window_read, storage_set } from "../../platform/storage";
import { toast_error } from "../../shell/toasts";
import { useApp } from "../../store/app";
import { TaskPanel } from "./TaskPanel";
import { TimelineChart } from "./TimelineChart";
import { task_live, type MonitorSample, type MonitorTask } from "./timeline";
import "./monitor.css";
import { radio_keys, radio_tab_index } from "../../components/radio_group";

const RELOAD_STEPS = new Set(["speaker", "approval", "approvalResolved", "finished"]);
const RELOAD_DELAY_MS = 300;
const CLOCK_MS = 5000;

interface Timeline {
  now: number;
  tickSec: number;
  tasks: MonitorTask[];
}

export function MonitorView() {
  const { t, tCount } = useI18n();
  const agents = useApp((s) => s.agents);
  const [windowMin, setWindowMin] = useState(monitor_window_read);
  const [timeline, setTimeline] = useState<Timeline | null>(null);
  const [tickSec, setTickSec] = useState(15);
  const [now, setNow] = useState(() => Date.now());
  const [selected, setSelected] = useState<string | null>(null);
  const [detail, setDetail] = useState<{ task: MonitorTask; samples: MonitorSample[] } | null>(null);
  const selectedRef = useRef<string | null>(null);
  selectedRef.current = selected;

  const loadTask = useCallback(async (id: string) => {
    try {
      const answer = (await api.monitorTask(id)) as { task: MonitorTask; samples: MonitorSample[] };
      if (selectedRef.current === id) setDetail(answer);
    } catch (failure) {
      toast_error(failure);
    }
  }, []);

  const load = useCallback(async () => {
    try {
      const answer = (await api.monitorTimeline(windowMin)) as Timeline;
      setTimeline(answer);
      setTickSec(answer.tickSec);
      setNow(answer.now);
    } catch (failure) {
      toast_error(failure);
      return;
    }
    if (selectedRef.current) void loadTask(selectedRef.current);
  }, [windowMin, loadTask]);

  useEffect(() => {
    void load();
  }, [load]);
  useEffect(() => {
    const timer = setInterval(() => void load(), tickSec * 1000);
    return () => clearInterval(timer);
  }, [load, tickSec]);
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), CLOCK_MS);
    return () => clearInterval(timer);
  }, []);
  useEffect(() => {
    let pending: ReturnType<typeof setTimeout> | null = null;
    const soon = () => {
      if (pending) clearTimeout(pending);
      pending = setTimeout(() => void load(), RELOAD_DELAY_MS);
    };
    const stopUpdated = subscribe_while(on_monitor_updated(soon));
    const stopSteps = subscribe_while(on_agent_event(({ event }) => RELOAD_STEPS.has(event.type) && soon()));
    return () => {
      if (pending) clearTimeout(pending);
      stopUpdated();
      stopSteps();
    };
  }, [load]);

  const select = (id: string | null) => {
    setSelected(id);
    setDetail(null);
    if (id) void loadTask(id);
  };
  const chooseWindow = (minutes: number) => {
    storage_set(STORAGE_MONITOR_WINDOW, String(minutes));
    setWindowMin(minutes);
  };

  const tasks = timeline?.tasks ?? [];
  const running = tasks.filter((x) => x.status === "running").length;
  const needYou = tasks.filter((x) => x.status === "needs_you").length;
  return (
    <div class="view-scroll scroll-thin" data-screen="monitor">
      <div class="view-page monitor-page">
        <PageHeader
          title={t("monitor.title")}
          intro={t("monitor.intro")}
          action={
            <div class="window-choice" role="radiogroup" aria-label={t("monitor.range")} onKeyDown={radio_keys}>
              {MONITOR_WINDOWS.map((m, i) => (
                <button key={m} type="button" role="radio" aria-checked={m === windowMin} tabIndex={radio_tab_index(m === windowMin, i, (MONITOR_WINDOWS as readonly number[]).includes(windowMin))} class="window-option" onClick={() => chooseWindow(m)}>
                  {t(`monitor.window.m${m}`)}
                </button>
              ))}
            </div>
          }
        />
        <section class="panel monitor-card">
          <header class="monitor-head">
            <strong>{t("monitor.agents")}</strong>
            <span class={`monitor-count ${running > 0 ? "monitor-pulse" : ""}`} data-testid="running-count">
              {t("monitor.runningCount", { n: running })}
            </span>
            <span class="monitor-count monitor-amber" data-testid="need-count">
              {tCount("tallies.needYou", needYou)}
            </span>
            <span class="monitor-saved">{t("monitor.savedEvery", { n: tickSec })}</span>
          </header>
          {agents.length === 0 ? (
            <p class="monitor-empty">{t("monitor.noAgents")}</p>
          ) : (
            <TimelineChart agents={agents} tasks={tasks} now={now} windowMin={windowMin} selected={selected} onSelect={(id) => select(id === selected ? null : id)} />
          )}
        </section>
        {tasks.length > 0 && !tasks.some(task_live) ? <p class="monitor-idle">{t("monitor.allQuiet")}</p> : null}
        {selected && detail ? <TaskPanel task={detail.task} samples={detail.samples} agents={agents} now={now} onClose={() => select(null)} /> : null}
      </div>
    </div>
  );
}
