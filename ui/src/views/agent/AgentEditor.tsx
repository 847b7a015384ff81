// The agent editor (the view "agent", and the chat's first-run form while no agent exists): the name,
// description and orb colour at the left; under a sticky header with the unsaved-changes count and the
// save button, the instructions, the request order, the permission mode, the project folder, the
// documents and the delete link.
import { useEffect, useRef, useState } from "preact/hooks";
import { ArrowLeft, Folder, X } from "../../components/icons";
import { api } from "../../bridge/commands";
import { useI18n } from "../../i18n/provider";
import { joiners_removed } from "../../i18n/locales";
import { actions, useApp } from "../../store/app";
import { confirm_action } from "../../shell/window_events";
import { escape_leaves, leave_then, leave_without_asking, useLeaveGuard } from "../../platform/leave_guard";
import { toast_error, toast_success } from "../../shell/toasts";
import { ORB_COLORS } from "../../agents/orb";
import { DESCRIPTION_MAX, INSTRUCTIONS_MAX, NAME_MAX, PERMISSION_MODES, draft_input, draft_of, new_draft, unsaved_count, type Draft } from "../../agents/draft";
import { engine_readiness, ready_engines } from "../../engines/readiness";
import { useReadinessInputs } from "../../engines/use_readiness";
import { Orb } from "../../components/Orb";
import { Button, IconButton } from "../../components/Button";
import { input_text } from "../../components/Field";
import { RequestOrder } from "./RequestOrder";
import { Documents } from "./Documents";
import "./agent.css";
import { radio_keys, radio_tab_index } from "../../components/radio_group";

