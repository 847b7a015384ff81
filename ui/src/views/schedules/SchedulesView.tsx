// The schedules view: the recurring tasks, the editor of a new one, and for each card its on/off
// switch, "Run now" and delete. The list reloads after every change; the switch shows its new state only
// once the reload arrives.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { Plus } from "../../components/icons";
import { api } from "../../bridge/commands";
import { Button } from "../../components/Button";
import { PageHeader } from "../../components/Panel";
import { useI18n } from "../../i18n/provider";
import { toast_error, toast_success } from "../../shell/toasts";
import { confirm_action } from "../../shell/window_events";
import { leave_then } from "../../platform/leave_guard";
import { useApp } from "../../store/app";
import { ScheduleCard } from "./ScheduleCard";
import { ScheduleEditor } from "./ScheduleEditor";
import { schedule_draft, type ScheduleRecord } from "./schedule_text";
import "./schedules.css";

export function SchedulesView() {
  const { t } = useI18n();
  const agents = useApp((s) => s.agents);
  const agentId = useApp((s) => s.agentId);
  const defaultEngine = useApp((s) => s.config?.defaultEngine as string | undefined);
  // Closing the window keeps the schedules running only behind a tray icon the desktop shows, and only
  // while Settings keeps the program in the tray; otherwise closing quits, and the intro says so.
  const closingKeepsRunning = useApp((s) => s.info?.trayShown !== false && s.config?.closeToTray === true);
  const [list, setList] = useState<ScheduleRecord[] | null>(null);
  const [draft, setDraft] = useState<ScheduleRecord | null>(null);

  const reload = useCallback(async () => {
    try {
      setList((await api.schedules()) as ScheduleRecord[]);
    } catch (failure) {
      toast_error(failure);
    }
  }, []);
  useEffect(() => {
    void reload();
  }, [reload]);

  // The form as it opened: a draft that differs from it holds unsaved changes.
  const opened = useRef<ScheduleRecord | null>(null);
  const dirty = draft !== null && JSON.stringify(draft) !== JSON.stringify(opened.current);
  const startNew = () => {
    const go = () => {
      opened.current = schedule_draft(defaultEngine, agentId ?? agents[0]?.id ?? null);
      setDraft(opened.current);
    };
    if (draft) leave_then(go);
    else go();
  };
  // Saves a schedule; a failure goes to `failed` when given (the editor shows it at its form), else to a toast.
  const save = async (record: ScheduleRecord, failed?: (failure: unknown) => void): Promise<boolean> => {
    try {
      await api.scheduleSave(record);
    } catch (failure) {
      (failed ?? toast_error)(failure);
      return false;
    }
    await reload();
    return true;
  };
  const [draftFailure, setDraftFailure] = useState<unknown>(null);
  const saveDraft = async () => {
    setDraftFailure(null);
    if (draft && (await save(draft, setDraftFailure))) setDraft(null);
  };
  const runNow = async (s: ScheduleRecord) => {
    try {
      await api.scheduleRunNow(s.id!);
      toast_success(t("schedules.started"));
    } catch (failure) {
      toast_error(failure);
    }
  };
  const remove = async (s: ScheduleRecord) => {
    if (!confirm_action(t("schedules.deleteConfirm", { name: s.name }))) return;
    try {
      await api.scheduleDelete(s.id!);
    } catch (failure) {
      toast_error(failure);
      return;
    }
    await reload();
  };

  return (
    <div class="view-scroll scroll-thin" data-screen="schedules">
      <div class="view-page schedules-page">
        <PageHeader
          title={t("schedules.title")}
          intro={t(closingKeepsRunning ? "schedules.intro" : "schedules.introQuits")}
          action={
            <Button variant="primary" onClick={startNew} data-testid="schedule-new">
              <Plus size={16} aria-hidden="true" /> {t("schedules.new")}
            </Button>
          }
        />
        <p class="schedules-note">{t("schedules.unattended")}</p>
        {draft ? (
          <ScheduleEditor draft={draft} dirty={dirty} failure={draftFailure} agents={agents} onChange={setDraft} onCancel={() =>
              leave_then(() => {
                setDraft(null);
                setDraftFailure(null);
                document.querySelector<HTMLElement>("[data-testid=schedule-new]")?.focus();
              })
            } onSave={saveDraft} />
        ) : null}
        {list && list.length === 0 && !draft ? <p class="schedules-empty">{t("schedules.empty")}</p> : null}
        <div class="schedule-list">
          {(list ?? []).map((s) => (
            <ScheduleCard
              key={s.id}
              schedule={s}
              agents={agents}
              onToggle={(enabled) => void save({ ...s, enabled })}
              onRunNow={() => void runNow(s)}
              onDelete={() => void remove(s)}
            />
          ))}
        </div>
      </div>
    </div>
  );
}
