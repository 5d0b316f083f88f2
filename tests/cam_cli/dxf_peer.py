#!/usr/bin/env python3
"""Reads the self-test's well-formed DXF drawings with ezdxf, the reference DXF library, so that
a drawing that is not valid DXF is caught before it blames our reader.

Usage: dxf_peer.py FILE... Prints one line a file, "NAME: ok ..." with what ezdxf found, or
"NAME: bad ..." with why; exits 1 when any is bad, 77 (skipped) when ezdxf is missing.
"""
import sys

try:
    import ezdxf
except ImportError:
    print("ezdxf is missing (python3-ezdxf)")
    sys.exit(77)

bad = 0
for name in sys.argv[1:]:
    try:
        doc = ezdxf.readfile(name)
    except Exception as e:  # ezdxf says why it could not read the file
        print("%s: bad %s" % (name, e))
        bad = 1
        continue
    auditor = doc.audit()
    kinds = sorted(e.dxftype() for e in doc.modelspace())
    if auditor.has_errors:
        print("%s: bad %d errors: %s" % (name, len(auditor.errors), "; ".join(str(x.message) for x in auditor.errors)))
        bad = 1
    else:
        print("%s: ok %s" % (name, " ".join(kinds)))
sys.exit(bad)
