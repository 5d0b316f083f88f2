// Controller facade. Every answer comes from the kernel's state view through the board's cache,
// converted to the host's numbering, or from the board's copy of the settings.
#include "board/ctl.h"

#include <cstring>

#include "board/board.h"
#include "board/board_step.h"
#include "kn_channel.h"
#include "kn_dev.h"
#include "kn_settings.h"
#include "kn_sys.h"
#include "kn_view.h"

// The facade answers from the kernel only while this is 1; otherwise each query returns its
// resting default.
int32_t twin_engine = 1;

// Indexed by the host's state number, bounded by CTL_TOOL in ctl_state_text.
static const char *const STATE_NAMES[11] = {"Idle", "Run",   "Hold",  "Jog",   "Home", "Alarm",
                                            "E-stop", "Door", "Check", "Sleep", "Tool"};

static bool on(void) { return twin_engine == 1; }

static const kn_view_rec *view(void) { return kn_twin_view(); }

// The firmware's own states at rest: idle, alarm, sleep and E-stop.
static bool fw_at_rest(uint8_t state)
{
    return state == KN_IDLE || state == KN_ALARM || state == KN_SLEEP || state == KN_ESTOP;
}

const char *ctl_engine_name(void) { return "kernel"; }

int ctl_engine_choose(const char *name)
{
    // A null or unknown name returns 0 and leaves the engine unchanged.
    if (!name || strcmp(name, "kernel") != 0) return 0;
    twin_engine = 1;
    return 1;
}

bool ctl_banner(const char *line)
{
    size_t n = strlen(line);
    // Matches a line by its first four characters or by ending in "for help]"; the n >= 9 test
    // keeps line + n - 9 inside the string.
    return strncmp(line, "Grbl", 4) == 0 || (n >= 9 && strcmp(line + n - 9, "for help]") == 0);
}

// ---- state ---------------------------------------------------------------------------------

int32_t kn_twin_state(void)
{
    // Indexed by the kernel's state number; a state beyond KN_ESTOP reads as idle.
    static const int32_t host[11] = {CTL_IDLE, CTL_ALARM, CTL_CHECK, CTL_HOME, CTL_RUN, CTL_HOLD,
                                     CTL_JOG,  CTL_DOOR,  CTL_SLEEP, CTL_TOOL, CTL_ESTOP};
    uint8_t s = view()->state;
    return s <= KN_ESTOP ? host[s] : CTL_IDLE;
}

int32_t ctl_state(void) { return on() ? kn_twin_state() : CTL_IDLE; }

const char *ctl_state_text(void)
{
    int32_t s = ctl_state();
    // An out-of-range state gives "?", and in ctl_state_bits it gives 0; idle has no bit.
    return s >= 0 && s <= CTL_TOOL ? STATE_NAMES[s] : "?";
}

int32_t ctl_state_bits(void)
{
    static const int32_t bits[11] = {0, CTL_BIT_RUN, CTL_BIT_HOLD, CTL_BIT_JOG, CTL_BIT_HOME,
                                     CTL_BIT_ALARM, CTL_BIT_ESTOP, CTL_BIT_DOOR, CTL_BIT_CHECK,
                                     CTL_BIT_SLEEP, CTL_BIT_TOOL};
    int32_t s = ctl_state();
    return s >= 0 && s <= CTL_TOOL ? bits[s] : 0;
}

bool ctl_cycle(void)
{
    int32_t s = ctl_state();
    return s == CTL_RUN || s == CTL_JOG || s == CTL_HOME;
}

bool ctl_critical(void) { return board_critical(); }

bool ctl_hold_done(void)
{
    if (!on()) return true;
    const kn_view_rec *v = view();
    // A requested hold is not done yet; inside a hold it is done at substate 0; any other state
    // counts as done only when at rest.
    if (v->hold_pending) return false;
    if (v->state == KN_HOLD) return v->substate == 0;
    return fw_at_rest(v->state);
}

bool ctl_motion(void) { return on() && kn_twin_motion(); }

