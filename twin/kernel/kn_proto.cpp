// The foreground pass. Interrupt producers only post event and request words; everything they
// ask for is served here, once per pass, and nothing here ever waits: held lines, jobs, timers
// and phases are looked at again on the next pass.
#include "kn_proto.h"

#include <string.h>

#include "kn_aux.h"
#include "kn_channel.h"
#include "kn_dev.h"
#include "kn_error.h"
#include "kn_file.h"
#include "kn_hold.h"
#include "kn_ngc_exec.h"
#include "kn_oword.h"
#include "kn_planner.h"
#include "kn_report.h"
#include "kn_spindle.h"
#include "kn_state.h"
#include "kn_stop.h"
#include "kn_store.h"
#include "kn_sys.h"
#include "kn_text.h"
#include "kn_tick.h"
#include "kn_tool.h"
#include "kn_view.h"
#include "kn_ym.h"

// The most cycles in one kn_proto_poll. The loop also ends at the first cycle that finds nothing
// to do.
#define CYCLES_PER_PASS 32
// The most lines fed from a file on one channel in one pass, so a file cannot hold the pass to
// itself.
#define FILE_LINES_PER_PASS 16
// Lines are taken and status reports written only while the output channel has at least this much
// free room.
#define REPORT_ROOM 1024
// The sleep deadline is this many seconds of port clock ticks after sleep first becomes possible.
#define SLEEP_AFTER_S 300
// A channel must stay disconnected this long before the host counts as lost.
#define HOST_LOST_MS 100

static const char *const MSG_UNLOCK = "'$H'|'$X' to unlock";

struct pass_ctx {
    bool stop_was_pending;     // at the start of the pass
    // Lines taken from a file on each channel during this pass, checked against
    // FILE_LINES_PER_PASS.
    int file_lines[KN_CHANNELS];
};

// Most polls find the word empty: a plain load first spares them the locked exchange.
static uint32_t take_word(uint32_t *w)
{
    if (!__atomic_load_n(w, __ATOMIC_RELAXED)) return 0;
    // The exchange reads and clears the word in one step, so a bit posted by an interrupt after
    // the load is kept for the next poll rather than lost.
    return __atomic_exchange_n(w, 0, __ATOMIC_ACQ_REL);
}
// Posting ORs the bits in, so several posts before a poll merge into one request.
static void post(uint32_t *w, uint32_t bits) { __atomic_fetch_or(w, bits, __ATOMIC_RELAXED); }
static uint32_t peek(const uint32_t *w) { return __atomic_load_n(w, __ATOMIC_RELAXED); }

static bool drive_fault(const kn_kernel *k)
{
    return (kn_control_active(k) & (KN_CTL_ESTOP | KN_CTL_MOTOR_FAULT)) != 0;
}

bool kn_proto_file_job(const kn_kernel *k, int ch)
{
    return k->ch[ch].file.current || k->ch[ch].file.pending;
}

static bool startup_busy(const kn_kernel *k)
{
    // su_line 1 or 2 is a startup line being run. su_answer_ch is an answer owed once the lines
    // end. su_report[0] is a segment report waiting on a job.
    return k->su_line == 1 || k->su_line == 2 || k->su_answer_ch || k->su_report[0];
}

// ---------------------------------------------------------------------------------------------
// Answers, status and automatic start.

void kn_proto_answer(kn_kernel *k, int ch, uint32_t code)
{
    // A quiet channel gets no answers. While a file job runs on the channel, successful lines are
    // not answered one by one, and an error is both answered and ends the file.
    if (k->ch[ch].quiet) return;
    if (!kn_proto_file_job(k, ch)) {
        kn_out_status(k, ch, code);
    } else if (code) {
        kn_out_status(k, ch, code);
        kn_file_failed(k, ch);
    }
}

bool kn_proto_take_status(kn_kernel *k, int ch)
{
    kn_channel *c = &k->ch[ch];
    // Reports asked for on channel 2 go to channel 0 while mpg_mode is set.
    int target = ch == 2 ? (k->mpg_mode ? 0 : 2) : ch;
    // When room is short, or the machine is homing without that settings bit, the request bits
    // stay posted and a later pass answers them.
    if (!(peek(&c->requests) & (KN_RQ_STATUS | KN_RQ_STATUS_FULL))) return false;
    if (kn_out_room(k, target) < REPORT_ROOM) return false;
    if (k->state == KN_HOME && !(k->set.status_report & 0x1000)) return false;
    // Only the two status bits are cleared, so other requests posted meanwhile survive. The old
    // value tells whether a full report was asked for.
    uint32_t old = __atomic_fetch_and(&c->requests, ~(uint32_t)(KN_RQ_STATUS | KN_RQ_STATUS_FULL),
                                      __ATOMIC_ACQ_REL);
    kn_report_status(k, target, (old & KN_RQ_STATUS_FULL) != 0);
    return true;
}

// Most passes nobody asked for a report: the request word is looked at before the call.
static bool take_status(kn_kernel *k, int ch)
{
    if (!(peek(&k->ch[ch].requests) & (KN_RQ_STATUS | KN_RQ_STATUS_FULL))) return false;
    return kn_proto_take_status(k, ch);
}

void kn_proto_auto_start(kn_kernel *k)
{
    // Only an idle machine with queued motion starts. A channel job that holds motion postpones
    // the start until it ends.
    if (k->state != KN_IDLE || !kn_motion_queued(k)) return;
    for (const kn_channel &c : k->ch)
        if (c.job.handler && kn_ngc_job_holds_motion(&c.job)) return;
    // The state becomes RUN before motion starts.
    kn_state_set(k, KN_RUN);
    kn_motion_start(k);
}

// ---------------------------------------------------------------------------------------------
// Startup lines: segments separated by '|', each run as G-code on channel 0 and reported to
// every channel as ">segment:ok".

