// Probe input and height map. The input interrupt records the step position at the first edge
// out of the probe's start state; the step tick confirms it after 3 ms of steady contact (an
// opening of 1 ms drops it as a bounce) and stops the move, so the result is the position at the
// edge. The height map is a grid of at most 32 x 32 heights in machine coordinates; it changes
// only while the machine is idle.
#include "kn_probe.h"

#include <math.h>
#include <string.h>

#include "kn_channel.h"
#include "kn_error.h"
#include "kn_hold.h"
#include "kn_ngc_exec.h"
#include "kn_ngc_modal.h"
#include "kn_planner.h"
#include "kn_report.h"
#include "kn_state.h"
#include "kn_text.h"
#include "kn_tick.h"
#include "kn_view.h"

// Both times are in milliseconds and are scaled to clock ticks by probe_ms_ticks: with a 1 MHz
// port clock a trigger is confirmed after 3000 ticks of contact and dropped after 1000 ticks of
// release.
#define CONFIRM_MS 3
#define RELEASE_MS 1
#define MAX_HEIGHT 2.0f        // mm, either way
#define SAME_MM 0.01           // logged coordinates this close are one grid line
// kn_job_hm returns without writing while the output channel has less free room than this. It does
// not advance its step, so the same line is built on a later call.
#define LISTING_ROOM 1024

// ---------------------------------------------------------------------------------------------
// Probe input

void kn_probe_off(kn_kernel *k)
{
    // Both fields are cleared inside one kn_guard bracket, so kn_probe_edge, which runs from the
    // input interrupt, never sees one of them cleared and the other still set.
    kn_guard(k, 1);
    k->probe.on = 0;
    k->probe.trigger_pending = 0;
    kn_guard(k, 0);
}

// True while the input reads as it did when the probing move began. With start_state 0, the start
// state is an inactive input, and the first edge to active is the trigger. With start_state 1, the
// roles swap.
static bool in_start_state(const kn_kernel *k) { return kn_probe_active(k) == (k->probe.start_state != 0); }

// Ticks per millisecond, from the port clock in ticks per second. The division truncates, so a
// clock below 1000 Hz gives 0, and every wait measured with it is over at once.
static uint64_t probe_ms_ticks(const kn_kernel *k) { return k->port->clock / 1000; }

void kn_probe_edge(kn_kernel *k, uint64_t now)
{
    // Only the first edge out of the start state copies the step position. Later edges only start
    // or cancel a release, so the result stays the position of the first touch.
    kn_probe *p = &k->probe;
    if (!p->on) return;
    if (in_start_state(k)) {
        // A return to the start state while a trigger waits only notes when the release began.
        // kn_probe_confirm decides whether it lasted long enough to count as a bounce.
        if (p->trigger_pending && !p->released) {
            p->released = 1;
            p->release_tick = now;
        }
        return;
    }
    // Contact again before the release was judged a bounce. The release is cancelled, and trigger
    // and trigger_tick keep their first values.
    if (p->trigger_pending) {
        p->released = 0;
        return;
    }
    memcpy(p->trigger, k->steps, sizeof p->trigger);
    p->trigger_tick = now;
    p->released = 0;
    p->trigger_pending = 1;
}

// Runs on every step tick while a trigger waits. trigger_tick is not moved by releases shorter
// than RELEASE_MS, so the 3 ms of contact is counted from the first edge, brief openings included.
void kn_probe_confirm(kn_kernel *k, uint64_t now)
{
    kn_probe *p = &k->probe;
    if (!p->on || !p->trigger_pending) return;
    uint64_t ms = probe_ms_ticks(k);
    // The release may be seen here before the edge interrupt reports it, so the release time is
    // noted here too. After RELEASE_MS of release the trigger is dropped, and the next edge
    // records a fresh position.
    if (in_start_state(k)) {
        if (!p->released) {
            p->released = 1;
            p->release_tick = now;
        }
        if (now - p->release_tick >= RELEASE_MS * ms) {
            p->bounces++;
            p->trigger_pending = 0;
        }
        return;
    }
    p->released = 0;
    if (now - p->trigger_tick < CONFIRM_MS * ms) return;
    p->trigger_pending = 0;
    // Clearing on stops kn_probe_edge from touching trigger again. contact is what kn_probe_finish
    // reports.
    p->on = 0;
    p->contact = 1;
    // Both the running move and anything queued behind it are cancelled, so the axes stop close to
    // the recorded position.
    if (k->mo.moving || kn_motion_queued(k)) kn_motion_cancel(k);
}

