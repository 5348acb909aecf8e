#!/usr/bin/python3
"""Draws the demo's sample frame: two cartoon faces, one of them tilted, in a 640 x 360 scene.

The faces are drawn in flat colours that the demo's emulated networks look for: skin
(230, 185, 150), eyes (40, 70, 190), nose (235, 120, 40) and mouth (150, 30, 50).
Needs python3-pil (not part of scripts/bootstrap: the picture is committed).
"""
import math
import pathlib

from PIL import Image, ImageDraw

SKIN, EYE, NOSE, MOUTH = (230, 185, 150), (40, 70, 190), (235, 120, 40), (150, 30, 50)
HAIR, SHIRTS = (70, 45, 30), [(60, 120, 70), (150, 90, 40)]
W, H = 640, 360


def ellipse_points(cx, cy, rx, ry, angle, n=48):
    a = math.radians(angle)
    pts = []
    for i in range(n):
        t = 2 * math.pi * i / n
        x, y = rx * math.cos(t), ry * math.sin(t)
        pts.append((cx + x * math.cos(a) - y * math.sin(a), cy + x * math.sin(a) + y * math.cos(a)))
    return pts


def face(draw, cx, cy, rx, ry, angle, shirt):
    a = math.radians(angle)

    def at(dx, dy):
        return cx + dx * math.cos(a) - dy * math.sin(a), cy + dx * math.sin(a) + dy * math.cos(a)

    bx, by = at(0, ry * 1.75)
    draw.polygon(ellipse_points(bx, by, rx * 1.5, ry * 0.8, angle), fill=shirt)
    hx, hy = at(0, -ry * 0.25)
    draw.polygon(ellipse_points(hx, hy, rx * 1.08, ry * 0.95, angle), fill=HAIR)
    draw.polygon(ellipse_points(cx, cy, rx, ry, angle), fill=SKIN)
    for side in (-1, 1):
        ex, ey = at(side * 0.38 * rx, -0.2 * ry)
        draw.polygon(ellipse_points(ex, ey, 0.13 * rx, 0.09 * ry, angle), fill=EYE)
    nx, ny = at(0, 0.12 * ry)
    draw.polygon(ellipse_points(nx, ny, 0.09 * rx, 0.1 * ry, angle), fill=NOSE)
    mx, my = at(0, 0.5 * ry)
    draw.polygon(ellipse_points(mx, my, 0.4 * rx, 0.07 * ry, angle), fill=MOUTH)


def main():
    img = Image.new("RGB", (W, H))
    draw = ImageDraw.Draw(img)
    for y in range(H):
        t = y / H
        sky = (int(120 + 60 * t), int(160 + 40 * t), int(200 - 20 * t))
        draw.line([(0, y), (W, y)], fill=sky if y < 250 else (120, 115, 105))
    draw.rectangle([540, 60, 610, 250], fill=(90, 90, 110))
    face(draw, 200, 165, 52, 66, 0, SHIRTS[0])
    face(draw, 440, 180, 48, 62, 16, SHIRTS[1])
    img.save(pathlib.Path(__file__).with_name("two_faces.png"))


if __name__ == "__main__":
    main()
