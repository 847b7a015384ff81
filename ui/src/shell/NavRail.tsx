// The navigation rail at the window's left edge: the logo, one button per view, and at its foot the
// settings and account buttons. The rail is also a window drag region.
import { Activity, Bot, Brain, CalendarClock, Cloud, LogIn, MessageSquare, Settings, Sparkles, type LucideIcon } from "../components/icons";
import { useI18n } from "../i18n/provider";
import { actions, useApp } from "../store/app";
import type { ViewId } from "../store/app_store";
import { useBotStatuses } from "./bot_status";
import { DRAG_REGION } from "./drag_region";

const RAIL_VIEWS: { view: ViewId; key: string; Icon: LucideIcon }[] = [
  { view: "chat", key: "nav.chat", Icon: MessageSquare },
  { view: "monitor", key: "nav.monitor", Icon: Activity },
  { view: "memory", key: "nav.memory", Icon: Brain },
  { view: "skills", key: "nav.skills", Icon: Sparkles },
  { view: "schedules", key: "nav.schedules", Icon: CalendarClock },
  { view: "bots", key: "nav.bots", Icon: Bot },
  { view: "cloud", key: "nav.cloud", Icon: Cloud },
];

// The chat button also stands for the agent editor, which has no button of its own.
export function rail_current(button: ViewId, shown: ViewId): boolean {
  return button === shown || (button === "chat" && shown === "agent");
}

// The account circle's letter: the first letter of the name, else of the e-mail, upper-cased.
export function account_initial(user: { name?: string | null; email?: string | null }): string {
  const source = user.name?.trim() ? user.name.trim() : (user.email ?? "");
  const first = Array.from(source)[0] ?? "";
  return first.toLocaleUpperCase();
}

function RailButton({ view, label, Icon, current, dot }: { view: ViewId; label: string; Icon: LucideIcon; current: boolean; dot?: string }) {
  return (
    <button
      type="button"
      class={`rail-btn ${current ? "rail-btn-current" : ""}`}
      aria-current={current ? "page" : undefined}
      data-view={view}
      onClick={() => actions.setView(view)}
    >
      <span class="rail-icon">
        <Icon size={18} />
        {dot ? <span class="rail-dot" role="img" aria-label={dot} title={dot} /> : null}
      </span>
      <span class="rail-label">{label}</span>
    </button>
  );
}

export function NavRail({ onSignIn }: { onSignIn: () => void }) {
  const { t } = useI18n();
  const view = useApp((s) => s.view);
  const user = useApp((s) => s.user);
  const bots = useBotStatuses();
  const botsRunning = bots.some((b) => b.running);
  const accountName = user ? (user.name?.trim() ? user.name : user.email) : "";

  return (
    <nav class="rail" aria-label={t("nav.menu")} {...DRAG_REGION}>
      <img class="rail-logo" src="/logo/agent-mark-64.png" alt={t("app.name")} draggable={false} {...DRAG_REGION} />
      <div class="rail-views" {...DRAG_REGION}>
        {RAIL_VIEWS.map(({ view: v, key, Icon }) => (
          <RailButton
            key={v}
            view={v}
            label={t(key)}
            Icon={Icon}
            current={rail_current(v, view)}
            dot={v === "bots" && botsRunning ? t("nav.running") : undefined}
          />
        ))}
      </div>
      <div class="rail-foot" {...DRAG_REGION}>
        <RailButton view="settings" label={t("nav.settings")} Icon={Settings} current={view === "settings"} />
        {user ? (
          <button type="button" class="rail-account" title={accountName} aria-label={t("nav.account")} onClick={() => actions.setView("settings")}>
            {account_initial(user)}
          </button>
        ) : (
          <button type="button" class="rail-account" title={t("account.signIn")} aria-label={t("account.signIn")} onClick={onSignIn}>
            <LogIn size={16} />
          </button>
        )}
      </div>
    </nav>
  );
}
