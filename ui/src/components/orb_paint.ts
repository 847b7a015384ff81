// The orb's turning layer painted once as an image: the conic gradient of its three stops, already
// blurred. Turning and breathing then only move a finished picture, so the web view redraws a few
// hundred pixels a frame instead of blurring the gradient again on every frame. Pictures are kept per
// colour, size and blur. Where no canvas is available the caller falls back to the CSS gradient and filter.

const cache = new Map<string, string | null>();

const picture_key = (stops: readonly [string, string, string], px: number, blur: number) => `${stops.join(",")}|${px}|${blur}`;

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

// A data URL of the layer (`px` wide in CSS pixels), or null where a canvas cannot be drawn here.
export function orb_picture(stops: readonly [string, string, string], px: number, blur: number): string | null {
  const key = picture_key(stops, px, blur);
  if (cache.has(key)) return cache.get(key)!;
  let url: string | null = null;
  try {
    url = paint(stops, px, blur);
  } catch {
    url = null;
  }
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

function paint(stops: readonly [string, string, string], px: number, blur: number): string | null {
  if (typeof document === "undefined") return null;
  // The layer is smooth through and through: it is painted and blurred at a fraction of its size (the
  // blur about a pixel wide there) and drawn scaled up, which looks the same at a small part of the work.
  const scale = Math.min(2, Math.max(1, globalThis.devicePixelRatio || 1));
  const shrink = Math.max(1, Math.floor((blur * scale) / BLUR_AT_PAINT));
  const side = Math.ceil((px * scale) / shrink);
  const canvas = document.createElement("canvas");
  canvas.width = side;
  canvas.height = side;
  const ctx = canvas.getContext("2d");
  if (!ctx || typeof ctx.createConicGradient !== "function") return null;
  // CSS starts a conic gradient at the top and turns clockwise; the canvas starts at the right.
  const gradient = ctx.createConicGradient(-Math.PI / 2, side / 2, side / 2);
  const [a, b, c] = stops;
  gradient.addColorStop(0, a);
  gradient.addColorStop(0.25, b);
  gradient.addColorStop(0.5, c);
  gradient.addColorStop(0.75, b);
  gradient.addColorStop(1, a);
  ctx.fillStyle = gradient;
  ctx.fillRect(0, 0, side, side);
  const image = ctx.getImageData(0, 0, side, side);
  // CSS blur(r) is a Gaussian whose standard deviation is r.
  blur_rgba(image.data, side, side, (blur * scale) / shrink);
  ctx.putImageData(image, 0, 0);
  return canvas.toDataURL("image/png");
}
