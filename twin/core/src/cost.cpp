// Simulation cost sampler. Stand-in until the sampler is built: only the stage marker.
#include "cost.h"

std::atomic<uint8_t> cost_now{0};
