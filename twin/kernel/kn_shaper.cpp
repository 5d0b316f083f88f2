// Input shaper. The position handed to the board is a weighted sum of the unshaped path position
// at a few earlier milliseconds (impulses), kept in a 128-entry history per axis.
#include "kn_shaper.h"

#include <math.h>
#include <string.h>

#include "kn_math.h"
#include "kn_planner.h"
#include "kn_spindle.h"

// Computes, per axis, a few normalized impulses (amplitude and delay in ms) from the configured
// shaper kind, frequency and damping, then during motion replaces each shaped axis's 1 ms position
// with a weighted sum of earlier positions held in a 128-slot ring. kn_motion_shaper_setup fills a
// staged table inside kn_guard and flags it. shaper_start copies that table to the live one only
// at a motion start, so the taps never change inside a move. shaper_start must run before
// shaper_step. shaper_step is then called once per slice; it hands back the from/to pair for the
// slice and reports settled once the position has stood still for history_len steps.
enum { SHAPER_NONE, SHAPER_ZV, SHAPER_ZVD, SHAPER_MZV, SHAPER_EI, SHAPER_2HUMP_EI };

// Impulses of one shaper kind at damped period t (s); returns their count.
static int impulses(int kind, double zeta, double q, double t, double *amp, double *at)
{
    // k is the amplitude ratio over half a damped period. For example, zeta 0.1 gives q ≈ 0.995
    // and k = exp(-0.1·π/0.995) ≈ 0.73.
    double k = kn_exp(-zeta * KN_PI / q);
    switch (kind) {
    case SHAPER_ZV:
        amp[0] = 1, at[0] = 0;
        amp[1] = k, at[1] = t / 2;
        return 2;
    case SHAPER_ZVD:
        amp[0] = 1, at[0] = 0;
        amp[1] = 2 * k, at[1] = t / 2;
        amp[2] = k * k, at[2] = t;
        return 3;
    case SHAPER_MZV: {
        double kp = kn_exp(-0.75 * zeta * KN_PI / q), r = 1 / kn_sqrt(2);
        amp[0] = 1 - r, at[0] = 0;
        amp[1] = (kn_sqrt(2) - 1) * kp, at[1] = 0.375 * t;
        amp[2] = (1 - r) * kp * kp, at[2] = 0.75 * t;
        return 3;
    }
    case SHAPER_EI:
        amp[0] = 0.2625, at[0] = 0;
        amp[1] = 0.475 * k, at[1] = t / 2;
        amp[2] = 0.2625 * k * k, at[2] = t;
        return 3;
    case SHAPER_2HUMP_EI: {
        double x = kn_pow((kn_sqrt(0.9975) + 1) * 0.0025, 1.0 / 3);
        double a = (3 * x * x + 2 * x + 0.0075) / (16 * x);
        amp[0] = a, at[0] = 0;
        amp[1] = (0.5 - a) * k, at[1] = t / 2;
        amp[2] = (0.5 - a) * k * k, at[2] = t;
        amp[3] = a * k * k * k, at[3] = 1.5 * t;
        return 4;
    }
    }
    return 0;
}

void kn_motion_shaper_setup(kn_kernel *k)
{
    kn_guard(k, 1);
    kn_shaper_table *st = &k->mo.shaper.staged;
    memset(st, 0, sizeof *st);
    double last_ms = 0, mean = 0;
    for (int i = 0; i < k->axes; i++) {
        int kind = k->set.shaper[i];
        double f = k->set.shaper_freq[i], zeta = k->set.shaper_damping[i];
        // Skips axes with no or unknown kind, a frequency that is zero, negative or NaN (the
        // negated test also rejects NaN), or damping outside [0, 1), where q would be zero or
        // undefined.
        if (kind == SHAPER_NONE || kind > SHAPER_2HUMP_EI || !(f > 0) || zeta < 0 || zeta >= 1) continue;
        double q = kn_sqrt(1 - zeta * zeta);
        double amp[4], at[4];
        // The damped period is t = 1/(f·q). For example, 40 Hz at zeta 0.1 gives t ≈ 25.1 ms, so
        // ZV places its second impulse at ≈ 12.6 ms.
        int n = impulses(kind, zeta, q, 1 / (f * q), amp, at);
        double sum = 0;
        for (int j = 0; j < n; j++) sum += amp[j];
        // shaper_step reads slots whole and whole+1 back, so a last delay of at most 126 ms keeps
        // both inside the 128 slots. A ZV at 3 Hz (last impulse ≈ 167 ms) leaves that axis
        // unshaped.
        if (at[n - 1] * 1000 > 126) continue;   // the history must cover the last impulse
        double axis_mean = 0;
        for (int j = 0; j < n; j++) {
            // Normalizing the amplitudes to sum to 1 makes a position held still come out
            // unchanged.
            st->amp[i][j] = amp[j] / sum;
            st->time_ms[i][j] = at[j] * 1000;
            // Amplitude-weighted mean delay in seconds, i.e. the average lag this axis's shaping
            // adds.
            axis_mean += st->amp[i][j] * at[j];
        }
        st->impulses[i] = (uint8_t)n;
        last_ms = kn_max(last_ms, at[n - 1] * 1000);
        mean = kn_max(mean, axis_mean);
    }
    // Counts the steady steps needed before every tap reads the same position: the ceiling of the
    // longest delay in ms plus one. It is 0 when no axis is shaped.
    st->history_len = last_ms > 0 ? (uint16_t)(ceil(last_ms) + 1) : 0;
    // The largest per-axis mean lag, converted to port clock ticks and rounded.
    st->delay = (uint32_t)(k->port->clock * mean + 0.5);
    k->mo.shaper.staged_pending = 1;
    kn_guard(k, 0);
}