static void startup_report(kn_kernel *k, const char *segment, int len, uint32_t code)
{
    // The segment is framed as ">segment:" followed by "ok" or "error:" and the code, so "G21"
    // that succeeds prints ">G21:ok".
    char text[128], *p = kn_put(text, ">");
    memcpy(p, segment, (size_t)len);
    p += len;
    *p++ = ':';
    *p = 0;
    // A segment that was still busy or handed to a job is reported as succeeding.
    if (code == KN_BUSY || code == KN_LATER) code = 0;
    p = code ? kn_put_u32(kn_put(p, "error:"), code) : kn_put(p, "ok");
    kn_put(p, "\r\n");
    kn_out_gated(k, KN_CH_ALL, text);
}

static void deferred_startup_report(kn_kernel *k, uint32_t code)
{
    // su_report holds the 1-based line, the offset of the segment in that line and its length. It
    // is cleared once reported, which lets startup_step continue.
    int line = k->su_report[0] - 1;
    startup_report(k, k->startup[line] + k->su_report[1], k->su_report[2], code);
    memset(k->su_report, 0, sizeof k->su_report);
}

static void startup_finish(kn_kernel *k)
{
    k->su_line = 0;
    k->su_pos = 0;
    if (!k->su_answer_ch) return;
    // su_answer_ch stores channel + 1, so 0 means no answer is owed. The code owed also becomes
    // last_answer.
    int ch = k->su_answer_ch - 1;
    k->su_answer_ch = 0;
    k->last_answer = k->su_answer_code;
    kn_proto_answer(k, ch, k->su_answer_code);
}

// One segment per call; true when it did something.
static bool startup_step(kn_kernel *k)
{
    // Nothing runs while a segment report waits or a job occupies channel 0. Returning false ends
    // startup_run for this pass.
    if (k->su_report[0] || k->ch[0].job.handler) return false;
    if (k->su_line < 1 || k->su_line > 2) {
        startup_finish(k);
        return true;
    }
    const char *text = k->startup[k->su_line - 1];
    int pos = k->su_pos;
    while (text[pos] == '|') pos++;
    // At the end of a line, or past the text field, the next startup line begins. A value past 2
    // ends the run on the next step.
    if (!text[pos] || pos >= KN_TEXT_FIELD - 1) {
        k->su_line++;
        k->su_pos = 0;
        return true;
    }
    int start = pos, len = 0;
    char segment[KN_TEXT_FIELD];
    while (text[pos] && text[pos] != '|' && len < KN_TEXT_FIELD - 1) segment[len++] = text[pos++];
    segment[len] = 0;

    // Single-block mode is off while a segment runs and is restored afterwards, so startup
    // segments never stop between blocks.
    uint8_t single_block = k->single_block;
    k->single_block = 0;
    uint32_t code = kn_ngc_exec(k, 0, segment, 0);
    k->single_block = single_block;
    // A busy interpreter leaves su_pos where it was, so the same segment is tried again. Starting
    // queued motion lets the queue drain.
    if (code == KN_BUSY) {
        kn_proto_auto_start(k);
        return false;
    }
    k->su_pos = (uint8_t)pos;
    // When a segment is handed to a job, its report waits until the job ends. job_step then calls
    // deferred_startup_report.
    if (code == KN_LATER && k->ch[0].job.handler) {
        k->su_report[0] = k->su_line;
        k->su_report[1] = (uint8_t)start;
        k->su_report[2] = (uint8_t)len;
        return true;
    }
    startup_report(k, text + start, len, code);
    return true;
}

static bool startup_run(kn_kernel *k)
{
    bool work = false;
    // Segments run back to back until one does nothing, or until a critical state, an alarm or
    // sleep stops them.
    while (startup_busy(k) && !k->critical && !kn_alarmed(k) && k->state != KN_SLEEP) {
        if (!startup_step(k)) break;
        work = true;
    }
    return work;
}

void kn_proto_startup_lines(kn_kernel *k, int answer_ch, uint32_t code)
{
    k->su_line = 1;
    k->su_pos = 0;
    // The caller passes the channel plus one, or 0 for no answer.
    k->su_answer_ch = (uint8_t)answer_ch;
    k->su_answer_code = code;
    startup_run(k);
}

// ---------------------------------------------------------------------------------------------
// Protocol start.

// The alarm of a reset that stopped motion says why the position is lost; the homing it
// calls for is required all the same.
static bool reset_alarm(const kn_kernel *k)
{
    return kn_alarmed(k) && (k->alarm == KN_A_RESET_IN_MOTION || k->alarm == KN_A_HOMING_RESET);
}

