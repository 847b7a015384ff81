// Checks of what a user sees, run inside the page: visible texts that overlap one another, texts cut
// off without an ellipsis, and the accessibility rules of axe-core (WCAG 2.2 A and AA: contrast,
// names, roles). Each returns a list of findings, empty when the screen is sound.
import type { Page } from "playwright-core";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const AXE = require.resolve("axe-core/axe.min.js");

export interface TextBox {
  text: string;
  path: string;
}

// Pairs of visible text runs whose boxes overlap, and texts cut by a box that clips them without an
// ellipsis. A text inside a scrolling box counts only where the box shows it.
export function text_findings(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const findings: string[] = [];
    const describe = (el: Element) => {
      const parts: string[] = [];
      for (let e: Element | null = el; e && parts.length < 3; e = e.parentElement) {
        parts.unshift(e.tagName.toLowerCase() + (e.classList.length ? "." + [...e.classList].join(".") : ""));
      }
      return parts.join(" > ");
    };
    const intersect = (a: DOMRect, b: DOMRect) => {
      const left = Math.max(a.left, b.left);
      const top = Math.max(a.top, b.top);
      const right = Math.min(a.right, b.right);
      const bottom = Math.min(a.bottom, b.bottom);
      return right > left && bottom > top ? new DOMRect(left, top, right - left, bottom - top) : null;
    };
    // Each run keeps its line boxes too: a text that wraps around an inline element (a code word in a
    // sentence) has a bounding box that covers that element, while its lines do not.
    const runs: { el: Element; rect: DOMRect; lines: DOMRect[]; text: string }[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = (node.textContent ?? "").trim();
      const el = node.parentElement;
      if (!text || !el) continue;
      const style = getComputedStyle(el);
      if (style.visibility !== "visible" || Number(style.opacity) === 0 || el.closest("[aria-hidden=true], .sr-only, svg, style, script")) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      let rect: DOMRect | null = range.getBoundingClientRect();
      // A text squeezed to nothing by its row: shortened past the point of showing any of it.
      const own = el.getBoundingClientRect();
      if (style.display !== "none" && own.height >= 1 && own.width < 8 && style.overflowX !== "visible") {
        findings.push(`collapsed: "${text.slice(0, 40)}" in ${describe(el)}`);
        continue;
      }
      if (rect.width < 1 || rect.height < 1) continue;
      const full = rect;
      // Clip by every box that clips its content; note a cut where a non-scrolling box hides part of it.
      for (let a: Element | null = el; a && rect; a = a.parentElement) {
        const s = getComputedStyle(a);
        const clips_x = s.overflowX !== "visible";
        const clips_y = s.overflowY !== "visible";
        if (!clips_x && !clips_y) continue;
        const box = a.getBoundingClientRect();
        const inner = new DOMRect(box.left + a.clientLeft, box.top + a.clientTop, a.clientWidth || box.width, a.clientHeight || box.height);
        const scrolls = /auto|scroll/.test(s.overflowX + s.overflowY);
        const cut_x = clips_x && (full.left < inner.left - 1 || full.right > inner.right + 1);
        const cut_y = clips_y && (full.top < inner.top - 1 || full.bottom > inner.bottom + 1);
        const ellipsis = getComputedStyle(el).textOverflow === "ellipsis" || s.textOverflow === "ellipsis" || s.webkitLineClamp !== "none" || getComputedStyle(el).webkitLineClamp !== "none";
        if (!scrolls && (cut_x || cut_y) && !ellipsis && rect === full) findings.push(`cut: "${text.slice(0, 40)}" in ${describe(el)}`);
        rect = intersect(rect, inner);
      }
      if (rect) rect = intersect(rect, new DOMRect(0, 0, innerWidth, innerHeight));
      if (rect && rect.width >= 2 && rect.height >= 2) {
        const shown = rect;
        const lines = [...range.getClientRects()].map((line) => intersect(line, shown)).filter((line): line is DOMRect => line !== null);
        runs.push({ el, rect, lines, text });
      }
    }
    // Icon buttons (no text of their own) must not sit on a text either.
    for (const button of document.querySelectorAll("button, [role=button]")) {
      if ((button.textContent ?? "").trim() !== "") continue;
      const style = getComputedStyle(button);
      if (style.visibility !== "visible" || Number(style.opacity) < 0.5) continue;
      const box = button.getBoundingClientRect();
      if (box.width < 1 || box.height < 1) continue;
      for (const run of runs) {
        const o = intersect(run.rect, box);
        if (o && o.width > 2 && o.height > 2 && !button.contains(run.el)) findings.push(`covered: "${run.text.slice(0, 30)}" (${describe(run.el)}) under ${describe(button)}`);
      }
    }
    for (let i = 0; i < runs.length; i++) {
      for (let j = i + 1; j < runs.length; j++) {
        const a = runs[i];
        const b = runs[j];
        if (a.el === b.el) continue;
        const o = a.lines.some((la) => b.lines.some((lb) => {
          const x = intersect(la, lb);
          return x !== null && x.width > 2 && x.height > 2;
        }));
        if (o) {
          findings.push(`overlap: "${a.text.slice(0, 30)}" (${describe(a.el)}) and "${b.text.slice(0, 30)}" (${describe(b.el)})`);
        }
      }
    }
    return findings;
  });
}

// The WCAG 2.2 A and AA violations axe-core finds, and headings that skip a level, one line per rule and
// element.
export async function axe_findings(page: Page): Promise<string[]> {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ path: AXE });
  const violations: { id: string; nodes: { target: string[]; failureSummary: string }[] }[] = await page.evaluate(async () => {
    const axe = (window as any).axe;
    const result = await axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"] }, resultTypes: ["violations"] });
    const headings = await axe.run(document, { runOnly: { type: "rule", values: ["heading-order"] }, resultTypes: ["violations"] });
    return [...result.violations, ...headings.violations].map((v: any) => ({ id: v.id, nodes: v.nodes.map((n: any) => ({ target: n.target, failureSummary: n.failureSummary })) }));
  });
  return violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(" ")} — ${n.failureSummary.replace(/\s+/g, " ").slice(0, 200)}`));
}
