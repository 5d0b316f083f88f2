#!/usr/bin/env python3
"""The zlib compressor, DEFLATE decoder and PNG writer beside python3's zlib at level 6.

Usage: scripts/bench-deflate.py BUILD_DIR
Inputs: a generated 1 MB G-code program, the filtered rows of a 4096 x 4096 picture drawn on the
canvas, 4 MB of random bytes. Prints our MB/s and bytes beside zlib's and the ratios, and the peak
resident size of our program while it measured each input.
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import time
import zlib


def gcode(size):
    rnd = random.Random(30)
    lines, n, x, y = [], 0, 0.0, 0.0
    while n < size:
        x = max(0.0, min(150.0, x + rnd.uniform(-2, 2)))
        y = max(0.0, min(100.0, y + rnd.uniform(-2, 2)))
        line = "G1 X%.3f Y%.3f Z-%.3f F%d\n" % (x, y, rnd.choice((0.5, 1.0, 1.5)), rnd.choice((600, 800, 1200)))
        lines.append(line)
        n += len(line)
    return "".join(lines).encode()[:size]


def best_of(runs, f):
    best = None
    for _ in range(runs):
        t0 = time.perf_counter()
        out = f()
        t = time.perf_counter() - t0
        best = t if best is None or t < best else best
    return best, out


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    tool = os.path.join(build, "kr5_bench_deflate")
    with tempfile.TemporaryDirectory() as d:
        paths = {"gcode": os.path.join(d, "gcode"), "picture": os.path.join(d, "picture"),
                 "random": os.path.join(d, "random")}
        open(paths["gcode"], "wb").write(gcode(1 << 20))
        open(paths["random"], "wb").write(random.Random(4).randbytes(4 << 20))
        png = json.loads(subprocess.run([tool, "picture", paths["picture"]], check=True,
                                        capture_output=True, text=True).stdout)
        peer = {}
        for name, p in paths.items():
            data = open(p, "rb").read()
            tc, z = best_of(3, lambda: zlib.compress(data, 6))
            td, _ = best_of(5, lambda: zlib.decompress(z))
            open(p + ".z6", "wb").write(z)
            peer[name] = (len(data), len(z), tc, td)
        out = subprocess.run([tool, "measure"] + list(paths.values()), check=True,
                             capture_output=True, text=True).stdout
        ours = {os.path.basename(r["what"]): r for r in map(json.loads, out.splitlines())}
    mb = 1e6
    print("deflate %-8s %10s %10s %9s %9s %7s %7s %9s %9s %7s %8s" % (
        "input", "bytes", "zlib-6", "MB/s", "zlib MB/s", "size x", "speed x", "inflate", "zlib dec", "dec x",
        "peak MiB"))
    for name in paths:
        n, zn, tc, td = peer[name]
        r = ours[name]
        print("deflate %-8s %10d %10d %9.1f %9.1f %7.3f %7.2f %9.1f %9.1f %7.2f %8.0f" % (
            name, r["bytes"], zn, n / r["zlib_s"] / mb, n / tc / mb, r["bytes"] / zn, tc / r["zlib_s"],
            n / r["inflate_s"] / mb, n / td / mb, td / r["inflate_s"], r["peak_mib"]))
    print("inflate beside python3's zlib (1x or more wanted): " + ", ".join(
        "%s %.2fx" % (name, peer[name][3] / ours[name]["inflate_s"]) for name in paths))
    n, zn, tc, _ = peer["picture"]
    print("png     4096x4096 %d bytes in %.3f s; zlib-6 of its rows + 57: %d bytes in %.3f s;"
          " size x %.3f, time x %.2f; peak %.0f MiB" % (png["bytes"], png["seconds"], zn + 57, tc,
                                                       png["bytes"] / (zn + 57), png["seconds"] / tc,
                                                       png["peak_mib"]))


if __name__ == "__main__":
    main()
