// The machine_control tool: one operator action on a machine, then its state; with the two
// builders it rests on, the overrides' real-time bytes and a move's lines.
#pragma once

#include <cstdint>
#include <string>

struct ai_call;

extern const char MACHINE_CONTROL_INPUT[], MACHINE_CONTROL_OUTPUT[];
int t_machine_control(ai_call *c);
// Grbl's real-time override bytes for the percentages given (below 0: not given); their count,
// at most 39.
int mc_override_bytes(double feed, double spindle, double rapid, uint8_t out[39]);
// The lines of a move to the target (NaN: that axis stays), at most three; their count.
int mc_move_lines(const double target[3], bool machine, double feed, bool safe_z, double home_z, std::string out[3]);
