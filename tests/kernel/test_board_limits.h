// Limit switches on the test board: each axis has its own step count (where the axis really is,
// whatever the kernel sets its counters to), and switches trip when that count passes their
// positions. Steps are taken one by one at their exact ticks, so an input edge reaches the
// kernel at the tick it happens, as from the board's input interrupt.
#pragma once

#include <stdint.h>

#include <vector>

#include "test_board_motion.h"

struct limit_switch {
    int axis = 0;
    int dir = 1;               // +1: trips at or above `at`; -1: at or below
    int64_t at = 0;            // the axis' own step count
    bool second = false;       // wired to the axis' second input
    uint64_t pulse = 0;        // bounce: on reaching `at` the contact closes for this many ticks,
    int64_t settle = 0;        // then opens until the axis is this many steps further on
    int64_t hysteresis = 0;    // steps back from `at` before a closed contact opens again
    // state
    bool beyond = false, closed = false;
    uint64_t entered = 0;
};

struct limit_board : motion_board {
    int64_t axis_steps[KN_AXES_MAX] = {};
    std::vector<limit_switch> switches;
    uint16_t wired = 0;            // limit inputs held active whatever the axes do
    std::vector<double> x_moves;   // x direction of every block planned, in order

    explicit limit_board(uint8_t axes = 3);

    // Switch levels for the current axis positions; calls the input interrupt when they changed.
    void update_switches();
    // One board millisecond: every due step at its tick (switch edges with it), bounce ends,
    // then the motion tick and a foreground pass.
    void tick_ms(int ms = 1);
    // Milliseconds run until the channel's job is done, -1 when it is still running.
    int run_job(int ch, int max_ms);
};
