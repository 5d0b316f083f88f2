// The 2D strategies an operation hands its outlines and layers to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cam/cam_aplan.h"
#include "cam/cam_gen.h"
#include "cam/cam_moves.h"
#include "cam/cam_path.h"
#include "cam/cam_tp.h"

// The tabs that hold a part cut through, on each loop of a contour.
struct cam_tabs_t {
    int32_t count;     // on each loop, 0 to 32
    double width;      // mm along the outline
    double height;     // mm above the floor
    uint8_t no_holes;  // loops that are holes of the outline get none
};

// Round closed outlines in layers: side 'o' outside (grown by r), 'i' inside (shrunk by r), 'n'
// with the tool's centre on them. layer_z the floors, depth the full depth (positive); tabs may be
// null. 1, or 0 with the message.
int cam_op_contour(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *outlines, char side, const double *layer_z,
                   int layers, double depth, const cam_tabs_t *tabs, const char *label, cam_op_info_t *info, char *err,
                   size_t err_size);

// Strokes that meet end to end (within 1e-6) joined into chains, in the first stroke's direction;
// 0 when out of memory.
int chains_of(const cam_paths_t *strokes, cam_paths_t *out);
// The nearest chain not yet cut from (x, y), or -1: reversed when an open chain is entered at its
// last vertex, start the vertex a closed chain begins at, dist2 the squared distance.
int follow_next(const cam_paths_t *chains, const uint8_t *cut_flags, bool *reversed, int *start, double *dist2,
                double x, double y);
// The strokes cut with the tool's centre on them at -depth, hopping at Z 1 between chains.
int cam_op_follow(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *strokes, const char *label,
                  cam_op_info_t *info, char *err, double depth, size_t err_size);
// The same at depth under a surface (a height function, non-finite where there is none), sampled
// at most `step` apart along the strokes, hopping at hop_z.
int cam_op_follow_on(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *strokes,
                     double (*surface)(void *user, double x, double y), void *user, const char *label, double depth,
                     double step, double hop_z, cam_op_info_t *info, char *err, size_t err_size);

struct cam_maxis_t;
// The nearest run of the medial axis not yet carved from (x, y), or -1; reversed: an open run
// entered at its last point; start: the point a closed run begins at.
int vc_next(const cam_maxis_t *axis, const uint8_t *carved, bool *reversed, int *start, double *dist2, double x,
            double y);
// The region carved with a V-bit of the half angle (radians) along its medial axis, at most depth
// deep; the flat part's outline, where the region is wider, at the depth.
int cam_op_vcarve(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *region, const char *label,
                  cam_op_info_t *info, char *err, double half_angle, double depth, size_t err_size);

// A closed region cleared to depth with offset rings from the deepest spot out to the walls, the
// walls then cut to size. layer_z the floors of the layers, depth the full depth (positive).
int cam_op_pocket(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *region, const double *layer_z, int layers,
                  const char *label, double depth, cam_op_info_t *info, char *err, size_t err_size);
// The same with straight passes at `angle` degrees from +X, linked along the wall into runs.
int cam_op_zigzag(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *region, const double *layer_z, int layers,
                  const char *label, double angle, double depth, cam_op_info_t *info, char *err, size_t err_size);
// cam_op_zigzag, or in floor mode the floor pass of every pocket: one layer at the single floor
// layer_z[0] with the floor's own cut class.
int zigzag(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *region, const double *layer_z, int layers,
           const char *label, double angle, double depth, cam_op_info_t *info, bool floor_mode, char *err,
           size_t err_size);

// A run of one kind of the plan's moves: 'e' a helix entry about (x, y) of radius r (path empty),
// 'f' cut steps fitted with arcs, 'l' a link; each path starts where the piece before ended.
struct plan_piece_t {
    uint8_t kind;
    double x, y, r;
    cam_path_t path;
};
// The plan's pieces (count + 1 allocated), cut steps fitted to min(0.25 tol, 0.05); null when out
// of memory. The caller frees each path and the array.
plan_piece_t *pieces_of(const cam_aplan_t *plan, int *count, double tol);
// Adaptive clearing of a closed region at `width` beside the tool: the plan made once and cut in
// every adaptive layer (layer_z, at cut_a's depth and feeds), then the floor pass and the walls
// with the plain cut; ring_z the plain layers, also for a region too narrow for the plan.
int cam_op_adaptive(cam_tp_t *tp, const cam_cut_t *cut_a, const cam_cut_t *cut, const double *ring_z, int ring_layers,
                    const cam_paths_t *region, double width, double depth, const double *layer_z, int layers,
                    const char *label, cam_op_info_t *info, char *err, size_t err_size);
// One layer of a plan at z for 3D roughing: entries travel at z_travel (straight within the room
// or above z_free) and go down on helixes that fit the room. 0 when out of memory.
int cam_op_adaptive_layer(cam_tp_t *tp, const cam_cut_t *cut, const cam_aplan_t *plan, const cam_paths_t *room,
                          double tol, double z, double z_travel, double z_free);
