#!/usr/bin/python3
"""Generates icon.png: a white "ZN" monogram on a black square, 256 x 256, 8-bit RGBA.

The letters are DejaVu Sans Bold (Debian package fonts-dejavu-core), drawn at four times the size
and reduced with a Lanczos filter for smooth edges. The PNG carries no time stamp or other
metadata, so the output is the same on every run.

Usage: make_icon.py [output path]   (default: ../icon.png)
"""

import os
import sys

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
SIZE = 256
OVERSAMPLE = 4


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "icon.png")

    big = SIZE * OVERSAMPLE
    mask = Image.new("L", (big, big), 0)
    draw = ImageDraw.Draw(mask)
    font = ImageFont.truetype(FONT, 132 * OVERSAMPLE)
    left, top, right, bottom = draw.textbbox((0, 0), "ZN", font=font)
    x = (big - (right - left)) // 2 - left
    y = (big - (bottom - top)) // 2 - top
    draw.text((x, y), "ZN", font=font, fill=255)
    mask = mask.resize((SIZE, SIZE), Image.LANCZOS)

    white = Image.new("RGBA", (SIZE, SIZE), (255, 255, 255, 255))
    icon = Image.new("RGBA", (SIZE, SIZE), (0, 0, 0, 255))
    icon.paste(white, (0, 0), mask)
    icon.save(target, format="PNG", optimize=True)


if __name__ == "__main__":
    main()
