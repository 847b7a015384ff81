// Work that only the first use would otherwise pay, done out of the user's way instead: the monospace
// face (code, paths, tool names) is not on the first screen, so it loads once the window is idle instead
// of when the first conversation with code opens; the orb pictures of the conversation screen are
// painted for every agent right after the agents are first on screen (waiting for the window to be idle
// left them to the first conversation opened within half a second, whose details panel then painted
// them); and the conversation's own code and styles get their first run (views/chat/Conversation.tsx).
import type { OrbSize } from "../agents/orb";
import { orb_layer_picture } from "../components/Orb";
import { after_paint, when_idle } from "../platform/idle";

const LATER_FACES = ['1em "Geist Mono Var"', 'bold 1em "Geist Mono Var"'];

export function warm_up(): void {
  if (typeof document === "undefined" || !document.fonts?.load) return;
  when_idle(() => {
    for (const face of LATER_FACES) document.fonts.load(face).catch(() => {});
  });
}

// Speaker and working lines, session rows, the composer, the agent strip and the details panel.
const CONVERSATION_ORB_SIZES: readonly OrbSize[] = ["xs", "sm", "row", "md", "lg"];

export function warm_up_orbs(colors: readonly (string | null | undefined)[]): void {
  if (typeof document === "undefined" || colors.length === 0) return;
  after_paint(() => {
    for (const color of colors) for (const size of CONVERSATION_ORB_SIZES) orb_layer_picture(color, size);
  });
}
