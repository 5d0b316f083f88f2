#!/usr/bin/env python3
"""Writes DXF drawings with ezdxf, the reference DXF library, for the DXF reader's peer test.

Usage: ezdxf_peer.py OUTDIR. For each of R12 and R2018 it writes OUTDIR/peer_VER.dxf and
OUTDIR/peer_VER.txt, whose lines are:
  tol T              the tolerance in mm the reader is given
  count C O          closed outlines and open lines expected
  note TEXT          a note the reader must write (its counts are what this script put in)
  curve x y x y ...  ezdxf's flattening of one curve, in mm: our paths follow it within 2 T
  fit x y x y ...    a spline's fit points, in mm: our path passes through them
Exits 77 (skipped) when ezdxf is missing.
"""
import math
import os
import sys

try:
    import ezdxf
    from ezdxf import path as ezpath
except ImportError:
    print("ezdxf is missing (python3-ezdxf)")
    sys.exit(77)

TOL = 0.005


class Drawing:
    def __init__(self, version, mm):
        self.doc = ezdxf.new(version)
        self.version = version
        self.mm = mm
        self.msp = self.doc.modelspace()
        self.lines = ["tol %r" % TOL]
        self.closed = 0
        self.open = 0

    def curve(self, entity, closed):
        distance = TOL / self.mm / 4
        if entity.dxftype() in ("LINE", "LWPOLYLINE", "POLYLINE"):
            pts = ezpath.make_path(entity).flattening(distance)
        else:  # exact curves: make_path would first approximate them by Bezier curves
            pts = entity.flattening(distance)
        self.lines.append("curve " + " ".join("%r %r" % (p.x * self.mm, p.y * self.mm) for p in pts))
        if closed:
            self.closed += 1
        else:
            self.open += 1

    def add(self, entity, closed):
        self.curve(entity, closed)
        return entity


def build(version):
    r12 = version == "R12"
    d = Drawing(version, 1.0 if r12 else 10.0)
    if not r12:
        d.doc.header["$INSUNITS"] = 5  # centimetres
    msp = d.msp
    d.add(msp.add_line((0, 0), (5, 0)), False)
    d.add(msp.add_arc((20, 0), 3, 30, 120), False)
    d.add(msp.add_arc((30, 0), 2, 300, 30), False)
    d.add(msp.add_circle((40, 0), 2), True)
    bulged = [(60, 0, 0), (66, 0, 0.5), (66, 4, 0), (60, 4, -0.3)]
    if r12:
        d.add(msp.add_polyline2d([(x, y, 0, 0, b) for x, y, b in bulged], format="xyseb", close=True), True)
    else:
        d.add(msp.add_lwpolyline(bulged, format="xyb", close=True), True)
    # A circle whose extrusion points down: its x is mirrored in the drawing's plane.
    d.add(msp.add_circle((10, 40), 2, dxfattribs={"extrusion": (0, 0, -1)}), True)
    d.add(msp.add_arc((30, 40), 3, 0, 90, dxfattribs={"extrusion": (0, 0, -1)}), False)
    fits = 0
    if not r12:
        h = math.sqrt(0.5)
        d.add(msp.add_rational_spline([(80, 0), (80, 5), (75, 5)], [1, h, 1], degree=2), False)
        d.add(msp.add_open_spline([(90, 0), (92, 4), (95, -2), (99, 3), (102, 0)], degree=3), False)
        fit = [(0, 20), (3, 23), (6, 20), (9, 23)]
        msp.add_spline(fit)
        d.lines.append("fit " + " ".join("%r %r" % (x * d.mm, y * d.mm) for x, y in fit))
        d.open += 1
        fits = 1
        d.add(msp.add_ellipse((20, 20), major_axis=(5, 0), ratio=0.4), True)
        d.add(msp.add_ellipse((40, 20), major_axis=(0, 4), ratio=0.5, start_param=0, end_param=math.pi), False)
        d.add(msp.add_ellipse((50, 20), major_axis=(3, 0), ratio=1, start_param=0.5, end_param=2), False)
    # A block of an arc and a circle, inserted as a rotated, unevenly scaled 3 x 2 array.
    blk = d.doc.blocks.new("B", base_point=(1, 0))
    blk.add_arc((0, 0), 1, 0, 180)
    blk.add_circle((3, 0), 0.5)
    ins = msp.add_blockref("B", (60, 20), dxfattribs={"xscale": 2, "yscale": 1, "rotation": 30})
    ins.grid(size=(2, 3), spacing=(8, 10))
    for one in ins.multi_insert():
        for ve in one.virtual_entities():
            d.curve(ve, ve.dxftype() == "CIRCLE" or (ve.dxftype() == "ELLIPSE" and ve.dxf.end_param - ve.dxf.start_param > 6.28))
    # Left out: layers off and frozen, paper space, text (and hatch from R2000 on).
    d.doc.layers.add("HIDDEN").off()
    d.doc.layers.add("ICE").freeze()
    msp.add_line((0, 60), (5, 60), dxfattribs={"layer": "HIDDEN"})
    msp.add_circle((20, 60), 1, dxfattribs={"layer": "ICE"})
    msp.add_text("hello", dxfattribs={"insert": (40, 60)})
    kinds = ["1 TEXT"]
    if not r12:
        hatch = msp.add_hatch()
        hatch.paths.add_polyline_path([(60, 60), (65, 60), (65, 65)], is_closed=True)
        kinds.append("1 HATCH")
    d.doc.layout("Layout1").add_line((0, 0), (9, 9))
    paper = sum(1 for e in d.doc.layout("Layout1") if e.dxftype() != "VIEWPORT")
    d.lines.append("count %d %d" % (d.closed, d.open))
    if r12:
        d.lines.append("note the drawing does not say its units ($INSUNITS): read as 1 mm each")
    d.lines.append("note %d closed outline%s, %d open line%s" % (
        d.closed, "" if d.closed == 1 else "s", d.open, "" if d.open == 1 else "s"))
    d.lines.append("note left out: " + ", ".join(kinds))
    d.lines.append("note 2 on layers that are off or frozen")
    d.lines.append("note %d in paper space (layouts) left out" % paper)
    if fits:
        d.lines.append("note 1 spline with fit points only: a smooth curve through them")
    return d


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for version in ("R12", "R2018"):
        d = build(version)
        d.doc.saveas(os.path.join(out, "peer_%s.dxf" % version))
        with open(os.path.join(out, "peer_%s.txt" % version), "w") as f:
            f.write("\n".join(d.lines) + "\n")
    print("ezdxf %s wrote the peer drawings in %s" % (ezdxf.__version__, out))


if __name__ == "__main__":
    main()
