// Holds, doors, parking, stops and resets. The motion side only takes requests here; what it
// reports back (hold complete, flushed, parked) arrives through the motion event word, which
// the foreground pass serves.
#include "kn_stop.h"

#include <string.h>

#include "kn_aux.h"
#include "kn_channel.h"
#include "kn_dev.h"
#include "kn_error.h"
#include "kn_file.h"
#include "kn_hold.h"
#include "kn_home.h"
#include "kn_ngc_exec.h"
#include "kn_ngc_modal.h"
#include "kn_planner.h"
#include "kn_probe.h"
#include "kn_proto.h"
#include "kn_report.h"
#include "kn_spindle.h"
#include "kn_state.h"
#include "kn_tick.h"
#include "kn_tool.h"
#include "kn_view.h"
#include "kn_ym.h"

const char *const KN_MSG_ESTOP = "Emergency stop - clear, then reset to continue";
const char *const KN_MSG_MOTOR = "Motor fault - clear, then reset to continue";
static const char *const MSG_DOOR = "Check Door";

static bool door_open_now(const kn_kernel *k) { return (kn_control_active(k) & KN_CTL_DOOR) != 0; }

static bool motion_busy(kn_kernel *k) { return k->mo.moving || kn_motion_queued(k); }

// True while anything moves or still has to stop: live motion, a pending stop, parking, the moving
// states, and HOLD or DOOR while still decelerating. Reset and critical use it to decide whether
// position is lost.
bool kn_proto_moving(kn_kernel *k)
{
    if (k->mo.moving || k->stop_pending || kn_motion_parking(k)) return true;
    switch (k->state) {
    case KN_HOME: case KN_RUN: case KN_JOG: return true;
    case KN_HOLD: case KN_DOOR: return k->hold_sub == 1;
    default: return false;
    }
}

// Drops everything a channel has in hand: unread input, the line, its file job and its job.
static void channel_clear(kn_kernel *k, int ch)
{
    kn_channel *c = &k->ch[ch];
    kn_rx_flush(k, ch);
    kn_line_clear(k, ch);
    kn_file_job_dropped(k, ch);
    c->ok_owed = c->held = 0;
    memset(&c->job, 0, sizeof c->job);
}

// ---------------------------------------------------------------------------------------------
// Feed hold, cycle start and resume.

void kn_proto_feed_hold(kn_kernel *k)
{
    // Jog does not enter HOLD: the first request stops and flushes the jog, and later ones do
    // nothing while that stop is pending.
    if (k->state == KN_JOG) {
        if (!k->stop_pending) kn_motion_stop(k, true);
        return;
    }
    if (k->gc.override_disable & 4) return;
    // From IDLE the hold is complete at once (hold_sub 0). From RUN, or TOOL with motion, motion
    // decelerates without flushing, and hold_sub 1 marks that the deceleration is still running.
    if (k->state == KN_IDLE) {
        kn_state_set(k, KN_HOLD);
        k->hold_sub = 0;
        kn_spindle_hold(k, true);
    } else if (k->state == KN_RUN || (k->state == KN_TOOL && motion_busy(k))) {
        kn_motion_stop(k, false);
        kn_state_set(k, KN_HOLD);
        k->hold_sub = 1;
        kn_spindle_hold(k, false);
    }
}

void kn_proto_resume(kn_kernel *k, bool door)
{
    if (!door && (k->set.hold_actions & 2)) kn_out_msg(k, KN_CH_ALL, "");
    // A pending tool change returns to TOOL and restarts queued motion; otherwise the machine goes
    // IDLE and kn_proto_auto_start gets its turn.
    if (k->tool_change_pending) {
        kn_state_set(k, KN_TOOL);
        if (kn_motion_queued(k)) kn_motion_start(k);
    } else {
        kn_state_set(k, KN_IDLE);
        kn_proto_auto_start(k);
    }
}

