// libFuzzer target for the PO reader: reading, the header, the plural rule, format signatures
// and the translation check must survive any bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/i18n_po.h"
#include "foundation/tr_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    po_report r;
    po_report_init(&r, "fuzz", true);
    char *header = nullptr;
    i18n_catalog *c = po_read((const char *)data, size, &r, &header);
    if (c) {
        read_header(c, header, &r);
        cat_validate(c, &r);
        for (int64_t i = 0; i < c->count; i++) {
            const i18n_entry &e = c->entries[i];
            cat_get(c, e.context, e.msgid, e.key);
        }
    }
    free(header);
    cat_free(c);
    po_report_free(&r);

    std::string text((const char *)data, size);
    char sig[40];
    i18n_format_sig(text.c_str(), sig, sizeof sig);
    std::string half = text.substr(0, text.size() / 2);
    forms_ok(half.c_str(), text.c_str() + half.size());
    plural_prog p;
    if (plural_compile(&p, text.c_str()))
        for (uint64_t n = 0; n < 1000; n += 37) p_eval(&p, p.root, n);
    return 0;
}
