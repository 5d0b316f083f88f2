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
    int freq_slew = 0;                          // 0.01 Hz a millisecond the output may change by; 0: at once
    int out_freq = 0;                           // the output with a slew: 0.01 Hz, signed by direction
    uint32_t line_baud = 0;
    int line_format = -1;
    // PWM spindle
    std::vector<pwm_write> pwm;
    // auxiliary pins
    std::vector<std::pair<int, int>> aux_writes;   // output, level
    int aux_inputs[8] = {};
    // spindle encoder: counts and index pulses from the modelled spindle angle
    uint16_t enc_ppr = 0;                       // pulses per revolution, 0: no encoder fitted
    double spindle_rev = 0;                     // modelled angle, revolutions
    double spindle_rpm = 0;                     // modelled speed, signed
    double fixed_rpm = 0;                       // with hold_rpm set, the speed regardless of the drive
    bool hold_rpm = false;
    double slew = 1e9;                          // rpm per second the spindle can change by
    int32_t enc_index_pulses = 0, enc_count_at_index = 0;
    // every answer and message of channel 0, in order
    std::string out;

    spindle_board();
    void fit_vfd();                       // spindle kind 2 with the RS-485 callbacks
    void fit_pwm();                       // spindle kind 1 with the PWM callback
    void fit_aux(uint8_t outputs, uint8_t inputs);
    void fit_encoder(uint16_t ppr);       // the encoder callback; the kernel's $38 is set to ppr
    void unplug_encoder();                // the callback goes away
    void turn_spindle();                  // one millisecond of the modelled spindle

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
