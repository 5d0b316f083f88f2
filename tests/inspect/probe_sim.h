// A prober of our own for the tests: it walks a probe program's moves against an analytic shape
// and answers every G38 move as the controller would, with a chosen pretravel and lobing.
#pragma once

#include <string>
#include <vector>

#include "inspect/probe.h"

enum { PSIM_BLOCK, PSIM_POCKET, PSIM_BOSS, PSIM_RING };

struct psim_shape {
    int kind;
    double cx, cy;
    double hw, hh;          // half sizes of a block or pocket; hw is a circle's radius
    double angle_deg;       // a block or pocket turned counter-clockwise
    double top;             // the top's Z at (cx, cy)
    double sx, sy;          // the top's slope
    double ball_r, pretravel_xy, lobing, phase_deg, pretravel_z;
};

// The job of a text that must be accepted.
probe_job_t psim_job(const char *text);

// The reports of a run of the program text.
std::vector<probe_prb_t> psim_run(const psim_shape &shape, const std::string &program);
