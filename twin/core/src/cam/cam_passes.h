// Parallel passes: straight, equally spaced lines over a rectangle, each sampled by dropping the
// cutter into a polyline of tool-tip positions that follows the surface within a tolerance and
// never gouges; all lines on worker threads; and the stepover for a wanted scallop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cam/cam_dropcutter.h"

struct cam_line3_t {
    double (*pts)[3];   // tool-tip positions
    int32_t count;
    int32_t cap;
};

struct cam_lines3_t {
    cam_line3_t *lines;
    int32_t count;
    int32_t cap;
};

// The finishing parameters: these first fields are the passes' own.
struct cam_finish_t {
    double angle;        // degrees counter-clockwise from +X
    double stepover;     // mm between neighbouring lines
    double spacing;      // base sample spacing along a line, mm
    double tolerance;    // how far a straight piece may stand above the surface, mm
    double area[4];      // x0, y0, x1, y1
    double floor;        // lowest tip height for the drops
    const cam_ring_t *rings;
    int32_t nrings;
    int32_t level;       // 0 the lines at the stepover; 1 to 11 only the in-between lines of that level
    const std::atomic<int32_t> *cancel;   // nonzero asks the work to stop; may be null
    // The finishing driver's own.
    int32_t strategy;           // 0 parallel, 1 waterline, 2 steep_shallow, 3 pencil
    double steep_angle;         // degrees: steeper slopes get waterlines
    double z_step;              // waterline spacing; 0 or less: the stepover
    double z_top, z_bottom;     // highest waterline, lowest Z worked
    double cell;                // height-grid step; 0 automatic
    const cam_cutter_t *rest;   // the larger cutter that finished before, or null
    double ridge;               // the ridge height the kernels work to
    double top;                 // the blank's top: links pass over it
    double scallop;             // the passes' spacing's scallop; 0 turns the ridge check off
    double allowance;           // left over the surface
};

// Line segments {x0, y0, x1, y1} over the area, every other one reversed; the caller frees them.
// Null with *count 0 on a refusal (the sentence in err) or when no line meets the area (err "").
double (*cam_pass_lines(const cam_finish_t *f, int32_t *count, char *err, size_t err_size))[4];
// Samples the segment and appends its points to line; 0 when out of memory.
int cam_pass(const cam_dc_t *dc, const cam_cutter_t *c, const cam_finish_t *f, cam_line3_t *line, double x0,
             double y0, double x1, double y1);
// One polyline per line, in line order; out is overwritten. 1, or 0 with out empty and the
// sentence in err.
int cam_parallel(const cam_dc_t *dc, const cam_cutter_t *c, const cam_finish_t *f, cam_lines3_t *out, char *err,
                 size_t err_size);
void cam_lines3_free(cam_lines3_t *set);
// Appends a point; 0 when out of memory.
int cam_line3_add(cam_line3_t *line, double x, double y, double z);
// Stepover that leaves a scallop of height h with a ball of radius R.
double cam_step_for_scallop(double R, double h);
