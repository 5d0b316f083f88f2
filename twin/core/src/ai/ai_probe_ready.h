// What the probe cycle and the part inspection share: whether the spindle holds a usable touch
// probe and the machine may probe now, the probe's ring-gauge calibration as the machine keeps it,
// how long a call may wait for a probing run at the window's pace, and the refusal of one that
// would not fit.
#pragma once

#include <cstddef>

struct ai_call;
struct json_node;
struct stock_tool_t;

// A probe's compensation: effective ball radius, lobing amplitude and its phase (mm, degrees).
struct probe_comp {
    double r_eff, lobing, phase_deg;
};

// Whether the frame's probe input reads triggered.
bool probe_triggered(const json_node *frame);
// 0 ready; 1 no touch probe in the spindle or its input reads triggered; 2 the spindle turns or,
// with require_idle, the machine is not idle. The sentence goes to msg; the tool read from the
// frame's tool_spec to tool (null allowed).
int probe_ready(const json_node *frame, bool require_idle, stock_tool_t *tool, char *msg, size_t size);
// 1 with the machine's kept calibration for a ball of that diameter and the probe model now, and
// its description in source (300 bytes); 0 otherwise, source then holding the reason or empty.
int probe_cal_get(ai_call *c, probe_comp *comp, char *source, size_t size, double ball_d);
// Keeps a ring-gauge result (the probe evaluation's JSON) on the machine; true when it was kept,
// the machine's words (or why not) in words (640 bytes).
bool probe_cal_put(ai_call *c, const json_node *result, char *words, size_t size, double ball_d);
// Seconds one call may wait for a probing run.
double probe_wait(ai_call *c);
// The factor to divide machine seconds by: the window's simulation speed, 1 elsewhere.
double window_pace(ai_call *c);
// The pace of a window with that speed factor (0: as fast as it goes) running at that speed.
double window_pace_of(double factor, double speed);
// Fails the call: a probing run of that many machine seconds does not fit the call's wait. split:
// how an inspection could be divided (null or empty: no hint).
int too_long(ai_call *c, bool inspect, const char *split, double seconds);
// A duration for a window card: "89 s", "3 minutes" (translated).
void card_time(char *out, size_t size, double seconds);
