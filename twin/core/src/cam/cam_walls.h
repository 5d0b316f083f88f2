// The walls of a cleared pocket cut to size in depth steps, the parts of the tool's room that a
// clearing never reached cut layer by layer, and the inner corners found and taken down in
// shallower steps first; also the ring tree's nodes that the ring pocket builds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cam/cam_gen.h"
#include "cam/cam_path.h"
#include "cam/cam_tp.h"

// A stretch of a wall loop where the tool's edge is in material over a large angle.
struct corner_t {
    double from, to;   // arc length on the loop; from may be below 0 and to beyond its length
    int32_t steps;     // 2..8
    double angle;      // the largest engagement, radians
};

// One separate area of a ring: an outer loop and its holes.
struct pocket_node_t {
    int32_t ring;
    cam_paths_t paths;
    int32_t parent;   // the node of the ring before that holds it; -1 for ring 0
};

// What the pocket strategies did on this thread since the last reset: offsets asked for and
// points tested for material round inner corners.
struct pocket_counts_t {
    int64_t offsets;
    int64_t corner_tests;
};
pocket_counts_t *pocket_counts(void);

// The rooms of a pocket: R the region shrunk by r, W shrunk by r + clear; 0 with the message,
// also when R is empty.
int pocket_rooms(const cam_cut_t *cut, const cam_paths_t *region, cam_paths_t *R, cam_paths_t *W, char *err,
                 size_t err_size);
// The floor pass when the cut leaves a floor: a zigzag in floor mode at -depth; 0 with its message.
int pocket_floor(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *region, const char *label, double angle,
                 double depth, char *err, size_t err_size);

// Appends a node per outer loop of the region; 0 when out of memory.
int add_nodes(const cam_paths_t *region, int ring, pocket_node_t **nodes, int *count, int *capacity);
void pocket_nodes_free(pocket_node_t *nodes, int count);

// R the room of the tool's centre at size, W the clearing room; points the clearing's XY points
// (null: every piece of W counts as cleared); margin what the clearing may have left next to the
// walls (0 none, infinite unknown); ring_z the layers for the pieces no clearing reached.
void walls_to_size(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *R, const cam_paths_t *W,
                   const double (*points)[2], int64_t npoints, double depth, double margin, const double *ring_z,
                   int ring_layers);
// Up to 16 corners of a wall loop of R, for a clearing that left `clear` on the walls.
int corners_of(const cam_path_t *loop, const cam_paths_t *R, const cam_paths_t *W, corner_t *corners, double r,
               double clear);
// The loop's corners cut from z_hi down to (not including) z_lo in steps; first allows the comment.
// The number of corners stepped.
int corner_steps(cam_tp_t *tp, const cam_cut_t *cut, const cam_path_t *loop, const corner_t *corners, int count,
                 const cam_paths_t *R, double margin, double z_hi, double z_lo, double tag, const cam_paths_t *W,
                 const cam_paths_t *K, bool first);
