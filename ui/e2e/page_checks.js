// Checks of what a user sees, run inside the page, each answering a list of findings (empty when the
// screen is sound). Loaded into the page as a script: by the browser tests (layout_checks.ts) and by the
// real window's tests (a WebDriver script), so that both look for the same faults.
//
// - texts: visible texts that overlap one another or sit under an icon button, texts cut off without an
//   ellipsis, texts squeezed to nothing.
// - fit: what does not fit the window: an element that scrolls sideways, a title that stands on more than
//   two lines or is cut, a short label or button broken inside a word, a placeholder cut without an
//   ellipsis.
// - axe: the WCAG 2.2 A and AA violations axe-core finds (axe must be loaded first), and headings that
//   skip a level, one line per rule and element.
window.__page_checks = {
  // A text inside a scrolling box counts only where the box shows it.
  texts() {
    const findings = [];
    const describe = (el) => {
      const parts = [];
      for (let e = el; e && parts.length < 3; e = e.parentElement) {
        parts.unshift(e.tagName.toLowerCase() + (e.classList.length ? "." + [...e.classList].join(".") : ""));
      }
      return parts.join(" > ");
    };
    const intersect = (a, b) => {
      const left = Math.max(a.left, b.left);
      const top = Math.max(a.top, b.top);
      const right = Math.min(a.right, b.right);
      const bottom = Math.min(a.bottom, b.bottom);
      return right > left && bottom > top ? new DOMRect(left, top, right - left, bottom - top) : null;
    };
    // Each run keeps its line boxes too: a text that wraps around an inline element (a code word in a
    // sentence) has a bounding box that covers that element, while its lines do not.
    const runs = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = (node.textContent ?? "").trim();
      const el = node.parentElement;
      if (!text || !el) continue;
      const style = getComputedStyle(el);
      if (style.visibility !== "visible" || Number(style.opacity) === 0 || el.closest("[aria-hidden=true], .sr-only, svg, style, script")) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      let rect = range.getBoundingClientRect();
      // A text squeezed to nothing by its row: shortened past the point of showing any of it.
      const own = el.getBoundingClientRect();
      if (style.display !== "none" && own.height >= 1 && own.width < 8 && style.overflowX !== "visible") {
        findings.push(`collapsed: "${text.slice(0, 40)}" in ${describe(el)}`);
        continue;
      }
      if (rect.width < 1 || rect.height < 1) continue;
      const full = rect;
      // Clip by every box that clips its content; note a cut where a non-scrolling box hides part of it.
      for (let a = el; a && rect; a = a.parentElement) {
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
        const lines = [...range.getClientRects()].map((line) => intersect(line, shown)).filter((line) => line !== null);
        runs.push({ el, rect, lines, text });
      }
    }
    // Under an open modal dialog the page lies behind its backdrop: a text there does not compete with the
    // dialog's own texts and buttons, so only pairs on the same side of the dialog are compared.
    const modal = [...document.querySelectorAll("[role=dialog][aria-modal=true]")].find((d) => d.checkVisibility());
    const apart = (x, y) => modal !== undefined && modal.contains(x) !== modal.contains(y);
    // Icon buttons (no text of their own) must not sit on a text either.
    for (const button of document.querySelectorAll("button, [role=button]")) {
      if ((button.textContent ?? "").trim() !== "") continue;
      const style = getComputedStyle(button);
      if (style.visibility !== "visible" || Number(style.opacity) < 0.5) continue;
      const box = button.getBoundingClientRect();
      if (box.width < 1 || box.height < 1) continue;
      for (const run of runs) {
        const o = intersect(run.rect, box);
        if (o && o.width > 2 && o.height > 2 && !button.contains(run.el) && !apart(button, run.el)) findings.push(`covered: "${run.text.slice(0, 30)}" (${describe(run.el)}) under ${describe(button)}`);
      }
    }
    for (let i = 0; i < runs.length; i++) {
      for (let j = i + 1; j < runs.length; j++) {
        const a = runs[i];
        const b = runs[j];
        if (a.el === b.el || apart(a.el, b.el)) continue;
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
  },

  fit() {
    const found = [];
    const name = (el) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\s+/).join(".") : ""} "${(el.textContent ?? "").trim().slice(0, 30)}"`;
    if (document.documentElement.scrollWidth > window.innerWidth) found.push("the page scrolls sideways");
    for (const el of document.querySelectorAll("body *")) {
      if (!el.checkVisibility()) continue;
      const style = getComputedStyle(el);
      if ((style.overflowX === "auto" || style.overflowX === "scroll") && el.scrollWidth > el.clientWidth + 1) found.push(`scrolls sideways: ${name(el)}`);
    }
    for (const el of document.querySelectorAll("h1, h2, h3, [data-testid=agent-save], button")) {
      if (!el.checkVisibility() || !el.textContent?.trim()) continue;
      const style = getComputedStyle(el);
      const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.25;
      const range = document.createRange();
      range.selectNodeContents(el);
      const height = range.getBoundingClientRect().height;
      if (el.tagName !== "BUTTON" && height > line * 2.5) found.push(`title on ${Math.round(height / line)} lines: ${name(el)}`);
      if (el.scrollWidth > el.clientWidth + 1 && style.textOverflow !== "ellipsis") found.push(`cut: ${name(el)}`);
    }
    for (const el of document.querySelectorAll(".rail-label, .window-option, .btn, .segment")) {
      if (!el.checkVisibility()) continue;
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const text = node.textContent ?? "";
        for (const word of text.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(node, word.index);
          range.setEnd(node, word.index + word[0].length);
          const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
          if (tops.size > 1) found.push(`broken inside a word: ${name(el)}`);
        }
      }
      if (el.matches(".window-option") && el.getBoundingClientRect().height > parseFloat(getComputedStyle(el).fontSize) * 2.2) found.push(`wraps: ${name(el)}`);
    }
    const canvas = document.createElement("canvas").getContext("2d");
    for (const field of document.querySelectorAll("input[placeholder]")) {
      if (!field.checkVisibility() || field.value) continue;
      const style = getComputedStyle(field);
      canvas.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const room = field.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      if (canvas.measureText(field.placeholder).width > room + 1 && style.textOverflow !== "ellipsis") found.push(`placeholder cut: ${field.placeholder}`);
    }
    return found;
  },

  async axe() {
    const axe = window.axe;
    const result = await axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"] }, resultTypes: ["violations"] });
    const headings = await axe.run(document, { runOnly: { type: "rule", values: ["heading-order"] }, resultTypes: ["violations"] });
    return [...result.violations, ...headings.violations].flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(" ")} — ${n.failureSummary.replace(/\s+/g, " ").slice(0, 200)}`));
  },
};
