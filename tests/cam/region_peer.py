#!/usr/bin/env python3
"""Compares our regions and offsets with Shapely's (GEOS) on the shapes region_peer_tool wrote.

Usage: region_peer.py SHAPES.json. Both sides' arcs are flattened at 0.0005 mm. For union,
intersection, difference and exclusive or the areas agree within 0.05 %, for the offset against
buffer(d, join_style=round) within 0.1 %, each with 0.001 mm^2 of slack for the slivers below
0.0001 mm^2 that our side drops. Our loops must make valid polygons (is_valid), outer loops
counter-clockwise and holes clockwise, each hole's tag naming its outer loop.
Exits 77 (skipped) when Shapely is missing, 1 on any disagreement.
"""
import json
import math
import sys

try:
    from shapely.geometry import MultiPolygon, Polygon
    from shapely.ops import unary_union
except ImportError:
    print("shapely is missing (python3-shapely)")
    sys.exit(77)

TOL = 0.0005
SLACK = 0.001


def flatten(loop):
    pts = []
    n = len(loop)
    for i in range(n):
        x0, y0, b = loop[i]
        x1, y1 = loop[(i + 1) % n][:2]
        pts.append((x0, y0))
        if abs(b) < 1e-12:
            continue
        sweep = 4 * math.atan(b)
        c = math.hypot(x1 - x0, y1 - y0)
        if c == 0:
            continue
        r = c / (2 * abs(math.sin(sweep / 2)))
        # The centre lies on the chord's left for a counter-clockwise arc.
        k = c / 2 * (1 - b * b) / (2 * b)
        mx, my = (x0 + x1) / 2, (y0 + y1) / 2
        cx, cy = mx - (y1 - y0) / c * k, my + (x1 - x0) / c * k
        step = 2 * math.acos(max(-1.0, 1 - TOL / r)) if r > TOL else math.pi
        m = max(1, math.ceil(abs(sweep) / step))
        a0 = math.atan2(y0 - cy, x0 - cx)
        for j in range(1, m):
            a = a0 + sweep * j / m
            pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return pts


def signed_area(pts):
    return sum(pts[i - 1][0] * p[1] - p[0] * pts[i - 1][1] for i, p in enumerate(pts)) / 2


def shapes_geometry(shapes):
    return unary_union([Polygon(flatten(s[0]["v"]), [flatten(h["v"]) for h in s[1:]]) for s in shapes])


def ours(loops, where):
    """Our result as a MultiPolygon, or a list of faults."""
    faults = []
    depth = []
    rings = [flatten(l["v"]) for l in loops]
    for i, l in enumerate(loops):
        d, t = 0, l["tag"]
        while t >= 0:
            d += 1
            t = loops[t]["tag"]
            if d > len(loops):
                return None, [f"{where}: loop {i}'s tags go round"]
        depth.append(d)
        a = signed_area(rings[i])
        if (d % 2 == 0) != (a > 0):
            faults.append(f"{where}: loop {i} (depth {d}) runs the wrong way (area {a:.6g})")
    polys = []
    for i, l in enumerate(loops):
        if depth[i] % 2 == 0:
            holes = [rings[j] for j, h in enumerate(loops) if h["tag"] == i]
            polys.append(Polygon(rings[i], holes))
    geom = MultiPolygon(polys)
    if not geom.is_valid:
        from shapely.validation import explain_validity
        faults.append(f"{where}: not valid: {explain_validity(geom)}")
    return geom, faults


def compare(where, mine, theirs, rel):
    if abs(mine - theirs) > rel * max(mine, theirs) + SLACK:
        return [f"{where}: area {mine:.9g}, Shapely {theirs:.9g}"]
    return []


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    faults = []
    ops = ["union", "intersection", "difference", "symmetric_difference"]
    worst = [0.0, 0.0]
    for i, case in enumerate(cases):
        a, b = shapes_geometry(case["a"]), shapes_geometry(case["b"])
        op = ops[case["op"]]
        theirs = getattr(a, op)(b)
        mine, f = ours(case["region"], f"shape {i} {op}")
        faults += f
        if mine is not None:
            faults += compare(f"shape {i} {op}", mine.area, theirs.area, 0.0005)
            worst[0] = max(worst[0], abs(mine.area - theirs.area) / max(theirs.area, 1.0))
        d = case["d"]
        quad = max(16, math.ceil(math.pi / 2 / (2 * math.acos(1 - TOL / abs(d)))))
        theirs = a.buffer(d, resolution=quad, join_style=1)
        mine, f = ours(case["offset"], f"shape {i} offset {d:.4g}")
        faults += f
        if mine is not None:
            faults += compare(f"shape {i} offset {d:.4g}", mine.area, theirs.area, 0.001)
            worst[1] = max(worst[1], abs(mine.area - theirs.area) / max(theirs.area, 1.0))
    print(f"{len(cases)} shapes; largest relative area difference (of 1 mm^2 at least): regions {worst[0]:.3g}, offsets {worst[1]:.3g}")
    for line in faults[:40]:
        print(line)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
