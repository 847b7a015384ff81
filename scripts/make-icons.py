#!/usr/bin/env python3
"""Draws the product emblem (a golden classical bust on a gold-to-silver tile) as the application icons.

Writes src/assets/icons/32x32.png, 128x128.png, 128x128@2x.png and 32x32.rgba (the window icon as raw
8-bit RGBA, rows top to bottom). Run by hand when the emblem changes; the outputs are committed.
"""
import math
import struct
import sys
import zlib
from pathlib import Path

SAMPLES = 4  # supersampling per axis


def lerp(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(len(a)))


GOLD = (212, 175, 55)
SILVER = (201, 206, 214)
BUST_DARK = (150, 108, 24)
BUST_LIGHT = (255, 222, 120)


def inside_rounded(x, y, r):
    # unit square [0,1]^2 with corner radius r
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def bust_shade(x, y):
    """Returns a shade in [0,1] when (x, y) lies on the bust, else None."""
    # head
    hx, hy, hr = 0.5, 0.36, 0.15
    d_head = ((x - hx) / hr) ** 2 + ((y - hy) / (hr * 1.18)) ** 2
    # curls of hair on top
    curls = any(((x - (0.5 + dx)) ** 2 + (y - (0.235 + abs(dx) * 0.6)) ** 2) <= 0.038 ** 2 for dx in (-0.11, -0.055, 0.0, 0.055, 0.11))
    # neck
    neck = abs(x - 0.5) <= 0.07 and 0.45 <= y <= 0.6
    # shoulders and chest: the upper half of a wide ellipse, cut at the plinth
    sx, sy = 0.5, 0.82
    d_sh = ((x - sx) / 0.32) ** 2 + ((y - sy) / 0.24) ** 2
    shoulders = d_sh <= 1 and y <= 0.8
    plinth = abs(x - 0.5) <= 0.2 and 0.8 <= y <= 0.86
    if d_head <= 1 or curls or neck or shoulders or plinth:
        # light from the upper left
        return max(0.0, min(1.0, 0.85 - (x - 0.35) * 1.1 - (y - 0.3) * 0.5))
    return None


def pixel(px, py, size):
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) / size
            y = (py + (sy + 0.5) / SAMPLES) / size
            if not inside_rounded(x, y, 0.22):
                continue
            t = (x + y) / 2
            color = lerp(GOLD, SILVER, t)
            shade = bust_shade(x, y)
            if shade is not None:
                color = lerp(BUST_DARK, BUST_LIGHT, shade)
            for i in range(3):
                acc[i] += color[i]
            acc[3] += 255
    n = SAMPLES * SAMPLES
    alpha = acc[3] / n
    if alpha == 0:
        return (0, 0, 0, 0)
    covered = acc[3] / 255
    return tuple(int(round(acc[i] / covered)) for i in range(3)) + (int(round(alpha)),)


def render(size):
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            row.extend(pixel(x, y, size))
        rows.append(bytes(row))
    return rows


def png(rows, size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src/assets/icons"
    out.mkdir(parents=True, exist_ok=True)
    for size, name in ((32, "32x32.png"), (128, "128x128.png"), (256, "128x128@2x.png")):
        rows = render(size)
        (out / name).write_bytes(png(rows, size))
        if size == 32:
            (out / "32x32.rgba").write_bytes(b"".join(rows))


if __name__ == "__main__":
    main()
