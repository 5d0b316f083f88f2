// Probe plane and tool setter of the test board.
#include "test_board_probe.h"

#include "kn_init.h"
#include "kn_tick.h"

// The probe input is bit 32 of the board's input word.
static const uint64_t PROBE_BIT = 1ull << 32;

double probe_board::machine(int axis) const
{
    float spm = k->set.steps_per_mm[axis];
    // 1500 steps at 1000 steps/mm give 1.5 mm; a setting of 0 or less gives 0 instead of a
    // division by zero.
    return spm > 0 ? k->steps[axis] / (double)spm : 0;
}

bool probe_board::touching() const
{
    double x = machine(0), y = machine(1), tip = machine(2) - tool_length;
    // The plane's height at (x, y) is plane_z + slope_x*x + slope_y*y. With plane_z -10 and
    // slope_x 0.1, at X 20 the tip touches at or below -8.
    if (plane && tip <= plane_z + slope_x * x + slope_y * y) return true;
    double dx = x - setter_x, dy = y - setter_y;
    return setter && dx * dx + dy * dy <= setter_radius * setter_radius && tip <= setter_z;
}

void probe_board::sense() { set_inputs(touching() ? inputs | PROBE_BIT : inputs & ~PROBE_BIT); }

void probe_board::run_ms(int ms)
{
    for (int i = 0; i < ms; i++) {
        uint64_t end = now + tick_ticks();
        while (!queued.empty() && queued.front().tick <= end) {
            step_event e = queued.front();
            queued.erase(queued.begin());
            k->steps[e.axis] += e.dir;
            emitted.push_back(e);
            // The clock moves to the step's own tick only when contact changes, so the probe edge
            // carries the tick of the step that made it.
            if (touching() != ((inputs & PROBE_BIT) != 0)) {
                now = e.tick;
                sense();
            }
        }
        now = end;
        kn_motion_tick(k);
        kn_poll(k);
        out += drain(0);
    }
}

bool probe_board::settle(int max_ms)
{
    for (int i = 0; i < max_ms; i++) {
        run_ms(1);
        if (kn_motion_idle(k) && queued.empty() && !k->ch[0].job.handler && !k->ch[0].held) return true;
    }
    return false;
}

void probe_board::line(const std::string &text)
{
    send(0, text + "\n");
    run_ms(1);
}

void probe_board::realtime(uint8_t byte)
{
    send(0, std::string(1, (char)byte));
    run_ms(1);
}

int ProbeBoardTest::traced(uint8_t kind) const
{
    int n = 0;
    for (const kn_trace_entry &e : k->trace) n += e.kind == kind;
    return n;
}
