// Collision zones: the spindle stack and the moving groups against the table's items.
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/machine.h"

// A copy of the collision geometry for another thread: the machine's configuration with its
// spindle stack and items, the moving groups and the workpiece's box.
struct zone_snap_t {
    plant_cfg_t cfg;
    gbox groups[PLANT_MAX_GROUPS];
    int32_t n_groups;
    double group_floor;
    double zone_top;
    zone_item work;          // the workpiece's box in the table frame
    uint8_t has_work;
};

// One part of the set-up's fixture, in the table frame.
struct zone_fixture {
    char name[20];
    uint8_t is_box, cuttable;
    double cx, cy;
    double half_len, half_wid, angle_deg;   // a box
    double r;                               // a cylinder
    double z0, z1;
};

// The move from prev to pos (machine mm) hits: part 0..9 of the spindle stack or 100 + a group
// index, and the item; 0 when it is free.
int zone_hit(const double prev[3], const double pos[3], int *part, int *item);
void note_collision(const char *part, const char *item, const double point[3], uint64_t tick);
void near_check(const double pos[3]);
void group_near_check(const double pos[3]);
int zone_plunger(void);   // the tool setter's plunger among the items, -1 without one
// The circle of radius r at (x, y) overlaps the item in plan.
bool zone_overlap(const zone_item *z, double r, double x, double y);
void zone_derive(void);   // after the loader: the values every test starts from

// The mounted tool's parts (an h1 of 0 or less takes the tool part's h1) replace the previous
// tool's, after the archive's parts, at most PLANT_MAX_SPINDLE_PARTS in all.
void plant_tool_parts(const spindle_part *parts, int n);
// The set-up's fixture parts replace the previous set-up's (null or 0: none), at most
// PLANT_MAX_ZONE_ITEMS items in all; the depth cut into them starts again from 0.
void plant_set_fixture(const zone_fixture *parts, int n);
double plant_cut_into(void);   // the deepest the tool has cut into a cuttable fixture part

zone_snap_t *plant_zone_snap(void);   // null when memory runs out
void plant_zone_snap_free(zone_snap_t *snap);
// A tool in a snapshot: the tool part's radius, how far the tool reaches below the archive's
// tool part, and its own parts after the archive's.
void plant_zone_snap_tool_parts(zone_snap_t *snap, const spindle_part *parts, int n, double radius,
                                double extra_mm);
// The straight move of the tip from a to b (machine mm) hits something at the fraction *t;
// msg gets "part/item".
bool plant_zone_cast(const double a[3], const double b[3], double *t, char *msg, size_t size);
bool plant_zone_cast_snap(const zone_snap_t *snap, const double a[3], const double b[3], double *t, char *msg,
                          size_t size);
uint64_t plant_zone_key(void);   // changes whenever the geometry does

// A part of the spindle stack against a named item outside the zones (the workpiece): a
// collision, or a near miss at distance d.
void plant_collision_with(const char *part, const char *item, const double point[3]);
void plant_near_with(const char *part, const char *item, double d, const double point[3]);
