// Drives a test twin as the real-time loop does: 2 ms slices, the job streamer pumped and its
// watch ticked after each.
#pragma once

#include <cstdint>

#include "session/job.h"
#include "ui/ui_output.h"
#include "sim/sim.h"

inline double now_s(void) { return (double)sim.now / SIM_HZ; }

inline void run_for(double s)
{
    uint64_t until = sim.now + (uint64_t)(s * SIM_HZ);
    while (sim.now < until && !sim.hold) {   // a breakpoint holds the scheduler
        uint64_t to = until - sim.now > 48000 ? sim.now + 48000 : until;
        sim_run(to, nullptr);
        job_pump();
        ui_job_tick();
    }
}

// Runs until cond holds or s seconds have passed; whether it held.
template <class F> bool run_until(F cond, double s)
{
    double end = now_s() + s;
    while (!cond() && now_s() < end && !sim.hold) run_for(0.01);
    return cond();
}
