// Limit switches on the test board.
#include "test_board_limits.h"

#include "kn_init.h"
#include "kn_tick.h"

// The callback's user pointer is read as a test_board and then downcast, so it must point at the
// test_board base of a limit_board.
static limit_board *lb(void *user) { return static_cast<limit_board *>(static_cast<test_board *>(user)); }

static void cb_planned(void *u, const kn_planned_info *info) { lb(u)->x_moves.push_back(info->entry_dir[0]); }

limit_board::limit_board(uint8_t axes) : motion_board(axes) { port.planned = cb_planned; }

// Gives one contact's level and moves its bounce state on. With dir +1, at 100, pulse 5, settle 3
// and hysteresis 2, reaching 100 at tick t sets entered to t and reads closed until t+5. It then
// reads open while d is 1 or 2, latches closed at 103, and opens again only when the axis falls
// back to 97, where d is -3.
static bool switch_level(limit_switch &s, int64_t pos, uint64_t now)
{
    int64_t d = s.dir > 0 ? pos - s.at : s.at - pos;   // steps past the switch point
    if (s.closed) {
        if (d >= -s.hysteresis) return true;
        s.closed = s.beyond = false;
    }
    if (d < 0) {
        s.beyond = false;
        return false;
    }
    if (!s.beyond) {
        s.beyond = true;
        s.entered = now;
    }
    if (d >= s.settle) {
        s.closed = true;
        return true;
    }
    return now < s.entered + s.pulse;
}

void limit_board::update_switches()
{
    // Bits 0-15 are rebuilt on every call from `wired` and the switches, and higher bits are kept.
    // An axis' first input is bit axis and its second is bit axis+8, so axis 2's second input is
    // bit 10.
    uint64_t word = (inputs & ~(uint64_t)0xFFFF) | wired;
    for (limit_switch &s : switches)
        if (switch_level(s, axis_steps[s.axis], now)) word |= 1ull << (s.axis + (s.second ? 8 : 0));
    if (word != inputs) set_inputs(word);
}

// The next tick at which a bouncing contact opens, or `limit` when none does before it.
static uint64_t next_bounce_end(const std::vector<limit_switch> &switches, uint64_t now, uint64_t limit)
{
    uint64_t next = limit;
    for (const limit_switch &s : switches) {
        uint64_t end = s.entered + s.pulse;
        if (s.beyond && !s.closed && end > now && end < next) next = end;
    }
    return next;
}

void limit_board::tick_ms(int ms)
{
    for (int i = 0; i < ms; i++) {
        uint64_t end = now + tick_ticks();
        for (;;) {
            // A limit of end+1 lets a bounce ending exactly at end still be handled this
            // millisecond. A step at the same tick as a bounce end goes first because of the <=.
            uint64_t next = next_bounce_end(switches, now, end + 1);
            bool step = !queued.empty() && queued.front().tick <= end && queued.front().tick <= next;
            if (step) next = queued.front().tick;
            if (next > end) break;
            now = next;
            if (step) {
                step_event e = queued.front();
                queued.erase(queued.begin());
                k->steps[e.axis] += e.dir;
                axis_steps[e.axis] += e.dir;
                emitted.push_back(e);
            }
            update_switches();
        }
        now = end;
        update_switches();
        kn_motion_tick(k);
        kn_poll(k);
    }
}

int limit_board::run_job(int ch, int max_ms)
{
    for (int ms = 0; ms < max_ms; ms++) {
        // The job is checked before each tick, so a job already done gives 0.
        if (!k->ch[ch].job.handler) return ms;
        tick_ms();
    }
    return k->ch[ch].job.handler ? -1 : max_ms;
}
