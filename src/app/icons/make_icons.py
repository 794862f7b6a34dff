#!/usr/bin/env python3
"""Draws the program's icons and writes them next to this script.

Run by hand when the pictures change; the results are committed and compiled into the
program through the Qt resource file app_icons.qrc. Only the standard library is used.

  app_16.png .. app_256.png  the program's icon (blue tile with a white quill)
  error.ico                  the tray icon after a failed start: 32x32 and 16x16 images,
                             each as 4, 8 and 32 bits per pixel
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SS = 4  # supersampling per axis


def clamp(v):
    return max(0.0, min(1.0, v))


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy))
    qx, qy = ax + t * dx - px, ay + t * dy - py
    return math.hypot(qx, qy)


def over(dst, src):
    """Source-over compositing of straight-alpha RGBA tuples (floats 0..1)."""
    sr, sg, sb, sa = src
    dr, dg, db, da = dst
    oa = sa + da * (1 - sa)
    if oa <= 0:
        return (0.0, 0.0, 0.0, 0.0)
    mix = lambda s, d: (s * sa + d * da * (1 - sa)) / oa
    return (mix(sr, dr), mix(sg, dg), mix(sb, db), oa)


def render(size, shade):
    """shade(x, y) -> RGBA at a point of the unit square; returns rows of RGBA bytes."""
    rows = []
    for j in range(size):
        row = []
        for i in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sj in range(SS):
                for si in range(SS):
                    x = (i + (si + 0.5) / SS) / size
                    y = (j + (sj + 0.5) / SS) / size
                    r, g, b, a = shade(x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SS * SS
            a = acc[3] / n
            if a > 0:
                px = (acc[0] / acc[3], acc[1] / acc[3], acc[2] / acc[3], a)
            else:
                px = (0, 0, 0, 0)
            row.append(tuple(int(round(clamp(c) * 255)) for c in px))
        rows.append(row)
    return rows


def app_shade(x, y):
    px = (0.0, 0.0, 0.0, 0.0)
    # rounded tile
    r = 0.18
    cx, cy = min(max(x, r + 0.04), 0.96 - r), min(max(y, r + 0.04), 0.96 - r)
    if math.hypot(x - cx, y - cy) <= r:
        t = y
        px = (0.10 + 0.08 * t, 0.36 + 0.10 * t, 0.72 - 0.10 * t, 1.0)
    # quill: a leaf-shaped vane along the diagonal and a thin shaft
    ax, ay, bx, by = 0.28, 0.76, 0.76, 0.24
    d = seg_dist(x, y, ax, ay, bx, by)
    # position along the shaft
    dx, dy = bx - ax, by - ay
    t = clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy))
    width = 0.13 * math.sin(math.pi * clamp((t - 0.25) / 0.75)) if t > 0.25 else 0.0
    if d <= width or d <= 0.022:
        px = over(px, (1.0, 1.0, 1.0, 1.0))
    # ink dot at the nib
    if math.hypot(x - 0.25, y - 0.79) <= 0.045:
        px = over(px, (0.98, 0.80, 0.25, 1.0))
    return px


def error_shade(x, y):
    px = (0.0, 0.0, 0.0, 0.0)
    d = math.hypot(x - 0.5, y - 0.5)
    if d <= 0.47:
        px = (0.80, 0.12, 0.10, 1.0)
        if d > 0.40:
            px = (0.60, 0.06, 0.05, 1.0)
    # white cross
    if d <= 0.40 and (seg_dist(x, y, 0.32, 0.32, 0.68, 0.68) <= 0.075 or
                      seg_dist(x, y, 0.32, 0.68, 0.68, 0.32) <= 0.075):
        px = (1.0, 1.0, 1.0, 1.0)
    return px


def png_bytes(rows):
    h = len(rows)
    w = len(rows[0])
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)

    def chunk(tag, data):
        c = struct.pack(">I", len(data)) + tag + data
        return c + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def nearest(colour, palette):
    return min(range(len(palette)),
               key=lambda k: sum((a - b) ** 2 for a, b in zip(colour, palette[k])))


def dib_bytes(rows, bpp):
    """One icon image as a bottom-up DIB with its AND mask."""
    size = len(rows)
    mask_stride = ((size + 31) // 32) * 4
    if bpp == 32:
        palette = []
    elif bpp == 8:
        # the colours of the picture (few), padded to 256 entries
        colours = []
        for row in rows:
            for p in row:
                if p[3] >= 128 and p[:3] not in colours:
                    colours.append(p[:3])
        colours = colours[:255]
        palette = [(0, 0, 0)] + colours
        palette += [(0, 0, 0)] * (256 - len(palette))
    else:
        # a fixed 16-colour palette: black, reds, white and greys
        palette = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
                   (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
                   (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bpp, 0, 0, 0, 0,
                         len(palette) if bpp < 32 else 0, 0)
    pal = b"".join(struct.pack("BBBB", b, g, r, 0) for (r, g, b) in palette)
    pixels = b""
    for row in reversed(rows):
        if bpp == 32:
            line = b"".join(struct.pack("BBBB", p[2], p[1], p[0], p[3]) for p in row)
        else:
            idx = [nearest(p[:3], palette) if p[3] >= 128 else 0 for p in row]
            if bpp == 8:
                line = bytes(idx)
            else:
                line = bytes((idx[k] << 4) | (idx[k + 1] if k + 1 < len(idx) else 0)
                             for k in range(0, len(idx), 2))
        line += b"\x00" * ((-len(line)) % 4)
        pixels += line
    mask = b""
    for row in reversed(rows):
        bits = 0
        out = bytearray(mask_stride)
        for i, p in enumerate(row):
            if p[3] < 128:
                out[i // 8] |= 0x80 >> (i % 8)
        mask += bytes(out)
    return header + pal + pixels + mask


def ico_bytes(images):
    """images: list of (rows, bpp)."""
    count = len(images)
    blobs = [dib_bytes(rows, bpp) for rows, bpp in images]
    out = struct.pack("<HHH", 0, 1, count)
    offset = 6 + 16 * count
    for (rows, bpp), blob in zip(images, blobs):
        size = len(rows)
        colours = 16 if bpp == 4 else 0
        out += struct.pack("<BBBBHHII", size % 256, size % 256, colours, 0, 1, bpp, len(blob), offset)
        offset += len(blob)
    return out + b"".join(blobs)


def main():
    for size in (16, 32, 48, 128, 256):
        with open(os.path.join(HERE, "app_%d.png" % size), "wb") as f:
            f.write(png_bytes(render(size, app_shade)))
    images = []
    for size in (32, 16):
        rows = render(size, error_shade)
        for bpp in (4, 8, 32):
            images.append((rows, bpp))
    with open(os.path.join(HERE, "error.ico"), "wb") as f:
        f.write(ico_bytes(images))


if __name__ == "__main__":
    main()
