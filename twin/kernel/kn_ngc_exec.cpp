// Line execution, block execution and interpreter jobs. A block either takes effect whole or,
// refused with KN_BUSY before its first effect, not at all; the channel's line-wait fields
// remember what it waits for so a re-offered line is turned away cheaply until then.
#include "kn_ngc_exec.h"

#include <math.h>
#include <string.h>

#include "kn_arc.h"
#include "kn_aux.h"
#include "kn_channel.h"
#include "kn_comp.h"
#include "kn_dev.h"
#include "kn_error.h"
#include "kn_expr.h"
#include "kn_file.h"
#include "kn_hold.h"
#include "kn_hm_move.h"
#include "kn_home.h"
#include "kn_line.h"
#include "kn_macro.h"
#include "kn_math.h"
#include "kn_ngc_cycles.h"
#include "kn_ngc_modal.h"
#include "kn_ngc_read.h"
#include "kn_oword.h"
#include "kn_planner.h"
#include "kn_probe.h"
#include "kn_report.h"
#include "kn_spindle.h"
#include "kn_spline.h"
#include "kn_state.h"
#include "kn_stop.h"
#include "kn_tick.h"
#include "kn_tool.h"
#include "kn_view.h"

// Kinds of motion request.
enum { MOVE_FEED = 0, MOVE_RAPID = 0x01, MOVE_JOG = 0x0C, MOVE_THREAD = 0x84 };

// Declared ahead so that CHAIN and kn_ngc_jobs_cancel can name them. Each job returns 0 while it
// still holds the slot and 1 once the slot's chain has finished, either through kn_ngc_next_job
// finding nothing pending or through a stop that clears pending.
static int job_dwell(kn_kernel *k, kn_job *job);
static int job_spindle(kn_kernel *k, kn_job *job);
static int job_pause(kn_kernel *k, kn_job *job);
static int job_end(kn_kernel *k, kn_job *job);
static int job_probe(kn_kernel *k, kn_job *job);
static int job_arc(kn_kernel *k, kn_job *job);
static int job_comp(kn_kernel *k, kn_job *job);
static int job_return(kn_kernel *k, kn_job *job);

// Chain order of the jobs; the others join as their modules land.
static const struct { uint16_t bit; kn_job_fn fn; } CHAIN[] = {
    {KN_JOB_PROBE, job_probe}, {KN_JOB_CYCLE, job_cycle}, {KN_JOB_THREAD, job_thread},
    {KN_JOB_TAP, job_tap}, {KN_JOB_ARC, job_arc}, {KN_JOB_SPLINE, job_spline}, {KN_JOB_HM, job_hm},
    {KN_JOB_COMP, job_comp}, {KN_JOB_G66, job_g66}, {KN_JOB_RETURN, job_return},
    {KN_JOB_PAUSE, job_pause}, {KN_JOB_END, job_end},
};

// ---------------------------------------------------------------------------------------------
// Small helpers

static bool held_state(const kn_kernel *k) { return k->state == KN_HOLD || k->state == KN_DOOR; }

// A block moves only when its axis words belong to motion and its motion mode is not G80; G80 with
// axis words has no motion here.
static bool moves(const ngc_block *b) { return b->axis_owner == NGC_OWN_MOTION && b->motion != NGC_G80; }
// Relies on the motion codes being numbered so that G1 through G5.1 form one contiguous range.
static bool feed_motion(uint8_t m) { return m >= NGC_G1 && m <= NGC_G5_1; }
// Same reliance on order: G38.2 to G38.5 must be contiguous in the motion enum.
static bool probing(uint8_t m) { return m >= NGC_G38_2 && m <= NGC_G38_5; }
static bool exec_program_end(const ngc_block *b) { return b->stop == NGC_STOP_M2 || b->stop == NGC_STOP_M30; }

// The radial axis of constant surface speed: Y in G17, X in G18, Z in G19.
static int radial_axis(uint8_t plane) { return plane == 0 ? 1 : plane == 1 ? 0 : 2; }

// Machine position minus this sum gives the program position of the axis: active work offset plus
// G92 offset plus tool length offset.
static double axis_offset(const kn_kernel *k, int axis)
{
    const kn_modal *g = &k->gc;
    return g->coord[g->coord_system][axis] + g->g92[axis] + g->tlo[axis];
}

// Starts a job in the channel's slot, or marks it pending when a job is already there.
static void job_or_pending(kn_kernel *k, int ch, uint16_t bit, kn_job_fn fn)
{
    // When a job already holds the slot, the new kind only sets its pending bit. kn_ngc_next_job
    // later picks the pending kinds in CHAIN order, not in the order they were added.
    kn_job *job = &k->ch[ch].job;
    if (job->handler) job->pending |= bit;
    else kn_job_start(k, ch, fn, ch, 0);
}

// A quarter of the tick range: now plus the longest dwell cannot wrap.
static const double LONGEST_TICKS = 4611686018427387904.0;

// Compares the dwell in ticks (seconds times the port's clock rate) against the bound. Negative or
// zero seconds always fit; kn_ngc_ticks drops those separately.
bool kn_ngc_dwell_fits(const kn_kernel *k, double s) { return s * k->port->clock <= LONGEST_TICKS; }

uint64_t kn_ngc_ticks(const kn_kernel *k, double s)
{
    // Non-positive, NaN (s > 0 is false) or too long dwells give 0, which callers read as "no
    // dwell". The cast truncates, so 0.0005 s on a 1000 Hz clock gives 0 ticks.
    return s > 0 && kn_ngc_dwell_fits(k, s) ? (uint64_t)(s * k->port->clock) : 0;
}

int kn_ngc_next_job(kn_job *job)
{
    // The first pending kind in CHAIN order wins. With PAUSE and END both pending, the pause runs
    // first and the end follows. step, deadline and hold_start are reset for the new handler;
    // extra_dwell is kept. A return of 0 leaves the slot busy with the new handler; 1 tells the
    // caller the chain is empty.
    for (const auto &link : CHAIN) {
        if (!(job->pending & link.bit)) continue;
        job->pending &= (uint16_t)~link.bit;
        job->handler = link.fn;
        job->step = 0;
        job->deadline = job->hold_start = 0;
        return 0;
    }
    return 1;
}

// A deadline that does not run while the machine is held; true once it has passed.
bool kn_ngc_deadline_passed(kn_kernel *k, kn_job *job)
{
    // hold_start 0 means "not in a hold"; the first call during HOLD or DOOR records when the hold
    // began.
    uint64_t now = kn_now(k);
    if (held_state(k)) {
        if (!job->hold_start) job->hold_start = now;
        return false;
    }
    // On release the deadline is pushed back by the time spent held. For example, a deadline of
    // 1000, a hold at 400 and a release at 700 move the deadline to 1300.
    if (job->hold_start) {
        job->deadline += now - job->hold_start;
        job->hold_start = 0;
    }
    return now >= job->deadline;
}

static void mark_wait(kn_kernel *k, int ch)
{
    // The wait is tied to the count of answered lines. still_waiting shortcuts only while that
    // count is unchanged, so any line answered in between forces a full retry of the held line.
    k->ch[ch].wait_since = k->lines_answered;
}

// ---------------------------------------------------------------------------------------------
// Motion requests

