// The skill editor: name, when to use it, and the instructions; a rename saves under the new name and
// deletes the old one.
import { useEffect, useState } from "preact/hooks";
import { api } from "../../bridge/commands";
import { Button } from "../../components/Button";
import "./skills.css";
import { useI18n } from "../../i18n/provider";
import { name_typed } from "../../format/format";
import { ErrorNote } from "../../components/ErrorNote";
import { escape_leaves, leave_then, useLeaveGuard } from "../../platform/leave_guard";

export interface SkillDraft {
  original: string | null;
  name: string;
  description: string;
  body: string;
}

export const NEW_DRAFT: SkillDraft = { original: null, name: "", description: "", body: "" };

const NAME_MAX = 64;

export function SkillEditor({ opened, onDone }: { opened: SkillDraft; onDone: () => void }) {
  const { t } = useI18n();
  const [draft, setDraft] = useState(opened);
  // A failed save or delete is shown at the form, which keeps what was typed.
  const [failure, setFailure] = useState<unknown>(null);
  const changed = draft.name !== opened.name || draft.description !== opened.description || draft.body !== opened.body;
  const canSave = !!draft.name.trim() && !!draft.description.trim() && !!draft.body.trim() && (opened.original === null || changed);

  useLeaveGuard(changed);

  const leave = () => leave_then(onDone);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (escape_leaves(e)) {
        e.preventDefault();
        leave();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  const save = async () => {
    setFailure(null);
    try {
      await api.skillSave(draft.name.trim(), draft.description.trim(), draft.body);
      if (opened.original && opened.original !== draft.name.trim()) await api.skillDelete(opened.original);
      onDone();
    } catch (failed) {
      setFailure(failed);
    }
  };
  const remove = async () => {
    if (!opened.original || !window.confirm(t("skills.deleteConfirm", { name: opened.original }))) return;
    try {
      await api.skillDelete(opened.original);
      onDone();
    } catch (failed) {
      setFailure(failed);
    }
  };

  const state = opened.original === null ? t("skills.new") : changed ? t("skills.unsaved") : t("skills.noChanges");
  return (
    <div class="view-page skills-page skill-editor" data-testid="skill-editor">
      <button type="button" class="link-btn skills-back" onClick={leave}>
        {t("skills.title")}
      </button>
      <header class="page-header skill-editor-head">
        <div>
          <h1 class="page-title" data-testid="skill-editor-state">
            {state}
          </h1>
        </div>
        <div class="skill-editor-actions">
          <Button variant="ghost" onClick={leave}>
            {t("skills.cancel")}
          </Button>
          <Button variant="primary" data-testid="skill-save" disabled={!canSave} onClick={() => void save()}>
            {t("skills.save")}
          </Button>
        </div>
      </header>
      <div class="skill-fields">
        <div class="field">
          <label class="field-label" for="skill-name">{t("skills.name")}</label>
          <input
            id="skill-name"
            class="input font-mono"
            data-testid="skill-name"
            autoFocus={opened.original === null}
            placeholder={t("skills.namePlaceholder")}
            value={draft.name}
            onInput={(e) => setDraft({ ...draft, name: name_typed((e.target as HTMLInputElement).value, NAME_MAX) })}
          />
          <span class="field-hint">{t("skills.nameHint")}</span>
        </div>
        <div class="field">
          <label class="field-label" for="skill-description">{t("skills.description")}</label>
          <input
            id="skill-description"
            class="input"
            data-testid="skill-description"
            placeholder={t("skills.descriptionPlaceholder")}
            value={draft.description}
            onInput={(e) => setDraft({ ...draft, description: (e.target as HTMLInputElement).value })}
          />
        </div>
        <div class="field">
          <label class="field-label" for="skill-body">{t("skills.body")}</label>
          <textarea
            id="skill-body"
            class="input font-mono"
            rows={16}
            data-testid="skill-body"
            value={draft.body}
            onInput={(e) => setDraft({ ...draft, body: (e.target as HTMLTextAreaElement).value })}
          />
        </div>
        {failure ? <ErrorNote failure={failure} /> : null}
      </div>
      {opened.original !== null ? (
        <button type="button" class="link-btn skills-delete" onClick={() => void remove()}>
          {t("skills.delete")}
        </button>
      ) : null}
    </div>
  );
}
