#!/usr/bin/env python3
"""Drops a shared library's need of one undefined symbol that it never uses, in place.

A library built against a newer C++ runtime may name a symbol of that runtime that it never
calls (the iostream start-up marker of newer libstdc++): the loader refuses it for that
symbol's version alone. The symbol becomes a weak, unversioned reference and the version need
is taken out, only when nothing relocates against the symbol and no other symbol needs the
version. Usage: weak_version_need.py LIBRARY SYMBOL
"""
import struct
import sys

SHT_RELA, SHT_DYNSYM, SHT_VERNEED, SHT_VERSYM = 4, 11, 0x6FFFFFFE, 0x6FFFFFFF
STB_WEAK = 2


def fail(text):
    print("weak_version_need: " + text, file=sys.stderr)
    sys.exit(1)


def main():
    if len(sys.argv) != 3:
        fail("usage: weak_version_need.py LIBRARY SYMBOL")
    path, wanted = sys.argv[1], sys.argv[2].encode()
    data = bytearray(open(path, "rb").read())
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        fail(path + " is not a 64-bit little-endian ELF file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    secs = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]

    def section(kind):
        found = [s for s in secs if s[1] == kind]
        if not found:
            fail(path + " has no section of type %#x" % kind)
        return found[0]

    def cstr(strtab, off):
        start = strtab[4] + off
        return bytes(data[start:data.index(0, start)])

    dynsym, versym, verneed = section(SHT_DYNSYM), section(SHT_VERSYM), section(SHT_VERNEED)
    dynstr = secs[dynsym[6]]
    count = dynsym[5] // 24
    index, users, sym = None, {}, None
    for i in range(count):
        name_off, = struct.unpack_from("<I", data, dynsym[4] + i * 24)
        shndx, = struct.unpack_from("<H", data, dynsym[4] + i * 24 + 6)
        ver, = struct.unpack_from("<H", data, versym[4] + i * 2)
        ver &= 0x7FFF
        name = cstr(dynstr, name_off)
        users.setdefault(ver, []).append(name)
        if name == wanted and shndx == 0:
            index, sym = ver, i
    if index is None or index < 2:
        fail("%s does not need a version for %s" % (path, wanted.decode()))
    if users[index] != [wanted]:
        fail("other symbols need the same version: " + ", ".join(n.decode() for n in users[index]))
    for rela in (r for r in secs if r[1] == SHT_RELA and r[6] == secs.index(dynsym)):
        for k in range(rela[5] // 24):
            info, = struct.unpack_from("<Q", data, rela[4] + k * 24 + 8)
            if info >> 32 == sym:
                fail("%s relocates against %s" % (path, wanted.decode()))
    vstr = secs[verneed[6]]
    off = verneed[4]
    while True:
        _, cnt, _, aux, nxt = struct.unpack_from("<HHIII", data, off)
        a, prev = off + aux, None
        for _ in range(cnt):
            _, _, other, name_off, anext = struct.unpack_from("<IHHII", data, a)
            if other == index:
                if cnt < 2:
                    fail("the version is the only one needed from its library")
                # Unlink the entry: the one before skips it, or the list starts after it.
                if prev is None:
                    struct.pack_into("<I", data, off + 8, aux + anext if anext else 0)
                else:
                    pnext, = struct.unpack_from("<I", data, prev + 12)
                    struct.pack_into("<I", data, prev + 12, pnext + anext if anext else 0)
                struct.pack_into("<H", data, off + 2, cnt - 1)
                struct.pack_into("<H", data, versym[4] + sym * 2, 1)
                info = data[dynsym[4] + sym * 24 + 4]
                data[dynsym[4] + sym * 24 + 4] = (STB_WEAK << 4) | (info & 0xF)
                open(path, "wb").write(data)
                print("weak_version_need: %s no longer needs %s"
                      % (path, cstr(vstr, name_off).decode()))
                return
            prev = a
            a += anext
        if nxt == 0:
            break
        off += nxt
    fail("no version need of index %d in %s" % (index, path))


main()
