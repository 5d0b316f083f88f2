// Spindle encoder. The angle is kept as the last update's angle and speed, so queries between
// the drive's millisecond updates extrapolate instead of waiting for the next tick.
#include "machine/spenc.h"

#include <cmath>
#include <cstdio>

#include "foundation/json.h"
#include "foundation/plat.h"
#include "machine/plant.h"
#include "sim/sim.h"

namespace {

// A ppr above this is rejected by spenc_load.
constexpr int PPR_MAX = 16383;

struct spenc_rec {
    uint32_t ppr;
    uint64_t t0;
    // rev0 is the angle in revolutions at tick t0, and speed is in revolutions per second. Between
    // updates the angle is extrapolated from these.
    double rev0, speed;
    // pulses counts line changes in either direction. index_count counts whole revolutions
    // crossed. last_index is the revolution boundary crossed most recently.
    int64_t pulses, index_count, last_index;
};

spenc_rec E;
FILE *g_trace;
bool g_trace_failed;

// The tick difference is cast to signed, so a tick before t0 extrapolates backwards.
double angle_at(uint64_t tick) { return E.rev0 + (double)(int64_t)(tick - E.t0) * E.speed / (double)SIM_HZ; }

int64_t fl(double x) { return (int64_t)std::floor(x); }

// The boundary crossed last when the angle moved from rev0 to rev.
int64_t boundary(double rev) { return rev >= E.rev0 ? fl(rev) : fl(rev) + 1; }

}  // namespace

bool spenc_load(json_node *root, char *msg, size_t size)
{
    E = spenc_rec{};
    double ppr = json_num(json_path(root, "spindle.encoder.ppr"), 0);
    // The test rejects NaN, negatives and fractional line counts.
    if (!(ppr >= 0 && ppr <= PPR_MAX && ppr == std::floor(ppr))) {
        snprintf(msg, size, "spindle.encoder.ppr %g: lines a revolution, a whole number 0 .. %d", ppr, PPR_MAX);
        return false;
    }
    E.ppr = (uint32_t)ppr;
    return true;
}

uint32_t spenc_ppr(void) { return E.ppr; }

void spenc_reset(uint64_t tick)
{
    // A reset keeps the loaded ppr and restarts the angle at 0 from the given tick.
    uint32_t ppr = E.ppr;
    E = spenc_rec{};
    E.ppr = ppr;
    E.t0 = tick;
}

void spenc_motion(uint64_t tick, double rev_s)
{
    double rev = angle_at(tick);
    bool moved = E.speed != 0 || rev_s != 0;
    // Line changes are added as an absolute count, so motion back and forth adds up. With ppr
    // 1000, going from 0.5 to 0.5013 rev adds 1.
    E.pulses += std::llabs(fl(rev * E.ppr) - fl(E.rev0 * E.ppr));
    if (fl(rev) != fl(E.rev0)) {
        E.index_count += std::llabs(fl(rev) - fl(E.rev0));
        E.last_index = boundary(rev);
    }
    E.t0 = tick;
    E.rev0 = rev;
    E.speed = rev_s;
    // A standing spindle writes nothing: the drive also ticks while only its bus settles.
    if (!g_trace || !moved) return;
    if (fprintf(g_trace, "%.6f %.9f %.6f %.6f %.6f\n", (double)tick / (double)SIM_HZ, rev,
                plant_pos(0) + plant_behind(0), plant_pos(1) + plant_behind(1), plant_pos(2) + plant_behind(2)) < 0)
        g_trace_failed = true;
}

uint64_t spenc_quad(uint64_t tick, int64_t *index_at)
{
    double rev = angle_at(tick);
    // This is a read-only view: the revolutions crossed since the last update are added to copies,
    // not to E. With ppr 1000 and rev 1.25 the count is 5000 and the last index is at 4000.
    int64_t count = fl(rev * 4.0 * E.ppr), index = E.index_count, last = E.last_index;
    if (fl(rev) != fl(E.rev0)) {
        index += std::llabs(fl(rev) - fl(E.rev0));
        last = boundary(rev);
    }
    if (index_at) *index_at = last * 4 * (int64_t)E.ppr;
    // The low 32 bits hold the quadrature count and the high 32 bits hold the index count.
    return (uint32_t)count | ((uint64_t)(uint32_t)index << 32);
}

int64_t spenc_pulses(uint64_t tick)
{
    double rev = angle_at(tick);
    return E.pulses + std::llabs(fl(rev * E.ppr) - fl(E.rev0 * E.ppr));
}

void spenc_port_read(uint64_t tick, int32_t out[3])
{
    int64_t at;
    uint64_t q = spenc_quad(tick, &at);
    out[0] = (int32_t)(uint32_t)q;
    out[1] = (int32_t)(uint32_t)(q >> 32);
    out[2] = (int32_t)at;
}

bool spenc_trace_open(const char *path)
{
    // Opening a new trace closes the previous one first, so its write errors still reach
    // g_trace_failed.
    spenc_trace_close();
    g_trace_failed = false;
    g_trace = plat_fopen_private(path, "w");
    if (!g_trace) return false;
    fputs("# t_s spindle_rev x_mm y_mm z_mm (machine mm where the steps put the axes)\n", g_trace);
    return true;
}

void spenc_trace_close(void)
{
    if (!g_trace) return;
    if (ferror(g_trace)) g_trace_failed = true;
    if (fclose(g_trace) != 0) g_trace_failed = true;
    g_trace = nullptr;
}

bool spenc_trace_failed(void) { return g_trace_failed; }
