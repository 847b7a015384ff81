// Whether a CSS media query matches now, redrawing the component whenever the answer changes.
import { useEffect, useState } from "preact/hooks";

const matches = (query: string) => typeof matchMedia === "function" && matchMedia(query).matches;

export function useMediaQuery(query: string): boolean {
  const [on, setOn] = useState(() => matches(query));
  useEffect(() => {
    if (typeof matchMedia !== "function") return;
    const list = matchMedia(query);
    const update = () => setOn(list.matches);
    update();
    list.addEventListener("change", update);
    return () => list.removeEventListener("change", update);
  }, [query]);
  return on;
}
