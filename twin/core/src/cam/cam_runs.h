// Waterline and pass runs to moves: gathering runs from several results, ordering them for short
// travel, and each run as toolpath moves - a gouge-checked direct link or retract, rapid and
// plunge, then feeds along it with level stretches fitted to arcs and lines checked by drops.
#pragma once

#include <cstdint>

#include "cam/cam_gen.h"
#include "cam/cam_passes.h"
#include "cam/cam_tp.h"

// Moves every polyline of src to the end of dst (src's are left without points); 0 when dst
// cannot grow.
int runs_take(cam_lines3_t *dst, cam_lines3_t *src);
// Reorders 3 to 20,000 runs in place, nearest end next (reversing runs entered at their last
// point), empty runs last; 0 when out of memory (the set unchanged).
int runs_order(cam_lines3_t *set);
// More than two points, the last on the first in X and Y within 1e-9.
bool closed_run(const double (*pts)[3], int32_t count);
// Appends one run's moves: heights are tip heights in the mesh's frame, z_off turns them into the
// program's; link the longest direct link, clear_z the lowest height to plunge from.
void run(cam_tp_t *tp, const cam_cut_t *cut, const cam_dc_t *dc, const cam_cutter_t *c, const cam_finish_t *f,
         const cam_line3_t *line, double link, double clear_z, double z_off, bool closed);
// Feeds along points of one height, fitted to arcs and lines within tol where drops allow it; 0
// when out of memory before anything was appended.
int level_out(cam_tp_t *tp, const cam_dc_t *dc, const cam_cutter_t *c, const cam_finish_t *f,
              const double (*pts)[3], int32_t count, double feed, double z_off, double tol);

// The answers of one run's gouge checks along its level stretches, worked out ahead so that the
// runs' drops can go on the parallel loop while their moves are still written in order.
struct cam_run_ahead_t {
    uint8_t *clear;     // each check's answer, in the order the run asks them
    int32_t n, cap, next;
    uint8_t bad;        // out of memory on the way: the run does its own checks
};
// Works out the answers for each of count runs (closed[i] as for run) on the parallel loop.
void runs_ahead(const cam_dc_t *dc, const cam_cutter_t *c, const cam_finish_t *f, const cam_line3_t *const *lines,
                const uint8_t *closed, int32_t count, cam_run_ahead_t *out);
void runs_ahead_free(cam_run_ahead_t *a, int32_t count);
// run, with the answers worked out ahead (null: checked here).
void run_ahead(cam_tp_t *tp, const cam_cut_t *cut, const cam_dc_t *dc, const cam_cutter_t *c, const cam_finish_t *f,
               const cam_line3_t *line, double link, double clear_z, double z_off, bool closed, cam_run_ahead_t *ahead);
