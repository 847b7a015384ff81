// Decorative motion (the orbs' turn, breath and float) rests while the window is idle: hidden, or
// without keyboard, pointer or wheel input for a few seconds. Every repaint of the web view costs CPU,
// and a window left open on the desktop should cost nothing. The root element carries the class "rest"
// while resting; orbs of an agent that is answering keep moving, since work is going on.

export const REST_AFTER_MS = 5000;

const INPUT_EVENTS = ["pointermove", "pointerdown", "keydown", "wheel", "touchstart", "focus"] as const;

export interface RestTarget {
  root: { classList: { toggle(name: string, on: boolean): void } };
  hidden(): boolean;
  listen(event: string, handler: (e?: Event) => void): void;
  set_timer(handler: () => void, ms: number): unknown;
  clear_timer(handle: unknown): void;
}

export function rest_watch(target: RestTarget, after_ms = REST_AFTER_MS): void {
  let timer: unknown = null;
  const set = (on: boolean) => target.root.classList.toggle("rest", on);
  const wake = () => {
    if (target.hidden()) {
      set(true);
      return;
    }
    set(false);
    if (timer !== null) target.clear_timer(timer);
    timer = target.set_timer(() => {
      timer = null;
      set(true);
    }, after_ms);
  };
  // Only the user's own input wakes the motion. The web view sends a pointer move of its own (at the same
  // place) when what is under a resting pointer changes, and the page moves the focus itself (a field
  // focused as a form opens or redraws): neither is input, and either would keep an idle window moving.
  let last_pointer = "";
  const input = (name: string) => (e?: Event) => {
    if (name === "pointermove" && e && "clientX" in e) {
      const at = `${(e as PointerEvent).clientX},${(e as PointerEvent).clientY}`;
      if (at === last_pointer) return;
      last_pointer = at;
    }
    if (name === "focus" && e && e.target !== e.currentTarget) return;
    wake();
  };
  for (const name of INPUT_EVENTS) target.listen(name, input(name));
  target.listen("visibilitychange", wake);
  // The window losing the focus rests it; a field losing it (the focus moving on inside) does not.
  target.listen("blur", (e?: Event) => {
    if (e && e.target !== e.currentTarget) return;
    set(true);
  });
  wake();
}

export function rest_init(): void {
  rest_watch({
    root: document.documentElement,
    hidden: () => document.visibilityState === "hidden",
    listen: (event, handler) => {
      const on = event === "visibilitychange" ? document : window;
      on.addEventListener(event, handler, { passive: true, capture: true });
    },
    set_timer: (handler, ms) => window.setTimeout(handler, ms),
    clear_timer: (handle) => window.clearTimeout(handle as number),
  });
}
