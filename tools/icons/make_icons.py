#!/usr/bin/env python3
"""Writes the package icons (icons/32x32.png, 128x128.png, 128x128@2x.png, icon.ico).

The drawing is the one of the window icon in src/shell/app_config.cpp (draw_window_icon): a dark
disc, an accent ring and a satellite dot. Run from the repository root: python3 tools/icons/make_icons.py
"""
import math
import os
import struct
import zlib


def draw(size):
    c = size / 2.0
    disc = size * 0.47
    ring, ring_half = size * 0.33, size * 0.025
    sat_x, sat_y = c + ring * math.cos(-0.7), c + ring * math.sin(-0.7)
    sat_r = size * 0.055

    def cover(d):
        return min(max(0.5 - d, 0.0), 1.0)

    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            px, py = x + 0.5, y + 0.5
            d = math.hypot(px - c, py - c)
            r = g = b = a = 0.0
            t = min(max(py / size, 0.0), 1.0)
            layers = [
                ((0x16 + (0x08 - 0x16) * t, 0x24 + (0x0C - 0x24) * t, 0x3F + (0x18 - 0x3F) * t), cover(d - disc)),
                ((0x4E, 0xA1, 0xFF), cover(abs(d - ring) - ring_half)),
                ((0x7C, 0xC0, 0xFF), cover(math.hypot(px - sat_x, py - sat_y) - sat_r)),
            ]
            for (sr, sg, sb), sa in layers:
                out_a = sa + a * (1 - sa)
                if out_a <= 0:
                    continue
                r = (sr * sa + r * a * (1 - sa)) / out_a
                g = (sg * sa + g * a * (1 - sa)) / out_a
                b = (sb * sa + b * a * (1 - sa)) / out_a
                a = out_a
            row += bytes((round(r), round(g), round(b), round(a * 255)))
        rows.append(bytes(row))
    return rows


def png(size):
    raw = b"".join(b"\x00" + row for row in draw(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(sizes):
    images = [png(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def main():
    os.makedirs("icons", exist_ok=True)
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        with open(os.path.join("icons", name), "wb") as f:
            f.write(png(size))
    with open(os.path.join("icons", "icon.ico"), "wb") as f:
        f.write(ico([16, 32, 48, 256]))


if __name__ == "__main__":
    main()
