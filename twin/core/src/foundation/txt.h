// The controller's texts and plain comments belong to program analysis, a layer above; the
// layers below reach them through this record, which the program's wiring fills. An unset entry
// means the text is not to be had: callers show the line or the number as it came.
#pragma once

#include <cstddef>
#include <cstdint>

struct txt_hooks {
    const char *(*alarm)(int32_t code);                           // "" for an unknown code
    char *(*explain)(const char *line, char *buf, size_t size);   // null when there is none
    size_t (*plain)(char *dst, size_t cap, const char *text);     // UTF-8 to plain ASCII
};
extern txt_hooks txt_hook;
