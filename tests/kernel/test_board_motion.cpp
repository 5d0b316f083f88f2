// Step output of the test board: slices into step events, emitted at their ticks.
#include "test_board_motion.h"

#include <string.h>

#include <algorithm>

#include "kn_init.h"
#include "kn_line.h"
#include "kn_tick.h"

static motion_board *mb(void *user) { return static_cast<motion_board *>(static_cast<test_board *>(user)); }

// The user pointer is the step_event vector that the slice callback passes in.
static void queue_step(void *user, uint64_t tick, int axis, int dir)
{
    static_cast<std::vector<step_event> *>(user)->push_back({tick, axis, dir});
}

// Each moving axis (bit axis of s->moving) adds its steps. A stable sort by tick keeps equal-tick
// steps in axis order, and the result is appended after the steps already queued.
static void cb_motion_slice(void *u, const kn_slice *s)
{
    motion_board *b = mb(u);
    b->slices.push_back(*s);
    std::vector<step_event> steps;
    for (int axis = 0; axis < KN_AXES_MAX; axis++)
        if (s->moving & (1u << axis)) kn_slice_steps(s, axis, queue_step, &steps);
    std::stable_sort(steps.begin(), steps.end(),
                     [](const step_event &a, const step_event &c) { return a.tick < c.tick; });
    b->queued.insert(b->queued.end(), steps.begin(), steps.end());
}

static void cb_motion_halt(void *u, uint8_t mask)
{
    motion_board *b = mb(u);
    b->halts.push_back(mask);
    // Drops the queued steps of every halted axis; mask 0b101 drops those of axes 0 and 2.
    std::erase_if(b->queued, [mask](const step_event &e) { return (mask >> e.axis) & 1; });
}

static void cb_trimmed(void *u, uint32_t tag, double len) { mb(u)->trims.push_back({tag, len}); }
static void cb_dropped(void *u) { mb(u)->dropped++; }

static void cb_begun(void *u, uint32_t tag, uint8_t)
{
    motion_board *b = mb(u);
    b->begun.push_back({tag, kn_begun_at(b->k)});
}

motion_board::motion_board(uint8_t axes) : test_board(axes)
{
    port.slice = cb_motion_slice;
    port.halt = cb_motion_halt;
    port.trimmed = cb_trimmed;
    port.dropped = cb_dropped;
    port.block_begun = cb_begun;
}

void motion_board::plain_machine()
{
    for (int i = 0; i < KN_AXES_MAX; i++) {
        k->set.steps_per_mm[i] = 1000;
        k->set.max_rate[i] = 6000;
        k->set.accel[i] = 100;
        k->set.shaper_damping[i] = 0;   // undamped resonances
    }
    k->set.step_pulse_us = 5;
    k->set.junction_deviation = 0.01f;
    k->set.arc_tolerance = 0.002f;
}

void motion_board::tick(int ms)
{
    for (int i = 0; i < ms; i++) {
        now += tick_ticks();
        size_t n = 0;
        // Steps are taken from the front until the first one after now, so this relies on queued
        // staying in time order. They land at the millisecond's end, not at their own ticks.
        while (n < queued.size() && queued[n].tick <= now) {
            k->steps[queued[n].axis] += queued[n].dir;
            emitted.push_back(queued[n]);
            n++;
        }
        queued.erase(queued.begin(), queued.begin() + (long)n);
        kn_motion_tick(k);
    }
}

int motion_board::run_until_idle(int max_ms)
{
    for (int ms = 0; ms < max_ms; ms++) {
        tick();
        // Counts the tick just run, so idle after the first tick returns 1; -1 when max_ms passes
        // first.
        if (kn_motion_idle(k) && queued.empty()) return ms + 1;
    }
    return -1;
}

// Reading and clearing in one atomic step keeps an event raised in between from being lost.
uint32_t motion_board::take_events() { return __atomic_exchange_n(&k->mo.events, 0, __ATOMIC_SEQ_CST); }

kn_line_data motion_request(double feed_mm_min, uint8_t flags, float blend_tol)
{
    kn_line_data ld;
    // Zeroing first leaves every field not set here at 0.
    memset(&ld, 0, sizeof ld);
    ld.flags = flags;
    ld.feed = feed_mm_min;
    ld.blend_tol = blend_tol;
    return ld;
}

uint32_t MotionTest::line(double x, double y, double z, const kn_line_data &ld)
{
    // Axes past Z start at 0 from the aggregate initialiser.
    double t[KN_AXES_MAX] = {x, y, z};
    return kn_motion_line(k, t, &ld);
}
