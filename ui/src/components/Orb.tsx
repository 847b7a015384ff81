// The agent orb: a clipped circle with a slowly turning, blurred conic gradient of the agent's three
// colour stops, a highlight, and a breath whose pace comes from the agent's name. A live orb (its agent
// is answering) breathes and turns, faster, for as long as it answers. Nothing else moves without end: an
// orb at rest is still, and a large one (the empty conversation's, the editor's) breathes and turns a few
// rounds when it is shown and then rests, so that a screen where nothing happens costs no drawing. Nothing
// moves when the system asks for reduced motion, and only live orbs move while the window rests
// (theme/rest.ts).
import { memo } from "./memo";
import type { JSX } from "preact";
import { LIVE_BREATHE_S, LIVE_TURN_S, ORB_SIZES, breathe_seconds, orb_stops, type OrbSize } from "../agents/orb";
import { orb_layer_geometry, orb_picture } from "./orb_paint";
import "./orb.css";

// The picture of the turning layer for an agent colour at one size (null where its colours cannot be read).
export function orb_layer_picture(color: string | null | undefined, size: OrbSize): string | null {
  const { px, blur } = orb_layer_geometry(size);
  return orb_picture(orb_stops(color), px, blur);
}

// Kept once drawn: an orb depends only on its plain props, and the rows, panels and composer around a
// conversation that are drawn again on a switch mostly show the same orbs.
export const Orb = memo(function Orb({
  color,
  name,
  size,
  live = false,
  still = false,
  float = false,
  label,
}: {
  color: string | null | undefined;
  name: string;
  size: OrbSize;
  live?: boolean;
  // A large orb that stays still until its agent answers (the details panel's), instead of settling.
  still?: boolean;
  float?: boolean;
  label?: string;
}) {
  const px = ORB_SIZES[size];
  const [a, b, c] = orb_stops(color);
  const hero = px >= ORB_SIZES.hero;
  const breathe = live ? LIVE_BREATHE_S : breathe_seconds(name);
  const turn = live ? LIVE_TURN_S : hero ? 24 : 18;
  const settling = !live && !still && hero;
  const style = {
    width: `${px}px`,
    height: `${px}px`,
    "--orb-breathe": `${breathe}s`,
    "--orb-turn": `${turn}s`,
  } as JSX.CSSProperties;
  const { blur } = orb_layer_geometry(size);
  // Painted on the orb's first draw (a few hundred pixels, see orb_paint.ts), so that the first frame
  // shows the finished picture instead of blurring the gradient in the web view, which costs far more.
  const picture = orb_layer_picture(color, size);
  const paint = (
    picture
      ? { backgroundImage: `url(${picture})`, backgroundSize: "100% 100%" }
      : { background: `conic-gradient(from 0deg, ${a}, ${b}, ${c}, ${b}, ${a})`, filter: `blur(${blur}px)` }
  ) as JSX.CSSProperties;
  const orb = (
    <span class={`orb ${live ? "orb-live" : settling ? "orb-settling" : "orb-still"}`} style={style} role={label ? "img" : undefined} aria-label={label} aria-hidden={label ? undefined : true}>
      <span class="orb-layer orb-paint" style={paint} />
    </span>
  );
  return float ? <span class="orb-float">{orb}</span> : orb;
});

// The plain grey disc that stands for an agent that no longer exists.
export function GoneOrb({ size }: { size: OrbSize }) {
  const px = ORB_SIZES[size];
  return <span class="orb-gone" style={{ width: `${px}px`, height: `${px}px` }} aria-hidden="true" />;
}
