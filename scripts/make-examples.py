#!/usr/bin/env python3
"""Writes the shipped example parts under twin/examples (or the folder given with --out):
index.json and, per example, example.json, the program, the design mesh and the CAM job.
Everything is computed here, so rerunning the script reproduces the files byte for byte."""

import argparse
import json
import math
import os
import struct

SAFE_Z = 5.0
# The spindle to the top of its travel at the end, so that the next blank and tool go in under it.
PARK = "G53 G0 Z0"


class Program:
    """G-code text with the path lengths the example lists show."""

    def __init__(self, name, title):
        self.lines = ["(%s - %s)" % (name, title)]
        self.pos = [0.0, 0.0, SAFE_Z]
        self.feed_mm = 0.0
        self.rapid_mm = 0.0

    def add(self, text):
        self.lines.append(text)

    def rapid(self, x=None, y=None, z=None):
        to = [self.pos[0] if x is None else x, self.pos[1] if y is None else y, self.pos[2] if z is None else z]
        self.rapid_mm += math.dist(self.pos, to)
        self.lines.append("G0" + words(x, y, z))
        self.pos = to

    def line(self, x=None, y=None, z=None, f=None):
        to = [self.pos[0] if x is None else x, self.pos[1] if y is None else y, self.pos[2] if z is None else z]
        self.feed_mm += math.dist(self.pos, to)
        self.lines.append("G1" + words(x, y, z) + ("" if f is None else " F%d" % f))
        self.pos = to

    def circle(self, cx, cy, z=None, f=None):
        """One full turn counter-clockwise about (cx, cy), back to the start, helical when z is given."""
        r = math.hypot(self.pos[0] - cx, self.pos[1] - cy)
        dz = 0.0 if z is None else z - self.pos[2]
        self.feed_mm += math.hypot(2 * math.pi * r, dz)
        text = "G3" + words(self.pos[0], self.pos[1], z) + " I%s J%s" % (num(cx - self.pos[0]), num(cy - self.pos[1]))
        self.lines.append(text + ("" if f is None else " F%d" % f))
        if z is not None:
            self.pos[2] = z

    def arc(self, x, y, cx, cy, ccw=True, z=None, f=None):
        """Less than a full turn about (cx, cy) to (x, y), helical when z is given."""
        r = math.hypot(x - cx, y - cy)
        a0 = math.atan2(self.pos[1] - cy, self.pos[0] - cx)
        a1 = math.atan2(y - cy, x - cx)
        sweep = ((a1 - a0) if ccw else (a0 - a1)) % (2 * math.pi)
        dz = 0.0 if z is None else z - self.pos[2]
        self.feed_mm += math.hypot(r * sweep, dz)
        text = ("G3" if ccw else "G2") + words(x, y, z) + " I%s J%s" % (num(cx - self.pos[0]), num(cy - self.pos[1]))
        self.lines.append(text + ("" if f is None else " F%d" % f))
        self.pos = [x, y, self.pos[2] if z is None else z]

    def path(self, pts, z0, z1, f=None):
        """Along the points from the current one, Z going from z0 to z1 in proportion to the length."""
        total = sum(math.dist(a, b) for a, b in zip([self.pos[:2]] + pts[:-1], pts)) or 1.0
        done, last = 0.0, self.pos[:2]
        for k, q in enumerate(pts):
            done += math.dist(last, q)
            last = q
            z = z1 if z0 == z1 else z0 + (z1 - z0) * done / total
            self.line(q[0], q[1], z if (z0 != z1 or k == 0) else None, f if k == 0 else None)

    def text(self):
        return "\n".join(self.lines) + "\n"


def num(v):
    s = "%.3f" % v
    s = s.rstrip("0").rstrip(".")
    return "0" if s in ("-0", "") else s


def words(x, y, z):
    out = ""
    for letter, v in (("X", x), ("Y", y), ("Z", z)):
        if v is not None:
            out += " %s%s" % (letter, num(v))
    return out


class Mesh:
    """Triangles with outward normals, written as binary STL."""

    def __init__(self):
        self.tris = []

    def tri(self, a, b, c, want):
        u = [b[i] - a[i] for i in range(3)]
        v = [c[i] - a[i] for i in range(3)]
        n = [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]
        if sum(n[i] * want[i] for i in range(3)) < 0:
            b, c = c, b
            n = [-x for x in n]
        length = math.sqrt(sum(x * x for x in n)) or 1.0
        self.tris.append(([x / length for x in n], a, b, c))

    def quad(self, a, b, c, d, want):
        self.tri(a, b, c, want)
        self.tri(a, c, d, want)

    def stl(self, name):
        head = ("%s" % name).encode()[:80].ljust(80, b" ")
        out = bytearray(head + struct.pack("<I", len(self.tris)))
        for n, a, b, c in self.tris:
            out += struct.pack("<12fH", *n, *a, *b, *c, 0)
        return bytes(out)


def circle_points(cx, cy, r, n):
    return [(cx + r * math.cos(math.radians(-45 + 360.0 * j / n)), cy + r * math.sin(math.radians(-45 + 360.0 * j / n)))
            for j in range(n)]


