// Weak stand-ins for kernel operations whose modules are not built yet; see kn_pending.h.
#include "kn_pending.h"

#include "kn_view.h"

#define PENDING __attribute__((weak))

// Motion is produced by the planner's tick; without it nothing moves.
PENDING void kn_motion_tick(kn_kernel *) {}

static int64_t step_index(int64_t x) { return (x + 32768) >> 16; }

// The steps of one axis in a slice: a step wherever the interpolated position crosses a
// half-step boundary, in integers so that no error accumulates.
PENDING int kn_slice_steps(const kn_slice *s, int axis, kn_step_fn fn, void *user)
{
    int64_t a = s->from[axis], b = s->to[axis];
    int64_t p = step_index(a), q = step_index(b);
    if (p == q) return 0;
    int64_t B = s->length, n, c, D;
    int dir;
    if (q > p) {
        n = q - p, dir = 1, c = ((p * 65536 + 32768) - a) * B, D = b - a;
    } else {
        n = p - q, dir = -1, c = (a - (p * 65536 - 32768)) * B, D = a - b;
    }
    int64_t stride = B * 65536;
    int64_t quot = c / D, rem = c % D;
    int64_t sq = stride / D, sr = stride % D;
    for (int64_t k = 0; k < n; k++) {
        fn(user, s->start + (uint64_t)quot, axis, dir);
        quot += sq;
        rem += sr;
        if (rem >= D) {
            rem -= D;
            quot++;
        }
    }
    return (int)n;
}

PENDING uint64_t kn_begun_at(const kn_kernel *k) { return k->mo.begun_tick; }

PENDING bool kn_motion_quiet(kn_kernel *k) { return !kn_moving(k) && k->mo.head == k->mo.tail; }

// The settings the board simulates, read from the kernel's settings block.
PENDING bool kn_setting(const kn_kernel *k, uint32_t number, double *value)
{
    const kn_settings &s = k->set;
    if (number >= 100 && number < 100 + KN_AXES_MAX) *value = s.steps_per_mm[number - 100];
    else if (number >= 110 && number < 110 + KN_AXES_MAX) *value = s.max_rate[number - 110];
    else if (number >= 120 && number < 120 + KN_AXES_MAX) *value = s.accel[number - 120];
    else {
        switch (number) {
        case 0: *value = s.step_pulse_us; break;
        case 2: *value = s.step_invert; break;
        case 3: *value = s.dir_invert; break;
        case 4: *value = s.enable_invert; break;
        case 5: *value = s.limit_invert; break;
        case 12: *value = s.arc_tolerance; break;
        case 14: *value = s.control_invert; break;
        case 15: *value = s.coolant_invert; break;
        case 29: *value = s.pulse_delay_us; break;
        case 341: *value = s.tool_change_mode; break;
        case 346: *value = s.tc_options; break;
        default: return false;
        }
    }
    return true;
}

PENDING int kn_dev_tx_take(kn_kernel *, uint8_t *, int) { return 0; }
