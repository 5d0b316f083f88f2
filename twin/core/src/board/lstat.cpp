// Per-line run statistics: charges virtual time to the line being executed, follows the
// planner's blocks to tell what each line could reach and why it fell short, and keeps what
// the cut, the drives and the plant report per line. Everything runs on the simulation thread.
#include "board/lstat.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "board/ctl.h"
#include "board/lstat_state.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "machine/drive.h"
#include "machine/hy.h"
#include "sim/sim.h"
#include "stock/stock.h"

// The current run's per-line records and totals; lines[i] belongs to source line i of program
// prog.
lstat_run_t lstat_run;
lstat_hooks lstat_hook;

// LSTAT_RING bounds both the queue of planned but not yet started blocks and the history of
// planned tags.
static constexpr int LSTAT_RING = 1024;
static constexpr uint64_t LINE_MASK = (1u << 21) - 1;

// The last planned block, kept until its exit speed is known so fold can work out the speed it
// could reach.
struct pending_blk {
    bool have;
    uint32_t tag;
    float dir[3], nominal, accel, length, entry2;   // accel in mm/min^2
};

// A short median filter of one line's cut figures (force, chip, power, deflection): the last two
// samples, the last filtered value and the figures the line had when the slot was taken.
struct peak_slot {
    lstat_line_t *line;
    uint32_t count;
    float p2[4], p1[4], filt[4], base[4];
};

// Private tracking state: what is executing and what just finished, the pending block, the ring of
// planned blocks with their modal words, the planned-tag history and the peak filter slots.
static struct {
    uint64_t last_tick;
    bool moving, executing;
    uint32_t last_started, parser;
    uint64_t started;
    // the block in execution and the one that finished
    bool ex_have, ex_last;
    uint32_t ex_tag;
    float ex_rate;
    bool fin_have, fin_last;
    uint32_t fin_tag;
    pending_blk pend;
    bool from_rest;
    struct { uint32_t tag; uint16_t modal; } ring[LSTAT_RING];
    uint64_t head, tail;
    uint32_t history[LSTAT_RING];
    uint64_t planned;
    bool modal_known;
    uint16_t modal;
    peak_slot peak[16];
    uint32_t peak_next;
} L;

static double lesser(double a, double b) { return b < a ? b : a; }

// ---- run membership and charging -----------------------------------------------------------

static inline bool of_run(uint32_t tag)
{
    uint32_t line = tag & LINE_MASK;
    // A tag belongs to the run only when the run has its line array, the program id matches and
    // the line is within 1..max_line.
    return lstat_run.lines && (int32_t)(tag >> 21) == lstat_run.prog && line >= 1 && line <= (uint32_t)lstat_run.max_line;
}

bool lstat_of_run(uint32_t tag) { return of_run(tag); }

static inline lstat_line_t *rec(uint32_t tag) { return of_run(tag) ? &lstat_run.lines[tag & LINE_MASK] : nullptr; }

// A record to write into: only while the run collects.
static lstat_line_t *live(uint32_t tag) { return lstat_run.running ? rec(tag) : nullptr; }

int32_t lstat_cur_line(void) { return lstat_of_run(lstat_run.cur) ? (int32_t)(lstat_run.cur & LINE_MASK) : 0; }

static void charge(void)
{
    uint64_t now = sim.now;
    // Elapsed time goes to the current line when it is in the run; otherwise it counts as start
    // time before the first line is seen and as other time after. last_tick moves on even when no
    // run collects, so time outside a run is never charged later.
    if (lstat_run.running && L.last_tick < now) {
        uint64_t d = now - L.last_tick;
        if (lstat_line_t *l = rec(lstat_run.cur)) {
            l->t += d;
            if (L.moving) l->move += d;
        } else if (!lstat_run.first_line_seen) {
            lstat_run.start_ticks += d;
        } else {
            lstat_run.other_ticks += d;
        }
    }
    L.last_tick = now;
}

static void set_cur(uint32_t tag, bool moving)
{
    // Charged before switching, so the time up to now goes to the line that was current until now.
    charge();
    L.moving = moving;
    if (tag == lstat_run.cur) return;
    lstat_run.cur = tag;
    if (lstat_of_run(tag)) {
        lstat_run.first_line_seen = true;
        lstat_brk_line((int32_t)(tag & LINE_MASK));
    }
}

static uint32_t idle_tag(void)
{
    // Unpowered or with an empty planner, the line being parsed is current. Otherwise it is the
    // block executing, or else the oldest planned block not yet started.
    if (!sim.powered || ctl_queue_blocks() == 0) return L.parser;
    if (L.executing && L.ex_have) return L.ex_tag;
    if (L.head != L.tail) return L.ring[L.tail % LSTAT_RING].tag;
    return L.parser;
}

