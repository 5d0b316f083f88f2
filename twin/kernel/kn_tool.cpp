// Tool change and tool length measurement. M6 starts a state machine the protocol polls once a
// pass: moves to the change position, the wait for the operator in state Tool, the probing at
// the tool setter or touch plate (a fast touch, a pull-off and a slow touch), the way back and
// the spindle restart. Everything runs in the foreground; the probe edge itself is the probe
// module's. Moves are queued from the planner's end position, so a phase may queue several.
#include "kn_tool.h"

#include <string.h>

#include "kn_channel.h"
#include "kn_error.h"
#include "kn_hold.h"
#include "kn_home.h"
#include "kn_line.h"
#include "kn_ngc_exec.h"
#include "kn_ngc_modal.h"
#include "kn_planner.h"
#include "kn_probe.h"
#include "kn_report.h"
#include "kn_spindle.h"
#include "kn_state.h"
#include "kn_stop.h"
#include "kn_tick.h"
#include "kn_view.h"

// Tool change modes ($341).
enum { MODE_NORMAL = 0, MODE_MANUAL = 1, MODE_MANUAL_G59_3 = 2, MODE_AUTO_G59_3 = 3 };

// Tool change options ($346).
enum { OPT_RESTORE = 0x01, OPT_AT_G30 = 0x02, OPT_FAST_PULLOFF = 0x04 };

// Phases.
enum {
    // The usual order is MOVING, WAITING, then TO_SETTER, SEEK, PULLOFF and LOCATE for a
    // measurement, then BACK, RESTART and RESTORE_Z. $TPW runs SEEK, LOCATE and RETRACT and
    // returns to WAITING. kn_tool_cancel turns the probe off for every phase from PH_TO_SETTER on,
    // so this order matters.
    PH_NONE, PH_MOVING, PH_WAITING, PH_TO_SETTER, PH_SEEK, PH_PULLOFF, PH_LOCATE, PH_RETRACT,
    PH_BACK, PH_RESTART, PH_RESTORE_Z
};

// Trace kind 12 events.
enum { TR_BEGIN = 1, TR_MEASURED = 2, TR_DONE = 3, TR_CANCEL = 4 };

// These macros are undefined at the end of the file so they stay local to it.
#define REF_EXISTS 0x04
#define RP_TLR 0x80            // report bit: the reference changed
#define PROBE_FREE 0
#define PROBE_CONTACT 1
#define PULLOFF_MM 2.0
#define TPW_RETRACT_MM 4.0
#define SETTER_REACH_MM 5.0
#define G59_3 8
#define XYZ 0x07
#define Z_AXIS 0x04

static const char *const MSG_TPW_FIRST = "Warning: Perform a probe with $TPW first!";

// ---------------------------------------------------------------------------------------------
// Small helpers

static uint8_t mode(const kn_kernel *k) { return k->set.tool_change_mode; }
static bool homed(const kn_kernel *k, uint8_t axes) { return (k->homed & axes) == axes; }
// Phases driven by motion wait until the queue is empty and any probe trigger has been handled, so
// they never read a stale contact.
static bool settled(kn_kernel *k) { return kn_motion_idle(k) && !k->probe.trigger_pending; }
static void message(kn_kernel *k, const char *text) { kn_out_msg(k, KN_CH_ALL, text); }

// Where the planner's queue ends, in mm.
static void planned_mm(const kn_kernel *k, double *pos)
{
    // Axes that are not configured, or that have zero steps per mm, read 0.
    for (int i = 0; i < KN_AXES_MAX; i++) {
        float spm = k->set.steps_per_mm[i];
        pos[i] = i < k->axes && spm > 0 ? k->mo.plan_pos[i] / (double)spm : 0;
    }
}

// The comparison is in whole steps, so a target within rounding counts as reached. Callers use
// this to skip moves that would be redundant.
static bool at(const kn_kernel *k, int axis, double mm) { return kn_mo::to_steps(k, axis, mm) == k->mo.plan_pos[axis]; }

// Z's home position; 0 until homing set it.
static double change_height(const kn_kernel *k) { return k->home_pos[2]; }

static void request_status(kn_kernel *k, int ch)
{
    // The OR keeps any other request bits already set on the channel.
    __atomic_fetch_or(&k->ch[ch].requests, KN_RQ_STATUS, __ATOMIC_RELAXED);
}

