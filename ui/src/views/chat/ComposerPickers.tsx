// The composer's two drop-up pickers: who the message goes to, and the open conversation's permission
// mode. Each list closes on a pick or on a mouse press outside it.
import { Check, ChevronUp, Shield } from "../../components/icons";
import { useI18n } from "../../i18n/provider";
import { actions, useApp } from "../../store/app";
import type { Agent, Session } from "../../store/types";
import { append_mention } from "../../chat/mentions";
import { PERMISSION_MODES } from "../../agents/draft";
import { Orb } from "../../components/Orb";
import { DropList } from "../../components/DropList";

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
  const first = recipients[0];
  const choose = (agent: Agent) => {
    if (!session) actions.selectAgent(agent.id);
    else if (!addressed.includes(agent.id)) onAppend(append_mention(text, agent.name));
  };
  return (
    <DropList
      label={t("chat.to")}
      buttonProps={{ title: t("chat.to"), "data-testid": "addressee-picker" }}
      button={
        <>
          <span class="picker-label">{t("chat.to")}</span>
          <Orb color={first.color} name={first.name} size="xs" />
          <span class="picker-value">
            {first.name}
            {recipients.length > 1 ? ` +${recipients.length - 1}` : ""}
          </span>
          <ChevronUp size={13} aria-hidden="true" />
        </>
      }
      rows={agents.map((agent) => {
        const marked = recipients.some((r) => r.id === agent.id);
        return {
          key: agent.id,
          selected: marked,
          content: (
            <>
              <Orb color={agent.color} name={agent.name} size="xs" />
              <span class="picker-row-name">{agent.name}</span>
              {marked ? <Check size={14} aria-hidden="true" /> : null}
            </>
          ),
        };
      })}
      onPick={(i) => choose(agents[i])}
    />
  );
}

export function PermissionPicker({ session }: { session: Session }) {
  const { t } = useI18n();
  const mode = session.permissionMode ?? "";
  return (
    <DropList
      label={t("settings.defaultMode")}
      buttonProps={{ "aria-label": `${t("settings.defaultMode")}: ${t(`mode.${mode}_short`)}`, title: t("settings.defaultMode"), "data-testid": "permission-picker" }}
      button={
        <>
          <Shield size={13} aria-hidden="true" />
          <span class="picker-value">{t(`mode.${mode}_short`)}</span>
          <ChevronUp size={13} aria-hidden="true" />
        </>
      }
      rows={PERMISSION_MODES.map((m) => ({
        key: m,
        selected: m === mode,
        content: (
          <>
            <span class="picker-row-name">{t("mode." + m)}</span>
            {m === mode ? <Check size={14} aria-hidden="true" /> : null}
          </>
        ),
      }))}
      onPick={(i) => {
        const m = PERMISSION_MODES[i];
        if (m !== mode) void actions.updateSession(session.id, { permissionMode: m });
      }}
    />
  );
}
