// The memory screen: what the agent remembers about the user and its notes, each editable in place, and
// the agent's personality text from the settings.
import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../../bridge/commands";
import { Button } from "../../components/Button";
import { input_text } from "../../components/Field";
import { PageHeader, Panel } from "../../components/Panel";
import { useI18n } from "../../i18n/provider";
import { memory as en_memory } from "../../i18n/en";
import { useNotSaved } from "../../components/NotSaved";
import { toast_error, toast_success } from "../../shell/toasts";
import { actions, useApp } from "../../store/app";
import { leave_then, useEscapeLeave, useLeaveGuard } from "../../platform/leave_guard";

interface MemoryEntry {
  id: string;
  target: string;
  content: string;
}

const MAX_ENTRY = 600;
const MAX_SOUL = 4000;

// An entry under edit. Its Cancel and Escape (wherever the focus is) close it, asking first when the text
// was changed.
function MemoryEdit({ stored, onSave, onClose, changed }: { stored: string; onSave: (text: string) => void; onClose: () => void; changed: { current: boolean } }) {
  const { t } = useI18n();
  const [text, setText] = useState(stored);
  changed.current = text !== stored;
  useLeaveGuard(text !== stored);
  // The card's road out (`onClose`) asks first when the text was changed.
  useEscapeLeave(onClose);
  return (
    <div class="settings-row" data-testid="memory-edit">
      <input class="input" autoFocus value={text} onInput={(e) => setText(input_text(e, MAX_ENTRY))} />
      <Button variant="primary" onClick={() => onSave(text)}>
        {t("memory.save")}
      </Button>
      <Button variant="ghost" onClick={onClose}>
        {t("memory.cancel")}
      </Button>
    </div>
  );
}

function MemoryCard({ target, title, placeholder, entries, reload }: { target: string; title: string; placeholder: string; entries: MemoryEntry[]; reload: () => void }) {
  const { t } = useI18n();
  const [draft, setDraft] = useState("");
  const [editing, setEditing] = useState<{ id: string } | null>(null);
  // Whether the entry under edit was changed (its editor says so).
  const edit_changed = useRef(false);
  // A text typed into the add field is not dropped unasked.
  useLeaveGuard(draft.trim() !== "");
  // Opening another entry drops a changed one as leaving would: it asks the same first.
  const edit = (next: { id: string } | null) => {
    const go = () => {
      edit_changed.current = false;
      setEditing(next);
    };
    if (edit_changed.current) leave_then(go);
    else go();
  };
  const attempt = async (call: () => Promise<unknown>, after: () => void) => {
    try {
      await call();
      after();
      reload();
    } catch (failure) {
      toast_error(failure);
    }
  };
  const add = () => {
    if (!draft.trim()) return;
    void attempt(() => api.memorySave(target, draft, null), () => setDraft(""));
  };
  return (
    <Panel title={title}>
      <div class="settings-row">
        <input
          class="input"
          data-testid={`memory-input-${target}`}
          placeholder={placeholder}
          value={draft}
          onInput={(e) => setDraft(input_text(e, MAX_ENTRY))}
          onKeyDown={(e) => {
            if (e.key === "Enter") add();
          }}
        />
        <Button variant="primary" disabled={!draft.trim()} onClick={add}>
          {t("memory.add")}
        </Button>
      </div>
      {entries.length === 0 ? <p class="field-hint">{t("memory.empty")}</p> : null}
      {entries.map((entry) =>
        editing?.id === entry.id ? (
          <MemoryEdit
            key={entry.id}
            stored={entry.content}
            onSave={(text) => void attempt(() => api.memorySave(target, text, entry.id), () => { edit_changed.current = false; setEditing(null); })}
            onClose={() => edit(null)}
            changed={edit_changed}
          />
        ) : (
          <div class="settings-row" key={entry.id} data-testid="memory-entry">
            <span>{entry.content}</span>
            <span>
              <Button variant="ghost" onClick={() => edit({ id: entry.id })}>
                {t("memory.edit")}
              </Button>
              <Button variant="ghost" onClick={() => void attempt(() => api.memoryDelete(entry.id), () => undefined)}>
                {t("memory.delete")}
              </Button>
            </span>
          </div>
        ),
      )}
    </Panel>
  );
}

// The personality the program starts with is stored in English; it is shown in the interface's language
// until the user saves one of their own. Any other stored text is the user's and shows as it is.
function PersonalityCard() {
  const { t } = useI18n();
  const saved = useApp((s) => (s.config?.soul as string | undefined) ?? "");
  const stored = saved === en_memory.defaultSoul ? t("memory.defaultSoul") : saved;
  const [text, setText] = useState(stored);
  useEffect(() => setText(stored), [stored]);
  useLeaveGuard(text !== stored);
  const notSaved = useNotSaved(text !== stored);
  const save = async () => {
    const saved = await actions.saveConfig({ soul: text });
    if (saved) toast_success(t("memory.saved"));
  };
  return (
    <Panel title={t("memory.soulTitle")} intro={t("memory.soulIntro")}>
      <textarea class="input" aria-label={t("memory.soulTitle")} rows={5} value={text} data-testid="soul" {...notSaved.field} onInput={(e) => setText(input_text(e, MAX_SOUL))} />
      <div class="field-row">
        <Button variant="primary" disabled={text === stored} onClick={() => void save()}>
          {t("memory.save")}
        </Button>
        {notSaved.mark}
      </div>
    </Panel>
  );
}

export function MemoryView() {
  const { t } = useI18n();
  const [entries, setEntries] = useState<MemoryEntry[]>([]);
  const reload = () => void api.memories().then((list) => setEntries((list as MemoryEntry[]) ?? []), toast_error);
  useEffect(reload, []);
  return (
    <div class="view-scroll scroll-thin" data-screen="memory">
      <div class="view-page">
        <PageHeader title={t("memory.title")} intro={t("memory.intro")} />
        <MemoryCard target="user" title={t("memory.user")} placeholder={t("memory.placeholderUser")} entries={entries.filter((e) => e.target === "user")} reload={reload} />
        <MemoryCard target="memory" title={t("memory.notes")} placeholder={t("memory.placeholderNotes")} entries={entries.filter((e) => e.target === "memory")} reload={reload} />
        <PersonalityCard />
      </div>
    </div>
  );
}