// A move at rapid (rate 0) or at a feed in mm/min; outside the soft limits it cancels the
// change and raises the soft-limit stop.
static void queue(kn_kernel *k, const double *target, double rate)
{
    // After a cancel the phase is PH_NONE, so the second leg of go_to is dropped too. Leaving the
    // soft limits cancels the whole change before the stop is raised.
    if (k->critical || k->tc.phase == PH_NONE) return;
    if (!kn_home_within(k, target)) {
        kn_tool_cancel(k);
        kn_proto_soft_limit(k);
        return;
    }
    kn_line_data ld;
    memset(&ld, 0, sizeof ld);
    ld.flags = rate > 0 ? KN_MF_HOST : KN_MF_HOST | KN_MF_RAPID;
    ld.feed = rate;
    kn_motion_line(k, target, &ld);
    kn_motion_start(k);
    // motion_started makes tool_poll_work ask the channel for a status report.
    k->tc.motion_started = 1;
}

static void move_z(kn_kernel *k, double z, double rate)
{
    double pos[KN_AXES_MAX];
    planned_mm(k, pos);
    pos[2] = z;
    queue(k, pos, rate);
}

static void raise_z(kn_kernel *k)
{
    if (!at(k, 2, change_height(k))) move_z(k, change_height(k), 0);
}

// X and Y first, then Z, at rapid.
static void go_to(kn_kernel *k, const double *place)
{
    // Two moves are queued: the second starts from the first one's target, so X and Y arrive
    // before Z moves.
    double pos[KN_AXES_MAX];
    planned_mm(k, pos);
    pos[0] = place[0];
    pos[1] = place[1];
    queue(k, pos, 0);
    pos[2] = place[2];
    queue(k, pos, 0);
}

// Z less the probing distance, but not below the soft-limit minimum of a homed Z.
static double probe_depth(const kn_kernel *k)
{
    double pos[KN_AXES_MAX];
    planned_mm(k, pos);
    // For example, with Z planned at -5 and a distance of 30, the target is -35. It is clamped to
    // travel_min, say -30, only when Z is homed and max_travel is set.
    double z = pos[2] - k->set.tc_probe_distance;
    if (homed(k, Z_AXIS) && k->set.max_travel[2] > 0 && z < k->homing.travel_min[2]) z = k->homing.travel_min[2];
    return z;
}

// ---------------------------------------------------------------------------------------------
// Probing and measuring

// A probing move along Z that ends when the probe leaves state `from`; false (alarm 4 raised)
// when the probe is not in that state now.
static bool probe_start(kn_kernel *k, int from, double z, double rate)
{
    // Probing from the free state needs the probe inactive now, and probing from contact needs it
    // active. The probe fields are set under the guard because the probe edge is handled outside
    // this foreground code.
    if (kn_probe_active(k) != (from == PROBE_CONTACT)) {
        kn_proto_alarm_stop(k, KN_A_PROBE_START);
        return false;
    }
    kn_probe *p = &k->probe;
    kn_guard(k, 1);
    p->contact = p->trigger_pending = p->released = 0;
    p->start_state = (uint8_t)from;
    p->no_error = 0;
    p->on = 1;
    kn_guard(k, 0);
    move_z(k, z, rate);
    return true;
}

static bool probe_done(kn_kernel *k, double *z)
{
    bool contact = kn_probe_finish(k, z);
    if (k->set.status_report & 0x80) kn_report_probe(k, KN_CH_ALL);
    return contact;
}

static void probe_failed(kn_kernel *k)
{
    // Outside $TPW a missed contact is an alarm. During $TPW the phase goes back to WAITING with
    // tpw_running still set, so kn_tool_tpw_job ends the command with an error and the operator
    // may retry.
    if (!k->tc.tpw_running) {
        kn_proto_alarm_stop(k, KN_A_PROBE_NO_CONTACT);
        return;
    }
    k->tc.phase = PH_WAITING;
    message(k, "Probe failed, try again.");
}

