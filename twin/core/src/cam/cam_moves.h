// The moves the 2D strategies share: retract, travel over the work or through cleared room,
// entries on a helix or a ramp along a loop, laps round a loop from any point, the nearest point
// of a loop and walking it by length, and the figures of what a clearing cannot reach.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cam/cam_gen.h"
#include "cam/cam_path.h"
#include "cam/cam_tp.h"

// The figures every 2D strategy hands back to its operation; zeroed by the strategy.
struct cam_op_info_t {
    uint32_t rings;
    uint32_t pieces;
    int32_t unringed;
    double area;
    double reached;
    int32_t unreached;
    double unreached_x, unreached_y;
    double swept;
    int32_t count_a;
    int32_t count_b;
    int64_t steps;
    int32_t tabs;
    double tab_xy[128][2];
    double vc_depth;
    double vc_flat;
    int32_t tabless_loop;   // the first loop, from 1, too short for its tabs; 0 none
    double tabless_len;
    uint8_t tabless_outer;
};

// Up to the clearance height unless already there.
void cam_op_retract(cam_tp_t *tp, const cam_cut_t *cut);
// To (x, y) at height z: straight when the move stays in the room or runs above z_free, else
// over the clearance height.
void reach_over(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *room, double x, double y, double z,
                double z_free);
// To (x, y) at height z through the area already cleared at depth where it can.
void reach_cleared(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *cleared, const cam_paths_t *room, double x,
                   double y, double z);
// Whether the straight move between two points stays inside the region.
bool inside_path(const cam_paths_t *room, const double from[2], const double to[2]);
// Down to z on a counter-clockwise helix, then one flat circle at z.
void helix(cam_tp_t *tp, const cam_cut_t *cut, double cx, double cy, double r, double z, double pitch);
// Down to z on a ramp along the loop from p on segment i, then once round at z; the vertex
// where that lap starts, or -1 when no ramp was needed.
int ramp_loop(cam_tp_t *tp, const cam_cut_t *cut, const cam_path_t *loop, int i, const double p[2], double z);
// Once round the loop from p on segment i back to p, at the current height.
void lap_from(cam_tp_t *tp, const cam_path_t *loop, int i, const double p[2], double feed);
// The piece of a segment from p to its end (from_p) or from its start to p.
void part(const cam_seg_t *seg, const double p[2], bool from_p, cam_seg_t *out);
// The point of the loop nearest to (x, y) and its segment; the distance (infinite with no segments).
double loop_nearest(const cam_path_t *loop, int *i, double p[2], double x, double y);
// The point at arc length s along the loop (modulo its length), its segment and direction.
void loop_way(const cam_path_t *loop, double length, double s, int *i, double p[2], double dir[2]);
// The unit direction of travel at fraction t of a segment.
void seg_dir(const cam_seg_t *seg, double t, double dir[2]);
// Area, reached area and the places the tool of radius r cannot reach, where reach is the region
// shrunk by r; false with the reason when the swept area cannot be worked out.
bool reach_info(const cam_paths_t *region, const cam_paths_t *reach, cam_op_info_t *info, char *err, size_t err_size,
                double r);
