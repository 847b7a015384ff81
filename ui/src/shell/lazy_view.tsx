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
    const Loaded = loaded;
    // Asked for while the screen is first drawn, not once that frame is painted: the chunk is on its way
    // while the rest of the window paints.
    if (!Loaded) void preload().catch(() => {});
    useEffect(() => {
      // Drawn without its screen: drawn again once the chunk is here, even when it came between that
      // drawing and this effect.
      if (Loaded) return;
      let gone = false;
      preload().then(
        () => gone || arrived(1),
        (failure: unknown) => gone || toast_error(failure),
      );
      return () => {
        gone = true;
      };
    }, []);
    return Loaded ? <Loaded {...props} /> : null;
  }
  View.preload = preload;
  return View;
}
