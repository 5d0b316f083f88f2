// JSON reader and writer: any bytes either parse or give a message; whatever parses is written
// back as JSON that reads again, and after one rounding of its numbers (ten significant digits,
// which may then print as a whole number) reading and writing no longer change it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/json.h"

static std::string written(const json_node *n)
{
    jb_buf b = {};
    jb_json(&b, n);
    char *text = jb_take(&b);
    std::string s = text ? text : "";
    free(text);
    return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    char err[200];
    json_node *root = json_parse(text.c_str(), err, sizeof err);
    if (!root) {
        if (!memchr(err, 0, sizeof err) || !err[0]) abort();   // a failure always says why
        return 0;
    }
    std::string once = written(root);
    json_node *again = json_parse(once.c_str(), err, sizeof err);
    if (!again) abort();   // our own output always reads back
    std::string twice = written(again);
    json_node *third = json_parse(twice.c_str(), err, sizeof err);
    if (!third || written(third) != twice) abort();
    json_free(third);
    json_path(root, text.c_str() + text.size() / 2);
    json_num(json_path(root, "a.0"), 0);
    json_str(json_at(root, 1), "");
    json_free(again);
    json_free(root);
    return 0;
}
