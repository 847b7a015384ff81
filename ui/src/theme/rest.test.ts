import { describe, expect, it } from "vitest";
import { rest_watch, type RestTarget } from "./rest";

function fake(hidden = false) {
  const classes = new Set<string>();
  const handlers = new Map<string, () => void>();
  let timer: { fn: () => void } | null = null;
  const state = { hidden };
  const target: RestTarget = {
    root: { classList: { toggle: (name, on) => void (on ? classes.add(name) : classes.delete(name)) } },
    hidden: () => state.hidden,
    listen: (event, handler) => void handlers.set(event, handler),
    set_timer: (fn) => (timer = { fn }),
    clear_timer: (handle) => void (timer === handle ? (timer = null) : null),
  };
  return {
    target,
    state,
    resting: () => classes.has("rest"),
    fire: (event: string) => handlers.get(event)!(),
    elapse: () => {
      const t = timer;
      timer = null;
      t?.fn();
    },
  };
}

describe("rest_watch", () => {
  it("moves on input and rests once the input stops", () => {
    const f = fake();
    rest_watch(f.target);
    expect(f.resting()).toBe(false);
    f.elapse();
    expect(f.resting()).toBe(true);
    f.fire("pointermove");
    expect(f.resting()).toBe(false);
    f.fire("keydown"); // a new input restarts the wait: the earlier timer is gone
    f.elapse();
    expect(f.resting()).toBe(true);
  });

  it("rests at once when the window is hidden or loses the focus", () => {
    const f = fake();
    rest_watch(f.target);
    f.fire("blur");
    expect(f.resting()).toBe(true);
    f.fire("focus");
    expect(f.resting()).toBe(false);
    f.state.hidden = true;
    f.fire("visibilitychange");
    expect(f.resting()).toBe(true);
    f.state.hidden = false;
    f.fire("visibilitychange");
    expect(f.resting()).toBe(false);
  });
});
