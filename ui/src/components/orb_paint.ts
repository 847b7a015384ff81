// The orb's turning layer painted once as an image: the conic gradient of its three stops, already
// blurred. Turning and breathing then only move a finished picture, so the web view redraws a few
// hundred pixels a frame instead of blurring the gradient again on every frame. Pictures are kept per
// colour and painted size. The picture is computed here, pixel by pixel, and handed to the web view as an
// uncompressed bitmap: a canvas, its read-back and a PNG encoder cost the first view several times more
// for a picture of a few hundred pixels. A colour this cannot read leaves the caller to its CSS gradient
// and filter.
import { ORB_COLORS, ORB_SIZES, new_agent_color, orb_stops, type OrbSize } from "../agents/orb";

// Kept by `painted_key`: what a picture depends on.
const cache = new Map<string, string | null>();

// The pictures painted when the interface is built (vite.config.ts): those of the first start's form (each
// colour of the palette as a swatch, the first agent's colour large), so that the form's first view shows
// nine orbs without painting one. Keyed by `painted_key`; empty where the build gave none (the build's own
// run of this module).
declare const __ORB_PREPAINTED__: Record<string, string> | undefined;
const prepainted: Record<string, string> = typeof __ORB_PREPAINTED__ === "undefined" ? {} : __ORB_PREPAINTED__;

// What a painted picture depends on: its stops, its side in pixels and its blur there.
const painted_key = (stops: readonly [string, string, string], side: number, sigma: number) => `${stops.join(",")}|${side}|${sigma}`;

// The turning layer of an orb of one size: its width in CSS pixels (40 % beyond each edge of the circle)
// and its blur radius.
export function orb_layer_geometry(size: OrbSize): { px: number; blur: number } {
  const px = ORB_SIZES[size];
  return { px: px * 1.8, blur: px >= ORB_SIZES.hero ? 12 : 6 };
}

// The blur's standard deviation in pixels of the painted picture. The layer is painted at the size where
// its blur is about one pixel wide and the web view's smooth scaling softens it the rest of the way; an
// orb's picture is then a few hundred pixels, cheap enough to paint while the orb is first drawn.
const BLUR_AT_PAINT = 1;

// Pictures whose decoding has begun, one per painted picture (see `decode_early`).
const decoding: HTMLImageElement[] = [];

// A Gaussian-like blur of an RGBA image in place: three box blurs, across then down, whose widths
// together match the standard deviation of a CSS blur(radius). Edges repeat their last pixel.
export function blur_rgba(data: Uint8ClampedArray, width: number, height: number, sigma: number): void {
  if (sigma <= 0 || width === 0 || height === 0) return;
  // Box widths for three passes (the usual construction from the ideal averaging-filter width).
  const ideal = Math.sqrt((12 * sigma * sigma) / 3 + 1);
  let lower = Math.floor(ideal);
  if (lower % 2 === 0) lower--;
  const upper = lower + 2;
  const m = Math.round((12 * sigma * sigma - 3 * lower * lower - 12 * lower - 9) / (-4 * lower - 4));
  const radii = [0, 1, 2].map((i) => ((i < m ? lower : upper) - 1) / 2);
  const scratch = new Float32Array(Math.max(width, height) * 4);
  for (const r of radii) {
    box_pass(data, width, height, r, 4, width * 4, scratch);
    box_pass(data, height, width, r, width * 4, 4, scratch);
  }
}

// One running-sum box blur along `count` pixels `step` bytes apart, for each of `lines` lines `stride` apart.
function box_pass(data: Uint8ClampedArray, count: number, lines: number, r: number, step: number, stride: number, line: Float32Array) {
  if (r < 1) return;
  const span = 2 * r + 1;
  for (let l = 0; l < lines; l++) {
    const base = l * stride;
    for (let i = 0; i < count; i++) for (let c = 0; c < 4; c++) line[i * 4 + c] = data[base + i * step + c];
    for (let c = 0; c < 4; c++) {
      const at = (i: number) => line[Math.min(count - 1, Math.max(0, i)) * 4 + c];
      let sum = 0;
      for (let i = -r; i <= r; i++) sum += at(i);
      for (let i = 0; i < count; i++) {
        data[base + i * step + c] = Math.round(sum / span);
        sum += at(i + r + 1) - at(i - r);
      }
    }
  }
}

// A data URL of the layer (`px` wide in CSS pixels), or null where its colours cannot be read.
export function orb_picture(stops: readonly [string, string, string], px: number, blur: number): string | null {
  const { side, sigma } = paint_size(px, blur, Math.min(2, Math.max(1, globalThis.devicePixelRatio || 1)));
  const key = painted_key(stops, side, sigma);
  if (cache.has(key)) return cache.get(key)!;
  const url = prepainted[key] ?? paint_at(stops, side, sigma);
  cache.set(key, url);
  if (url) decode_early(url);
  return url;
}

