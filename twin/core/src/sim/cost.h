// Simulation cost sampler: the stage marker that work done for the twin sets around itself
// (0 idle, 1 sim, 2 planner, 3 drives, 4 cut, 5 forces, 6 chatter, 7 view, 8 sound).
#pragma once

#include <atomic>
#include <cstdint>

// Stages: 0 idle, 1 sim, 2 planner, 3 drives, 4 cut, 5 forces, 6 chatter, 7 view, 8 sound.

extern std::atomic<uint8_t> cost_now;
extern std::atomic<uint8_t> cost_chatter_bg;   // 1 while the background chatter check works

// Only the twin's thread writes the marker and the sampler only reads it, so plain relaxed
// stores do: a locked exchange on every foreground turn costs more than the turn's own work.
inline uint8_t cost_enter(uint8_t stage)
{
    uint8_t was = cost_now.load(std::memory_order_relaxed);
    cost_now.store(stage, std::memory_order_relaxed);
    return was;
}

inline void cost_set(uint8_t stage) { cost_now.store(stage, std::memory_order_relaxed); }

// The figures of the last measured second.
struct cost_shares_t {
    int32_t busiest;          // stage 1..8 with the most samples, -1 when none
    double busiest_share;
    double busy_share;
    double chatter_bg_share;
    double share[9];
};

// What the sampler asks of the layers above; a null entry reads as "no".
struct cost_hooks {
    bool (*fine_cells)(void);   // the workpiece is cut in fine cells (0.05 mm or finer regions)
};
extern cost_hooks cost_hook;

// Sampling on or off; the first switch-on starts the sampler thread ("kr5sim cost", one sample a
// millisecond). FERROWVALE_COST=1 keeps it on from the first cost_wanted.
void cost_want(bool on);
bool cost_wanted(void);
// The last second's figures; false while no second has been measured since sampling was last
// switched on, or the sampler never started.
bool cost_last_second(cost_shares_t *out);
// The run's shares per stage (of the busy seconds), busy seconds, background-chatter seconds and
// samples; all zero when the sampler never started.
void cost_totals(double share[9], double *busy_s, double *chatter_bg_s, uint64_t *samples);
// The figures of one second from its samples per stage and its background-chatter samples.
void cost_figures(const uint64_t c[9], uint64_t chatter_bg, cost_shares_t *out);
const char *cost_key(int stage);    // "idle" .. "sound", "" for others
const char *cost_word(int stage);   // the word shown for the busiest stage, "" for none
