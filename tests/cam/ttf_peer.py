#!/usr/bin/env python3
"""Compares our outline text with fontTools' reading of the same font file.

Usage: ttf_peer.py FONT OUR.json. For every character ttf_peer_tool tried: our glyph presence must
equal the font's cmap coverage, and the pen's move before a following "V" must equal (hmtx
advance + kerning with V) x scale within 1e-6 mm, the scale being the height over the top of
"H". Kerning is read as our font reader reads it: the first pair-adjustment subtable in GPOS
lookup order that names the pair, else the kern table's format 0 pairs.
Exits 77 (skipped) when fontTools is missing, 1 on any disagreement.
"""
import json
import sys

try:
    from fontTools.ttLib import TTFont
except ImportError:
    print("fontTools is missing (python3-fonttools)")
    sys.exit(77)


def gpos_kern(font, left, right):
    if "GPOS" not in font:
        return None
    table = font["GPOS"].table
    if not table.LookupList:
        return None
    for lookup in table.LookupList.Lookup:
        if lookup.LookupType != 2:
            continue
        for sub in lookup.SubTable:
            cov = sub.Coverage.glyphs
            if left not in cov:
                continue
            if sub.Format == 1:
                for rec in sub.PairSet[cov.index(left)].PairValueRecord:
                    if rec.SecondGlyph == right:
                        return getattr(rec.Value1, "XAdvance", 0) or 0 if rec.Value1 else 0
            elif sub.Format == 2:
                c1 = sub.ClassDef1.classDefs.get(left, 0)
                c2 = sub.ClassDef2.classDefs.get(right, 0)
                v = sub.Class1Record[c1].Class2Record[c2].Value1
                return (getattr(v, "XAdvance", 0) or 0) if v else 0
    return None


def kern(font, left, right):
    k = gpos_kern(font, left, right)
    if k is not None:
        return k
    if "kern" in font:
        for sub in font["kern"].kernTables:
            if getattr(sub, "format", 0) == 0:
                return sub.kernTable.get((left, right), 0)
    return 0


def main():
    font = TTFont(sys.argv[1], fontNumber=0)
    ours = json.load(open(sys.argv[2]))
    cmap = font.getBestCmap()
    hmtx = font["hmtx"].metrics
    h_top = font["glyf"]["H"].yMax if "glyf" in font else None
    scale = ours["height"] / h_top
    v = cmap[ord("V")]
    bad = 0
    for c in ours["chars"]:
        present = c["code"] in cmap
        if present != c["present"]:
            print("U+%04X: ours %s, cmap %s" % (c["code"], c["present"], present))
            bad += 1
            continue
        if not present:
            continue
        g = cmap[c["code"]]
        want = (hmtx[g][0] + kern(font, g, v)) * scale
        if abs(want - c["advance"]) > 1e-6:
            print("U+%04X: advance ours %.9f, fontTools %.9f" % (c["code"], c["advance"], want))
            bad += 1
    print("%d characters compared, %d differ" % (len(ours["chars"]), bad))
    sys.exit(1 if bad else 0)


main()