namespace kn_mo {

bool shaper_start(kn_kernel *k)
{
    kn_shaper *sh = &k->mo.shaper;
    // A staged table is adopted only here, between moves.
    if (sh->staged_pending) {
        sh->live = sh->staged;
        sh->staged_pending = 0;
    }
    bool any = false;
    for (int i = 0; i < k->axes; i++)
        if (sh->live.impulses[i]) any = true;
    const kn_block *b = &k->mo.blocks[k->mo.tail];
    // Not run for host or sync blocks, in laser mode, or with no shaped axis. The false return
    // leaves the caller on unshaped positions.
    sh->running = any && !(b->flags & (KN_MF_HOST | KN_MF_SYNC)) && !kn_laser(k);
    if (!sh->running) return false;
    // Every slot starts at the current position, so taps reaching back before the start read the
    // start point.
    for (int j = 0; j < 128; j++) memcpy(sh->history[j], k->mo.pos, sizeof sh->history[j]);
    sh->write = 0;
    sh->settle = 0;
    memcpy(sh->last, k->mo.pos, sizeof sh->last);
    return true;
}

bool shaper_step(kn_kernel *k, int64_t *from, int64_t *to)
{
    kn_shaper *sh = &k->mo.shaper;
    const int64_t *pos = k->mo.pos;
    // The next slot after write, wrapping from 127 to 0.
    uint16_t now = (uint16_t)((sh->write + 1) % 128);
    // settle counts consecutive slices whose position equals the previous one, saturating at
    // 65535.
    if (memcmp(pos, sh->history[sh->write], sizeof sh->history[0]) == 0) {
        if (sh->settle < 65535) sh->settle++;
    } else {
        sh->settle = 0;
    }
    memcpy(sh->history[now], pos, sizeof sh->history[now]);
    sh->write = now;

    int64_t shaped[KN_AXES_MAX];
    memcpy(shaped, pos, sizeof shaped);
    for (int i = 0; i < k->axes; i++) {
        int n = sh->live.impulses[i];
        // Halted axes pass through unshaped.
        if (!n || (k->mo.halted & (1u << i))) continue;
        double sum = 0;
        for (int j = 0; j < n; j++) {
            double t = sh->live.time_ms[i][j];
            int whole = (int)t;
            double frac = t - whole;
            // +256 keeps the index non-negative before the modulo, since now - whole - 1 can reach
            // -127. For example, t = 12.6 mixes 0.4 of the position 12 ms back with 0.6 of the one
            // 13 ms back.
            double e0 = (double)sh->history[(now - whole + 256) % 128][i];
            double e1 = (double)sh->history[(now - whole - 1 + 256) % 128][i];
            sum += sh->live.amp[i][j] * (e0 + (e1 - e0) * frac);
        }
        shaped[i] = llround(sum);
    }
    // from is the previous shaped output, so consecutive slices join without a gap.
    memcpy(from, sh->last, sizeof sh->last);
    memcpy(to, shaped, sizeof shaped);
    memcpy(sh->last, shaped, sizeof sh->last);
    // Settled once the position has been unchanged for at least history_len slices, so every tap
    // reads the same value.
    return sh->live.history_len <= sh->settle;
}

} // namespace kn_mo
