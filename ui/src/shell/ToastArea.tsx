// The one toast area, at the bottom right above the composer when it is shown, in the light or dark style
// of the theme. An error toast stays until it is dismissed (by a click on it or by its close button, which
// the keyboard reaches too) or until the user opens another screen, another conversation or another agent's
// new conversation (a failure of the window's start stays).
import { X } from "../components/icons";
import { IconButton } from "../components/Button";
import { WithCode } from "../components/WithCode";
import { page_t } from "../i18n/current";
import { useSelector } from "../store/container";
import { useEffect, useRef } from "preact/hooks";
import { appStore, useApp } from "../store/app";
import type { AppState } from "../store/app_store";
import { toasts, toast_dismiss, toast_dismiss_errors, toast_screen_set } from "./toasts";

// Where the user stands, as far as a failure belongs anywhere: the screen, and in the chat the conversation
// (or the new conversation of the current agent), in the agent editor the agent.
export function toast_place(s: Pick<AppState, "view" | "activeId" | "agentId" | "editing">): string {
  if (s.view === "chat") return s.activeId ? `chat:${s.activeId}` : `chat:new:${s.agentId ?? ""}`;
  if (s.view === "agent") return `agent:${s.editing ?? ""}`;
  return s.view;
}

export function ToastArea() {
  const list = useSelector(toasts, (s) => s.list);
  const view = useApp(toast_place);
  const shownView = useRef(view);
  useEffect(() => {
    if (shownView.current !== view) toast_dismiss_errors(shownView.current);
    shownView.current = view;
  }, [view]);
  useEffect(() => {
    toast_screen_set(() => toast_place(appStore.get()));
    return () => toast_screen_set(undefined);
  }, []);
  return (
    <div class="toast-area" aria-live="polite">
      {list.map((toast) => (
        <div
          key={toast.id}
          class={`toast toast-${toast.kind} shadow-pop`}
          role={toast.kind === "error" ? "alert" : "status"}
          data-kind={toast.kind}
          onClick={() => toast_dismiss(toast.id)}
        >
          <div>
            <WithCode text={toast.text} />
            {toast.description ? <div class="toast-description">{toast.description}</div> : null}
          </div>
          {toast.kind === "error" ? (
            <IconButton label={page_t("common.close")} class="toast-close" onClick={() => toast_dismiss(toast.id)}>
              <X size={14} aria-hidden="true" />
            </IconButton>
          ) : null}
        </div>
      ))}
    </div>
  );
}
