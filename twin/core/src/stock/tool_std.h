// The standard cutters a KR-5 user typically mounts: a title for people, a spec for the twin.
#pragma once

struct tool_std_t {
    const char *title;
    const char *spec;
    bool inch;
};

enum { TOOL_STD_COUNT = 37 };
extern const tool_std_t tool_std[TOOL_STD_COUNT];

// The row of that spec, also when the spec lacks or changes its stick-out; -1 when none.
int tool_std_find(const char *spec);