void kn_proto_resuming(kn_kernel *k, bool door)
{
    // Ignored while a restore runs. When kn_spindle_resume starts a restore, restore_phase (1 for
    // a hold, 2 for a door) records it instead of resuming now; with nothing to restore the resume
    // happens at once.
    if (kn_spindle_restoring(k)) return;
    k->spindle_stop_ov = 0;
    if (kn_spindle_resume(k, door))
        k->restore_phase = door ? 2 : 1;
    else
        kn_proto_resume(k, door);
}

void kn_proto_cycle_start(kn_kernel *k)
{
    switch (k->state) {
    case KN_DOOR:
        // Needs the door closed and motion still. When parked (phase 3), a start begins the fast
        // return to the pull-out point and kn_proto_park_done carries on from there; in any other
        // park or restore phase a start is ignored.
        if (door_open_now(k) || k->mo.moving) return;
        if (k->park_phase == 3) {
            k->park_phase = 4;
            kn_proto_park_move(k, k->park_pos[1], k->set.park_fast_rate);
            return;
        }
        if (k->park_phase || k->restore_phase) return;
        kn_proto_resuming(k, true);
        break;
    case KN_HOLD:
        if (k->hold_sub == 1 || k->restore_phase) return;
        kn_proto_resuming(k, false);
        break;
    case KN_TOOL: kn_tool_cycle_start(k); break;
    case KN_IDLE:
    case KN_CHECK:
        kn_file_cycle_start(k);
        // kn_file_cycle_start may change the state, so auto start runs only if the machine is
        // still IDLE.
        if (k->state == KN_IDLE) kn_proto_auto_start(k);
        break;
    default: break;
    }
}

// ---------------------------------------------------------------------------------------------
// Stops.

void kn_proto_stop(kn_kernel *k)
{
    // With motion or parking under way, a park stop and a flushing stop are requested, and
    // stop_pending defers the rest until motion reports back.
    if (motion_busy(k) || kn_motion_parking(k)) {
        k->stop_pending = 1;
        kn_motion_park_stop(k);
        kn_motion_stop(k, true);
        return;
    }
    kn_motion_sync(k);
    kn_ngc_sync_position(k);
    kn_proto_stop_done(k);
}

static bool keeps_alarm(const kn_kernel *k)
{
    // ESTOP, or an alarm whose code lies in the range HOMING_REQUIRED to PROBE_PROTECT, survives a
    // stop; the range check needs those codes to stay contiguous.
    return k->state == KN_ESTOP ||
           (k->state == KN_ALARM && k->alarm >= KN_A_HOMING_REQUIRED && k->alarm <= KN_A_PROBE_PROTECT);
}

void kn_proto_stop_done(kn_kernel *k)
{
    kn_file_close_all(k);
    k->su_line = 0;
    k->su_pos = 0;
    k->stop_pending = 0;
    k->restore_phase = 0;
    kn_tool_cancel(k);
    kn_dev_reset(k);
    k->park_phase = 0;
    // An alarm deferred by kn_proto_alarm_stop is raised here instead of returning to IDLE or
    // DOOR, which skips kn_ngc_reset and the spindle release.
    if (k->deferred_alarm) {
        uint32_t alarm = k->deferred_alarm;
        k->deferred_alarm = 0;
        kn_ngc_jobs_cancel(k);
        k->hold_sub = 0;
        kn_alarm_raise(k, alarm);
        return;
    }
    kn_ngc_reset(k, 1);
    kn_ngc_jobs_cancel(k);
    kn_spindle_release(k);
    kn_report_add(k, 0x000C);
    if (keeps_alarm(k)) return;
    kn_state_set(k, door_open_now(k) ? KN_DOOR : KN_IDLE);
    k->hold_sub = 0;
    kn_out_msg(k, KN_CH_ALL, "Stop");
}

// ---------------------------------------------------------------------------------------------
// Safety door and parking.

static int64_t round64(double v) { return (int64_t)(v < 0 ? v - 0.5 : v + 0.5); }

void kn_proto_park_move(kn_kernel *k, int64_t target, float rate)
{
    kn_motion_park(k, k->set.parking_axis, target, rate);
}

