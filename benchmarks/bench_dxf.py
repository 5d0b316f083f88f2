#!/usr/bin/env python3
"""The DXF reader beside ezdxf (Debian's python3-ezdxf) on the same drawings.

Usage: benchmarks/bench_dxf.py BUILD_DIR (run it with the python3 that has ezdxf, /usr/bin/python3)
Drawings, written by ezdxf: one of about 1,000,000 group-code pairs (lines, arcs, circles and
bulged polylines) and one 300 x 300 insert array of a small block. Prints our seconds (best of
three) beside ezdxf.readfile's and the ratio; the target is at least 10 times faster. readfile
leaves an array folded, so for the array ezdxf's time to draw its copies (virtual entities) is
given too.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import ezdxf


def big(path):
    doc = ezdxf.new("R2018")
    msp = doc.modelspace()
    k = 0
    while k < 76000:  # about 13 pairs each
        x, y = (k % 300) * 20.0, (k // 300) * 20.0
        kind = k % 4
        if kind == 0:
            msp.add_line((x, y), (x + 10, y + 3))
        elif kind == 1:
            msp.add_arc((x, y), 4, 10, 200)
        elif kind == 2:
            msp.add_circle((x, y), 3)
        else:
            msp.add_lwpolyline([(x, y, 0), (x + 8, y, 0.4), (x + 8, y + 5, 0), (x, y + 5, -0.2)], format="xyb", close=True)
        k += 1
    doc.saveas(path)


def array(path):
    doc = ezdxf.new("R2018")
    blk = doc.blocks.new("CELL")
    blk.add_circle((0, 0), 1)
    blk.add_line((-2, 0), (2, 0))
    ins = doc.modelspace().add_blockref("CELL", (0, 0))
    ins.grid(size=(300, 300), spacing=(5, 5))
    doc.saveas(path)


def pairs(path):
    with open(path, "rb") as f:
        return sum(1 for _ in f) // 2


def main():
    exe = os.path.join(sys.argv[1] if len(sys.argv) > 1 else "build", "kr5_bench_dxf")
    with tempfile.TemporaryDirectory() as tmp:
        for name, make in (("pairs", big), ("array", array)):
            path = os.path.join(tmp, name + ".dxf")
            make(path)
            theirs = 1e9
            for _ in range(3):
                t0 = time.perf_counter()
                ezdxf.readfile(path)
                theirs = min(theirs, time.perf_counter() - t0)
            ours = json.loads(subprocess.run([exe, path], check=True, capture_output=True, text=True).stdout)
            row = {"drawing": name, "pairs": pairs(path), "paths": ours["paths"], "seconds": ours["seconds"],
                   "ezdxf_seconds": round(theirs, 4), "x_faster": round(theirs / ours["seconds"], 1)}
            if name == "array":  # readfile leaves the array folded: also time ezdxf drawing its copies
                t0 = time.perf_counter()
                doc = ezdxf.readfile(path)
                copies = sum(1 for ins in doc.modelspace().query("INSERT") for one in ins.multi_insert()
                             for _ in one.virtual_entities())
                expand = time.perf_counter() - t0
                row.update({"ezdxf_expanded": copies, "ezdxf_expand_seconds": round(expand, 3),
                            "x_faster_expanded": round(expand / ours["seconds"], 1)})
            print(json.dumps(row))


if __name__ == "__main__":
    main()
