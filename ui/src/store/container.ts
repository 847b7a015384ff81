// A small shared-state container: one state object, shallow-merge updates, subscribers told after each
// update, and a hook that redraws a component only when its selected value changes by identity.
import { useEffect, useReducer, useState } from "preact/hooks";

export interface Container<T> {
  get(): T;
  set(update: Partial<T> | ((state: T) => Partial<T>)): void;
  subscribe(listener: () => void): () => void;
}

export function create_container<T extends object>(initial: T): Container<T> {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    set(update) {
      const partial = typeof update === "function" ? update(state) : update;
      state = { ...state, ...partial };
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

// What a component's selection keeps between its drawings. It is made on the first drawing; a later
// drawing only records the caller's selector and its value, so that a screen drawn again (a
// conversation switch draws the header, the composer and the details panel again, dozens of
// selections) leaves no hook closures and dependency lists behind for the collector.
interface Selection<T, S> {
  container: Container<T> | null;
  deps: unknown[];
  selector: (state: T) => S;
  selected: S;
  redraw: (n: number) => void;
  subscribe: () => () => void;
}

const bump = (n: number) => n + 1;
const new_selection = () => ({ container: null, deps: [] }) as unknown as Selection<unknown, unknown>;

export function useSelector<T, S>(container: Container<T>, selector: (state: T) => S): S {
  const [, redraw] = useReducer(bump, 0);
  const [kept] = useState(new_selection) as unknown as [Selection<T, S>];
  const selected = selector(container.get());
  kept.selector = selector;
  kept.selected = selected;
  if (kept.container !== container) {
    kept.container = container;
    kept.deps = [container];
    kept.redraw = redraw;
    kept.subscribe = () => {
      const check = () => {
        if (!Object.is(kept.selector(container.get()), kept.selected)) kept.redraw(0);
      };
      const unsubscribe = container.subscribe(check);
      check(); // an update between drawing and subscribing is not lost
      return unsubscribe;
    };
  }
  useEffect(kept.subscribe, kept.deps);
  return selected;
}
