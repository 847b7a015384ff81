// The shared button and icon button.
import type { ComponentChildren, JSX } from "preact";

export type ButtonVariant = "primary" | "ghost" | "outline" | "danger";

type ButtonProps = Omit<JSX.HTMLAttributes<HTMLButtonElement>, "type"> & {
  variant?: ButtonVariant;
  disabled?: boolean;
  children?: ComponentChildren;
};

const VARIANT_CLASS: Record<ButtonVariant, string> = {
  primary: "btn-primary",
  ghost: "btn-ghost",
  outline: "btn-outline pill-ring",
  danger: "btn-danger",
};

export function Button({ variant = "outline", class: extra, children, ...rest }: ButtonProps) {
  return (
    <button type="button" class={`btn ${VARIANT_CLASS[variant]} ${extra ?? ""}`} {...rest}>
      {children}
    </button>
  );
}

type IconButtonProps = Omit<JSX.HTMLAttributes<HTMLButtonElement>, "type" | "title"> & {
  label: string;
  disabled?: boolean;
  children: ComponentChildren;
};

// The label is both the accessible name and the tooltip.
export function IconButton({ label, class: extra, children, ...rest }: IconButtonProps) {
  return (
    <button type="button" class={`icon-btn ${extra ?? ""}`} aria-label={label} title={label} {...rest}>
      {children}
    </button>
  );
}