export function AgentEditor({ firstRun }: { firstRun: boolean }) {
  const { t, tCount } = useI18n();
  const editing = useApp((s) => s.editing);
  const agents = useApp((s) => s.agents);
  const inputs = useReadinessInputs();
  const agent = firstRun ? null : (agents.find((a) => a.id === editing) ?? null);
  const isNew = agent === null;
  const fresh = () => (agent ? draft_of(agent) : new_draft(agents.length, firstRun ? joiners_removed(t("agents.defaultName")) : ""));
  const [draft, setDraft] = useState<Draft>(fresh);
  // What a new agent's form started from: typing over it is an unsaved change too.
  const [started] = useState<Draft>(fresh);
  const [pending, setPending] = useState<string[]>([]);
  const [touched, setTouched] = useState(false);
  const [saving, setSaving] = useState(false);

  // A saved agent that changed elsewhere (or another agent) starts the draft over. The draft of the first
  // draw is fresh already: starting it over there would draw the whole form a second time.
  const source = `${agent?.id ?? ""}@${agent?.updatedAt ?? ""}`;
  const drafted_from = useRef(source);
  useEffect(() => {
    if (drafted_from.current === source) return;
    drafted_from.current = source;
    setDraft(fresh());
    setPending([]);
    setTouched(false);
  }, [source]);

  // A new agent's order follows the ready engines until the user changes it.
  const order = isNew && !touched ? ready_engines(inputs) : draft.priority;
  const changes = agent ? unsaved_count({ ...draft, priority: order }, agent, pending.length) : 0;
  const patch = (fields: Partial<Draft>) => setDraft((d) => ({ ...d, ...fields }));
  const setOrder = (next: string[]) => {
    setTouched(true);
    patch({ priority: next });
  };
  // A new agent is made only with an engine that can answer now: one that is not set up yet would leave
  // it with nothing to answer with.
  const hasReady = order.some((id) => engine_readiness(id, inputs) === "ready");
  const canSave = draft.name.trim() !== "" && order.length > 0 && (!isNew || hasReady) && !saving && (isNew || changes > 0);
  const showBack = !firstRun && agents.length > 0;
  const dirty = agent ? changes > 0 : touched || pending.length > 0 || JSON.stringify(draft) !== JSON.stringify(started);
  useLeaveGuard(dirty && !saving);

  // Leaving goes to the agent's conversations (a new agent's: the first agent's); the store asks first
  // while the draft holds unsaved changes.
  const back = () => {
    const target = agent?.id ?? agents[0]?.id;
    if (target) actions.selectAgent(target);
  };
  useEffect(() => {
    if (!showBack) return;
    const onKey = (e: KeyboardEvent) => {
      if (!escape_leaves(e)) return;
      e.preventDefault();
      back();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  const save = async () => {
    setSaving(true);
    try {
      const saved = await actions.saveAgent(agent?.id ?? null, draft_input({ ...draft, priority: order }));
      if (!saved) return;
      if (isNew && pending.length > 0) {
        try {
          await api.agentDocsAdd(saved.id, pending);
        } catch (failure) {
          toast_error(failure);
        }
        setPending([]);
      }
      toast_success(t(isNew ? "agents.created" : "agents.saved", { name: saved.name }));
      if (isNew) {
        leave_without_asking();
        actions.selectAgent(saved.id);
      }
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    if (!agent || !confirm_action(t("agents.deleteConfirm", { name: agent.name }))) return;
    await actions.deleteAgent(agent.id);
  };

  const chooseFolder = async () => {
    try {
      const chosen = await api.dialogOpen({ directory: true, multiple: false });
      if (typeof chosen === "string" && chosen !== "") patch({ workdir: chosen });
    } catch {
      // A failed folder dialog changes nothing.
    }
  };

  const title = firstRun ? t("agents.firstTitle") : isNew ? t("agents.newTitle") : changes > 0 ? tCount("agents.unsaved", changes) : t("agents.noChanges");

  return (
    <div class="agent-editor" data-screen="agent" data-testid="agent-editor">
      <div class="editor-left scroll-thin">
        {showBack ? (
          <button type="button" class="link-btn editor-back" onClick={back}>
            <ArrowLeft size={14} aria-hidden="true" />
            {t("agents.back")}
          </button>
        ) : null}
        <div class="editor-orb">
          <Orb color={draft.color} name={draft.name.trim() === "" ? "?" : draft.name} size="xl" />
        </div>
        <label class="field">
          <span class="field-label">{t("agents.name")}</span>
          <input class="input" value={draft.name} placeholder={t("agents.namePlaceholder")} data-testid="agent-name" onInput={(e) => patch({ name: input_text(e, NAME_MAX) })} />
        </label>
        <label class="field">
          <span class="field-label">{t("agents.description")}</span>
          {/* Two wrapping rows, so that the placeholder and a longer line show whole in the narrow column; it
              stays one line of text: Enter adds nothing and pasted line breaks become spaces. */}
          <textarea
            class="input editor-description"
            rows={2}
            value={draft.description}
            placeholder={t("agents.descriptionPlaceholder")}
            data-testid="agent-description"
            onKeyDown={(e) => e.key === "Enter" && e.preventDefault()}
            onInput={(e) => patch({ description: input_text(e, DESCRIPTION_MAX).replace(/[\r\n]+/g, " ") })}
          />
        </label>
        <div class="field">
          <span class="field-label">{t("agents.color")}</span>
          <div class="color-grid" role="radiogroup" aria-label={t("agents.color")} onKeyDown={radio_keys}>
            {ORB_COLORS.map((c, i) => (
              <button key={c.id} type="button" role="radio" aria-checked={draft.color === c.id} tabIndex={radio_tab_index(draft.color === c.id, i, ORB_COLORS.some((o) => o.id === draft.color))} aria-label={t("orb." + c.id)} title={t("orb." + c.id)} class={`color-swatch ${draft.color === c.id ? "color-swatch-on" : ""}`} onClick={() => patch({ color: c.id })}>
                <Orb color={c.id} name={t("orb." + c.id)} size="md" />
              </button>
            ))}
          </div>
        </div>
      </div>

      <div class="editor-right scroll-thin">
        <header class="editor-head">
          <h1 class="editor-title" data-testid="editor-title">
            {title}
          </h1>
          <span class="composer-spacer" />
          {order.length === 0 ? <span class="editor-warn">{t("agents.needEngine")}</span> : null}
          {agent && changes > 0 ? (
            <Button
              onClick={() => {
                // Cancel drops the changes as leaving would: it asks the same question first.
                leave_then(() => {
                  setDraft(draft_of(agent));
                  setPending([]);
                });
              }}
            >
              {t("agents.cancel")}
            </Button>
          ) : isNew && !firstRun && agents.length > 0 ? (
            <Button onClick={back}>{t("agents.cancel")}</Button>
          ) : null}
          <Button variant="primary" disabled={!canSave} data-testid="agent-save" aria-describedby={isNew && !hasReady ? "first-engine" : undefined} onClick={() => void save()}>
            {isNew ? t("agents.create") : t("agents.save")}
          </Button>
        </header>

        <div class="editor-body">
          {firstRun ? <p class="editor-intro">{t("agents.firstIntro")}</p> : null}
          {/* A new agent's one step before anything else: without a ready engine it cannot be made. */}
          {isNew && !hasReady ? (
            <p class="editor-intro editor-warn" id="first-engine" data-testid="first-engine">
              {t("tallies.firstEngine")}
            </p>
          ) : null}
          <section class="editor-section">
            <h2 class="editor-heading">{t("agents.instructions")}</h2>
            <p class="editor-muted">{t("agents.instructionsHint")}</p>
            <textarea class="input editor-instructions" rows={5} value={draft.instructions} placeholder={t("agents.instructionsPlaceholder")} onInput={(e) => patch({ instructions: input_text(e, INSTRUCTIONS_MAX) })} />
          </section>

          <section class="editor-section">
            <h2 class="editor-heading">{t("agents.priority")}</h2>
            <p class="editor-muted">{t("agents.priorityIntro")}</p>
            <RequestOrder order={order} inputs={inputs} onChange={setOrder} />
          </section>

          <div class="editor-pair">
            <section class="editor-section">
              <h2 class="editor-heading">{t("agents.permission")}</h2>
              <div class="segmented" role="radiogroup" aria-label={t("agents.permission")} onKeyDown={radio_keys}>
                {PERMISSION_MODES.map((m, i) => (
                  <button key={m} type="button" role="radio" aria-checked={draft.permissionMode === m} tabIndex={radio_tab_index(draft.permissionMode === m, i, (PERMISSION_MODES as readonly string[]).includes(draft.permissionMode))} class={`segment ${draft.permissionMode === m ? "segment-on" : ""}`} onClick={() => patch({ permissionMode: m })}>
                    {t(`mode.${m}_short`)}
                  </button>
                ))}
              </div>
              <p class="editor-muted">{t(`mode.${draft.permissionMode}_hint`)}</p>
            </section>
            <section class="editor-section">
              <h2 class="editor-heading">{t("agents.projectFolder")}</h2>
              <div class="inline-buttons">
                <Button onClick={() => void chooseFolder()}>
                  <Folder size={13} aria-hidden="true" />
                  <span class="editor-folder">{draft.workdir ?? t("agents.useSpace")}</span>
                </Button>
                {draft.workdir ? (
                  <IconButton label={t("chat.clearFolder")} onClick={() => patch({ workdir: null })}>
                    <X size={14} />
                  </IconButton>
                ) : null}
              </div>
              <p class="editor-muted">{t("agents.projectFolderHint")}</p>
            </section>
          </div>

          <Documents agentId={agent?.id ?? null} pending={pending} onPending={setPending} />

          {agent && agents.length > 1 ? (
            <button type="button" class="link-btn editor-delete" onClick={() => void remove()}>
              {t("agents.delete")}
            </button>
          ) : null}
        </div>
      </div>
    </div>
  );
}
