#!/usr/bin/env python3
"""Draws the update window's pictures and writes them as PNG files.

    make_artwork.py [output folder]      (default: ui/ beside this tools/ folder)

Sections: PNG writer, drawing helpers (coverage from signed distances), one
function per picture, main.

Every picture is computed from closed-form geometry with integer maths at the
end, and the PNG writer stores no time or text chunks, so the same Python gives
byte-identical files on every run: the committed files can be checked by
regenerating them (git diff stays empty).

Sizes, alpha layout and colours are what the window's renderer and its tests
rely on: the opaque panel of the background at (27, 27)-(526, 366), its shadow
alpha from 37 to 1, the 1-pixel border of the release-notes panel, the glyph
positions of the title-bar buttons and the two end colours of the progress fill.
"""

import math
import os
import struct
import sys
import zlib

# ---------------------------------------------------------------- PNG writer


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def _filter_rows(rows, bpp):
    """Picks per row the filter with the smallest sum of magnitudes (the usual
    heuristic), which keeps the smooth gradients small."""
    out = bytearray()
    prev = bytes(len(rows[0]))
    for row in rows:
        n = len(row)
        cands = []
        cands.append((0, bytes(row)))
        cands.append((1, bytes((row[i] - (row[i - bpp] if i >= bpp else 0)) & 255 for i in range(n))))
        cands.append((2, bytes((row[i] - prev[i]) & 255 for i in range(n))))
        cands.append((3, bytes((row[i] - (((row[i - bpp] if i >= bpp else 0) + prev[i]) >> 1)) & 255
                               for i in range(n))))
        cands.append((4, bytes((row[i] - _paeth(row[i - bpp] if i >= bpp else 0, prev[i],
                                                 prev[i - bpp] if i >= bpp else 0)) & 255
                               for i in range(n))))
        best = min(cands, key=lambda c: (sum(v if v < 128 else 256 - v for v in c[1]), c[0]))
        out.append(best[0])
        out += best[1]
        prev = row
    return bytes(out)


def write_png(path, width, height, pixels, alpha=True):
    """pixels: rows of (r, g, b, a) tuples, straight (not premultiplied) alpha."""
    bpp = 4 if alpha else 3
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            r, g, b, a = pixels[y][x]
            row += bytes((r, g, b, a)) if alpha else bytes((r, g, b))
        rows.append(bytes(row))
    raw = _filter_rows(rows, bpp)
    data = b"\x89PNG\r\n\x1a\n"
    data += _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0))
    data += _chunk(b"IDAT", zlib.compress(raw, 9))
    data += _chunk(b"IEND", b"")
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


# ---------------------------------------------------------- drawing helpers


def clamp01(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


def seg_dist(px, py, ax, ay, bx, by):
    """Distance from (px, py) to the segment a-b."""
    dx, dy = bx - ax, by - ay
    t = clamp01(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy))
    qx, qy = ax + t * dx - px, ay + t * dy - py
    return math.hypot(qx, qy)


def stroke_cov(dist, width):
    """Coverage of a pixel whose centre lies dist from a stroke's spine: a
    one-pixel linear ramp at the stroke's edge is enough anti-aliasing at
    these sizes and is exact for axis-aligned edges on pixel boundaries."""
    return clamp01(width / 2.0 + 0.5 - dist)


def over(dst, src, cov):
    """src (r, g, b) at coverage cov over an opaque colour dst (float triples)."""
    return tuple(d + (s - d) * cov for d, s in zip(dst, src))


def q(v):
    return max(0, min(255, int(math.floor(v + 0.5))))


def lerp(a, b, t):
    return a + (b - a) * t


# ------------------------------------------------------------- background

PANEL = (27, 27, 526, 366)  # inclusive corners of the opaque panel
WIN_W, WIN_H = 554, 394
EDGE_RGB = (25.0, 26.0, 31.0)
MID_RGB = (8.0, 9.0, 14.0)
SHADOW_RGB = (7, 0, 2)
ICON_RGB = (48.0, 51.0, 60.0)  # lines of the pattern, blended at low coverage
ICON_STRENGTH = 0.22


def shadow_alpha(step):
    """step 1 is the ring next to the panel, 27 the window's outer ring. The
    fall-off is quadratic, close to how a blurred shadow thins out."""
    t = (27 - step) / 26.0
    return q(1 + 36 * t * t)


