// Section panels, badges and the page header.
import type { ComponentChildren } from "preact";

export function Panel({ title, intro, children, class: extra }: { title?: ComponentChildren; intro?: ComponentChildren; children?: ComponentChildren; class?: string }) {
  return (
    <section class={`panel ${extra ?? ""}`}>
      {title ? <h2 class="panel-title">{title}</h2> : null}
      {intro ? <p class="panel-intro">{intro}</p> : null}
      {children}
    </section>
  );
}

export type BadgeTone = "neutral" | "accent" | "warn" | "ok" | "danger";

export function Badge({ tone = "neutral", children }: { tone?: BadgeTone; children: ComponentChildren }) {
  return <span class={`badge badge-${tone}`}>{children}</span>;
}

export function PageHeader({ title, intro, action }: { title: ComponentChildren; intro?: ComponentChildren; action?: ComponentChildren }) {
  return (
    <header class="page-header">
      <div>
        <h1 class="page-title">{title}</h1>
        {intro ? <p class="page-intro">{intro}</p> : null}
      </div>
      {action ? <div>{action}</div> : null}
    </header>
  );
}
