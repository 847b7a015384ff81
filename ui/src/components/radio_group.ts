// A group of radio buttons is one Tab stop: the chosen radio (or the first, while none is chosen) takes
// the focus, and the arrow keys, Home and End move it and choose as they go.

export function radio_tab_index(checked: boolean, index: number, anyChecked: boolean): number {
  return checked || (!anyChecked && index === 0) ? 0 : -1;
}

const STEPS: Record<string, number> = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

// For the group's onKeyDown: moves to the next or previous enabled radio and clicks it.
export function radio_keys(e: KeyboardEvent) {
  const group = e.currentTarget as HTMLElement;
  const radios = [...group.querySelectorAll<HTMLElement>("[role=radio]")].filter((r) => !(r as HTMLButtonElement).disabled);
  const at = radios.indexOf(document.activeElement as HTMLElement);
  if (at < 0 || radios.length === 0) return;
  let next: number;
  if (e.key in STEPS) next = (at + STEPS[e.key] + radios.length) % radios.length;
  else if (e.key === "Home") next = 0;
  else if (e.key === "End") next = radios.length - 1;
  else return;
  e.preventDefault();
  radios[next].focus();
  radios[next].click();
}
