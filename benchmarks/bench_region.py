#!/usr/bin/env python3
"""Regions and offsets beside Shapely (GEOS, Debian's python3-shapely) on the same loops.

Usage: benchmarks/bench_region.py BUILD_DIR (run it with /usr/bin/python3, which has Shapely).
kr5_bench_region times cam_region's union and cam_offset(-0.5) on about 1,000 loops with arcs, on 1
and 8 threads, and writes the loops flattened at 0.0005 mm; here Shapely's unary_union of them and
the buffer(-0.5, round joins) of that union (our offset unites its input first too) are timed,
best of three. Prints ms per call and our time over Shapely's (the target is at most 2), and the
8-thread throughput over the single thread's (the target is at least 5).
"""
import json
import math
import os
import subprocess
import sys
import tempfile
import time

from shapely.geometry import Polygon
from shapely.ops import unary_union


def best(f, runs=3):
    t = math.inf
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - t0)
    return t * 1000


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    with tempfile.TemporaryDirectory() as tmp:
        loops = os.path.join(tmp, "loops.json")
        ours = json.loads(subprocess.run([os.path.join(build, "kr5_bench_region"), loops], check=True,
                                         capture_output=True, text=True).stdout)
        with open(loops) as f:
            shapes = json.load(f)
    polys = [Polygon(s[0], s[1:]) for s in shapes]
    # Enough segments per quarter circle for 0.0005 mm at the 0.5 mm offset.
    quad = math.ceil(math.pi / 2 / (2 * math.acos(1 - 0.0005 / 0.5)))
    union_ms = best(lambda: unary_union(polys))
    buffer_ms = best(lambda: unary_union(polys).buffer(-0.5, resolution=quad, join_style=1))
    print(f"regions: {ours['loops']} loops with arcs")
    for name, theirs in (("union", union_ms), ("offset", buffer_ms)):
        one, eight = ours[f"{name}_ms"], ours[f"{name}_ms_8_threads"]
        print(f"  {name}: {one:.3g} ms per call, Shapely {theirs:.3g} ms, x_shapely {one / theirs:.2f} (target <= 2); "
              f"8 threads {eight:.3g} ms per call, scaling {one / eight:.2f} (target >= 5)")


if __name__ == "__main__":
    main()
