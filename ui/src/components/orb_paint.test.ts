import { describe, expect, it } from "vitest";
import { blur_rgba, orb_picture } from "./orb_paint";

function image(width: number, height: number, at: (x: number, y: number) => number) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) for (let c = 0; c < 4; c++) data[(y * width + x) * 4 + c] = at(x, y);
  return data;
}

describe("blur_rgba", () => {
  it("leaves a flat image flat and softens a hard edge symmetrically", () => {
    const flat = image(9, 5, () => 77);
    blur_rgba(flat, 9, 5, 3);
    expect([...new Set(flat)]).toEqual([77]);

    const edge = image(40, 3, (x) => (x < 20 ? 0 : 200));
    blur_rgba(edge, 40, 3, 4);
    const row = (x: number) => edge[(1 * 40 + x) * 4];
    expect(row(0)).toBe(0);
    expect(row(39)).toBe(200);
    expect(row(17)).toBeGreaterThan(0);
    expect(row(22)).toBeLessThan(200);
    for (let x = 1; x < 40; x++) expect(row(x)).toBeGreaterThanOrEqual(row(x - 1));
    expect(Math.abs(row(19) + row(20) - 200)).toBeLessThanOrEqual(2);
  });

  it("spreads a single bright pixel over about the spread a CSS blur of that radius gives", () => {
    const dot = image(61, 1, (x) => (x === 30 ? 255 : 0));
    blur_rgba(dot, 61, 1, 6);
    const row = (x: number) => dot[x * 4];
    expect(row(30)).toBeGreaterThan(row(36));
    expect(row(36)).toBeGreaterThan(0); // one sigma away still lit
    expect(row(50)).toBe(0); // beyond three sigma nothing is left
  });
});

describe("orb_picture", () => {
  it("answers null without a document, so the orb falls back to its CSS gradient", () => {
    expect(orb_picture(["#000", "#111", "#222"], 40, 6)).toBeNull();
  });
});
