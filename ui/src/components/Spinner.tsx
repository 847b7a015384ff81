// A small turning ring for work in progress.
import { line_icon } from "./line_icon";

export function Spinner({ size = 14, label }: { size?: number; label?: string }) {
  return (
    <span class="spinner" role={label ? "img" : undefined} aria-label={label}>
      {line_icon("loader-circle", size)}
    </span>
  );
}
