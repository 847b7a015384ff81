// A small turning ring for work in progress.
import { LoaderCircle } from "lucide-preact";

export function Spinner({ size = 14, label }: { size?: number; label?: string }) {
  return (
    <span class="spinner" role={label ? "img" : undefined} aria-label={label}>
      <LoaderCircle size={size} aria-hidden="true" />
    </span>
  );
}
