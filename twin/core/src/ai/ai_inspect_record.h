// The inspection record: one JSON file of an inspection, written once with a picture of the twin's
// workpiece from above and the features marked, its SHA-256 in the audit log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/json.h"
#include "inspect/inspect.h"

struct ai_call;

// What the inspection tool gathered for the record.
struct inspect_record_in {
    char probe_spec[160];
    char tool[160];
    char controller[300];
    const char *setup;      // JSON text, or null
    const char *features;   // JSON text, or null
    const char *tol;        // JSON text, or null
    double work_offset[3];
};

// The picture's size for a blank of w by h mm: 640 wide, or 420 high for a tall one, 16 at least.
void record_pic_size(double w, double h, int *W, int *H);
// The shaded picture of the grid over the blank (x0, y0, x1, y1) with the result's features and
// reference marked, as PNG bytes the caller frees; null when it cannot be made.
uint8_t *record_picture(const inspect_grid_t *grid, const double blank[4], json_node *result, int W, int H,
                        size_t *len);
// Writes the record and its audit line; false with the error (400 bytes). name 200, file 1,100,
// sha256 65 bytes.
bool inspect_record(ai_call *c, const inspect_plan_t *plan, json_node *result, const char *result_text,
                    const inspect_record_in *in, const char *program, double twin_cell, int version,
                    const char *batch, char *name, char *file, char *sha256, char *err);
