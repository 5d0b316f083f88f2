// Scrubbing: any bytes as free text and as an audit line scrub without a fault into outputs of
// every size; the text never outgrows its buffer, and a scrubbed line is always JSON again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/json.h"
#include "studio_support/studio_crash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    static char out[4096];
    for (size_t cap : {(size_t)0, (size_t)1, (size_t)7, (size_t)81, sizeof out}) {
        size_t n = scr_scrub_text(text.c_str(), out, cap);
        if (cap && (n >= cap || strlen(out) != n)) abort();
    }
    size_t n = scr_scrub_line(text.c_str(), out, sizeof out);
    if (n != strlen(out)) abort();
    char err[100];
    json_node *back = json_parse(out, err, sizeof err);
    // A cut line need not parse; a whole one must.
    if (n < sizeof out - 1 && (!back || back->kind != JSON_OBJECT)) abort();
    json_free(back);
    return 0;
}
