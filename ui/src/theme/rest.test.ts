import { describe, expect, it } from "vitest";
import { rest_watch, type RestTarget } from "./rest";

function fake(hidden = false) {
  const classes = new Set<string>();
  const handlers = new Map<string, (e?: Event) => void>();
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
    fire: (event: string, e?: Partial<PointerEvent>) => handlers.get(event)!(e as Event | undefined),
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

  it("is not woken by what is not input: a pointer move where the pointer already was, a focus the page moved", () => {
    const f = fake();
    rest_watch(f.target);
    const win = {};
    f.fire("pointermove", { clientX: 10, clientY: 20 });
    f.elapse();
    expect(f.resting()).toBe(true);
    const cases: [string, Record<string, unknown>, boolean][] = [
      ["pointermove", { clientX: 10, clientY: 20 }, true],
      ["focus", { target: {}, currentTarget: win }, true],
      ["pointermove", { clientX: 11, clientY: 20 }, false],
      ["focus", { target: win, currentTarget: win }, false],
      // The focus moving from one field to the next keeps the window awake.
      ["blur", { target: {}, currentTarget: win }, false],
    ];
    for (const [event, e, resting] of cases) {
      if (event !== "blur") f.elapse();
      f.fire(event, e as Partial<PointerEvent>);
      expect(f.resting(), `${event} ${JSON.stringify(e)}`).toBe(resting);
    }
  });
});