// The tool's length against the reference, or the reference itself when there is none yet.
static void measured(kn_kernel *k)
{
    kn_tool_ref *ref = &k->tool_ref;
    const int32_t *trigger = k->probe.trigger;
    double offset = 0;
    // With a reference, the offset is (trigger Z - reference Z) / spm. For example, 4000 and 3200
    // steps at 400 steps/mm give a 2 mm G43.1 offset, and it is reported only when it differs.
    // Without a reference, this touch becomes the reference instead.
    if (ref->flags & REF_EXISTS) {
        float spm = k->set.steps_per_mm[2];
        offset = spm > 0 ? ((double)trigger[2] - ref->steps[2]) / spm : 0;
        k->gc.tlo_mode = 2;   // G43.1
        if (k->gc.tlo[2] != offset) {
            k->gc.tlo[2] = offset;
            kn_report_add(k, KN_RP_WCO);
        }
    } else {
        memcpy(ref->steps, trigger, sizeof ref->steps);
        ref->flags |= REF_EXISTS;
        kn_report_add(k, RP_TLR);
        message(k, "Reference tool length offset established");
    }
    kn_trace(k, KN_TR_TOOL, TR_MEASURED, (int32_t)k->tc.new_tool, kn_trace_um(offset));
}

// ---------------------------------------------------------------------------------------------
// Way back, restart and end

static void back_start(kn_kernel *k)
{
    const kn_tool_change *tc = &k->tc;
    // Z goes back up first. With OPT_RESTORE, X and Y also return to where the change began,
    // unless they are already there. PH_BACK then waits for these moves to finish before
    // restarting.
    k->tc.phase = PH_BACK;
    raise_z(k);
    if (!(k->set.tc_options & OPT_RESTORE) || (at(k, 0, tc->position[0]) && at(k, 1, tc->position[1])))
        return;
    double pos[KN_AXES_MAX];
    planned_mm(k, pos);
    pos[0] = tc->position[0];
    pos[1] = tc->position[1];
    queue(k, pos, 0);
}

static void restart(kn_kernel *k)
{
    kn_tool_change *tc = &k->tc;
    tc->phase = PH_RESTART;
    tc->restart_deadline = kn_now(k);
    float delay = k->set.coolant_on_delay;
    // The coolant delay is in seconds and is converted to board ticks. It only applies when
    // coolant is on.
    if (k->gc.coolant && delay > 0) tc->restart_deadline += (uint64_t)((double)delay * k->port->clock);
    kn_spindle_hold_tool(k, false);
    if (k->gc.spindle && !kn_laser(k)) kn_spindle_wait(k, 2, k->set.spindle_on_delay);
}