// The web view decodes a data URL apart from the page's drawing. An orb whose picture is only named by
// its style would be drawn empty in its first frame and filled a frame later; begun here, while the page
// is still being built, the decoding is done before that first frame. The image is kept so that its
// decoding is not dropped.
function decode_early(url: string) {
  if (typeof Image === "undefined") return;
  const image = new Image();
  image.src = url;
  decoding.push(image);
}

// "#rgb" or "#rrggbb" as [r, g, b], or null.
function hex_rgb(color: string): [number, number, number] | null {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(color);
  if (!m) return null;
  const hex = m[1].length === 3 ? [...m[1]].map((d) => d + d).join("") : m[1];
  return [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)) as [number, number, number];
}

// The conic gradient a, b, c, b, a (stops at each quarter turn), starting at the top and turning
// clockwise as CSS and the canvas draw it, sampled at each pixel's centre into opaque RGBA.
export function conic_rgba(stops: readonly [number, number, number][], side: number): Uint8ClampedArray {
  const ring = [stops[0], stops[1], stops[2], stops[1], stops[0]];
  const data = new Uint8ClampedArray(side * side * 4);
  const centre = side / 2;
  for (let y = 0; y < side; y++) {
    for (let x = 0; x < side; x++) {
      let turn = Math.atan2(x + 0.5 - centre, centre - (y + 0.5)) / (2 * Math.PI);
      if (turn < 0) turn += 1;
      const at = turn * 4;
      const i = Math.min(3, Math.floor(at));
      const f = at - i;
      const from = ring[i];
      const to = ring[i + 1];
      const o = (y * side + x) * 4;
      data[o] = from[0] + (to[0] - from[0]) * f;
      data[o + 1] = from[1] + (to[1] - from[1]) * f;
      data[o + 2] = from[2] + (to[2] - from[2]) * f;
      data[o + 3] = 255;
    }
  }
  return data;
}

// An opaque RGBA picture as an uncompressed 24-bit BMP data URL (rows bottom-up, each padded to four bytes).
export function bmp_data_url(data: Uint8ClampedArray, width: number, height: number): string {
  const row = Math.ceil((width * 3) / 4) * 4;
  const size = 54 + row * height;
  const bytes = new Uint8Array(size);
  const view = new DataView(bytes.buffer);
  bytes[0] = 0x42; // "BM"
  bytes[1] = 0x4d;
  view.setUint32(2, size, true);
  view.setUint32(10, 54, true); // where the pixels start
  view.setUint32(14, 40, true); // the info header's size
  view.setInt32(18, width, true);
  view.setInt32(22, height, true); // positive: bottom-up
  view.setUint16(26, 1, true); // planes
  view.setUint16(28, 24, true); // bits per pixel; compression 0 (none) as zeroed
  view.setUint32(34, row * height, true);
  for (let y = 0; y < height; y++) {
    const out = 54 + (height - 1 - y) * row;
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 4;
      bytes[out + x * 3] = data[i + 2];
      bytes[out + x * 3 + 1] = data[i + 1];
      bytes[out + x * 3 + 2] = data[i];
    }
  }
  let text = "";
  for (let i = 0; i < size; i++) text += String.fromCharCode(bytes[i]);
  return `data:image/bmp;base64,${btoa(text)}`;
}

// The layer is smooth through and through: it is painted and blurred at a fraction of its size (the blur
// about a pixel wide there) and drawn scaled up, which looks the same at a small part of the work. The
// side of the painted picture and its blur there (CSS blur(r) is a Gaussian whose standard deviation is r).
export function paint_size(px: number, blur: number, scale: number): { side: number; sigma: number } {
  const shrink = Math.max(1, Math.floor((blur * scale) / BLUR_AT_PAINT));
  return { side: Math.ceil((px * scale) / shrink), sigma: (blur * scale) / shrink };
}

function paint_at(stops: readonly [string, string, string], side: number, sigma: number): string | null {
  const colours = stops.map(hex_rgb);
  if (colours.some((c) => c === null)) return null;
  const image = conic_rgba(colours as [number, number, number][], side);
  blur_rgba(image, side, side, sigma);
  return bmp_data_url(image, side, side);
}

// The orbs of a first start's form: each colour of the palette as a swatch, and the first agent's colour
// large.
export const FIRST_START_ORBS: readonly [string, OrbSize][] = [
  ...ORB_COLORS.map((c): [string, OrbSize] => [c.id, "md"]),
  [new_agent_color(0), "xl"],
];

// The build's pictures of the first start's orbs, as `prepainted` holds them. A layer's painted picture
// is the same at one and two device pixels per CSS pixel, so one set serves both.
export function orb_pictures_first_start(): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [color, size] of FIRST_START_ORBS) {
    const stops = orb_stops(color);
    const { px, blur } = orb_layer_geometry(size);
    const { side, sigma } = paint_size(px, blur, 1);
    const url = paint_at(stops, side, sigma);
    if (url) out[painted_key(stops, side, sigma)] = url;
  }
  return out;
}

// The build's pictures (for the tests).
export function orb_prepainted(): Readonly<Record<string, string>> {
  return prepainted;
}
