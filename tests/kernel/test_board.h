// A stand-in for the simulated controller board: a 24 MHz virtual clock, a 4096-byte store,
// a host-connected flag per channel, the packed input word, and recorders for the callbacks.
// It owns one kernel and fills the board record the way the KR-5 twin does.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "kn_kernel.h"

inline constexpr uint64_t MS = 24000;   // board ticks in a millisecond

struct test_board {
    kn_port port{};
    kn_kernel *k;
    uint64_t now = 0;              // virtual ticks, 24,000,000 a second
    uint8_t nvs[4096] = {};
    bool connected[KN_CHANNELS] = {true, true, true};
    uint64_t inputs = 0;
    bool has_reboot = false;       // set before start() to offer the reboot callback
    struct test_fs *fs = nullptr;  // the in-memory file system, when one is fitted

    // recorders
    std::vector<kn_slice> slices;
    std::vector<uint8_t> enables, halts, coolant;
    std::vector<int> notified;     // tx_notify channels
    int reboots = 0, settings_changed = 0, guard_depth = 0, guard_calls = 0;

    explicit test_board(uint8_t axes = 3);
    ~test_board();
    test_board(const test_board &) = delete;
    test_board &operator=(const test_board &) = delete;

    void start();                                  // kn_init on this board
    void advance_ms(uint64_t ms) { now += ms * MS; }
    uint32_t set_inputs(uint64_t word);   // new levels, then the input interrupt
    int send(int ch, const std::string &bytes);    // kn_rx for each byte; returns bytes taken
    std::string drain(int ch);                     // everything waiting in a transmit ring
    std::string next_line(int ch);                 // kn_line_next, then kn_line_clear; "<none>"
};
