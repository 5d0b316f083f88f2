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
                material="6061-T6", group="A", zero="center-top", ap=(0.5, 0.3)):
    """A plate example cut through on tape over a sacrificial plate: round holes only, each
    (x, y, d, h) with h the half-side of the square cell its mesh keeps to itself."""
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
    p.add("M30")
    x0, y0 = (-size[0] / 2, -size[1] / 2) if zero == "center-top" else (0.0, 0.0)
    mesh = plate_with_holes(x0, x0 + size[0], y0, y0 + size[1], -size[2], 0,
                            [(x, y, d / 2, h, 64 if d >= 10 else 32 if d >= 5 else 24) for x, y, d, h in holes])
    setup = {"shape": "block", "size": size, "material": material, "fixture": "tape",
             "sacrificial": {"material": "MDF", "thickness": 10}}
    features = []
    for x, y, d, h in holes:
        f = {"op": "pocket", "shape": "circle", "cx": x, "cy": y, "d": d, "depth": depth, "tool": 1}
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
        rpm=12000, feed=600, tool_d=6.0, tool="flat 6 n2 L30")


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
        zero="front-left-top", ap=(0.15, 0.1))


EXAMPLES = [e01, e02, e03, e10]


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
