// Homing cycle and limit supervision. The homing job runs in the foreground one step per pass;
// the input interrupt and the step tick own the switch edges and their debouncing, and the job
// changes the fields they share (watched, debouncing, released, phase) only inside the guard.
#include "kn_home.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

#include "kn_channel.h"
#include "kn_error.h"
#include "kn_hold.h"
#include "kn_line.h"
#include "kn_ngc_exec.h"
#include "kn_planner.h"
#include "kn_probe.h"
#include "kn_proto.h"
#include "kn_report.h"
#include "kn_spindle.h"
#include "kn_state.h"
#include "kn_stop.h"
#include "kn_tick.h"
#include "kn_tool.h"
#include "kn_view.h"

// Bound on step counts in either direction: machine_position clamps to it and kn_home_in_steps
// rejects targets beyond it, so every result fits the int32_t step counters.
#define STEPS_LIMIT 2130706432.0
#define PULLOFF_SETTLE_MS 2
#define CONFIRM_MS 3           // a switch held this long is a real trigger
#define BOUNCE_MS 1            // a switch released this long was a bounce
// Size of kn_homing.cycles; add_cycle drops cycles past this count.
#define HOMING_CYCLES 9

// Bits of the homing setting k->set.homing ($22).
enum {
    HOMING_SINGLE_AXIS = 0x002, HOMING_ORIGIN_AT_SWITCH = 0x008,
    HOMING_SHARED_INPUT = 0x010, HOMING_MANUAL = 0x020
};

// A cycle runs START_DELAY, then MOVE and RUNNING for each move, then BACK or SETTLE, then
// DEBOUNCE, which leads to the next MOVE. HM_NONE is 0, so clear_state and kn_home_cancel leave
// the job in its default case, which ends it with KN_LATER.
enum { HM_NONE, HM_START_DELAY, HM_MOVE, HM_RUNNING, HM_BACK, HM_SETTLE, HM_DEBOUNCE };

static uint8_t bit(int axis) { return (uint8_t)(1u << axis); }
// A set bit in homing_dir_invert homes that axis toward minus.
static bool towards_minus(const kn_kernel *k, int axis) { return (k->set.homing_dir_invert >> axis) & 1; }

// Per-axis locate rates apply when $22 bit 0x200 is set; otherwise one rate serves every axis.
static double locate_rate(const kn_kernel *k, int axis)
{
    return kn_homing_rates_per_axis(k) ? k->set.homing_locate_axis[axis] : k->set.homing_locate_rate;
}

static double seek_rate(const kn_kernel *k, int axis)
{
    return kn_homing_rates_per_axis(k) ? k->set.homing_seek_axis[axis] : k->set.homing_seek_rate;
}

// phase is shared with the interrupt side, so it is written only inside the guard.
static void set_phase(kn_kernel *k, uint8_t phase)
{
    kn_guard(k, 1);
    k->homing.phase = phase;
    kn_guard(k, 0);
}

// Converts milliseconds to clock ticks with whole ticks per millisecond; at a clock of 1,000,000,
// 3 ms gives 3000 ticks.
static uint64_t home_ms_ticks(const kn_kernel *k, uint64_t ms) { return ms * (k->port->clock / 1000); }

// The bounce count and the envelope outlive a cycle; everything before them is the cycle's.
static void clear_state(kn_kernel *k)
{
    kn_guard(k, 1);
    // Relies on the field order of kn_homing: everything before bounces is cleared, while bounces
    // and travel_min/travel_max survive. Reordering those fields changes what a reset clears.
    memset(&k->homing, 0, offsetof(kn_homing, bounces));
    kn_guard(k, 0);
}

// Sets the step counters of the masked axes from millimetres, inside the guard because the step
// tick reads them. For example, -200 mm at 80 steps/mm gives -16000.
static void machine_position(kn_kernel *k, const double *mm, uint8_t axes)
{
    kn_guard(k, 1);
    for (int i = 0; i < k->axes; i++) {
        if (!(axes & bit(i))) continue;
        double steps = mm[i] * k->set.steps_per_mm[i];
        steps = steps > STEPS_LIMIT ? STEPS_LIMIT : steps < -STEPS_LIMIT ? -STEPS_LIMIT : steps;
        // A NaN fails steps == steps and is stored as 0.
        k->steps[i] = steps == steps ? (int32_t)llround(steps) : 0;
    }
    kn_guard(k, 0);
}

