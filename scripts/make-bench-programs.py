#!/usr/bin/env python3
"""Writes the batch benchmarks' programs into scenarios/: a pocketing program of about 40,000
lines of short G1 segments (zigzag and contour passes of 0.2-2 mm at F1200 over a 60 x 60 mm
pocket, eleven depths) and a fine program of 0.05 mm segments at F3000. Deterministic: the same
files every time."""
import random
import sys

X0, Y0, SIDE = -130.0, -105.0, 60.0


def segments(rng, a, b, lo, hi):
    """Points from a to b (exclusive of a) in steps of lo..hi mm."""
    (ax, ay), (bx, by) = a, b
    length = ((bx - ax) ** 2 + (by - ay) ** 2) ** 0.5
    pts, done = [], 0.0
    while True:
        done += rng.uniform(lo, hi)
        if done >= length:
            pts.append(b)
            return pts
        t = done / length
        pts.append((ax + (bx - ax) * t, ay + (by - ay) * t))


def pocket(out):
    rng = random.Random(5)
    out.write("; Benchmark: a 60 x 60 mm pocket in eleven depths, zigzag then contour passes of short\n"
              "; G1 segments (0.2-2 mm) at F1200, as CAM programs write them. Run after\n"
              "; kr5-settings.nc; make bench prints speed_x and lines per second.\n")
    out.write("$H\nG21 G90\nG0 Z-5\nG0 X%.3f Y%.3f\n" % (X0, Y0))
    for depth in range(1, 12):
        z = -10.0 - depth
        out.write("G1 Z%.3f F300\n" % z)
        pos, y, right = (X0, Y0), Y0, True
        while y <= Y0 + SIDE + 1e-9:
            end = (X0 + SIDE if right else X0, y)
            for px, py in segments(rng, pos, end, 0.2, 2.0):
                out.write("G1 X%.3f Y%.3f F1200\n" % (px, py))
            pos, right = end, not right
            y += 1.0
            if y <= Y0 + SIDE + 1e-9:
                out.write("G1 Y%.3f\n" % y)
                pos = (pos[0], y)
        corners = [(X0, Y0 + SIDE), (X0, Y0), (X0 + SIDE, Y0), (X0 + SIDE, Y0 + SIDE), (X0, Y0 + SIDE)]
        out.write("G1 X%.3f Y%.3f\n" % corners[0])
        for a, b in zip(corners, corners[1:]):
            for px, py in segments(rng, a, b, 0.2, 2.0):
                out.write("G1 X%.3f Y%.3f F1200\n" % (px, py))
        out.write("G0 Z-5\nG0 X%.3f Y%.3f\n" % (X0, Y0))
    out.write("%wait_idle\n%measure done\n")


def fine(out):
    out.write("; Benchmark: 0.05 mm G1 segments at F3000 along a square spiral, as a finishing\n"
              "; program of a fine mesh writes them. Run after kr5-settings.nc.\n")
    out.write("$H\nG21 G90\nG0 Z-5\nG0 X%.3f Y%.3f\nG1 Z-10 F300\n" % (X0, Y0))
    x, y, n = X0, Y0, 0
    for ring in range(8):
        inset = ring * 3.0
        corners = [(X0 + inset, Y0 + inset), (X0 + SIDE - inset, Y0 + inset),
                   (X0 + SIDE - inset, Y0 + SIDE - inset), (X0 + inset, Y0 + SIDE - inset),
                   (X0 + inset, Y0 + inset + 3.0)]
        for (ax, ay), (bx, by) in zip(corners, corners[1:]):
            steps = int(round(max(abs(bx - ax), abs(by - ay)) / 0.05))
            for i in range(1, steps + 1):
                out.write("G1 X%.3f Y%.3f F3000\n" % (ax + (bx - ax) * i / steps, ay + (by - ay) * i / steps))
                n += 1
    out.write("G0 Z-5\n%wait_idle\n%measure done\n")


if __name__ == "__main__":
    folder = sys.argv[1] if len(sys.argv) > 1 else "scenarios"
    with open(folder + "/bench-pocket.nc", "w") as f:
        pocket(f)
    with open(folder + "/bench-fine.nc", "w") as f:
        fine(f)
