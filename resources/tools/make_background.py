#!/usr/bin/python3
"""Generates background.png: the main screen's backdrop, 1200 x 800, 8-bit RGBA, not interlaced.

A dark, photograph-like scene of the meter in use: a wooden bench under a low lamp, the meter's
case with its lit dial, scale marks and needle, a USB cable running off to the left and a patch
lead to a small box behind it; soft light, a shallow depth of field and vignetting. It
is kept dark, above all in the middle where the program draws its white text on a translucent
panel.

Shapes are drawn with Pillow at twice the size and reduced (antialiasing); light, blur and
vignette are applied with numpy, the bench's texture from a fixed seed. There is no film grain:
the program shows the picture at half its size, where grain averages away, and noise is what
makes a PNG large; a smooth picture is a quarter of the size and decodes much faster at start-up. The PNG carries no metadata, so a run gives
the same bytes with the same Pillow, numpy and zlib (those of Debian 12).

Usage: make_background.py [output path]   (default: ../background.png)
"""

import math
import os
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

WIDTH, HEIGHT = 1200, 800
SS = 2                                     # supersampling factor for the drawn shapes
SEED = 54
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def s(v):
    return int(round(v * SS))


def bezier(points, steps=80):
    (x0, y0), (x1, y1), (x2, y2), (x3, y3) = points
    out = []
    for i in range(steps + 1):
        t = i / steps
        a, b, c, d = (1 - t) ** 3, 3 * (1 - t) ** 2 * t, 3 * (1 - t) * t * t, t ** 3
        out.append((a * x0 + b * x1 + c * x2 + d * x3, a * y0 + b * y1 + c * y2 + d * y3))
    return out


def wall_and_bench(rng):
    """The far wall (cool, dim) and the bench top (warm wood with grain, in perspective)."""
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float32)
    horizon = 430.0
    img = np.zeros((HEIGHT, WIDTH, 3), np.float32)

    wall = np.clip(1.0 - y / horizon, 0, 1)
    img[..., 0] = 26 + 10 * wall
    img[..., 1] = 30 + 12 * wall
    img[..., 2] = 38 + 16 * wall
    # A faint shelf edge on the wall.
    img[(y > 150) & (y < 156) & (x > 60) & (x < 520)] *= 1.6

    # Bench: planks along the view direction, converging towards a vanishing point.
    bench = y >= horizon
    depth = np.clip((y - horizon) / (HEIGHT - horizon), 1e-3, 1)
    vx = 640.0
    u = (x - vx) / (0.25 + depth) / 260.0           # across the bench
    v = 1.0 / (0.08 + depth)                        # along the bench
    phase = rng.random(64) * 2 * math.pi
    grain = np.sin(u * 40 + np.sin(v * 3.1 + u * 2.0) * 2.5 + phase[0])
    grain += 0.5 * np.sin(u * 97 + v * 0.7 + phase[1])
    grain += 0.3 * np.sin(u * 13 + np.sin(v * 1.3) * 4 + phase[2])
    planks = np.abs(((u * 3.2) % 1.0) - 0.5) > 0.485
    tone = 1.0 + 0.08 * grain - 0.35 * planks
    for c, base in enumerate((70, 44, 28)):
        img[..., c] = np.where(bench, base * tone * (0.55 + 0.45 * depth), img[..., c])
    # Edge of the bench top catching the light.
    img[(y >= horizon) & (y < horizon + 3)] += 28
    return img


