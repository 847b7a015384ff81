// The editor of a new schedule, shown above the list. The minutes field's bounds are the field's own:
// the typed number is sent as it is and the back end validates it.
import { useEffect, useRef } from "preact/hooks";
import { Button } from "../../components/Button";
import { Field, input_text, Select } from "../../components/Field";
import { useI18n } from "../../i18n/provider";
import type { Agent } from "../../store/types";
import { useEscapeLeave, useLeaveGuard } from "../../platform/leave_guard";
import { ErrorNote } from "../../components/ErrorNote";
import { DELIVER_KINDS, WEEKDAY_KEYS, draft_savable, weekday_toggle, type ScheduleRecord } from "./schedule_text";

// The longest schedule name the back end keeps, in characters.
const NAME_MAX = 80;
const deliver_label = (kind: string) => (kind === "notify" ? "schedules.deliverNotify" : `origin.${kind}`);

export function ScheduleEditor({
  draft,
  dirty,
  failure,
  agents,
  onChange,
  onCancel,
  onSave,
}: {
  draft: ScheduleRecord;
  // Whether the draft differs from the form as it opened: leaving then asks first.
  dirty: boolean;
  // Why the last save failed, shown above the buttons; null when it did not.
  failure: unknown;
  agents: Agent[];
  onChange: (next: ScheduleRecord) => void;
  onCancel: () => void;
  onSave: () => void;
}) {
  const { t } = useI18n();
  useLeaveGuard(dirty);
  const set = (changes: Partial<ScheduleRecord>) => onChange({ ...draft, ...changes });
  const text = (e: Event) => (e.currentTarget as HTMLInputElement).value;
  const weekdays = draft.weekdays ?? 0;
  const name = useRef<HTMLInputElement>(null);
  useEffect(() => name.current?.focus(), []);
  // Escape leaves the form unless a list inside it took the key first, wherever the focus is.
  useEscapeLeave(onCancel);
  return (
    <section class="panel schedule-editor" data-testid="schedule-editor">
      <div class="schedule-row">
        <Field label={t("schedules.name")}>
          <input ref={name} class="input" data-testid="schedule-name" value={draft.name} onInput={(e) => set({ name: input_text(e, NAME_MAX) })} />
        </Field>
        <Field label={t("schedules.agent")}>
          <Select
            value={draft.agentId ?? agents[0]?.id ?? ""}
            options={agents.map((a) => ({ value: a.id, label: a.name }))}
            onChange={(agentId) => set({ agentId })}
          />
        </Field>
      </div>
      <Field label={t("schedules.prompt")}>
        <textarea class="input" rows={3} data-testid="schedule-prompt" placeholder={t("schedules.promptPlaceholder")} value={draft.prompt} onInput={(e) => set({ prompt: text(e) })} />
      </Field>
      <div class="schedule-row">
        <Field label={t("schedules.repeat")}>
          <Select
            value={draft.kind}
            options={[
              { value: "interval", label: t("schedules.interval") },
              { value: "daily", label: t("schedules.daily") },
              { value: "weekly", label: t("schedules.weekly") },
            ]}
            onChange={(kind) => set({ kind })}
          />
        </Field>
        {draft.kind === "interval" ? (
          <Field label={t("schedules.minutes")}>
            <input class="input" type="number" data-testid="schedule-minutes" min={5} max={10080} value={String(draft.intervalMin ?? 60)} onInput={(e) => set({ intervalMin: Number(text(e)) })} />
          </Field>
        ) : (
          <Field label={t("schedules.time")}>
            <input class="input" type="time" data-testid="schedule-time" value={draft.timeHhmm ?? "09:00"} onInput={(e) => set({ timeHhmm: text(e) })} />
          </Field>
        )}
        <Field label={t("schedules.deliver")}>
          <Select
            value={draft.deliver.kind}
            options={DELIVER_KINDS.map((kind) => ({ value: kind, label: t(deliver_label(kind)) }))}
            onChange={(kind) => set({ deliver: { kind } })}
          />
        </Field>
      </div>
      {draft.kind === "weekly" ? (
        <div class="schedule-days" role="group" aria-label={t("schedules.days")}>
          <span class="field-label">{t("schedules.days")}</span>
          {WEEKDAY_KEYS.map((key, bit) => (
            <button
              key={key}
              type="button"
              class="day-toggle"
              aria-pressed={((weekdays >> bit) & 1) === 1}
              onClick={() => set({ weekdays: weekday_toggle(weekdays, bit) })}
            >
              {t(`weekday.${key}`)}
            </button>
          ))}
        </div>
      ) : null}
      {failure ? (
        <div role="alert" data-testid="schedule-error">
          <ErrorNote failure={failure} />
        </div>
      ) : null}
      <div class="schedule-editor-actions">
        <Button variant="ghost" onClick={onCancel}>
          {t("agents.cancel")}
        </Button>
        <Button variant="primary" disabled={!draft_savable(draft)} onClick={onSave} data-testid="schedule-save">
          {t("schedules.save")}
        </Button>
      </div>
    </section>
  );
}
