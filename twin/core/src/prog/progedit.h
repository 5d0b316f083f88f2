// Program edits: spindle speeds, feeds, cut depths, clearance height and layered passes of a
// G-code program, changed in its text word by word; every character not changed stays as written.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    PROGEDIT_SET_S = 0,
    PROGEDIT_SET_F = 1,
    PROGEDIT_SCALE_F = 2,
    PROGEDIT_SHIFT_Z = 3,
    PROGEDIT_SCALE_Z = 4,
    PROGEDIT_SPLIT = 5,
    PROGEDIT_SAFE_Z = 6,
};

struct progedit_intent {
    uint32_t kind;     // PROGEDIT_*
    double value;      // speed, feed, factor, shift or height
    int32_t layers;    // split only
    int32_t from, to;  // 1-based file lines; 0 or less: the first and the last line
    uint8_t all;       // shift_z and scale_z: every Z word, not only the cuts
};

// Applies the intents in order to a program in absolute millimetres. Returns the new text (the
// caller frees it) with *lines_changed the lines changed or added and the edits listed in summary,
// or null with a sentence in err; the caller's text is never changed.
char *progedit_apply(const char *text, const progedit_intent *intents, int32_t n_intents, int32_t *lines_changed,
                     char *summary, size_t summary_size, char *err, size_t errlen);