void kn_proto_start(kn_kernel *k)
{
    // Inputs are read inside the kn_guard bracket, and control signals are then checked in order:
    // E-stop, motor fault, homing required, active hard limits, forced or reset alarm at boot, and
    // a remaining alarm or sleep. The first that holds decides the state.
    kn_guard(k, 1);
    kn_inputs_read(k);
    kn_guard(k, 0);
    uint16_t control = kn_control_active(k);
    if (control & KN_CTL_ESTOP) {
        kn_alarm_raise(k, KN_A_ESTOP);
        kn_out_msg(k, KN_CH_ALL, KN_MSG_ESTOP);
        k->estop_at_start = 1;
    } else if (control & KN_CTL_MOTOR_FAULT) {
        kn_alarm_raise(k, KN_A_MOTOR_FAULT);
        kn_out_msg(k, KN_CH_ALL, KN_MSG_MOTOR);
        k->estop_at_start = 1;
    } else if (kn_homing_required(k)) {
        // A reset alarm is kept instead of being replaced by the homing alarm. The message is sent
        // either way.
        if (!reset_alarm(k)) kn_alarm_raise(k, KN_A_HOMING_REQUIRED);
        kn_out_msg(k, KN_CH_ALL, "Homing cycle required");
    } else if ((k->set.hard_limits & 3) == 3 && kn_limits_active(k)) {
        kn_alarm_raise(k, KN_A_LIMIT_ACTIVE);
        kn_out_msg(k, KN_CH_ALL, "Check Limits");
    } else if (k->booting && (k->set.force_init_alarm || (control & KN_CTL_RESET))) {
        kn_state_set(k, KN_ALARM);
        kn_out_msg(k, KN_CH_ALL, MSG_UNLOCK);
    } else if (kn_alarmed(k) || k->state == KN_SLEEP) {
        // A homing alarm is dropped here because homing is no longer required, but the machine
        // still starts in ALARM.
        if (k->alarm == KN_A_HOMING_REQUIRED) k->alarm = 0;
        kn_state_set(k, KN_ALARM);
        kn_out_msg(k, KN_CH_ALL, MSG_UNLOCK);
    } else {
        kn_state_set(k, KN_IDLE);
    }
    k->booting = 0;
    k->started = 1;
    // Startup lines run only when the machine starts idle and homing setting bit 0x400 is clear.
    if (k->state == KN_IDLE && !(k->set.homing & 0x400)) kn_proto_startup_lines(k, 0, 0);
    k->auto_report = k->set.autoreport_ms != 0;
    // With a handwheel port, a status report is posted on channel 0 at start: a full one in mpg
    // mode, a plain one when automatic reports are off.
    if (k->port->mpg_port) {
        if (k->mpg_mode)
            post(&k->ch[0].requests, KN_RQ_STATUS | KN_RQ_STATUS_FULL);
        else if (!k->auto_report)
            post(&k->ch[0].requests, KN_RQ_STATUS);
    }
}

// ---------------------------------------------------------------------------------------------
// Events from the interrupt side.

static bool input_events(kn_kernel *k)
{
    uint32_t ev = take_word(&k->input_events);
    if (!ev) return false;
    if (ev & (KN_EV_ESTOP | KN_EV_MOTOR_FAULT)) {
        // A second E-stop or fault while already critical, or after an E-stop seen at start,
        // resets instead of raising a new alarm.
        if (k->critical || k->estop_at_start)
            kn_proto_reset(k);
        else
            kn_proto_critical(k, (ev & KN_EV_ESTOP) ? KN_A_ESTOP : KN_A_MOTOR_FAULT);
    } else if (ev & KN_EV_HARD_LIMIT) {
        kn_proto_critical(k, KN_A_HARD_LIMIT);
    } else if (ev & KN_EV_RESET) {
        kn_proto_reset(k);
    }
    // Hold, door and cycle start are served even after a reset or alarm from the same word.
    if (ev & KN_EV_HOLD) kn_proto_feed_hold(k);
    if (ev & KN_EV_DOOR) kn_proto_door_open(k);
    if (ev & KN_EV_CYCLE_START) {
        uint16_t blockers = KN_CTL_RESET | KN_CTL_HOLD | KN_CTL_ESTOP | KN_CTL_MOTOR_FAULT;
        if ((k->set.status_report & 0x10) && !(kn_control_active(k) & blockers)) kn_report_add(k, 0x1000);
        kn_proto_cycle_start(k);
    }
    return true;
}

// A hold that has come to rest: the spindle may do its hold action, a door hold parks.
static void hold_complete(kn_kernel *k)
{
    if (k->state == KN_HOLD) {
        k->hold_sub = 0;
        kn_spindle_hold_done(k);
        // A spindle stop toggled before the hold completed is carried out now that motion is at
        // rest.
        if (k->spindle_stop_ov) {
            k->spindle_stop_ov = 0;
            kn_spindle_stop_ov(k);
        }
    } else if (k->state == KN_DOOR) {
        k->hold_sub = 0;
        // When no parking motion begins, the spindle is suspended in place.
        if (!kn_proto_park_begin(k)) kn_spindle_suspend(k);
    }
}

static void flushed(kn_kernel *k, uint32_t ev)
{
    // The planner's flush left the interpreter position stale, so it is synced first. A pending
    // stop completes here and takes over from every state-based step.
    kn_motion_flushed(k);
    kn_ngc_sync_position(k);
    if (k->stop_pending) {
        kn_proto_stop_done(k);
        return;
    }
    switch (k->state) {
    // A jog ends in TOOL while a tool change is pending, else in IDLE.
    case KN_JOG: kn_state_set(k, k->tool_change_pending ? KN_TOOL : KN_IDLE); break;
    case KN_DOOR:
        // A door opened before the hold completed (hold_sub 1) parks now. Otherwise the 0x02 bit,
        // the one motion_events treats as a hold completion, completes the door hold.
        if (k->hold_sub == 1) {
            k->hold_sub = 0;
            if (!kn_proto_park_begin(k)) kn_spindle_suspend(k);
        } else if (ev & 0x02) {
            hold_complete(k);
        }
        break;
    case KN_HOLD:
        if (k->hold_sub == 1) hold_complete(k);
        break;
    default:
        // A soft limit noted earlier becomes a critical alarm once motion has come to rest.
        if ((ev & 0x02) && k->soft_limit_pending) kn_proto_critical(k, KN_A_SOFT_LIMIT);
        break;
    }
}