static void pull_out(kn_kernel *k)
{
    // Never moves down: when the axis is already above the pull-out point, it is sent to where it
    // already is, at the pull-out rate.
    int64_t cur = k->mo.pos[k->set.parking_axis % KN_AXES_MAX];
    kn_proto_park_move(k, cur > k->park_pos[1] ? cur : k->park_pos[1], k->set.park_pullout_rate);
}

bool kn_proto_park_begin(kn_kernel *k)
{
    k->park_phase = 0;
    k->repark = 0;
    const kn_settings *s = &k->set;
    uint8_t axis = s->parking_axis;
    // Parking needs bit 0 of the parking setting, a homed parking axis that exists, no pending
    // tool change and no laser. With parking bit 2 set, bit 3 of the modal override-disable word
    // also vetoes it.
    if (!(s->parking & 1)) return false;
    if ((s->parking & 4) && (k->gc.override_disable & 8)) return false;
    if (axis >= k->axes || !(k->homed & (1u << axis))) return false;
    if (k->tool_change_pending || kn_laser(k)) return false;
    // Millimetres become motion units of steps × 65536: at 80 steps/mm, a target of -5 mm is
    // -26214400.
    double units = (double)s->steps_per_mm[axis] * 65536.0;
    int64_t target = round64(s->park_target * units);
    int64_t cur = k->mo.pos[axis];
    if (cur >= target) return false;
    int64_t pullout = cur + round64(s->park_pullout * units);
    k->park_pos[0] = cur;
    // The pull-out point is clamped to the target. From -20 mm with a 5 mm pull-out and a -2 mm
    // target, park_pos holds -20, -15 and -2 mm; with a 30 mm pull-out it would hold -20, -2 and
    // -2.
    k->park_pos[1] = pullout < target ? pullout : target;
    k->park_pos[2] = target;
    k->park_phase = 1;
    pull_out(k);
    return true;
}

void kn_proto_park_done(kn_kernel *k)
{
    // Each park move ends here. After the pull-out (1) the spindle is suspended and the fast move
    // to the target begins; arriving (2) means parked (3), which also completes a sleep that
    // started the park.
    switch (k->park_phase) {
    case 1:
        kn_spindle_suspend(k);
        k->park_phase = 2;
        kn_proto_park_move(k, k->park_pos[2], k->set.park_fast_rate);
        break;
    case 2:
        k->park_phase = 3;
        if (k->state == KN_SLEEP) kn_proto_sleep_now(k);
        break;
    case 4:
    case 6:
        if (k->repark) {
            k->repark = 0;
            k->park_phase = 1;
            pull_out(k);
        } else if (k->park_phase == 4) {
            k->park_phase = 5;
            // Back at the pull-out point the spindle is restored first (5, restore_phase 2); with
            // nothing to restore, the slow move back to the start follows at once (6), and
            // arriving from it resumes. A door reopened during 4 or 6 sets repark, which pulls out
            // again instead.
            if (kn_spindle_resume(k, true)) {
                k->restore_phase = 2;
            } else {
                k->park_phase = 6;
                kn_proto_park_move(k, k->park_pos[0], k->set.park_pullout_rate);
            }
        } else {
            k->park_phase = 0;
            k->repark = 0;
            kn_proto_resume(k, true);
        }
        break;
    default: break;
    }
}

static void door_enter(kn_kernel *k)
{
    k->restore_phase = 0;
    k->spindle_stop_ov = 0;
    kn_state_set(k, KN_DOOR);
    kn_out_msg(k, KN_CH_ALL, MSG_DOOR);
    // Only a machine that has already stopped suspends the spindle here, and only if parking did
    // not begin, because parking suspends it after the pull-out.
    if (k->hold_sub == 0 && !kn_proto_park_begin(k)) kn_spindle_suspend(k);
    kn_report_add(k, 0x000C);
}

