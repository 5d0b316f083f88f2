// libFuzzer target for the DXF reader: any bytes read into paths and notes or fail with one
// sentence, and a failure leaves the caller's set as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cam/cam_dxf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    for (const char *layers : {(const char *)nullptr, "0, cut,OUTLINE"}) {
        cam_paths_t set;
        cam_paths_init(&set);
        cam_path_t *keep = cam_paths_add(&set);
        cam_path_init(keep);
        cam_path_add(keep, 1, 2, 0);
        char notes[600], err[300] = "";
        double mm = -1;
        cam_dxf_opts_t o = {0.05, 0, 0, layers};
        bool ok = cam_dxf_doc(text.c_str(), &o, &set, &mm, notes, sizeof notes, err, sizeof err);
        if (!ok && (set.n != 1 || strncmp(err, "DXF: ", 5) != 0)) abort();
        if (ok && (set.n < 2 || !memchr(notes, 0, sizeof notes) || mm < 0)) abort();
        cam_paths_free(&set);
    }
    return 0;
}