bool ctl_quiet(void)
{
    if (!on()) return true;
    if (const kn_view_rec *v = kn_twin_view_kept()) {
        // A critical machine is quiet once its receive buffer is empty; otherwise it must be at
        // rest, quiescent and have no steps or line status waiting.
        if (v->critical) return v->rx_waiting == 0;
        return fw_at_rest(v->state) && v->quiescent && !kn_twin_out_pending();
    }
    // The same words as the view's, while the machine moves and no view is kept.
    if (kn.port && kn_view_critical(&kn)) return kn_view_rx_waiting(&kn) == 0;
    return fw_at_rest(kn_view_state(&kn)) && kn_view_quiescent(&kn) && !kn_twin_out_pending();
}

// Bytes in use, taking KN_RX_SIZE - 1 as the capacity.
int32_t ctl_rx_count(void) { return on() ? KN_RX_SIZE - 1 - kn_rx_free(&kn, 0) : 0; }
int32_t ctl_rx_lines(void) { return on() ? kn_rx_lines(&kn, 0) : 0; }
bool ctl_tool_state(void) { return ctl_state() == CTL_TOOL; }
bool ctl_tool_change(void) { return ctl_tool_state(); }
bool ctl_tool_pending(void) { return on() && view()->tool_change_pending; }
int32_t ctl_tool_selected(void) { return on() ? (int32_t)view()->selected_tool : 0; }
bool ctl_single_block(void) { return on() && view()->single_block; }
// Asked at every step of a cut: the one flag, not the whole view rebuilt while moving.
bool ctl_rapid(void) { return on() && kn_view_rapid(&kn); }
int32_t ctl_exec_tag(void) { return on() ? kn_twin_exec_tag() : 0; }

// ---- positions, rates, overrides -----------------------------------------------------------

void ctl_mpos(double *x, double *y, double *z)
{
    // When off, all three positions are reported as zero.
    const double *m = on() ? view()->machine : nullptr;
    *x = m ? m[0] : 0;
    *y = m ? m[1] : 0;
    *z = m ? m[2] : 0;
}

int32_t ctl_homed(void) { return on() ? kn_view_homed(&kn) : 0; }
// Only the three axis bits are reported.
int32_t ctl_limit_invert(void) { return on() ? board.cfg.limit_invert & 7 : 0; }
int32_t ctl_alarm(void) { return on() ? view()->alarm : 0; }
double ctl_rate(void) { return on() ? view()->feed_rate : 0; }
double ctl_pulse_us(void) { return on() ? board.cfg.pulse_us : 0; }

bool ctl_spindle(double *speed, bool *ccw)
{
    const kn_view_rec *v = on() ? view() : nullptr;
    // Speed and direction are reported only while the spindle runs, otherwise 0 and false.
    bool running = v && v->spindle_on;
    *speed = running ? v->spindle_speed : 0;
    *ccw = running && v->spindle_ccw;
    return running;
}

int32_t ctl_overrides(int32_t *rapid)
{
    *rapid = 100;
    if (!on()) return 100;
    const kn_view_rec *v = view();
    *rapid = v->ov_rapid;
    return v->override_disable ? 100 : v->ov_feed;
}

// ---- modal state and the whole view --------------------------------------------------------

static int32_t feed_mode_index(uint8_t code) { return code == 93 ? 1 : code == 95 ? 2 : 0; }
// Here 3 gives 1, 4 gives 2, and every other code gives 0; feed_mode_index likewise maps 93 to 1,
// 95 to 2 and others to 0.
static int32_t spindle_index(uint8_t code) { return code == 3 ? 1 : code == 4 ? 2 : 0; }

void ctl_modal(ctl_modal_t *m)
{
    // Zeroed first, so a machine that is off reports all-zero modes.
    memset(m, 0, sizeof *m);
    if (!on()) return;
    const kn_view_rec *v = view();
    m->incremental = v->distance == 91;
    m->inch = v->units == 20;
    // Planes 17 to 19 become 0 to 2, and any other value gives 0.
    m->plane = v->plane >= 17 && v->plane <= 19 ? v->plane - 17 : 0;
    m->wcs = v->coord_system;
    m->feed_mode = feed_mode_index(v->feed_mode);
    m->spindle = spindle_index(v->spindle_mode);
    m->coolant = v->coolant_modal & 3;
    m->tool = (int32_t)v->tool;
}