// Fills all KN_AXES_MAX slots, so callers may index any axis. Absent axes, and axes with a
// non-positive steps_per_mm, read 0.
static void position_mm(const kn_kernel *k, double *out)
{
    for (int i = 0; i < KN_AXES_MAX; i++) {
        float spm = k->set.steps_per_mm[i];
        out[i] = i < k->axes && spm > 0 ? k->steps[i] / (double)spm : 0;
    }
}

// Queues one host line that ignores the feed override toward a machine-mm target, then starts the
// cycle at once.
static void home_move(kn_kernel *k, const double *target, double feed)
{
    kn_line_data ld;
    memset(&ld, 0, sizeof ld);
    ld.flags = KN_MF_NO_FEED_OV | KN_MF_HOST;
    ld.feed = feed;
    kn_motion_line(k, target, &ld);
    kn_motion_start(k);
}

// ---------------------------------------------------------------------------------------------
// Home switches, envelope and the travel test.

uint8_t kn_home_switches(const kn_kernel *k)
{
    uint8_t second = k->port ? (uint8_t)k->port->second_switches : 0;
    uint8_t first_in = (uint8_t)k->limits, second_in = (uint8_t)(k->limits >> 8);
    uint8_t active = 0;
    for (int i = 0; i < k->axes; i++) {
        // An axis homing toward plus reads its second switch (the high byte of k->limits) when the
        // board has one for it. For example, axis 0 homing plus with bit 0 set in second_switches
        // reads bit 8 of k->limits.
        bool use_second = !towards_minus(k, i) && (second & bit(i));
        uint8_t level = use_second ? second_in : first_in;
        if ((level ^ k->set.limit_invert) & bit(i)) active |= bit(i);
    }
    return active;
}

void kn_home_envelope(kn_kernel *k)
{
    uint8_t homing = kn_homing_axes(k, nullptr);
    bool origin_at_switch = k->set.homing & HOMING_ORIGIN_AT_SWITCH;
    for (int i = 0; i < KN_AXES_MAX; i++) {
        float travel = k->set.max_travel[i];
        // The pull-off is kept as a margin only when hard limits are on and the axis takes part in
        // homing.
        float margin = (k->set.hard_limits & 1) && (homing & bit(i)) ? k->set.homing_pulloff : 0;
        float lo = 0, hi = 0;
        // Absent or unhomed axes get an envelope of 0..0.
        if (i >= k->axes || !(k->homed & bit(i))) {
        } else if (!origin_at_switch) {
            // The origin lies at the far end of the travel. With travel 300 and pull-off 1, this
            // gives -299..-1.
            lo = margin - travel;
            hi = -margin;
        } else if (towards_minus(k, i)) {
            hi = travel - margin;
        } else {
            lo = margin - travel;
        }
        k->homing.travel_min[i] = lo;
        k->homing.travel_max[i] = hi;
    }
}

bool kn_home_in_steps(const kn_kernel *k, const double *target)
{
    for (int i = 0; i < k->axes; i++) {
        double steps = target[i] * k->set.steps_per_mm[i];
        // The negated form also rejects NaN targets.
        if (!(steps >= -STEPS_LIMIT && steps <= STEPS_LIMIT)) return false;
    }
    return true;
}

// Reachable in steps, and inside the envelope of every homed axis while soft limits are on.
bool kn_home_within(kn_kernel *k, const double *target)
{
    if (!kn_home_in_steps(k, target)) return false;
    for (int i = 0; i < k->axes; i++) {
        // Axes are skipped while soft limits are off, while the axis is unhomed, or while
        // max_travel is not positive (NaN included).
        if (!k->set.soft_limits || !(k->homed & bit(i)) || !(k->set.max_travel[i] > 0)) continue;
        float t = (float)target[i];
        if (t < k->homing.travel_min[i] || t > k->homing.travel_max[i]) return false;
    }
    return true;
}