static uint16_t modal_word(void)
{
    ctl_modal_t m = {};
    ctl_modal(&m);
    // Bit layout: 0 incremental, 1 inch, 2-3 plane, 4-7 WCS, 8-9 feed mode, 10-11 spindle, 12-13
    // coolant, 14-15 the low two bits of the tool. G91 in G18 and G55 packs to 0x15.
    return (uint16_t)((m.incremental ? 1 : 0) | (m.inch ? 2 : 0) | (m.plane & 3) << 2 | (m.wcs & 15) << 4 |
                      (m.feed_mode & 3) << 8 | (m.spindle & 3) << 10 | (m.coolant & 3) << 12 | (m.tool & 3) << 14);
}

// ---- run control ---------------------------------------------------------------------------

static void peak_clear(void)
{
    memset(L.peak, 0, sizeof L.peak);
}

void lstat_begin(uint32_t prog_id, int32_t last_line)
{
    // Pending chatter figures are brought in first, so they land in the run now ending.
    stock_chatter_sync();
    charge();
    free(lstat_run.lines);
    // version and cur survive the reset; readers notice the new run by the changed version.
    uint32_t version = lstat_run.version + 1;
    uint32_t cur = lstat_run.cur;
    lstat_run = lstat_run_t{};
    lstat_run.version = version;
    lstat_run.cur = cur;
    peak_clear();
    int32_t n = last_line > 0 ? last_line : 0;
    // One extra element lets records be indexed by line number, with index 0 unused; if allocation
    // fails, the run stays neither held nor running.
    lstat_run.lines = (lstat_line_t *)calloc((size_t)n + 1, sizeof(lstat_line_t));
    if (!lstat_run.lines) return;
    lstat_run.have = lstat_run.running = true;
    lstat_run.prog = (int32_t)prog_id;
    lstat_run.max_line = n;
    // last_tick restarts here, so time before the start is not charged to the new run.
    lstat_run.begin_tick = L.last_tick = sim.now;
    lstat_brk_begin();
}

static void fold(double exit2);

void lstat_end(int complete)
{
    if (!lstat_run.running) return;
    // The firmware's pending statistics are flushed before the final charge and fold, so they
    // still count in this run.
    ctl_lstat_flush();
    charge();
    fold(0);
    // Only 1 means complete; any other value is stored as 0.
    lstat_run.end_code = complete == 1 ? 1 : 0;
    lstat_run.version++;
    lstat_run.running = false;
    lstat_run.end_tick = sim.now;
}

// ---- firmware hooks ------------------------------------------------------------------------

// Folds the pending block with its exit speed squared: the speed it could reach raises its
// line's f_reach. Squares are compared first; the root is taken only when it can matter.
static void fold(double exit2)
{
    pending_blk &p = L.pend;
    if (!p.have) return;
    p.have = false;
    lstat_line_t *l = live(p.tag);
    if (!l) return;
    double a = p.accel, len = p.length, v02 = p.entry2;
    // The block cannot be entered faster than it can brake to its exit, nor left faster than it
    // can speed up from its entry; peak2 is the top of the accelerate-then-brake profile. With a =
    // 360000 mm/min², a length of 1 mm and both ends at rest, peak2 = 360000, a reach of 600
    // mm/min.
    double entry2 = lesser(2 * a * len + exit2, v02);
    double ex2 = lesser(exit2, 2 * a * len + entry2);
    double peak2 = (entry2 + ex2) / 2 + a * len;
    double nominal = p.nominal, reach2 = (double)l->f_reach * l->f_reach;
    if (!(peak2 > reach2) || !(nominal > l->f_reach)) return;
    // Capped at the nominal feed: with a nominal of 500, that same block reaches 500, not 600.
    float reach = peak2 >= nominal * nominal ? p.nominal : (float)sqrt(peak2);
    if (reach > l->f_reach) l->f_reach = reach;
}

static void finish_block(void)
{
    // The executing block becomes the finished one; its highest rate raises the line's f_max.
    L.ex_have = false;
    L.fin_have = true;
    L.fin_last = L.ex_last;
    L.fin_tag = L.ex_tag;
    if (lstat_line_t *l = live(L.ex_tag))
        if (L.ex_rate > l->f_max) l->f_max = L.ex_rate;
}

static void note_starved(uint32_t tag)
{
    if (lstat_line_t *l = live(tag)) {
        l->starved = true;
        // The count of lines still waiting in the controller's receive buffer is kept; lstat_limit
        // tells a slow sender (0) from a slow controller (more than 0) by it.
        l->rx_lines = (uint16_t)ctl_rx_lines();
    }
}