// False while the set-aside lines do not fit back into the receive ring yet.
static bool done(kn_kernel *k)
{
    kn_tool_change *tc = &k->tc;
    int ch = tc->channel;
    if (tc->set_aside) {
        // If the lines set aside do not fit back into the receive ring, nothing changes and the
        // phase stays the same, so the next poll tries again.
        if (!kn_rx_put_back(k, ch, tc->aside, tc->aside_tags, tc->aside_count)) return false;
        k->ch[ch].last_term = tc->aside_term;
    }
    k->tool_change_pending = 0;
    tc->phase = PH_NONE;
    // The new tool only becomes current here at the end. A cancel earlier leaves the old tool in
    // place.
    k->gc.current_tool = k->gc.selected_tool = (int32_t)tc->new_tool;
    kn_trace(k, KN_TR_TOOL, TR_DONE, (int32_t)tc->new_tool, 0);
    kn_ngc_sync_position(k);
    kn_report_add(k, KN_RP_TOOL);
    tc->set_aside = 0;
    tc->aside_count = 0;
    kn_state_set(k, KN_IDLE);
    if (tc->message_shown) message(k, "");
    request_status(k, ch);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The phases

static bool waiting(kn_kernel *k)
{
    kn_tool_change *tc = &k->tc;
    if (!tc->cycle_start) return false;
    // Without an ack no lines were set aside, so cycle start goes straight to the restart with no
    // moves back.
    if (!tc->set_aside) {
        tc->cycle_start = 0;
        restart(k);
        return true;
    }
    // The cycle start stays pending while the channel still has lines or a job, so commands the
    // operator sent in state Tool finish first.
    if (kn_rx_lines(k, tc->channel) > 0 || k->ch[tc->channel].job.handler) return false;
    tc->cycle_start = 0;
    switch (mode(k)) {
    case MODE_MANUAL:
    case MODE_MANUAL_G59_3:
        // Manual modes need a successful $TPW first. Without it, only the warning is shown and the
        // phase stays in WAITING.
        if (!tc->probed) {
            message(k, MSG_TPW_FIRST);
            break;
        }
        tc->message_shown = 1;
        back_start(k);
        break;
    case MODE_AUTO_G59_3:
        tc->phase = PH_TO_SETTER;
        raise_z(k);
        go_to(k, k->gc.coord[G59_3]);
        break;
    default: restart(k); break;
    }
    return true;
}

// The first touch: pull off and touch again slowly, or measure while moving off the contact.
static void seek_done(kn_kernel *k)
{
    kn_tool_change *tc = &k->tc;
    double z;
    if (!probe_done(k, &z)) {
        probe_failed(k);
        return;
    }
    tc->contact_z = z;
    // With a fast pull-off, the second touch measures while rising 2 mm off the contact and ends
    // when the contact is lost. Otherwise Z pulls off 2 mm, and PH_PULLOFF then probes down slowly
    // to 2 mm below the first contact.
    if (k->set.tc_options & OPT_FAST_PULLOFF) {
        tc->phase = PH_LOCATE;
        probe_start(k, PROBE_CONTACT, z + PULLOFF_MM, k->set.tc_locate_rate);
        return;
    }
    tc->phase = PH_PULLOFF;
    move_z(k, z + PULLOFF_MM, k->set.tc_pulloff_rate);
}

static void locate_done(kn_kernel *k)
{
    double z;
    if (!probe_done(k, &z)) {
        probe_failed(k);
        return;
    }
    // During M6 the measurement is applied and the way back starts at once.
    if (!k->tc.tpw_running) {
        measured(k);
        back_start(k);
        return;
    }
    // During $TPW the offset is set only when a reference already exists, so $TPW never sets the
    // reference. Z then rises 4 mm, but never above the change height once Z is homed.
    if (k->tool_ref.flags & REF_EXISTS) measured(k);
    k->tc.phase = PH_RETRACT;
    z += TPW_RETRACT_MM;
    if (homed(k, Z_AXIS) && z > change_height(k)) z = change_height(k);
    move_z(k, z, k->set.tc_seek_rate);
}

static void restarted(kn_kernel *k)
{
    kn_tool_change *tc = &k->tc;
    if (!kn_spindle_settled(k) || kn_now(k) < tc->restart_deadline) return;
    // tc->position[2] was stored less the old offset, so adding the new one keeps the tip where it
    // was. For example, Z 10 with offset 1 is stored as 9, and a new offset of 3 gives 12.
    double z = tc->position[2] + k->gc.tlo[2];
    if (tc->set_aside && mode(k) != MODE_NORMAL && (k->set.tc_options & OPT_RESTORE) && !at(k, 2, z)) {
        tc->phase = PH_RESTORE_Z;
        move_z(k, z, 0);
        return;
    }
    done(k);
}

// One step of the state machine; true when it did something.
static bool step(kn_kernel *k)
{
    kn_tool_change *tc = &k->tc;
    uint8_t phase = tc->phase;
    // WAITING and RESTART do not depend on the motion being settled; every other phase first waits
    // for idle motion and a handled probe.
    if (phase == PH_WAITING) return waiting(k);
    if (phase == PH_RESTART) {
        restarted(k);
        return tc->phase != phase;
    }
    if (!settled(k)) return false;
    switch (phase) {
    case PH_MOVING:
        // The change waits for state Idle before it enters Tool, for instance until a hold has
        // ended.
        if (k->state != KN_IDLE && k->state != KN_TOOL) return false;
        kn_state_set(k, KN_TOOL);
        tc->phase = PH_WAITING;
        tc->cycle_start = 0;
        break;
    case PH_TO_SETTER:
        tc->phase = PH_SEEK;
        probe_start(k, PROBE_FREE, probe_depth(k), k->set.tc_seek_rate);
        break;
    case PH_SEEK: seek_done(k); break;
    case PH_PULLOFF:
        tc->phase = PH_LOCATE;
        probe_start(k, PROBE_FREE, tc->contact_z - PULLOFF_MM, k->set.tc_locate_rate);
        break;
    case PH_LOCATE: locate_done(k); break;
    case PH_RETRACT:
        tc->probed = 1;
        tc->tpw_running = 0;
        tc->phase = PH_WAITING;
        message(k, mode(k) == MODE_MANUAL_G59_3 ? "Press cycle start to continue."
                                                : "Remove any touch plate and press cycle start to continue.");
        break;
    case PH_BACK: restart(k); break;
    case PH_RESTORE_Z: done(k); break;
    default: return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Interface

int kn_tool_check(kn_kernel *k)
{
    // A second M6 is refused while a change is pending. Manual mode needs Z homed, the G59.3 modes
    // need X, Y and Z homed, and normal mode needs nothing.
    if (k->tool_change_pending) return KN_E_TOOL_CHANGE_WAITING;
    switch (mode(k)) {
    case MODE_MANUAL: return homed(k, Z_AXIS) ? 0 : KN_E_NOT_HOMED;
    case MODE_MANUAL_G59_3:
    case MODE_AUTO_G59_3: return homed(k, XYZ) ? 0 : KN_E_NOT_HOMED;
    default: return 0;
    }
}

void kn_tool_begin(kn_kernel *k, int ch)
{
    kn_tool_change *tc = &k->tc;
    tc->channel = (uint8_t)ch;
    tc->new_tool = (uint32_t)k->gc.selected_tool;
    tc->phase = PH_MOVING;
    kn_trace(k, KN_TR_TOOL, TR_BEGIN, (int32_t)tc->new_tool, 0);
    // Every per-change flag is reset, so nothing from a cancelled change carries over.
    tc->probed = tc->tpw_running = tc->message_shown = tc->motion_started = 0;
    tc->aside_count = 0;
    k->tool_change_pending = 1;
    kn_spindle_hold_tool(k, true);
    if (mode(k) != MODE_NORMAL) kn_report_add(k, KN_RP_TOOL);
    // The start position is stored without the current offset, which lets restarted apply the new
    // tool's offset to it.
    planned_mm(k, tc->position);
    tc->position[2] -= k->gc.tlo[2];
    if (mode(k) == MODE_NORMAL) return;
    raise_z(k);
    // Auto mode does not move to G59.3 here. It goes there after cycle start, from waiting.
    if ((k->set.tc_options & OPT_AT_G30) && homed(k, XYZ)) go_to(k, k->gc.g30);
    else if (mode(k) == MODE_MANUAL_G59_3) go_to(k, k->gc.coord[G59_3]);
    kn_ngc_sync_position(k);
}

// The M6 job completes once the change has left PH_MOVING, that is, once the machine is in state
// Tool.
int kn_tool_job(kn_kernel *k, kn_job *) { return k->tc.phase != PH_MOVING; }

// Out of line: the pass with no change under way does not pay for its frame.
static __attribute__((noinline)) bool tool_poll_work(kn_kernel *k)
{
    kn_tool_change *tc = &k->tc;
    bool work = step(k);
    if (tc->motion_started) {
        tc->motion_started = 0;
        request_status(k, tc->channel);
    }
    return work;
}

bool kn_tool_idle(const kn_kernel *k)
{
    // In hold or door, the state machine counts as idle and pauses until the state returns.
    return k->tc.phase == PH_NONE || k->state == KN_HOLD || k->state == KN_DOOR;
}

bool kn_tool_poll(kn_kernel *k) { return !kn_tool_idle(k) && tool_poll_work(k); }

void kn_tool_ack(kn_kernel *k, int ch)
{
    kn_tool_change *tc = &k->tc;
    // The channel's buffered lines are set aside only once per change, only in state Tool and only
    // for the channel that issued M6.
    if (k->state != KN_TOOL || tc->set_aside || ch != tc->channel) return;
    tc->aside_count = (uint16_t)kn_rx_set_aside(k, ch, tc->aside, tc->aside_tags, KN_RX_SIZE);
    tc->aside_term = k->ch[ch].last_term;
    tc->set_aside = 1;
}

bool kn_tool_holds_lines(kn_kernel *k, int ch)
{
    const kn_tool_change *tc = &k->tc;
    if (k->state != KN_TOOL) return false;
    // In state Tool, lines of other channels, and lines before the ack, stay held. The acking
    // channel's lines pass only while waiting and not during $TPW.
    if (!tc->set_aside || ch != tc->channel) return true;
    return tc->phase != PH_WAITING || tc->tpw_running;
}

void kn_tool_cycle_start(kn_kernel *k)
{
    kn_tool_change *tc = &k->tc;
    if (k->state != KN_TOOL) return;
    // In manual modes, a cycle start during $TPW only repeats the warning and starts nothing.
    if (tc->tpw_running && (mode(k) == MODE_MANUAL || mode(k) == MODE_MANUAL_G59_3)) {
        message(k, MSG_TPW_FIRST);
        return;
    }
    if (tc->phase == PH_WAITING) tc->cycle_start = 1;
}

uint32_t kn_tool_tpw(kn_kernel *k)
{
    kn_tool_change *tc = &k->tc;
    bool manual = mode(k) == MODE_MANUAL || mode(k) == MODE_MANUAL_G59_3;
    if (!manual || k->state != KN_TOOL || !tc->set_aside || tc->phase != PH_WAITING || tc->tpw_running)
        return KN_E_UNKNOWN_DOLLAR;
    tc->tpw_running = 1;
    tc->phase = PH_SEEK;
    // If the probe is in the wrong state, the alarm is already raised and the command fails.
    // Otherwise it completes later through kn_tool_tpw_job.
    if (!probe_start(k, PROBE_FREE, probe_depth(k), k->set.tc_seek_rate)) return KN_E_TOOL_NUMBER;
    return KN_LATER;
}

int kn_tool_tpw_job(kn_kernel *k, kn_job *job)
{
    kn_tool_change *tc = &k->tc;
    // The job finishes once the phase is back to WAITING or NONE. It succeeds only after
    // PH_RETRACT has set probed and cleared tpw_running.
    if (tc->phase != PH_NONE && tc->phase != PH_WAITING) return 0;
    job->result = tc->phase == PH_WAITING && tc->probed && !tc->tpw_running ? 0 : KN_E_TOOL_NUMBER;
    tc->tpw_running = 0;
    return 1;
}

uint32_t kn_tool_tlr(kn_kernel *k)
{
    kn_tool_ref *ref = &k->tool_ref;
    // The last probe contact becomes the reference. Without a contact, the reference is cleared.
    if (k->probe.contact) {
        memcpy(ref->steps, k->probe.trigger, sizeof ref->steps);
        ref->flags |= REF_EXISTS;
    } else {
        ref->flags = 0;
    }
    kn_report_add(k, RP_TLR);
    return 0;
}

bool kn_tool_ref_at_setter(kn_kernel *k, double *x, double *y)
{
    const float *spm = k->set.steps_per_mm;
    *x = spm[0] > 0 ? k->tool_ref.steps[0] / (double)spm[0] : 0;
    *y = spm[1] > 0 ? k->tool_ref.steps[1] / (double)spm[1] : 0;
    // The reference counts as being at the setter within a 5 mm circle around G59.3 X and Y. For
    // example, 3 mm and 4 mm off give 25, which is not above 25.
    double dx = *x - k->gc.coord[G59_3][0], dy = *y - k->gc.coord[G59_3][1];
    return dx * dx + dy * dy <= SETTER_REACH_MM * SETTER_REACH_MM;
}

void kn_tool_homed(kn_kernel *k, uint8_t axes)
{
    // Homing Z clears the reference in the tool-change modes; in normal mode it is kept.
    if (!(axes & Z_AXIS) || mode(k) == MODE_NORMAL || !k->tool_ref.flags) return;
    k->tool_ref.flags = 0;
    kn_report_add(k, RP_TLR);
}

void kn_tool_cancel(kn_kernel *k)
{
    kn_tool_change *tc = &k->tc;
    if (tc->phase == PH_NONE && !k->tool_change_pending) return;
    kn_trace(k, KN_TR_TOOL, TR_CANCEL, (int32_t)tc->new_tool, 0);
    // Phases from PH_TO_SETTER on may have probing armed, so the probe is switched off for them.
    if (tc->phase >= PH_TO_SETTER) kn_probe_off(k);
    tc->phase = PH_NONE;
    tc->tpw_running = tc->set_aside = 0;
    tc->aside_count = 0;
    k->tool_change_pending = 0;
    kn_spindle_hold_tool(k, false);
}

#undef REF_EXISTS
#undef RP_TLR
#undef PROBE_FREE
#undef PROBE_CONTACT
#undef PULLOFF_MM
#undef TPW_RETRACT_MM
#undef SETTER_REACH_MM
#undef G59_3
#undef XYZ
#undef Z_AXIS
