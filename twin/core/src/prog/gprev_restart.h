// Restart state, restart program and shadow guard: the preview interpreter run one line at a
// time. The state tells the machine's modes and position just before a line; the restart program
// brings a machine safely into that state and goes on with the rest of the program; the guard
// checks each line bound for a real machine against the workpiece and the collision zones.
#pragma once

#include <cstddef>
#include <cstdint>

#include "prog/gprev.h"

struct gprev_state {
    int32_t line;            // file line where the restart begins
    int32_t index;           // its index in the line array, -1 when there is none
    uint8_t inch, incremental, inverse_time, r_return;
    int32_t plane;           // 17, 18 or 19
    int32_t wcs;             // 0..8 (G54 .. G59.3)
    int32_t motion;          // modal motion G number × 10
    double feed;             // mm/min
    double speed;            // rpm
    int32_t spindle;         // 0 off, 3 or 4
    uint16_t coolant;        // low byte flood on, high byte mist on
    int32_t selected;        // last T, -1 none
    int32_t changed_to;      // tool of the last M6, -1 none
    uint8_t tlo_set;         // the program gave G43.1 or G49
    double tlo;              // mm
    uint8_t g92_used;
    double g92[3];
    double mpos[3];
    double work[3];          // machine position less work offset, G92 (and tool length on Z)
    double cyc_r, cyc_depth; // of the modal canned cycle, work Z
    int32_t not_followed;    // lines before that did not parse
    uint8_t ended;           // an M2/M30 came before
};

// True when a line to restart at exists at or after `wanted` (file lines null: i counts from 1).
bool gprev_state_at(const char *const *lines, const int32_t *file_lines, int32_t count, const gprev_ctx *ctx,
                    int32_t wanted, gprev_state *out);
// The restart program (malloc'd, the caller frees it), or null when the state has no restart
// line. Notes in the user's language and in English are appended to the buffers (null or size 0:
// none). An inch program's lead-in is written in millimetres and switches to G20 just before the
// program's own lines.
char *gprev_restart(const char *const *lines, const int32_t *file_lines, int32_t count, const gprev_state *st,
                    const gprev_ctx *ctx, char *notes, double safe_z, size_t notes_size, char *notes_en,
                    size_t notes_en_size);
// The line parses and has an axis word but no motion of its own to carry it.
bool needs_motion_word(const char *line);

struct gprev_guard;
gprev_guard *gprev_guard_new(const gprev_ctx *ctx);   // null when memory cannot be had
void gprev_guard_free(gprev_guard *g);
// True when the line must be held; msg gets the reason and point the place (controller terms).
bool gprev_guard_line(gprev_guard *g, const char *text, int32_t line, char *msg, size_t size, double point[3]);
