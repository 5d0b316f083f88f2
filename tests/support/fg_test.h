// The foreground the scheduler runs in these tests: each test sets fg_body; with none the
// foreground only yields, turn after turn. fg_entries counts how often the firmware started.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

extern std::function<void()> fg_body;
extern int fg_entries;

// A fresh scheduler, chip, firmware RAM and foreground, on the built-in board's UART.
void twin_reset(double quantum_us = 50);
// The same on a chosen link (with --link-param texts).
void twin_link(const char *link, std::vector<const char *> params = {}, double quantum_us = 50);
// The same on a chosen link (with --link-param texts), running the firmware's own main.
void twin_board(const char *link, std::vector<const char *> params = {}, double quantum_us = 50);

// Runs fn as a machine event at that tick (a check at an exact tick; sim_run may overshoot).
void at_tick(uint64_t tick, std::function<void()> fn);
