// A button that opens a list to pick one row from: the listbox pattern of the WAI-ARIA Authoring
// Practices. The button has aria-haspopup, aria-expanded and aria-controls; the open list takes the
// focus and marks its highlighted row with aria-activedescendant. Enter, Space or an arrow on the
// button opens the list; arrows, Home and End move; Enter or Space picks; Escape closes and gives the
// focus back to the button; Tab or a mouse press outside closes it.
import type { ComponentChildren, JSX } from "preact";
import { useEffect, useId, useLayoutEffect, useRef, useState } from "preact/hooks";
import { list_key, open_key } from "./listbox";

export interface DropRow {
  key: string;
  selected: boolean;
  content: ComponentChildren;
}

export function DropList({
  label,
  rows,
  onPick,
  button,
  buttonClass = "picker-btn",
  buttonProps,
  listClass = "picker-list shadow-pop",
}: {
  label: string;
  rows: DropRow[];
  onPick: (index: number) => void;
  button: ComponentChildren;
  buttonClass?: string;
  buttonProps?: JSX.HTMLAttributes<HTMLButtonElement> & Record<string, unknown>;
  listClass?: string;
}) {
  const [active, setActive] = useState<number | null>(null);
  const open = active !== null;
  const box = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const id = useId();
  const chosen = rows.findIndex((r) => r.selected);

  const close = (refocus: boolean) => {
    setActive(null);
    if (refocus) trigger.current?.focus();
  };
  const pick = (index: number) => {
    close(true);
    onPick(index);
  };

  // The list takes the focus as soon as it is in the page, before any further key can arrive.
  useLayoutEffect(() => {
    if (open) list.current?.focus();
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setActive(null);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open]);

  useEffect(() => {
    if (active !== null) list.current?.querySelector(`[data-row="${active}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [active]);

  const onButtonKey = (e: KeyboardEvent) => {
    if (open) return;
    const at = open_key(e.key, chosen, rows.length);
    if (at === null) return;
    e.preventDefault();
    setActive(at);
  };
  const onListKey = (e: KeyboardEvent) => {
    const action = list_key(e.key, active ?? 0, rows.length);
    if (action.kind === "none") return;
    // Tab moves on by itself; every other handled key stops here, so Escape does not close a dialog behind.
    if (action.kind !== "close" || action.refocus) {
      e.preventDefault();
      e.stopPropagation();
    }
    if (action.kind === "move") setActive(action.index);
    else if (action.kind === "pick") pick(action.index);
    else close(action.refocus);
  };

  return (
    <div class="picker" ref={box}>
      <button
        ref={trigger}
        type="button"
        class={buttonClass}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? id : undefined}
        {...buttonProps}
        onClick={() => (open ? close(false) : setActive(chosen >= 0 ? chosen : 0))}
        onKeyDown={onButtonKey}
      >
        {button}
      </button>
      {open ? (
        <ul
          ref={list}
          id={id}
          class={listClass}
          role="listbox"
          aria-label={label}
          tabIndex={-1}
          aria-activedescendant={rows.length > 0 ? `${id}-${active}` : undefined}
          onKeyDown={onListKey}
        >
          {rows.map((row, i) => (
            <li
              key={row.key}
              id={`${id}-${i}`}
              data-row={i}
              role="option"
              aria-selected={row.selected}
              class={`picker-row ${i === active ? "picker-row-active" : ""}`}
              onMouseMove={() => i !== active && setActive(i)}
              onClick={() => pick(i)}
            >
              {row.content}
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
