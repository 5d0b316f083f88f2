// libFuzzer target for setup-sheet operations: any text read as an operations JSON is refused or
// read into at most 64 operations whose spans and line map keep to their limits, and what is
// written from it reads back the same; any text read as a G-code line is tested for machine
// coordinates without reading past its end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cam/cam_gen.h"
#include "foundation/json.h"
#include "inspect/ssheet.h"

static void fuzz_ssheet_check(const gen_info_t &ops)
{
    if (ops.feat_count < 0 || ops.feat_count > SSHEET_OPS) abort();
    if (ops.feat_total && (ops.feat_total <= ops.feat_count || ops.feat_total > SSHEET_FEATURES || !ops.feat_tools))
        abort();
    if (ops.lines && (!ops.map || !ops.feat_total || ops.lines > 50000000)) abort();
    for (int32_t l = 0; l < ops.lines; l++)
        if (ops.map[l].feature > ops.feat_total) abort();
}

static std::string fuzz_ssheet_write(const gen_info_t &ops)
{
    jb_buf b = {};
    ssheet_ops_json(&ops, &b);
    std::string s = b.text ? b.text : "";
    jb_free(&b);
    return s;
}

// The operations array: a quote inside a string is escaped, so the first of these ends it.
static std::string fuzz_ssheet_ops_part(const std::string &s)
{
    size_t a = s.find("],\"features\":"), b = s.find("],\"notes\":");
    return s.substr(0, a < b ? a : b);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192) return 0;
    // A heap copy of exactly the text, so that a read past its end is caught.
    char *text = (char *)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = 0;
    has_g53(text);
    char err[200];
    json_node *root = json_parse(text, err, sizeof err);
    free(text);
    if (!root) return 0;
    gen_info_t ops = {};
    bool ok = ssheet_ops_read(root, &ops);
    json_free(root);
    fuzz_ssheet_check(ops);
    if (ok != (ops.feat_count > 0)) abort();
    if (ok && ops.lines < 100000) {
        std::string once = fuzz_ssheet_write(ops);
        json_node *again = json_parse(once.c_str(), err, sizeof err);
        if (!again) abort();
        gen_info_t back = {};
        if (!ssheet_ops_read(again, &back)) abort();
        json_free(again);
        // Bytes that are not UTF-8 come back as replacement characters, so the first writing
        // settles them; overlapping spans may come back as other spans; the operations, once
        // written, and the count may not change.
        std::string twice = fuzz_ssheet_write(back);
        if (back.feat_total != ops.feat_total) abort();
        json_node *third = json_parse(twice.c_str(), err, sizeof err);
        gen_info_t again_ops = {};
        if (!third || !ssheet_ops_read(third, &again_ops)) abort();
        json_free(third);
        if (fuzz_ssheet_ops_part(fuzz_ssheet_write(again_ops)) != fuzz_ssheet_ops_part(twice)) abort();
        gen_info_free(&again_ops);
        gen_info_free(&back);
    }
    gen_info_free(&ops);
    return 0;
}