void lstat_parser(int32_t tag)
{
    L.parser = (uint32_t)tag;
    // While a block executes, the executing line stays current; otherwise the current line follows
    // idle_tag.
    if (!L.executing) set_cur(idle_tag(), false);
}

void lstat_idle(void)
{
    L.executing = false;
    // A hold with a block still executing marks that block's line, which makes lstat_limit answer
    // "hold".
    if (lstat_run.running && sim.powered && L.ex_have && ctl_state() == CTL_HOLD)
        if (lstat_line_t *l = rec(L.ex_tag)) l->events |= LSTAT_EV_HOLD;
    // The block counts as finished only once the planner is empty or power is off; otherwise it
    // stays the executing one.
    if (L.ex_have && (ctl_queue_blocks() == 0 || !sim.powered)) finish_block();
    set_cur(idle_tag(), false);
}

void lstat_rate(float feed)
{
    if (L.ex_have && feed > L.ex_rate) L.ex_rate = feed;
}

static void exec_stats(uint32_t tag)
{
    lstat_line_t *l = live(tag);
    if (!l) return;
    int32_t w = ctl_queue_blocks();
    // min_queue and min_override use 0 for unset, so the stored value is at least 1.
    if (l->min_queue == 0 || w < l->min_queue) l->min_queue = (uint16_t)(w > 1 ? w : 1);
    // Without an all_sent hook the sender counts as done, so no line is marked starved.
    bool all_sent = !lstat_hook.all_sent || lstat_hook.all_sent();
    // Below half the planner's capacity while lines are still to come, the line counts as starved,
    // once per line.
    if (w < ctl_queue_size() / 2 && !all_sent && !l->starved) note_starved(tag);
    int32_t rapid = 100, feed = ctl_overrides(&rapid);
    // A line that was only rapid (kind 1) is judged by the rapid override, any other line by the
    // feed override.
    int32_t ov = l->kind == 1 ? rapid : feed;
    if (ov < 100 && (l->min_override == 0 || l->min_override > ov)) l->min_override = (uint16_t)(ov > 0 ? ov : 1);
}

void lstat_exec(int32_t tag32)
{
    uint32_t tag = (uint32_t)tag32;
    if (L.ex_have) finish_block();
    bool popped = false;
    uint16_t modal = 0;
    if (L.head != L.tail) {
        // Each planned block was pushed in lstat_block and is popped when it starts, so the ring
        // holds only planned blocks not yet started.
        modal = L.ring[L.tail % LSTAT_RING].modal;
        L.tail++;
        popped = true;
    }
    // ex_last is true when nothing planned waits behind this block; a later lstat_block then sees
    // the planner had run dry.
    L.ex_last = L.head == L.tail;
    L.ex_have = true;
    L.ex_tag = tag;
    L.ex_rate = 0;
    L.fin_have = false;
    L.started++;
    L.last_started = tag;
    L.executing = true;
    exec_stats(tag);
    if (popped) {
        // A modal change is reported only between two blocks whose modal words are both known.
        if (L.modal_known) lstat_brk_modal(L.modal, modal);
        L.modal = modal;
        L.modal_known = true;
    }
    lstat_brk_block_started();
    set_cur(tag, true);
}

void lstat_block(int32_t tag32, const lstat_blk *b)
{
    uint32_t tag = (uint32_t)tag32;
    double nominal = b->feed, entry2 = 0;
    if (L.from_rest) {
        // After a stop the previous block ends at rest and this one starts from rest (entry2 = 0).
        fold(0);
    } else {
        // A new block arriving while the executing or just-finished block was the last one queued
        // means the planner ran dry, and that line is marked starved.
        if ((L.ex_have && L.ex_last) || (!L.ex_have && L.fin_have && L.fin_last))
            note_starved(L.ex_have ? L.ex_tag : L.fin_tag);
        L.ex_last = false;
        L.fin_have = false;
        if (L.pend.have) {
            double pn = L.pend.nominal, j2 = (double)b->junction_speed * b->junction_speed;
            // The junction speed is bounded by both blocks' nominal feeds and by the planner's
            // junction speed, all compared as squares.
            entry2 = lesser(lesser(pn * pn, nominal * nominal), j2);
            fold(entry2);
        }
    }
    // The acceleration is scaled by 3600, taking it from per second squared to per minute squared.
    L.pend = pending_blk{true, tag, {b->dir[0], b->dir[1], b->dir[2]}, (float)nominal, b->accel * 3600.0f,
                         b->length, (float)entry2};
    L.from_rest = false;
    if (lstat_line_t *l = live(tag)) {
        l->blocks++;
        l->mm += b->length;
        // Bits are ORed over a line's blocks: 1 rapid, 2 feed, 4 curved. A line with both rapid
        // and feed has 3.
        l->kind |= b->rapid ? 1 : b->curved ? 6 : 2;
        // The speed gained in one millisecond: 0.001 s × 60 turns a per-second-squared
        // acceleration into mm/min per ms.
        float dv = b->accel * 0.06f;
        if (b->nominal > l->f_prog) l->f_prog = b->nominal;
        if (b->feed > l->f_nominal) l->f_nominal = b->feed;
        if (dv > l->dv_ms) l->dv_ms = dv;
        // f_axis keeps the lowest positive axis rate cap of the line's blocks.
        if (b->axis_rate > 0 && (l->f_axis == 0 || b->axis_rate < l->f_axis)) l->f_axis = b->axis_rate;
    }
    // With 1024 blocks waiting, a new entry is dropped, while the history below still records it.
    if (L.head - L.tail < LSTAT_RING) L.ring[L.head++ % LSTAT_RING] = {tag, modal_word()};
    L.history[L.planned++ % LSTAT_RING] = tag;
}

