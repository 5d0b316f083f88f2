// Spindle and coolant. Every change of the modal state, the override or a hold ends in one
// output update; a PWM spindle is written (or ramped) there, while a VFD is only given new
// commanded values that the poll sends over the Modbus line one request at a time.
#include "kn_spindle.h"

#include <string.h>

#include "kn_channel.h"
#include "kn_error.h"
#include "kn_line.h"
#include "kn_modbus.h"
#include "kn_ngc_modal.h"
#include "kn_planner.h"
#include "kn_report.h"
#include "kn_stop.h"
#include "kn_view.h"

// Ramps advance in 50 ms steps, i.e. 20 steps per second.
#define RAMP_STEP_MS 50
// Deadline for an at-speed wait given no time when a VFD with a speed tolerance can judge the
// speed.
#define WAIT_DEFAULT_S 60
#define STATUS_EVERY_S 0.2
#define STATUS_WAITING_S 0.1
#define STATUS_REPORT_S 0.15
#define RETRY_S 1
// Consecutive failed status reads tolerated before the drive counts as lost; any other failed
// transaction counts at once.
#define READ_FAILURES_LOST 10
// Fallback rpm at 50 Hz, used when the drive reports 0 or has not been read.
#define RPM_AT_50HZ 3000.0f

// Modbus transaction tags.
enum {
    // The four setup tags are bits 0 to 3, and TAG_SETUP is all of them. Bit b selects SETUP_PD[b]
    // in vfd_request, so the order here and in SETUP_PD must match. Status tags are separate bits
    // so they can sit in the same masks.
    TAG_RATED = 1, TAG_MIN_FREQ = 2, TAG_MAX_FREQ = 4, TAG_CURRENT = 8, TAG_SETUP = 15,
    TAG_CONTROL = 16, TAG_FREQ = 32, TAG_STATUS_FREQ = 64, TAG_STATUS_CURRENT = 128
};

// VFD functions and control words.
enum { FN_READ_PD = 0x01, FN_CONTROL = 0x03, FN_STATUS = 0x04, FN_FREQ = 0x05 };
enum { RUN_FORWARD = 0x01, RUN_REVERSE = 0x11, STOP = 0x08 };

// WAIT_SPEED alone gets the speed checks in wait_poll. Any other non-zero mode ends as soon as the
// drive confirms the command.
enum { WAIT_NONE = 0, WAIT_CONFIRM = 1, WAIT_SPEED = 2 };
// Negative ramp_mode values only mark the cause of an update. A positive value is a ramp time in
// seconds that replaces the on/off delay settings.
enum { RAMP_NORMAL = -1, RAMP_CSS = -2, RAMP_OVERRIDE = -3 };

// setup_answer maps these parameter numbers to the rpm at 50 Hz, the minimum, the maximum and the
// rated current.
static const uint8_t SETUP_PD[4] = {144, 11, 5, 142};

// ---------------------------------------------------------------------------------------------
// Kinds and small queries

static bool has_spindle(const kn_kernel *k) { return k->port->spindle_kind != 0; }
static bool pwm_kind(const kn_kernel *k) { return k->port->spindle_kind == 1; }
// Seconds to port clock ticks. A non-positive time gives 0, so a deadline built from it is already
// due.
static uint64_t secs(const kn_kernel *k, double s) { return s > 0 ? (uint64_t)(s * k->port->clock) : 0; }
static float absf(float v) { return v < 0 ? -v : v; }
static bool should_run(const kn_spindle *s) { return s->dir != 0 && s->speed > 0; }
// What the drive should run: a direction at speed 0 is a stop.
static int8_t wanted_dir(const kn_spindle *s) { return (int8_t)(should_run(s) ? s->dir : 0); }

bool kn_spindle_variable(const kn_kernel *k)
{
    // A PWM spindle is variable only with option bit 1 and a non-empty speed range; otherwise the
    // answer is whether a VFD is present.
    if (pwm_kind(k)) return (k->set.pwm_options & 1) && k->set.spindle_max > k->set.spindle_min;
    return kn_has_vfd(k);
}

bool kn_laser(const kn_kernel *k)
{
    const kn_settings *s = &k->set;
    // Laser mode needs mode 1, a variable PWM spindle and option bit 4 clear.
    return s->mode == 1 && pwm_kind(k) && !(s->pwm_options & 4) && (s->pwm_options & 1) &&
           s->spindle_max > s->spindle_min;
}

static bool ramping(const kn_kernel *k) { return pwm_kind(k) && (k->set.pwm_options & 8) && !kn_laser(k); }

static float clamp_range(const kn_kernel *k, float speed)
{
    // Zero, negative and NaN speeds mean off. Others are clamped into rpm_min..rpm_max, which may
    // come from the drive.
    if (!(speed > 0)) return 0;
    if (speed < k->sp.rpm_min) return k->sp.rpm_min;
    return speed > k->sp.rpm_max ? k->sp.rpm_max : speed;
}

static float override_percent(const kn_kernel *k)
{
    // Override-disable bit 2 pins the spindle override at 100%. During sync the sync state's own
    // override applies.
    if (k->gc.override_disable & 2) return 100;
    return k->mo.sync.active ? k->mo.sync.spindle_ov : k->ov_spindle;
}