def scene_layer():
    """Objects on the bench, drawn at SS times the size onto a transparent layer."""
    layer = Image.new("RGBA", (WIDTH * SS, HEIGHT * SS), (0, 0, 0, 0))
    d = ImageDraw.Draw(layer)

    # Shadows under the objects.
    d.ellipse([s(600), s(560), s(1140), s(640)], fill=(0, 0, 0, 150))
    d.ellipse([s(110), s(470), s(360), s(515)], fill=(0, 0, 0, 120))

    # A small interface box at the back left, with two LEDs.
    d.rounded_rectangle([s(130), s(380), s(350), s(495)], radius=s(8), fill=(34, 36, 40, 255))
    d.rectangle([s(130), s(380), s(350), s(392)], fill=(52, 55, 60, 255))
    d.ellipse([s(300), s(430), s(310), s(440)], fill=(60, 200, 90, 255))
    d.ellipse([s(320), s(430), s(330), s(440)], fill=(200, 140, 40, 255))

    # The meter's case, seen a little from above: top face, front face and a bezel.
    d.polygon([(s(640), s(300)), (s(1080), s(300)), (s(1120), s(340)), (s(600), s(340))],
              fill=(58, 58, 62, 255))
    d.rounded_rectangle([s(600), s(338), s(1120), s(600)], radius=s(14), fill=(30, 30, 33, 255))
    d.rounded_rectangle([s(628), s(360), s(1092), s(576)], radius=s(10), fill=(16, 16, 18, 255))

    # The dial window, lit warm from inside.
    dial = [s(648), s(376), s(1072), s(560)]
    d.rounded_rectangle(dial, radius=s(8), fill=(172, 148, 104, 255))

    # Scale: an arc with marks and numbers, centred below the dial.
    cx, cy, r = 860.0, 640.0, 230.0
    start, end = math.radians(-130), math.radians(-50)
    arc = [s(cx - r), s(cy - r), s(cx + r), s(cy + r)]
    d.arc(arc, start=math.degrees(start), end=math.degrees(end), fill=(40, 32, 24, 255), width=s(2))
    red_from = start + (end - start) * 0.8
    inner = [s(cx - r + 8), s(cy - r + 8), s(cx + r - 8), s(cy + r - 8)]
    d.arc(inner, start=math.degrees(red_from), end=math.degrees(end), fill=(170, 40, 30, 255), width=s(6))
    font = ImageFont.truetype(FONT, s(13))
    for i in range(41):
        a = start + (end - start) * i / 40
        long_mark = i % 5 == 0
        r0 = r - (22 if long_mark else 12)
        x0, y0 = cx + r0 * math.cos(a), cy + r0 * math.sin(a)
        x1, y1 = cx + r * math.cos(a), cy + r * math.sin(a)
        d.line([(s(x0), s(y0)), (s(x1), s(y1))], fill=(40, 32, 24, 255), width=s(2 if long_mark else 1))
        if long_mark:
            label = str(i // 5)
            tx, ty = cx + (r - 40) * math.cos(a), cy + (r - 40) * math.sin(a)
            d.text((s(tx), s(ty)), label, font=font, fill=(45, 36, 28, 255), anchor="mm")
    d.text((s(cx - 130), s(528)), "ZENTROVA", font=ImageFont.truetype(FONT, s(15)), fill=(45, 36, 28, 255), anchor="mm")

    # The needle, swung towards the upper part of the scale, with its pivot cap.
    a = start + (end - start) * 0.66
    tip = (cx + (r + 4) * math.cos(a), cy + (r + 4) * math.sin(a))
    d.line([(s(cx), s(cy)), (s(tip[0]), s(tip[1]))], fill=(20, 18, 16, 255), width=s(3))
    d.rectangle([s(648), s(545), s(1072), s(560)], fill=(24, 24, 26, 255))   # the needle's cover

    # Two knobs on the front.
    for kx in (690, 1030):
        d.ellipse([s(kx - 16), s(580), s(kx + 16), s(596)], fill=(70, 70, 74, 255))
    # The USB cable: from the meter's side, across the bench and out of the picture.
    cable = bezier([(600, 520), (470, 560), (430, 700), (-40, 720)])
    d.line([(s(x), s(y)) for x, y in cable], fill=(12, 12, 14, 255), width=s(11), joint="curve")
    d.line([(s(x), s(y - 3)) for x, y in cable], fill=(70, 72, 78, 255), width=s(2), joint="curve")
    d.rounded_rectangle([s(586), s(508), s(610), s(532)], radius=s(3), fill=(150, 150, 155, 255))
    # A patch lead from the interface box round to the back of the meter.
    lead = bezier([(350, 450), (430, 470), (520, 400), (640, 330)])
    d.line([(s(x), s(y)) for x, y in lead], fill=(20, 14, 12, 255), width=s(7), joint="curve")
    d.line([(s(x), s(y - 2)) for x, y in lead], fill=(90, 60, 45, 255), width=s(1), joint="curve")

    return layer.resize((WIDTH, HEIGHT), Image.LANCZOS)


def light(img):
    """A low lamp above the meter, the dial's own glow, and a vignette."""
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float32)
    lamp = np.exp(-(((x - 860) / 520) ** 2 + ((y - 420) / 330) ** 2))
    glow = np.exp(-(((x - 860) / 260) ** 2 + ((y - 470) / 130) ** 2))
    img *= 0.35 + 0.85 * lamp[..., None]
    img += glow[..., None] * np.array([34, 22, 10], np.float32)
    r = np.sqrt(((x - WIDTH / 2) / (WIDTH / 2)) ** 2 + ((y - HEIGHT / 2) / (HEIGHT / 2)) ** 2)
    img *= np.clip(1.15 - 0.55 * r ** 1.6, 0.12, 1.0)[..., None]
    return img


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "background.png")
    rng = np.random.Generator(np.random.PCG64(SEED))

    base = wall_and_bench(rng)
    picture = Image.fromarray(np.clip(base, 0, 255).astype(np.uint8), "RGB").convert("RGBA")
    picture.alpha_composite(scene_layer())
    # A shallow depth of field: the back of the scene softer than the meter.
    sharp = np.asarray(picture.convert("RGB"), np.float32)
    soft = np.asarray(picture.convert("RGB").filter(ImageFilter.GaussianBlur(4)), np.float32)
    y = np.arange(HEIGHT, dtype=np.float32)[:, None, None]
    focus = np.clip((y - 300) / 120, 0, 1)
    img = sharp * focus + soft * (1 - focus)

    img = light(img)
    img *= 0.62                                                         # darkened for the text
    rgb = np.clip(img + 0.5, 0, 255).astype(np.uint8)

    alpha = np.full((HEIGHT, WIDTH, 1), 255, np.uint8)
    Image.fromarray(np.concatenate([rgb, alpha], axis=2), "RGBA").save(target, format="PNG", optimize=True)

    lum = 0.2126 * rgb[..., 0] + 0.7152 * rgb[..., 1] + 0.0722 * rgb[..., 2]
    panel = lum[300:750, 100:1100]
    print("mean luminance %.1f (panel %.1f), spread %.1f, max %.0f"
          % (lum.mean(), panel.mean(), lum.std(), lum.max()))


if __name__ == "__main__":
    main()