bool kn_probe_finish(kn_kernel *k, double *z)
{
    kn_probe *p = &k->probe;
    // The input is switched off before anything is read, so no late edge can overwrite trigger
    // while the result is taken.
    kn_probe_off(k);
    kn_motion_abort(k);
    bool contact = p->contact;
    // Without contact, the result is where the axes stand after the abort.
    if (!contact) memcpy(p->trigger, k->steps, sizeof p->trigger);
    p->coord_system = k->gc.coord_system;
    float spm = k->set.steps_per_mm[2];
    *z = k->axes >= 3 && spm > 0 ? p->trigger[2] / (double)spm : 0;
    kn_trace(k, KN_TR_PROBE, contact, kn_trace_um(*z), 0);
    // The abort left the interpreter's position behind the axes, so it is taken again from the
    // machine.
    kn_ngc_sync_position(k);
    return contact;
}

// ---------------------------------------------------------------------------------------------
// Height map: correction and probe log

bool kn_hm_on(const kn_kernel *k) { return k->hm.on != 0; }

// Maps NaN and everything up to 0 to 0, and anything above top to top. This makes a point outside
// the grid take the height of the nearest edge.
static double clamp(double v, double top)
{
    if (!(v > 0)) return 0;
    return v > top ? top : v;
}

static float height(const kn_height_map *hm, int row, int col) { return hm->z[row * KN_HM_CELLS + col]; }

double kn_hm_dz(const kn_kernel *k, double x, double y)
{
    const kn_height_map *hm = &k->hm;
    // A grid needs two lines each way to interpolate. A cleared map has nx 0, so its zero spacing
    // is never divided by.
    if (!hm->on || hm->nx < 2 || hm->ny < 2) return 0;
    double u = clamp((x - hm->x0) / hm->dx, hm->nx - 1);
    double v = clamp((y - hm->y0) / hm->dy, hm->ny - 1);
    // The cell index is capped one short of the last line, so i + 1 stays inside the grid. With x0
    // 0, dx 10 and nx 3: x 25 gives u 2 (clamped), i 1 and fu 1, which is the last column. x 15
    // gives i 1 and fu 0.5, the mean of columns 1 and 2.
    int i = (int)u, j = (int)v;
    if (i > hm->nx - 2) i = hm->nx - 2;
    if (j > hm->ny - 2) j = hm->ny - 2;
    double fu = u - i, fv = v - j;
    double low = height(hm, j, i) * (1 - fu) + height(hm, j, i + 1) * fu;
    double high = height(hm, j + 1, i) * (1 - fu) + height(hm, j + 1, i + 1) * fu;
    return low * (1 - fv) + high * fv;
}

void kn_hm_log_open(kn_kernel *k)
{
    // Opening the log discards any earlier points.
    k->hm.log_count = 0;
    k->hm.log_open = 1;
}

void kn_hm_log_close(kn_kernel *k) { k->hm.log_open = 0; }

void kn_hm_log_point(kn_kernel *k, const double *point)
{
    kn_height_map *hm = &k->hm;
    // Points past KN_HM_LOG are dropped silently, and machines with fewer than three axes log
    // nothing. Only X, Y and Z are kept, as float.
    if (!hm->log_open || hm->log_count >= KN_HM_LOG || k->axes < 3) return;
    float *entry = hm->log[hm->log_count++];
    for (int i = 0; i < 3; i++) entry[i] = (float)point[i];
}