// The motion mode in tenths, as the host's short and full codes.
static int32_t motion_short(uint16_t tenths) { return tenths <= 30 ? tenths / 10 : 80; }

// 51 and 331 stay in tenths, 382 to 385 become 140 to 143, and others drop the tenth, so 20 gives
// 2. motion_short gives 80 for any mode above 30, so 382 gives 80 there.
static int32_t motion_full(uint16_t tenths)
{
    if (tenths == 51 || tenths == 331) return tenths;
    if (tenths >= 382 && tenths <= 385) return 140 + (tenths - 382);
    return tenths / 10;
}

static void copy3(double *dst, const double *src)
{
    for (int a = 0; a < 3; a++) dst[a] = src[a];
}

static void view_positions(const kn_view_rec *v, ctl_view_t *c)
{
    copy3(c->mpos, v->machine);
    copy3(c->wco, v->work_offset);
    c->wcs = v->coord_system;
    for (int i = 0; i < 9; i++) {
        copy3(c->offsets[i], v->coord[i]);
        c->coord_extra[i] = v->rotation[i];
    }
    c->hm_on = v->hm_on;
    c->hm_cols = v->hm_cols;
    c->hm_rows = v->hm_rows;
    // The five height-map values are packed in this order: x0, y0, dx, dy, dz.
    const double hm[5] = {v->hm_x0, v->hm_y0, v->hm_dx, v->hm_dy, v->hm_dz};
    memcpy(c->hm, hm, sizeof hm);
    copy3(c->g92, v->g92);
    copy3(c->g28, v->g28);
    copy3(c->g30, v->g30);
    // Only the Z tool-length offset is passed on.
    c->tlo = v->tlo[2];
    for (int a = 0; a < 3; a++) {
        c->home[a] = v->home[a];
        c->travel_min[a] = v->travel_min[a];
        c->travel_max[a] = v->travel_max[a];
    }
}

static void view_modes(const kn_view_rec *v, ctl_view_t *c)
{
    c->motion = motion_short(v->motion_mode);
    c->motion_full = motion_full(v->motion_mode);
    c->plane = v->plane;
    c->feed_mode = v->feed_mode;
    c->incremental = v->distance == 91;
    c->inch = v->units == 20;
    c->feed = v->feed;
    c->tool = (int32_t)v->tool;
    c->tool_changing = ctl_tool_change();
}

static void view_machine(const kn_view_rec *v, ctl_view_t *c)
{
    c->rate = v->feed_rate;
    c->homed = v->homed;
    // Every axis bit must be set: with 3 axes, homed must equal 7, and zero axes never counts as
    // all homed.
    c->all_homed = v->axes > 0 && v->homed == (1 << v->axes) - 1;
    c->ov_feed = v->ov_feed;
    c->ov_rapid = v->ov_rapid;
    c->ov_spindle = v->ov_spindle;
    c->flood = v->flood;
    c->mist = v->mist;
    c->spindle_on = v->spindle_on;
    c->spindle_ccw = v->spindle_ccw;
    c->spindle_speed = v->spindle_speed;
    c->spindle_min = v->spindle_min;
    c->spindle_max = v->spindle_max;
    c->planner_capacity = v->capacity;
    // Rates, accelerations and tool-change settings come from the board's copy of the settings,
    // not the view.
    const board_settings &s = board.cfg;
    copy3(c->steps_per_mm, s.steps_per_mm);
    copy3(c->max_rate, s.max_rate);
    copy3(c->accel, s.accel);
    c->arc_tolerance = s.arc_tolerance;
    c->soft_limits = s.soft_limits;
    c->tc_mode = s.tool_change_mode;
    c->tc_options = s.tool_change_options;
}

