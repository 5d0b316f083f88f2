// The test board's step output: every motion slice becomes step events at their exact ticks,
// which reach the kernel's step counters when the virtual clock passes them, as on the board.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <utility>
#include <vector>

#include "test_board.h"

struct step_event {
    uint64_t tick;
    int axis;
    int dir;
};

struct motion_board : test_board {
    std::vector<step_event> queued;    // waiting for their tick, in time order
    std::vector<step_event> emitted;
    std::vector<std::pair<uint32_t, double>> trims;   // tag, new length
    std::vector<std::pair<uint32_t, uint64_t>> begun; // tag, begun tick
    int dropped = 0;

    explicit motion_board(uint8_t axes = 3);

    // A plain machine: 1000 steps/mm, 6000 mm/min, 100 mm/s^2 on every axis; drives on at once.
    void plain_machine();
    void tick(int ms = 1);             // one board millisecond: due steps, then the motion tick
    int run_until_idle(int max_ms);    // milliseconds run until the planner reports idle
    uint32_t take_events();            // the motion event word, cleared
    uint64_t tick_ticks() const { return port.clock / 1000; }
};

// A feed move request with the given flags.
kn_line_data motion_request(double feed_mm_min, uint8_t flags = 0, float blend_tol = 0);

// Tests on a started plain machine, with the line request at hand.
struct MotionTest : ::testing::Test {
    motion_board b;
    kn_kernel *k = b.k;

    void SetUp() override
    {
        b.start();
        b.plain_machine();
    }
    uint32_t line(double x, double y, double z, const kn_line_data &ld);
    const kn_block &queued(int i) const { return k->mo.blocks[(k->mo.tail + i) % KN_BLOCK_SLOTS]; }
};
