#!/usr/bin/env python3
# Reads a PNG back with Pillow, the peer the picture tests trust: "size" prints the width and
# height; "count RRGGBB TOL" prints how many pixels lie within TOL of that colour per channel.
import sys
from PIL import Image

im = Image.open(sys.argv[1])
im.load()
px = im.convert("RGB").getdata()
args = sys.argv[2:]
while args:
    what = args.pop(0)
    if what == "size":
        print(im.size[0], im.size[1])
    elif what == "count":
        c = int(args.pop(0), 16)
        tol = int(args.pop(0))
        r, g, b = c >> 16, (c >> 8) & 255, c & 255
        print(sum(1 for p in px if abs(p[0] - r) <= tol and abs(p[1] - g) <= tol and abs(p[2] - b) <= tol))
