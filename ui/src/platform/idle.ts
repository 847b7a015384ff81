// Work done out of the user's way: once the window is idle, or right after the next frame is on screen.

// Runs `work` once the window is idle (or after two seconds at the latest). The answer takes the wish
// back if it has not run yet.
export function when_idle(work: () => void): () => void {
  if (typeof requestIdleCallback === "function") {
    const handle = requestIdleCallback(work, { timeout: 2000 });
    return () => cancelIdleCallback(handle);
  }
  const timer = setTimeout(work, 500);
  return () => clearTimeout(timer);
}

// Runs `work` in a task of its own right after the next frame is on screen: what the user sees first is
// never held back by it. The answer takes the wish back if it has not run yet.
export function after_paint(work: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(work, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}
