#!/usr/bin/python3
"""Generates logoPath.bin, the outline of the "Zentrova" wordmark as a serialised juce::Path.

The lettering is taken from the glyph outlines of URW's Z003 Medium Italic chancery font
(Debian package fonts-urw-base35) with fontTools. Glyphs are set by their advance widths, scaled
down so that the word is about 104 units wide, and y is flipped so that it grows downwards.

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
ORIGIN_X, BASELINE_Y = 180.0, 333.0      # where the word's pen starts, in path units
TARGET_WIDTH = 104.0                     # advance width of the whole word, in path units


def outline():
    font = TTFont(FONT)
    cmap = font.getBestCmap()
    glyphs = font.getGlyphSet()
    metrics = font["hmtx"].metrics
    names = [cmap[ord(ch)] for ch in WORD]
    scale = TARGET_WIDTH / sum(metrics[n][0] for n in names)

    elements = []
    pen_x = 0.0
    for name in names:
        pen = RecordingPen()
        glyphs[name].draw(pen)

        def point(p, dx=pen_x):
            return (ORIGIN_X + (p[0] + dx) * scale, BASELINE_Y - p[1] * scale)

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
    assert 0.15 < height / width < 0.35, height / width
    assert data[0:1] == b"n" and data.endswith(b"e\x00\x00")

    with open(target, "wb") as f:
        f.write(data)
    counts = {m: sum(1 for e, _ in elements if e == m) for m in "mlqbc"}
    print("%s: %d bytes, x %.3f..%.3f, y %.3f..%.3f, ratio %.4f, %s"
          % (os.path.basename(target), len(data), min(xs), max(xs), min(ys), max(ys),
             height / width, counts))


if __name__ == "__main__":
    main()