float kn_spindle_target(kn_kernel *k, float speed)
{
    return clamp_range(k, speed * override_percent(k) / 100.0f);
}

float kn_spindle_duty(kn_kernel *k, float speed, float *max_duty)
{
    const kn_settings *s = &k->set;
    float max = s->pwm_max / 100.0f;
    *max_duty = max;
    // Without a variable range or at no speed, the fixed off duty is used.
    if (!(s->pwm_options & 1) || s->spindle_max <= s->spindle_min || !(speed > 0)) return s->pwm_off / 100.0f;
    float min = s->pwm_min / 100.0f;
    bool floor_duty = s->pwm_min > 0 || s->spindle_min > 0;
    // With no minimum duty set, a non-zero minimum speed gets a floor of 0.4% of the maximum duty.
    // For example, pwm_max 100, spindle_min 1000, spindle_max 24000: 1000 rpm or less gives 0.004.
    // 12500 gives (11500/23000)·0.996 + 0.004 = 0.502.
    if (s->pwm_min <= 0) min = s->spindle_min > 0 ? 0.004f * max : 0;
    if (speed <= s->spindle_min && floor_duty) return min;
    float duty = (speed - s->spindle_min) * (max - min) / (s->spindle_max - s->spindle_min) + min;
    return duty < min ? min : duty > max ? max : duty;
}

