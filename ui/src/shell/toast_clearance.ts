// Toasts never cover the work: while an element that must stay usable is shown (the composer with its
// send button), the toast area's bottom edge sits above that element's top edge, however the window is
// sized and however tall the element grows.
import type { RefObject } from "preact";
import { useEffect } from "preact/hooks";

export const TOAST_LIFT = "--toast-lift";

export function useToastClearance(ref: RefObject<HTMLElement>): void {
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const root = document.documentElement;
    const place = () => root.style.setProperty(TOAST_LIFT, `${Math.max(0, Math.round(window.innerHeight - el.getBoundingClientRect().top))}px`);
    place();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(place);
    observer?.observe(el);
    window.addEventListener("resize", place);
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", place);
      root.style.removeProperty(TOAST_LIFT);
    };
  }, []);
}