void lstat_trimmed(int32_t tag, double mm)
{
    if (!L.pend.have || L.pend.tag != (uint32_t)tag) return;
    // The line's length changes by the difference: a pending block of 10 mm trimmed to 8 mm takes
    // 2 mm off.
    if (lstat_line_t *l = live((uint32_t)tag)) l->mm += mm - L.pend.length;
    L.pend.length = (float)mm;
}

void lstat_sync(double)
{
    // A sync stops motion, so the pending block ends at rest and the next one starts from rest.
    fold(0);
    L.from_rest = true;
    L.ex_last = false;
    L.fin_have = false;
}

void lstat_plan_reset(double)
{
    // Every planned block not yet started is discarded along with the executing and finished ones.
    L.tail = L.head;
    fold(0);
    L.from_rest = true;
    L.ex_have = false;
    L.fin_have = false;
}

// ---- model hooks ---------------------------------------------------------------------------

static double median3(double a, double b, double c)
{
    // Median of three: median3(3, 1, 2) = max(1, min(3, 2)) = 2.
    return fmax(fmin(a, b), fmin(fmax(a, b), c));
}

static void peak_feed(lstat_line_t *l, const float x[4])
{
    float *fig[4] = {&l->force_n, &l->chip_mm, &l->power_w, &l->deflection_mm};
    peak_slot *s = nullptr;
    // A line keeps its slot while it has one; otherwise the oldest of the 16 slots is taken over
    // in turn.
    for (auto &p : L.peak)
        if (p.line == l) s = &p;
    if (!s) {
        s = &L.peak[L.peak_next++ % 16];
        *s = peak_slot{};
        s->line = l;
        // base holds the figures the line had before the slot, so a figure from an earlier slot is
        // never lowered.
        for (int k = 0; k < 4; k++) s->base[k] = *fig[k];
    }
    for (int k = 0; k < 4; k++) {
        // The first sample passes as is, the second takes the lower of the two, later ones the
        // median of the last three (at least 0), and from the fourth on never below the last
        // filtered value. Samples 10, 100, 10 give 10, 10, 10, so one spike is ignored.
        double m;
        if (s->count == 0) m = x[k];
        else if (s->count == 1) m = fmin(s->p1[k], x[k]);
        else {
            m = fmax(median3(s->p2[k], s->p1[k], x[k]), 0);
            if (s->count >= 3) m = fmax(m, s->filt[k]);
        }
        s->filt[k] = (float)m;
        *fig[k] = fmaxf(s->base[k], (float)m);
        s->p2[k] = s->p1[k];
        s->p1[k] = x[k];
    }
    s->count++;
}

static double drive_ferr(void)
{
    // The largest absolute following error across drives, or 0 when drives are not modelled.
    if (!drive_cfg.modelled) return 0;
    double e = 0;
    for (auto &d : drive) e = fmax(e, fabs(d.ferr));
    return e;
}

static double spindle_load(const stock_cut_t *cut)
{
    if (!cut) return 0;
    vfd_status_t st = {};
    hy_status(&st);
    // Load is read only while a cut is under way and the drive reports presence and state 2.
    return st.present && st.state == 2 ? st.load_pct : 0;
}

// The line takes the chunk's chatter figures when its margin is the highest yet; true when any
// line changed.
static bool take_margin(const uint32_t *tags, const double *vol, int n, const stock_cut_t *cut)
{
    double v = 0;
    for (int i = 0; i < n; i++) v += vol[i];
    bool changed = false;
    for (int i = 0; i < n; i++) {
        lstat_line_t *l = rec(tags[i]);
        // Only lines with at least a tenth of the chunk's volume take part, and only when the
        // margin beats their best so far. rec is used, not live, so this still works after the run
        // ends.
        if (!l || !(vol[i] > 0) || vol[i] < 0.1 * v || !(cut->margin > l->margin)) continue;
        l->margin = (float)cut->margin;
        l->best_s = (float)cut->best_cmd_rpm;
        // An infinite limiting depth is stored as 999 so the figure stays finite in JSON.
        l->best_alim_mm = std::isfinite(cut->best_alim) ? (float)cut->best_alim : 999.0f;
        l->rpm = (float)cut->rpm;
        double s = 0;
        bool ccw = false;
        l->s = stock_hook.spindle && stock_hook.spindle(&s, &ccw) ? (float)s : (float)cut->rpm;
        if (cut->margin > 1) l->events |= LSTAT_EV_CHATTER;
        changed = true;
    }
    return changed;
}

