// The test board with a spindle and auxiliary pins: a scripted VFD on the RS-485 line that
// answers the drive's four frame types (or stays silent, or answers with an exception), a PWM
// output recorder, and auxiliary outputs and inputs. Time runs one board millisecond at a time:
// due steps and the motion tick, then one foreground pass.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "test_board_motion.h"

struct pwm_write {
    int enable, direction;
    float duty;
};

struct spindle_board : motion_board {
    enum drive_mode { ANSWER, SILENT, EXCEPTION };

    // VFD
    drive_mode drive = ANSWER;
    std::vector<std::vector<uint8_t>> frames;   // requests as sent, CRC included
    std::deque<uint8_t> rx;                     // reply bytes waiting for the kernel
    uint16_t pd[256] = {};                      // set-up values by PD number
    uint8_t running = 0;                        // 0 stopped, 1 forward, 2 reverse
    uint16_t frequency = 0;                     // 0.01 Hz
    uint32_t line_baud = 0;
    int line_format = -1;
    // PWM spindle
    std::vector<pwm_write> pwm;
    // auxiliary pins
    std::vector<std::pair<int, int>> aux_writes;   // output, level
    int aux_inputs[8] = {};
    // every answer and message of channel 0, in order
    std::string out;

    spindle_board();
    void fit_vfd();                       // spindle kind 2 with the RS-485 callbacks
    void fit_pwm();                       // spindle kind 1 with the PWM callback
    void fit_aux(uint8_t outputs, uint8_t inputs);

    void run_ms(int ms);                  // time passes: ticks and foreground passes
    void line(const std::string &text);   // sends text + LF on channel 0 and runs one pass
    std::string take();                   // what channel 0 got since the last take
    int frames_of(uint8_t function) const;
};

// Tests on a started board with a PWM spindle, its banner already taken.
struct PwmBoardTest : ::testing::Test {
    spindle_board b;
    kn_kernel *k = b.k;

    void SetUp() override
    {
        b.fit_pwm();
        b.start();
        b.run_ms(1);
        b.take();
    }
};