void kn_home_cancel(kn_kernel *k)
{
    kn_guard(k, 1);
    kn_homing *h = &k->homing;
    // Clearing watched and debouncing stops switch_edges and debounce from acting. Phase 0 makes
    // the job's next step end the job.
    h->axes = h->debouncing = h->released = h->phase = h->watched = 0;
    kn_guard(k, 0);
}

// ---------------------------------------------------------------------------------------------
// Interrupt side: switch edges, debouncing and hard limits.

static void switch_edges(kn_kernel *k)
{
    kn_homing *h = &k->homing;
    if (!h->watched) return;
    uint8_t on = kn_home_switches(k);
    if (h->move == 0) {
        uint8_t found = h->watched & on;
        h->watched &= (uint8_t)~found;
        if (found) kn_motion_halt(k, found);
        return;
    }
    uint64_t now = kn_now(k);
    for (int i = 0; i < k->axes; i++) {
        uint8_t b = bit(i);
        if (!(h->watched & b)) continue;
        if (on & b) {
            if (!(h->debouncing & b)) {
                h->trigger_pos[i] = k->steps[i];
                h->trigger_tick[i] = now;
                h->debouncing |= b;
            }
            // Contact again while debouncing cancels a pending release, so only an unbroken
            // BOUNCE_MS of release counts as a bounce.
            h->released &= (uint8_t)~b;
        } else if ((h->debouncing & b) && !(h->released & b)) {
            h->release_tick[i] = now;
            h->released |= b;
        }
    }
}

static void hard_limits(kn_kernel *k, uint8_t old_limits)
{
    // Only rising edges against old_limits count. Nothing is done while hard limits are off or the
    // machine is critical, in alarm or in e-stop.
    if (!(k->set.hard_limits & 1) || k->critical || k->state == KN_ALARM || k->state == KN_ESTOP) return;
    uint8_t rising = kn_limits_active(k) & (uint8_t)~old_limits;
    // During homing, the cycle's own axes are meant to reach their switches, so their edges are
    // ignored.
    if (k->state == KN_HOME) rising &= (uint8_t)~k->homing.axes;
    if (!rising) return;
    kn_motion_halt(k, kn_axes_mask(k));
    __atomic_fetch_or(&k->input_events, KN_EV_HARD_LIMIT, __ATOMIC_RELAXED);
}

void kn_home_inputs(kn_kernel *k, uint8_t old_limits)
{
    kn_probe_edge(k, kn_now(k));
    switch_edges(k);
    hard_limits(k, old_limits);
}

// Step-tick side of locating. A contact held CONFIRM_MS from trigger_tick confirms the axis; at a
// clock of 1 MHz that is 3000 ticks. A release held BOUNCE_MS counts a bounce and drops the axis
// from debouncing while it stays watched, so switch_edges records a fresh trigger on the next
// contact.
static void debounce(kn_kernel *k, uint64_t now)
{
    kn_homing *h = &k->homing;
    uint8_t on = kn_home_switches(k), confirmed = 0;
    for (int i = 0; i < k->axes; i++) {
        uint8_t b = bit(i);
        if (!(h->debouncing & b)) continue;
        if (on & b) {
            h->released &= (uint8_t)~b;
            if (now >= h->trigger_tick[i] + home_ms_ticks(k, CONFIRM_MS)) confirmed |= b;
            continue;
        }
        if (!(h->released & b)) {
            h->release_tick[i] = now;
            h->released |= b;
        }
        if (now >= h->release_tick[i] + home_ms_ticks(k, BOUNCE_MS)) {
            h->bounces++;
            h->debouncing &= (uint8_t)~b;
            h->released &= (uint8_t)~b;
        }
    }
    if (!confirmed) return;
    h->debouncing &= (uint8_t)~confirmed;
    h->watched &= (uint8_t)~confirmed;
    kn_motion_halt(k, confirmed);
    for (int i = 0; i < k->axes; i++)
        if (confirmed & bit(i)) h->overshoot[i] = k->steps[i] - h->trigger_pos[i];
}

void kn_probe_tick(kn_kernel *k, uint64_t now)
{
    kn_probe_confirm(k, now);
    if (k->homing.debouncing) debounce(k, now);
}

// ---------------------------------------------------------------------------------------------
// The homing job.

enum { STEP_WAIT, STEP_AGAIN, STEP_DONE };

