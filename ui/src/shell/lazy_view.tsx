// Screens that are not on the first view come as script chunks of their own, so that the page runs less
// script before it first draws. A lazy view draws nothing until its chunk has arrived (a few milliseconds
// from the embedded files; the panel around it stays as it is), then the screen itself; once arrived, a
// chunk is drawn at once every later time. `preload` fetches and runs a chunk ahead of use.
import type { ComponentType, JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { toast_error } from "./toasts";

export interface LazyView<P> {
  (props: P): JSX.Element | null;
  preload(): Promise<unknown>;
}

export function lazy_view<P extends object>(load: () => Promise<ComponentType<P>>): LazyView<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;
  const preload = () => {
    pending ??= load().then(
      (view) => (loaded = view),
      (failure: unknown) => {
        pending = null; // the next opening asks again
        throw failure;
      },
    );
    return pending;
  };
  function View(props: P) {
    const [, arrived] = useState(0);
    useEffect(() => {
      if (loaded) return;
      let gone = false;
      preload().then(
        () => gone || arrived(1),
        (failure: unknown) => gone || toast_error(failure),
      );
      return () => {
        gone = true;
      };
    }, []);
    const Loaded = loaded;
    return Loaded ? <Loaded {...props} /> : null;
  }
  View.preload = preload;
  return View;
}
