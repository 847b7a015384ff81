// The one toast area, at the bottom right, in the light or dark style of the theme. An error toast stays
// until it is dismissed: by a click on it or by its close button, which the keyboard reaches too.
import { X } from "lucide-preact";
import { IconButton } from "../components/Button";
import { page_t } from "../i18n/current";
import { useSelector } from "../store/container";
import { toasts, toast_dismiss } from "./toasts";

export function ToastArea() {
  const list = useSelector(toasts, (s) => s.list);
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
            {toast.text}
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
