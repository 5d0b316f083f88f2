// Simulation cost sampler. Stand-in until the sampler is built: only the stage marker.
#include "sim/cost.h"

std::atomic<uint8_t> cost_now{0};
std::atomic<uint8_t> cost_chatter_bg{0};

// The sampler never runs yet, so no second is ever measured.
bool cost_last_second(cost_shares_t *) { return false; }
const char *cost_word(int) { return ""; }