// ---------------------------------------------------------------------------------------------
// Height map: the grid from a logged probing run

// The distinct values of one coordinate of the log, ascending; -1 when there are too many.
static int distinct(const kn_height_map *hm, int axis, double out[KN_HM_CELLS])
{
    // Insertion into a sorted list. A value within SAME_MM of an entry already present is merged
    // into that first value. The scan stops at the first larger entry, and that index is where a
    // new value goes. X values 0, 10, 0.005 and 20 give {0, 10, 20}.
    int n = 0;
    for (int i = 0; i < hm->log_count; i++) {
        double v = hm->log[i][axis];
        int at = 0;
        bool same = false;
        for (; at < n && !same; at++) {
            same = fabs(v - out[at]) <= SAME_MM;
            if (!same && out[at] > v) break;
        }
        if (same) continue;
        // A distinct value beyond KN_HM_CELLS makes the run unusable as a grid.
        if (n == KN_HM_CELLS) return -1;
        memmove(out + at + 1, out + at, (size_t)(n - at) * sizeof *out);
        out[at] = v;
        n++;
    }
    return n;
}

// Evenly spaced grid lines: their origin and spacing.
static bool regular(const double *lines, int n, double *origin, double *step)
{
    if (n < 2) return false;
    *origin = lines[0];
    *step = (lines[n - 1] - lines[0]) / (n - 1);
    for (int i = 0; i < n; i++)
        if (fabs(lines[i] - (*origin + i * *step)) > SAME_MM) return false;
    return true;
}

// Rounds to the nearest grid index. floor(x + 0.5) also rounds correctly for points just below the
// origin.
static int grid_index(double v, double origin, double step) { return (int)floor((v - origin) / step + 0.5); }

