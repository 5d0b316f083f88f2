// Simulation cost sampler: the stage marker that work done for the twin sets around itself
// (0 idle, 1 sim, 2 planner, 3 drives, 4 cut, 5 forces, 6 chatter, 7 view, 8 sound).
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint8_t> cost_now;
