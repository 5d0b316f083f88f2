// Real-time loop: runs the twin against the wall clock. It owns the sender and handwheel ports,
// turns what arrives into stamped inputs, advances virtual time in short slices so that it
// follows wall time × the time factor, and sleeps in one poll between passes. Other threads reach
// it only through the requests below (each wakes the loop) and read its clock lock-free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "session/tcpio.h"

// What the run set-up hands the loop; read once at the start. Ports are 0 for none.
struct rt_settings {
    int32_t sender_port;
    int32_t browser_port;
    const char *web_dir;          // null: the embedded files
    double factor;                // 0 or less means 1
    const char *record;           // the input log, or null
    bool bind_any, open_browser, window;
    const char *branch_log;       // a replay to carry on live from, or null
    uint64_t branch_tick;
    int32_t mtconnect_port;
    const char *shadow;
    int32_t lockstep_port, control_port;   // 0 none, -1 any free port
    const char *control_file, *control_token;
    int32_t confirm;              // yes 1, no 2, ask 0
    int32_t mpg_port;
    const char *const *faults;    // the power-on wiring faults as "WIRE=MODE", for the log's header
    int n_faults;
    // for the simulation thread under the window
    uint64_t limit;
    bool play;
};

struct rt_stats_t {
    uint64_t passes, slices, polls;
    uint64_t overruns;            // slice runs cut short by the wall-clock budget
    double poll_s;                // wall time spent in the poll
};
extern rt_stats_t rt_stats;

// ---- for other threads --------------------------------------------------------------------------
void rt_stop(void);               // the loop ends after its current pass
void rt_wake(void);
void rt_pause(bool on);
bool rt_paused(void);
void rt_set_factor(double f);     // 0: as fast as possible; 0 < f <= 1000: factor f; else nothing
double rt_factor(void);           // 0 in the fastest mode
double rt_pace(void);             // the factor, or the speed the fastest mode reaches
double rt_speed(void);            // measured virtual seconds per wall second
void rt_set_lite(bool on);
bool rt_lite(void);
// Runs the loaded program to its end as fast as possible (on), starting it when it is only
// loaded, or cancels that run and stops the program (off). False with the reason in `why`
// when refused.
bool rt_to_end(bool on, char *why, size_t size);
// Whether such a run is asked for or under way; while under way its progress (0 to 1) and the
// wall seconds it still needs (0 until they can be told).
bool rt_to_end_state(double *progress, double *left_s);
// The virtual time in seconds at a wall time (plat_now seconds); false when the clock is stopped.
bool rt_clock_at(double wall, double *t, double *factor, bool *paused);
void rt_clock_play(bool paused, double seconds, double factor);   // the recording player's clock

// ---- the loop's own thread ----------------------------------------------------------------------
// Runs until rt_stop, an interrupt or the tick limit. 0, or 2 when a port cannot be opened.
int rt_run(const rt_settings *s, uint64_t limit);
void rt_out(uint8_t byte);        // every byte the controller sends
void mpg_out(uint8_t byte);       // every byte the handwheel host sends

// ---- pacing arithmetic (pure: the wall time is an argument) ---------------------------------------
// How far the clock's target may lie ahead of virtual time before the lag is given up.
uint64_t rt_lag_limit(double factor);
void rt_anchor(rt_clock_t *c, uint64_t tick, double wall);
// The clock's tick at a wall time. In the fastest mode wall time counts once when the machine
// is at rest or waits for the operator (wall_pace), else 100,000 times.
uint64_t rt_clock_tick(const rt_clock_t *c, double wall, bool wall_pace);
// The tick one pass runs to from `now`. A lag beyond lag_limit is dropped: the clock is
// re-anchored and only 2 ms run. The fastest and paused modes re-anchor at every pass.
uint64_t rt_target(rt_clock_t *c, uint64_t now, double wall, uint64_t lag_limit, bool wall_pace);
