#!/usr/bin/env python3
"""Writes the cutting benchmarks' programs. Without arguments: into scenarios/, a flat 6 mm
full-width slot then zigzag pocket at 2 mm depth (bench-slot-pocket.nc) and a 3D finish of a
curved surface at 0.3 mm stepover for a ball or bull-nose cutter (bench-finish.nc). With
"cam PATH": a CAM-like pocketing program of about 40,000 lines for a 3.175 mm flat end mill
(1.27 mm stepover, 0.5 mm steps) into PATH; make bench writes it into the build folder.
All run after kr5-settings.nc on the block --stock 50,150,25,125,-60,-80,0.1 (work zero at the
block's top centre). Deterministic: the same files every time."""
import importlib.util
import math
import os
import random
import sys

# The split of a line into CAM-like short segments, shared with the other benchmark programs.
_spec = importlib.util.spec_from_file_location(
    "bench_programs", os.path.join(os.path.dirname(os.path.abspath(__file__)), "make-bench-programs.py"))
_bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_bench)
segments = _bench.segments

HEAD = "$H\nG21 G90\nG10 L2 P1 X-100 Y-75 Z-60\nG54\nS18000 M3\nG4 P2\nG0 Z5\n"
TAIL = "G0 Z5\nM5\n%wait_idle\n%measure done\n"


def slot_pocket(out):
    out.write("; Benchmark: flat 6 n2, a full-width slot along the pocket's edge at 2 mm depth, then a\n"
              "; zigzag pocket of 40 x 40 mm at 3 mm stepover, F1200. Run after kr5-settings.nc with\n"
              "; --stock 50,150,25,125,-60,-80,0.1 --tool \"flat 6 n2\".\n")
    out.write(HEAD)
    x0, x1, y0, y1 = -20.0, 20.0, -20.0, 20.0
    out.write("G0 X%.3f Y%.3f\nG1 Z-2.000 F300\n" % (x0, y0))
    out.write("G1 X%.3f F1200\n" % x1)
    y, right = y0, False
    while y < y1 - 1e-9:
        y = min(y + 3.0, y1)
        out.write("G1 Y%.3f\n" % y)
        out.write("G1 X%.3f\n" % (x1 if right else x0))
        right = not right
    out.write(TAIL)


def surface(x, y):
    """The finished surface: a wave between -1.9 and -0.1 mm."""
    return -1.0 + 0.9 * math.sin(x / 5.0) * math.cos(y / 7.0)


def finish(out):
    out.write("; Benchmark: 3D finishing of a curved surface (30 x 20 mm) at 0.3 mm stepover, raster\n"
              "; along X in 0.5 mm steps, F1200, for a ball or bull-nose 6 mm cutter. Run after\n"
              "; kr5-settings.nc with --stock 50,150,25,125,-60,-80,0.1 --tool \"ball 6 n2\" (or\n"
              "; \"bull 6 r1 n2\").\n")
    out.write(HEAD)
    xs = [-15.0 + 0.5 * i for i in range(61)]
    rows = int(round(20.0 / 0.3)) + 1
    out.write("G0 X%.3f Y%.3f\nG1 Z%.3f F300\n" % (xs[0], -10.0, surface(xs[0], -10.0)))
    for r in range(rows):
        y = -10.0 + 0.3 * r
        line = xs if r % 2 == 0 else xs[::-1]
        for x in line:
            out.write("G1 X%.3f Y%.3f Z%.3f F1200\n" % (x, y, surface(x, y)))
    out.write(TAIL)


def cam(out, lines=40000):
    """Zigzag and a contour pass per 0.5 mm step over a 60 x 60 mm pocket, short segments, until
    the program holds about the given number of lines."""
    rng = random.Random(80)
    out.write("; Benchmark: a CAM-like pocketing program for a 3.175 mm flat end mill, 1.27 mm stepover,\n"
              "; 0.5 mm steps, segments of 0.5-1.5 mm at F1500. Run after kr5-settings.nc with\n"
              "; --stock 50,150,25,125,-60,-80,0.1 --tool \"flat 3.175 n2\".\n")
    out.write(HEAD)
    r = 3.175 / 2
    x0, x1, y0, y1 = -30.0 + r, 30.0 - r, -30.0 + r, 30.0 - r
    written, z = 8, 0.0
    while written < lines:
        z -= 0.5
        out.write("G0 X%.3f Y%.3f\nG1 Z%.3f F300\n" % (x0, y0, z))
        written += 2
        pos, y, right = (x0, y0), y0, True
        while y <= y1 + 1e-9 and written < lines:
            end = (x1 if right else x0, y)
            for p in segments(rng, pos, end, 0.5, 1.5):
                out.write("G1 X%.3f Y%.3f F1500\n" % p)
                written += 1
            pos, right = end, not right
            y += 1.27
            if y <= y1 + 1e-9:
                out.write("G1 Y%.3f\n" % y)
                written += 1
                pos = (pos[0], y)
        corners = [(x0, y1), (x0, y0), (x1, y0), (x1, y1), (x0, y1)]
        out.write("G1 X%.3f Y%.3f\n" % corners[0])
        for a, b in zip(corners, corners[1:]):
            for p in segments(rng, a, b, 0.5, 1.5):
                out.write("G1 X%.3f Y%.3f F1500\n" % p)
                written += 1
        out.write("G0 Z5\n")
        written += 2
    out.write(TAIL)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "cam":
        with open(sys.argv[2], "w") as f:
            cam(f)
    else:
        folder = sys.argv[1] if len(sys.argv) > 1 else "scenarios"
        with open(folder + "/bench-slot-pocket.nc", "w") as f:
            slot_pocket(f)
        with open(folder + "/bench-finish.nc", "w") as f:
            finish(f)
