#!/usr/bin/env python3
"""Draws Quorvel's icon (a package box on a blue tile) and writes icons/icon.png and
icons/icon.ico. Run by hand when the picture changes; both outputs are checked in."""
import struct
import sys
import zlib
from pathlib import Path

SIZE = 256
SS = 4  # samples per pixel side, for smooth edges

BLUE = (0x22, 0x66, 0xEE)
WHITE = (0xFF, 0xFF, 0xFF)
SHADE = (0xDF, 0xE8, 0xF8)


def inside_rounded(x, y, x0, y0, x1, y1, r):
    if not (x0 <= x < x1 and y0 <= y < y1):
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def colour_at(x, y):
    """The colour at a sample point, or None for transparent."""
    if not inside_rounded(x, y, 8, 8, 248, 248, 48):
        return None
    if inside_rounded(x, y, 60, 70, 196, 106, 6):  # lid
        if 120 <= x < 136:
            return BLUE
        return WHITE
    if inside_rounded(x, y, 72, 100, 184, 200, 6):  # box
        if 120 <= x < 136 and y < 150:
            return BLUE
        if 96 <= x < 160 and 160 <= y < 172:
            return SHADE
        return WHITE
    return BLUE


def render():
    rows = []
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    c = colour_at(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 255
            n = acc[3] // 255
            if n == 0:
                row += bytes(4)
            else:
                row += bytes((acc[0] // n, acc[1] // n, acc[2] // n, acc[3] // (SS * SS)))
        rows.append(bytes(row))
    return rows


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico(png_bytes):
    # One 256 x 256 image stored as PNG (width and height 0 mean 256).
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(png_bytes), 6 + 16)
    return header + entry + png_bytes


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "icons"
    data = png(render())
    (out / "icon.png").write_bytes(data)
    (out / "icon.ico").write_bytes(ico(data))


if __name__ == "__main__":
    main()
