// Work that only the first use of a face would otherwise pay: the monospace face (code, paths, tool
// names) is not on the first screen, so it loads while the window is idle after start instead of when
// the first conversation with code opens.
const LATER_FACES = ['1em "Geist Mono Var"', 'bold 1em "Geist Mono Var"'];

export function warm_up(): void {
  if (typeof document === "undefined" || !document.fonts?.load) return;
  const load = () => {
    for (const face of LATER_FACES) document.fonts.load(face).catch(() => {});
  };
  if (typeof requestIdleCallback === "function") requestIdleCallback(load, { timeout: 2000 });
  else setTimeout(load, 500);
}
