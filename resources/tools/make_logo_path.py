#!/usr/bin/python3
"""Generates logoPath.bin, the outline of the "Zentrova" wordmark as a serialised juce::Path.

The lettering is taken from the glyph outlines of URW's Z003 Medium Italic chancery font
(Debian package fonts-urw-base35) with fontTools and set by the glyphs' advance widths; y is flipped
so that it grows downwards. A tapered swash under the word completes the mark; its depth is chosen
so that the outline's bounds (all points, control points included, as juce::Path measures them)
are 0.2209 times as high as wide. The whole outline is then scaled uniformly into its place:
x 179.811 to 284.055, y 315.382 to 338.406.

The stream format is the one juce::Path::loadPathFromStream reads: one marker byte per element
followed by little-endian float32 coordinates: "n" (non-zero winding), then per contour "m" x y,
"l" x y / "q" x1 y1 x2 y2 / "b" x1 y1 x2 y2 x3 y3, "c" to close, and "e" to end. Two zero bytes
follow the end marker; they belong to the file but are never read.

Usage: make_logo_path.py [output path]   (default: ../logoPath.bin)
"""

import os
import struct
import sys

from fontTools.pens.recordingPen import RecordingPen
from fontTools.ttLib import TTFont

FONT = "/usr/share/fonts/opentype/urw-base35/Z003-MediumItalic.otf"
WORD = "Zentrova"
LEFT, TOP, RIGHT, BOTTOM = 179.811, 315.382, 284.055, 338.406     # the outline's final bounds


def letters():
    """The word's contours in font units with y flipped (baseline at y = 0, ascenders negative)."""
    font = TTFont(FONT)
    cmap = font.getBestCmap()
    glyphs = font.getGlyphSet()
    metrics = font["hmtx"].metrics

    elements = []
    pen_x = 0.0
    for name in (cmap[ord(ch)] for ch in WORD):
        pen = RecordingPen()
        glyphs[name].draw(pen)

        def point(p, dx=pen_x):
            return (p[0] + dx, -p[1])

        for op, args in pen.value:
            if op == "moveTo":
                elements.append(("m", [point(args[0])]))
            elif op == "lineTo":
                elements.append(("l", [point(args[0])]))
            elif op == "curveTo":
                assert len(args) == 3, "a cubic segment has exactly two control points"
                elements.append(("b", [point(p) for p in args]))
            elif op == "qCurveTo":
                assert len(args) == 2, "implied on-curve points are not expected in this font"
                elements.append(("q", [point(p) for p in args]))
            elif op in ("closePath", "endPath"):
                elements.append(("c", []))
            else:
                raise ValueError(op)
        pen_x += metrics[name][0]
    return elements


def bounds(elements):
    xs = [x for _, pts in elements for x, _ in pts]
    ys = [y for _, pts in elements for _, y in pts]
    return min(xs), min(ys), max(xs), max(ys)


def swash(left, right, top_of_tips, deepest):
    """A brush stroke under the word, thin at both tips, heavier to the left and rising to the
    right. One control point of its lower edge lies at y = deepest; the stroke itself stays higher,
    which keeps it clear of whatever is drawn under the logo."""
    span = right - left
    depth = deepest - top_of_tips
    x0, x1 = left + 0.10 * span, right - 0.03 * span
    y0, y1 = top_of_tips + 0.06 * depth, top_of_tips
    return [
        ("m", [(x0, y0)]),
        ("b", [(x0 + 0.25 * span, top_of_tips + 0.10 * depth), (x1 - 0.30 * span, top_of_tips + 0.10 * depth), (x1, y1)]),
        ("b", [(x1 - 0.30 * span, top_of_tips + 0.45 * depth), (x0 + 0.25 * span, deepest), (x0, y0)]),
        ("c", []),
    ]


def outline():
    elements = letters()
    left, top, right, bottom = bounds(elements)
    # The swash's tips sit just below the lowest ink of the letters so that nothing overlaps.
    tips = bottom + 0.005 * (right - left)
    deepest = top + (BOTTOM - TOP) / (RIGHT - LEFT) * (right - left)
    assert deepest > tips
    elements += swash(left, right, tips, deepest)
    assert bounds(elements) == (left, top, right, deepest)

    scale = (RIGHT - LEFT) / (right - left)
    return [(m, [(LEFT + (x - left) * scale, TOP + (y - top) * scale) for x, y in pts]) for m, pts in elements]


def serialise(elements):
    out = bytearray(b"n")
    for marker, points in elements:
        out += marker.encode("ascii")
        for x, y in points:
            out += struct.pack("<ff", x, y)
    out += b"e\x00\x00"
    return bytes(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "logoPath.bin")
    elements = outline()
    data = serialise(elements)

    xs = [x for _, pts in elements for x, _ in pts]
    ys = [y for _, pts in elements for _, y in pts]
    width, height = max(xs) - min(xs), max(ys) - min(ys)
    assert abs(min(xs) - LEFT) < 1e-3 and abs(max(xs) - RIGHT) < 1e-3
    assert abs(min(ys) - TOP) < 1e-3 and abs(max(ys) - BOTTOM) < 1e-3
    assert data[0:1] == b"n" and data.endswith(b"e\x00\x00")

    with open(target, "wb") as f:
        f.write(data)
    counts = {m: sum(1 for e, _ in elements if e == m) for m in "mlqbc"}
    print("%s: %d bytes, x %.3f..%.3f, y %.3f..%.3f, ratio %.4f, %s"
          % (os.path.basename(target), len(data), min(xs), max(xs), min(ys), max(ys),
             height / width, counts))


if __name__ == "__main__":
    main()
