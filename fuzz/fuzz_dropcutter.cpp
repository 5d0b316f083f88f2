// The drop-cutter's index over any triangles (NaN, huge, degenerate) and drops through it: a
// sentence and an empty index, or drops that never fall below the floor and name a triangle of
// the index or none.
// Bytes: one byte of options (cutter kind in bits 0-1, a given bucket size in bit 2), then
// triangles of nine doubles each (6 at most: a large one spans every bucket); the drops go through the corners and between them.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cam/cam_dropcutter.h"
#include "cam/cam_mesh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1 + 6 * 72) return 0;
    int nt = (int)((size - 1) / 72);
    std::vector<double> v((size_t)nt * 9);
    std::vector<int> t((size_t)nt * 3);
    if (nt) memcpy(v.data(), data + 1, (size_t)nt * 72);
    for (int i = 0; i < 3 * nt; i++) t[i] = i;
    cam_mesh_t m = {};
    m.vertices = v.data(), m.nv = 3 * nt, m.triangles = t.data(), m.nt = nt;
    cam_dc_t dc;
    char err[200] = "";
    if (!cam_dc_build(&dc, &m, err, sizeof err, data[0] & 4 ? 0.5 : 0)) {
        if (dc.tris || dc.starts || dc.entries || dc.count || !err[0]) abort();
        return 0;
    }
    cam_cutter_t c;
    int kind = data[0] & 3;
    if (!cam_cutter(&c, kind, err, sizeof err, 6, 1, 30)) abort();
    cam_ring_t ring = {4, 5};
    for (int i = 0; i + 1 < 3 * nt; i++) {
        double x = 0.5 * (v[3 * i] + v[3 * i + 3]), y = 0.5 * (v[3 * i + 1] + v[3 * i + 4]);
        for (double px : {x, v[3 * i]})
            for (double floor_z : {-1e9, 0.0}) {
                int32_t who = 0;
                uint8_t hit = 0;
                double z = cam_dc_drop_who(&dc, &c, px, y, floor_z, &who);
                if (z < floor_z || who < -1 || who >= dc.count) abort();
                if (cam_dc_drop_with(&dc, &c, &ring, 1, &hit, px, y, floor_z) < floor_z || hit > 1) abort();
            }
    }
    cam_dc_free(&dc);
    return 0;
}
