// A component drawn again only when its props change: each prop compared with the last drawing's, or the
// pair judged by `same` when given. Written on Preact's own components: the library's React-compatibility
// layer has the same helper, but importing that layer installs hooks that copy and rewrite the props of
// every element drawn, for as long as the page lives, which the interface has no use for.
import { createElement, type Component, type FunctionComponent } from "preact";

function props_differ(before: object, after: object): boolean {
  for (const name in before) if (!(name in after)) return true;
  for (const name in after) if ((before as Record<string, unknown>)[name] !== (after as Record<string, unknown>)[name]) return true;
  return false;
}

export function memo<P extends object>(
  draw: FunctionComponent<P>,
  same?: (before: Readonly<P>, after: Readonly<P>) => boolean,
): FunctionComponent<P> {
  function should_update(this: Component<P>, next: P): boolean {
    return same ? !same(this.props, next) : props_differ(this.props, next);
  }
  // Preact runs a function component as the render of a component instance: `this` is that instance,
  // which asks `shouldComponentUpdate` before every later drawing.
  function Kept(this: Component<P>, props: P) {
    this.shouldComponentUpdate = should_update;
    return createElement(draw, props);
  }
  Kept.displayName = `Memo(${draw.displayName || draw.name})`;
  return Kept as FunctionComponent<P>;
}
