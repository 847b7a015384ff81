// The agent orb's palette and pace. Each agent is drawn as a softly turning gradient disc in its colour;
// its breathing period comes from a hash of its name, so every agent keeps its own rhythm.

export interface OrbColor {
  id: string;
  stops: [string, string, string];
}

// In the order the editor shows them; names come from the catalogue's `orb` section.
export const ORB_COLORS: readonly OrbColor[] = [
  { id: "indigo", stops: ["#2F4A5A", "#6F8C9C", "#BFCCD4"] },
  { id: "teal", stops: ["#4F6B5E", "#8FA89A", "#CFD8D1"] },
  { id: "amber", stops: ["#7E4F40", "#B98C79", "#E2CFC5"] },
  { id: "violet", stops: ["#4A3B57", "#8A7899", "#D2C8DB"] },
  { id: "emerald", stops: ["#454D33", "#868C6C", "#CFD1BF"] },
  { id: "rose", stops: ["#653C47", "#A37A84", "#DDC9CE"] },
  { id: "slate", stops: ["#1F2126", "#474B53", "#7E8189"] },
  { id: "sky", stops: ["#5E5750", "#9C948B", "#D6D0C8"] },
];

// The order new agents take their colours in (the back end's palette order).
const NEW_AGENT_COLORS = ["indigo", "teal", "rose", "amber", "violet", "sky", "emerald", "slate"];

export const ORB_SIZES = { xs: 22, sm: 24, row: 30, md: 42, lg: 68, hero: 112, xl: 144 } as const;
export type OrbSize = keyof typeof ORB_SIZES;

// A colour outside the palette is drawn with indigo's stops.
export function orb_stops(color: string | null | undefined): [string, string, string] {
  return (ORB_COLORS.find((c) => c.id === color) ?? ORB_COLORS[0]).stops;
}

export function new_agent_color(existing: number): string {
  return NEW_AGENT_COLORS[((existing % 8) + 8) % 8];
}

// 32-bit unsigned hash over the first UTF-16 unit of each code point.
export function name_hash(name: string): number {
  let h = 0;
  for (const ch of name) h = (h * 31 + ch.charCodeAt(0)) >>> 0;
  return h;
}

export const LIVE_BREATHE_S = 3.2;
export const LIVE_TURN_S = 6;

// Seconds per breath of an orb that is not live: between 8.0 and 11.0.
export function breathe_seconds(name: string): number {
  return 8 + (name_hash(name) % 31) / 10;
}
