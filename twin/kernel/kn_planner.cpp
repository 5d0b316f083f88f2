// Planner blocks and the block ring. The foreground fills the block at the head and commits it;
// the motion tick consumes blocks at the tail. Commit writes the whole block first and moves
// the head only after a full barrier, so the tick never sees half a block.
#include "kn_planner.h"

#include <math.h>
#include <string.h>

#include "kn_aux.h"
#include "kn_math.h"

namespace kn_mo {

double steps_per_mm(const kn_kernel *k, int axis) { return k->set.steps_per_mm[axis]; }

// Multiplies in single precision, so large positions lose resolution before rounding; the clamp
// keeps the rounded count inside int32_t. For example, 10 mm at 800 steps/mm gives 8000 steps.
int32_t to_steps(const kn_kernel *k, int axis, double mm)
{
    float p = (float)mm * k->set.steps_per_mm[axis];
    if (p > 2130706432.0f) p = 2130706432.0f;
    if (p < -2130706432.0f) p = -2130706432.0f;
    return (int32_t)lroundf(p);
}

// Each configured rate in mm/min is capped by the step pulse. With a 10 us pulse and 80 steps/mm,
// the cap is 60000000 / (12 * 80) = 62500 mm/min. An axis with no positive steps/mm keeps its
// configured rate.
void axis_rates(const kn_kernel *k, double *out)
{
    for (int i = 0; i < KN_AXES_MAX; i++) {
        double rate = k->set.max_rate[i];
        double spm = k->set.steps_per_mm[i];
        if (spm > 0) {
            // one step may never come faster than the pulse plus 2 us
            double cap = 60000000.0 / (((double)k->set.step_pulse_us + 2) * spm);
            if (rate > cap) rate = cap;
        }
        out[i] = rate;
    }
}

void accels(const kn_kernel *k, double *out)
{
    for (int i = 0; i < KN_AXES_MAX; i++) out[i] = k->set.accel[i];
}

// Takes the smallest |limit * scale / dir| over axes that move, so the tightest axis sets the path
// limit. For dir (0.6, 0.8) with limits 1000 and 500, that is min(1666.7, 625) = 625. A direction
// with no moving axis gives KN_FAR.
double limit_by_axes(const kn_kernel *k, const double *dir, const double *limits, double scale)
{
    double best = KN_FAR;
    for (int i = 0; i < k->axes; i++) {
        if (dir[i] == 0) continue;
        double v = fabs(limits[i] * scale / dir[i]);
        if (v < best) best = v;
    }
    return best;
}

// Derives the corner speed from the junction deviation. For a 90° corner c = 0, so s = 0.7071 and
// s/(1-s) = 2.414; a deviation of 0.01 and accel 1000 give sqrt(24.14) = 4.91.
double junction_for(const kn_kernel *k, double c, double accel)
{
    if (c > 0.999999) return 0;
    if (c < -0.999999) return KN_FAR;
    double s = kn_sqrt((1 - c) / 2);
    return kn_sqrt(k->set.junction_deviation * accel * s / (1 - s));
}

double junction(const kn_kernel *k, const double *p, const double *n)
{
    double c = 0;
    // c is the negated dot product. A straight continuation gives -1, which means no limit, and a
    // full reversal gives 1, which forces a stop.
    for (int i = 0; i < k->axes; i++) c -= p[i] * n[i];
    if (c > 0.999999) return 0;
    if (c < -0.999999) return KN_FAR;
    double j[KN_AXES_MAX] = {}, len = 0;
    // The corner's acceleration points along next minus previous direction, so the per-axis
    // accelerations are limited along that unit vector.
    for (int i = 0; i < k->axes; i++) {
        j[i] = n[i] - p[i];
        len += j[i] * j[i];
    }
    len = kn_sqrt(len);
    for (int i = 0; i < k->axes; i++) j[i] /= len;
    double acc[KN_AXES_MAX];
    accels(k, acc);
    return junction_for(k, c, limit_by_axes(k, j, acc, 1));
}

// Rapids scale with the rapid override. Feeds take the override unless the block is exempt or from
// the host, and are then clamped to max_speed. For example, prog 30, max 20 and a 150% override
// give min(30, 20) * 1.5 = 30, clamped to 20. The result never drops below 1/60.
double nominal_free(const kn_kernel *k, const kn_block *b)
{
    double v;
    if (b->flags & KN_MF_RAPID) {
        v = b->max_speed * k->ov_rapid / 100.0;
    } else {
        v = b->prog_speed;
        if (k->ov_feed != 100 && !(b->flags & (KN_MF_NO_FEED_OV | KN_MF_HOST)))
            v = kn_min(b->prog_speed, b->max_speed) * k->ov_feed / 100.0;
        if (v > b->max_speed) v = b->max_speed;
    }
    return v < 1.0 / 60 ? 1.0 / 60 : v;
}

// Writes into the head slot without advancing head, so until commit a second call reuses and
// clears the same slot.
kn_block *new_block(kn_kernel *k, const kn_line_data *ld)
{
    kn_block *b = &k->mo.blocks[k->mo.head];
    memset(b, 0, sizeof *b);
    b->flags = ld->flags;
    b->line_number = ld->line_number;
    b->tag = ld->tag;
    b->css_speed = ld->css_speed;
    b->css_max = ld->css_max;
    b->css_origin = ld->css_origin;
    b->css_axis = ld->css_axis;
    b->blend_tol = ld->blend_tol;
    b->laser_mode = ld->laser_mode;
    b->spindle_speed = ld->spindle_speed;
    b->pitch = ld->pitch;
    b->reverse_at_end = ld->reverse_at_end;
    b->continue_thread = ld->continue_thread;
    return b;
}

static void tell_planned(kn_kernel *k, const kn_block *b)
{
    // Without a port or a planned callback nothing is reported.
    if (!k->port || !k->port->planned) return;
    kn_planned_info info;
    memset(&info, 0, sizeof info);
    info.tag = b->tag;
    info.rapid = b->flags & KN_MF_RAPID;
    info.curved = b->kind != 0;
    info.flag4 = (b->flags & KN_MF_HOST) ? 1 : 0;
    info.length = b->length;
    memcpy(info.entry_dir, b->entry_dir, sizeof info.entry_dir);
    info.prog_speed = b->prog_speed;
    info.max_speed = b->max_speed;
    double rates[KN_AXES_MAX];
    axis_rates(k, rates);
    info.axis_rate_speed = limit_by_axes(k, b->entry_dir, rates, 1.0 / 60);
    info.accel = b->accel;
    info.junction_speed = b->junction_speed;
    k->port->planned(k->port->user, &info);
}

void commit(kn_kernel *k, kn_block *b, const kn_line_data *ld, double cap)
{
    kn_motion *mo = &k->mo;
    // Queued aux events ride on this block, unless it is a system or host move.
    if (k->aux.queue_count && !(ld->flags & (KN_MF_SYSTEM | KN_MF_HOST)))
        kn_aux_take(&k->aux, b, ld->aux_event);

    // A block blends with the previous one only if motion is queued or running, it is neither host
    // nor sync, and the previous block did not end at rest. Otherwise it starts from zero.
    bool joined = (mo->head != mo->tail || mo->moving) && !(b->flags & (KN_MF_HOST | KN_MF_SYNC)) &&
                  !mo->from_rest;
    b->junction_speed = joined ? kn_min(junction(k, mo->last_exit_dir, b->entry_dir), cap) : 0;

    memcpy(mo->plan_pos, b->target_steps, sizeof mo->plan_pos);
    memcpy(mo->last_exit_dir, b->exit_dir, sizeof mo->last_exit_dir);
    // Stop and sync blocks make the following block start from rest.
    mo->from_rest = (b->flags & (KN_MF_STOP | KN_MF_SYNC)) ? 1 : 0;

    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    mo->committed++;
    __atomic_store_n(&mo->head, kn_slot_next(mo->head), __ATOMIC_RELEASE);
    // Set after head moves, so any replan sees the new block.
    mo->replan = 1;
    tell_planned(k, b);
}

} // namespace kn_mo

