// Window drag regions: a press of the primary button on a marked area (not on a control inside it)
// moves the window, a double click toggles maximised. The host's window permissions grant both.
import { api } from "../bridge/commands";

const CONTROLS = "button, a, input, textarea, select, [role='button'], [contenteditable='true']";

function on_control(event: MouseEvent): boolean {
  const target = event.target as Element | null;
  return !!target?.closest?.(CONTROLS);
}

export function drag_region_handlers() {
  return {
    onMouseDown(event: MouseEvent) {
      if (event.button !== 0 || event.detail > 1 || on_control(event)) return;
      api.startDragging().catch(() => {});
    },
    onDblClick(event: MouseEvent) {
      if (on_control(event)) return;
      api.toggleMaximize().catch(() => {});
    },
  };
}
