// Gamepad: sticks jog X, Y (left stick) and Z (right stick's vertical) while LB or RB is held,
// the d-pad steps an axis, A and B are cycle start and feed hold, X and Y cycle the step size and
// the speed. States arrive as texts through the logged input path and apply in virtual time;
// stick jogging streams short jog lines every 20 ms and cancels the jog (0x85) when the stick
// is released or turned. One gamepad per process, twin thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "machine/panel.h"

enum {
    PAD_UP = 1, PAD_DOWN = 2, PAD_LEFT = 4, PAD_RIGHT = 8, PAD_START = 16, PAD_BACK = 32,
    PAD_LS = 64, PAD_RS = 128, PAD_LB = 256, PAD_RB = 512, PAD_A = 4096, PAD_B = 8192,
    PAD_X = 16384, PAD_Y = 32768
};

struct pad_state_t {
    uint16_t buttons;
    double lx, ly, rx, ry;   // -1 to 1
    double lt, rt;           // 0 to 1
};

struct pad_stats_t {
    uint64_t inputs, jogs, steps, cancels, presses, held_back;
    double max_ahead_mm;
    double step_mm, speed;   // the current selections
};

typedef void (*pad_line_fn)(const char *line);

// Reads a state text: words "lx=", "ly=", "rx=", "ry=" (clamped to -1..1), "lt=", "rt="
// (clamped to 0..1) with a number, "none", or button names joined by "+". 0 for an unknown word.
int pad_parse(const char *text, pad_state_t *out);
void pad_format(const pad_state_t *s, char *buf, size_t size);

// Where jog lines and the real-time and panel presses go; null line sink: none.
void pad_sink(pad_line_fn line, const pad_sinks_t *sinks);
void pad_input(const pad_state_t *s);   // at the input's tick
void pad_stats(pad_stats_t *out);
void pad_summary(FILE *f);              // the run summary's "pad" line, when inputs came
void pad_reset(void);                   // a fresh gamepad record: no state, no stream, no sinks
