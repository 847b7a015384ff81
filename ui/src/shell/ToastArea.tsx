// The one toast area, at the bottom right, in the light or dark style of the theme.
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
        </div>
      ))}
    </div>
  );
}