static void chunk_stats(const uint32_t *tags, const double *vol, const double *len, int n, const lstat_chunk_t *k)
{
    const stock_cut_t *cut = k->cut;
    double v = k->removed;
    for (int i = 0; i < n; i++) {
        lstat_line_t *l = live(tags[i]);
        if (!l) continue;
        l->removed_mm3 += vol[i];
        l->ferr_mm = fmaxf(l->ferr_mm, (float)k->ferr);
        // A feed move with no cut is counted as air.
        if (!k->rapid && !cut) {
            l->air_mm += len[i];
            continue;
        }
        if (!cut) continue;
        if (!k->rapid) l->cut_mm += len[i];
        if (vol[i] > 0 && vol[i] >= 0.1 * v) {
            float x[4] = {(float)k->force, (float)cut->h_max, (float)cut->power, (float)cut->deflection};
            peak_feed(l, x);
        }
        if (!k->rapid && len[i] > 0) {
            // ae is averaged by cut length: 2 mm at 1 and 6 mm at 3 give (2 + 18) / 8 = 2.5.
            l->ae_sum += len[i] * cut->ae;
            l->ae_mm = (float)(l->ae_sum / l->cut_mm);
        }
        l->ap_mm = fmaxf(l->ap_mm, (float)cut->ap);
        l->load_pct = fmaxf(l->load_pct, (float)k->load);
        // A rapid counts as cutting only when the chunk removed at least 0.01 mm³.
        if (k->rapid && v >= 0.01) l->events |= LSTAT_EV_RAPID_CUT;
        if (k->slow) l->events |= LSTAT_EV_STOPPED_CUT;
    }
}

void lstat_chunk(const uint32_t *tags, const double *vol, const double *len, int n, const stock_cut_t *cut, bool rapid,
                 bool slow, bool later)
{
    double v = 0;
    for (int i = 0; i < n; i++) v += vol[i];
    // Chunks are followed only while a run collects or a break is armed; break handling gets every
    // chunk that gets this far.
    if (!lstat_run.running && !lstat_break_armed()) return;
    lstat_chunk_t k = {v, cut ? hypot(cut->fx, cut->fy) : 0, spindle_load(cut), drive_ferr(), cut, rapid, slow, later};
    if (lstat_run.running) {
        chunk_stats(tags, vol, len, n, &k);
        // Chunks flagged later skip the margin here.
        if (!later && cut) take_margin(tags, vol, n, cut);
    }
    lstat_brk_chunk(&k);
}

void lstat_note_alarm(void)
{
    if (lstat_line_t *l = live(lstat_run.cur)) l->events |= LSTAT_EV_ALARM;
}

void lstat_chunk_margin(const uint32_t *tags, const double *vol, int n, const stock_cut_t *cut, bool collected)
{
    // Outside a run, a margin change bumps the version so readers see the updated figures.
    if (collected && tags && cut && take_margin(tags, vol, n, cut) && !lstat_run.running) lstat_run.version++;
    lstat_brk_margin(cut);
}

void lstat_near(double d)
{
    if (sim.powered && lstat_run.running)
        if (lstat_line_t *l = rec(L.last_started)) {
            l->events |= LSTAT_EV_NEAR_MISS;
            // near_mm uses 0 for unset, so the smallest distance is stored as at least 0.0001.
            if (l->near_mm == 0 || d < l->near_mm) l->near_mm = (float)fmax(d, 0.0001);
        }
    lstat_brk_near(d);
}

void lstat_collision(const char *text)
{
    if (sim.powered && lstat_run.running)
        if (lstat_line_t *l = rec(L.last_started)) l->events |= LSTAT_EV_COLLISION;
    lstat_brk_collision(text);
}

// ---- readers -------------------------------------------------------------------------------

bool lstat_running(void) { return lstat_run.running; }
bool lstat_have(void) { return lstat_run.have; }
uint32_t lstat_version(void) { return lstat_run.version; }
uint32_t lstat_current(void) { return lstat_run.cur; }
uint64_t lstat_blocks_started(void) { return L.started; }
int32_t lstat_max_line(void) { return lstat_run.lines ? lstat_run.max_line : 0; }

