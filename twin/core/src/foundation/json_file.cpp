// JSON files: a named file read whole and parsed. Apart from the reader itself so that the
// build's generators, which cannot link the platform layer, can still use json.cpp alone.
#include <cstdio>
#include <cstdlib>

#include "foundation/json.h"
#include "foundation/plat.h"

json_node *json_load(const char *path, char *err, size_t errlen)
{
    if (err && errlen) err[0] = 0;
    int why = 0;
    FILE *f = plat_fopen_regular(path, false, &why);
    long size = -1;
    if (f && fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
        if (f) fclose(f);
        if (err && errlen && why == PLAT_NOT_REGULAR) plat_read_error(err, errlen, path, why);
        else if (err && errlen) snprintf(err, errlen, "cannot open %s", path);
        return nullptr;
    }
    char *text = (char *)malloc((size_t)size + 1);
    if (!text) {
        fclose(f);
        if (err && errlen) snprintf(err, errlen, "out of memory reading %s", path);
        return nullptr;
    }
    size_t got = fread(text, 1, (size_t)size, f);
    fclose(f);
    text[got] = 0;
    json_node *root = json_parse(text, err, errlen);
    free(text);
    return root;
}
