// Collision zones: the spindle stack and the moving groups against the table's items.
#pragma once

#include <cstdint>

#include "machine/machine.h"

// A copy of the collision geometry for another thread: the machine's configuration with its
// spindle stack and items, and the moving groups.
struct zone_snap_t {
    plant_cfg_t cfg;
    gbox groups[PLANT_MAX_GROUPS];
    int32_t n_groups;
    double group_floor;
};

// The move from prev to pos (machine mm) hits: part 0..9 of the spindle stack or 100 + a group
// index, and the item; 0 when it is free.
int zone_hit(const double prev[3], const double pos[3], int *part, int *item);
void note_collision(const char *part, const char *item, const double point[3], uint64_t tick);
void near_check(const double pos[3]);
void group_near_check(const double pos[3]);
int zone_plunger(void);   // the tool setter's plunger among the items, -1 without one

// The mounted tool's parts (an h1 of 0 or less takes the tool part's h1) replace the previous
// tool's, after the archive's parts, at most PLANT_MAX_SPINDLE_PARTS in all.
struct spindle_part;
void plant_tool_parts(const spindle_part *parts, int n);

zone_snap_t *plant_zone_snap(void);   // null when memory runs out
void plant_zone_snap_free(zone_snap_t *snap);
// A tool in a snapshot: the tool part's radius, how far the tool reaches below the archive's
// tool part, and its own parts after the archive's.
void plant_zone_snap_tool_parts(zone_snap_t *snap, const spindle_part *parts, int n, double radius,
                                double extra_mm);

// A part of the spindle stack against a named item outside the zones (the workpiece): a
// collision, or a near miss at distance d. Stand-ins until the collision zones are built.
void plant_collision_with(const char *part, const char *item, const double point[3]);
void plant_near_with(const char *part, const char *item, double d, const double point[3]);