const lstat_line_t *lstat_line(int32_t line)
{
    if (!lstat_run.lines || line < 1 || line > lstat_run.max_line) return nullptr;
    return &lstat_run.lines[line];
}

bool lstat_last_dir(float out[3])
{
    if (!L.pend.have) return false;
    memcpy(out, L.pend.dir, sizeof L.pend.dir);
    return true;
}

uint32_t lstat_planned_tag(int k)
{
    // k = 0 is the newest planned tag and k = 1023 the oldest one kept; 0 when there are not that
    // many.
    if (k < 0 || k >= LSTAT_RING || (uint64_t)k + 1 > L.planned) return 0;
    return L.history[(L.planned - 1 - (uint64_t)k) % LSTAT_RING];
}

static const char *const LIMIT_NAMES[9] = {nullptr, "axis", "corner", "arc", "lookahead",
                                           "starved", "parser", "override", "hold"};
static const char *const LIMIT_EN[9] = {
    "reached",
    "F is above the axes' top speed in this direction ($110-$112): the planner caps it",
    "too short between the corners (or the start and stop) at its ends to reach F",
    "an arc: the corners between the chords the controller cuts it into ($12) hold the speed down",
    ("held down by the path ahead in the planner's queue: a corner or stop ahead, or too little path "
     "queued to brake from F (dense short lines)"),
    "the planner's queue was not kept full: the sender did not deliver the lines in time",
    "the planner's queue was not kept full: the controller's parsing and planning did not keep up",
    "the feed override is below 100 %",
    "a feed hold",
};

const char *lstat_limit_en(int kind) { return kind >= 0 && kind <= 8 ? LIMIT_EN[kind] : ""; }
const char *lstat_limit_name(int kind) { return kind >= 0 && kind <= 8 ? LIMIT_NAMES[kind] : ""; }

const char *lstat_limit_text(int kind)
{
    switch (kind) {
    case 0: return i18n_gettext("feed limit", "reached");
    case 1:
        return i18n_gettext("feed limit",
                            "F is above the axes' top speed in this direction ($110-$112): the planner caps it");
    case 2:
        return i18n_gettext("feed limit",
                            "too short between the corners (or the start and stop) at its ends to reach F");
    case 3:
        return i18n_gettext("feed limit", "an arc: the corners between the chords the controller cuts it into "
                                          "($12) hold the speed down");
    case 4:
        return i18n_gettext("feed limit", "held down by the path ahead in the planner's queue: a corner or stop "
                                          "ahead, or too little path queued to brake from F (dense short lines)");
    case 5:
        return i18n_gettext("feed limit",
                            "the planner's queue was not kept full: the sender did not deliver the lines in time");
    case 6:
        return i18n_gettext("feed limit", "the planner's queue was not kept full: the controller's parsing and "
                                          "planning did not keep up");
    case 7: return i18n_gettext("feed limit", "the feed override is below 100 %");
    case 8: return i18n_gettext("feed limit", "a feed hold");
    default: return "";
    }
}

int lstat_limit(const lstat_line_t *l)
{
    // No limit when the line never fed or rapid, has no programmed feed, or came within 3 % of it
    // counting one millisecond of acceleration: f_prog 1000, f_max 990, dv_ms 5 gives 995 >= 970,
    // so 0.
    if (!l || !(l->kind & 3) || !(l->f_prog > 0) || l->f_max + l->dv_ms >= 0.97f * l->f_prog) return 0;
    if (l->events & LSTAT_EV_HOLD) return 8;
    double a = l->f_axis > 0 ? fmin(l->f_axis, l->f_prog) : l->f_prog;
    double o = l->min_override >= 1 && l->min_override <= 99 ? l->min_override / 100.0 : 1;
    double u = o * a;
    // The line reached what the path allowed, so the cap comes from the path itself. Example:
    // f_prog 1000, f_reach 400, f_max 395, dv_ms 5 gives 400 >= 388, and 400 < 970 answers 2 (3
    // for an arc).
    if (l->f_max + l->dv_ms >= 0.97 * fmin(l->f_reach, u)) {
        if (l->f_reach < 0.97 * u) return l->kind & 4 ? 3 : 2;
        if (o < 1) return 7;
        if (0.999 * l->f_prog > a) return 1;
        return 0;
    }
    // Below the reachable speed: the lookahead held it down unless the planner was starved, and
    // then rx_lines tells parser from sender.
    if (!l->starved) return 4;
    return l->rx_lines > 0 ? 6 : 5;
}

