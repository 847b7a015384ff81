// The frame of every dialog: a dimmed full-window layer with a centred box, a serif title and a close
// button. Escape or a press on the layer outside the box closes it. The focus moves into the box when
// it opens (to its first field), Tab and Shift+Tab go round inside it (the WAI-ARIA modal dialog pattern), and the control
// that had the focus before gets it back when the dialog closes.
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { X } from "./icons";
import { IconButton } from "./Button";
import { useI18n } from "../i18n/provider";

const FIELDS = 'input:not([disabled]):not([type=hidden]), textarea:not([disabled]), select:not([disabled])';
const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function DialogFrame({ title, onClose, children }: { title: ComponentChildren; onClose: () => void; children?: ComponentChildren }) {
  const { t } = useI18n();
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    // The first field to fill in, else the first control of the body; the close button of the head only
    // when the box has nothing else.
    const field = box.current?.querySelector<HTMLElement>(FIELDS);
    const control = [...(box.current?.querySelectorAll<HTMLElement>(FOCUSABLE) ?? [])].find((e) => !e.closest(".dialog-head"));
    (field ?? control ?? box.current?.querySelector<HTMLElement>(FOCUSABLE) ?? box.current)?.focus();
    return () => {
      if (before && before.isConnected) before.focus();
    };
  }, []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented) {
        e.preventDefault();
        onClose();
      } else if (e.key === "Tab" && box.current) {
        const inside = [...box.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
        if (inside.length === 0) return;
        const at = inside.indexOf(document.activeElement as HTMLElement);
        const wrap = e.shiftKey ? at <= 0 : at === inside.length - 1;
        if (wrap || at < 0) {
          e.preventDefault();
          inside[e.shiftKey ? inside.length - 1 : 0].focus();
        }
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  return (
    <div
      class="dialog-layer"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div ref={box} tabIndex={-1} class="dialog-box shadow-pop" role="dialog" aria-modal="true" aria-label={typeof title === "string" ? title : undefined}>
        <div class="dialog-head">
          <h2 class="dialog-title">{title}</h2>
          <IconButton label={t("common.close")} onClick={onClose}>
            <X size={18} />
          </IconButton>
        </div>
        {children}
      </div>
    </div>
  );
}
