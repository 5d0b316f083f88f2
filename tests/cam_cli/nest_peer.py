#!/usr/bin/python3
"""Measures nests again with shapely: each nest's copies as the self-test's nest_check sees them
(outlines grown by half the gap for the overlaps, as drawn for the reach past the margin), and
compares the largest pairwise overlap and reach with nest_check's figures within 1e-6.
Usage: nest_peer.py DUMP.json; prints one line per disagreement and exits 1 when there is one."""
import json
import math
import sys

from shapely.geometry import Polygon

TOL = 1e-5   # the largest gap between an arc and its chords, mm


def arc_points(x0, y0, x1, y1, bulge):
    """Points after (x0, y0) up to (x1, y1) along the bulge arc, with its extremes along X and Y."""
    if abs(bulge) < 1e-12:
        return [(x1, y1)]
    theta = 4 * math.atan(bulge)
    dx, dy = x1 - x0, y1 - y0
    c = math.hypot(dx, dy)
    if c == 0:
        return [(x1, y1)]
    h = (c / 2) * (1 - bulge * bulge) / (2 * bulge)
    cx, cy = (x0 + x1) / 2 - dy / c * h, (y0 + y1) / 2 + dx / c * h
    r = math.hypot(x0 - cx, y0 - cy)
    a0 = math.atan2(y0 - cy, x0 - cx)
    step = 2 * math.acos(max(1 - TOL / r, -1)) if r > TOL else math.pi / 2
    n = max(1, math.ceil(abs(theta) / step))
    angles = [a0 + theta * k / n for k in range(1, n)]
    lo, hi = sorted((a0, a0 + theta))
    k = math.ceil(lo / (math.pi / 2))
    while k * math.pi / 2 < hi:
        angles.append(k * math.pi / 2)
        k += 1
    angles.sort(reverse=theta < 0)
    return [(cx + r * math.cos(a), cy + r * math.sin(a)) for a in angles] + [(x1, y1)]


def loop_points(loop):
    pts = []
    for i, (x, y, b) in enumerate(loop):
        nx, ny, _ = loop[(i + 1) % len(loop)]
        pts.append((x, y))
        pts.extend(arc_points(x, y, nx, ny, b)[:-1])
    return pts


def region(loops):
    """Loops taken together by exclusive or: an outline with its holes."""
    shape = None
    for loop in loops:
        p = Polygon(loop_points(loop)).buffer(0)
        shape = p if shape is None else shape.symmetric_difference(p)
    return shape


def main():
    nests = json.load(open(sys.argv[1]))
    bad = 0
    for i, nest in enumerate(nests):
        x0, y0, x1, y1 = nest["plate"]
        m = nest["margin"]
        reach = 0.0
        grown = []
        for copy in nest["copies"]:
            bx0, by0, bx1, by1 = region(copy["plain"]).bounds
            reach = max(reach, by1 - (y1 - m), bx1 - (x1 - m), y0 + m - by0, x0 + m - bx0)
            grown.append(region(copy["grown"]))
        overlap = 0.0
        boxes = [g.bounds for g in grown]
        for a in range(len(grown)):
            for b in range(a + 1, len(grown)):
                ba, bb = boxes[a], boxes[b]
                if ba[2] <= bb[0] or bb[2] <= ba[0] or ba[3] <= bb[1] or bb[3] <= ba[1]:
                    continue
                if grown[a].intersects(grown[b]):
                    overlap = max(overlap, grown[a].intersection(grown[b]).area)
        if abs(overlap - nest["overlap"]) > 1e-6 or abs(reach - nest["reach"]) > 1e-6:
            print("nest %d (%d copies): shapely overlap %.3g reach %.7f, nest_check %.3g %.7f"
                  % (i, len(grown), overlap, reach, nest["overlap"], nest["reach"]))
            bad += 1
    print("%d nests, %d disagree" % (len(nests), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
