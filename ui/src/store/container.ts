// A small shared-state container: one state object, shallow-merge updates, subscribers told after each
// update, and a hook that redraws a component only when its selected value changes by identity.
import { useEffect, useReducer, useRef } from "preact/hooks";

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

export function useSelector<T, S>(container: Container<T>, selector: (state: T) => S): S {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const selected = selector(container.get());
  const last = useRef(selected);
  last.current = selected;
  const select = useRef(selector);
  select.current = selector;
  useEffect(() => {
    const check = () => {
      if (!Object.is(select.current(container.get()), last.current)) redraw(0);
    };
    const unsubscribe = container.subscribe(check);
    check(); // an update between drawing and subscribing is not lost
    return unsubscribe;
  }, [container]);
  return selected;
}
