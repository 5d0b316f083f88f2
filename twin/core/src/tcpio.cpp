// Real-time inputs. Stand-in until the inputs, the input log and replay are built: host bytes and
// host lines are stamped and scheduled, nothing is logged, handwheel bytes and the input log are
// refused.
#include "tcpio.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat.h"
#include "sim.h"
#include "sim_link.h"

// Zeroed at start; io_reset zeroes it again for each run.
io_stamp_t io_stamp;
// The clock starts stopped with factor 1, so io_stamp_take gives sim.now + 1 until the loop sets
// its anchor.
rt_clock_t rt_clock = {0, 0, 1, 0, 0, 0, 0};

static const uint64_t STAMP_AHEAD = 240000;   // a stamp lies at most 10 ms past the current tick

uint64_t io_stamp_take(void)
{
    // A stamp never lies at or before the current tick.
    uint64_t start = sim.now + 1, t = start;
    if (rt_clock.running && !rt_clock.paused && !rt_clock.lockstep) {
        double e = plat_now() - rt_clock.anchor_wall;
        // In fastest mode wall time is stretched by a fixed multiplier, except while the loop is
        // at rest or waits for the operator, when it counts one to one.
        e = !rt_clock.fastest ? e * rt_clock.factor : loop_at_rest() || waiting_operator() ? e : e * 100000;
        double c = (double)rt_clock.anchor_tick + e * (double)SIM_HZ;
        uint64_t cap = sim.now + STAMP_AHEAD;
        // The wall-clock tick is used only when it lies past start, and is held to the cap: with
        // sim.now at 1000, a computed tick of 500000 gives 241000.
        if (e > 0 && c > (double)start) t = c >= (double)cap ? cap : (uint64_t)c;
    }
    // A new input never lands before the previous one, unless that one lies more than STAMP_AHEAD
    // past the current tick; then it is ignored.
    if (t < io_stamp.last && io_stamp.last <= sim.now + STAMP_AHEAD) t = io_stamp.last;
    io_stamp.last = t;
    return t;
}

struct host_bytes {
    size_t len;
    uint8_t data[];
};

// Owns the block io_input_bytes allocated and frees it once the bytes are pushed.
static void apply_bytes(uint64_t arg)
{
    host_bytes *in = (host_bytes *)(uintptr_t)arg;
    sim_rx_push_tagged(in->data, in->len, 0);
    free(in);
}

bool io_input_bytes(const void *bytes, size_t len)
{
    // The stamp is taken even for zero bytes, so io_stamp.last moves anyway.
    uint64_t t = io_stamp_take();
    if (!len) return true;
    host_bytes *in = (host_bytes *)malloc(sizeof(host_bytes) + len);
    if (!in) {
        fputs("kr5sim: out of memory for an input\n", stderr);
        abort();
    }
    in->len = len;
    memcpy(in->data, bytes, len);
    io_stamp.inputs++;
    // The real-time loop polls fast for 50 ms of wall time after each input.
    io_stamp.busy_until = plat_now() + 0.05;
    sim_schedule_input(t, apply_bytes, (uint64_t)(uintptr_t)in);
    return true;
}

bool io_input_mpg(const void *, size_t) { return false; }

// Bit 0 is DTR, bit 1 RTS; g_lines_effect is -1 until the link's current lines have been read.
static int g_own_lines, g_sender_lines, g_lines_effect = -1;

static void apply_lines(uint64_t lines) { sim_lines_set((int)lines); }

static bool lines_changed(uint64_t t)
{
    // A line counts as asserted when either side asserts it: own DTR (1) with sender RTS (2) gives
    // 3.
    int effect = (g_own_lines | g_sender_lines) & 3;
    if (g_lines_effect < 0) g_lines_effect = sim_lines();
    // No change schedules nothing, and the call still succeeds.
    if (effect == g_lines_effect) return true;
    g_lines_effect = effect;
    io_stamp.inputs++;
    sim_schedule_input(t, apply_lines, (uint64_t)effect);
    return true;
}

void io_reset(void)
{
    io_stamp = {};
    g_own_lines = g_sender_lines = 0;
    g_lines_effect = -1;
}

bool io_input_lines(bool dtr, bool rts)
{
    uint64_t t = io_stamp_take();
    g_own_lines = (dtr ? 1 : 0) | (rts ? 2 : 0);
    return lines_changed(t);
}

bool io_sender_lines(int lines)
{
    uint64_t t = io_stamp_take();
    g_sender_lines = lines & 3;
    return lines_changed(t);
}

int log_open(const char *, char *err, size_t errlen)
{
    snprintf(err, errlen, "not built yet: --record (the input log)");
    return 0;
}

bool log_active(void) { return false; }
void log_header(const io_log_head *) {}
int log_close(uint64_t, char *, size_t) { return 1; }

int io_listen_handwheel(int port, bool any, char *err, size_t errlen)
{
    // plat_listen returns a descriptor, or a negative value that is passed back after the message
    // is written.
    int fd = plat_listen(port, any);
    if (fd < 0) snprintf(err, errlen, "cannot listen on port %d for a handwheel (in use?)", port);
    return fd;
}
