// Virtual time and the event scheduler: the twin's one clock (ticks of the board's 24 MHz step
// timer), the queue of everything that happens on it, the loop that moves time on and hands
// the processor to the firmware's foreground, its processor-time budget, and the board's power.
// Everything runs on one thread; nothing here locks.
#pragma once

#include <cstdint>

constexpr uint64_t SIM_HZ = 24000000;   // ticks a second
constexpr uint64_t SIM_MS = 24000;      // ticks a millisecond
constexpr double SIM_PER_US = SIM_HZ / 1e6;   // ticks a microsecond

struct sim_rec {
    uint64_t now;
    uint64_t quantum;          // the longest the foreground waits between two resumes
    uint64_t char_ticks;       // one 10-bit character on the host UART
    uint8_t in_fg;
    uint8_t fg_returned;
    uint8_t powered;
    uint32_t power_offs;       // delayed board events carry it and lapse when it changed
    uint32_t cold_starts;
    uint32_t fw_starts;
    uint64_t resumes;
    uint64_t isr_ticks;
    uint64_t events_run;
    double cost_owed;          // foreground processor time not yet charged, in ticks
    uint64_t resume_at;        // the foreground may not run again before this tick
    uint64_t busy_ticks;
    uint8_t hold;              // a breakpoint stopped the run: sim_run returns
    uint8_t poll_stats;        // call lstat_fg_poll after each foreground turn
};

extern sim_rec sim;

typedef void (*sim_fn)(uint64_t arg);

// What the layers above give the scheduler at run set-up; a null entry is skipped. The
// scheduler sits below the board and the machine, so it reaches them only through this.
struct sim_hooks {
    void (*fg_main)(void);             // the firmware's main, run as the foreground
    // Without fg_main: the firmware's main as its start, then one pass a turn, run on the
    // scheduler's own stack; the pass never yields.
    void (*fg_start)(void);
    void (*fg_pass)(void);
    void (*fg_turn_done)(void);        // after a foreground turn, while sim.poll_stats is set
    const uint64_t *sound_next;        // tick of the next sound sample; null while silent
    void (*sound_advance)(uint64_t t); // time is about to move on past *sound_next
};

extern sim_hooks sim_hook;

uint64_t sim_us_ticks(double us);   // microseconds to the nearest tick
uint64_t sim_after(double s);       // the tick s seconds from now
inline double sim_now_s(void) { return (double)sim.now / (double)SIM_HZ; }   // virtual seconds

void sim_init(double fg_quantum_us);
void sim_schedule(uint64_t tick, sim_fn fn, uint64_t arg);         // a machine event
void sim_schedule_input(uint64_t tick, sim_fn fn, uint64_t arg);   // an input event
void sim_run(uint64_t until, bool (*done)(void));
void sim_yield(void);
double sim_fg_cost(double us);
void sim_mcu_power(bool on);
