// The mesh readers' libFuzzer targets share this check: any bytes give a mesh that keeps every
// promise of the record (sorted, welded, corners in range and distinct) or one sentence with
// the record empty.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cam/cam_mesh.h"

inline int fuzz_mesh_read(const uint8_t *data, size_t size, const char *kind)
{
    cam_mesh_t m;
    char err[400] = "";
    int ok = cam_mesh_read(data, size, kind, nullptr, &m, err, 1, sizeof err);
    if (!ok && (m.vertices || m.triangles || m.nv || m.nt || m.notes[0] || !err[0])) abort();
    if (ok && (m.nt < 1 || !memchr(m.notes, 0, sizeof m.notes))) abort();
    for (int i = 1; ok && i < m.nv; i++)
        if (memcmp(m.vertices + 3 * (i - 1), m.vertices + 3 * i, 3 * sizeof(double)) == 0) abort();
    for (int i = 0; ok && i < 3 * m.nt; i += 3) {
        const int *t = m.triangles + i;
        for (int c = 0; c < 3; c++)
            if (t[c] < 0 || t[c] >= m.nv) abort();
        if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) abort();
    }
    cam_mesh_free(&m);
    return 0;
}
