#!/usr/bin/env python3
# Usage: scripts/make-icon.py [--background RRGGBB] [--sign RRGGBB] [OUT.ico] — draws kivo's icon (a start arrow on a rounded square) at 16, 24, 32, 48, 64 and 256 pixels into one .ico (default resources/kivo.ico); other colours make a stand-in for a vendor's icon.
# SPDX-License-Identifier: Apache-2.0
import argparse
import struct
import zlib

SIZES = [16, 24, 32, 48, 64, 256]
SAMPLES = 4  # per pixel and axis, for smooth edges


def inside(u, v):
    """Which shape covers the point (u, v) of the unit square: 0 none, 1 square, 2 arrow."""
    radius = 0.2
    cu, cv = min(max(u, radius), 1 - radius), min(max(v, radius), 1 - radius)
    if (u - cu) ** 2 + (v - cv) ** 2 > radius ** 2:
        return 0
    # A right-pointing triangle: the "start" sign.
    if 0.34 <= u <= 0.74 and abs(v - 0.5) <= (0.74 - u) * 0.6:
        return 2
    return 1


def pixel(x, y, size, background, sign):
    """(r, g, b, a) of one pixel, y counting from the top: the shapes' coverage averaged."""
    hits = [0, 0, 0]
    for i in range(SAMPLES):
        for j in range(SAMPLES):
            u = (x + (i + 0.5) / SAMPLES) / size
            v = (y + (j + 0.5) / SAMPLES) / size
            hits[inside(u, v)] += 1
    covered = hits[1] + hits[2]
    if not covered:
        return (0, 0, 0, 0)
    rgb = tuple(round((b * hits[1] + s * hits[2]) / covered) for b, s in zip(background, sign))
    return rgb + (round(255 * covered / SAMPLES ** 2),)


def rows(size, background, sign):
    """The pixels, top row first."""
    return [[pixel(x, y, size, background, sign) for x in range(size)] for y in range(size)]


def bitmap(size, background, sign):
    """A 32-bit DIB as icons store it: bottom-up, twice the height, an empty AND mask."""
    pixels = b"".join(struct.pack("BBBB", b, g, r, a)
                      for row in reversed(rows(size, background, sign)) for r, g, b, a in row)
    mask = b"\0" * (((size + 31) // 32) * 4 * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                         len(pixels) + len(mask), 0, 0, 0, 0)
    return header + pixels + mask


def png(size, background, sign):
    """An RGBA PNG: how large icon images are stored, at a fraction of a bitmap's size."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in rows(size, background, sign))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icon(background, sign):
    images = [png(s, background, sign) if s >= 256 else bitmap(s, background, sign) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def colour(text):
    """RRGGBB as (r, g, b)."""
    value = bytes.fromhex(text)
    if len(value) != 3:
        raise ValueError(text)
    return tuple(value)


def main():
    parser = argparse.ArgumentParser(description="Draws kivo's icon.")
    parser.add_argument("--background", type=colour, default=colour("2B6CB0"))
    parser.add_argument("--sign", type=colour, default=colour("FFFFFF"))
    parser.add_argument("out", nargs="?", default="resources/kivo.ico")
    args = parser.parse_args()
    with open(args.out, "wb") as f:
        f.write(icon(args.background, args.sign))


if __name__ == "__main__":
    main()
