// Simulation cost sampler: a thread looks every millisecond at the stage marker the simulation
// thread sets around its work and turns the counts into shares per second and totals. The
// simulation pays one byte store per marked piece of work; the figures sit under one mutex.
#include "sim/cost.h"

#include <cstdlib>
#include <cstring>

#include "foundation/plat.h"

// The stage marker the sampler reads once a millisecond; a value of 9 or more is counted as stage
// 1 by the sampler.
std::atomic<uint8_t> cost_now{0};
std::atomic<uint8_t> cost_chatter_bg{0};
cost_hooks cost_hook;

// State shared by the callers and the sampler thread: wanted, started and forced are atomics read
// without the lock, while last, valid, totals, chatter_bg_s and samples are touched only under
// lock.
static struct {
    std::atomic<uint32_t> wanted{0};   // also the word the thread waits on
    std::atomic<bool> started{false};
    std::atomic<bool> forced{false};
    plat_mutex *lock;
    cost_shares_t last;
    bool valid;
    // Seconds per stage summed over the run, each measured second split by its stage counts.
    double totals[9];
    double chatter_bg_s;
    uint64_t samples;
} C;

// Only the first character is checked, so any value starting with '1' forces sampling.
static bool env_forced(void)
{
    const char *v = getenv("FERROWVALE_COST");
    return v && v[0] == '1';
}

// One measured second: counts per stage, background-chatter samples, its length in seconds.
void cost_figures(const uint64_t c[9], uint64_t bg, cost_shares_t *out)
{
    // Stage shares are taken of the busy samples (stage 0 left out), the busy share of all
    // samples. Example: counts {600, 300, 100, 0, ...} give n 1000 and busy 400, so share[1] 0.75,
    // share[2] 0.25, busiest 1 and busy_share 0.4. The strict comparison keeps the lower stage on
    // a tie; with no busy samples busiest stays -1.
    uint64_t n = 0;
    for (int s = 0; s < 9; s++) n += c[s];
    uint64_t busy = n - c[0];
    cost_shares_t &f = *out;
    f = cost_shares_t{};
    f.busiest = -1;
    uint64_t most = 0;
    for (int s = 1; s < 9; s++) {
        f.share[s] = busy ? (double)c[s] / (double)busy : 0;
        if (c[s] > most) {
            most = c[s];
            f.busiest = s;
            f.busiest_share = f.share[s];
        }
    }
    f.busy_share = n ? (double)busy / (double)n : 0;
    f.chatter_bg_share = n ? (double)bg / (double)n : 0;
}

// Totals weigh each stage by its part of the samples times the second's measured length: 500 of
// 1000 samples over 1.002 s add 0.501 s.
static void close_second(const uint64_t c[9], uint64_t bg, double secs)
{
    uint64_t n = 0;
    for (int s = 0; s < 9; s++) n += c[s];
    cost_shares_t f;
    cost_figures(c, bg, &f);
    plat_mutex_lock(C.lock);
    C.last = f;
    C.valid = true;
    if (n) {
        for (int s = 0; s < 9; s++) C.totals[s] += (double)c[s] / (double)n * secs;
        C.chatter_bg_s += secs * (double)bg / (double)n;
    }
    C.samples += n;
    plat_mutex_unlock(C.lock);
}

// The thread never ends. While sampling is neither wanted nor forced it blocks on C.wanted, which
// cost_want wakes, and then starts a fresh second so that no second spans the pause.
static void sampler(void *)
{
    plat_thread_name("kr5sim cost");
    uint64_t c[9] = {}, bg = 0;
    double begun = plat_now();
    for (;;) {
        if (!C.wanted.load() && !C.forced.load()) {
            plat_wait_while(&C.wanted, 0, 5.0);
            memset(c, 0, sizeof c);
            bg = 0;
            begun = plat_now();
            continue;
        }
        plat_sleep(0.001);
        uint8_t s = cost_now.load(std::memory_order_relaxed);
        c[s < 9 ? s : 1]++;
        if (cost_chatter_bg.load(std::memory_order_relaxed)) bg++;
        double now = plat_now();
        // A sleep can last longer than 1 ms, so a second closes on elapsed time rather than on a
        // count of samples.
        if (now - begun >= 1.0) {
            close_second(c, bg, now - begun);
            memset(c, 0, sizeof c);
            bg = 0;
            begun = now;
        }
    }
}

// The first switch-on makes the lock and the thread. wanted is set before the thread starts so
// that it begins sampling at once. On failure wanted goes back to 0 and started stays false, so a
// later call tries again. forced is read only here. Switching off clears valid, so old figures are
// not reported after a later switch-on.
void cost_want(bool on)
{
    if (!C.started.load()) {
        if (!on) return;
        C.forced = env_forced();
        if (!C.lock) C.lock = plat_mutex_new();
        C.wanted = 1;
        if (!C.lock || !plat_thread_try(sampler, nullptr)) {
            C.wanted = 0;
            return;
        }
        C.started = true;
        plat_wake_all(&C.wanted);
        return;
    }
    if ((C.wanted.load() != 0) == on) return;
    if (on) {
        C.wanted = 1;
        plat_wake_all(&C.wanted);
        return;
    }
    C.wanted = 0;
    plat_mutex_lock(C.lock);
    C.valid = false;
    plat_mutex_unlock(C.lock);
}

bool cost_wanted(void)
{
    // The environment variable can start the sampler here without a cost_want call.
    if (!C.started.load() && env_forced()) cost_want(true);
    if (!C.started.load()) return false;
    return C.wanted.load() || C.forced.load();
}

bool cost_last_second(cost_shares_t *out)
{
    if (!C.started.load() || (!C.wanted.load() && !C.forced.load())) return false;
    plat_mutex_lock(C.lock);
    bool ok = C.valid;
    if (ok) *out = C.last;
    plat_mutex_unlock(C.lock);
    return ok;
}

void cost_totals(double share[9], double *busy_s, double *chatter_bg_s, uint64_t *samples)
{
    // Outputs are zeroed first, so a sampler that never started reports zeros.
    memset(share, 0, 9 * sizeof *share);
    *busy_s = *chatter_bg_s = 0;
    *samples = 0;
    if (!C.started.load()) return;
    plat_mutex_lock(C.lock);
    double busy = 0;
    // Busy seconds sum stages 1 to 8; share[0] stays 0.
    for (int s = 1; s < 9; s++) busy += C.totals[s];
    for (int s = 1; s < 9; s++) share[s] = busy > 0 ? C.totals[s] / busy : 0;
    *busy_s = busy;
    *chatter_bg_s = C.chatter_bg_s;
    *samples = C.samples;
    plat_mutex_unlock(C.lock);
}

const char *cost_key(int stage)
{
    static const char *const keys[9] = {"idle", "sim", "planner", "drives", "cut", "forces", "chatter", "view", "sound"};
    return stage >= 0 && stage < 9 ? keys[stage] : "";
}

const char *cost_word(int stage)
{
    static const char *const words[9] = {"", "other", "planner", "drives", "cutting", "forces", "chatter", "view", "sound"};
    // Stage 4 is shown as "fine_cells" only when the hook is set and returns true.
    if (stage == 4 && cost_hook.fine_cells && cost_hook.fine_cells()) return "fine_cells";
    return stage >= 1 && stage < 9 ? words[stage] : "";
}
