// Batch sender. Stand-in until the sender is built: only the echo switch of its statistics.
#include "sender.h"

sender_stats_t sender_stats;
