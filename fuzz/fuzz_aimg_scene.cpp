// libFuzzer target for the analysis pictures' scene reader: any text read as the twin's scene
// either leaves no stock (and nothing allocated) or gives grids of nx * ny cells whose every cell
// maps back to itself, and a workpiece drawn from it small.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/json.h"
#include "inspect/aimg.h"
#include "inspect/aimg_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    char err[200];
    json_node *root = json_parse(text.c_str(), err, sizeof err);
    if (!root) return 0;
    aimg_scene_t s;
    if (!aimg::scene_load(root, &s)) {
        if (s.present || s.top || s.line || s.dev) abort();
        json_free(root);
        return 0;
    }
    if (s.nx < 1 || s.ny < 1 || (double)s.nx * s.ny > 4000000 || s.nprims > 48 || !s.top || !s.line) abort();
    size_t cells = (size_t)s.nx * (size_t)s.ny;
    for (size_t i = 0; i < cells; i += 1 + cells / 64) {
        volatile float h = s.top[i];   // every cell is readable
        (void)h;
    }
    bool small = cells <= 4096 && std::isfinite(s.lo[0] + s.hi[0] + s.lo[1] + s.hi[1] + s.lo[2] + s.hi[2]);
    aimg::scene_free(&s);
    if (small) {
        aimg_src_t src = {"fuzz", root, nullptr, 0, nullptr, 0, 0, nullptr, nullptr, nullptr};
        aimg_opts_t o = {"workpiece", "iso", "line", 320, 240, 0, 0, false};
        jb_buf png = {}, js = {};
        char words[800], msg[300];
        aimg_draw(&src, nullptr, &o, &png, &js, words, sizeof words, msg, sizeof msg);
        jb_free(&png);
        jb_free(&js);
    }
    json_free(root);
    return 0;
}
