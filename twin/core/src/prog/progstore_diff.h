// Comparing two program texts line by line: the counts of added, removed and changed lines,
// whether the changes touch only feeds and spindle speeds, and the changed places as JSON.
#pragma once

#include <cstdint>

struct jb_buf;

// Appends one JSON object comparing text a with text b (both NUL-terminated, neither changed),
// with at most max_hunks changed places written in full. False, with nothing written, only when
// the texts cannot be split into lines for lack of memory.
bool progstore_diff(const char *a, const char *b, int32_t max_hunks, jb_buf *jb);

// True when two lines differ only in the numbers of their F and S words (and in case and blanks).
bool progstore_diff_fs_only(const char *a, int32_t na, const char *b, int32_t nb);
