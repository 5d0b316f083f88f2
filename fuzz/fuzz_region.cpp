// Regions and offsets of small bulge paths: any bytes give a result in the convention (closed
// loops from their lowest then leftmost vertex, outer loops counter-clockwise, holes clockwise,
// ordered, tags naming the loop around) or one sentence and an empty set.
// Bytes: the operation (bits 0-1), rule a (bit 2), rule b (bit 3), region, offset or band (bits
// 4-5), a distance (signed, eighths of a millimetre); then per vertex x, y (signed, quarters of a
// millimetre), bulge (signed, 1/64ths) and flags (bit 0 starts a path, bit 1 puts it in b, bit 2
// leaves it open).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cam/cam_region.h"

static void fuzz_region_check(int ok, const cam_paths_t &r, const char *err)
{
    if (!ok) {
        if (r.n != 0 || !err[0]) abort();
        return;
    }
    for (int i = 0; i < r.n; i++) {
        const cam_path_t &p = r.p[i];
        if (!p.closed || p.n < 2) abort();
        int depth = 0;
        for (int t = p.tag; t >= 0; t = r.p[t].tag)
            if (t >= r.n || ++depth > r.n) abort();
        if ((depth % 2 == 0) != (cam_path_area(&p) > 0)) abort();
        for (int k = 1; k < p.n; k++)
            if (p.v[k][1] < p.v[0][1] || (p.v[k][1] == p.v[0][1] && p.v[k][0] < p.v[0][0])) abort();
        if (i > 0) {
            const cam_path_t &q = r.p[i - 1];
            if (q.v[0][1] > p.v[0][1] || (q.v[0][1] == p.v[0][1] && q.v[0][0] > p.v[0][0])) abort();
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 2 + 4 * 64) return 0;
    cam_paths_t a, b, out;
    cam_paths_init(&a);
    cam_paths_init(&b);
    cam_path_t *cur = nullptr;
    cam_paths_t *cur_set = nullptr;
    for (size_t i = 2; i + 4 <= size; i += 4) {
        uint8_t flags = data[i + 3];
        cam_paths_t *set = (flags & 2) ? &b : &a;
        if (!cur || (flags & 1) || set != cur_set) {
            cur = cam_paths_add(set);
            if (!cur) abort();
            cur->closed = !(flags & 4);
            cur->tag = -1;
            cur_set = set;
        }
        if (!cam_path_add(cur, (int8_t)data[i] / 4.0, (int8_t)data[i + 1] / 4.0, (int8_t)data[i + 2] / 64.0))
            abort();
    }
    int op = data[0] & 3, rule_a = (data[0] >> 2) & 1, rule_b = (data[0] >> 3) & 1, what = (data[0] >> 4) & 3;
    double d = (int8_t)data[1] / 8.0;
    char err[200] = "";
    int ok;
    if (what == 0) ok = cam_region(&a, rule_a, b.n ? &b : nullptr, rule_b, op, &out, err, sizeof err);
    else if (what == 1) ok = cam_offset(&a, &out, err, sizeof err, d);
    else ok = cam_band(&a, &out, err, sizeof err, d < 0 ? -d : d);
    if (!memchr(err, 0, sizeof err)) abort();
    fuzz_region_check(ok, out, err);
    cam_paths_free(&out);
    cam_paths_free(&a);
    cam_paths_free(&b);
    return 0;
}