def plate_with_holes(x0, x1, y0, y1, z0, z1, holes):
    """A plate from x0..x1, y0..y1, z0..z1 with round through holes, each (cx, cy, r, h, n): its
    square cell of half-side h holds it alone, n points on its circle (a multiple of 4)."""
    xs = sorted({x0, x1} | {c[0] - c[3] for c in holes} | {c[0] + c[3] for c in holes})
    ys = sorted({y0, y1} | {c[1] - c[3] for c in holes} | {c[1] + c[3] for c in holes})
    m = Mesh()
    up, down = (0, 0, 1), (0, 0, -1)

    def face2(pts):
        for z, want in ((z1, up), (z0, down)):
            m.tri(*[(p[0], p[1], z) for p in pts], want)

    for i in range(len(xs) - 1):
        for j in range(len(ys) - 1):
            cell = [c for c in holes if abs(c[0] - c[3] - xs[i]) < 1e-9 and abs(c[1] - c[3] - ys[j]) < 1e-9]
            a, b = (xs[i], ys[j]), (xs[i + 1], ys[j])
            c, d = (xs[i + 1], ys[j + 1]), (xs[i], ys[j + 1])
            if not cell:
                face2([a, b, c])
                face2([a, c, d])
                continue
            cx, cy, r, h, n = cell[0]
            arc = circle_points(cx, cy, r, n)
            corners = [(cx + h, cy - h), (cx + h, cy + h), (cx - h, cy + h), (cx - h, cy - h)]
            q = n // 4
            for k in range(4):
                ca, cb = corners[k], corners[(k + 1) % 4]
                pts = [arc[(k * q + t) % n] for t in range(q + 1)]
                for t in range(q):
                    face2([ca if t < q // 2 else cb, pts[t], pts[t + 1]])
                face2([ca, pts[q // 2], cb])
            for t in range(n):
                p, s = arc[t], arc[(t + 1) % n]
                mx, my = (p[0] + s[0]) / 2, (p[1] + s[1]) / 2
                m.quad((p[0], p[1], z0), (s[0], s[1], z0), (s[0], s[1], z1), (p[0], p[1], z1), (cx - mx, cy - my, 0))
    for i in range(len(xs) - 1):
        for y, want in ((y0, (0, -1, 0)), (y1, (0, 1, 0))):
            m.quad((xs[i], y, z0), (xs[i + 1], y, z0), (xs[i + 1], y, z1), (xs[i], y, z1), want)
    for j in range(len(ys) - 1):
        for x, want in ((x0, (-1, 0, 0)), (x1, (1, 0, 0))):
            m.quad((x, ys[j], z0), (x, ys[j + 1], z0), (x, ys[j + 1], z1), (x, ys[j], z1), want)
    return m


def area2(loop):
    return sum(loop[i - 1][0] * loop[i][1] - loop[i][0] * loop[i - 1][1] for i in range(len(loop)))


def ccw(loop):
    return list(loop) if area2(loop) > 0 else list(reversed(loop))


def cross(a, b, c):
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])


def in_triangle(p, a, b, c):
    return cross(a, b, p) >= -1e-12 and cross(b, c, p) >= -1e-12 and cross(c, a, p) >= -1e-12


def crosses(a, b, c, d):
    """Segments ab and cd cross at a point inside both."""
    return cross(a, b, c) * cross(a, b, d) < -1e-12 and cross(c, d, a) * cross(c, d, b) < -1e-12


def opens_into(loop, k, p):
    """The direction from vertex k towards p lies inside the corner the loop keeps on its left."""
    v, prev, nxt = loop[k], loop[k - 1], loop[(k + 1) % len(loop)]
    a_next = math.atan2(nxt[1] - v[1], nxt[0] - v[0])
    return 1e-9 < ccw_sweep(a_next, math.atan2(p[1] - v[1], p[0] - v[0])) < \
        ccw_sweep(a_next, math.atan2(prev[1] - v[1], prev[0] - v[0])) - 1e-9


def bridge(poly, hole, others):
    """poly with the hole (clockwise) joined in along the shortest cut that crosses nothing."""
    edges = [(q[i - 1], q[i]) for q in [poly, hole] + others for i in range(len(q))]
    pairs = sorted((math.dist(m, v), mi, vi) for mi, m in enumerate(hole) for vi, v in enumerate(poly))
    for _, mi, vi in pairs:
        m, v = hole[mi], poly[vi]
        if not (opens_into(poly, vi, m) and opens_into(hole, mi, v)):
            continue
        if any(crosses(m, v, e0, e1) for e0, e1 in edges):
            continue
        return poly[:vi + 1] + hole[mi:] + hole[:mi + 1] + poly[vi:]
    raise AssertionError("no cut joins a hole to its polygon")


def triangulate(outer, holes=()):
    """Triangles (point triples, counter-clockwise) covering outer less the holes."""
    poly = ccw(outer)
    want = abs(area2(poly)) - sum(abs(area2(h)) for h in holes)
    rest = [list(reversed(ccw(h))) for h in sorted(holes, key=lambda h: -max(p[0] for p in h))]
    while rest:
        poly = bridge(poly, rest[0], rest[1:])
        rest = rest[1:]
    idx = list(range(len(poly)))
    out = []
    k = 0
    stall = 0
    while len(idx) > 3:
        n = len(idx)
        k %= n
        i0, i1, i2 = idx[k - 1], idx[k], idx[(k + 1) % n]
        a, b, c = poly[i0], poly[i1], poly[i2]
        ear = cross(a, b, c) > 1e-12
        if ear:
            for j in idx:
                p = poly[j]
                if j in (i0, i1, i2) or p == a or p == b or p == c:
                    continue
                if in_triangle(p, a, b, c):
                    ear = False
                    break
        if ear:
            out.append((a, b, c))
            idx.pop(k)
            stall = 0
            continue
        if abs(cross(a, b, c)) <= 1e-12 and stall > n:
            idx.pop(k)   # a straight or doubled-back vertex adds no area
            stall = 0
            continue
        k += 1
        stall += 1
        assert stall <= 2 * n + 2, "cannot triangulate"
    if cross(*[poly[i] for i in idx]) > 1e-12:
        out.append(tuple(poly[i] for i in idx))
    got = sum(cross(*t) for t in out)
    assert abs(got - want) < 1e-6 * max(1.0, want), "triangulation covers %g, not %g" % (got, want)
    return out


class Solid:
    """A 2.5D part as faces and walls: bottom at zb, top at 0, pockets with floors, islands in
    them and holes through whatever surface they start on."""

    def __init__(self, mesh):
        self.m = mesh

    def face(self, outer, holes, z, up):
        want = (0, 0, 1 if up else -1)
        for a, b, c in triangulate(outer, holes):
            self.m.tri((a[0], a[1], z), (b[0], b[1], z), (c[0], c[1], z), want)

    def wall(self, loop, z0, z1, solid_inside):
        loop = ccw(loop)
        s = 1 if solid_inside else -1
        for i in range(len(loop)):
            a, b = loop[i], loop[(i + 1) % len(loop)]
            self.m.quad((a[0], a[1], z0), (b[0], b[1], z0), (b[0], b[1], z1), (a[0], a[1], z1),
                        (s * (b[1] - a[1]), -s * (b[0] - a[0]), 0))


def arc_points(cx, cy, r, a0, a1, step=math.radians(10)):
    """Points on a circle from angle a0 to a1 (radians, either way round), both ends included."""
    n = max(1, int(math.ceil(abs(a1 - a0) / step - 1e-9)))
    return [(cx + r * math.cos(a0 + (a1 - a0) * k / n), cy + r * math.sin(a0 + (a1 - a0) * k / n)) for k in range(n + 1)]


def ccw_sweep(a0, a1):
    return (a1 - a0) % (2 * math.pi)


def stroke(path, r):
    """The outline a cutter of radius r leaves along an open polyline: round ends, round outer
    corners, sharp inner ones."""
    d = []
    for a, b in zip(path, path[1:]):
        length = math.dist(a, b)
        d.append(((b[0] - a[0]) / length, (b[1] - a[1]) / length))
    left = [(-v[1], v[0]) for v in d]

    def side(sign):
        pts = [(path[0][0] + sign * r * left[0][0], path[0][1] + sign * r * left[0][1])]
        for i in range(1, len(path) - 1):
            turn = d[i - 1][0] * d[i][1] - d[i - 1][1] * d[i][0]
            n0 = (sign * left[i - 1][0], sign * left[i - 1][1])
            n1 = (sign * left[i][0], sign * left[i][1])
            v = path[i]
            if turn * sign > 0:   # this side is the inside of the bend
                k = r / (1 + n0[0] * n1[0] + n0[1] * n1[1])
                pts.append((v[0] + k * (n0[0] + n1[0]), v[1] + k * (n0[1] + n1[1])))
            else:
                a0, a1 = math.atan2(n0[1], n0[0]), math.atan2(n1[1], n1[0])
                sweep = ccw_sweep(a0, a1) if sign < 0 else -ccw_sweep(a1, a0)
                pts += arc_points(v[0], v[1], r, a0, a0 + sweep)
        pts.append((path[-1][0] + sign * r * left[-1][0], path[-1][1] + sign * r * left[-1][1]))
        return pts

    right, top = side(-1), side(1)
    end = math.atan2(-left[-1][1], -left[-1][0])
    start = math.atan2(left[0][1], left[0][0])
    out = right + arc_points(path[-1][0], path[-1][1], r, end, end + math.pi)[1:-1]
    out += list(reversed(top)) + arc_points(path[0][0], path[0][1], r, start, start + math.pi)[1:-1]
    return out


def solid(outer, zb, holes=(), pockets=()):
    """A part from zb up to 0: the outline, holes through it from the top, and pockets, each a
    dict with "loop", "floor", its own through "holes" and "islands" back up to the top (each a
    dict with "loop" and "holes")."""
    m = Mesh()
    sd = Solid(m)
    through = list(holes)
    for pk in pockets:
        through += pk.get("holes", [])
        for isl in pk.get("islands", []):
            through += isl.get("holes", [])
    sd.face(outer, through, zb, False)
    sd.wall(outer, zb, 0.0, True)
    for h in holes:
        sd.wall(h, zb, 0.0, False)
    sd.face(outer, list(holes) + [pk["loop"] for pk in pockets], 0.0, True)
    for pk in pockets:
        z = pk["floor"]
        sd.wall(pk["loop"], z, 0.0, False)
        islands = pk.get("islands", [])
        sd.face(pk["loop"], pk.get("holes", []) + [isl["loop"] for isl in islands], z, True)
        for h in pk.get("holes", []):
            sd.wall(h, zb, z, False)
        for isl in islands:
            sd.wall(isl["loop"], z, 0.0, True)
            sd.face(isl["loop"], isl.get("holes", []), 0.0, True)
            for h in isl.get("holes", []):
                sd.wall(h, zb, 0.0, False)
    return m


def circle_loop(cx, cy, r, n):
    return [(cx + r * math.cos(2 * math.pi * k / n), cy + r * math.sin(2 * math.pi * k / n)) for k in range(n)]


def round_pocket_through(p, cx, cy, d, tool_d, depth, ap, f, f_plunge):
    """Clears a round hole: at each level a helix turn at the centre, then circles outwards."""
    rt = tool_d / 2
    outer = d / 2 - rt
    radii = []
    r = outer
    while r > rt + 1e-9:
        radii.append(r)
        r -= tool_d * 0.6
    radii.append(min(rt, outer))
    radii.reverse()
    p.rapid(cx + radii[0], cy)
    p.rapid(z=1.0)
    p.line(z=0.0, f=f_plunge)
    z = 0.0
    while z > -depth + 1e-9:
        z = max(z - ap, -depth)
        p.line(cx + radii[0], cy)
        p.circle(cx, cy, z=z, f=f_plunge)
        p.circle(cx, cy, f=f)
        for r in radii[1:]:
            p.line(cx + r, cy)
            p.circle(cx, cy)
    p.line(cx + radii[-1] - 0.2, cy)
    p.rapid(z=SAFE_Z)


def holed_plate(ex_id, title, size, holes, summary, shows, rpm=18000, feed=700, tool_d=3.0, tool="flat 3 n2 L15",
                material="6061-T6", group="A", zero="center-top", ap=(0.5, 0.3), res=0.1, bore=False):
    """A plate example cut through on tape over a sacrificial plate: round holes only, each
    (x, y, d, h) with h the half-side of the square cell its mesh keeps to itself. With bore, the
    job bores the holes under twice the cutter with a helix and a wall lap to size instead of
    pocketing them: a few rings at one size, far fewer lines in a thick plate."""
    depth = size[2] + 0.3   # through, 0.3 mm into the sacrificial plate
    p = Program(ex_id + ".nc", title)
    p.add("G21 G90 G17 G94")
    p.add("G54")
    p.add("S%d M3" % rpm)
    p.add("M8")
    p.rapid(z=SAFE_Z)
    for x, y, d, h in holes:
        p.add("(hole %s mm at X%s Y%s)" % (num(d), num(x), num(y)))
        small = d < 2 * tool_d
        round_pocket_through(p, x, y, d, tool_d, depth, ap[1] if small else ap[0], feed * 5 // 7 if small else feed,
                             250 if small else 300)
    p.add("M9")
    p.add("M5")
    p.rapid(z=SAFE_Z)
    p.add(PARK)
    p.add("M30")
    x0, y0 = (-size[0] / 2, -size[1] / 2) if zero == "center-top" else (0.0, 0.0)
    mesh = plate_with_holes(x0, x0 + size[0], y0, y0 + size[1], -size[2], 0,
                            [(x, y, d / 2, h, 64 if d >= 10 else 32 if d >= 5 else 24) for x, y, d, h in holes])
    setup = {"shape": "block", "size": size, "material": material, "fixture": "tape", "res": res,
             "sacrificial": {"material": "MDF", "thickness": 10}}
    features = []
    for x, y, d, h in holes:
        f = {"op": "pocket", "shape": "circle", "cx": x, "cy": y, "d": d, "depth": depth, "tool": 1}
        if bore and d < 2 * tool_d:
            f = {"op": "bore", "points": [[x, y]], "d": d, "depth": depth, "tool": 1, "spring": 1}
        if d < 2 * tool_d:
            f["cutting"] = {"feed": feed * 5 // 7, "ap": ap[1]}
        features.append(f)
    job = {"name": ex_id + ".nc", "title": title, "material": material, "zero": zero, "tool": tool,
           "tools": {"1": tool}, "cutting": {"rpm": rpm, "feed": feed, "ap": ap[0]}, "safe_z": SAFE_Z,
           "features": features}
    return {
        "id": ex_id, "group": group, "title": title, "summary": summary,
        "material": material, "blank_mm": size, "setup": setup, "tools": {"1": tool}, "zero": zero,
        "shows": shows, "program": p, "mesh": mesh, "job": job,
    }


def e01():
    pitch = 31.0 / 2
    return holed_plate(
        "e01_motor_mount", "NEMA 17 motor mount plate", [80, 70, 6],
        [(0.0, 0.0, 22.0, 12.5)] + [(sx * pitch, sy * pitch, 3.4, 2.0) for sx, sy in ((1, 1), (-1, 1), (-1, -1), (1, -1))],
        "A 6 mm aluminium plate that holds a NEMA 17 stepper: the 22 mm pilot bore and four M3 clearance holes "
        "on the 31 mm square, cut through on tape over a sacrificial plate.",
        ["Round holes cleared with a helical entry and circles outwards, level by level.",
         "A through cut that ends in a sacrificial plate under the tape."])


def e02():
    row = [(-36.0, 7.0), (-18.0, 7.0), (0.0, 7.0), (24.0, 12.0)]   # potentiometers and the power switch
    jacks = [(-36.0, 6.0), (-18.0, 5.0), (0.0, 6.0), (24.0, 6.0)]  # jacks and an LED
    corners = [(sx * 58.0, sy * 28.0, 3.4, 2.0) for sx, sy in ((1, 1), (-1, 1), (-1, -1), (1, -1))]
    return holed_plate(
        "e02_front_panel", "Instrument front panel", [130, 70, 2],
        [(x, -8.0, d, 7.0) for x, d in row] + [(x, 14.0, d, 7.0) for x, d in jacks] + corners,
        "A 2 mm aluminium front panel for a small instrument: holes for three potentiometers, the power switch, "
        "three jacks and an LED, and four M3 holes to screw it to the case.",
        ["Thin sheet held flat on tape: shallow steps, every hole through into the sacrificial plate.",
         "Hole sizes from 3.4 to 12 mm with one 3 mm cutter."])


def e03():
    grid = [(x, y, 6.6, 4.0) for x in (-37.5, -12.5, 12.5, 37.5) for y in (-25.0, 0.0, 25.0)]
    return holed_plate(
        "e03_breadboard_adapter", "Optical breadboard adapter", [105, 80, 14], grid,
        "A 14 mm aluminium adapter plate for an optical breadboard: twelve clearance holes for M6 screws on the "
        "25 mm grid, so that a mount fits the table's pattern.",
        ["A thick plate: a longer 6 mm cutter, many shallow levels per hole.",
         "A hole pattern on the breadboard's 25 mm grid."],
        rpm=12000, feed=600, tool_d=6.0, tool="flat 6 n2 L30", res=0.2, bore=True)


def e10():
    holes = [(14.0, 15.0, 8.0, 5.0), (30.0, 15.0, 2.0, 5.0), (22.0, 25.0, 2.0, 1.5)] + \
            [(x, y, 1.6, 1.5) for x in (5.0, 37.0) for y in (5.0, 25.0)]
    return holed_plate(
        "e10_watch_bridge", "Watch movement bridge", [42, 30, 1.5], holes,
        "A 1.5 mm brass bridge for a watch movement: the opening over the barrel, two jewel seats and four holes "
        "for the screws that hold it to the plate, cut with a 1 mm cutter.",
        ["A 1 mm cutter at the spindle's top speed, with thin steps in brass.",
         "The work zero on the front left top corner of the blank, as watchmakers draw their bridges."],
        rpm=24000, feed=480, tool_d=1.0, tool="flat 1 n2 L8", material="HPb59-1", group="B",
        zero="front-left-top", ap=(0.15, 0.1), res=0.05)



def begin(ex_id, title, rpm):
    p = Program(ex_id + ".nc", title)
    p.add("G21 G90 G17 G94")
    p.add("G54")
    p.add("S%d M3" % rpm)
    p.add("M8")
    p.rapid(z=SAFE_Z)
    return p


def end(p):
    p.rapid(z=SAFE_Z)
    p.add("M9")
    p.add("M5")
    p.add(PARK)
    p.add("M30")


def example(ex_id, group, title, summary, shows, material, size, tool, zero, program, mesh, job, through, res):
    setup = {"shape": "block", "size": size, "material": material, "fixture": "tape", "res": res}
    if through:
        setup["sacrificial"] = {"material": "MDF", "thickness": 10}
    job = dict({"name": ex_id + ".nc", "title": title, "material": material, "zero": zero, "tool": tool,
                "tools": {"1": tool}}, **job)
    return {"id": ex_id, "group": group, "title": title, "summary": summary, "material": material, "blank_mm": size,
            "setup": setup, "tools": {"1": tool}, "zero": zero, "shows": shows, "program": program, "mesh": mesh,
            "job": job}


def holes(points, d, depth, tool_d, **keys):
    """The job's features for round holes: one bore for them all while the cutter can helix them
    (up to twice its diameter), else a round pocket each."""
    if d <= 2 * tool_d:
        return [dict({"op": "bore", "points": [list(q) for q in points], "d": d, "depth": depth}, **keys)]
    return [dict({"op": "pocket", "shape": "circle", "cx": x, "cy": y, "d": d, "depth": depth}, **keys)
            for x, y in points]


def ramp_open(p, pts, depth, ap, f, f_plunge):
    """An open path cut to depth to and fro, each pass ramping down half a step, then once flat."""
    p.rapid(pts[0][0], pts[0][1])
    p.rapid(z=1.0)
    p.line(z=0.0, f=f_plunge)
    z, back = 0.0, False
    while z > -depth + 1e-9:
        nz = max(z - ap / 2, -depth)
        route = list(reversed(pts[:-1])) if back else pts[1:]
        p.path(route, z, nz, f)
        z, back = nz, not back
    p.path(list(reversed(pts[:-1])) if back else pts[1:], z, z, f)
    p.rapid(z=SAFE_Z)


def ramp_loop(p, loop, depth, ap, f, f_plunge, z_top=0.0):
    """A closed path cut to depth from z_top by laps that each ramp down one step, then one flat lap."""
    p.rapid(loop[0][0], loop[0][1])
    p.rapid(z=z_top + 1.0)
    p.line(z=z_top, f=f_plunge)
    z = z_top
    while z > z_top - depth + 1e-9:
        nz = max(z - ap, z_top - depth)
        p.path(loop[1:] + loop[:1], z, nz, f)
        z = nz
    p.path(loop[1:] + loop[:1], z, z, f)
    p.rapid(z=SAFE_Z)


# ---- e05: heat sink ----------------------------------------------------------------------------------

def e05():
    ex_id, title = "e05_heat_sink", "Heat sink for a power stage"
    size, tool_d, depth = [62, 52, 26], 6.0, 18.0
    fin, gap = 2.5, 6.0
    gaps = [-size[0] / 2 + fin + gap / 2 + k * (fin + gap) for k in range(7)]
    p = begin(ex_id, title, 12000)
    y_out = size[1] / 2 + tool_d / 2 + 1.0
    for x in gaps:
        p.add("(slot between fins at X%s)" % num(x))
        p.rapid(x, -y_out)
        p.rapid(z=1.0)
        z, y = 0.0, -y_out
        while z > -depth + 1e-9:
            z = max(z - 2.0, -depth)
            p.line(z=z, f=400)
            y = -y
            p.line(y=y, f=900)
        p.rapid(z=SAFE_Z)
    end(p)
    # The profile across X and Z, stood along Y.
    prof = [(-size[0] / 2, -size[2]), (size[0] / 2, -size[2]), (size[0] / 2, 0.0)]
    for x in reversed(gaps):
        prof += [(x + gap / 2, 0.0), (x + gap / 2, -depth), (x - gap / 2, -depth), (x - gap / 2, 0.0)]
    prof.append((-size[0] / 2, 0.0))
    m = Mesh()
    y0, y1 = -size[1] / 2, size[1] / 2
    for a, b, c in triangulate(prof):
        for y, want in ((y0, (0, -1, 0)), (y1, (0, 1, 0))):
            m.tri((a[0], y, a[1]), (b[0], y, b[1]), (c[0], y, c[1]), want)
    for i in range(len(prof)):
        a, b = prof[i], prof[(i + 1) % len(prof)]
        m.quad((a[0], y0, a[1]), (b[0], y0, b[1]), (b[0], y1, b[1]), (a[0], y1, a[1]), (b[1] - a[1], 0, -(b[0] - a[0])))
    # Full-width slotting takes 60 % of the depth of cut: 3.4 mm gives the program's 2 mm steps.
    job = {"cutting": {"rpm": 12000, "feed": 900, "ap": 3.4}, "safe_z": SAFE_Z,
           "features": [{"op": "slot", "x0": x, "y0": -y_out, "x1": x, "y1": y_out, "width": gap, "depth": depth, "tool": 1}
                        for x in gaps]}
    return example(ex_id, "A", title,
                   "A 26 mm aluminium block milled into a heat sink: seven 6 mm slots 18 mm deep leave eight 2.5 mm "
                   "fins on an 8 mm base for a power transistor.",
                   ["Deep full-width slots in 2 mm steps, every step entered beside the blank.",
                    "A long 6 mm cutter and the thin fins it leaves standing."],
                   "6061-T6", size, "flat 6 n3 L25", "center-top", p, m, job, False, 0.2)



# ---- e14: isogrid panel --------------------------------------------------------------------------------

def inset_triangle(tri, by):
    """The triangle whose sides lie `by` inside the given one's (counter-clockwise corners)."""
    sides = []
    for i in range(3):
        a, b = tri[i], tri[(i + 1) % 3]
        length = math.dist(a, b)
        n = (-(b[1] - a[1]) / length, (b[0] - a[0]) / length)   # inward for a counter-clockwise triangle
        sides.append(((a[0] + by * n[0], a[1] + by * n[1]), ((b[0] - a[0]), (b[1] - a[1]))))
    out = []
    for i in range(3):
        (p0, d0), (p1, d1) = sides[i - 1], sides[i]
        den = d0[0] * d1[1] - d0[1] * d1[0]
        t = ((p1[0] - p0[0]) * d1[1] - (p1[1] - p0[1]) * d1[0]) / den
        out.append((p0[0] + t * d0[0], p0[1] + t * d0[1]))
    return out


def rounded(poly, r, step=math.radians(15)):
    """A convex counter-clockwise polygon grown by r: its corners become arcs of radius r."""
    out = []
    for i in range(len(poly)):
        prev, v, nxt = poly[i - 1], poly[i], poly[(i + 1) % len(poly)]
        a0 = math.atan2(-(v[0] - prev[0]), v[1] - prev[1])
        a1 = math.atan2(-(nxt[0] - v[0]), nxt[1] - v[1])
        out += arc_points(v[0], v[1], r, a0, a0 + ccw_sweep(a0, a1), step)
    return out


def inradius(tri):
    a, b, c = (math.dist(tri[1], tri[2]), math.dist(tri[2], tri[0]), math.dist(tri[0], tri[1]))
    return abs(area2(tri)) / (a + b + c)


def e14():
    ex_id, title = "e14_isogrid_panel", "Isogrid lightweight panel"
    size, tool_d, depth = [124, 84, 8], 6.0, 6.0
    side, rib, corner, border = 40.0, 3.0, 3.5, 6.0
    h = side * math.sqrt(3) / 2
    x0, y0 = -1.5 * side, -h
    pockets = []
    for j in range(2):
        for i in range(-1, 4):
            for up in (True, False):
                bx = x0 + i * side + (side / 2 if j % 2 else 0)
                yb, yt = y0 + j * h, y0 + (j + 1) * h
                tri = [(bx, yb), (bx + side, yb), (bx + side / 2, yt)] if up else \
                      [(bx + side, yb), (bx + 1.5 * side, yt), (bx + side / 2, yt)]
                core = inset_triangle(tri, rib / 2 + corner)
                outline = rounded(core, corner)
                if all(abs(q[0]) <= size[0] / 2 - border and abs(q[1]) <= size[1] / 2 - border for q in outline):
                    pockets.append((core, outline))
    rt = tool_d / 2
    p = begin(ex_id, title, 12000)
    for core, outline in pockets:
        inc = inradius(core)
        cx = sum(q[0] for q in core) / 3
        cy = sum(q[1] for q in core) / 3
        p.add("(pocket at X%s Y%s)" % (num(cx), num(cy)))
        rings = []
        by = 0.0
        while inradius(core) - by > 1.0:
            rings.append(rounded(inset_triangle(core, by), corner - rt) if by == 0 else inset_triangle(core, by))
            by += 4.0
        rings.reverse()
        p.rapid(cx + 1.0, cy)
        p.rapid(z=1.0)
        p.line(z=0.0, f=300)
        z = 0.0
        while z > -depth + 1e-9:
            z = max(z - 2.0, -depth)
            p.line(cx + 1.0, cy)
            p.circle(cx, cy, z=z, f=300)
            p.circle(cx, cy, f=1200)
            for ring in rings:
                k = max(range(len(ring)), key=lambda n: ring[n][0])
                loop = ring[k:] + ring[:k]
                p.line(loop[0][0], loop[0][1])
                p.path(loop[1:] + loop[:1], z, z)
            p.line(cx + 1.0, cy)
        p.rapid(z=SAFE_Z)
    end(p)
    outer = [(-size[0] / 2, -size[1] / 2), (size[0] / 2, -size[1] / 2), (size[0] / 2, size[1] / 2), (-size[0] / 2, size[1] / 2)]
    mesh = solid(outer, -size[2], pockets=[{"loop": o, "floor": -depth} for _, o in pockets])
    job = {"cutting": {"rpm": 12000, "feed": 900, "ap": 2.0}, "safe_z": SAFE_Z,
           "features": [{"op": "pocket", "shape": "polygon", "points": [[round(q[0], 3), round(q[1], 3)] for q in core],
                         "offset": corner, "depth": depth, "tool": 1} for core, _ in pockets]}
    return example(ex_id, "C", title,
                   "An 8 mm aluminium panel made light by an isogrid: triangular pockets 6 mm deep between 3 mm ribs, "
                   "a 2 mm skin left under them and a solid rim for the screws.",
                   ["Pockets cleared from a helix in the middle outwards, the last lap on the rounded walls.",
                    "Corners rounded larger than the cutter, as an isogrid wants them."],
                   "6061-T6", size, "flat 6 n3 L20", "center-top", p, mesh, job, False, 0.2)



# ---- e08: flexure stage ----------------------------------------------------------------------------------

def e08():
    ex_id, title = "e08_flexure_stage", "Flexure stage, one axis, leaf springs"
    size, tool_d = [55, 55, 12], 3.0
    depth = size[2] + 0.3
    outer_cut = [(-15.0, -12.0), (-15.0, 14.0), (15.0, 14.0), (15.0, -12.0)]   # round the leaves and the bridge
    inner_cut = [(-10.5, 8.0), (-10.5, -9.0), (10.5, -9.0), (10.5, 8.0)]      # round the stage
    holes = [(sx * 22.0, sy * 22.0, 3.4) for sx, sy in ((1, 1), (-1, 1), (-1, -1), (1, -1))] + \
            [(-5.0, 0.0, 3.4), (5.0, 0.0, 3.4)]
    p = begin(ex_id, title, 18000)
    for x, y, d in holes:
        p.add("(hole %s mm at X%s Y%s)" % (num(d), num(x), num(y)))
        round_pocket_through(p, x, y, d, tool_d, depth, 0.5, 400, 250)
    for name, cut in (("leaves and bridge", outer_cut), ("stage", inner_cut)):
        p.add("(slot round the %s)" % name)
        ramp_open(p, cut, depth, 1.5, 700, 250)
    end(p)
    outline = [(-size[0] / 2, -size[1] / 2), (size[0] / 2, -size[1] / 2), (size[0] / 2, size[1] / 2), (-size[0] / 2, size[1] / 2)]
    loops = [circle_points(x, y, d / 2, 24) for x, y, d in holes] + [stroke(outer_cut, tool_d / 2), stroke(inner_cut, tool_d / 2)]
    mesh = solid(outline, -size[2], holes=loops)
    features = [{"op": "bore", "points": [[x, y] for x, y, _ in holes], "d": 3.4, "depth": depth, "tool": 1}]
    for cut in (outer_cut, inner_cut):
        for a, b in zip(cut, cut[1:]):
            features.append({"op": "slot", "x0": a[0], "y0": a[1], "x1": b[0], "y1": b[1], "width": tool_d, "depth": depth})
    job = {"cutting": {"rpm": 18000, "feed": 700, "ap": 1.5}, "safe_z": SAFE_Z, "features": features}
    return example(ex_id, "B", title,
                   "A 12 mm aluminium flexure stage: two 3 mm slots cut through leave a stage hanging from two 1.5 mm "
                   "leaf springs, so that it moves along X without play or friction; M3 holes in the frame and the stage.",
                   ["Slots cut through to and fro, each pass ramping down, into a sacrificial plate.",
                    "Thin leaves left between two slots: the design's stiffness is in their 1.5 mm."],
                   "7075-T6", size, "flat 3 n2 L16", "center-top", p, mesh, job, True, 0.1)


# ---- e09: droplet chip ---------------------------------------------------------------------------------

def e09():
    ex_id, title = "e09_droplet_chip", "Microfluidic droplet chip"
    size, tool_d, depth, ports_d = [75, 25, 3], 0.5, 0.3, 1.2
    w2, well = tool_d / 2, 1.5
    yc, xj = 12.5, 30.0
    a, c, b1, b2 = (8.0, yc), (67.0, yc), (xj, 20.5), (xj, 4.5)
    t0 = math.asin(w2 / well)

    def around(centre, back):
        return arc_points(centre[0], centre[1], well, back + t0, back + 2 * math.pi - t0)

    net = around(a, 0.0)[-1:] + [(xj - w2, yc - w2)] + around(b2, math.pi / 2) + [(xj + w2, yc - w2)] + \
        around(c, math.pi) + [(xj + w2, yc + w2)] + around(b1, -math.pi / 2) + [(xj - w2, yc + w2)] + around(a, 0.0)[:-1]
    wells = [a, b1, b2, c]
    p = begin(ex_id, title, 24000)
    p.add("(channels)")
    ramp_open(p, [a, c], depth, 0.3, 240, 120)
    ramp_open(p, [b2, b1], depth, 0.3, 240, 120)
    for x, y in wells:
        p.add("(well and port at X%s Y%s)" % (num(x), num(y)))
        p.rapid(x + 0.25, y)
        p.rapid(z=0.5)
        p.line(z=0.0, f=120)
        for z in (-0.15, -depth):
            p.line(x + 0.25, y)
            p.circle(x, y, z=z, f=120)
            for r in (0.25, 0.6, 0.95, well - w2):
                p.line(x + r, y, f=240)
                p.circle(x, y)
        r = ports_d / 2 - w2
        p.line(x + r, y)
        z = -depth
        while z > -size[2] - 0.3 + 1e-9:
            z = max(z - 0.1, -size[2] - 0.3)
            p.circle(x, y, z=z, f=150)
        p.circle(x, y)
        p.line(x, y)
        p.rapid(z=SAFE_Z)
    end(p)
    outline = [(0.0, 0.0), (size[0], 0.0), (size[0], size[1]), (0.0, size[1])]
    mesh = solid(outline, -size[2], pockets=[{"loop": net, "floor": -depth,
                                              "holes": [circle_points(x, y, ports_d / 2, 16) for x, y in wells]}])
    job = {"cutting": {"rpm": 24000, "feed": 240, "ap": 0.3}, "safe_z": SAFE_Z, "features": [
        {"op": "slot", "x0": a[0], "y0": a[1], "x1": c[0], "y1": c[1], "depth": depth, "tool": 1},
        {"op": "slot", "x0": b2[0], "y0": b2[1], "x1": b1[0], "y1": b1[1], "depth": depth},
        {"op": "pocket", "shape": "circle", "cx": a[0], "cy": a[1], "d": 2 * well, "depth": depth},
        {"op": "pocket", "shape": "circle", "cx": b1[0], "cy": b1[1], "d": 2 * well, "depth": depth},
        {"op": "pocket", "shape": "circle", "cx": b2[0], "cy": b2[1], "d": 2 * well, "depth": depth},
        {"op": "pocket", "shape": "circle", "cx": c[0], "cy": c[1], "d": 2 * well, "depth": depth},
        *holes(wells, ports_d, size[2] + 0.3, tool_d, cutting={"feed": 150, "ap": 0.1})]}
    return example(ex_id, "B", title,
                   "A 3 mm PMMA chip that makes droplets: the water channel meets two oil channels at a cross, "
                   "0.5 mm wide and 0.3 mm deep, with a well and a port through the chip at each end.",
                   ["A 0.5 mm cutter at the spindle's top speed in a clear plastic, cooled so that it does not melt.",
                    "The work zero on the front left top corner, where the chip's drawing has its origin."],
                   "PMMA", size, "flat 0.5 n2 L5", "front-left-top", p, mesh, job, True, 0.05)



# ---- e06: gear pair -----------------------------------------------------------------------------------

def gear(cx, cy, teeth, m, rr, rt):
    """A spur gear with straight flanks: its outline (counter-clockwise) and, per tooth space, the
    cutter's path from the circle rt outside the tips down to the root and out again."""
    r_p, r_a = m * teeth / 2, m * teeth / 2 + m
    rho0 = r_p - 1.25 * m + rr
    k = (math.pi * m / 4 - rr) / (r_p - rho0)   # the space's half width grows by k per mm outwards
    n = math.hypot(1, k)

    def hit(p0, d, radius):
        """Where the line p0 + t d, t > 0, meets the circle about the centre."""
        b = p0[0] * d[0] + p0[1] * d[1]
        c = p0[0] ** 2 + p0[1] ** 2 - radius ** 2
        t = -b + math.sqrt(b * b - c * (d[0] ** 2 + d[1] ** 2))
        t /= d[0] ** 2 + d[1] ** 2
        return (p0[0] + t * d[0], p0[1] + t * d[1])

    def place(a, pts):
        ca, sa = math.cos(a), math.sin(a)
        return [(cx + u * ca - v * sa, cy + u * sa + v * ca) for u, v in pts]

    outline, paths = [], []
    for j in range(teeth):
        a = 2 * math.pi * (j + 0.5) / teeth
        lo = hit((rho0, -rr), (1, -k), r_a)
        hi = (lo[0], -lo[1])
        root = [(rho0 + rr * math.cos(t), rr * math.sin(t)) for t in
                [-math.pi / 2 - math.pi * q / 8 for q in range(9)]]
        outline += place(a, [lo] + root + [hi])
        a_next = a + 2 * math.pi / teeth
        b0 = math.atan2(hi[1], hi[0])
        land = [(r_a * math.cos(b0 + t * (2 * math.pi / teeth - 2 * b0) / 4), r_a * math.sin(b0 + t * (2 * math.pi / teeth - 2 * b0) / 4))
                for t in range(1, 4)]
        outline += place(a, land)
        q0 = (rho0 + rt * k / n, -rr + rt / n)
        enter = hit(q0, (1, -k), r_a + rt)
        bottom = (rho0 - (rr - rt), 0.0)
        paths.append(place(a, [enter, q0, bottom, (q0[0], -q0[1]), (enter[0], -enter[1])]))
    return outline, paths, r_a


def gear_cut(p, cx, cy, paths, r, depth, ap, f, f_plunge):
    """Frees a gear from the plate down to depth: at each level a ramped lap of the circle r round
    its tips, then every tooth space in and out, along the circle from one to the next."""
    start = paths[0][0]
    p.rapid(start[0], start[1])
    p.rapid(z=1.0)
    p.line(z=0.0, f=f_plunge)
    z = 0.0
    while z > -depth + 1e-9:
        nz = max(z - ap, -depth)
        half = (2 * cx - start[0], 2 * cy - start[1])
        p.arc(half[0], half[1], cx, cy, z=(z + nz) / 2, f=f)
        p.arc(start[0], start[1], cx, cy, z=nz)
        z = nz
        for j, path in enumerate(paths):
            if j:
                p.arc(path[0][0], path[0][1], cx, cy)
            for q in path[1:]:
                p.line(q[0], q[1])
        p.arc(start[0], start[1], cx, cy)
    p.rapid(z=SAFE_Z)


def e06():
    ex_id, title = "e06_gear_pair", "Spur gear pair and support plate"
    size, tool_d, m, skin = [100, 70, 6], 2.0, 1.5, 0.3
    rt = tool_d / 2
    depth = size[2] - skin
    gears = [(-28.0, 0.0, 20, 5.0), (6.0, 0.0, 12, 4.0)]     # x, y, teeth, bore
    centre_distance = m * (gears[0][2] + gears[1][2]) / 2
    shafts = [(36.0, -centre_distance / 2, 5.0), (36.0, centre_distance / 2, 4.0)]
    p = begin(ex_id, title, 18000)
    pockets = []
    for x, y, d in shafts:
        p.add("(shaft hole %s mm at X%s Y%s)" % (num(d), num(x), num(y)))
        round_pocket_through(p, x, y, d, tool_d, size[2] + 0.3, 1.0, 800, 300)
    for x, y, teeth, bore in gears:
        outline, paths, r_a = gear(x, y, teeth, m, 1.05, rt)
        p.add("(gear of %d teeth at X%s Y%s: bore, then freed down to a %s mm skin)" % (teeth, num(x), num(y), num(skin)))
        round_pocket_through(p, x, y, bore, tool_d, size[2] + 0.3, 1.0, 800, 300)
        gear_cut(p, x, y, paths, r_a + rt, depth, 1.5, 800, 300)
        pockets.append({"loop": circle_loop(x, y, r_a + tool_d, 120), "floor": -depth,
                        "islands": [{"loop": outline, "holes": [circle_points(x, y, bore / 2, 32)]}]})
    end(p)
    plate = [(-size[0] / 2, -size[1] / 2), (size[0] / 2, -size[1] / 2), (size[0] / 2, size[1] / 2), (-size[0] / 2, size[1] / 2)]
    mesh = solid(plate, -size[2], holes=[circle_points(x, y, d / 2, 32) for x, y, d in shafts], pockets=pockets)
    features = [f for x, y, d in shafts for f in holes([(x, y)], d, size[2] + 0.3, tool_d)]
    features[0]["tool"] = 1
    for x, y, teeth, bore in gears:
        outline, _, r_a = gear(x, y, teeth, m, 1.05, rt)
        features += holes([(x, y)], bore, size[2] + 0.3, tool_d)
        # The circle round the tips first, as wide as the cutter: the tooth spaces' mouths open into it.
        features.append({"op": "contour", "shape": "circle", "cx": x, "cy": y, "d": round(2 * r_a, 3), "side": "outside",
                         "depth": depth})
        features.append({"op": "contour", "shape": "polygon", "points": [[round(q[0], 3), round(q[1], 3)] for q in outline],
                         "side": "outside", "depth": depth})
    job = {"cutting": {"rpm": 18000, "feed": 800, "ap": 1.5}, "safe_z": SAFE_Z, "features": features}
    return example(ex_id, "B", title,
                   "Two spur gears of module 1.5, 20 and 12 teeth, and the plate that holds their shafts 24 mm apart, "
                   "from one 6 mm POM sheet: the gears stay on a 0.3 mm skin until they are broken out.",
                   ["Tooth spaces cut in and out from a circle round the tips, level by level.",
                    "A thin skin under the gears keeps them in place on the tape: no tabs to file off."],
                   "POM", size, "flat 2 n2 L10", "center-top", p, mesh, job, True, 0.1)



# ---- e07: Geneva drive ---------------------------------------------------------------------------------

def circles_meet(c0, r0, c1, r1):
    """The two points where the circles meet, counter-clockwise about c0 (the first one first)."""
    d = math.dist(c0, c1)
    a = math.atan2(c1[1] - c0[1], c1[0] - c0[0])
    b = math.acos((r0 * r0 + d * d - r1 * r1) / (2 * r0 * d))
    return [(c0[0] + r0 * math.cos(a + s * b), c0[1] + r0 * math.sin(a + s * b)) for s in (-1, 1)]


def angle_of(c, q):
    return math.atan2(q[1] - c[1], q[0] - c[0])


def lens_arcs(o, rk, c, rho_top, rho_stop, step):
    """Arcs about c, from radius rho_top down while above rho_stop, each the part within rk of o:
    (start, end, centre) counter-clockwise about c."""
    out = []
    d = math.dist(o, c)
    phi = angle_of(c, o)
    rho = rho_top
    while rho > rho_stop - 1e-9:
        cos_half = (d * d + rho * rho - rk * rk) / (2 * rho * d)
        if cos_half >= 1:
            break
        h = math.acos(max(-1.0, cos_half))
        out.append(((c[0] + rho * math.cos(phi - h), c[1] + rho * math.sin(phi - h)),
                    (c[0] + rho * math.cos(phi + h), c[1] + rho * math.sin(phi + h)), c))
        rho -= step
    return out


def ring_cut(p, o, rk, excursions, depth, ap, f, f_plunge):
    """Frees a part from the plate down to depth: at each level a ramped lap of the circle rk about
    o, then each excursion (moves from the circle back to it), along the circle between them."""
    start = (o[0] + rk, o[1])
    p.rapid(start[0], start[1])
    p.rapid(z=1.0)
    p.line(z=0.0, f=f_plunge)
    z = 0.0

    def along(q):
        a0, a1 = angle_of(o, p.pos), angle_of(o, q)
        if math.dist(p.pos[:2], q) > 1e-6:
            p.arc(q[0], q[1], o[0], o[1], ccw=ccw_sweep(a0, a1) <= math.pi)

    while z > -depth + 1e-9:
        nz = max(z - ap, -depth)
        p.arc(2 * o[0] - start[0], 2 * o[1] - start[1], o[0], o[1], z=(z + nz) / 2, f=f)
        p.arc(start[0], start[1], o[0], o[1], z=nz)
        z = nz
        for moves in excursions:
            along(moves[0][1])
            for kind, q, extra in moves[1:]:
                if kind == "line":
                    p.line(q[0], q[1])
                elif kind == "circle":
                    along(q)
                else:
                    p.arc(q[0], q[1], extra[0], extra[1], ccw=kind == "ccw")
        along(start)
    p.arc(2 * o[0] - start[0], 2 * o[1] - start[1], o[0], o[1])   # the last ramp's floor flat
    p.arc(start[0], start[1], o[0], o[1])
    p.rapid(z=SAFE_Z)


def lens_excursion(o, rk, arcs):
    """The arcs of a lens one after the other, to and fro, joined along the circle rk."""
    moves = []
    for j, (a, b, c) in enumerate(arcs):
        first, last, kind = (a, b, "ccw") if j % 2 == 0 else (b, a, "cw")
        moves.append(("circle", first, None))
        moves.append((kind, last, c))
    return moves


def e07():
    ex_id, title = "e07_geneva", "Geneva drive set"
    size, tool_d, skin = [110, 80, 8], 3.0, 0.3
    rt, depth, through = tool_d / 2, size[2] - skin, size[2] + 0.3
    a = 26.0                              # the wheel's and the driver's shafts apart
    rp = a / math.sqrt(2)                 # the pin's circle on the crank
    r_w, r_l, pin, bore = 18.7, 12.0, 4.0, 5.0
    slot_w, s_end = pin + 0.2, a - rp - 0.3
    wheel_o, cam_o, crank_o = (-32.0, 15.0), (-32.0, -24.0), (27.0, 0.0)
    r_d = rp + pin / 2 + 2.5
    p = begin(ex_id, title, 18000)
    pockets, lenses = [], []

    def lens(o, r_o, c, r_c):
        """The job's pocket between a part's concave arc (about c) and the circle round the part."""
        return {"op": "pocket", "shapes": [{"type": "circle", "cx": o[0], "cy": o[1], "d": round(2 * r_o, 3)},
                                           {"type": "circle", "cx": round(c[0], 3), "cy": round(c[1], 3),
                                            "d": round(2 * r_c, 3), "op": "intersect"}], "depth": depth}

    # The wheel: four slots, and between them the arcs the driver's locking disc turns in.
    outline, excursions = [], []
    rk = r_w + rt
    half = math.asin(slot_w / 2 / r_w)
    for j in range(4):
        al = j * math.pi / 2
        ca, sa = math.cos(al), math.sin(al)

        def place(pts):
            return [(wheel_o[0] + u * ca - v * sa, wheel_o[1] + u * sa + v * ca) for u, v in pts]

        mouth = math.sqrt(r_w ** 2 - (slot_w / 2) ** 2)
        bottom = [(s_end + slot_w / 2 * math.cos(t), slot_w / 2 * math.sin(t)) for t in
                  [-math.pi / 2 - math.pi * q / 10 for q in range(11)]]
        outline += place([(mouth, -slot_w / 2)] + bottom + [(mouth, slot_w / 2)])
        c = (wheel_o[0] + a * math.cos(al + math.pi / 4), wheel_o[1] + a * math.sin(al + math.pi / 4))
        p1, p2 = circles_meet(wheel_o, r_w, c, r_l + 0.3)
        outline += arc_points(wheel_o[0], wheel_o[1], r_w, al + half, al + half + ccw_sweep(al + half, angle_of(wheel_o, p1)))[1:]
        psi1, psi2 = angle_of(c, p1), angle_of(c, p2)
        outline += arc_points(c[0], c[1], r_l + 0.3, psi1, psi1 - ccw_sweep(psi2, psi1), math.radians(4))[1:]
        b2 = angle_of(wheel_o, p2)
        outline += arc_points(wheel_o[0], wheel_o[1], r_w, b2, b2 + ccw_sweep(b2, al + math.pi / 2 - half))[1:-1]
        w = slot_w / 2 - rt
        u_in = math.sqrt(rk ** 2 - w ** 2)
        slot = place([(u_in, -w), (s_end, -w), (s_end, w), (u_in, w)])
        excursions.append([("circle", slot[0], None), ("line", slot[1], None),
                           ("cw", slot[2], place([(s_end, 0.0)])[0]), ("line", slot[3], None)])
        arcs = lens_arcs(wheel_o, rk, c, r_l + 0.3 - rt, a - (r_w + tool_d) + tool_d + rt, 2.0)
        excursions.append(lens_excursion(wheel_o, rk, arcs))
        lenses.append(lens(wheel_o, r_w + tool_d, c, r_l + 0.3))
    p.add("(wheel: bore, then freed down to a %s mm skin)" % num(skin))
    round_pocket_through(p, wheel_o[0], wheel_o[1], bore, tool_d, through, 0.5, 600, 250)
    ring_cut(p, wheel_o, rk, excursions, depth, 2.0, 700, 250)
    pockets.append({"loop": circle_loop(wheel_o[0], wheel_o[1], r_w + tool_d, 120), "floor": -depth,
                    "islands": [{"loop": outline, "holes": [circle_points(wheel_o[0], wheel_o[1], bore / 2, 32)]}]})

    # The locking disc, cut back where the wheel's tips pass while the pin drives it.
    relief_c, relief_r = (cam_o[0] + a, cam_o[1]), r_w + 0.5
    q1, q2 = circles_meet(cam_o, r_l, relief_c, relief_r)
    t1, t2 = angle_of(cam_o, q2), angle_of(cam_o, q1)
    cam = arc_points(cam_o[0], cam_o[1], r_l, t1, t1 + ccw_sweep(t1, t2))
    psi1, psi2 = angle_of(relief_c, q1), angle_of(relief_c, q2)
    cam += arc_points(relief_c[0], relief_c[1], relief_r, psi1, psi1 - ccw_sweep(psi2, psi1), math.radians(3))[1:-1]
    rk_cam = r_l + rt
    arcs = lens_arcs(cam_o, rk_cam, relief_c, relief_r - rt, a - (r_l + tool_d) + tool_d + rt, 2.0)
    lens_cam = lens(cam_o, r_l + tool_d, relief_c, relief_r)
    p.add("(locking disc: bore, then freed down to a %s mm skin)" % num(skin))
    round_pocket_through(p, cam_o[0], cam_o[1], bore, tool_d, through, 0.5, 600, 250)
    ring_cut(p, cam_o, rk_cam, [lens_excursion(cam_o, rk_cam, arcs)], depth, 2.0, 700, 250)
    pockets.append({"loop": circle_loop(cam_o[0], cam_o[1], r_l + tool_d, 96), "floor": -depth,
                    "islands": [{"loop": cam, "holes": [circle_points(cam_o[0], cam_o[1], bore / 2, 32)]}]})

    # The crank: a disc with the bore and the hole the drive pin is pressed into.
    pin_at = (crank_o[0] + rp, crank_o[1])
    p.add("(crank: bore and pin hole, then freed down to a %s mm skin)" % num(skin))
    round_pocket_through(p, crank_o[0], crank_o[1], bore, tool_d, through, 0.5, 600, 250)
    round_pocket_through(p, pin_at[0], pin_at[1], pin, tool_d, through, 0.5, 600, 250)
    ring_cut(p, crank_o, r_d + rt, [], depth, 2.0, 700, 250)
    pockets.append({"loop": circle_loop(crank_o[0], crank_o[1], r_d + tool_d, 120), "floor": -depth,
                    "islands": [{"loop": circle_loop(crank_o[0], crank_o[1], r_d, 96),
                                 "holes": [circle_points(crank_o[0], crank_o[1], bore / 2, 32),
                                           circle_points(pin_at[0], pin_at[1], pin / 2, 24)]}]})
    end(p)
    plate = [(-size[0] / 2, -size[1] / 2), (size[0] / 2, -size[1] / 2), (size[0] / 2, size[1] / 2), (-size[0] / 2, size[1] / 2)]
    mesh = solid(plate, -size[2], pockets=pockets)

    def pts(loop):
        return [[round(q[0], 3), round(q[1], 3)] for q in loop]

    features = [{"op": "bore", "points": [list(wheel_o), list(cam_o), list(crank_o)], "d": bore, "depth": through, "tool": 1},
                {"op": "bore", "points": [list(pin_at)], "d": pin, "depth": through},
                # Each part: the circle round it as wide as the cutter, its outline, and the lens-shaped
                # gaps between its concave arcs and that circle, wider than the two cuts reach.
                {"op": "contour", "shape": "circle", "cx": wheel_o[0], "cy": wheel_o[1], "d": 2 * r_w, "side": "outside",
                 "depth": depth},
                {"op": "contour", "shape": "polygon", "points": pts(outline), "side": "outside", "depth": depth},
                *lenses,
                {"op": "contour", "shape": "circle", "cx": cam_o[0], "cy": cam_o[1], "d": 2 * r_l, "side": "outside",
                 "depth": depth},
                {"op": "contour", "shape": "polygon", "points": pts(cam), "side": "outside", "depth": depth},
                lens_cam,
                {"op": "contour", "shape": "circle", "cx": crank_o[0], "cy": crank_o[1], "d": 2 * r_d, "side": "outside",
                 "depth": depth}]
    job = {"cutting": {"rpm": 18000, "feed": 700, "ap": 2.0}, "safe_z": SAFE_Z, "features": features}
    return example(ex_id, "B", title,
                   "The parts of a four-slot Geneva drive from an 8 mm aluminium plate: the wheel, the driver's "
                   "locking disc and its crank with the hole for the drive pin, shafts 26 mm apart.",
                   ["Slots and locking arcs reached from a circle round each part, level by level.",
                    "Parts left on a 0.3 mm skin, to be broken out and deburred."],
                   "7075-T6", size, "flat 3 n2 L12", "center-top", p, mesh, job, True, 0.1)


EXAMPLES = [e01, e02, e03, e05, e06, e07, e08, e09, e10, e14]


def dump(obj):
    return json.dumps(obj, indent=1, ensure_ascii=False) + "\n"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--out", default=os.path.join(here, "..", "twin", "examples"))
    out = ap.parse_args().out
    index = []
    for make in EXAMPLES:
        e = make()
        ex_id, p, mesh = e["id"], e.pop("program"), e.pop("mesh")
        program, part = ex_id + ".nc", ex_id + "_part.stl"
        text = p.text()
        doc = {k: e[k] for k in ("id", "group", "title", "summary", "material", "blank_mm")}
        doc.update({"setup": e["setup"], "tools": e["tools"], "program": program, "part": part, "zero": e["zero"],
                    "shows": e["shows"], "job": "job.json", "lines": text.count("\n"),
                    "feed_path_mm": round(p.feed_mm, 1), "rapid_path_mm": round(p.rapid_mm, 1),
                    "part_triangles": len(mesh.tris)})
        write(os.path.join(out, ex_id, "example.json"), dump(doc))
        write(os.path.join(out, ex_id, program), text)
        write(os.path.join(out, ex_id, part), mesh.stl(ex_id))
        write(os.path.join(out, ex_id, "job.json"), dump(e["job"]))
        index.append({k: e[k] for k in ("id", "group", "title", "summary", "material", "blank_mm")})
    write(os.path.join(out, "index.json"), dump({"examples": index}))


if __name__ == "__main__":
    main()
