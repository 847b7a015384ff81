// Controls the settings sections share: a text field saved when it is left, and the card that stores one
// secret in the system keychain. Each says "Not saved" while its text differs from what is saved.
import type { JSX } from "preact";
import { api } from "../../bridge/commands";
import { Button } from "../../components/Button";
import { Badge, type BadgeTone } from "../../components/Panel";
import { useI18n } from "../../i18n/provider";
import { useState } from "preact/hooks";
import { useKeptDraft } from "../../platform/kept_draft";
import { useLeaveGuard } from "../../platform/leave_guard";
import { useNotSaved } from "../../components/NotSaved";
import { toast_error, toast_success } from "../../shell/toasts";
import { actions, useApp } from "../../store/app";

const value_of = (e: Event) => (e.currentTarget as HTMLInputElement).value;

type LeaveFieldProps = Omit<JSX.IntrinsicElements["input"], "value" | "onInput" | "onBlur"> & {
  // Names the field's typed text, which is kept until it is saved (see useKeptDraft).
  draft: string;
  // The saved value; the field shows it while nothing else is typed.
  stored: string;
  // Called with the text as typed when the field is left; the caller decides whether and what to save.
  onLeave: (text: string) => void;
};

export function LeaveField({ draft, stored, onLeave, class: extra, ...rest }: LeaveFieldProps) {
  // The field saves itself when it is left, which every way off the screen does first: only a text that
  // has not been handed over yet holds the question.
  const [handed, setHanded] = useState<string | null>(null);
  const [text, setText, unsaved] = useKeptDraft(draft, stored, false);
  useLeaveGuard(unsaved && text !== handed);
  const notSaved = useNotSaved(unsaved);
  return (
    <span class="field-row">
      <input class={`input font-mono ${extra ?? ""}`} value={text} onInput={(e) => setText(value_of(e))} onBlur={() => {
          setHanded(text);
          onLeave(text);
        }} {...rest} {...notSaved.field} />
      {notSaved.mark}
    </span>
  );
}

// One secret: its label and whether it is stored, an optional explanation, a password field with Save,
// and Remove while it is stored. `asTyped` stores the text exactly as typed, else trimmed. After a save
// or a removal the secret map is read again, then `onChanged` refreshes what depends on the key.
export function KeyCard({
  name,
  label,
  body,
  asTyped = false,
  tone = "ok",
  class: extra,
  onChanged,
}: {
  name: string;
  label: string;
  body?: string;
  asTyped?: boolean;
  tone?: BadgeTone;
  class?: string;
  onChanged: () => Promise<void> | void;
}) {
  const { t } = useI18n();
  const stored = useApp((s) => s.secrets[name] === true);
  const [key, setKey, unsaved] = useKeptDraft(`secret:${name}`, "");
  const notSaved = useNotSaved(unsaved);
  const refresh = async () => {
    await actions.refreshSecrets();
    await onChanged();
  };
  const save = async () => {
    if (key.trim() === "") return;
    try {
      await api.secretSet(name, asTyped ? key : key.trim());
      setKey("");
      toast_success(t("settings.saved"));
      await refresh();
    } catch (failure) {
      toast_error(failure);
    }
  };
  const remove = async () => {
    try {
      await api.secretDelete(name);
      await refresh();
    } catch (failure) {
      toast_error(failure);
    }
  };
  return (
    <div class={`tool-key ${extra ?? ""}`} data-key={name}>
      <div class="tool-key-head">
        <span class="field-label">{label}</span>
        <Badge tone={stored ? tone : "neutral"}>{stored ? t("settings.keySaved") : t("settings.keyMissing")}</Badge>
      </div>
      {body ? <p class="key-card-body">{body}</p> : null}
      <div class="inline-form">
        <input type="password" class="input font-mono" autocomplete="off" placeholder={t("settings.apiKey")} aria-label={label} value={key} {...notSaved.field} onInput={(e) => setKey(value_of(e))} />
        {notSaved.mark}
        <Button variant="primary" disabled={key.trim() === ""} onClick={() => void save()}>
          {t("settings.save")}
        </Button>
        {stored ? (
          <Button variant="ghost" onClick={() => void remove()}>
            {t("settings.remove")}
          </Button>
        ) : null}
      </div>
    </div>
  );
}
