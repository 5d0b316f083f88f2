// The regions' machinery shared by cam_region.cpp and cam_offset.cpp only: the integer plane
// (10,000 units per millimetre) whose points carry a curve or junction tag as Clipper2's Z value,
// the tags of one operation, putting paths in, and rebuilding a polygon tree into exact bulge
// paths. Inside, failures are exceptions (std::bad_alloc, cam_rg_range_t) that the entry points
// turn into their messages; none leaves the module.
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <map>
#include <vector>

#include "cam/cam_path.h"
#include "clipper2/clipper.h"

struct cam_rg_range_t {};   // a coordinate beyond the integer plane's range

struct cam_rg_curve_t {
    double cx, cy, r;
};

// Tag of a point: 0 ordinary, k + 1 on curve k, -(j + 1) junction j.
struct cam_rg_tags_t {
    std::vector<cam_rg_curve_t> curves;
    std::vector<std::array<int, 2>> junctions;   // {curve ending there, curve starting there}
    std::map<std::array<int64_t, 3>, int> keys;
    int curve(double cx, double cy, double r);
    int64_t junction(int ending, int starting);
    // The curve the edge between tags s and e lies on, or -1.
    int edge_curve(int64_t s, int64_t e) const;
    // edge_curve, when the edge is also short and close enough to be one of the curve's chords.
    int edge_on(const Clipper2Lib::Point64 &s, const Clipper2Lib::Point64 &e) const;
};

// Millimetres to the integer plane, range-checked.
int64_t cam_rg_unit(double mm);
// Appends a point unless it repeats the last one, which then takes the new tag if it had none.
void cam_rg_push(Clipper2Lib::Path64 &poly, int64_t x, int64_t y, int64_t tag);
// Drops trailing repeats of the first point; adds the polygon when it keeps three points.
void cam_rg_close(Clipper2Lib::Paths64 &dst, Clipper2Lib::Path64 &poly);
// A closed path with at least two segments as a tagged polygon; others add nothing.
void cam_rg_put_path(cam_rg_tags_t &tags, const cam_path_t *path, Clipper2Lib::Paths64 &dst);
void cam_rg_callback(Clipper2Lib::Clipper64 &c, const cam_rg_tags_t &tags);
// cam_path_clean, which leaves a long path uncleaned when memory runs out: here that throws.
void cam_rg_clean(cam_path_t *path, double tol);
// Rebuilds the tree into `out` in the result convention.
void cam_rg_rebuild(const Clipper2Lib::PolyTree64 &tree, const cam_rg_tags_t &tags, cam_paths_t *out);
// The region of a and b (b may be null) into `out`, which it initialises.
void cam_rg_region(const cam_paths_t *a, int rule_a, const cam_paths_t *b, int rule_b, int op, cam_paths_t *out);
// Turns the failure in flight into its message and empties `out`; always 0.
int cam_rg_failed(const char *what, cam_paths_t *out, char *err, size_t errn);
// Runs `work` on an initialised `out`; failures leave it empty with "out of memory for the %s" or
// "the %s could not be worked out (coordinates out of range?)". 1 on success.
template <class F>
int cam_rg_run(const char *what, cam_paths_t *out, char *err, size_t errn, F &&work)
{
    try {
        work();
        return 1;
    } catch (...) {
        return cam_rg_failed(what, out, err, errn);
    }
}
