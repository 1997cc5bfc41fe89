#!/usr/bin/env python3
"""Renders the agent's icon (zentrika-client.svg: a white Z on a rounded blue square, the shape of
agent/ui/zentrika.xpm on a 32-unit grid) as PNG files in the sizes of the hicolor icon theme.
Plain Python: the shapes are filled with 8x8 supersampling and written with zlib.

Usage: dist/icons/render-icons.py   (writes dist/icons/<size>x<size>/zentrika-client.png)
"""
import os
import struct
import zlib

SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
BLUE = (0x1F, 0x5F, 0xA8)
WHITE = (0xFF, 0xFF, 0xFF)
RADIUS = 6.0
# The Z, in units of the 32-unit grid: two bars and the diagonal between them.
WHITE_SHAPES = (
    ((7, 7), (25, 7), (25, 11), (7, 11)),
    ((19, 11), (25, 11), (13, 21), (7, 21)),
    ((7, 21), (25, 21), (25, 25), (7, 25)),
)


def inside_rounded_square(x, y):
    cx = min(max(x, RADIUS), 32 - RADIUS)
    cy = min(max(y, RADIUS), 32 - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS * RADIUS


def inside_polygon(x, y, points):
    inside = False
    for i, (x1, y1) in enumerate(points):
        x2, y2 = points[(i + 1) % len(points)]
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            inside = not inside
    return inside


def render(size, samples=8):
    rows = []
    step = 32.0 / size / samples
    for py in range(size):
        row = bytearray([0])  # filter: none
        for px in range(size):
            coverage = white = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = (px * samples + sx + 0.5) * step
                    y = (py * samples + sy + 0.5) * step
                    if inside_rounded_square(x, y):
                        coverage += 1
                        if any(inside_polygon(x, y, shape) for shape in WHITE_SHAPES):
                            white += 1
            if coverage == 0:
                row += bytes(4)
                continue
            mix = white / coverage
            row += bytes(round(b + (w - b) * mix) for b, w in zip(BLUE, WHITE))
            row.append(round(255 * coverage / samples / samples))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for size in SIZES:
        folder = os.path.join(here, f"{size}x{size}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "zentrika-client.png"), "wb") as out:
            out.write(png(size, render(size)))


if __name__ == "__main__":
    main()