void lstat_totals(lstat_totals_t *out)
{
    *out = lstat_totals_t{};
    if (!lstat_run.have) return;
    if (lstat_run.running) charge();
    out->prog = lstat_run.prog;
    out->max_line = lstat_run.max_line;
    out->running = lstat_run.running;
    uint64_t end = lstat_run.running ? sim.now : lstat_run.end_tick;
    uint64_t span = end - lstat_run.begin_tick;
    // Start time before the first line is left out of the total.
    out->total = span > lstat_run.start_ticks ? span - lstat_run.start_ticks : 0;
    out->start = lstat_run.start_ticks;
    out->other = lstat_run.other_ticks;
    for (int32_t i = 1; i <= lstat_run.max_line; i++) {
        const lstat_line_t &l = lstat_run.lines[i];
        out->lines += l.t;
        out->removed_mm3 += l.removed_mm3;
        if (l.t > 0) out->lines_timed++;
    }
    out->complete = lstat_run.end_code;
}

// ---- the statistics JSON -------------------------------------------------------------------

static const char *const EVENT_NAMES[8] = {"rapid_cut", "stopped_cut", "collision", "near_miss",
                                           "alarm",     "hold",        "chatter",   "underrun"};

static bool counted(const lstat_line_t &l) { return l.t > 0 || l.blocks > 0 || l.removed_mm3 != 0; }

static double risk(const lstat_line_t &l)
{
    double r = 0;
    if (l.events & LSTAT_EV_COLLISION) r += 1000;
    if (l.events & LSTAT_EV_RAPID_CUT) r += 500;
    if (l.events & LSTAT_EV_STOPPED_CUT) r += 400;
    if (l.events & LSTAT_EV_ALARM) r += 300;
    // A near miss weighs more the closer it came: 0.1 mm adds 200. A margin of 1.0 adds 10; a load
    // of 90 % adds 5.
    if (l.events & LSTAT_EV_NEAR_MISS) r += l.near_mm > 0 ? 10 / l.near_mm + 100 : 100;
    r += 50 * fmax(l.margin - 0.8, 0) + 0.5 * fmax(l.load_pct - 80, 0);
    return r;
}

static int lstat_by_time(const void *a, const void *b)
{
    int32_t x = *(const int32_t *)a, y = *(const int32_t *)b;
    uint64_t tx = lstat_run.lines[x].t, ty = lstat_run.lines[y].t;
    // Longest time first; equal times go by line number.
    if (tx != ty) return tx > ty ? -1 : 1;
    return x < y ? -1 : x > y;
}

static int by_risk(const void *a, const void *b)
{
    int32_t x = *(const int32_t *)a, y = *(const int32_t *)b;
    double rx = risk(lstat_run.lines[x]), ry = risk(lstat_run.lines[y]);
    // A NaN risk compares as "after" so the sort still gets an answer.
    if (std::isnan(rx) || std::isnan(ry)) return 1;
    if (rx != ry) return rx > ry ? -1 : 1;
    return lstat_by_time(a, b);
}

static const char *kind_word(uint8_t k)
{
    if ((k & 1) && (k & 2)) return "mixed";
    if (k & 1) return "rapid";
    // Curved feed lines have kind 6 (feed plus curve), so they read "arc".
    return k & 4 ? "arc" : "feed";
}

static void line_json(jb_buf *jb, int32_t i)
{
    const lstat_line_t &l = lstat_run.lines[i];
    jb_putf(jb, "{\"line\":%d,\"t_s\":%.6f,\"move_s\":%.6f", i, (double)l.t / SIM_HZ, (double)l.move / SIM_HZ);
    if (l.blocks > 0) {
        jb_putf(jb, ",\"kind\":\"%s\",\"mm\":%.4f,\"blocks\":%u,\"f_prog\":%.1f,\"f_max\":%.1f,\"f_reach\":%.1f"
                    ",\"f_axis\":%.1f",
                kind_word(l.kind), l.mm, l.blocks, (double)l.f_prog, (double)l.f_max, (double)l.f_reach,
                (double)l.f_axis);
        int lim = lstat_limit(&l);
        if (lim) {
            jb_putf(jb, ",\"limit\":\"%s\",\"why\":", LIMIT_NAMES[lim]);
            jb_str(jb, LIMIT_EN[lim]);
        }
        if (l.min_queue > 0) jb_putf(jb, ",\"min_queue\":%u", (unsigned)l.min_queue);
        if (l.starved) jb_putf(jb, ",\"starved\":true,\"rx_lines\":%u", (unsigned)l.rx_lines);
    }
    if (l.removed_mm3 > 0 || l.cut_mm > 0 || l.air_mm > 0) {
        jb_putf(jb, ",\"removed_mm3\":%.4f,\"cut_mm\":%.3f,\"air_mm\":%.3f,\"force_n\":%.1f,\"chip_mm\":%.4f"
                    ",\"margin\":%.3f,\"load_pct\":%.1f,\"ae_mm\":%.3f,\"ap_mm\":%.3f,\"power_w\":%.1f,\"best_s\":%.0f"
                    ",\"deflection_mm\":%.4f",
                l.removed_mm3, l.cut_mm, l.air_mm, (double)l.force_n, (double)l.chip_mm, (double)l.margin,
                (double)l.load_pct, (double)l.ae_mm, (double)l.ap_mm, (double)l.power_w, (double)l.best_s,
                (double)l.deflection_mm);
        if (l.margin > 0)
            jb_putf(jb, ",\"best_alim_mm\":%.3f,\"rpm\":%.0f,\"s\":%.0f", (double)l.best_alim_mm, (double)l.rpm,
                    (double)l.s);
    }
    if (l.ferr_mm > 0) jb_putf(jb, ",\"ferr_mm\":%.5f", (double)l.ferr_mm);
    if (l.near_mm > 0) jb_putf(jb, ",\"near_mm\":%.3f", (double)l.near_mm);
    if (l.events) {
        jb_puts(jb, ",\"events\":[");
        const char *sep = "";
        for (int b = 0; b < 8; b++)
            if (l.events >> b & 1) {
                jb_putf(jb, "%s\"%s\"", sep, EVENT_NAMES[b]);
                sep = ",";
            }
        jb_puts(jb, "]");
    }
    jb_puts(jb, "}");
}

