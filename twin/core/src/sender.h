// Batch sender: drives a batch run from a scenario file.
#pragma once

#include <cstdint>

struct sender_stats_t {
    uint8_t echo;   // --echo: lines and device replies also go to standard output
};

extern sender_stats_t sender_stats;
