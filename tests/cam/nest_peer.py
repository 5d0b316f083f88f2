#!/usr/bin/env python3
"""Checks nests and medial axes that nest_peer_tool wrote against Shapely (GEOS).

Usage: nest_peer.py NESTS.json. For every nest: no two placed copies overlap with a positive
area, each keeps at least gap - 0.001 mm from every other, all lie within the plate shrunk by
the margin, and the copies of each part are numbered 0, 1, 2 ... in placing order. For every
medial axis: each sampled point's radius equals its distance to the polygon's boundary within
the tolerance (0.002 mm).
Exits 77 (skipped) when Shapely is missing, 1 on any disagreement.
"""
import json
import sys

try:
    from shapely.geometry import Point, Polygon, box
except ImportError:
    print("shapely is missing (python3-shapely)")
    sys.exit(77)

SLACK = 0.001
AXIS_TOL = 0.002


def polygon(loops):
    return Polygon(loops[0], loops[1:])


def check_nest(i, nest, bad):
    x0, y0, x1, y1 = nest["plate"]
    gap, margin = nest["gap"], nest["margin"]
    inner = box(x0, y0, x1, y1).buffer(-margin, join_style=2).buffer(1e-6, join_style=2)
    polys = [polygon(c["loops"]) for c in nest["copies"]]
    seen = {}
    for k, c in enumerate(nest["copies"]):
        want = seen.get(c["part"], 0)
        if c["copy"] != want:
            bad.append(f"nest {i}: copy {k} of part {c['part']} is numbered {c['copy']}, not {want}")
        seen[c["part"]] = want + 1
        if not polys[k].within(inner):
            bad.append(f"nest {i}: copy {k} leaves the margin")
    for a in range(len(polys)):
        for b in range(a + 1, len(polys)):
            overlap = polys[a].intersection(polys[b]).area
            if overlap > 1e-9:
                bad.append(f"nest {i}: copies {a} and {b} overlap by {overlap} mm^2")
            d = polys[a].distance(polys[b])
            if d < gap - SLACK:
                bad.append(f"nest {i}: copies {a} and {b} are {d} mm apart, gap {gap}")


def check_axis(i, axis, bad):
    boundary = polygon(axis["loops"]).boundary
    for x, y, r in axis["points"]:
        d = boundary.distance(Point(x, y))
        if abs(d - r) > AXIS_TOL:
            bad.append(f"axis {i}: point ({x}, {y}) has radius {r}, distance {d}")


def main():
    with open(sys.argv[1]) as f:
        data = json.load(f)
    bad = []
    for i, nest in enumerate(data["nests"]):
        check_nest(i, nest, bad)
    for i, axis in enumerate(data["axes"]):
        check_axis(i, axis, bad)
    placed = sum(len(n["copies"]) for n in data["nests"])
    points = sum(len(a["points"]) for a in data["axes"])
    for line in bad[:20]:
        print(line)
    print(f"{len(data['nests'])} nests with {placed} copies, {len(data['axes'])} axes with {points} points: "
          f"{len(bad)} disagreements")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
