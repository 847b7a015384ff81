// A labelled control with an optional hint, and the select.
import type { ComponentChildren, JSX } from "preact";
import { ChevronDown } from "./icons";
import { chars_clip } from "../format/format";

export function Field({ label, hint, children }: { label: ComponentChildren; hint?: ComponentChildren; children: ComponentChildren }) {
  return (
    <label class="field">
      <span class="field-label">{label}</span>
      {children}
      {hint ? <span class="field-hint">{hint}</span> : null}
    </label>
  );
}

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

type SelectProps = Omit<JSX.HTMLAttributes<HTMLSelectElement>, "onChange" | "value"> & {
  value: string;
  options: SelectOption[];
  onChange: (value: string) => void;
};

export function Select({ value, options, onChange, class: extra, ...rest }: SelectProps) {
  return (
    <span class="select">
      <select
        class={`input ${extra ?? ""}`}
        value={value}
        onChange={(e) => {
          // The drop-down shows `value` until its owner changes it: a choice that is refused (a failed
          // save) must not stay on screen as if it had been taken.
          const select = e.currentTarget as HTMLSelectElement;
          const chosen = select.value;
          select.value = value;
          onChange(chosen);
        }}
        {...rest}
      >
        {options.map((o) => (
          <option key={o.value} value={o.value} disabled={o.disabled}>
            {o.label}
          </option>
        ))}
      </select>
      <ChevronDown class="select-chevron" size={16} aria-hidden="true" />
    </span>
  );
}

// The text of an input or text area cut to `max` characters (code points, as the back end counts them);
// the element is set to the cut text, since a state that does not change would leave it showing more.
export function input_text(e: Event, max: number): string {
  const el = e.currentTarget as HTMLInputElement | HTMLTextAreaElement;
  const text = chars_clip(el.value, max);
  if (text !== el.value) el.value = text;
  return text;
}