static kn_line_data move_of(const kn_kernel *k, const ngc_block *b, uint8_t kind)
{
    // Zeroing leaves pitch, continue_thread, css and laser fields at 0 for every kind unless set
    // below.
    kn_line_data ld;
    memset(&ld, 0, sizeof ld);
    // Host moves count as rapid for the laser branch below, but only KN_MF_RAPID blocks inverse
    // time.
    bool rapid = kind & (KN_MF_RAPID | KN_MF_HOST);
    ld.flags = kind;
    if (b->feed_mode == 1 && !(kind & KN_MF_RAPID)) ld.flags |= KN_MF_INVERSE;
    if (b->override_disable & 1) ld.flags |= KN_MF_NO_FEED_OV;
    // Exact-stop path control (path_control 1) stops at the end of every move except system moves.
    if (b->path_control == 1 && !(kind & KN_MF_SYSTEM)) ld.flags |= KN_MF_STOP;
    ld.feed = b->feed;
    ld.line_number = (uint32_t)b->line_number;
    ld.tag = b->tag;
    // Blending is given only to plain feed moves under G64 with a positive tolerance, outside
    // cycles, not in inverse time and not probing. blocks_needed reserves a second planner slot
    // under the matching condition for G1.
    bool plain = !(kind & (KN_MF_RAPID | KN_MF_SYSTEM | KN_MF_HOST));
    if (b->path_control == 2 && b->path_tol > 0 && !b->cycle && plain && b->feed_mode != 1 &&
        !probing(b->motion))
        ld.blend_tol = b->path_tol;
    // With constant surface speed on, plain moves carry the radial axis and its program zero, so
    // the planner can derive the spindle speed from the radius as the move runs.
    if (k->gc.css && plain) {
        int axis = radial_axis(b->plane);
        ld.css_axis = (uint8_t)axis;
        ld.css_origin = (float)axis_offset(k, axis);
        ld.css_speed = (float)k->gc.surface_speed;
        ld.css_max = (float)k->gc.css_limit;
    }
    // Each move is tagged with the block counter that exec_block increments once per executed
    // block.
    ld.aux_event = k->gc.block_counter;
    // In laser mode (mode 1, outside homing): spindle off gives 1; rapid or host moves take their
    // own rapid and host bits; feed motion and system moves give 2 when the spindle state is 2,
    // else 1, and carry the speed; anything else gives 1.
    if (k->set.mode == 1 && k->state != KN_HOME) {
        if (!k->gc.spindle) {
            ld.laser_mode = 1;
        } else if (rapid) {
            ld.laser_mode = kind & (KN_MF_RAPID | KN_MF_HOST);
        } else if (feed_motion(b->motion) || (kind & KN_MF_SYSTEM)) {
            ld.laser_mode = k->gc.spindle == 2 ? 2 : 1;
            ld.spindle_speed = (float)k->gc.speed;
        } else {
            ld.laser_mode = 1;
        }
    }
    return ld;
}

// ---------------------------------------------------------------------------------------------
// What a block needs before it may run

// Blocks that need the machine where the program is: compensation hands over its held move.
static bool needs_sync(const kn_kernel *k, const ngc_block *b)
{
    // Each true case makes admit wait until motion is idle before the block takes effect.
    const kn_modal *g = &k->gc;
    bool runs = g->spindle != 0;
    bool laser = k->set.mode == 1;
    if ((b->groups & NGC_GR_SPINDLE) && b->spindle != g->spindle) return true;
    // In laser mode a speed change on a moving block rides with the move and needs no stop; off
    // laser mode any speed change of a running spindle waits.
    if (runs && b->speed != g->speed && !(moves(b) && laser)) return true;
    // Laser with spindle state 1: a block without motion whose motion mode switches between feed
    // and non-feed, compared with last_feed_move, also waits.
    if (laser && g->spindle == 1 && !moves(b) && feed_motion(b->motion) != (g->last_feed_move != 0))
        return true;
    if (runs && (b->groups & NGC_GR_CSS) && b->css != g->css) return true;
    if (b->groups & (NGC_GR_COOLANT | NGC_GR_OVERRIDE)) return true;
    // modal_m 72, G4, a tool change of kind 1 and M66 all wait for motion to stop.
    if (b->modal_m == 72 || b->non_modal == NGC_NM_G4 || b->tool_change == 1 || b->io_m == 66) return true;
    if (moves(b)) {
        uint8_t m = b->motion;
        if (probing(m) || m == NGC_G33_1 || m == NGC_G76) return true;
        // A G33 that does not follow another G33 waits so the thread starts from rest. A G33 that
        // continues a thread does not wait, which lets thread_move chain it.
        if (m == NGC_G33 && !g->sync_last) return true;
    }
    return false;
}

// With $10 bit 8 a change of the work offsets waits for motion so that the reported offset
// changes with it. A move compensation holds stays held: it was programmed in machine
// coordinates and ends where it would have, and the next move turns its corner as usual.
static bool needs_offset_sync(const kn_kernel *k, const ngc_block *b)
{
    // Off unless bit 8 (0x100) of status_report is set.
    if (!(k->set.status_report & 0x100)) return false;
    int nm = b->non_modal;
    if (b->groups & (NGC_GR_TLO | NGC_GR_COORD)) return true;
    if (nm == NGC_NM_G92 || nm == NGC_NM_G92_1 || nm == NGC_NM_G92_2 || nm == NGC_NM_G92_3 ||
        nm == NGC_NM_G52)
        return true;
    // G10 waits only when it writes the coordinate system the block uses as active.
    return nm == NGC_NM_G10 && b->g10_system == b->coord_system;
}

static int blocks_needed(const ngc_block *b)
{
    int n = 0;
    // G28/G30 queue two rapids when axis words name an intermediate point and one otherwise,
    // matching stored_position_moves.
    if (b->non_modal == NGC_NM_G28 || b->non_modal == NGC_NM_G30) n = b->axis_mask ? 2 : 1;
    if (moves(b)) {
        // Same condition that move_of uses for blending a G1. A blended G1 reserves two slots; for
        // example, blended G1 plus m25 needs 3.
        bool blend = b->motion == NGC_G1 && b->path_control == 2 && b->path_tol > 0 &&
                     b->feed_mode != 1 && !b->cycle;
        n += blend ? 2 : 1;
    }
    return n + (b->m25 ? 1 : 0);
}

// Threading moves need a turning spindle and a feed the axes can follow.
static int exec_thread_check(kn_kernel *k, const ngc_block *b)
{
    uint8_t m = b->motion;
    if (!moves(b) || (m != NGC_G33 && m != NGC_G33_1 && m != NGC_G76)) return 0;
    float ratio = 1;
    if (m == NGC_G33_1 && ngc_has(b, 'I') && b->value['I' - 'A'] > 1) ratio = b->value['I' - 'A'];
    // NaN or a stopped or reversed spindle makes rpm not positive, which is refused.
    double rpm = kn_spindle_actual(k) * ratio;
    if (!(rpm > 0)) return KN_E_SPINDLE_STOPPED;
    // The synchronised feed must stay within 90% of the rate the axes allow along this move. For
    // example, 1000 rpm times pitch 1.5 gives 1500, so the rate along the move must be at least
    // about 1667.
    if (rpm * b->pitch > 0.9 * kn_motion_rate_along(k, k->gc.position, b->target)) return KN_E_FEED_TOO_HIGH;
    return 0;
}