static void door_while_open(kn_kernel *k)
{
    // A door reopened during the door restore cancels it and suspends the spindle again; if the
    // machine was waiting at the pull-out point (5), it parks again from phase 1. During the
    // return moves, the park move is stopped and repark is set.
    if (k->restore_phase == 2) {
        k->restore_phase = 0;
        kn_spindle_suspend(k);
        if (k->park_phase == 5) {
            k->park_phase = 1;
            pull_out(k);
        }
        kn_out_msg(k, KN_CH_ALL, MSG_DOOR);
    } else if (k->park_phase == 4 || k->park_phase == 6) {
        k->repark = 1;
        kn_motion_park_stop(k);
        kn_out_msg(k, KN_CH_ALL, MSG_DOOR);
    }
}

void kn_proto_door_open(kn_kernel *k)
{
    // IDLE and HOLD enter DOOR as they are, and TOOL does so only with motion under way. RUN
    // decelerates and JOG stops with flush first. Homing is aborted with a homing-door alarm, a
    // lost position and a restart.
    switch (k->state) {
    case KN_IDLE:
        k->hold_sub = 0;
        door_enter(k);
        break;
    case KN_HOLD: door_enter(k); break;
    case KN_TOOL:
        if (!motion_busy(k)) break;
        [[fallthrough]];
    case KN_RUN:
        kn_motion_stop(k, false);
        k->hold_sub = 1;
        door_enter(k);
        break;
    case KN_JOG:
        kn_motion_stop(k, true);
        k->hold_sub = 1;
        door_enter(k);
        break;
    case KN_HOME:
        kn_home_cancel(k);
        kn_motion_abort(k);
        k->hold_sub = 0;
        k->stop_pending = 0;
        k->position_lost = 1;
        kn_alarm_raise(k, KN_A_HOMING_DOOR);
        kn_proto_restart(k);
        break;
    case KN_DOOR: door_while_open(k); break;
    default: break;
    }
}

// ---------------------------------------------------------------------------------------------
// Sleep and host loss.

void kn_proto_sleep_now(kn_kernel *k)
{
    kn_spindle_sleep(k);
    kn_motion_drives_keep(k);
    kn_out_msg(k, KN_CH_ALL, "Sleeping");
    kn_report_add(k, 0x000C);
}

void kn_proto_sleep(kn_kernel *k)
{
    uint32_t old = k->state;
    kn_state_set(k, KN_SLEEP);
    k->hold_sub = 0;
    k->restore_phase = 0;
    k->sleep_deadline = 0;
    for (int ch = 0; ch < KN_CHANNELS; ch++) {
        kn_file_close(k, ch);
        channel_clear(k, ch);
    }
    kn_ngc_jobs_cancel(k);
    // Entered from DOOR, the machine is not parked again. When parking does start,
    // kn_proto_sleep_now runs later from kn_proto_park_done, because the state is then SLEEP.
    if (old == KN_DOOR || !kn_proto_park_begin(k)) kn_proto_sleep_now(k);
}

static bool host_loss_matters(kn_kernel *k, int ch)
{
    switch (k->state) {
    case KN_IDLE:
        // In IDLE, host loss matters only with motion, with the spindle or coolant on, or with the
        // channel held.
        return motion_busy(k) || k->gc.spindle || k->gc.coolant || k->ch[ch].held;
    case KN_RUN: case KN_HOLD: case KN_JOG: case KN_DOOR: case KN_TOOL: return true;
    default: return false;
    }
}

void kn_proto_host_lost(kn_kernel *k, int ch)
{
    kn_channel *c = &k->ch[ch];
    if (!k->set.host_lost_stop || kn_proto_file_job(k, ch) || k->gcode_channel != ch || k->critical)
        return;
    if (!host_loss_matters(k, ch)) return;
    kn_rx_flush(k, ch);
    kn_line_clear(k, ch);
    c->held = c->ok_owed = 0;
    k->last_answer = 0;
    kn_aux_release(k, ch);
    c->job_stopped = 1;
    c->quiet = 1;
    kn_proto_stop(k);
}

// ---------------------------------------------------------------------------------------------
// Resets and alarms.

