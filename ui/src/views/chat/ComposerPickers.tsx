// The composer's two drop-up pickers: who the message goes to, and the open conversation's permission
// mode. Each list closes on a pick or on a mouse press outside it.
import { useEffect, useRef, useState } from "preact/hooks";
import { Check, ChevronUp, Shield } from "lucide-preact";
import { useI18n } from "../../i18n/provider";
import { actions, useApp } from "../../store/app";
import type { Agent, Session } from "../../store/types";
import { append_mention } from "../../chat/mentions";
import { PERMISSION_MODES } from "../../agents/draft";
import { Orb } from "../../components/Orb";

function useDropUp() {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open]);
  return { open, setOpen, box };
}

export function AddresseePicker({
  recipients,
  addressed,
  session,
  text,
  onAppend,
}: {
  recipients: Agent[];
  addressed: string[];
  session: Session | null;
  text: string;
  onAppend: (next: string) => void;
}) {
  const { t } = useI18n();
  const agents = useApp((s) => s.agents);
  const { open, setOpen, box } = useDropUp();
  const first = recipients[0];
  const choose = (agent: Agent) => {
    setOpen(false);
    if (!session) actions.selectAgent(agent.id);
    else if (!addressed.includes(agent.id)) onAppend(append_mention(text, agent.name));
  };
  return (
    <div class="picker" ref={box}>
      <button type="button" class="picker-btn" aria-haspopup="listbox" aria-expanded={open} title={t("chat.to")} data-testid="addressee-picker" onClick={() => setOpen(!open)}>
        <span class="picker-label">{t("chat.to")}</span>
        <Orb color={first.color} name={first.name} size="xs" />
        <span>
          {first.name}
          {recipients.length > 1 ? ` +${recipients.length - 1}` : ""}
        </span>
        <ChevronUp size={13} aria-hidden="true" />
      </button>
      {open ? (
        <ul class="picker-list shadow-pop" role="listbox" aria-label={t("chat.to")}>
          {agents.map((agent) => {
            const marked = recipients.some((r) => r.id === agent.id);
            return (
              <li key={agent.id} role="option" aria-selected={marked} class="picker-row" onClick={() => choose(agent)}>
                <Orb color={agent.color} name={agent.name} size="xs" />
                <span class="picker-row-name">{agent.name}</span>
                {marked ? <Check size={14} aria-hidden="true" /> : null}
              </li>
            );
          })}
        </ul>
      ) : null}
    </div>
  );
}

export function PermissionPicker({ session }: { session: Session }) {
  const { t } = useI18n();
  const { open, setOpen, box } = useDropUp();
  const mode = session.permissionMode ?? "";
  return (
    <div class="picker" ref={box}>
      <button
        type="button"
        class="picker-btn"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-label={t("settings.defaultMode")}
        title={t("settings.defaultMode")}
        data-testid="permission-picker"
        onClick={() => setOpen(!open)}
      >
        <Shield size={13} aria-hidden="true" />
        <span>{t(`mode.${mode}_short`)}</span>
        <ChevronUp size={13} aria-hidden="true" />
      </button>
      {open ? (
        <ul class="picker-list shadow-pop" role="listbox" aria-label={t("settings.defaultMode")}>
          {PERMISSION_MODES.map((m) => (
            <li
              key={m}
              role="option"
              aria-selected={m === mode}
              class="picker-row"
              onClick={() => {
                setOpen(false);
                if (m !== mode) void actions.updateSession(session.id, { permissionMode: m });
              }}
            >
              <span class="picker-row-name">{t("mode." + m)}</span>
              {m === mode ? <Check size={14} aria-hidden="true" /> : null}
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