// Acquire load of a byte that the interrupt side writes.
static uint8_t shared_load(const uint8_t *field) { return __atomic_load_n(field, __ATOMIC_ACQUIRE); }

static void begin_cycle(kn_kernel *k)
{
    kn_homing *h = &k->homing;
    kn_guard(k, 1);
    h->axes = h->cycles[h->next_cycle++];
    h->move = 0;
    // Move 0 seeks, odd moves pull off, and even moves from 2 on locate. With 1 pass there are 4
    // moves: seek, pull-off, locate, pull-off.
    h->moves = (uint16_t)(2 * k->set.homing_passes + 2);
    h->phase = HM_MOVE;
    kn_guard(k, 0);
}

// Distances and rates of the current move per cycle axis; approaches are stretched so that every
// axis arrives at the same time at its own rate. Returns the feed along the path.
static double move_plan(kn_kernel *k, double *dist)
{
    kn_homing *h = &k->homing;
    bool pulloff = h->move & 1, locate = h->move && !pulloff;
    double rate[KN_AXES_MAX] = {}, time = 0, feed = 0;
    for (int i = 0; i < k->axes; i++) {
        if (!(h->axes & bit(i))) continue;
        // A seek runs 1.5 times the travel so that it reaches the switch from anywhere; a locate
        // runs 10 times the pull-off.
        double d = h->move == 0 ? 1.5 * k->set.max_travel[i]
                 : pulloff      ? k->set.homing_pulloff
                                : 10.0 * k->set.homing_pulloff;
        rate[i] = locate ? locate_rate(k, i) : seek_rate(k, i);
        // Approaches head toward the switch and pull-offs away from it. For example, a
        // minus-homing axis gets a negative seek and a positive pull-off.
        dist[i] = pulloff == towards_minus(k, i) ? d : -d;
        if (rate[i] > 0 && fabs(d) / rate[i] > time) time = fabs(d) / rate[i];
        feed += rate[i] * rate[i];
    }
    // Approach distances are stretched to rate times the longest time. With X at 450 and rate 500
    // (0.9) and Y at 300 and rate 1000 (0.3), Y becomes 900. The root-sum-square feed then moves
    // each axis at its own rate.
    if (!pulloff)
        for (int i = 0; i < k->axes; i++)
            if (h->axes & bit(i)) dist[i] = dist[i] < 0 ? -rate[i] * time : rate[i] * time;
    return sqrt(feed);
}

static void start_move(kn_kernel *k)
{
    kn_homing *h = &k->homing;
    double zero[KN_AXES_MAX] = {};
    // The cycle axes start each move from 0, so the planned distances stay far inside STEPS_LIMIT.
    // The target is built from the counters after this reset.
    machine_position(k, zero, h->axes);
    kn_motion_abort(k);

    double target[KN_AXES_MAX], dist[KN_AXES_MAX] = {};
    position_mm(k, target);
    double feed = move_plan(k, dist);
    for (int i = 0; i < k->axes; i++) {
        target[i] += dist[i];
        if (h->axes & bit(i)) h->overshoot[i] = 0;
    }
    home_move(k, target, feed);

    kn_guard(k, 1);
    h->debouncing = 0;
    h->watched = 0;
    // Only approaches watch switches. Axes already on their switch are halted at once and left
    // unwatched, so their overshoot stays 0.
    if (!(h->move & 1)) {
        uint8_t already = kn_home_switches(k) & h->axes;
        h->watched = h->axes & (uint8_t)~already;
        if (already) kn_motion_halt(k, already);
    }
    h->phase = HM_RUNNING;
    kn_guard(k, 0);
}

// Stops watching and all motion, then waits homing_debounce_ms ($26) before the next move.
static void pass_end(kn_kernel *k)
{
    kn_homing *h = &k->homing;
    kn_guard(k, 1);
    h->watched = h->debouncing = 0;
    kn_guard(k, 0);
    kn_motion_abort(k);
    h->deadline = kn_now(k) + home_ms_ticks(k, k->set.homing_debounce_ms);
    set_phase(k, HM_DEBOUNCE);
}

// Clears the cycle, raises the given alarm and ends the job with KN_LATER.
static int home_fail(kn_kernel *k, kn_job *job, uint32_t alarm)
{
    clear_state(k);
    kn_proto_fail(k, alarm);
    job->result = KN_LATER;
    return STEP_DONE;
}

