// libFuzzer target for the import specification: any JSON text is imported or refused with one
// sentence, and a refused import leaves the record empty.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cam/cam_import.h"
#include "foundation/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    char perr[200];
    json_node *root = json_parse(text.c_str(), perr, sizeof perr);
    if (!root) return 0;
    cam_shape_t shape;
    char err[1200] = "";
    bool ok = cam_import(root, &shape, err, sizeof err);
    if (!ok && (shape.paths.n != 0 || shape.source[0] || shape.notes[0] || !err[0])) abort();
    if (ok && (!memchr(shape.notes, 0, sizeof shape.notes) || !shape.source[0])) abort();
    cam_shape_free(&shape);
    json_free(root);
    return 0;
}
