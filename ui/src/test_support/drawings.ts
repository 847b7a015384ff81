// Which components were drawn, and how often, while something happened: a test of what a change draws
// again (and what it leaves alone) counts them.
import { options, type VNode } from "preact";

export type Drawings = Map<unknown, number>;

export async function drawings_during(during: () => Promise<void>): Promise<Drawings> {
  const counts: Drawings = new Map();
  const before = options.diffed;
  options.diffed = (vnode: VNode) => {
    if (typeof vnode.type === "function") counts.set(vnode.type, (counts.get(vnode.type) ?? 0) + 1);
    before?.(vnode);
  };
  try {
    await during();
  } finally {
    options.diffed = before;
  }
  return counts;
}

// How often a component not exported by its module was drawn, by its function's name (the test build
// may number a name that its module uses twice: "SessionRow2").
export function drawn_named(drawings: Drawings, name: string): number {
  const named = new RegExp(`^${name}\\d*$`);
  let n = 0;
  for (const [type, count] of drawings) if (named.test((type as { name: string }).name)) n += count;
  return n;
}