int kn_motion_free(const kn_kernel *k) { return KN_BLOCK_CAPACITY - kn_motion_count(k); }

bool kn_motion_queued(const kn_kernel *k) { return k->mo.head != k->mo.tail; }

// With nothing queued this falls back to the parser's line number; otherwise it returns the line
// of the tail block.
uint32_t kn_motion_line_number(const kn_kernel *k)
{
    if (!kn_motion_queued(k)) return (uint32_t)k->gc.line_number;
    return k->mo.blocks[k->mo.tail].line_number;
}

const float *kn_motion_target(const kn_kernel *k)
{
    return kn_motion_queued(k) ? k->mo.blocks[k->mo.tail].target_mm : nullptr;
}

// Gives the fastest rate along from→to that the per-axis rate caps allow, or KN_FAR when the
// points coincide.
double kn_motion_rate_along(const kn_kernel *k, const double *from, const double *to)
{
    double dir[KN_AXES_MAX] = {}, len = 0;
    for (int i = 0; i < k->axes; i++) {
        dir[i] = to[i] - from[i];
        len += dir[i] * dir[i];
    }
    if (len <= 0) return KN_FAR;
    len = kn_sqrt(len);
    for (int i = 0; i < k->axes; i++) dir[i] /= len;
    double rates[KN_AXES_MAX];
    kn_mo::axis_rates(k, rates);
    return kn_mo::limit_by_axes(k, dir, rates, 1);
}

void kn_motion_replan(kn_kernel *k)
{
    k->mo.full_replan = 1;
    k->mo.replan = 1;
}
