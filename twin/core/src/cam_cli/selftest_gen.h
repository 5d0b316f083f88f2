// The CAM self-test's checks of generated programs. Each test function prints its checks
// through `check`.
#pragma once

#include <cstddef>

// Row 1: a title of signs, Chinese and control bytes written out in plain ASCII.
void ascii_test(void);
// Row 2: a pocket's floor pass after its layers and before its walls, in three strategies.
void floor_test(void);
// Row 3: no rapid move into material in a pocket round an island, in three strategies.
void rapid_test(void);
// Row 4: drilling cycles plunged as meant by a single-precision controller.
void drill_r_test(void);
// Row 15: a contour's tabs on every outline, or on the outer ones only.
void tabs_holes_test(void);
// Row 16: arc feeds capped where the axes cannot take them round faster.
void arc_feed_test(void);
// Rows 17 and 18: feeds lowered on inward bends, on a made toolpath and in two pockets.
void inner_arc_test(void);
// Row 19: lengths and tool specs typed in inches.
void inch_input_test(void);
// Row 20: thread designations, tapered threads round their cone, and the refused ones.
void thread_table_test(void);
// Row 21: a groove by a T-slot cutter, its passes, refusals and the cut asked.
void groove_test(void);
// Row 22: a perlage's staggered spots, its margin, and a drill refused.
void perlage_test(void);
// Row 23: a slot deeper than 64 layers at the cut asked.
void layers_max_test(void);
// Row 35: one feature more than the generator takes, refused.
void features_cap_test(void);
// Row 36: a stepped shank's reach in engravings and 3D roughing.
void shank_reach_test(void);
// Row 44: a wall's inner corners cut in steps, within the tool's room.
void corner_steps_test(void);
// Row 50: features after a face cut from the faced top.
void faced_top_test(void);
// Row 52: the ways the generator makes a fitted size, and a reaming's speed.
void fit_way_test(void);
// Row 53: drilled then reamed, the refused reamings, and the fits read from features.
void ream_test(void);

// The program of one feature (its members as JSON text) cut with the tool, named "one"; null
// with the reason. The caller frees it.
char *one_prog(const char *tool, const char *members, char *err, size_t errn);
// The program of a thread at X20 Y20, 6 deep, with the further members, its comments removed;
// null with the reason in err (400 bytes).
char *thread_prog(const char *tool, const char *members, char err[400]);
// Whether a tapered thread's arcs keep their radius and follow its cone of 1 in 16 about the
// gauge diameter; the arcs counted and a detail of up to 200 bytes.
bool taper_check(const char *tool, const char *thread, int *arcs, char detail[200], double gauge);
