import { describe, expect, it } from "vitest";
import { ORB_COLORS, ORB_SIZES, orb_stops, type OrbSize } from "../agents/orb";
import { FIRST_START_ORBS, blur_rgba, bmp_data_url, conic_rgba, orb_layer_geometry, orb_picture, orb_prepainted, paint_size } from "./orb_paint";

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

describe("conic_rgba", () => {
  it("starts at the top and turns clockwise through a, b, c and back, as the CSS gradient does", () => {
    const side = 40;
    const data = conic_rgba([[255, 0, 0], [0, 255, 0], [0, 0, 255]], side);
    const at = (x: number, y: number) => [...data.slice((y * side + x) * 4, (y * side + x) * 4 + 4)];
    const near = (got: number[], want: number[]) => got.every((v, i) => Math.abs(v - want[i]) <= 12);
    expect(near(at(20, 0), [255, 0, 0, 255])).toBe(true); // top: a
    expect(near(at(39, 19), [0, 255, 0, 255])).toBe(true); // right: b
    expect(near(at(19, 39), [0, 0, 255, 255])).toBe(true); // bottom: c
    expect(near(at(0, 19), [0, 255, 0, 255])).toBe(true); // left: b again
    expect(at(30, 10)[0]).toBeGreaterThan(0); // between top and right: a mix of a and b
    expect(at(30, 10)[1]).toBeGreaterThan(0);
  });
});

describe("bmp_data_url", () => {
  it("writes a bottom-up 24-bit bitmap with rows padded to four bytes", () => {
    // Two rows of three pixels: red, green, blue over white, grey, black.
    const pixels = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 255], [128, 128, 128], [0, 0, 0]];
    const data = new Uint8ClampedArray(pixels.flatMap((p) => [...p, 255]));
    const url = bmp_data_url(data, 3, 2);
    expect(url.startsWith("data:image/bmp;base64,")).toBe(true);
    const bytes = Uint8Array.from(atob(url.slice(url.indexOf(",") + 1)), (c) => c.charCodeAt(0));
    const view = new DataView(bytes.buffer);
    expect(String.fromCharCode(bytes[0], bytes[1])).toBe("BM");
    expect([view.getUint32(2, true), view.getUint32(10, true), view.getUint32(14, true)]).toEqual([54 + 2 * 12, 54, 40]);
    expect([view.getInt32(18, true), view.getInt32(22, true), view.getUint16(26, true), view.getUint16(28, true), view.getUint32(30, true)]).toEqual([3, 2, 1, 24, 0]);
    // The file's first row is the picture's last, each pixel blue, green, red, then the row's padding.
    expect([...bytes.slice(54, 66)]).toEqual([255, 255, 255, 128, 128, 128, 0, 0, 0, 0, 0, 0]);
    expect([...bytes.slice(66, 78)]).toEqual([0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0]);
  });
});

describe("orb_picture", () => {
  it("paints a picture for the palette's colours, once per colour, size and blur", () => {
    const url = orb_picture(["#2F4A5A", "#6F8C9C", "#BFCCD4"], 75.6, 6);
    expect(url).toMatch(/^data:image\/bmp;base64,/);
    expect(orb_picture(["#2F4A5A", "#6F8C9C", "#BFCCD4"], 75.6, 6)).toBe(url);
    expect(orb_picture(["#2F4A5A", "#6F8C9C", "#BFCCD4"], 259.2, 12)).not.toBe(url);
  });

  it("answers null for a colour it cannot read, so the orb falls back to its CSS gradient", () => {
    for (const odd of ["indigo", "rgb(1, 2, 3)", "#12345", ""]) expect(orb_picture([odd, "#111", "#222"], 40, 6)).toBeNull();
    expect(orb_picture(["#000", "#111", "#222"], 40, 6)).not.toBeNull(); // the short form is read
  });
});

describe("the build's pictures", () => {
  it("hold the first start's orbs, which are then drawn without painting", () => {
    const built = new Set(Object.values(orb_prepainted()));
    expect(built.size).toBe(ORB_COLORS.length + 1);
    for (const [color, size] of FIRST_START_ORBS) {
      const { px, blur } = orb_layer_geometry(size);
      expect(built.has(orb_picture(orb_stops(color), px, blur)!)).toBe(true);
    }
  });

  it("serve one and two device pixels per CSS pixel alike: every size paints the same picture at both", () => {
    for (const size of Object.keys(ORB_SIZES) as OrbSize[]) {
      const { px, blur } = orb_layer_geometry(size);
      expect(paint_size(px, blur, 2)).toEqual(paint_size(px, blur, 1));
    }
  });
});
