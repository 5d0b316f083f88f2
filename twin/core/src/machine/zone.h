// Collision zones: the spindle stack and the moving groups against the table's items.
#pragma once

#include <cstdint>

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
