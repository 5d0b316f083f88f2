// libFuzzer target for the inspection reports: any bytes as a PNG for the PDF writer (refused or
// placed, never read past), and any JSON text as a record rendered as CSV and PDF with options
// taken from its length, never failing on what the record lacks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/json.h"
#include "inspect/irep.h"
#include "inspect/pdf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 40000) return 0;
    if (data[0] == 0x89) {
        pdf_t *d = pdf_new(612, 792);
        if (!d) abort();
        pdf_png(d, data, size, 10, 10, 100, 100);
        size_t len = 0;
        uint8_t *out = pdf_finish(d, "t", "", "p", "00", &len);
        if (!out || len == 0) abort();
        free(out);
        pdf_free(d);
        return 0;
    }
    std::string text((const char *)data, size);
    char err[300];
    json_node *r = json_parse(text.c_str(), err, sizeof err);
    if (!r) return 0;
    irep_opts_t o = {};
    o.inch = size & 1;
    o.letter = size & 2;
    o.plain = size & 4;
    o.cjk = (int)(size >> 3) % 3;
    size_t len = 0;
    char *csv = irep_csv(r, "abc", &o, &len);
    if (!csv || len < 3) abort();
    free(csv);
    uint8_t *pdf = irep_pdf(r, "abc", &o, &len);
    if (!pdf || len == 0) abort();
    free(pdf);
    json_free(r);
    return 0;
}