static void repeat_latched(kn_kernel *k, const char *message)
{
    for (int ch = 0; ch < KN_CHANNELS; ch++) {
        kn_rx_flush(k, ch);
        kn_line_clear(k, ch);
        k->ch[ch].held = 0;
    }
    kn_out_msg(k, KN_CH_ALL, message);
}

void kn_proto_reset(kn_kernel *k)
{
    kn_file_reset(k);
    uint16_t control = kn_control_active(k);
    bool estop = control & KN_CTL_ESTOP, fault = control & KN_CTL_MOTOR_FAULT;
    // While critical, an active e-stop or fault input only sets reset_pending. If one was active
    // at start, the latched message is repeated; a newly active one raises the critical alarm.
    // Each of these cases ends the reset there.
    if (k->critical) {
        if (estop || fault) {
            k->reset_pending = 1;
            return;
        }
    } else if (k->estop_at_start && (estop || fault)) {
        repeat_latched(k, estop ? KN_MSG_ESTOP : KN_MSG_MOTOR);
        return;
    } else if (!k->estop_at_start && (estop || fault)) {
        kn_proto_critical(k, estop ? KN_A_ESTOP : KN_A_MOTOR_FAULT);
        return;
    }
    // Taken before kn_motion_abort, so it reflects the motion the reset interrupts.
    bool moving = kn_proto_moving(k);
    uint32_t alarm = k->state == KN_HOME ? KN_A_HOMING_RESET : KN_A_RESET_IN_MOTION;
    kn_motion_abort(k);
    k->hold_sub = 0;
    k->stop_pending = 0;
    if (moving) {
        kn_alarm_raise(k, alarm);
        k->position_lost = 1;
    }
    kn_proto_restart(k);
}

static void clear_protocol_flags(kn_kernel *k)
{
    k->position_lost = k->critical = k->estop_at_start = k->reset_pending = 0;
    k->soft_limit_pending = 0;
    k->deferred_stop = 0;
    k->su_line = k->su_pos = 0;
    memset(k->su_report, 0, sizeof k->su_report);
    k->su_answer_ch = 0;
}

void kn_proto_restart(kn_kernel *k)
{
    // Decided before the flags are cleared: after a critical alarm other than soft limit, or after
    // a soft stop, each channel's report bits 0x000C are dropped after the banner.
    bool drop_refresh = k->critical ? k->alarm != KN_A_SOFT_LIMIT : k->soft_stop != 0;
    kn_trace(k, KN_TR_RESTART, k->position_lost, 0, 0);
    if (k->state != KN_SLEEP) kn_motion_drives_reinit(k);
    kn_tool_cancel(k);
    kn_dev_reset(k);
    kn_ym_abort(k, 0xFF);
    k->park_phase = k->repark = 0;
    // A lost position clears homing, the tool reference and the home positions unless bit 7 of the
    // homing setting is set.
    if (k->position_lost && !(k->set.homing & 0x80)) {
        k->homed = 0;
        k->tool_ref.flags = 0;
        memset(k->home_pos, 0, sizeof k->home_pos);
    }
    k->aux.report_mask = 0;
    k->probe.contact = 0;
    memset(k->probe.trigger, 0, sizeof k->probe.trigger);
    k->aux.report_result = -2;
    k->ov_r = __atomic_load_n(&k->ov_w, __ATOMIC_ACQUIRE);
    clear_protocol_flags(k);
    kn_probe_off(k);
    kn_home_cancel(k);
    for (int ch = 0; ch < KN_CHANNELS; ch++) {
        channel_clear(k, ch);
        __atomic_store_n(&k->ch[ch].requests, 0, __ATOMIC_RELAXED);
    }
    kn_ngc_reset(k, 0);
    k->soft_stop = 0;
    k->deferred_alarm = 0;
    k->restore_phase = 0;
    // Rapid and feed overrides return to 100 only by reset_actions bits 2 and 3; the spindle
    // override always does.
    if (k->set.reset_actions & 4) k->ov_rapid = 100;
    if (k->set.reset_actions & 8) k->ov_feed = 100;
    k->ov_spindle = 100;
    kn_spindle_reset(k);
    if (k->state == KN_CHECK) kn_state_set(k, KN_IDLE);
    for (int ch = 0; ch < KN_CHANNELS; ch++) {
        kn_report_banner(k, ch);
        if (drop_refresh) k->ch[ch].report &= (uint16_t)~0x000C;
    }
    kn_proto_start(k);
}

