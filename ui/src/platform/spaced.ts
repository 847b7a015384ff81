// A value shown beside a busy part of the screen, following its source at most once every `gapMs` and
// never in the same update as it. The web view paints without a GPU: when two separately contained parts
// of the page change in one frame (the conversation and the details panel beside it), it lays out and
// repaints the whole window instead of the two small areas. A side panel a moment behind a live run looks
// the same, and each frame then changes one part. A new `key` (another session) shows its value at once.
import { useEffect, useRef, useState } from "preact/hooks";

export function useSpaced<T>(value: T, gapMs: number, key: unknown): T {
  const [shown, setShown] = useState({ key, value });
  const next = useRef(0); // the earliest time of the next change
  const stale = !Object.is(shown.key, key);
  useEffect(() => {
    if (stale) return setShown({ key, value });
    if (Object.is(shown.value, value)) return;
    const timer = setTimeout(() => {
      next.current = Date.now() + gapMs;
      setShown({ key, value });
    }, Math.max(0, next.current - Date.now()));
    return () => clearTimeout(timer);
  }, [value, shown, stale, key, gapMs]);
  return stale ? value : shown.value;
}
