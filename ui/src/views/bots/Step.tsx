// One numbered step of a platform panel: a check mark when done, highlighted when it is the next to do.
import type { ComponentChildren } from "preact";
import { Check } from "../../components/icons";

export function Step({ n, title, done, active, children }: { n: number; title: string; done: boolean; active: boolean; children?: ComponentChildren }) {
  return (
    <li class={`bots-step ${done ? "done" : active ? "active" : ""}`} data-testid={`bots-step-${n}`}>
      <span class="bots-step-mark" aria-hidden="true">
        {done ? <Check size={14} /> : n}
      </span>
      <div class="bots-step-body">
        <div class="bots-step-title">{title}</div>
        {children}
      </div>
    </li>
  );
}
