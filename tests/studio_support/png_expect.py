"""What the picture viewer should show of each PNG named on the command line, as Pillow reads it:
8 bits by the high byte, alpha from alpha channels only (tRNS ignored), composed over
(232, 234, 237) with rounding. Writes OUT/N.rgb for the N-th file and prints "N W H" for it, or
"N -" when Pillow cannot read it."""
import sys

from PIL import Image

BG = (232, 234, 237)


def pixels(im):
    mode = im.mode
    data = list(im.getdata())
    if mode in ("1", "L"):
        return [(v, v, v, 255) for v in data]
    if mode in ("I", "I;16", "I;16B"):
        return [(v >> 8, v >> 8, v >> 8, 255) for v in data]
    if mode == "LA":
        return [(v, v, v, a) for v, a in data]
    if mode == "RGB":
        return [(r, g, b, 255) for r, g, b in data]
    if mode == "RGBA":
        return data
    if mode == "P":
        pal = im.getpalette() or []
        out = []
        for i in data:
            rgb = tuple(pal[3 * i:3 * i + 3]) if 3 * i + 3 <= len(pal) else (0, 0, 0)
            out.append(rgb + (255,))
        return out
    raise ValueError("mode " + mode)


def main():
    out = sys.argv[1]
    for n, path in enumerate(sys.argv[2:]):
        try:
            im = Image.open(path)
            im.load()
            px = pixels(im)
        except Exception:
            print(n, "-")
            continue
        raw = bytearray()
        for r, g, b, a in px:
            for c, bg in zip((r, g, b), BG):
                raw.append(c if a == 255 else (bg * (255 - a) + c * a + 127) // 255)
        with open("%s/%d.rgb" % (out, n), "wb") as f:
            f.write(raw)
        print(n, im.size[0], im.size[1])


main()
