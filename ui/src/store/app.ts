// The one interface store of the page, wired to the real command client, events and toasts.
import { api } from "../bridge/commands";
import { on_agent_event, on_auth_expired } from "../bridge/events";
import { page_t } from "../i18n/current";
import { toast_error, toast_message } from "../shell/toasts";
import { may_leave } from "../platform/leave_guard";
import { useSelector } from "./container";
import { create_app_store, type AppState } from "./app_store";
import { drafts_follow } from "../chat/composer_drafts";

// The next frame of the page; a page that draws no frames (its window hidden) still gets the call soon.
const HIDDEN_FRAME_MS = 100;
function next_frame(run: () => void): void {
  let ran = false;
  const once = () => {
    if (ran) return;
    ran = true;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    run();
  };
  const frame = requestAnimationFrame(once);
  const timer = setTimeout(once, HIDDEN_FRAME_MS);
}

export const { store: appStore, actions } = create_app_store({
  api,
  showError: toast_error,
  showMessage: toast_message,
  t: page_t,
  onAgentEvent: on_agent_event,
  onAuthExpired: on_auth_expired,
  now: () => Date.now(),
  frame: next_frame,
  mayLeave: may_leave,
});

// Every change of the session list, whatever made it (a delete here, a list read after another program
// deleted one), lets the composer's texts follow: see drafts_follow.
let seen = appStore.get();
appStore.subscribe(() => {
  const now = appStore.get();
  if (now.sessions !== seen.sessions) {
    const kept = new Set(now.sessions.map((s) => s.id));
    drafts_follow(seen.sessions.filter((s) => !kept.has(s.id)), seen.activeId, now.agentId);
  }
  seen = now;
});

export const useApp = <S>(selector: (state: AppState) => S): S => useSelector(appStore, selector);
