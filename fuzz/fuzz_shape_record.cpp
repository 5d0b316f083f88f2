// libFuzzer target for the shape library's version records: any text either gives a shape or
// fails with one sentence and an empty record, and a shape of ordinary numbers writes back to
// paths JSON that reads to the same text again.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cam/cam_import.h"
#include "cam/cam_store.h"
#include "foundation/json.h"

static std::string fz_paths(const cam_shape_t *s)
{
    jb_buf b = {};
    cam_store_paths_json(&b, s);
    std::string t = b.text ? b.text : "";
    jb_free(&b);
    return t;
}

static bool fz_ordinary(const cam_shape_t *s)
{
    for (int i = 0; i < s->paths.n; i++)
        for (int k = 0; k < s->paths.p[i].n; k++)
            for (double x : s->paths.p[i].v[k])
                if (!(fabs(x) < 1e9)) return false;
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    char err[300] = "";
    json_node *rec = json_parse(text.c_str(), err, sizeof err);
    if (!rec) return 0;
    cam_shape_t s;
    json_node *shape = json_get(rec, "shape");
    bool ok = cam_store_paths_parse(shape ? shape : rec, &s, err, sizeof err);
    if (!ok && (s.paths.n != 0 || !err[0])) abort();
    if (ok && fz_ordinary(&s)) {
        std::string once = fz_paths(&s);
        json_node *again = json_parse(once.c_str(), err, sizeof err);
        cam_shape_t t;
        if (!again || !cam_store_paths_parse(again, &t, err, sizeof err) || fz_paths(&t) != once) abort();
        cam_shape_free(&t);
        json_free(again);
    }
    cam_shape_free(&s);
    json_free(rec);
    return 0;
}
