// The test board with a touch probe and a tool setter, both on the probe input. The probe
// touches a plane (it may slope in X and Y); the setter is a round pad at its place. The tool's
// tip lies `tool_length` below the machine Z. Contact is tested after every step, at the step's
// own tick, so the probe edge reaches the kernel as the board's input interrupt would send it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "test_board_spindle.h"

struct probe_board : spindle_board {
    bool plane = false;
    double plane_z = 0, slope_x = 0, slope_y = 0;   // plane height at X 0, Y 0 and its slopes
    bool setter = false;
    double setter_x = 0, setter_y = 0, setter_z = 0, setter_radius = 5;
    double tool_length = 0;

    double machine(int axis) const;        // machine position in mm from the step counters
    bool touching() const;
    void sense();                          // the probe input as the tool stands now
    void run_ms(int ms);                   // hides spindle_board::run_ms
    bool settle(int max_ms = 60000);       // until idle with no job and nothing held
    void line(const std::string &text);    // hides spindle_board::line
    void realtime(uint8_t byte);           // one real-time byte on channel 0
};

// A started plain machine (1000 steps/mm, 6000 mm/min, 100 mm/s^2) with a PWM spindle; the
// banner is taken.
struct ProbeBoardTest : ::testing::Test {
    probe_board b;
    kn_kernel *k = b.k;

    void SetUp() override
    {
        b.fit_pwm();
        b.start();
        b.plain_machine();
        b.run_ms(1);
        b.take();
    }
    // How often the trace ring holds an entry of this kind.
    int traced(uint8_t kind) const;
};
