// The 3D scenes of the CAM job page: the selected set-up's blank with the programs of the set-ups
// before it placed on it as they cut, and the nest's plate with its copies, holes, tabs and the
// parts that did not fit. The model owns both records and their arrays; they stay valid until the
// next call, and `rev` moves whenever a record was rebuilt.
#pragma once

#include <cstdint>

struct scm_blank3_t {
    double x0, y0, x1, y1;   // the top seen from above, in the set-up's program coordinates, mm
    double top, bottom;
};

struct scm_step3d_t {
    const char *program;      // that earlier set-up's generated program, null when empty
    double matrix[12];        // 3 × 4, row by row: its program coordinates into the selected set-up's
    int32_t n_ranges;
    int32_t ranges[64][2];    // first and last program line of each operation shown
};

struct scm_view3d_t {
    int32_t rev;
    int32_t setup;            // -1 none, or when the results are not fresh
    uint8_t turning;
    int32_t turn;             // 0 about u, 1 about v, 2 not turned
    uint8_t flipped_before;
    uint8_t flipped;
    const char *program;
    scm_blank3_t blank;
    scm_blank3_t blank_before;
    int32_t n_steps;
    scm_step3d_t steps[8];
    // held between rebuilds
    char *generated[8];
    scm_blank3_t generated_blank[8];
    uint8_t blank_valid[8];
    char *stored[8];
    int32_t results_seen, checks_seen;
    uint64_t key;
};

struct scm_nest3d_copy_t {
    int32_t part, copy;
    double x, y;               // the middle of its outer loop's box
    int32_t first_loop, loops;
    int32_t first_tab, tabs;
};

struct scm_nest3d_missing_t {
    int32_t part, missing, first_loop, loops;
};

struct scm_nest3d_t {
    int32_t rev;
    uint8_t selected;
    uint8_t shown;
    int32_t part;
    double plate[4];
    double margin;
    double used_pct;
    double gap;
    double tool_d;
    uint8_t gap_auto;
    int32_t tabs;
    int32_t n_copies;
    scm_nest3d_copy_t *copies;
    int32_t *loop_start, *loop_len;
    double (*points)[2];
    int32_t n_holes;
    double (*holes)[3];
    double (*tab_boxes)[4];
    int32_t n_missing;
    scm_nest3d_missing_t missing[16];
    // held between rebuilds
    int32_t n_loops, n_points, n_tabs;
    int32_t cap_copies, cap_loops, cap_points, cap_holes, cap_tabs;
    uint64_t key;
};

const scm_view3d_t *scm_view3d(void);
const scm_nest3d_t *scm_nest3d(void);
