// Section panels, badges and the page header.
import type { ComponentChildren } from "preact";

// `action` sits at the right of the title; `section` names the panel for tests and the window's driver.
export function Panel({
  title,
  intro,
  action,
  section,
  children,
  class: extra,
}: {
  title?: ComponentChildren;
  intro?: ComponentChildren;
  action?: ComponentChildren;
  section?: string;
  children?: ComponentChildren;
  class?: string;
}) {
  const heading = title ? <h2 class="panel-title">{title}</h2> : null;
  return (
    <section class={`panel ${extra ?? ""}`} data-section={section}>
      {action ? (
        <div class="panel-head">
          {heading}
          {action}
        </div>
      ) : (
        heading
      )}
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