// Every switch of a locate was confirmed: back by each axis's overshoot to its trigger point.
static void located(kn_kernel *k)
{
    kn_homing *h = &k->homing;
    kn_motion_abort(k);
    double target[KN_AXES_MAX], rate = 0;
    position_mm(k, target);
    bool moves = false;
    for (int i = 0; i < k->axes; i++) {
        // Axes with no overshoot stay put. If none moves, the back-off is skipped. The back-off
        // feed is the highest locate rate among the moving axes.
        if (!(h->axes & bit(i)) || !h->overshoot[i]) continue;
        target[i] = (k->steps[i] - h->overshoot[i]) / (double)k->set.steps_per_mm[i];
        if (locate_rate(k, i) > rate) rate = locate_rate(k, i);
        moves = true;
    }
    if (!moves) {
        pass_end(k);
        return;
    }
    home_move(k, target, rate);
    set_phase(k, HM_BACK);
}

static int running(kn_kernel *k, kn_job *job)
{
    kn_homing *h = &k->homing;
    if (h->move & 1) {
        // A pull-off has finished when motion is idle. The switches are checked only after
        // PULLOFF_SETTLE_MS.
        if (!kn_motion_idle(k)) return STEP_WAIT;
        h->deadline = kn_now(k) + home_ms_ticks(k, PULLOFF_SETTLE_MS);
        set_phase(k, HM_SETTLE);
        return STEP_AGAIN;
    }
    // An axis still watched while motion is idle and nothing is debouncing never met its switch.
    // While an axis is still debouncing, the job waits for the confirm or the bounce.
    if (shared_load(&h->watched)) {
        if (!kn_motion_idle(k) || shared_load(&h->debouncing)) return STEP_WAIT;
        return home_fail(k, job, KN_A_HOMING_NO_SWITCH);
    }
    if (h->move == 0)
        pass_end(k);
    else
        located(k);
    return STEP_AGAIN;
}

static void cycle_complete(kn_kernel *k)
{
    kn_homing *h = &k->homing;
    double home[KN_AXES_MAX] = {};
    for (int i = 0; i < k->axes; i++) {
        if (!(h->axes & bit(i))) continue;
        // With travel 300 and pull-off 2, a minus-homing axis is set to -298 and a plus-homing
        // axis to -2.
        if (k->set.homing & HOMING_ORIGIN_AT_SWITCH)
            home[i] = 0;
        else if (towards_minus(k, i))
            home[i] = k->set.homing_pulloff - k->set.max_travel[i];
        else
            home[i] = -k->set.homing_pulloff;
        k->home_pos[i] = home[i];
    }
    machine_position(k, home, h->axes);
    k->homed |= h->axes;
    kn_motion_abort(k);
}

static void all_done(kn_kernel *k, kn_job *job)
{
    kn_homing *h = &k->homing;
    uint8_t cycled = 0;
    // Every axis of every cycle is reported to the tool module, not only those of the last cycle.
    for (int i = 0; i < h->cycle_count; i++) cycled |= h->cycles[i];
    kn_tool_homed(k, cycled);
    kn_trace(k, KN_TR_HOMING, k->homed, 0, 0);
    clear_state(k);
    kn_motion_abort(k);
    kn_ngc_sync_position(k);
    kn_report_add(k, 0x0020);
    kn_state_set(k, KN_IDLE);
    // With both low bits of $21 set and a limit still active, the state is already Idle but the
    // job answers KN_E_LIMIT_ACTIVE and the envelope is not recomputed.
    if ((k->set.hard_limits & 3) == 3 && kn_limits_active(k)) {
        job->result = KN_E_LIMIT_ACTIVE;
        return;
    }
    kn_home_envelope(k);
    kn_out_msg(k, KN_CH_ALL, "");
    uint8_t homing = kn_homing_axes(k, nullptr);
    // Once every homing axis is homed, the startup lines run and answer for the job.
    if ((k->homed & homing) == homing) {
        kn_proto_startup_lines(k, job->out_ch + 1, 0);
        job->result = KN_LATER;
        return;
    }
    if (kn_homing_required(k)) {
        kn_state_set(k, KN_ALARM);
        k->alarm = KN_A_HOMING_REQUIRED;
    }
    job->result = 0;
}

