// Milling vibration in time with the real chip: a tooth whose chip vanishes leaves the cut. How
// the tool vibrates, whether the cut chatters and at which frequency, and a trace of its path.
#pragma once

#include <cstdint>

#include "stock/chatter.h"

struct chatter_sim_t {
    int32_t count;        // samples written
    double dt;            // s between samples
    double amp_early;     // µm, largest regenerative displacement in the early window
    double amp_late;      // µm, the same late in the run
    double scatter;       // µm, spread of the once-per-tooth positions over the last third
    double chatter_hz;    // dominant frequency off the tooth-passing harmonics; 0 without chatter
    double contact_lost;  // share of engaged steps in which some tooth had no chip
    bool chatter;
};

// The tool's x and y in the feed frame, µm.
struct chatter_xy_t {
    float x, y;
};

// T seconds of the cut (feed per tooth fz, depth ap); up to max_samples samples when samples is
// given. False with a zero result for ap or rpm not positive, N < 1, more than 100,000 steps per
// tooth period, or work arrays that cannot be had.
bool chatter_sim(const chatter_model_t *model, int N, const double dir[2], chatter_xy_t *samples, int max_samples,
                 chatter_sim_t *result, double rpm, double pst, double pex, double Kt, double Kr, double ap, double fz,
                 double T);
