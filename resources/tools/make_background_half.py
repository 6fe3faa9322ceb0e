#!/usr/bin/python3
"""Generates background_half.png from background.png: the same picture at half its size
(600 x 400, 8-bit RGBA, not interlaced), each pixel the mean of a 2 x 2 block, rounded.

The program shows the backdrop at half its size. On a display that shows one pixel per point this
copy is exactly what it shows, so it decodes a quarter of the pixels and scales nothing before its
window appears; the full picture is for displays scaled by more than one. Run it again whenever
background.png changes (a resources test compares the two).

Usage: make_background_half.py [input path [output path]]
       (defaults: ../background.png and ../background_half.png)
"""

import os
import sys

from PIL import Image


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    source = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "background.png")
    target = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "..", "background_half.png")

    # Pillow's reduce takes the rounded mean of each 2 x 2 block.
    Image.open(source).convert("RGBA").reduce(2).save(target, format="PNG", optimize=True)


if __name__ == "__main__":
    main()