void kn_proto_critical(kn_kernel *k, uint32_t alarm)
{
    // Runs once until kn_proto_restart clears critical; a soft-limit alarm never marks position
    // lost here.
    if (k->critical) return;
    if (kn_proto_moving(k) && alarm != KN_A_SOFT_LIMIT) k->position_lost = 1;
    kn_motion_abort(k);
    kn_home_cancel(k);
    kn_probe_off(k);
    k->soft_limit_pending = k->hold_sub = k->stop_pending = 0;
    k->su_line = k->su_pos = 0;
    memset(k->su_report, 0, sizeof k->su_report);
    k->su_answer_ch = 0;
    for (int ch = 0; ch < KN_CHANNELS; ch++) channel_clear(k, ch);
    kn_ngc_jobs_cancel(k);
    kn_ngc_sync_position(k);
    k->restore_phase = 0;
    k->deferred_alarm = 0;
    kn_tool_cancel(k);
    kn_spindle_off(k);
    kn_alarm_raise(k, alarm);
    // A motor fault gets its message, other non-e-stop alarms get a reset prompt, and an e-stop
    // gets its message only while the input is still active.
    if (alarm == KN_A_MOTOR_FAULT)
        kn_out_msg(k, KN_CH_ALL, KN_MSG_MOTOR);
    else if (alarm != KN_A_ESTOP)
        kn_out_msg(k, KN_CH_ALL, "Reset to continue");
    else if (kn_control_active(k) & KN_CTL_ESTOP)
        kn_out_msg(k, KN_CH_ALL, KN_MSG_ESTOP);
    kn_report_add(k, 0x000C);
    k->critical = 1;
}

void kn_proto_alarm_stop(kn_kernel *k, uint32_t alarm)
{
    if (alarm == 0 || alarm > 255) return;
    if (k->critical || k->state == KN_ESTOP) return;
    k->restore_phase = 0;
    kn_tool_cancel(k);
    // A stop already running carries the alarm to kn_proto_stop_done. Live motion is first stopped
    // with flush, and the alarm is deferred the same way; otherwise it is raised at once.
    if (k->stop_pending) {
        k->deferred_alarm = alarm;
        return;
    }
    if (k->mo.moving) {
        k->deferred_alarm = alarm;
        k->stop_pending = 1;
        kn_motion_stop(k, true);
        return;
    }
    kn_motion_abort(k);
    kn_ngc_sync_position(k);
    kn_probe_off(k);
    kn_ngc_jobs_cancel(k);
    k->hold_sub = 0;
    kn_alarm_raise(k, alarm);
}

void kn_proto_soft_limit(kn_kernel *k)
{
    // With nothing moving and the machine not running, a soft limit is critical at once; otherwise
    // motion decelerates into a hold with soft_limit_pending set.
    if (!k->mo.moving && k->state != KN_RUN) {
        kn_proto_critical(k, KN_A_SOFT_LIMIT);
        return;
    }
    k->soft_limit_pending = 1;
    kn_motion_stop(k, false);
    kn_state_set(k, KN_HOLD);
    k->hold_sub = 1;
}

void kn_proto_fail(kn_kernel *k, uint32_t alarm)
{
    // Unlike kn_proto_critical, the alarm here is followed at once by a full restart, with
    // position marked lost.
    kn_motion_abort(k);
    k->position_lost = 1;
    k->hold_sub = 0;
    k->stop_pending = 0;
    kn_alarm_raise(k, alarm);
    kn_proto_restart(k);
}
