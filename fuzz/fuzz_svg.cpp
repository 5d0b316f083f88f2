// SVG documents and path data: any bytes give paths with at least one vertex each, or one
// sentence and an untouched set; the same bytes are also read as path data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cam/cam_svg_doc.h"
#include "cam/cam_svg_path.h"

static void check(bool ok, const cam_paths_t &set, int before, const char *err)
{
    if (ok != (set.n > before) || (!ok && !err[0])) abort();
    for (int i = 0; i < set.n; i++)
        if (set.p[i].n < 1 || (set.p[i].closed && set.p[i].n < 2)) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    cam_paths_t set;
    cam_paths_init(&set);
    char notes[600], err[600] = "";
    double page[2];
    bool ok = cam_svg_doc(text.c_str(), &set, page, notes, sizeof notes, err, 0.01, 0, sizeof err);
    check(ok, set, 0, err);
    if (!memchr(notes, 0, sizeof notes) || !memchr(err, 0, sizeof err)) abort();
    int before = set.n;
    err[0] = 0;
    ok = cam_svg_path(text.c_str(), &set, err, sizeof err, 0.01);
    check(ok, set, before, err);
    if (!ok && strncmp(err, "SVG path: ", 10) != 0) abort();
    cam_paths_free(&set);
    return 0;
}
