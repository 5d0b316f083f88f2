// The foreground the scheduler runs in these tests: each test sets fg_body; with none the
// foreground only yields, turn after turn. fg_entries counts how often the firmware started.
#pragma once

#include <functional>

extern std::function<void()> fg_body;
extern int fg_entries;

void twin_reset(double quantum_us = 50);   // a fresh scheduler, chip and foreground
