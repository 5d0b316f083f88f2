// The adaptive clearing planner: the tool-centre path of one pocket planned once, in 2D, on a grid
// of cells: helix entries where the tool goes down, short cut steps that keep the new material
// inside the tool near the width beside it times the step, and links through cleared room.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cam/cam_path.h"

struct cam_aplan_params_t {
    double radius;           // R, the tool radius
    double ae;               // width cut beside the tool (at least 0.01)
    double step;             // step length; 0 or less: automatic
    double cell;             // requested cell size; 0 or less: automatic
    const char *suggest;     // the alternative named in some messages; null: "strategy rings"
    uint8_t need_helix;      // 1: entries on helixes of R / 4 at least, the rest set aside as lobes
};

// 'e' helix entry (x, y its centre, r its radius), 'f' cut step, 'l' link point (tool centre, r 0).
struct cam_aplan_move_t {
    uint8_t kind;
    double x, y, r;
};

struct cam_aplan_t {
    cam_aplan_move_t *moves;
    int32_t count;
    int32_t cap;
    double cut_area;    // mm2 cut by entries and steps
    double left_area;   // mm2 reachable but still uncut
    double cell;        // the cell size used
    int32_t entries;
    int32_t links;
    int64_t steps;
    int32_t lobes;   // places no helix of R / 4 enters
    double lobe_area;
    double lobe_x, lobe_y;   // a point of the largest of them
    uint8_t too_narrow;      // the tool fits nowhere in the pocket
};

// The plan of `area` with the tool's centre kept inside `room`; the plan is taken as
// uninitialised. 1, or 0 with the message and an empty plan.
int cam_adaptive_plan(const cam_paths_t *area, const cam_paths_t *room, const cam_aplan_params_t *params,
                      cam_aplan_t *plan, char *err, size_t err_size);
void cam_aplan_free(cam_aplan_t *plan);

// What the planner did on this thread since the last reset: the time spent and the cells swept
// bringing the material distance up to date.
struct aplan_counts_t {
    int64_t edt_ns;
    int64_t edt_cells;
};
aplan_counts_t *aplan_counts(void);