const ctl_view_t *ctl_view(ctl_view_t *c)
{
    // Zeroed first; a machine that is off returns null.
    memset(c, 0, sizeof *c);
    if (!on()) return nullptr;
    const kn_view_rec *v = view();
    c->state = kn_twin_state();
    c->alarm = v->alarm;
    view_positions(v, c);
    view_modes(v, c);
    view_machine(v, c);
    return c;
}

// ---- planner -------------------------------------------------------------------------------

int32_t ctl_queue_blocks(void) { return on() ? view()->queued : 0; }
int32_t ctl_queue_size(void) { return on() ? view()->capacity : 0; }

int ctl_queue_block(int index, ctl_block_t *b)
{
    memset(b, 0, sizeof *b);
    kn_block_view bv;
    // A negative index is refused before the kernel is asked, and a failure leaves b zeroed.
    if (!on() || index < 0 || !kn_view_block(&kn, index, &bv)) return 0;
    b->tag = (int32_t)bv.tag;
    b->length = bv.length;
    b->feed = bv.speed;
    b->entry_speed = bv.entry_speed;
    b->rapid = bv.rapid;
    for (int a = 0; a < 3; a++) b->target[a] = bv.target[a];
    return 1;
}

// ---- homing as the settings expect it ------------------------------------------------------

void kn_twin_home_expect(home_expect_t *h)
{
    memset(h, 0, sizeof *h);
    // The three masks are OR'd, so an axis in any cycle counts as homing.
    int cycles = (int)board_setting(44) | (int)board_setting(45) | (int)board_setting(46);
    bool origin = (int)board_setting(22) & 8;
    int negative = (int)board_setting(23);
    double p = board_setting(27);
    double q = ((int)board_setting(21) & 1) ? p : 0;
    for (int a = 0; a < 3; a++) {
        double t = board_setting(130 + (uint32_t)a);
        bool neg = negative & (1 << a);
        h->pulloff[a] = p;
        // For example, with p = 1, t = 200, q = 0 and origin off, a positive homing axis gets pos
        // -1, min -200 and max 0. A negative one gets pos -199, min -200 and max 0.
        if (cycles & (1 << a)) {
            h->dir[a] = neg ? -1 : 1;
            if (neg) {
                h->pos[a] = origin ? 0 : p - t;
                h->min[a] = origin ? 0 : q - t;
                h->max[a] = origin ? t - q : -q;
            } else {
                h->pos[a] = origin ? 0 : -p;
                h->min[a] = q - t;
                h->max[a] = origin ? 0 : -q;
            }
        } else {
            h->pos[a] = origin ? 0 : neg ? p - t : -p;
            h->min[a] = origin && neg ? 0 : -t;
            h->max[a] = origin && neg ? t : 0;
        }
    }
}

void ctl_home_expect(home_expect_t *h)
{
    // When off, the expectation is all zeros.
    if (on()) kn_twin_home_expect(h);
    else memset(h, 0, sizeof *h);
}

// ---- step totals, texts, line status -------------------------------------------------------

int ctl_steps_check(int64_t counted[3], int64_t sent[3], uint32_t *mismatches)
{
    // Returns 0 and leaves the outputs untouched when off.
    if (!on()) return 0;
    kn_twin_steps_check(counted, sent, mismatches);
    return 1;
}

// A null text reads as empty.
static const char *or_empty(const char *text) { return text ? text : ""; }

const char *ctl_alarm_text(int32_t code)
{
    // Negative codes, or a machine that is off, give an empty text.
    return on() && code >= 0 ? or_empty(kn_text_alarm((uint32_t)code)) : "";
}

const char *ctl_error_text(int32_t code)
{
    return on() && code >= 0 ? or_empty(kn_text_error((uint32_t)code)) : "";
}

// The doc texts are the same as the short texts.
const char *ctl_alarm_doc(int32_t code) { return ctl_alarm_text(code); }
const char *ctl_error_doc(int32_t code) { return ctl_error_text(code); }

void ctl_lstat_flush(void)
{
    if (on()) kn_twin_ls_flush();
}

// Every setting is treated as checked.
int ctl_setting_unchecked(const char *) { return 0; }

const char *kn_twin_version(void) { return "1.0.0"; }