static bool due(const kn_kernel *k) { return kn_now(k) >= k->homing.deadline; }

// STEP_WAIT yields until the next pass, STEP_AGAIN runs the next phase now, and STEP_DONE ends the
// job.
static int home_step(kn_kernel *k, kn_job *job)
{
    kn_homing *h = &k->homing;
    switch (h->phase) {
    case HM_START_DELAY:
        if (!due(k)) return STEP_WAIT;
        // The spindle and coolant are switched off before the first homing move.
        if (k->gc.spindle || k->gc.coolant) {
            k->gc.spindle = 0;
            k->gc.coolant = 0;
            kn_spindle_sync(k);
        }
        begin_cycle(k);
        return STEP_AGAIN;
    case HM_MOVE: start_move(k); return STEP_AGAIN;
    case HM_RUNNING: return running(k, job);
    case HM_BACK:
        if (!kn_motion_idle(k)) return STEP_WAIT;
        pass_end(k);
        return STEP_AGAIN;
    case HM_SETTLE:
        if (!due(k)) return STEP_WAIT;
        // A switch still on after the pull-off and settle time fails the cycle.
        if (kn_home_switches(k) & h->axes) return home_fail(k, job, KN_A_HOMING_PULLOFF);
        pass_end(k);
        return STEP_AGAIN;
    case HM_DEBOUNCE:
        if (!due(k)) return STEP_WAIT;
        // After the last move of a cycle, the positions are set and the next cycle starts, or
        // homing ends.
        if (++h->move < h->moves) {
            set_phase(k, HM_MOVE);
            return STEP_AGAIN;
        }
        cycle_complete(k);
        if (h->next_cycle < h->cycle_count) {
            begin_cycle(k);
            return STEP_AGAIN;
        }
        all_done(k, job);
        return STEP_DONE;
    default: job->result = KN_LATER; return STEP_DONE;
    }
}

