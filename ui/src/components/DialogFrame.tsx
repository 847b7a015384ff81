// The frame of every dialog: a dimmed full-window layer with a centred box, a serif title and a close
// button. Escape or a press on the layer outside the box closes it.
import type { ComponentChildren } from "preact";
import { useEffect } from "preact/hooks";
import { X } from "lucide-preact";
import { IconButton } from "./Button";
import { useI18n } from "../i18n/provider";

export function DialogFrame({ title, onClose, children }: { title: ComponentChildren; onClose: () => void; children?: ComponentChildren }) {
  const { t } = useI18n();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented) {
        e.preventDefault();
        onClose();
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
      <div class="dialog-box shadow-pop" role="dialog" aria-modal="true" aria-label={typeof title === "string" ? title : undefined}>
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
