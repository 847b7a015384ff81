// A value shown beside a busy part of the screen, following its source at most once every `gapMs` and
// never in the same update as it. The web view paints without a GPU: when two separately contained parts
// of the page change in one frame (the conversation and the details panel beside it), it lays out and
// repaints the whole window instead of the two small areas. A side panel a moment behind a live run looks
// the same, and each frame then changes one part. A new `key` (another session) shows its value at once.
import { useEffect, useReducer, useRef } from "preact/hooks";

const bump = (n: number) => n + 1;

export function useSpaced<T>(value: T, gapMs: number, key: unknown): T {
  const [, redraw] = useReducer(bump, 0);
  // What is shown, and for which key. Another key takes its value in the drawing that brings it, so
  // that opening another session draws the panel once, not once more for the spaced values.
  const shown = useRef<{ key: unknown; value: T } | null>(null);
  if (shown.current === null || !Object.is(shown.current.key, key)) shown.current = { key, value };
  const now = shown.current;
  const next = useRef(0); // the earliest time of the next change
  useEffect(() => {
    if (Object.is(now.value, value)) return;
    const timer = setTimeout(() => {
      next.current = Date.now() + gapMs;
      shown.current = { key, value };
      redraw(0);
    }, Math.max(0, next.current - Date.now()));
    return () => clearTimeout(timer);
  }, [value, now, key, gapMs]);
  return now.value;
}