static bool motion_events(kn_kernel *k, const pass_ctx *pc)
{
    uint32_t ev = take_word(&k->mo.events);
    if (!ev) return false;
    // The 0x04 bit includes everything the 0x02 bit would do, so the two are exclusive here.
    if (ev & 0x04)
        flushed(k, ev);
    else if (ev & 0x02) {
        hold_complete(k);
        if (k->soft_limit_pending) kn_proto_critical(k, KN_A_SOFT_LIMIT);
    }
    if (ev & 0x40) kn_spindle_tap(k, true);
    if (ev & (0x80 | 0x20)) kn_spindle_tap(k, false);
    if (ev & 0x10) kn_spindle_sync_lost(k);
    if ((ev & 0x20) && k->mo.sync.spindle_ov != k->ov_spindle) kn_spindle_override(k);
    // A park that ends while a stop was pending at the start of the pass is not treated as done.
    if ((ev & 0x08) && (k->state == KN_DOOR || k->state == KN_SLEEP) && !pc->stop_was_pending)
        kn_proto_park_done(k);
    // RUN or JOG falls back to idle only once no motion remains.
    if ((ev & 0x01) && (k->state == KN_RUN || k->state == KN_JOG) && kn_motion_idle(k))
        kn_state_set(k, k->state == KN_JOG && k->tool_change_pending ? KN_TOOL : KN_IDLE);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Override bytes.

static uint8_t within(int v) { return (uint8_t)(v < 10 ? 10 : v > 200 ? 200 : v); }

static void spindle_stop_in_hold(kn_kernel *k)
{
    // Acts only in a hold with the spindle on. Before the hold completes (hold_sub 1), the request
    // is only toggled into spindle_stop_ov, which hold_complete carries out.
    if (k->state != KN_HOLD || !k->gc.spindle) return;
    if (k->hold_sub == 1)
        k->spindle_stop_ov = !k->spindle_stop_ov;
    else
        kn_spindle_stop_ov(k);
}

static void apply_override(kn_kernel *k, uint8_t b)
{
    // Byte 0x95 onward indexes rapids. Bytes 0x91 to 0x94 and 0x9A to 0x9D index steps: feed 100
    // with byte 0x91 becomes 110, and with 0x93 it becomes 101.
    static const uint8_t rapids[4] = {100, 50, 25, 5};
    static const int8_t steps[4] = {10, -10, 1, -1};
    uint8_t feed = k->ov_feed, rapid = k->ov_rapid, spindle = k->ov_spindle;
    if (b == 0x90) feed = 100;
    else if (b >= 0x91 && b <= 0x94) feed = within(feed + steps[b - 0x91]);
    else if (b >= 0x95 && b <= 0x98) rapid = rapids[b - 0x95];
    else if (b == 0x99) spindle = 100;
    else if (b >= 0x9A && b <= 0x9D) spindle = within(spindle + steps[b - 0x9A]);
    else if (b == 0x9E) spindle_stop_in_hold(k);
    else if (b == 0xA0 || b == 0xA1) kn_coolant_toggle(k, b == 0xA0 ? 1 : 2);

    if (feed != k->ov_feed) kn_trace(k, KN_TR_OVERRIDE, 0, feed, 0);
    if (rapid != k->ov_rapid) kn_trace(k, KN_TR_OVERRIDE, 1, rapid, 0);
    if (spindle != k->ov_spindle) kn_trace(k, KN_TR_OVERRIDE, 2, spindle, 0);
    // New values are found on copies first. Motion is replanned only when feed or rapid changed,
    // and the spindle and report are updated when anything changed.
    bool motion = feed != k->ov_feed || rapid != k->ov_rapid;
    bool any = motion || spindle != k->ov_spindle;
    k->ov_feed = feed;
    k->ov_rapid = rapid;
    k->ov_spindle = spindle;
    if (motion) kn_motion_replan(k);
    if (any) {
        kn_spindle_override(k);
        kn_report_add(k, 0x0002);
    }
}

static bool overrides(kn_kernel *k)
{
    uint8_t b;
    bool any = false;
    if (!kn_ov_waiting(k)) return false;
    // Every queued byte is applied in the same call.
    while (kn_ov_take(k, &b)) {
        apply_override(k, b);
        any = true;
    }
    return any;
}

// ---------------------------------------------------------------------------------------------
// Module polls and restore phases.

static bool module_polls(kn_kernel *k)
{
    bool work = kn_spindle_poll(k);
    work |= kn_tool_poll(k);
    work |= kn_ym_poll(k);
    // A stop asked for during homing waits here until homing ends, and it is dropped if the
    // machine became critical.
    if (k->deferred_stop && k->state != KN_HOME) {
        k->deferred_stop = 0;
        if (!k->critical) kn_proto_stop(k);
        work = true;
    }
    kn_dev_poll(k);
    return work;
}

static bool restore_done(kn_kernel *k)
{
    // A restore phase ends only once the spindle has finished restoring.
    if (!k->restore_phase || kn_spindle_restoring(k)) return false;
    uint8_t phase = k->restore_phase;
    k->restore_phase = 0;
    if (phase == 2) {
        // Park phase 5 moves on to phase 6 with the pull-out move. Otherwise an open door resumes.
        // Any other phase resumes a hold.
        if (k->park_phase == 5) {
            k->park_phase = 6;
            kn_proto_park_move(k, k->park_pos[0], k->set.park_pullout_rate);
        } else if (k->state == KN_DOOR) {
            kn_proto_resume(k, true);
        }
    } else if (k->state == KN_HOLD) {
        kn_proto_resume(k, false);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Real-time requests of a channel.

static void input_dropped(kn_kernel *k, int ch)
{
    kn_channel *c = &k->ch[ch];
    // Received bytes are read and discarded until the read position reaches line_start or nothing
    // is left.
    while (c->rx_r != c->line_start && kn_rx_get(k, ch) >= 0) {}
    // A line held as busy is let go with its "ok" still owed, which serve_channel sends.
    if (c->held) {
        c->held = 0;
        c->ok_owed = 1;
        kn_aux_release(k, ch);
    }
    kn_line_clear(k, ch);
    c->dropped = 1;
    // Clearing last_answer keeps an earlier error from refusing the next line.
    k->last_answer = 0;
    if (k->state == KN_JOG && !k->stop_pending) kn_motion_stop(k, true);
}

static void soft_estop(kn_kernel *k)
{
    // Aborting a move that is still running loses the position. Queued but unstarted motion is
    // only discarded.
    if (k->mo.moving || kn_motion_queued(k)) {
        if (k->mo.moving) k->position_lost = 1;
        kn_motion_abort(k);
        kn_ngc_sync_position(k);
    }
    k->stop_pending = 0;
    k->deferred_alarm = 0;
    k->restore_phase = 0;
    kn_tool_cancel(k);
    kn_spindle_off(k);
    kn_alarm_raise(k, KN_A_ESTOP);
    kn_report_add(k, 0x000C);
}

static bool channels_quiet(kn_kernel *k)
{
    // Only channels 0 and 1 are checked: neither may have a job, a held line or unread input.
    for (int i = 0; i < 2; i++) {
        const kn_channel *c = &k->ch[i];
        if (c->job.handler || c->held || kn_rx_free(k, i) != KN_RX_SIZE - 1) return false;
    }
    return true;
}

static void handwheel_toggle(kn_kernel *k, int ch)
{
    if (k->mpg_mode) {
        k->mpg_mode = 0;
        // Leaving mpg mode clears channel 2's report countdowns and discards channel 0's input
        // before channel 0 is asked for a report.
        k->ch[2].ov_countdown = k->ch[2].wco_countdown = 0;
        kn_rx_flush(k, 0);
        kn_report_add(k, 0x0040);
        post(&k->ch[0].requests, KN_RQ_STATUS);
        return;
    }
    bool idle_state = k->state == KN_IDLE || kn_alarmed(k);
    // Mpg mode starts only from channel 2, with no program open, the machine idle or alarmed,
    // motion idle and the other channels quiet. Otherwise a full report on channel 0 shows that
    // nothing changed.
    if (ch == 2 && !k->program_open && idle_state && kn_motion_idle(k) && channels_quiet(k)) {
        k->mpg_mode = 1;
        kn_rx_flush(k, 2);
        kn_report_add(k, 0x0040);
        post(&k->ch[2].requests, KN_RQ_STATUS | KN_RQ_STATUS_FULL);
    } else {
        post(&k->ch[0].requests, KN_RQ_STATUS | KN_RQ_STATUS_FULL);
    }
}

static void stop_request(kn_kernel *k)
{
    if (k->critical || k->state == KN_SLEEP) return;
    // A stop during homing is left to module_polls, which runs it once homing ends.
    if (k->state == KN_HOME)
        k->deferred_stop = 1;
    else
        kn_proto_stop(k);
}

static bool requests(kn_kernel *k, int ch)
{
    kn_channel *c = &k->ch[ch];
    uint32_t rq = take_word(&c->requests);
    if (!rq) return false;
    if (rq & KN_RQ_RESET) {
        // A reset ends the whole word: the other bits taken with it are dropped. While the E-stop
        // input is active, only the reset bit meant for E-stop resets.
        if (!(kn_control_active(k) & KN_CTL_ESTOP) || (rq & KN_RQ_RESET_ESTOP)) kn_proto_reset(k);
        return true;
    }
    if (rq & KN_RQ_DROPPED) input_dropped(k, ch);
    if (rq & KN_RQ_SOFT_ESTOP) soft_estop(k);
    if (rq & KN_RQ_STOP) stop_request(k);
    if (rq & KN_RQ_TOOL_DONE) kn_tool_ack(k, ch);
    if (rq & KN_RQ_MPG) handwheel_toggle(k, ch);
    if (rq & KN_RQ_REBOOT) {
        // Settings waiting to be stored are written before reboot, but only while motion is idle.
        if (kn_store_pending(k) && kn_motion_idle(k)) kn_store_flush(k);
        if (k->port->reboot) k->port->reboot(k->port->user);
    }
    uint32_t status = rq & (KN_RQ_STATUS | KN_RQ_STATUS_FULL);
    // Status bits are posted back, so take_status answers them once there is room.
    if (status) post(&c->requests, status);
    if (rq & KN_RQ_GC_STATE) kn_report_modes(k, ch);
    if (rq & (KN_RQ_HOLD | KN_RQ_DOOR | KN_RQ_CYCLE_START)) {
        // The status report is taken before hold, door or cycle start act, so it shows the state
        // before them.
        take_status(k, ch);
        if (rq & KN_RQ_HOLD) kn_proto_feed_hold(k);
        if (rq & KN_RQ_DOOR) kn_proto_door_open(k);
        if (rq & KN_RQ_CYCLE_START) kn_proto_cycle_start(k);
    }
    // A word holding only status requests does not count as work.
    return (rq & ~status) != 0;
}

// ---------------------------------------------------------------------------------------------
// Line dispatch.

static uint32_t gcode_line(kn_kernel *k, int ch)
{
    kn_channel *c = &k->ch[ch];
    if (k->state == KN_SLEEP || k->state == KN_JOG) return KN_E_ALARM_OR_JOG;
    // In alarm only a line beginning with '%' passes, answered 0 without running, and only while
    // not critical.
    if (kn_alarmed(k)) return c->line[0] == '%' && !k->critical ? 0 : KN_E_ALARM_OR_JOG;
    // An earlier error is given again for every line until something clears last_answer.
    if (k->last_answer) return k->last_answer;
    if (!kn_proto_file_job(k, ch)) k->gcode_channel = (uint8_t)ch;
    uint32_t code = kn_ngc_exec(k, ch, c->line, 0);
    // An error code below KN_BUSY clears last_term.
    if (code && code < KN_BUSY) c->last_term = 0;
    return code;
}

static uint32_t line_code(kn_kernel *k, int ch, bool refused)
{
    kn_channel *c = &k->ch[ch];
    const char *line = c->line;
    // Checks run in order: overflow, a locked channel while critical or asleep, and empty lines,
    // which are answered 0. Then a non-'$' line on a refused channel. A '$' line is run even on a
    // refused channel.
    if (c->overflow) return KN_E_LINE_TOO_LONG;
    if (c->locked && (k->critical || k->state == KN_SLEEP)) return KN_E_ALARM_OR_JOG;
    if (!line[0]) return 0;
    if (line[0] != '$' && refused) return KN_E_ACCESS_DENIED;
    if (line[0] == '$') {
        bool jog = (line[1] == 'J' || line[1] == 'j') && line[2] == '=';
        if (jog && !kn_proto_file_job(k, ch)) k->gcode_channel = (uint8_t)ch;
        return kn_sys_exec(k, ch, c->line);
    }
    return gcode_line(k, ch);
}

static void dispatch(kn_kernel *k, int ch)
{
    kn_channel *c = &k->ch[ch];
    bool refused = ch == 2 && !k->mpg_mode;
    uint32_t code = line_code(k, ch, refused);
    // A busy line stays in the buffer and is offered again without being read anew.
    if (code == KN_BUSY) {
        c->held = 1;
        return;
    }
    // Lines from a refused channel count as failed and never set or clear last_answer.
    bool failed = refused || (code && code != KN_LATER);
    if (failed && kn_oword_collecting(k, ch)) kn_oword_collect_refused(k, ch, c->line);
    k->lines_answered++;
    kn_line_clear(k, ch);
    c->held = 0;
    // A job gives the answer later. The line is done, so last_answer is cleared.
    if (code == KN_LATER) {
        if (!refused) k->last_answer = 0;
        return;
    }
    if (code) kn_trace(k, KN_TR_ERROR, 0, (int32_t)code, c->tag);
    if (!refused) k->last_answer = code;
    kn_proto_answer(k, ch, code);
}

// ---------------------------------------------------------------------------------------------
// Lines and jobs of a channel.

static bool job_step(kn_kernel *k, int ch)
{
    kn_channel *c = &k->ch[ch];
    // The write index is noted so the step counts as work when the job wrote output.
    uint16_t written = c->tx_w;
    if (c->job.handler(k, &c->job)) {
        uint32_t code = c->job.result;
        // The job is cleared before it is answered, so the channel is free for lines in the same
        // pass.
        memset(&c->job, 0, sizeof c->job);
        // A job started by a startup segment reports through the startup report instead of
        // answering channel 0.
        if (ch == 0 && k->su_report[0]) {
            deferred_startup_report(k, code);
        } else if (code != KN_LATER) {
            k->last_answer = code;
            kn_proto_answer(k, ch, code);
        }
        if (startup_busy(k)) startup_run(k);
        return true;
    }
    // A job that has not ended and does not hold motion lets queued motion start.
    if (!kn_ngc_job_holds_motion(&c->job)) kn_proto_auto_start(k);
    return c->tx_w != written;
}

static bool may_take_lines(kn_kernel *k, int ch)
{
    // No lines are taken during a hold, door or pending stop, while a tool change holds the
    // channel, from channels other than 2 in mpg mode, during startup lines, or while a job runs.
    if (k->state == KN_HOLD || k->state == KN_DOOR || k->stop_pending) return false;
    if (k->state == KN_TOOL && kn_tool_holds_lines(k, ch)) return false;
    if (k->mpg_mode && ch != 2) return false;
    return !startup_busy(k) && !k->ch[ch].job.handler;
}

// Whether taking lines from the channel must pause after the line just taken.
static bool pause_lines(kn_kernel *k, int ch, const pass_ctx *pc)
{
    kn_channel *c = &k->ch[ch];
    uint32_t rq = peek(&c->requests);
    // Taking stops for a posted reset or pending reset, and for a file job after 16 lines or any
    // request other than a plain status. A line that started a job also ends the loop.
    if (rq & KN_RQ_RESET) return true;
    if (k->reset_pending && !drive_fault(k)) return true;
    if (kn_proto_file_job(k, ch) &&
        (pc->file_lines[ch] >= FILE_LINES_PER_PASS || (rq & ~(uint32_t)KN_RQ_STATUS)))
        return true;
    return c->job.handler != nullptr;
}

// Only an idle machine starts by itself; while it runs the call is spared.
static void auto_start(kn_kernel *k)
{
    if (k->state == KN_IDLE) kn_proto_auto_start(k);
}

static bool take_lines(kn_kernel *k, int ch, pass_ctx *pc)
{
    kn_channel *c = &k->ch[ch];
    bool work = false;
    for (;;) {
        // Lines are taken only while a status answer still fits in the output.
        if (kn_out_room(k, ch) < REPORT_ROOM) break;
        if (!c->held) {
            bool empty = kn_rx_free(k, ch) == KN_RX_SIZE - 1;
            // Empty input with no file or drop pending means there is nothing to take this pass.
            if (empty && !kn_proto_file_job(k, ch) && !c->dropped) {
                auto_start(k);
                break;
            }
            if (!kn_line_next(k, ch, nullptr)) {
                auto_start(k);
                break;
            }
            if (kn_proto_file_job(k, ch)) pc->file_lines[ch]++;
            // A status asked for before the line runs is answered first.
            take_status(k, ch);
        }
        // a held line is offered again as it stands
        dispatch(k, ch);
        if (c->held) {
            auto_start(k);
            break;
        }
        work = true;
        // The port may end the pass after any line. fg_yield also ends the cycle loop of
        // kn_proto_poll, and kn_proto_calm_until returns 0 while it is set.
        if (k->port->fg_line_done && k->port->fg_line_done(k->port->user)) {
            k->fg_yield = 1;
            break;
        }
        if (pause_lines(k, ch, pc)) break;
    }
    return work;
}

// A channel with nothing asked, owed, running, held or waiting to be read: serving it would do
// nothing, as the automatic start it would try acts only for an idle machine with motion queued.
static bool channel_idle(const kn_kernel *k, int ch)
{
    const kn_channel *c = &k->ch[ch];
    return !peek(&c->requests) && !c->ok_owed && !c->job.handler && !c->quiet && !c->held &&
           !c->dropped && !kn_proto_file_job(k, ch) && kn_rx_free(k, ch) == KN_RX_SIZE - 1 &&
           (k->state != KN_IDLE || !kn_motion_queued(k));
}

static bool serve_channel(kn_kernel *k, int ch, pass_ctx *pc)
{
    kn_channel *c = &k->ch[ch];
    bool work = requests(k, ch);
    // The owed "ok" waits while a stop is pending, and it is not sent on a quiet channel or during
    // a file job.
    if (c->ok_owed && !k->stop_pending) {
        c->ok_owed = 0;
        if (!c->quiet && !kn_proto_file_job(k, ch)) kn_out_status(k, ch, 0);
        work = true;
    }
    if (c->job.handler)
        work |= job_step(k, ch);
    else if (c->quiet && !k->stop_pending)
        c->quiet = 0;
    if (may_take_lines(k, ch)) work |= take_lines(k, ch, pc);
    work |= take_status(k, ch);
    return work;
}

// ---------------------------------------------------------------------------------------------
// Timers at the end of a pass.

static void auto_reports(kn_kernel *k)
{
    // A zero setting disarms automatic reports entirely.
    if (!k->set.autoreport_ms) {
        k->auto_armed = 0;
        k->auto_report = 0;
        return;
    }
    if (!k->auto_armed) return;
    uint64_t now = kn_now(k);
    if (now < k->auto_next) return;
    // The next time is set even when reports are off but armed. At 200 ms with a 1 MHz clock, the
    // next report comes 200000 ticks later.
    k->auto_next = now + (uint64_t)k->set.autoreport_ms * (k->port->clock / 1000);
    if (!k->auto_report) return;
    // Automatic reports go only to open channels 0 and 1.
    for (int i = 0; i < 2; i++)
        if (k->ch[i].open) post(&k->ch[i].requests, KN_RQ_STATUS);
}

static bool any_line_work(const kn_kernel *k)
{
    for (int i = 0; i < KN_CHANNELS; i++)
        if (k->ch[i].job.handler || k->ch[i].held || kn_proto_file_job(k, i)) return true;
    return false;
}

static bool sleep_may_run(kn_kernel *k)
{
    // Sleep is considered only with a clock, with automatic reports off, and with spindle or
    // coolant on. It also needs no critical state, stop, or restore in progress.
    if (!k->port->now || k->auto_report || !(k->gc.spindle || k->gc.coolant)) return false;
    if (k->critical || k->stop_pending || k->restore_phase || kn_spindle_restoring(k)) return false;
    // Idle needs no line work and no motion. A hold must have completed. A door hold must have
    // completed, parking must be at phase 0 or 3, and the door must still be open.
    switch (k->state) {
    case KN_IDLE: return !any_line_work(k) && kn_motion_idle(k);
    case KN_HOLD: return k->hold_sub == 0;
    case KN_DOOR:
        return k->hold_sub == 0 && (k->park_phase == 0 || k->park_phase == 3) &&
               (kn_control_active(k) & KN_CTL_DOOR);
    default: return false;
    }
}

static void sleep_timer(kn_kernel *k)
{
    if (!k->set.sleep_enable) return;
    for (kn_channel &c : k->ch) {
        // Any received byte pushes sleep back by clearing the deadline.
        if (c.rx_count != c.sleep_rx_seen) {
            c.sleep_rx_seen = c.rx_count;
            k->sleep_deadline = 0;
        }
    }
    if (!sleep_may_run(k)) {
        k->sleep_deadline = 0;
        return;
    }
    uint64_t now = kn_now(k);
    // The first pass that finds sleep possible sets the deadline, 300 s of clock ticks ahead. A
    // pass at or past it puts the machine to sleep.
    if (!k->sleep_deadline)
        k->sleep_deadline = now + (uint64_t)SLEEP_AFTER_S * k->port->clock;
    else if (now >= k->sleep_deadline)
        kn_proto_sleep(k);
}

static void host_watch(kn_kernel *k)
{
    const kn_port *p = k->port;
    if (!p->connected || k->booting) return;
    uint64_t now = kn_now(k);
    // Connections are checked at most once per millisecond.
    if (now < k->watch_next) return;
    k->watch_next = now + p->clock / 1000;
    for (int ch = 0; ch < KN_CHANNELS; ch++) {
        kn_channel *c = &k->ch[ch];
        if (p->connected(p->user, ch)) {
            // watch is 0 while connected, 1 once a disconnect is first seen at watch_tick, and 2
            // once the host has been declared lost. Reconnecting resets it and tells the channel
            // when its job was stopped.
            if (c->watch != 0) {
                c->watch = 0;
                if (c->job_stopped) {
                    c->job_stopped = 0;
                    kn_out_msg(k, ch, "Host lost - job stopped");
                }
            }
        } else if (c->watch == 0) {
            c->watch = 1;
            c->watch_tick = now;
        } else if (c->watch == 1 && now - c->watch_tick >= (uint64_t)p->clock / 1000 * HOST_LOST_MS) {
            c->watch = 2;
            kn_ym_abort(k, ch);
            kn_proto_host_lost(k, ch);
        }
    }
}

static void store_flush(kn_kernel *k)
{
    // Stored settings are written only when due, with no program open, while idle, alarmed or
    // asleep, and with motion idle.
    if (!k->store_dirty || !kn_store_due(k) || k->program_open) return;
    if (k->state != KN_IDLE && !kn_alarmed(k) && k->state != KN_SLEEP) return;
    if (kn_motion_idle(k)) kn_store_flush(k);
}

// ---------------------------------------------------------------------------------------------
// The pass.

static bool cycle(kn_kernel *k, pass_ctx *pc)
{
    // Input events are taken first, so a reset they cause runs before motion events, overrides and
    // channels. Channels are served in index order.
    bool work = input_events(k);
    if (k->reset_pending && !drive_fault(k)) {
        kn_proto_reset(k);
        work = true;
    }
    work |= motion_events(k, pc);
    if (!k->critical) work |= overrides(k);
    work |= module_polls(k);
    work |= restore_done(k);
    if (startup_busy(k)) work |= startup_run(k);
    for (int ch = 0; ch < KN_CHANNELS; ch++)
        if (!channel_idle(k, ch)) work |= serve_channel(k, ch, pc);
    return work;
}

void kn_proto_poll(kn_kernel *k)
{
    // The state and alarm are noted so that a change made anywhere in the pass is reported through
    // kn_changed.
    uint32_t state = k->state, alarm = k->alarm;
    pass_ctx pc = {};
    pc.stop_was_pending = k->stop_pending;
    k->fg_yield = 0;
    auto_reports(k);
    bool work = false;
    for (int i = 0; i < CYCLES_PER_PASS; i++) {
        bool did = cycle(k, &pc);
        work |= did;
        // The loop ends at the first cycle that did nothing, or when the port asked to yield. The
        // timers then run once.
        if (!did || k->fg_yield) break;
    }
    sleep_timer(k);
    host_watch(k);
    store_flush(k);
    if (work || k->state != state || k->alarm != alarm) kn_changed(k);
}

// ---------------------------------------------------------------------------------------------
// Calm passes. Each test below is the branch the pass takes, read without acting on it.

static uint64_t earlier(uint64_t a, uint64_t b) { return a < b ? a : b; }

// The held line goes to the interpreter again, which turns it away at once, and the automatic
// start after it has nothing to start.
static bool held_line_calm(kn_kernel *k, int ch)
{
    const kn_channel *c = &k->ch[ch];
    // These checks repeat those of line_code and gcode_line, so the held line here reaches the
    // interpreter.
    if (ch == 2 && !k->mpg_mode) return false;
    if (c->overflow || (c->locked && (k->critical || k->state == KN_SLEEP))) return false;
    if (!c->line[0] || c->line[0] == '$') return false;
    if (k->state == KN_SLEEP || k->state == KN_JOG || kn_alarmed(k) || k->last_answer) return false;
    if (k->gcode_channel != ch || !kn_ngc_held_waits(k, ch)) return false;
    // The automatic start tried after the line would do nothing.
    return k->state != KN_IDLE || !kn_motion_queued(k);
}

static bool channel_calm(kn_kernel *k, int ch)
{
    if (channel_idle(k, ch)) return true;
    const kn_channel *c = &k->ch[ch];
    if (peek(&c->requests) || c->ok_owed || c->job.handler || c->quiet || c->dropped ||
        kn_proto_file_job(k, ch))
        return false;
    // A channel whose lines cannot be taken, or that lacks output room, is left unchanged by
    // serving it.
    if (!may_take_lines(k, ch) || kn_out_room(k, ch) < REPORT_ROOM) return true;
    return c->held && held_line_calm(k, ch);
}

// The timers at the end of the pass: false when the next pass would move one of them; else
// *until is lowered to the first tick at which one of them (or the end of a motion's wait,
// which decides whether motion counts as idle) may act.
static bool timers_calm(kn_kernel *k, uint64_t *until)
{
    if (!k->set.autoreport_ms) {
        // auto_reports would clear these flags on the next pass.
        if (k->auto_armed || k->auto_report) return false;
    } else if (k->auto_armed) {
        *until = earlier(*until, k->auto_next);
    }
    if (k->mo.end_wait) *until = earlier(*until, k->mo.end_tick);
    if (k->set.sleep_enable) {
        for (const kn_channel &c : k->ch)
            if (c.rx_count != c.sleep_rx_seen) return false;
        bool may = sleep_may_run(k);
        // sleep_timer would set or clear the deadline when it does not match whether sleep may
        // run.
        if (may != (k->sleep_deadline != 0)) return false;
        if (may) *until = earlier(*until, k->sleep_deadline);
    }
    if (k->port->connected && !k->booting) *until = earlier(*until, k->watch_next);
    // A dirty store while idle, alarmed or asleep counts as work, even when it is not yet due.
    return !k->store_dirty || k->program_open ||
           (k->state != KN_IDLE && !kn_alarmed(k) && k->state != KN_SLEEP);
}

uint64_t kn_proto_calm_until(kn_kernel *k)
{
    // Returns 0 when the next pass could do something now. Otherwise it returns the first tick at
    // which a timer may act, or UINT64_MAX when none will.
    if (peek(&k->input_events) || peek(&k->mo.events) || k->reset_pending || k->fg_yield ||
        kn_ov_waiting(k))
        return 0;
    if (!kn_spindle_at_rest(k) || !kn_tool_idle(k) || !kn_ym_idle(k) || !kn_dev_idle(k)) return 0;
    if (k->deferred_stop || k->restore_phase || startup_busy(k)) return 0;
    for (int ch = 0; ch < KN_CHANNELS; ch++)
        if (!channel_calm(k, ch)) return 0;
    uint64_t until = UINT64_MAX;
    return timers_calm(k, &until) ? until : 0;
}

#undef CYCLES_PER_PASS
#undef FILE_LINES_PER_PASS
#undef REPORT_ROOM
#undef SLEEP_AFTER_S
#undef HOST_LOST_MS
