// libFuzzer target for what an AI client sends a tool: any arguments object is checked or
// refused with one sentence, any text passes or fails the path check with one, and the G-code
// value reader ends inside the text at every position.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ai/ai_helpers.h"
#include "foundation/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096) return 0;   // longer arguments only repeat the short ones, more slowly
    std::string text((const char *)data, size);
    char err[1500] = "";
    if (json_node *args = json_parse(text.c_str(), nullptr, 0)) {
        if (!args_safe(args, nullptr, err, sizeof err) && !err[0]) abort();
        json_free(args);
    }
    err[0] = 0;
    if (!path_safe(text.c_str(), err, sizeof err) && !err[0]) abort();
    size_t len = strlen(text.c_str());
    for (size_t at = 0; at < len; at++) {
        size_t end = gc_value(text.c_str(), at, len);
        if (end < at || end > len) abort();
    }
    return 0;
}
