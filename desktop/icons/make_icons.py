#!/usr/bin/env python3
"""Draws the app's icons: a prompt sign ">_" on a dark rounded square.

Run from anywhere; writes 32x32.png, 128x128.png and 128x128@2x.png (256 x 256)
beside this script. Only the standard library is used.
"""
import os
import struct
import zlib

BACKGROUND = (0x0A, 0x0A, 0x0A)
FOREGROUND = (0xFA, 0xFA, 0xFA)
SAMPLES = 4  # per axis, for smooth edges


def inside_square(x, y):
    """The rounded square, in unit coordinates (0..1)."""
    r = 0.2
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def near_segment(x, y, a, b, width):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= (width / 2) ** 2


STROKES = [
    ((0.26, 0.32), (0.46, 0.50)),  # ">"
    ((0.46, 0.50), (0.26, 0.68)),
    ((0.54, 0.70), (0.76, 0.70)),  # "_"
]


def pixel(px, py, size):
    bg = fg = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) / size
            y = (py + (sy + 0.5) / SAMPLES) / size
            if not inside_square(x, y):
                continue
            if any(near_segment(x, y, a, b, 0.09) for a, b in STROKES):
                fg += 1
            else:
                bg += 1
    n = SAMPLES * SAMPLES
    alpha = (bg + fg) / n
    if alpha == 0:
        return (0, 0, 0, 0)
    mix = fg / (bg + fg)
    rgb = [round(b + (f - b) * mix) for b, f in zip(BACKGROUND, FOREGROUND)]
    return (*rgb, round(alpha * 255))


def png(size):
    rows = b""
    for y in range(size):
        rows += b"\x00" + b"".join(bytes(pixel(x, y, size)) for x in range(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        with open(os.path.join(here, name), "wb") as f:
            f.write(png(size))