void lstat_json(jb_buf *jb, const char *sort, int32_t offset, int32_t limit, int32_t from, int32_t to)
{
    stock_chatter_sync();
    lstat_totals_t tot;
    lstat_totals(&tot);
    if (!lstat_run.have) {
        jb_puts(jb, "{\"have\":false}");
        return;
    }
    int32_t *sel = (int32_t *)malloc(((size_t)lstat_run.max_line + 1) * sizeof(int32_t));
    // Index 0 (no limit) is counted too but is left out of the limits object.
    int32_t n = 0, lim_count[9] = {};
    double lim_s[9] = {}, rapid_s = 0, air_cut_s = 0;
    for (int32_t i = 1; i <= lstat_run.max_line; i++) {
        const lstat_line_t &l = lstat_run.lines[i];
        if (!counted(l)) continue;
        int k = lstat_limit(&l);
        double move_s = (double)l.move / SIM_HZ;
        lim_count[k]++;
        lim_s[k] += move_s;
        if (l.kind & 1) rapid_s += move_s;
        else if ((l.kind & 2) && l.air_mm > 0 && l.cut_mm == 0) air_cut_s += move_s;
        // to below 1 means no upper bound; if malloc fails, no lines are selected and matching is
        // 0.
        if (sel && i >= from && (to < 1 || i <= to)) sel[n++] = i;
    }
    jb_putf(jb, "{\"have\":true,\"prog\":%u,\"running\":%s,\"complete\":%s,\"max_line\":%d,\"total_s\":%.6f"
                ",\"lines_s\":%.6f,\"start_s\":%.6f,\"other_s\":%.6f,\"removed_mm3\":%.4f,\"lines_timed\":%d"
                ",\"rapid_s\":%.4f,\"air_cut_s\":%.4f,\"limits\":{",
            (unsigned)tot.prog, tot.running ? "true" : "false", tot.complete ? "true" : "false", tot.max_line,
            (double)tot.total / SIM_HZ, (double)tot.lines / SIM_HZ, (double)tot.start / SIM_HZ,
            (double)tot.other / SIM_HZ, tot.removed_mm3, tot.lines_timed, rapid_s, air_cut_s);
    const char *sep = "";
    for (int k = 1; k <= 8; k++)
        if (lim_count[k]) {
            jb_putf(jb, "%s\"%s\":{\"lines\":%d,\"move_s\":%.4f}", sep, LIMIT_NAMES[k], lim_count[k], lim_s[k]);
            sep = ",";
        }
    jb_putf(jb, "},\"matching\":%d,\"per_line\":[", n);
    if (n > 1 && sort && !strcmp(sort, "time")) qsort(sel, (size_t)n, sizeof *sel, lstat_by_time);
    else if (n > 1 && sort && !strcmp(sort, "risk")) qsort(sel, (size_t)n, sizeof *sel, by_risk);
    // Paging after sorting: with 50 matches, offset 10 and limit 20, entries 10-29 are written; a
    // limit of 0 or less means to the end.
    int64_t first = offset > 0 ? offset : 0, end = n;
    if (limit > 0 && (int64_t)offset + limit < n) end = (int64_t)offset + limit;
    for (int64_t i = first; i < end; i++) {
        if (i > first) jb_puts(jb, ",");
        line_json(jb, sel[i]);
    }
    jb_puts(jb, "]}");
    free(sel);
}