def icon_prims(kind):
    """Outlines of small icons in a 24 x 24 box centred on (0, 0): lists of
    ('seg', ax, ay, bx, by), ('ring', cx, cy, r) and ('box', x0, y0, x1, y1, r)."""
    if kind == 0:  # download: arrow into a tray
        return [("seg", 0, -8, 0, 4), ("seg", -5, -1, 0, 4), ("seg", 5, -1, 0, 4),
                ("seg", -9, 4, -9, 8), ("seg", -9, 8, 9, 8), ("seg", 9, 8, 9, 4)]
    if kind == 1:  # document with lines
        return [("box", -7, -9, 7, 9, 1.5), ("seg", -4, -4, 4, -4), ("seg", -4, 0, 4, 0),
                ("seg", -4, 4, 1, 4)]
    if kind == 2:  # refresh: ring with an arrow head
        return [("ring", 0, 0, 7), ("seg", 7, 0, 4, -3), ("seg", 7, 0, 10, -3)]
    if kind == 3:  # gear-like: ring with spokes
        prims = [("ring", 0, 0, 4)]
        for k in range(8):
            a = k * math.pi / 4
            prims.append(("seg", 6 * math.cos(a), 6 * math.sin(a), 9 * math.cos(a), 9 * math.sin(a)))
        return prims
    if kind == 4:  # monitor
        return [("box", -9, -7, 9, 5, 1.5), ("seg", 0, 5, 0, 8), ("seg", -4, 8, 4, 8)]
    # shield with a tick
    return [("seg", -7, -7, 0, -9), ("seg", 0, -9, 7, -7), ("seg", -7, -7, -6, 2), ("seg", 7, -7, 6, 2),
            ("seg", -6, 2, 0, 9), ("seg", 6, 2, 0, 9), ("seg", -3, 0, -1, 3), ("seg", -1, 3, 4, -3)]


def prim_dist(p, x, y):
    if p[0] == "seg":
        return seg_dist(x, y, p[1], p[2], p[3], p[4])
    if p[0] == "ring":
        return abs(math.hypot(x - p[1], y - p[2]) - p[3])
    x0, y0, x1, y1, r = p[1:]
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    dx, dy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = math.hypot(max(dx, 0.0), max(dy, 0.0))
    inside = min(max(dx, dy), 0.0)
    return abs(outside + inside - r)


CELL = 46  # pattern pitch; odd rows are offset by half a cell


