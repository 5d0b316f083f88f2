// Medial axis of small bulge regions: any bytes give chains of finite points with radii between 0
// and r_max, or one sentence and an empty result.
// Bytes: the tolerance (thousandths of a millimetre, 0 for the default); then per vertex x, y
// (signed, quarters of a millimetre), bulge (signed, 1/64ths) and flags (bit 0 starts a path,
// bit 1 leaves it open).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cam/cam_medial_axis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1 + 4 * 48) return 0;
    cam_paths_t region;
    cam_paths_init(&region);
    cam_path_t *cur = nullptr;
    for (size_t i = 1; i + 4 <= size; i += 4) {
        uint8_t flags = data[i + 3];
        if (!cur || (flags & 1)) {
            cur = cam_paths_add(&region);
            if (!cur) abort();
            cur->closed = !(flags & 2);
            cur->tag = -1;
        }
        if (!cam_path_add(cur, (int8_t)data[i] / 4.0, (int8_t)data[i + 1] / 4.0, (int8_t)data[i + 2] / 64.0))
            abort();
    }
    cam_maxis_t m;
    char err[200] = "";
    int ok = cam_medial_axis(&region, &m, err, sizeof err, data[0] / 1000.0);
    if (!memchr(err, 0, sizeof err)) abort();
    if (!ok && (m.n != 0 || m.chains || !err[0])) abort();
    for (int c = 0; c < m.n; c++) {
        if (m.chains[c].n < 1) abort();
        for (int k = 0; k < m.chains[c].n; k++) {
            const cam_mpt_t &p = m.chains[c].pts[k];
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !(p.r >= 0) || p.r > m.r_max) abort();
        }
    }
    cam_maxis_free(&m);
    cam_paths_free(&region);
    return 0;
}