static int job_home(kn_kernel *k, kn_job *job)
{
    // At most 32 steps run per pass, so a pass always returns; a job that is not done resumes on
    // the next pass.
    for (int i = 0; i < 32; i++) {
        int r = home_step(k, job);
        if (r != STEP_AGAIN) return r == STEP_DONE;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Start.

static void add_cycle(kn_kernel *k, uint8_t axes)
{
    kn_homing *h = &k->homing;
    int count = 0;
    bool rates_differ = false;
    for (int i = 0, first = -1; i < k->axes; i++) {
        if (!(axes & bit(i))) continue;
        count++;
        if (first < 0)
            first = i;
        else if (locate_rate(k, i) != locate_rate(k, first) || seek_rate(k, i) != seek_rate(k, first))
            rates_differ = true;
    }
    // With per-axis rates and differing rates among two or more axes, each axis gets its own cycle
    // in axis order. For example, X|Y with different seek rates becomes X, then Y. Otherwise the
    // mask stays one cycle.
    bool split = kn_homing_rates_per_axis(k) && count >= 2 && rates_differ;
    for (int i = 0; i < k->axes; i++) {
        uint8_t cycle = split ? (uint8_t)(axes & bit(i)) : axes;
        if (!cycle) continue;
        if (h->cycle_count < HOMING_CYCLES) h->cycles[h->cycle_count++] = cycle;
        if (!split) break;
    }
}

// Sets the machine position of the axes where homing would have put it, without moving.
static uint32_t manual_homing(kn_kernel *k, uint8_t axes)
{
    double home[KN_AXES_MAX] = {};
    for (int i = 0; i < k->axes; i++) {
        if (!(axes & bit(i))) continue;
        // Origin at the switch, or homing toward plus, gives 0; homing toward minus gives
        // -max_travel. No pull-off is applied here.
        bool at_zero = (k->set.homing & HOMING_ORIGIN_AT_SWITCH) || !towards_minus(k, i);
        home[i] = at_zero ? 0 : -k->set.max_travel[i];
        k->home_pos[i] = home[i];
    }
    machine_position(k, home, axes);
    k->homed |= axes;
    kn_tool_homed(k, axes);
    kn_motion_abort(k);
    kn_ngc_sync_position(k);
    kn_report_add(k, 0x0020);
    kn_home_envelope(k);
    kn_state_set(k, KN_IDLE);
    kn_out_msg(k, KN_CH_ALL, "");
    return 0;
}

static void report_to_hosts(kn_kernel *k)
{
    const kn_port *p = k->port;
    for (int ch = 0; ch < KN_CHANNELS; ch++)
        if (k->ch[ch].open && (!p->connected || p->connected(p->user, ch))) kn_report_status(k, ch, false);
}

static uint32_t homing_cycle(kn_kernel *k, int ch, uint8_t axes, uint8_t homing, uint8_t existing)
{
    kn_homing *h = &k->homing;
    // Only axis 0's rate is checked when rates are per axis. Zero, negative or NaN disables
    // homing.
    float seek = kn_homing_rates_per_axis(k) ? k->set.homing_seek_axis[0] : k->set.homing_seek_rate;
    if (!(seek > 0)) return KN_E_HOMING_DISABLED;
    // With a shared input, any active limit at the start halts the axes and raises a critical
    // hard-limit alarm.
    if ((k->set.homing & HOMING_SHARED_INPUT) && kn_limits_active(k)) {
        kn_guard(k, 1);
        kn_motion_halt(k, existing);
        kn_guard(k, 0);
        kn_proto_critical(k, KN_A_HARD_LIMIT);
        return KN_LATER;
    }
    clear_state(k);
    // "$H" builds the cycles from $44..$46 masked to existing axes and clears homed for every
    // homing axis first.
    if (!axes) {
        for (uint8_t cycle : k->set.homing_cycle)
            if (cycle & existing) add_cycle(k, cycle & existing);
        k->homed &= (uint8_t)~homing;
        h->full = 1;
    } else if (axes & existing) {
        add_cycle(k, axes & existing);
    }
    // No cycle leaves nothing to do, and the command answers 0 at once.
    if (!h->cycle_count) return 0;

    kn_state_set(k, KN_HOME);
    double delay = 0;
    // Unless bit 0x1000 of $10 is set, hosts get a status report and motion waits 0.1 s; at a
    // clock of 1 MHz that is 100000 ticks.
    if (!(k->set.status_report & 0x1000)) {
        report_to_hosts(k);
        delay = 0.1;
    }
    kn_guard(k, 1);
    h->deadline = kn_now(k) + (uint64_t)llround(delay * k->port->clock);
    h->phase = HM_START_DELAY;
    kn_guard(k, 0);
    kn_job_start(k, ch, job_home, ch, KN_LATER);
    return KN_LATER;
}

uint32_t kn_home_start(kn_kernel *k, int ch, uint8_t axes)
{
    uint16_t control = kn_control_active(k);
    // The first active condition in this order decides the error.
    if (k->alarm == KN_A_SELF_TEST) return KN_E_SELF_TEST;
    if (control & KN_CTL_ESTOP) return KN_E_ESTOP;
    if (control & KN_CTL_DOOR) return KN_E_DOOR_OPEN;
    if (control & KN_CTL_RESET) return KN_E_RESET;
    if (control & KN_CTL_MOTOR_FAULT) return KN_E_MOTOR_FAULT;

    uint8_t existing;
    uint8_t homing = kn_homing_axes(k, &existing);
    bool manual = k->set.homing & HOMING_MANUAL;
    if (homing) {
        k->limit_latch = 0;
        // In manual mode, axes that are not homing axes are set in place without moving.
        if (manual && axes && !(axes & homing)) return manual_homing(k, axes & existing);
    } else {
        // With no homing axes, a request is refused unless single-axis or manual homing is
        // enabled.
        if (!(k->set.homing & (HOMING_SINGLE_AXIS | HOMING_MANUAL))) return KN_E_HOMING_DISABLED;
        k->limit_latch = 0;
        if (manual) return manual_homing(k, axes ? axes & existing : existing);
    }
    return homing_cycle(k, ch, axes, homing, existing);
}

#undef STEPS_LIMIT
#undef PULLOFF_SETTLE_MS
#undef CONFIRM_MS
#undef BOUNCE_MS
#undef HOMING_CYCLES