def icon_coverage(x, y):
    """Coverage of the icon pattern at pixel (x, y) of the window."""
    lx, ly = x - PANEL[0], y - PANEL[1]
    row = ly // CELL
    shift = (CELL // 2) if row % 2 else 0
    col = (lx + shift) // CELL
    cx = col * CELL - shift + CELL / 2.0
    cy = row * CELL + CELL / 2.0
    kind = (col * 2 + row * 3) % 6
    angle = ((col * 7 + row * 5) % 5 - 2) * 0.12
    ca, sa = math.cos(angle), math.sin(angle)
    px, py = lx + 0.5 - cx, ly + 0.5 - cy
    ux, uy = px * ca + py * sa, -px * sa + py * ca
    if abs(ux) > 12 or abs(uy) > 12:
        return 0.0
    d = min(prim_dist(p, ux, uy) for p in icon_prims(kind))
    return stroke_cov(d, 1.1)


def background():
    x0, y0, x1, y1 = PANEL
    cx, cy = (x0 + x1 + 1) / 2.0, (y0 + y1 + 1) / 2.0
    hw, hh = (x1 - x0 + 1) / 2.0, (y1 - y0 + 1) / 2.0
    rows = []
    for y in range(WIN_H):
        row = []
        for x in range(WIN_W):
            if x0 <= x <= x1 and y0 <= y <= y1:
                # Darkest in the middle, lighter at the edges: an elliptical
                # distance so the four sides reach the edge colour together.
                ex, ey = (x + 0.5 - cx) / hw, (y + 0.5 - cy) / hh
                t = clamp01(math.sqrt((ex * ex + ey * ey) / 2.0))
                t = t * t * (3 - 2 * t)
                base = tuple(lerp(m, e, t) for m, e in zip(MID_RGB, EDGE_RGB))
                rgb = over(base, ICON_RGB, ICON_STRENGTH * icon_coverage(x, y))
                row.append((q(rgb[0]), q(rgb[1]), q(rgb[2]), 255))
            else:
                dx = x0 - x if x < x0 else x - x1 if x > x1 else 0
                dy = y0 - y if y < y0 else y - y1 if y > y1 else 0
                # Round outside the panel's corners; every pixel of the window
                # keeps alpha 1 or more so the whole window takes the pointer.
                step = min(27, max(1, int(math.ceil(math.hypot(dx, dy) - 1e-9))))
                row.append(SHADOW_RGB + (shadow_alpha(step),))
        rows.append(row)
    return rows


# ------------------------------------------------------------ small pictures


def supersampled(w, h, fn, n=4):
    """Average of fn(x, y) -> (r, g, b, a) (floats, straight alpha) over n x n
    samples per pixel, blended as premultiplied colour."""
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            ar = ag = ab = aa = 0.0
            for j in range(n):
                for i in range(n):
                    r, g, b, a = fn(x + (i + 0.5) / n, y + (j + 0.5) / n)
                    ar += r * a
                    ag += g * a
                    ab += b * a
                    aa += a
            if aa <= 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((q(ar / aa), q(ag / aa), q(ab / aa), q(255 * aa / (n * n))))
        rows.append(row)
    return rows


GRAD_LEFT = (61, 231, 255)
GRAD_RIGHT = (47, 136, 255)


def logo():
    """The product mark: a rounded square in the progress colours with a white
    'Q' ring and its tail."""

    def px(x, y):
        # rounded square 0..16, radius 3.5
        hx = abs(x - 8) - 4.5
        hy = abs(y - 8) - 4.5
        d = math.hypot(max(hx, 0), max(hy, 0)) + min(max(hx, hy), 0) - 3.5
        if d > 0:
            return (0, 0, 0, 0)
        t = clamp01((x + y) / 32.0)
        col = tuple(lerp(a, b, t) for a, b in zip(GRAD_LEFT, GRAD_RIGHT))
        ring = abs(math.hypot(x - 7.6, y - 7.6) - 4.0) <= 1.05
        tail = seg_dist(x, y, 9.3, 9.3, 12.4, 12.4) <= 1.05
        if ring or tail:
            return (255, 255, 255, 1.0)
        return col + (1.0,)

    return supersampled(16, 16, px)


def notes_panel():
    w, h = 402, 152
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            edge_x, edge_y = x in (0, w - 1), y in (0, h - 1)
            if edge_x and edge_y:
                row.append((0, 0, 0, 150))
            elif edge_x or edge_y:
                row.append((0, 0, 0, 255))
            else:
                row.append((28, 29, 33, 255))
        rows.append(row)
    return rows


def cross_cov(x, y):
    """White cross from (8, 8) to (23, 23) and from (23, 8) to (8, 23), pixel
    centres on the ends, 2.4 pixels wide."""
    d = min(seg_dist(x + 0.5, y + 0.5, 8.5, 8.5, 23.5, 23.5), seg_dist(x + 0.5, y + 0.5, 23.5, 8.5, 8.5, 23.5))
    return stroke_cov(d, 2.4)


def close_picture(ground):
    rows = []
    for y in range(32):
        row = []
        for x in range(32):
            c = cross_cov(x, y)
            if ground is None:
                row.append((255, 255, 255, q(255 * c)) if c > 0 else (0, 0, 0, 0))
            else:
                rgb = over(tuple(float(v) for v in ground), (255.0, 255.0, 255.0), c)
                row.append((q(rgb[0]), q(rgb[1]), q(rgb[2]), 255))
        rows.append(row)
    return rows


def min_picture(ground):
    """ground: None (transparent) or (r, g, b, a) around the bar."""
    rows = []
    for y in range(32):
        row = []
        for x in range(32):
            if 6 <= x <= 25 and 23 <= y <= 24:
                row.append((255, 255, 255, 255))
            else:
                row.append(ground if ground else (0, 0, 0, 0))
        rows.append(row)
    return rows


def progress_fill():
    w = 500
    row = []
    for x in range(w):
        t = x / (w - 1)
        row.append(tuple(q(lerp(a, b, t)) for a, b in zip(GRAD_LEFT, GRAD_RIGHT)) + (255,))
    return [list(row) for _ in range(6)]


# ---------------------------------------------------------------------- main


PICTURES = [
    # file name, width, height, maker, alpha channel
    ("background.png", WIN_W, WIN_H, background, True),
    ("logo.png", 16, 16, logo, True),
    ("notes_panel.png", 402, 152, notes_panel, True),
    ("close_normal.png", 32, 32, lambda: close_picture(None), True),
    ("close_hover.png", 32, 32, lambda: close_picture((210, 62, 63)), False),
    ("close_down.png", 32, 32, lambda: close_picture((182, 52, 55)), False),
    ("min_normal.png", 32, 32, lambda: min_picture(None), True),
    ("min_hover.png", 32, 32, lambda: min_picture((255, 255, 255, 51)), True),
    ("min_down.png", 32, 32, lambda: min_picture((0, 0, 0, 179)), True),
    ("progress_fill.png", 500, 6, progress_fill, False),
]


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    out = argv[1] if len(argv) > 1 else os.path.join(here, "..", "..", "ui")
    os.makedirs(out, exist_ok=True)
    for name, w, h, make, alpha in PICTURES:
        write_png(os.path.join(out, name), w, h, make(), alpha)
        print(os.path.join(out, name))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