static uint32_t from_record(kn_kernel *k)
{
    kn_height_map *hm = &k->hm;
    double xs[KN_HM_CELLS], ys[KN_HM_CELLS], x0, y0, dx, dy;
    int nx = distinct(hm, 0, xs), ny = distinct(hm, 1, ys);
    // The log must hold exactly one point per node. Together with the hit mask below, which
    // rejects a second point on a node, this means every node is filled.
    if (nx < 0 || ny < 0 || nx * ny != hm->log_count) return KN_E_BAD_TARGET;
    if (!regular(xs, nx, &x0, &dx) || !regular(ys, ny, &y0, &dy)) return KN_E_BAD_TARGET;
    // The grid is built in locals, so a rejected log leaves the current map untouched.
    float z[KN_HM_CELLS * KN_HM_CELLS] = {};
    uint32_t hit[KN_HM_CELLS] = {};
    for (int i = 0; i < hm->log_count; i++) {
        const float *pt = hm->log[i];
        int col = grid_index(pt[0], x0, dx), row = grid_index(pt[1], y0, dy);
        if (col < 0 || col >= nx || row < 0 || row >= ny || (hit[row] >> col & 1)) return KN_E_BAD_TARGET;
        hit[row] |= 1u << col;
        // Heights are taken relative to the first logged point. A first Z of -1.200 and a later Z
        // of -1.150 give 0.05.
        float h = pt[2] - hm->log[0][2];
        if (fabsf(h) > MAX_HEIGHT) return KN_E_BAD_TARGET;
        z[row * KN_HM_CELLS + col] = h;
    }
    memcpy(hm->z, z, sizeof z);
    hm->x0 = x0;
    hm->y0 = y0;
    hm->dx = dx;
    hm->dy = dy;
    hm->nx = (uint8_t)nx;
    hm->ny = (uint8_t)ny;
    // The shift is special-cased at 32 because shifting a 32-bit 1 by 32 is undefined in C++.
    hm->rows_set = ny == 32 ? 0xFFFFFFFFu : (1u << ny) - 1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Height map: commands

static void resync(kn_kernel *k)
{
    // Changing the correction changes where the interpreter places Z, so its position is taken
    // again and a work-offset report is queued.
    kn_ngc_sync_position(k);
    kn_report_add(k, KN_RP_WCO);
}

// The mask with one bit per grid row: ny 5 gives 0x1F.
static uint32_t all_rows(int ny) { return ny >= 32 ? 0xFFFFFFFFu : (1u << ny) - 1; }

// `count` numbers separated by ','; `limit` above 0 bounds their magnitude.
static uint32_t read_list(const char *text, size_t *pos, float *out, int count, float limit)
{
    for (int i = 0; i < count; i++) {
        if (i) {
            if (text[*pos] != ',') return KN_E_VALUE_MISSING;
            (*pos)++;
        }
        if (!kn_read_float(text, pos, &out[i])) return KN_E_BAD_NUMBER;
        // The test is written negated so that NaN also fails it.
        if (limit > 0 && !(fabsf(out[i]) <= limit)) return KN_E_BAD_TARGET;
    }
    return 0;
}

static uint32_t set_row(kn_kernel *k, const char *row_text, const char *value)
{
    kn_height_map *hm = &k->hm;
    size_t pos = 0;
    uint32_t row;
    // The text after ':' must be a whole number with nothing after it.
    if (!kn_read_uint(row_text, &pos, &row) || row_text[pos]) return KN_E_BAD_NUMBER;
    // A row can only be set once a grid has been defined, and it must hold exactly nx heights,
    // each within MAX_HEIGHT.
    if (!hm->nx) return KN_E_VALUE_MISSING;
    if (row >= hm->ny) return KN_E_OUT_OF_RANGE;
    float h[KN_HM_CELLS];
    pos = 0;
    uint32_t r = read_list(value, &pos, h, hm->nx, MAX_HEIGHT);
    if (r) return r;
    if (value[pos]) return KN_E_UNUSED_WORDS;
    // Only the first nx columns of the row are written. A map that is on takes the new heights at
    // once through resync.
    memcpy(&hm->z[row * KN_HM_CELLS], h, hm->nx * sizeof *h);
    hm->rows_set |= 1u << row;
    if (hm->on) resync(k);
    return 0;
}

static void clear_map(kn_kernel *k)
{
    kn_height_map *hm = &k->hm;
    memset(hm->z, 0, sizeof hm->z);
    hm->x0 = hm->y0 = hm->dx = hm->dy = 0;
    hm->nx = hm->ny = 0;
    hm->rows_set = 0;
    hm->on = 0;
    resync(k);
}

static uint32_t switch_on(kn_kernel *k)
{
    kn_height_map *hm = &k->hm;
    // A defined grid can be switched on only when every row has been set: with ny 4 and rows 0, 1
    // and 3 set, 0xB differs from 0xF. A map with no grid is built from the probe log instead.
    if (hm->nx) {
        if (hm->rows_set != all_rows(hm->ny)) return KN_E_VALUE_MISSING;
    } else {
        if (!hm->log_count) return KN_E_VALUE_MISSING;
        uint32_t r = from_record(k);
        if (r) return r;
    }
    hm->on = 1;
    resync(k);
    return 0;
}

// Accepts only whole numbers within the bounds: 2.5 fails, and so does NaN.
static bool whole_in(float v, float lo, float hi) { return v >= lo && v <= hi && v == floorf(v); }

// nx, ny, x0, y0, dx, dy
static uint32_t define_grid(kn_kernel *k, const float *v)
{
    kn_height_map *hm = &k->hm;
    if (!whole_in(v[0], 2, 32) || !whole_in(v[1], 2, 32) || !(v[4] > 0) || !(v[5] > 0) ||
        !isfinite(v[2]) || !isfinite(v[3]))
        return KN_E_OUT_OF_RANGE;
    // A map in use is switched off before its grid changes, and the position is synced, so no
    // correction is applied against the new shape.
    if (hm->on) {
        hm->on = 0;
        resync(k);
        kn_changed(k);
    }
    hm->nx = (uint8_t)v[0];
    hm->ny = (uint8_t)v[1];
    hm->x0 = v[2];
    hm->y0 = v[3];
    hm->dx = v[4];
    hm->dy = v[5];
    // A new grid starts with no rows set, so switch_on refuses it until every row has been sent.
    hm->rows_set = 0;
    memset(hm->z, 0, sizeof hm->z);
    return 0;
}

// "$HM=0", "$HM=1" or a grid definition.
static uint32_t value_form(kn_kernel *k, const char *value)
{
    size_t pos = 0;
    float v[6];
    if (!kn_read_float(value, &pos, &v[0])) return KN_E_BAD_NUMBER;
    // A single 0 clears the map, and a single 1 switches it on. Anything else is read again from
    // the start as six numbers with no limit on their size.
    if (!value[pos] && v[0] == 0) {
        clear_map(k);
        return 0;
    }
    if (!value[pos] && v[0] == 1) return switch_on(k);
    pos = 0;
    uint32_t r = read_list(value, &pos, v, 6, 0);
    if (r) return r;
    if (value[pos]) return KN_E_UNUSED_WORDS;
    return define_grid(k, v);
}

uint32_t kn_hm_cmd(kn_kernel *k, int ch, const char *text, const char *value)
{
    // A bare "$HM" starts the listing job, and the job gives the answer.
    if (!*text && !value) {
        kn_job_start(k, ch, kn_job_hm, ch, 0);
        return KN_LATER;
    }
    // After "$HM" the text must be empty or begin with ':' (a row), and an '=' value is required.
    if ((*text && *text != ':') || !value) return KN_E_UNKNOWN_DOLLAR;
    if (k->axes < 3) return KN_E_BAD_COMMAND;
    // The map changes only while the machine is idle or alarmed and has no motion, so a move never
    // sees a correction that changes halfway through.
    if ((k->state != KN_IDLE && k->state != KN_ALARM) || !kn_motion_idle(k)) return KN_E_IDLE_ONLY;
    uint32_t r = *text ? set_row(k, text + 1, value) : value_form(k, value);
    if (!r) kn_changed(k);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Height map: listing

int kn_job_hm(kn_kernel *k, kn_job *job)
{
    const kn_height_map *hm = &k->hm;
    if (kn_out_room(k, job->out_ch) < LISTING_ROOM) return 0;
    char line[16 * KN_HM_CELLS + 32], *p = line;
    // Each call writes one line: step 0 is the grid header, steps 1 to ny are rows, and the next
    // step gives the log count and returns 1. With ny 2, four calls produce four lines. The room
    // check comes before step is advanced, so a call that has to wait skips no line.
    int step = job->step++;
    if (step == 0) {
        p = kn_put_u32(kn_put(p, "[HM:"), hm->nx);
        p = kn_put_u32(kn_put(p, ","), hm->ny);
        const double place[4] = {hm->x0, hm->y0, hm->dx, hm->dy};
        for (double v : place) p = kn_put_float(kn_put(p, ","), 3, (float)v);
        kn_put(p, hm->on ? ":on]\r\n" : ":off]\r\n");
    } else if (step <= hm->ny) {
        int row = step - 1;
        p = kn_put(kn_put_u32(kn_put(p, "[HM:"), (uint32_t)row), "=");
        for (int c = 0; c < hm->nx; c++) {
            if (c) p = kn_put(p, ",");
            p = kn_put_float(p, 4, height(hm, row, c));
        }
        kn_put(p, "]\r\n");
    } else {
        kn_put(kn_put_u32(kn_put(p, "[HMLOG:"), hm->log_count), "]\r\n");
        kn_out(k, job->out_ch, line);
        return 1;
    }
    kn_out(k, job->out_ch, line);
    return 0;
}

#undef CONFIRM_MS
#undef RELEASE_MS
#undef MAX_HEIGHT
#undef SAME_MM
#undef LISTING_ROOM