// The refusals with retry that come before a block's first effect.
static uint32_t admit(kn_kernel *k, int ch, const ngc_block *b, bool resume)
{
    // Every refusal here comes before any modal change. A KN_BUSY answer leaves the block
    // untouched, so the same line can be offered again.
    kn_channel *c = &k->ch[ch];
    uint32_t r = kn_dev_break_check(k, (uint32_t)b->line_number, b->tag);
    if (r) return r;
    bool sync = needs_sync(k, b);
    // A held compensation move is released first when this block must stop motion or ends in a
    // stop, so the drain below can empty it.
    if (k->comp.held && (sync || b->stop)) kn_comp_flush(k, 0);
    // This refusal sets no wait flag, so still_waiting does not shortcut it and the line is fully
    // retried.
    if (!kn_comp_drain(k)) return KN_BUSY;
    sync = sync || needs_offset_sync(k, b);
    if (sync) {
        // Waiting for idle sets wait_stop; still_waiting then turns the line away until motion is
        // idle or another line is answered.
        if (!kn_motion_idle(k)) {
            c->wait_stop = 1;
            mark_wait(k, ch);
            return KN_BUSY;
        }
        // The port's synced hook, when present, runs only once motion is idle.
        if (k->port->synced) k->port->synced(k->port->user);
    }
    int need = blocks_needed(b);
    // Planner room is checked for every block, not only synced ones. wait_slots remembers how many
    // slots this block needs.
    if (kn_motion_room(k) < need) {
        c->wait_slots = (uint8_t)need;
        mark_wait(k, ch);
        return KN_BUSY;
    }
    // The thread feed check runs after the sync wait, so a synced threading block measures the
    // spindle with motion stopped.
    int err = exec_thread_check(k, b);
    if (err) return (uint32_t)err;
    // Tool change mode 4 sets the tool at once in select_tool, so it skips the tool check and the
    // tool job.
    if (b->tool_change == 1 && k->set.tool_change_mode != 4 && (err = kn_tool_check(k))) return (uint32_t)err;
    // resume is true when the line is re-offered after waiting for input, so kn_aux_wait can go on
    // with its earlier wait and timeout.
    if (b->io_m == 66 &&
        kn_aux_wait(k, ch, b->aux_port, b->wait_mode, resume, b->wait_timeout) == KN_BUSY) {
        c->wait_input = 1;
        mark_wait(k, ch);
        return KN_BUSY;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Effects of a block before its motion

static void constant_surface(kn_kernel *k, const ngc_block *b)
{
    // Turning CSS off restores the speed saved before CSS unless the block gives its own S, and
    // drops the limit.
    kn_modal *g = &k->gc;
    if ((b->groups & NGC_GR_CSS) && b->css != g->css) {
        g->css = b->css;
        if (!g->css) {
            if (!ngc_has(b, 'S')) g->speed = g->speed_before_css;
            g->css_limit = 0;
        }
    }
    // Rapids and blocks without motion leave the speed as set. Only feed moves get the speed for
    // their starting radius.
    if (!g->css || !moves(b) || b->motion == NGC_G0) return;
    int axis = radial_axis(b->plane);
    // Radius is the program position on the radial axis. At zero, negative or NaN the speed is
    // left unchanged.
    double radius = g->position[axis] - axis_offset(k, axis);
    if (!(radius > 0)) return;
    // rpm = surface_speed / (2π × radius), capped by css_limit. For example, surface speed 1000 at
    // radius 20 gives about 7.96; with a limit of 5 the speed becomes 5.
    float rpm = (float)(g->surface_speed / (KN_TWO_PI * radius));
    g->speed = rpm < (float)g->css_limit ? rpm : (float)g->css_limit;
}

static void select_tool(kn_kernel *k, const ngc_block *b)
{
    kn_modal *g = &k->gc;
    int32_t tool = (int32_t)b->tool;
    // A tool is made current at once for tool change kind 2, or always in tool change mode 4.
    bool set_now = b->tool_change == 2 || k->set.tool_change_mode == 4;
    // Nothing happens when the tool is already selected, unless it must be set now and differs
    // from the current tool.
    if (tool == g->selected_tool && !(set_now && tool != g->current_tool)) return;
    g->selected_tool = tool;
    // The check state and deferred changes update only the selection; the current tool and its
    // report wait.
    if (kn_checking(k) || !set_now) return;
    g->current_tool = tool;
    kn_report_add(k, KN_RP_TOOL);
}

static void exec_aux_outputs(kn_kernel *k, const ngc_block *b)
{
    // M62/M63 switch the output with motion and M64/M65 switch it at once; the flag is true for
    // M62 and M64.
    if (b->io_m == 62 || b->io_m == 63) kn_aux_sync(k, b->aux_port, b->io_m == 62);
    if (b->io_m == 64 || b->io_m == 65) kn_aux_set(k, b->aux_port, b->io_m == 64);
}

// Spindle and coolant take effect; the waits and the dwell become the channel's job.
static uint32_t spindle_and_waits(kn_kernel *k, int ch, const ngc_block *b, uint8_t old_spindle,
                                  double old_speed, uint8_t old_coolant, uint32_t result)
{
    kn_modal *g = &k->gc;
    kn_job *job = &k->ch[ch].job;
    bool spindle_changed = g->spindle != old_spindle;
    // The speed is saved whenever the spindle runs, so constant_surface can restore it when CSS is
    // turned off.
    if (g->spindle) g->speed_before_css = g->speed;
    g->last_feed_move = feed_motion(b->motion);
    kn_spindle_programmed(k);
    // Riding is enabled only during the sync and only for a moving block that keeps the spindle
    // state; it is cleared straight after.
    kn_spindle_ride(k, moves(b) && !spindle_changed);
    kn_spindle_sync(k);
    kn_spindle_ride(k, false);
    // A change of spindle state waits with the configured on or off delay. A speed change of a
    // running spindle without CSS waits without a delay.
    if (spindle_changed)
        kn_spindle_wait(k, 2, g->spindle ? k->set.spindle_on_delay : k->set.spindle_off_delay);
    else if (g->spindle && g->speed != old_speed && !g->css)
        kn_spindle_wait(k, 1, 0);
    // Only coolant bits newly switched on count, and only with a positive on-delay.
    bool coolant_on = (g->coolant & ~old_coolant) != 0;
    bool coolant_delay = coolant_on && k->set.coolant_on_delay > 0;
    uint64_t dwell = b->non_modal == NGC_NM_G4 ? kn_ngc_ticks(k, b->dwell) : 0;
    // With nothing to wait for, a G4 dwell becomes a dwell job. When the tool change job already
    // holds the slot, the dwell is handed to it as extra_dwell instead.
    if (kn_spindle_settled(k) && !coolant_delay) {
        if (!dwell) return result;
        if (job->handler) {
            job->extra_dwell = dwell;
        } else {
            kn_job_start(k, ch, job_dwell, ch, 0);
            job->deadline = kn_now(k) + dwell;
        }
        return KN_LATER;
    }
    if (job->handler) {
        // The tool change holds the spindle anyway; its job keeps the dwell.
        job->extra_dwell = dwell;
        return KN_LATER;
    }
    kn_job_start(k, ch, job_spindle, ch, 0);
    // The coolant delay is stored as a duration; job_spindle adds the time the spindle settles, so
    // the delay counts from then.
    job->deadline = coolant_delay ? kn_ngc_ticks(k, k->set.coolant_on_delay) : 0;
    job->extra_dwell = dwell;
    return KN_LATER;
}

static void compensation_command(kn_kernel *k, const ngc_block *b)
{
    kn_modal *g = &k->gc;
    // The compensation module is switched only when the group appears and the state changes. The
    // modal value is copied from the block in every case.
    if (b->groups & NGC_GR_COMP) {
        if (!b->cutter_comp && g->cutter_comp) kn_comp_off(k, 0);
        else if (b->cutter_comp && !g->cutter_comp)
            kn_comp_on(k, g->position, b->axis1, b->axis2, b->axis_lin, b->comp_radius, b->cutter_comp == 1);
    }
    g->cutter_comp = b->cutter_comp;
}

static void length_offsets(kn_kernel *k, const ngc_block *b)
{
    kn_modal *g = &k->gc;
    if (!(b->groups & NGC_GR_TLO)) return;
    double old[KN_AXES_MAX];
    memcpy(old, g->tlo, sizeof old);
    for (int i = 0; i < KN_AXES_MAX; i++) {
        // tlo_mode 0 clears, 1 takes the G43 tool's table offsets, 2 sets only the axes the block
        // names, and 3 adds the tool's offsets to the present ones.
        switch (b->tlo_mode) {
        case 0: g->tlo[i] = 0; break;
        case 1: g->tlo[i] = k->tools.offset[b->g43_tool][i]; break;
        case 2:
            if (i < k->axes && (b->axis_mask & (1u << i))) g->tlo[i] = b->values[i];
            break;
        case 3: g->tlo[i] += k->tools.offset[b->g43_tool][i]; break;
        }
    }
    g->tlo_mode = b->tlo_mode;
    // WCO is reported only when an offset actually changed, compared with the copy taken before.
    if (memcmp(old, g->tlo, sizeof old) != 0) kn_report_add(k, KN_RP_WCO);
}

static void modes(kn_kernel *k, const ngc_block *b)
{
    kn_modal *g = &k->gc;
    g->plane = b->plane;
    g->inch = b->inch;
    compensation_command(k, b);
    length_offsets(k, b);
    // A coordinate system change is reported only when the group is present and the system
    // differs.
    if ((b->groups & NGC_GR_COORD) && b->coord_system != g->coord_system) {
        g->coord_system = b->coord_system;
        kn_report_add(k, KN_RP_COORD | KN_RP_WCO);
    }
    g->path_control = b->path_control;
    if (b->groups & NGC_GR_PATH) g->path_tol = b->path_tol;
    g->incremental = b->incremental;
    g->retract_r = b->retract_r;
    // The diameter report is queued before the new value is stored, by comparing block against
    // modal.
    if (b->diameter != g->diameter) kn_report_add(k, KN_RP_DIAMETER | KN_RP_WCO);
    g->diameter = b->diameter;
    g->scaling = b->scaling;
    if (b->scale_changed) {
        memcpy(g->scale, b->scale, sizeof g->scale);
        memcpy(g->scale_centre, b->scale_centre, sizeof g->scale_centre);
        kn_report_add(k, KN_RP_SCALING);
    }
}

static void scaling_off(kn_kernel *k)
{
    kn_modal *g = &k->gc;
    bool was = g->scaling;
    g->scaling = 0;
    // Every scale factor returns to 1; the report is sent only if scaling was on.
    for (float &f : g->scale) f = 1;
    if (was) kn_report_add(k, KN_RP_SCALING);
}

// G28/G30: through the intermediate point of the named axes to the stored position.
static uint32_t stored_position_moves(kn_kernel *k, const ngc_block *b)
{
    if (b->non_modal != NGC_NM_G28 && b->non_modal != NGC_NM_G30) return 0;
    // Both the intermediate point (when named) and the stored position must lie in travel before
    // anything is queued. A failure raises the soft limit and exec_block returns KN_LATER with no
    // move.
    if ((b->axis_mask && !kn_home_within(k, b->target)) || !kn_home_within(k, b->g28_target)) {
        kn_proto_soft_limit(k);
        return KN_LATER;
    }
    if (!kn_checking(k)) {
        kn_line_data ld = move_of(k, b, MOVE_RAPID);
        if (b->axis_mask) kn_motion_line(k, b->target, &ld);
        kn_motion_line(k, b->g28_target, &ld);
    }
    // The check state queues nothing, but the position still ends at the stored point.
    memcpy(k->gc.position, b->g28_target, sizeof k->gc.position);
    // Clearing sync_last makes the next G33 wait again in needs_sync; scaling is also switched
    // off.
    k->gc.sync_last = 0;
    scaling_off(k);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Motion of a block

static void plan_arc(kn_kernel *k, int ch)
{
    kn_arc *arc = &k->mo.arc;
    // Queues pieces until the planner is full; the rest goes to job_arc, which continues the same
    // loop.
    while (arc->pieces_done < arc->pieces)
        if (kn_motion_arc_piece(k, arc, &arc->req) == KN_BUSY) break;
    if (arc->pieces_done < arc->pieces) job_or_pending(k, ch, KN_JOB_ARC, job_arc);
}

static uint32_t arc_motion(kn_kernel *k, int ch, const ngc_block *b)
{
    kn_arc *arc = &k->mo.arc;
    // Only axes 0 to 2 carry arc offsets; others use 0. turns is negated for clockwise arcs.
    double offset[2] = {b->axis1 < 3 ? b->arc_offset[b->axis1] : 0, b->axis2 < 3 ? b->arc_offset[b->axis2] : 0};
    int turns = b->clockwise ? -b->turns : b->turns;
    // When kn_motion_arc_begin refuses, nothing is queued and the block still counts as done, so
    // motion() moves the position to the target.
    if (!kn_motion_arc_begin(k, arc, k->gc.position, b->target, offset, b->axis1, b->axis2, b->axis_lin, turns))
        return 0;
    // Marking all pieces done keeps job_arc and plan_arc from queueing any piece after the soft
    // limit.
    if (!kn_motion_arc_within(k, arc)) {
        arc->pieces_done = arc->pieces;
        kn_proto_soft_limit(k);
        return KN_LATER;
    }
    if (kn_checking(k)) {
        arc->pieces_done = arc->pieces;
        return 0;
    }
    arc->req = move_of(k, b, MOVE_FEED);
    // With the height map on and at least three axes, the height map takes the whole arc; the
    // plain arc is marked finished.
    if (k->hm.on && k->axes >= 3) {
        arc->pieces_done = arc->pieces;
        hm_arc_start(k, b, &arc->req);
        if (hm_go(k) != KN_BUSY) return 0;
        job_or_pending(k, ch, KN_JOB_HM, job_hm);
        return KN_LATER;
    }
    plan_arc(k, ch);
    // KN_LATER whenever any job holds the slot, whether job_arc or one started earlier for this
    // block.
    return k->ch[ch].job.handler ? KN_LATER : 0;
}

static uint32_t probe_motion(kn_kernel *k, int ch, const ngc_block *b)
{
    if (kn_checking(k)) return 0;
    kn_probe *p = &k->probe;
    bool away = b->motion == NGC_G38_4 || b->motion == NGC_G38_5;
    // The probe fields are reset and set between kn_guard(k, 1) and kn_guard(k, 0).
    kn_guard(k, 1);
    p->contact = p->trigger_pending = p->released = 0;
    p->start_state = away;
    p->no_error = b->motion == NGC_G38_3 || b->motion == NGC_G38_5;
    kn_guard(k, 0);
    // Probing toward contact must start untriggered; G38.4/G38.5 must start triggered. Otherwise
    // an alarm stops and the block ends with KN_LATER.
    if (kn_probe_active(k) != away) {
        kn_proto_alarm_stop(k, KN_A_PROBE_START);
        return KN_LATER;
    }
    kn_line_data ld = move_of(k, b, MOVE_FEED);
    kn_motion_line(k, b->target, &ld);
    kn_guard(k, 1);
    p->on = 1;
    kn_guard(k, 0);
    // The probe job starts the cycle itself only when the slot is free. Otherwise it is pended and
    // runs after the present job in CHAIN order.
    if (k->ch[ch].job.handler) {
        k->ch[ch].job.pending |= KN_JOB_PROBE;
    } else {
        kn_state_set(k, KN_RUN);
        kn_motion_start(k);
        kn_job_start(k, ch, job_probe, ch, 0);
    }
    // Always KN_LATER, so the line is answered only after job_probe finishes.
    return KN_LATER;
}

static uint32_t compensated_motion(kn_kernel *k, int ch, const ngc_block *b)
{
    uint8_t m = b->motion;
    // Only G0 and G1 are checked against travel here.
    if ((m == NGC_G0 || m == NGC_G1) && !kn_home_within(k, b->target)) {
        kn_proto_soft_limit(k);
        return KN_LATER;
    }
    kn_comp_seg seg;
    comp_seg(k, b, &seg);
    seg.req = move_of(k, b, m == NGC_G0 ? MOVE_RAPID : MOVE_FEED);
    // An error from the compensation module ends the block before the position moves.
    int err = kn_comp_move(k, &seg, 0);
    if (err) return (uint32_t)err;
    // Moves the module still holds are drained by job_comp once the planner has room.
    if (!kn_checking(k) && !kn_comp_drain(k)) {
        job_or_pending(k, ch, KN_JOB_COMP, job_comp);
        return KN_LATER;
    }
    return 0;
}

// A move that follows the spindle: no feed override, inverse time, surface speed or blending.
static kn_line_data sync_move_of(kn_kernel *k, const ngc_block *b)
{
    kn_line_data ld = move_of(k, b, MOVE_THREAD);
    ld.flags &= (uint8_t)~KN_MF_INVERSE;
    ld.css_speed = ld.css_max = ld.css_origin = 0;
    ld.css_axis = 0;
    ld.blend_tol = 0;
    ld.pitch = (float)b->pitch;
    // The feed follows the measured spindle. For example, 600 rpm with pitch 2 gives 1200; a
    // reversed spindle counts by its magnitude.
    ld.feed = fabs(kn_spindle_actual(k)) * b->pitch;
    return ld;
}

// Drilling cycles, rigid tapping and threading: their jobs queue the moves.
static uint32_t cycle_motion(kn_kernel *k, int ch, const ngc_block *b)
{
    uint8_t m = b->motion;
    // Both requests are built for every cycle, although G73-G89 use the feed request in place of
    // the synchronised one.
    kn_line_data rapid = move_of(k, b, MOVE_RAPID), sync = sync_move_of(k, b);
    kn_job_fn fn = nullptr;
    uint32_t r;
    uint16_t bit;
    if (m == NGC_G33_1) {
        r = kn_tap_begin(k, b, &rapid, &sync, &fn);
        bit = KN_JOB_TAP;
    } else if (m == NGC_G76) {
        r = kn_thread_begin(k, b, &rapid, &sync, &fn);
        bit = KN_JOB_THREAD;
    } else {
        kn_line_data feed = move_of(k, b, MOVE_FEED);
        r = kn_cycle_begin(k, b, &rapid, &feed, &fn);
        bit = KN_JOB_CYCLE;
    }
    // The job is not started in the check state, after a soft limit or under an alarm; the
    // KN_LATER answer is still returned.
    if (r == KN_LATER && !kn_checking(k) && !k->soft_limit_pending && !kn_alarmed(k))
        job_or_pending(k, ch, bit, fn);
    return r;
}

// G33: one move that follows the spindle; consecutive G33 blocks continue one thread.
static void thread_move(kn_kernel *k, const ngc_block *b)
{
    if (kn_checking(k)) return;
    kn_line_data ld = sync_move_of(k, b);
    // sync_last is set by exec_block after each moving G33, so a second G33 in a row continues the
    // same thread.
    ld.continue_thread = k->gc.sync_last ? 1 : 0;
    kn_motion_line(k, b->target, &ld);
}

// Moves that follow the height map; G53 moves go whole. True when the move goes on later.
static bool hm_or_line(kn_kernel *k, const ngc_block *b, const kn_line_data *ld)
{
    if (b->non_modal == NGC_NM_G53) {
        kn_motion_line(k, b->target, ld);
        // After a G53 move the height map's last point is its target, so the next height-map move
        // starts from there.
        memcpy(k->hm_line.last, b->target, sizeof k->hm_line.last);
        return false;
    }
    return hm_line(k, b->target, ld) == KN_BUSY;
}

static uint32_t spline_motion(kn_kernel *k, int ch, const ngc_block *b)
{
    // The old tangent is kept for spline_start before G5 stores the new one from the block.
    double prev[2] = {k->gc.spline_tangent[0], k->gc.spline_tangent[1]};
    if (b->motion == NGC_G5) {
        k->gc.spline_tangent[0] = b->spline[2];
        k->gc.spline_tangent[1] = b->spline[3];
    }
    kn_line_data ld = move_of(k, b, MOVE_FEED);
    spline_start(k, b, prev, &ld);
    uint32_t r = kn_spline_run(k);
    // 0 or an error is returned as it stands; only KN_BUSY leaves the spline to job_spline.
    if (r != KN_BUSY) return r;
    job_or_pending(k, ch, KN_JOB_SPLINE, job_spline);
    return KN_LATER;
}

// The block's motion; the position follows the targets of the moves built so far.
static uint32_t motion(kn_kernel *k, int ch, const ngc_block *b)
{
    if (!moves(b)) return 0;
    uint8_t m = b->motion;
    // Every move starts the height map's last point at the program position before the block.
    memcpy(k->hm_line.last, k->gc.position, sizeof k->hm_line.last);
    // Cycles, tapping and G76 return at once; their begin functions keep the position themselves.
    if (m == NGC_G33_1 || m == NGC_G76 || (m >= NGC_G73 && m <= NGC_G89)) return cycle_motion(k, ch, b);
    uint32_t r = 0;
    // Active compensation takes G0 through G3 (and any code numbered below G3) before arcs and
    // lines are considered.
    if ((k->gc.cutter_comp || kn_comp_active(k)) && m <= NGC_G3) {
        r = compensated_motion(k, ch, b);
    } else if (m == NGC_G2 || m == NGC_G3) {
        r = arc_motion(k, ch, b);
    } else if (m == NGC_G0 || m == NGC_G1) {
        // A plain move into the limit switches would lose the position; stop short instead.
        if (!kn_home_within(k, b->target)) {
            kn_proto_soft_limit(k);
            // Returns before the position update, so the program position stays at the start of
            // the refused move.
            return KN_LATER;
        }
        if (!kn_checking(k)) {
            kn_line_data ld = move_of(k, b, m == NGC_G0 ? MOVE_RAPID : MOVE_FEED);
            r = hm_or_line(k, b, &ld) ? KN_LATER : 0;
            if (r) job_or_pending(k, ch, KN_JOB_HM, job_hm);
        }
    } else if (probing(m)) {
        r = probe_motion(k, ch, b);
    } else if (m == NGC_G33) {
        thread_move(k, b);
    } else {
        r = spline_motion(k, ch, b);
    }
    // Errors leave the position where it was; done and deferred moves both move it to the target.
    if (r == 0 || r == KN_LATER) memcpy(k->gc.position, b->target, sizeof k->gc.position);
    return r;
}

// Pauses and program end after the block's motion.
static uint32_t stops(kn_kernel *k, int ch, const ngc_block *b, uint32_t result)
{
    // In the check state the program end takes effect at once and nothing pauses.
    if (kn_checking(k)) {
        if (exec_program_end(b)) {
            kn_ngc_program_end(k);
            kn_file_program_end(k);
            kn_out_msg(k, KN_CH_ALL, "Pgm End");
        }
        return result;
    }
    bool pause = b->stop == NGC_STOP_M0 || b->stop == NGC_STOP_M1 || b->stop == NGC_STOP_M60;
    // M0, M1, M60 and single-block mode pause after the move, except at a program end. When both
    // are pending, CHAIN runs the pause before the end.
    if (pause || (k->single_block && !exec_program_end(b))) {
        job_or_pending(k, ch, KN_JOB_PAUSE, job_pause);
        result = KN_LATER;
    }
    if (exec_program_end(b)) {
        job_or_pending(k, ch, KN_JOB_END, job_end);
        result = KN_LATER;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Jog lines

static const uint32_t JOG_GROUPS = NGC_GR_NONMODAL | NGC_GR_DISTANCE | NGC_GR_UNITS;

// With jog limiting on, homed axes stay inside their travel.
static void limit_jog(kn_kernel *k, double *target)
{
    if (!k->set.limit_jog) return;
    for (int i = 0; i < k->axes; i++) {
        // Only homed axes with a positive max travel are clamped. For example, travel −200 to 0
        // with a target of 10 becomes 0.
        if (!(k->homed & (1u << i)) || !(k->set.max_travel[i] > 0)) continue;
        double lo = k->homing.travel_min[i], hi = k->homing.travel_max[i];
        target[i] = target[i] < lo ? lo : target[i] > hi ? hi : target[i];
    }
}

static uint32_t exec_jog(kn_kernel *k, const ngc_block *b)
{
    // A jog line may carry only non-modal, distance and units words, and no M word or tool change.
    if ((b->groups & ~JOG_GROUPS) || b->m25 || b->modal_m || b->tool_change || b->stop)
        return KN_E_JOG_FORM;
    if (b->non_modal != NGC_NM_NONE && b->non_modal != NGC_NM_G53) return KN_E_JOG_FORM;
    // KN_BUSY here sets no wait flag, since jog lines never go through still_waiting.
    if (kn_motion_room(k) < 1) return KN_BUSY;
    double target[KN_AXES_MAX];
    memcpy(target, b->target, sizeof target);
    limit_jog(k, target);
    // Out of travel even after clamping means jog limiting is off or the axis is not homed.
    if (!kn_home_within(k, target)) return KN_E_JOG_TRAVEL;
    kn_line_data ld = move_of(k, b, MOVE_JOG);
    ld.flags &= (uint8_t)~KN_MF_INVERSE;
    kn_motion_line(k, target, &ld);
    memcpy(k->gc.position, target, sizeof target);
    // Motion starts only from idle or tool state; a running jog just takes the extra line.
    if ((k->state == KN_IDLE || k->state == KN_TOOL) && kn_motion_queued(k)) {
        kn_state_set(k, KN_JOG);
        kn_motion_start(k);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Block execution

static uint32_t exec_block(kn_kernel *k, int ch, ngc_block *b, bool resume)
{
    // Jogs skip admission and modal execution entirely.
    if (b->jog) return exec_jog(k, b);
    kn_modal *g = &k->gc;
    bool check = kn_checking(k);
    if (!check) {
        // Nothing below runs for a refused block, so KN_BUSY leaves the modal state as it was.
        uint32_t r = admit(k, ch, b, resume);
        if (r) return r;
    }
    g->block_counter++;
    g->line_number = b->line_number;

    // The old spindle, coolant and speed are kept for spindle_and_waits to see what changed.
    uint8_t old_spindle = g->spindle, old_coolant = g->coolant;
    double old_speed = g->speed;
    g->feed_mode = b->feed_mode;
    g->feed = b->feed;
    g->speed = b->speed;
    g->surface_speed = b->surface_speed;
    g->css_limit = b->css_limit;
    constant_surface(k, b);
    select_tool(k, b);

    uint32_t result = 0;
    if (!check) {
        exec_aux_outputs(k, b);
        // The tool job is started before spindle_and_waits, which then finds the slot taken and
        // passes the dwell to it as extra_dwell.
        if (b->tool_change == 1 && k->set.tool_change_mode != 4) {
            kn_tool_begin(k, ch);
            kn_job_start(k, ch, kn_tool_job, ch, 0);
            result = KN_LATER;
        }
    }
    if (b->groups & NGC_GR_SPINDLE) {
        g->spindle = b->spindle;
        if (!check) kn_report_add(k, KN_RP_SPINDLE);
    }
    kn_ngc_modal_state(k, b, check);
    if (b->groups & NGC_GR_COOLANT) {
        g->coolant = b->coolant;
        if (!check) kn_report_add(k, KN_RP_COOLANT);
    }
    if (b->groups & NGC_GR_OVERRIDE) {
        // Only bit 1 of the override disable word triggers a report.
        if ((g->override_disable ^ b->override_disable) & 2) kn_report_add(k, KN_RP_OVERRIDES);
        g->override_disable = b->override_disable;
    }
    // The check state has no waits or dwell; result stays as set above.
    if (!check) result = spindle_and_waits(k, ch, b, old_spindle, old_speed, old_coolant, result);

    modes(k, b);
    if (b->macro_cancel && k->macro_count) k->macro_count--;
    kn_ngc_non_modal(k, b);
    // A soft limit on G28/G30 returns here, before the motion mode changes.
    uint32_t r = stored_position_moves(k, b);
    if (r) return r;

    g->motion = b->motion;
    g->last_feed_move = feed_motion(b->motion);
    if ((b->motion == NGC_G33 || b->motion == NGC_G33_1) && moves(b)) g->thread_pitch = b->pitch;
    g->cycle_active = b->cycle;
    if (b->cycle) g->cycle = b->cycle_params;
    r = motion(k, ch, b);
    // Errors from motion end the block; KN_LATER joins with any earlier deferral.
    if (r && r != KN_LATER) return r;
    if (r == KN_LATER) result = KN_LATER;
    // After a soft limit or alarm, stops, the compensation flush and the message are all skipped.
    if (k->soft_limit_pending || kn_alarmed(k)) return KN_LATER;

    // A stopping block releases any move compensation still holds, so the pause or end sees it
    // queued.
    if (b->stop && k->comp.held) {
        kn_comp_flush(k, 0);
        if (!check && !kn_comp_drain(k)) {
            job_or_pending(k, ch, KN_JOB_COMP, job_comp);
            result = KN_LATER;
        }
    }
    // Only moving blocks change sync_last, so a G33 followed by a block with no motion still
    // continues the thread.
    if (moves(b)) g->sync_last = b->motion == NGC_G33;
    result = stops(k, ch, b, result);
    kn_ngc_message_act(k, b->message);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Line execution

// A held line is turned away at once while nothing it waits for has changed.
static bool still_waiting(kn_kernel *k, int ch)
{
    kn_channel *c = &k->ch[ch];
    // A wait is trusted only while the line is held and no other line has been answered since it
    // was recorded.
    if (!c->held || c->wait_since != k->lines_answered) return false;
    if (c->wait_slots && kn_motion_room(k) < c->wait_slots) return true;
    if (c->wait_stop && !kn_motion_idle(k)) return true;
    return c->wait_input && !kn_aux_wait_over(k);
}

bool kn_ngc_held_waits(const kn_kernel *k, int ch)
{
    const kn_channel *c = &k->ch[ch];
    // Like still_waiting but without the input wait, false while o-word collection runs, and
    // reading the planner fields (queue, moving, park) directly.
    if (c->oword.collect_kind || !c->held || c->wait_since != k->lines_answered) return false;
    if (c->wait_slots && kn_motion_room(k) < c->wait_slots) return true;
    const kn_motion *mo = &k->mo;
    return c->wait_stop && (mo->head != mo->tail || mo->moving || mo->park_active);
}

static void clear_wait(kn_channel *c) { c->wait_slots = c->wait_stop = c->wait_input = 0; }

static uint32_t after_block(kn_kernel *k, int ch, const ngc_block *b, uint32_t result)
{
    // Parameter assignments apply only after the block. The first failure stops the rest and
    // becomes the error only when the block had none.
    for (int i = 0; i < b->assign_count; i++) {
        const ngc_assign *a = &b->assign[i];
        if (kn_param_set(k, (uint32_t)a->number, a->name, a->value)) {
            if (!result) result = KN_E_BAD_NUMBER;
            break;
        }
    }
    // A real error (below KN_BUSY) returns without the subprogram call or return.
    if (result && result < KN_BUSY) return result;
    int err = 0;
    if (b->sub_call) {
        // Without L, M98 runs its subprogram once.
        double l = ngc_has(b, 'L') ? b->value['L' - 'A'] : 1;
        err = kn_oword_m98(k, ch, b->value['P' - 'A'], (int)l);
    } else if (b->sub_return) {
        err = kn_oword_m99(k, ch);
        if (err == KN_BUSY) {
            // the modes M73 saved wait for motion to stop; the block has taken effect already
            job_or_pending(k, ch, KN_JOB_RETURN, job_return);
            err = KN_LATER;
        }
    }
    // A deferred or failed block keeps its own result; the call's error is returned only when the
    // block was done.
    return (err && !result) ? (uint32_t)err : result;
}

// Out of line with its block: a held line turned away does not pay for that frame.
static __attribute__((noinline)) uint32_t exec_line(kn_kernel *k, int ch, char *line, bool jog,
                                                    bool resume)
{
    kn_channel *c = &k->ch[ch];
    ngc_block block, *b = &block;
    // Wait reasons are cleared on every attempt, so admit records only those of this try.
    clear_wait(c);

    char message[NGC_MESSAGE_SIZE];
    char *text = kn_ngc_normalize(k, line, message, sizeof message);
    uint32_t code;
    // O-word lines are taken before the block is read and answer with their own code.
    if (!jog && kn_oword_take(k, ch, text, &code)) return code;
    kn_ngc_message_format(k, message);
    // A program mark line only acts on its message.
    if (!jog && kn_ngc_program_mark(k, text)) {
        kn_ngc_message_act(k, message);
        return 0;
    }
    kn_ngc_block_start(k, b, jog);
    b->tag = (uint32_t)c->tag;
    memcpy(b->message, message, sizeof message);
    if (!text[0]) {
        kn_ngc_message_act(k, message);
        return 0;
    }
    int err = read_words(k, text, b);
    if (!err) err = kn_ngc_check(k, b, ch);
    if (err) return (uint32_t)err;
    // Macro blocks bypass exec_block and go straight to assignments and subprogram handling.
    if (kn_macro_block(k, b)) {
        uint32_t r = kn_macro_exec(k, ch, b);
        return r ? r : after_block(k, ch, b, 0);
    }
    uint32_t result = exec_block(k, ch, b, resume);
    if (result && result < KN_BUSY) return result;
    // A refused block returns before assignments, macros or calls, so retrying it repeats nothing.
    if (result == KN_BUSY) return result;
    if (g66_due(k, b)) {
        // the modal macro follows the move
        if (result == 0) {
            const kn_macro_entry *e = &k->macros[k->macro_count - 1];
            if ((err = call_macro(k, ch, e->words, e->value))) return (uint32_t)err;
        } else if (k->ch[ch].job.handler) {
            k->ch[ch].job.pending |= KN_JOB_G66;
        }
    }
    return after_block(k, ch, b, result);
}

uint32_t kn_ngc_auto_restore(kn_kernel *k, int ch)
{
    const kn_modal_saved *s = &k->gc.saved;
    // Runs M72 only for saved modes marked for automatic restore, at the call level they were
    // saved on.
    if (!s->valid || !s->auto_restore || s->call_level != k->ow.call_level) return 0;
    char line[] = "M72";
    uint32_t result = exec_line(k, ch, line, false, false);
    // The saved modes stay valid after an error or refusal, so a later call tries again.
    if (result == 0 || result == KN_LATER) k->gc.saved.valid = 0;
    return result;
}

uint32_t kn_ngc_exec(kn_kernel *k, int ch, char *line, int jog)
{
    uint32_t result;
    if (jog) {
        result = exec_line(k, ch, line, true, false);
    } else if (k->ch[ch].oword.collect_kind && kn_oword_collecting(k, ch)) {
        result = (uint32_t)kn_oword_collect(k, ch, line);
    } else if (still_waiting(k, ch)) {
        return KN_BUSY;
    } else {
        const kn_channel *c = &k->ch[ch];
        // resume tells admit that this line was held waiting for input.
        result = exec_line(k, ch, line, false, c->held && c->wait_input);
    }
    // Any real error releases pending aux waits and drops every active modal macro.
    if (result && result < KN_BUSY) {
        kn_aux_refused(k, ch);
        k->macro_count = 0;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Position and job control

void kn_ngc_sync_position(kn_kernel *k)
{
    kn_modal *g = &k->gc;
    for (int i = 0; i < k->axes; i++) {
        float spm = k->set.steps_per_mm[i];
        // Steps become program units through steps_per_mm; an axis with no positive value reads 0.
        g->position[i] = spm > 0 ? k->mo.plan_pos[i] / (double)spm : 0.0;
    }
    // With the height map on, Z is reported without the map's correction at the current X and Y.
    if (k->hm.on && k->axes >= 3) g->position[2] -= kn_hm_dz(k, g->position[0], g->position[1]);
    // Re-syncing ends thread continuation and any height-map line or arc in progress.
    g->sync_last = 0;
    memcpy(k->hm_line.last, g->position, sizeof k->hm_line.last);
    k->hm_line.continuing = 0;
    k->hm_arc.active = 0;
}

void kn_ngc_jobs_cancel(kn_kernel *k)
{
    kn_comp_drop(k);
    k->aux.queue_count = 0;
    // Each job is set so that its next run finishes at once; handlers not listed here keep their
    // state.
    for (kn_channel &c : k->ch) {
        kn_job *job = &c.job;
        if (job->handler == job_dwell) {
            // A zero deadline passes at the next unheld check, and no pending kind follows.
            job->step = 0;
            job->pending = 0;
            job->deadline = job->hold_start = 0;
        } else if (job->handler == job_spindle) {
            job->extra_dwell = 0;
            // Step 2 skips both the spindle settle and the coolant delay; without extra_dwell it
            // does not turn into a dwell.
            job->step = 2;
            job->pending = 0;
        } else if (job->handler == job_arc) {
            k->mo.arc.pieces_done = k->mo.arc.pieces;
        } else if (job->handler == job_hm) {
            job->pending = 0;
        } else if (job->handler == job_spline) {
            k->spline.cancelled = 1;
        } else if (job->handler == job_comp) {
            job->pending = 0;
        } else if (job->handler == job_return) {
            // Step 1 skips the M99 and leaves only the spindle settle wait.
            job->step = 1;
            job->pending = 0;
        } else if (job->handler == job_cycle) {
            // The cycle, thread and tap jobs see their cancelled flags and end themselves.
            k->drill.cancelled = 1;
        } else if (job->handler == job_thread) {
            k->thread.cancelled = 1;
        } else if (job->handler == job_tap) {
            k->tap.cancelled = 1;
        }
    }
    k->hm_line.continuing = 0;
    k->hm_arc.active = 0;
}

bool kn_ngc_job_holds_motion(const kn_job *job)
{
    // Only the dwell and spindle jobs count as holding motion back.
    return job->handler == job_dwell || job->handler == job_spindle;
}

// ---------------------------------------------------------------------------------------------
// Jobs

static int job_dwell(kn_kernel *k, kn_job *job)
{
    if (!kn_ngc_deadline_passed(k, job)) return 0;
    return kn_ngc_next_job(job);
}

// An M99 whose return brings back the modes M73 saved: the return runs once motion has stopped.
// The restoring block finds this job in the slot and starts no spindle job; its wait is here.
static int job_return(kn_kernel *k, kn_job *job)
{
    // The M99 runs only once motion is idle. KN_BUSY retries on the next call; any other error
    // ends the chain with that result.
    if (job->step == 0) {
        if (!kn_motion_idle(k)) return 0;
        int r = kn_oword_m99(k, job->out_ch);
        if (r == KN_BUSY) return 0;
        if (r && r != KN_LATER) {
            job->result = (uint32_t)r;
            job->pending = 0;
            return 1;
        }
        job->step = 1;
    }
    // The restored modes may change the spindle; the chain continues once it settles.
    if (!kn_spindle_settled(k)) return 0;
    return kn_ngc_next_job(job);
}

static int job_spindle(kn_kernel *k, kn_job *job)
{
    if (job->step == 0) {
        // The relative coolant delay becomes absolute once the spindle settles; without a delay
        // the wait is skipped.
        if (!kn_spindle_settled(k)) return 0;
        if (job->deadline) {
            job->deadline += kn_now(k);
            job->step = 1;
        } else {
            job->step = 2;
        }
    }
    if (job->step == 1) {
        if (!kn_ngc_deadline_passed(k, job)) return 0;
        job->step = 2;
    }
    // An alarm ends the chain, including any extra dwell.
    if (kn_alarmed(k)) {
        job->pending = 0;
        return 1;
    }
    // The extra dwell turns this slot into a dwell job in place, timed from now.
    if (job->extra_dwell) {
        job->handler = job_dwell;
        job->deadline = kn_now(k) + job->extra_dwell;
        job->extra_dwell = 0;
        job->step = 0;
        job->hold_start = 0;
        return 0;
    }
    return kn_ngc_next_job(job);
}

static int job_pause(kn_kernel *k, kn_job *job)
{
    if (job->step == 0) {
        if (kn_alarmed(k)) {
            job->pending = 0;
            return 1;
        }
        // The pause waits for motion to stop and for the state to leave RUN before holding and
        // holding the spindle.
        if (!kn_motion_idle(k) || k->state == KN_RUN) return 0;
        kn_state_set(k, KN_HOLD);
        k->hold_sub = 0;
        kn_spindle_hold(k, true);
        job->step = 1;
        return 0;
    }
    // The chain continues only once something outside this job takes the state out of HOLD.
    if (k->state == KN_HOLD) return 0;
    return kn_ngc_next_job(job);
}

static int job_end(kn_kernel *k, kn_job *job)
{
    if (job->step == 0) {
        // The program end takes effect only once motion is idle; the message follows when the
        // spindle has settled.
        if (!kn_motion_idle(k)) return 0;
        kn_ngc_program_end(k);
        kn_file_program_end(k);
        kn_spindle_wait(k, 1, 0);
        job->step = 1;
    }
    if (!kn_spindle_settled(k)) return 0;
    kn_out_msg(k, KN_CH_ALL, "Pgm End");
    return kn_ngc_next_job(job);
}

static int job_probe(kn_kernel *k, kn_job *job)
{
    kn_probe *p = &k->probe;
    // The result is read only when motion is idle, no trigger is still pending and the machine is
    // not held.
    if (!kn_motion_idle(k) || p->trigger_pending || held_state(k)) return 0;
    double z;
    bool triggered = kn_probe_finish(k, &z);
    if (triggered) {
        double point[KN_AXES_MAX] = {};
        for (int i = 0; i < k->axes; i++) {
            float spm = k->set.steps_per_mm[i];
            // Trigger positions in steps become program units; axes with no positive steps_per_mm
            // read 0.
            point[i] = spm > 0 ? p->trigger[i] / (double)spm : 0;
        }
        kn_hm_log_point(k, point);
    }
    if (k->state == KN_RUN) kn_state_set(k, KN_IDLE);
    // No contact raises an alarm unless the block was G38.3 or G38.5.
    if (!triggered && !p->no_error) {
        kn_proto_alarm_stop(k, KN_A_PROBE_NO_CONTACT);
        job->result = KN_LATER;
        job->pending = 0;
        return 1;
    }
    // The probe report is sent only with bit 7 (0x80) of status_report set.
    if (k->set.status_report & 0x80) kn_report_probe(k, job->out_ch);
    return kn_ngc_next_job(job);
}

static int job_arc(kn_kernel *k, kn_job *job)
{
    kn_arc *arc = &k->mo.arc;
    while (arc->pieces_done < arc->pieces)
        if (kn_motion_arc_piece(k, arc, &arc->req) == KN_BUSY) return 0;
    return kn_ngc_next_job(job);
}

static int job_comp(kn_kernel *k, kn_job *job)
{
    // Waits until compensation has handed every held move to the planner.
    if (!kn_comp_drain(k)) return 0;
    if (k->soft_limit_pending || kn_alarmed(k)) {
        // the drain stopped on the soft limits; the stop answers for the line
        job->result = KN_LATER;
        job->pending = 0;
        return 1;
    }
    return kn_ngc_next_job(job);
}