float kn_spindle_actual(const kn_kernel *k)
{
    const kn_spindle *s = &k->sp;
    // Source priority: encoder sync speed, then the drive's reading, then the PWM ramp value
    // (laser power in laser mode).
    if (k->port->encoder && k->set.spindle_ppr > 0) return k->mo.sync.speed_rpm;
    if (kn_has_vfd(k)) return s->measured;
    if (pwm_kind(k) && s->ramp_dir) return kn_laser(k) ? s->laser_power : s->ramp_speed;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// PWM output and ramps

static void pwm_write(kn_kernel *k)
{
    kn_spindle *s = &k->sp;
    const kn_port *p = k->port;
    bool laser = kn_laser(k);
    // While a laser is moving or riding, nothing is written here.
    if (laser && (k->mo.moving || s->laser_ride)) return;
    float max_duty;
    // Option bit 2 keeps enable off while the ramped speed is 0.
    uint8_t enable = s->ramp_dir != 0 && (!(k->set.pwm_options & 2) || s->ramp_speed > 0);
    uint8_t dir = s->ramp_dir == 2;
    float duty = kn_spindle_duty(k, s->ramp_dir ? s->ramp_speed : 0, &max_duty);
    // Identical output is not re-sent. kn_spindle_config clears out_valid to force one write.
    if (s->out_valid && enable == s->out_enable && dir == s->out_dir && duty == s->out_duty) return;
    s->out_valid = 1;
    s->out_enable = enable;
    s->out_dir = dir;
    s->out_duty = duty;
    if (laser) {
        // laser_power and the port call are made together inside kn_guard.
        kn_guard(k, 1);
        s->laser_power = s->ramp_dir ? s->ramp_speed : 0;
    }
    if (p->pwm) p->pwm(p->user, enable, dir, duty);
    if (laser) kn_guard(k, 0);
}

static bool ramp_running(const kn_kernel *k)
{
    const kn_spindle *s = &k->sp;
    if (!pwm_kind(k)) return false;
    // Running while the speed is short of its target, or while the output direction differs and
    // either a direction is commanded or the speed is not yet 0.
    return s->ramp_speed != s->ramp_target || (s->ramp_dir != s->dir && (s->dir || s->ramp_speed > 0));
}

// Starts the change of the ramped speed towards `target`, taking its first step now.
static void ramp_to(kn_kernel *k, float target)
{
    kn_spindle *s = &k->sp;
    float delta = target - s->ramp_speed;
    float time = s->ramp_mode > 0 ? s->ramp_mode
                                  : delta > 0 ? k->set.spindle_on_delay : k->set.spindle_off_delay;
    // Ramp time scales with the share of the full range crossed. For example, a 2 s on delay,
    // delta 6000 and rpm_max 24000 gives 500 ms, i.e. 6000/11 ≈ 545 rpm per step.
    uint32_t ms = s->rpm_max > 0 ? (uint32_t)(time * 1000 * absf(delta) / s->rpm_max) : 0;
    s->ramp_target = target;
    if (ms == 0) {
        s->ramp_speed = target;
        s->ramp_step = 0;
        return;
    }
    // The +1 keeps at least one step and a non-zero divisor.
    s->ramp_step = delta / (float)(ms / RAMP_STEP_MS + 1);
    s->ramp_next = kn_now(k);
}

// The ramped output follows the commanded direction and speed; a reversal goes through 0.
static void pwm_follow(kn_kernel *k)
{
    kn_spindle *s = &k->sp;
    if (!ramping(k)) {
        s->ramp_dir = s->dir;
        // Without ramping, the output jumps straight to the command.
        s->ramp_speed = s->ramp_target = s->speed;
        s->ramp_step = 0;
    } else if (s->ramp_dir != s->dir && s->ramp_speed > 0) {
        ramp_to(k, 0);
    } else {
        s->ramp_dir = s->dir;
        ramp_to(k, s->speed);
    }
    pwm_write(k);
}

// One ramp step when it is due; true when the output moved.
static bool ramp_poll(kn_kernel *k)
{
    kn_spindle *s = &k->sp;
    if (!pwm_kind(k) || !ramp_running(k)) return false;
    if (s->ramp_speed == s->ramp_target) {
        // Reaching the target with the direction still differing calls pwm_follow, which now takes
        // the new direction and ramps up.
        pwm_follow(k);   // at 0 after a reversal: turn and ramp up
        return true;
    }
    uint64_t now = kn_now(k);
    if (now < s->ramp_next) return false;
    // The next step is due 50 ms later, in clock ticks.
    s->ramp_next = now + (uint64_t)k->port->clock / (1000 / RAMP_STEP_MS);
    float next = s->ramp_speed + s->ramp_step;
    // The final step is cut to the target so the ramp never overshoots.
    bool past = s->ramp_step > 0 ? next >= s->ramp_target : next <= s->ramp_target;
    s->ramp_speed = past ? s->ramp_target : next;
    pwm_write(k);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Output update

static uint8_t requested_direction(const kn_kernel *k)
{
    // These holds turn the spindle off. KN_SH_MINIMUM only lowers the speed, in requested_speed.
    if (k->sp.hold & (KN_SH_SUSPENDED | KN_SH_STOP_OV | KN_SH_FORCED | KN_SH_TOOL)) return 0;
    return k->gc.spindle;
}

static uint8_t requested_coolant(const kn_kernel *k)
{
    if (k->sp.hold & (KN_SH_COOLANT | KN_SH_FORCED | KN_SH_TOOL)) return 0;
    return k->gc.coolant;
}

static float requested_speed(kn_kernel *k, uint8_t *dir)
{
    const kn_spindle *s = &k->sp;
    if (!*dir) return 0;
    // css_rpm is -1 until CSS has computed a speed; until then the programmed speed is used.
    float speed = (k->gc.css && s->css_rpm >= 0) ? s->css_rpm : (float)k->gc.speed;
    if (s->tap_reversing) {
        *dir = *dir == 1 ? 2 : 1;
        if (k->mo.sync.reverse > 0) speed *= k->mo.sync.reverse;
    }
    // A laser outputs 0 in direction 2 or when not moving.
    if (kn_laser(k) && (*dir == 2 || !k->mo.moving)) return 0;
    speed *= override_percent(k) / 100.0f;
    speed = clamp_range(k, speed);
    // The minimum hold replaces the speed with rpm_min.
    return (s->hold & KN_SH_MINIMUM) ? s->rpm_min : speed;
}

// A new band: only a reading taken against it may say the spindle is at speed.
static void set_band(kn_spindle *s, float tolerance)
{
    // For example, speed 10000 and tolerance 5 give 9500..10500. Speed 0 gives 0..0, which
    // frequency_answer judges by zero readings instead.
    s->band_lo = s->speed * (1 - tolerance / 100);
    s->band_hi = s->speed * (1 + tolerance / 100);
    s->at_speed = 0;
}

static void spindle_update(kn_kernel *k)
{
    kn_spindle *s = &k->sp;
    uint8_t dir = requested_direction(k);
    float speed = requested_speed(k, &dir);
    // Nothing to command, but pwm_write still runs and skips identical output itself.
    if (dir == s->dir && speed == s->speed) {
        if (pwm_kind(k)) pwm_write(k);
        return;
    }
    // The drive's frequency has no sign: a spindle still turning the other way would read as
    // at speed. Started again the way it last ran, a coasting spindle is what it reads.
    if (dir && dir != s->at_speed_dir) {
        s->at_speed_armed = 0;
        s->at_speed_dir = dir;
    }
    // A stop or zero speed arms at-speed at once, since no coasting reading can mislead it.
    if (!dir || speed == 0) s->at_speed_armed = 1;
    s->dir = dir;
    s->speed = speed;
    set_band(s, k->set.at_speed_tol);
    kn_report_add(k, KN_RP_SPINDLE);
    kn_trace(k, KN_TR_SYNC, dir, (int32_t)(speed + 0.5f), 0);
    if (pwm_kind(k)) pwm_follow(k);
}

static void update(kn_kernel *k, bool forced)
{
    kn_spindle *s = &k->sp;
    // In KN_CHECK outputs stay untouched unless forced.
    if (k->state == KN_CHECK && !forced) return;
    if (has_spindle(k)) spindle_update(k);
    uint8_t coolant = requested_coolant(k);
    if (coolant != s->coolant_out) {
        s->coolant_out = coolant;
        if (k->port->coolant) k->port->coolant(k->port->user, coolant);
        kn_report_add(k, KN_RP_COOLANT);
    }
    if (!kn_has_vfd(k)) {
        // Without a drive the command counts as confirmed at once, with direction 0 when the speed
        // is 0.
        s->confirmed_dir = (int8_t)(s->speed > 0 ? s->dir : 0);
        s->confirmed_speed = s->speed;
    }
}

// An update with a ramp mode for its changes.
static void update_ramped(kn_kernel *k, float ramp_mode)
{
    k->sp.ramp_mode = ramp_mode;
    update(k, false);
    // ramp_mode is restored so later updates use the normal delays.
    k->sp.ramp_mode = RAMP_NORMAL;
}

void kn_spindle_sync(kn_kernel *k) { update(k, false); }

void kn_spindle_override(kn_kernel *k)
{
    // An override change ends the minimum-speed hold except while in KN_HOLD.
    if (k->state != KN_HOLD) k->sp.hold &= (uint8_t)~KN_SH_MINIMUM;
    update_ramped(k, RAMP_OVERRIDE);
}

void kn_spindle_programmed(kn_kernel *k) { k->sp.hold &= (uint8_t)~KN_SH_MINIMUM; }
void kn_spindle_ride(kn_kernel *k, bool ride) { k->sp.laser_ride = ride; }

// ---------------------------------------------------------------------------------------------
// Set-up

void kn_spindle_config(kn_kernel *k)
{
    kn_spindle *s = &k->sp;
    // The settings' limits apply until the drive has reported its own.
    if (!s->vfd_limits_known) {
        s->rpm_min = k->set.spindle_min;
        s->rpm_max = k->set.spindle_max;
    }
    kn_mb_config(k);
    update(k, false);
    // Forces the next pwm_write to reach the port even if the values are unchanged.
    s->out_valid = 0;
    if (pwm_kind(k)) pwm_write(k);
    // 255 means coolant was never set; otherwise the current state is sent again to the port.
    if (s->coolant_out != 255 && k->port->coolant) k->port->coolant(k->port->user, s->coolant_out);
}

void kn_spindle_init(kn_kernel *k)
{
    kn_spindle *s = &k->sp;
    memset(s, 0, sizeof *s);
    // -1 matches no wanted direction, so a drive gets a control word (STOP when idle) on its first
    // polls.
    s->confirmed_dir = -1;
    s->coolant_out = 255;
    // -1 makes the first load compare as changed.
    s->last_load = -1;
    s->css_rpm = -1;
    s->ramp_mode = RAMP_NORMAL;
    // A drive's four setup values are read before anything else is sent.
    if (kn_has_vfd(k)) s->vfd_reads_pending = TAG_SETUP;
    kn_spindle_config(k);
}

void kn_spindle_settings_changed(kn_kernel *k)
{
    kn_spindle *s = &k->sp;
    // A settings change drops the programmed spindle state and any pending wait or stop request.
    s->wait = WAIT_NONE;
    s->stop_request = 0;
    k->gc.spindle = 0;
    k->gc.css = 0;
    k->gc.speed = 0;
    s->css_rpm = -1;
    update(k, false);
}

// ---------------------------------------------------------------------------------------------
// At-speed wait

static bool confirmed(const kn_kernel *k)
{
    const kn_spindle *s = &k->sp;
    // True when the drive acknowledged both the current direction (0 when stopping) and the
    // current speed.
    return s->confirmed_dir == wanted_dir(s) && s->confirmed_speed == s->speed;
}

void kn_spindle_wait(kn_kernel *k, int mode, float seconds)
{
    kn_spindle *s = &k->sp;
    if (!has_spindle(k) || k->state == KN_CHECK) return;
    uint64_t now = kn_now(k);
    s->wait = (uint8_t)mode;
    set_band(s, k->set.at_speed_tol);
    bool speed_band = kn_has_vfd(k) && k->set.at_speed_tol > 0;
    // Uses the given time if any; otherwise 60 s when a drive with a tolerance can judge the
    // speed, else already due.
    s->wait_deadline = now + secs(k, seconds > 0 ? seconds : speed_band ? WAIT_DEFAULT_S : 0);
    // The first frequency read is owed at the next poll.
    s->next_status = now;
}

bool kn_spindle_settled(const kn_kernel *k) { return k->sp.wait == WAIT_NONE; }

static void speed_not_reached(kn_kernel *k)
{
    k->sp.wait = WAIT_NONE;
    k->gc.spindle = 0;
    update(k, false);
    kn_proto_alarm_stop(k, KN_A_SPINDLE_AT_SPEED);
}

// True when the wait ended in this call.
static bool wait_poll(kn_kernel *k)
{
    kn_spindle *s = &k->sp;
    if (s->wait == WAIT_NONE) return false;
    uint64_t now = kn_now(k);
    bool done = confirmed(k);
    if (s->wait == WAIT_SPEED && done) {
        // Stopping too: the band of speed 0 is met by two zero readings.
        if (kn_has_vfd(k) && k->set.at_speed_tol > 0) {
            // With a speed band, only an at-speed reading ends the wait. Past the deadline the
            // spindle is turned off and an alarm raised.
            done = s->at_speed;
            if (!done && now >= s->wait_deadline) {
                speed_not_reached(k);
                return true;
            }
        } else if (kn_has_vfd(k) || (s->restoring && !ramping(k))) {
            // A drive without a band, or a non-ramping restore, just waits out its time.
            done = now >= s->wait_deadline;
        } else {
            done = !ramp_running(k);
        }
    }
    // While waiting for speed, a drive's frequency is read every 0.1 s.
    if (kn_has_vfd(k) && s->wait == WAIT_SPEED && now >= s->next_status) {
        s->status_reads |= TAG_STATUS_FREQ;
        s->next_status = now + secs(k, STATUS_WAITING_S);
    }
    if (done) s->wait = WAIT_NONE;
    return done;
}

// ---------------------------------------------------------------------------------------------
// VFD

static void drive_lost(kn_kernel *k, uint8_t tag)
{
    kn_spindle *s = &k->sp;
    if (!s->failed) kn_trace(k, KN_TR_DRIVE, tag, 0, 0);
    s->lost = 1;
    // Keeps rpm conversions non-zero after a loss.
    if (!(s->rpm_at_50hz > 0)) s->rpm_at_50hz = RPM_AT_50HZ;
    s->reached = s->vfd_reads_pending = s->vfd_limits_known = s->status_reads = 0;
    s->read_failures = 0;
    // A lost STOP still counts as stopped. Any other lost control word leaves the direction
    // unknown (-1), so it is sent again.
    if (tag == TAG_CONTROL) s->confirmed_dir = (int8_t)(s->mb.request[3] == STOP ? 0 : -1);
    if (tag == TAG_FREQ || s->confirmed_dir == 0) s->confirmed_speed = 0;
}

// value 5000 maps to the rpm at 50 Hz. For example, with 24000 rpm at 50 Hz, 2500 reads as 12000
// rpm.
static float rpm_of(const kn_spindle *s, uint16_t value) { return s->rpm_at_50hz * value / 5000.0f; }

static void setup_answer(kn_kernel *k, uint8_t pd, uint16_t value)
{
    kn_spindle *s = &k->sp;
    switch (pd) {
    case 144: s->rpm_at_50hz = value ? (float)value : RPM_AT_50HZ; break;
    case 11: s->rpm_min = rpm_of(s, value); break;
    case 5:
        s->rpm_max = rpm_of(s, value);
        s->vfd_limits_known = 1;
        // Once the maximum is known, the command is re-clamped to the drive's range.
        update(k, false);
        break;
    case 142: s->rated_current = value / 10.0f; break;
    }
}

static void frequency_answer(kn_kernel *k, uint16_t value)
{
    kn_spindle *s = &k->sp;
    s->measured = rpm_of(s, value);
    // Counts consecutive zero readings, saturating at 2.
    s->zero_count = value ? 0 : (uint8_t)(s->zero_count < 2 ? s->zero_count + 1 : 2);
    // A reading below the band arms at-speed. After a direction change, a spindle must first read
    // low, so one coasting the other way faster cannot count as at speed.
    if (s->measured < s->band_lo) {
        s->at_speed_armed = 1;
        s->at_speed = 0;
    }
    bool in_band = s->band_hi > 0 ? s->measured >= s->band_lo && s->measured <= s->band_hi
                                  : s->zero_count >= 2;
    s->at_speed = s->at_speed_armed && in_band;
    if (s->confirmed_dir == (int8_t)s->dir && should_run(s)) {
        // reached latches once at speed. A later zero reading while the spindle should run means
        // the drive stopped by itself, which vfd_faults turns into an alarm.
        if (s->at_speed) s->reached = 1;
        else if (value == 0 && s->reached) s->stopped = 1;
    }
}

static void vfd_answer(kn_kernel *k)
{
    kn_spindle *s = &k->sp;
    kn_modbus *m = &s->mb;
    uint8_t tag = m->tag;
    bool status = tag == TAG_STATUS_FREQ || tag == TAG_STATUS_CURRENT;
    if (!m->result) {
        // Status reads may fail up to nine times in a row; the tenth, or any other failure, loses
        // the drive.
        if (status && ++s->read_failures < READ_FAILURES_LOST) return;
        drive_lost(k, tag);
        return;
    }
    // The value is big-endian in reply bytes 4 and 5.
    uint16_t value = (uint16_t)(m->reply[4] << 8 | m->reply[5]);
    bool echoed = m->reply[3] == m->request[3];
    if (status) s->read_failures = 0;
    if ((tag & TAG_SETUP) || status) {
        // Setup and status replies must echo the requested parameter byte, or they are ignored.
        if (!echoed) return;
        if (tag & TAG_SETUP) setup_answer(k, m->request[3], value);
        else if (tag == TAG_STATUS_FREQ) frequency_answer(k, value);
        else s->current = value / 10.0f;
    } else if (tag == TAG_CONTROL) {
        uint8_t cmd = m->request[3];
        s->confirmed_dir = (int8_t)(cmd == RUN_FORWARD ? 1 : cmd == RUN_REVERSE ? 2 : 0);
        s->reached = 0;
    } else if (tag == TAG_FREQ) {
        // The speed written when the frame was sent is confirmed. A command changed meanwhile
        // still differs and is sent again.
        s->confirmed_speed = s->written_speed;
    }
    s->failed = 0;
    // Clears this tag from the setup mask, so the next poll reads the next parameter.
    s->vfd_reads_pending &= (uint8_t)~tag;
}

static void vfd_send(kn_kernel *k, uint8_t tag, uint8_t fn, const uint8_t *data, int n, int reply, int attempts)
{
    // The frame is address, function and data length, then up to five data bytes.
    uint8_t frame[8] = {k->set.vfd_address, fn, (uint8_t)n};
    memcpy(frame + 3, data, (size_t)n);
    kn_mb_send(k, tag, frame, n + 3, reply, attempts);
}

static void send_control(kn_kernel *k, uint8_t cmd, int attempts)
{
    vfd_send(k, TAG_CONTROL, FN_CONTROL, &cmd, 1, 6, attempts);
}

static void vfd_request(kn_kernel *k)
{
    kn_spindle *s = &k->sp;
    uint64_t now = kn_now(k);
    // After a quiet loss, a one-attempt STOP is retried each second until an answer clears failed.
    if (s->failed) {
        if (now < s->retry_tick) return;
        s->retry_tick = now + secs(k, RETRY_S);
        send_control(k, STOP, 1);
    } else if (s->confirmed_dir != 0 && !should_run(s)) {
        send_control(k, STOP, 6);
    } else if (s->vfd_reads_pending) {
        int bit = 0;
        while (!((s->vfd_reads_pending >> bit) & 1)) bit++;
        uint8_t data[3] = {SETUP_PD[bit], 0, 0};
        vfd_send(k, (uint8_t)(1u << bit), FN_READ_PD, data, 3, 8, 6);
    } else if (s->speed != s->confirmed_speed) {
        float rpm50 = s->rpm_at_50hz > 0 ? s->rpm_at_50hz : RPM_AT_50HZ;
        // For example, 12000 rpm with 24000 rpm at 50 Hz gives 2500.5, sent as 2500; values are
        // capped at 65535.
        float f = 5000.0f * s->speed / rpm50 + 0.5f;
        uint16_t freq = f >= 65535 ? 65535 : f > 0 ? (uint16_t)f : 0;
        uint8_t data[2] = {(uint8_t)(freq >> 8), (uint8_t)freq};
        s->written_speed = s->speed;
        vfd_send(k, TAG_FREQ, FN_FREQ, data, 2, 7, 6);
    } else if (s->confirmed_dir == wanted_dir(s)) {
        // Nothing owed: the line stays idle.
        if (!(s->status_reads & (TAG_STATUS_FREQ | TAG_STATUS_CURRENT))) return;
        uint8_t tag = (s->status_reads & TAG_STATUS_FREQ) ? TAG_STATUS_FREQ : TAG_STATUS_CURRENT;
        s->status_reads &= (uint8_t)~tag;
        uint8_t data[3] = {(uint8_t)(tag == TAG_STATUS_FREQ ? 1 : 2), 0, 0};
        vfd_send(k, tag, FN_STATUS, data, 3, 8, 1);
    } else {
        send_control(k, s->dir == 1 ? RUN_FORWARD : s->dir == 2 ? RUN_REVERSE : STOP, 6);
    }
}

// The drive was lost or stopped by itself: what follows on the next poll.
static bool vfd_faults(kn_kernel *k)
{
    kn_spindle *s = &k->sp;
    // During KN_HOME faults stay flagged for a later poll.
    if (k->state == KN_HOME) return false;
    if (s->lost) {
        s->lost = 0;
        bool running = s->confirmed_dir == 1 || s->confirmed_dir == 2;
        // A loss while running, commanded to run or waiting stops the spindle with an alarm.
        // Otherwise the drive is retried quietly and re-read from scratch.
        if (should_run(s) || running || s->wait) {
            s->wait = WAIT_NONE;
            k->gc.spindle = 0;
            update(k, false);
            kn_proto_alarm_stop(k, KN_A_MODBUS);
        } else {
            s->failed = 1;
            s->vfd_reads_pending = TAG_SETUP;
            s->retry_tick = kn_now(k) + secs(k, RETRY_S);
        }
        return true;
    }
    if (s->stopped) {
        s->stopped = 0;
        kn_trace(k, KN_TR_DRIVE, 0, 1, 0);
        kn_out_msg(k, KN_CH_ALL, "Spindle drive stopped");
        s->wait = WAIT_NONE;
        k->gc.spindle = 0;
        update(k, false);
        kn_proto_alarm_stop(k, KN_A_SPINDLE_AT_SPEED);
        return true;
    }
    return false;
}

static bool vfd_poll(kn_kernel *k)
{
    kn_spindle *s = &k->sp;
    bool work = false;
    if (kn_mb_poll(k)) {
        vfd_answer(k);
        work = true;
    }
    work |= vfd_faults(k);
    uint64_t now = kn_now(k);
    bool running = s->confirmed_dir == 1 || s->confirmed_dir == 2;
    // While running with known limits, frequency and current are read every 0.2 s.
    if (running && s->vfd_limits_known && now >= s->last_poll + secs(k, STATUS_EVERY_S)) {
        s->status_reads |= TAG_STATUS_FREQ | TAG_STATUS_CURRENT;
        s->last_poll = now;
    }
    // Only one Modbus transaction is in flight; a new request goes out only when the line is free.
    if (kn_mb_free(k)) vfd_request(k);
    return work;
}

void kn_spindle_report(kn_kernel *k)
{
    kn_spindle *s = &k->sp;
    uint64_t now = kn_now(k);
    if (!kn_has_vfd(k) || now < s->next_status) return;
    s->status_reads |= TAG_STATUS_FREQ | TAG_STATUS_CURRENT;
    s->next_status = now + secs(k, STATUS_REPORT_S);
}

bool kn_spindle_load_changed(kn_kernel *k, float *load)
{
    kn_spindle *s = &k->sp;
    *load = s->rated_current > 0 ? s->current / s->rated_current * 100 : 0;
    if (*load == s->last_load) return false;
    s->last_load = *load;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Poll

static bool css_poll(kn_kernel *k)
{
    float rpm;
    if (!k->gc.css || !kn_motion_css_rpm(k, &rpm)) return false;
    // While motion is queued, CSS speed changes under 1 rpm are ignored, otherwise under 0.01 rpm,
    // to limit updates.
    float step = kn_motion_queued(k) ? 1.0f : 0.01f;
    if (k->sp.css_rpm >= 0 && absf(rpm - k->sp.css_rpm) < step) return false;
    k->sp.css_rpm = rpm;
    update_ramped(k, RAMP_CSS);
    return true;
}

static bool restore_poll(kn_kernel *k)
{
    kn_spindle *s = &k->sp;
    // restoring 2 is the coolant delay after a door. restoring 1 waits for the spin-up wait to
    // finish.
    if (s->restoring == 2) {
        if (kn_now(k) < s->coolant_deadline) return false;
        s->restoring = 0;
        return true;
    }
    if (s->restoring != 1 || s->wait) return false;
    s->restoring = 0;
    if (s->hold & KN_SH_COOLANT) {
        s->hold &= (uint8_t)~KN_SH_COOLANT;
        update(k, false);
        // Coolant back on after a door delays the end of the restore by the door coolant delay.
        if (s->coolant_out && k->set.door_coolant_delay > 0) {
            s->restoring = 2;
            s->coolant_deadline = kn_now(k) + secs(k, k->set.door_coolant_delay);
        }
    }
    return true;
}

// Most passes find the spindle at rest: no ramp, wait, restore or CSS, and a drive (if any)
// that is idle, stopped as commanded and owes no read. None of the polls below acts then.
static bool at_rest(const kn_kernel *k)
{
    const kn_spindle *s = &k->sp;
    if (s->wait != WAIT_NONE || s->restoring || k->gc.css || ramp_running(k)) return false;
    if (!kn_has_vfd(k)) return true;
    return s->mb.state == 0 && !s->lost && !s->stopped && !s->failed && !s->vfd_reads_pending &&
           s->dir == 0 && s->confirmed_dir == 0 && s->speed == s->confirmed_speed &&
           !(s->status_reads & (TAG_STATUS_FREQ | TAG_STATUS_CURRENT));
}

// Kept out of line so that the pass at rest does not pay for its frame.
static __attribute__((noinline)) bool spindle_poll_work(kn_kernel *k)
{
    // Order: ramp, then drive, then wait, so a wait sees this pass's readings.
    bool work = ramp_poll(k);
    if (kn_has_vfd(k)) work |= vfd_poll(k);
    work |= wait_poll(k);
    work |= restore_poll(k);
    work |= css_poll(k);
    return work;
}

// at_rest runs first, so a resting spindle costs no call to the work function.
bool kn_spindle_poll(kn_kernel *k) { return !at_rest(k) && spindle_poll_work(k); }

bool kn_spindle_at_rest(const kn_kernel *k) { return at_rest(k); }

// ---------------------------------------------------------------------------------------------
// Holds, doors and restores

static bool spindle_on(const kn_kernel *k) { return k->gc.spindle != 0; }

void kn_spindle_hold(kn_kernel *k, bool idle)
{
    // Only a laser with hold-action bit 1 and a spindle on. When idle it stops now; otherwise
    // kn_spindle_hold_done stops it.
    if (!kn_laser(k) || !(k->set.hold_actions & 1) || !spindle_on(k)) return;
    if (idle) {
        k->sp.hold |= KN_SH_STOP_OV;
        update(k, false);
    } else {
        k->sp.stop_request = 1;
    }
}

void kn_spindle_hold_done(kn_kernel *k)
{
    kn_spindle *s = &k->sp;
    if (s->stop_request) {
        s->stop_request = 0;
        s->hold |= KN_SH_STOP_OV;
        update(k, false);
    }
    bool laser_m4 = kn_laser(k) && k->gc.spindle == 2;
    // Hold-action bit 4 drops to minimum speed during a hold, except a laser in direction 2.
    if ((k->set.hold_actions & 4) && spindle_on(k) && !laser_m4) {
        s->hold |= KN_SH_MINIMUM;
        update(k, false);
    }
}

// Brings a stopped spindle back with a spin-up time, waiting for its speed.
static void spindle_restore(kn_kernel *k, float spin_up)
{
    k->sp.restoring = 1;
    // A restore without a spin-up time ramps with the normal delays.
    update_ramped(k, spin_up > 0 ? spin_up : (float)RAMP_NORMAL);
    // A spindle that stays off has nothing to spin up.
    if (!kn_laser(k)) kn_spindle_wait(k, WAIT_SPEED, should_run(&k->sp) ? spin_up : 0);
}

void kn_spindle_stop_ov(kn_kernel *k)
{
    kn_spindle *s = &k->sp;
    if (s->hold & KN_SH_STOP_OV) {
        kn_out_msg(k, KN_CH_ALL, "Restoring spindle");
        s->hold &= (uint8_t)~(KN_SH_STOP_OV | KN_SH_MINIMUM);
        spindle_restore(k, k->set.spindle_on_delay);
    } else if (spindle_on(k)) {
        s->hold |= KN_SH_STOP_OV;
        update(k, false);
    }
}

void kn_spindle_suspend(kn_kernel *k)
{
    kn_spindle *s = &k->sp;
    // Door option bit 2 keeps coolant on while suspended.
    uint8_t coolant = (k->set.door_options & 2) ? 0 : KN_SH_COOLANT;
    // Earlier holds are replaced, keeping only KN_SH_FORCED.
    s->hold = (uint8_t)(KN_SH_SUSPENDED | coolant | (s->hold & KN_SH_FORCED));
    s->wait = WAIT_NONE;
    s->restoring = 0;
    update(k, false);
}

bool kn_spindle_resume(kn_kernel *k, bool door)
{
    kn_spindle *s = &k->sp;
    if (door) {
        if (!(s->hold & (KN_SH_SUSPENDED | KN_SH_COOLANT))) return false;
        s->hold &= (uint8_t)~KN_SH_SUSPENDED;
        spindle_restore(k, k->set.door_spindle_delay);
        return true;
    }
    if (!(s->hold & (KN_SH_STOP_OV | KN_SH_MINIMUM))) return false;
    // Without hold-action bit 2, a stop override ends with the spindle off in the modal state
    // rather than restored.
    if (!(k->set.hold_actions & 2)) {
        if (s->hold & KN_SH_STOP_OV) k->gc.spindle = 0;
        s->hold &= (uint8_t)~(KN_SH_STOP_OV | KN_SH_MINIMUM);
        update(k, false);
        return false;
    }
    kn_out_msg(k, KN_CH_ALL, "Restoring spindle");
    s->hold &= (uint8_t)~(KN_SH_STOP_OV | KN_SH_MINIMUM);
    spindle_restore(k, k->set.spindle_on_delay);
    return true;
}

bool kn_spindle_restoring(const kn_kernel *k) { return k->sp.restoring != 0; }

void kn_spindle_hold_tool(kn_kernel *k, bool hold)
{
    if (hold) k->sp.hold |= KN_SH_TOOL;
    else k->sp.hold &= (uint8_t)~KN_SH_TOOL;
    update(k, false);
}

// A PWM spindle stops at once, without its ramp.
static void drop_ramp(kn_kernel *k)
{
    kn_spindle *s = &k->sp;
    if (!pwm_kind(k)) return;
    s->ramp_dir = 0;
    s->ramp_speed = s->ramp_target = s->ramp_step = 0;
    pwm_write(k);
}

static void force_off(kn_kernel *k)
{
    kn_spindle *s = &k->sp;
    s->hold |= KN_SH_FORCED;
    s->wait = WAIT_NONE;
    s->restoring = 0;
    update(k, true);
    drop_ramp(k);
}

void kn_spindle_off(kn_kernel *k) { force_off(k); }
void kn_spindle_sleep(kn_kernel *k) { force_off(k); }

void kn_spindle_release(kn_kernel *k)
{
    kn_spindle *s = &k->sp;
    // Every hold bit except KN_SH_FORCED is cleared.
    s->hold &= KN_SH_FORCED;
    s->tap_reversing = 0;
    s->wait = WAIT_NONE;
    s->restoring = 0;
    update(k, true);
}

void kn_spindle_reset(kn_kernel *k)
{
    kn_spindle *s = &k->sp;
    // A control or frequency transaction cut off here leaves the drive's state unknown. Both
    // confirmations become -1 so they are sent again.
    bool unfinished = !kn_mb_free(k) && s->mb.state != 4 && (s->mb.tag == TAG_CONTROL || s->mb.tag == TAG_FREQ);
    kn_mb_cancel(k);
    if (unfinished) {
        s->confirmed_dir = -1;
        s->confirmed_speed = -1;
    }
    s->hold = 0;
    s->wait = WAIT_NONE;
    s->restoring = 0;
    s->stop_request = 0;
    s->tap_reversing = 0;
    s->laser_ride = 0;
    if (kn_has_vfd(k)) s->vfd_reads_pending = TAG_SETUP;
    drop_ramp(k);
    // Forced so the outputs are rewritten even in KN_CHECK.
    update(k, true);
}

void kn_spindle_tap(kn_kernel *k, bool reversing)
{
    k->sp.tap_reversing = reversing;
    update(k, false);
}

void kn_spindle_sync_lost(kn_kernel *k)
{
    kn_spindle *s = &k->sp;
    kn_out_msg(k, KN_CH_ALL, "Spindle sync lost");
    s->tap_reversing = 0;
    s->wait = WAIT_NONE;
    s->restoring = 0;
    k->gc.spindle = 0;
    update(k, false);
    kn_proto_alarm_stop(k, KN_A_SPINDLE_AT_SPEED);
}

void kn_coolant_toggle(kn_kernel *k, uint8_t bits)
{
    // Toggles only in idle, run or hold. The mist bit needs a mist output on the port.
    if (k->state != KN_IDLE && k->state != KN_RUN && k->state != KN_HOLD) return;
    if ((bits & 2) && !k->port->mist) return;
    k->gc.coolant ^= bits;
    update(k, false);
}

#undef RAMP_STEP_MS
#undef WAIT_DEFAULT_S
#undef STATUS_EVERY_S
#undef STATUS_WAITING_S
#undef STATUS_REPORT_S
#undef RETRY_S
#undef READ_FAILURES_LOST
#undef RPM_AT_50HZ
