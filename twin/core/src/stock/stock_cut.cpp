// Cut chunks and the cut driver: the tool's tiny steps gather into a short polyline that is cut
// at once when long enough, old enough or full, or when anything needs the workpiece current.
// Rows are swept on the worker pool; their lists are applied on this thread in row order, so
// the workpiece comes out the same for any number of threads.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <emmintrin.h>

#include "foundation/pool.h"
#include "machine/drive.h"
#include "machine/geom.h"
#include "machine/hy.h"
#include "machine/plant_switch.h"
#include "sim/cost.h"
#include "sim/sim.h"
#include "sim/trace.h"
#include "stock/stock_cut.h"

// Admitted tool positions are thinned before cutting: a new point may replace the last one while
// that point, and every point already folded into it, stays near the new segment. A
// self-rescheduling stand-still event flushes the chunk and drops the cut load once motion stops.
// Cutting a chunk tallies path per program line and estimates curvature from a trail of earlier
// points. It then removes material with one of two sweep kinds and hands volume, depth, band and
// direction to stock_eval. Recent sideways cuts let short chunks borrow volume for the depth
// check, and each cut's force yields a tool deflection that offsets the next chunk.
enum { CHUNK_POINTS = 512, CHUNK_MERGED = 64, RAPID_HIST = 64, TRAIL = 128, BEHIND = 32 };
// A gap of this many ticks without motion counts as standing still: it restarts the age of a
// one-point chunk and fires the stand-still flush.
static const uint64_t STILL_TICKS = 50 * SIM_MS;
// Consecutive directions whose cosine falls below this, a turn sharper than 30 degrees, count as a
// corner or a change of run.
static const double ACROSS = 0.8660254;   // cos 30 degrees

struct chunk_rec {
    // Kept points; pts[0] is the anchor left by the previous cut, and each later point ends one
    // segment.
    double pts[CHUNK_POINTS][3];
    // The execution tag current when each point was admitted; a segment's material and length are
    // credited to the tag of its end point.
    uint32_t tags[CHUNK_POINTS];
    int count;
    // Points folded into the current last point since it was last appended, kept so that later
    // merge tests still measure them.
    double merged[CHUNK_MERGED][3];
    int nmerged;
    // Tick of the chunk's first motion and of its latest motion end; their difference is the
    // chunk's age.
    uint64_t start, last;
    // Length of the tool's path admitted since the last cut, summed before merging, so dropped
    // points still count.
    double path;
    // Set by the cut when the move was rapid both at its end and some time before its start;
    // history clears its trail and run after such a chunk.
    uint8_t rapid;
};
static chunk_rec chunk;

// Per-line tallies of the chunk being cut.
static struct {
    // Distinct tags in first-seen order, with each tag's removed volume and path length; reset for
    // every cut.
    uint32_t tags[CHUNK_POINTS];
    double mm3[CHUNK_POINTS], mm[CHUNK_POINTS];
    int n;
} lines;

// Rapid-state changes in time order, one entry per change, searched by rapid_at to ask whether a
// tick fell in a rapid move.
static struct {
    uint64_t tick;
    uint8_t rapid;
} rapid_hist[RAPID_HIST];
static int rapid_n;

// XY points of earlier non-rapid chunks, oldest first, at most TRAIL of them, giving curvature a
// path to look back along.
static double trail[TRAIL][2];
static int trail_n;
// Volume and path of the most recent sideways cutting chunks running one way, newest first.
// behind_dir is the run's direction, and behind_gap is the non-cutting sideways path since its
// last cut.
static struct {
    double mm3, mm;
} behind[BEHIND];
static double behind_dir[2], behind_gap;
static int behind_n;

// 1 for live, 0 for batch.
static int g_fidelity;
// Set while a stand_check event is pending, so admission schedules at most one at a time.
static uint8_t stand_armed;
static uint64_t last_motion;
static uint32_t g_gen;   // stand-still events of an earlier workpiece lapse
static double g_kappa;
static double g_defl[3];   // the tool's deflection for the next chunk (machine axes)
// tan of the half angle of a V or drill tool, else 0; computed on each cut and handed to the sweep
// context.
double tool_tv;
// Incremented on every cut_chunk_now call, including calls that cut nothing.
uint32_t probe_gen;

// ---- fidelity and the entry points ----------------------------------------------------------------

int stock_fidelity(void) { return g_fidelity; }
// Any value other than 1 names batch, matching stock_set_fidelity's mapping.
const char *stock_fidelity_name(int f) { return f == 1 ? "live" : "batch"; }
// Returns -1 for any text other than the two names.
int stock_fidelity_parse(const char *text) { return !strcmp(text, "live") ? 1 : !strcmp(text, "batch") ? 0 : -1; }

void stock_flush(void)
{
    // A chunk of fewer than two points has no segment to cut, so it is left to grow.
    if (!stock.active || chunk.count < 2) return;
    // Cost is booked under cost class 4 for the cut, then the caller's class is restored.
    uint8_t was = cost_enter(4);
    cut_chunk_now();
    cost_set(was);
}

void stock_set_fidelity(int f)
{
    // The pending chunk is cut under the old fidelity before the merge tolerance can change.
    stock_flush();
    // Every value other than 1 selects batch.
    g_fidelity = f == 1;
}

void stock_force_step(int on)
{
    // Flushing first keeps the pending chunk under the old step rule.
    stock_flush();
    stock_defaults.tooth_step = on != 0;
}

// Clears the pending chunk and both histories, but keeps the rapid history, the pending
// stand-still event and the deflection.
void stock_cut_rebase(void)
{
    chunk.count = chunk.nmerged = 0;
    chunk.path = 0, chunk.rapid = 0;
    trail_n = behind_n = 0;
    behind_gap = 0;
}

void stock_cut_reset(void)
{
    stock_cut_rebase();
    rapid_n = 0;
    stand_armed = 0;
    // Bumping the generation makes any already scheduled stand_check return at once; stand_armed
    // is cleared so the next admission schedules a fresh one.
    g_gen++;
    memset(g_defl, 0, sizeof g_defl);
}

// ---- motion admission -----------------------------------------------------------------------------

static double merge_tol(void)
{
    // Live fidelity on an active stock widens the tolerance to an eighth of a cell, e.g. cell 0.1
    // gives 0.0125 when that exceeds the default. Without a modelled drive it never drops below
    // 0.0025.
    double w = stock_defaults.merge_tol_mm;
    if (g_fidelity == 1 && stock.active) w = fmax(stock.cell / 8, w);
    if (!drive_cfg.modelled) w = fmax(w, 0.0025);
    return w;
}

// The segment a-b as the merge test measures from it: a, its direction and squared length, and
// the band around the squared tolerance outside which the root cannot change the answer.
struct seg_near {
    const double *a;
    double d[3], L2, w, lo, hi;
};

// A negative w sets lo and hi to -1, so every point tests outside.
static seg_near seg_near_of(const double a[3], const double b[3], double w)
{
    seg_near s = {a, {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, 0, w, -1, -1};
    s.L2 = s.d[0] * s.d[0] + s.d[1] * s.d[1] + s.d[2] * s.d[2];
    if (w >= 0) s.lo = w * w * (1 - 1e-9), s.hi = w * w * (1 + 1e-9);
    return s;
}

// Whether p lies within w of the segment (its distance, infinite when its projection falls
// outside, at most w). Squares well inside or outside the band decide without the root.
static bool seg_within(const double p[3], const seg_near &s)
{
    const double *a = s.a, *d = s.d;
    double q[3] = {p[0] - a[0], p[1] - a[1], p[2] - a[2]}, r2;
    // A segment shorter than 1e-9 is treated as its start point: the test becomes distance from a.
    if (s.L2 < 1e-18) {
        r2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2];
    } else {
        double t = (q[0] * d[0] + q[1] * d[1] + q[2] * d[2]) / s.L2;
        // A projection beyond either end (with a 1e-9 slack) counts as within only when w is
        // infinite.
        if (t < -1e-9 || t > 1 + 1e-9) return HUGE_VAL <= s.w;
        double x = q[0] - t * d[0], y = q[1] - t * d[1], z = q[2] - t * d[2];
        r2 = x * x + y * y + z * z;
    }
    // The root is taken only inside the relative 1e-9 band around w squared, where squaring could
    // misjudge the comparison.
    if (r2 < s.lo) return true;
    if (r2 > s.hi) return false;
    return sqrt(r2) <= s.w;
}

// Whether every point lies within w of the segment, two at a time: seg_within's arithmetic in the
// same order lane by lane. A pair not plainly inside the band is decided by seg_within itself.
static bool all_within(const double (*p)[3], int n, const seg_near &s)
{
    int k = 0;
    if (s.L2 >= 1e-18) {
        const __m128d ax = _mm_set1_pd(s.a[0]), ay = _mm_set1_pd(s.a[1]), az = _mm_set1_pd(s.a[2]);
        const __m128d dx = _mm_set1_pd(s.d[0]), dy = _mm_set1_pd(s.d[1]), dz = _mm_set1_pd(s.d[2]);
        const __m128d L2 = _mm_set1_pd(s.L2), lo = _mm_set1_pd(s.lo);
        const __m128d before = _mm_set1_pd(-1e-9), after = _mm_set1_pd(1 + 1e-9);
        // Each pair passes without fallback only when both points project onto the segment and
        // both squared distances are below lo. Any other pair, even one clearly outside, is
        // settled by the scalar test.
        for (; k + 1 < n; k += 2) {
            __m128d qx = _mm_sub_pd(_mm_set_pd(p[k + 1][0], p[k][0]), ax);
            __m128d qy = _mm_sub_pd(_mm_set_pd(p[k + 1][1], p[k][1]), ay);
            __m128d qz = _mm_sub_pd(_mm_set_pd(p[k + 1][2], p[k][2]), az);
            __m128d t = _mm_div_pd(
                _mm_add_pd(_mm_add_pd(_mm_mul_pd(qx, dx), _mm_mul_pd(qy, dy)), _mm_mul_pd(qz, dz)), L2);
            __m128d x = _mm_sub_pd(qx, _mm_mul_pd(t, dx)), y = _mm_sub_pd(qy, _mm_mul_pd(t, dy));
            __m128d z = _mm_sub_pd(qz, _mm_mul_pd(t, dz));
            __m128d r2 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(x, x), _mm_mul_pd(y, y)), _mm_mul_pd(z, z));
            __m128d on = _mm_and_pd(_mm_cmpge_pd(t, before), _mm_cmple_pd(t, after));
            if (_mm_movemask_pd(_mm_and_pd(on, _mm_cmplt_pd(r2, lo))) == 3) continue;
            if (!seg_within(p[k], s) || !seg_within(p[k + 1], s)) return false;
        }
    }
    // An odd last point, or all points of a zero-length segment, go through the scalar test.
    for (; k < n; k++)
        if (!seg_within(p[k], s)) return false;
    return true;
}

static double dist3(const double a[3], const double b[3])
{
    return sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

static void rapid_note(bool rapid)
{
    // Only changes are stored; a repeat of the current state is ignored.
    if (rapid_n && rapid_hist[rapid_n - 1].rapid == rapid) return;
    // When full, the older half is dropped and the newest 32 changes move to the front. rapid_at
    // then sees no state before the oldest kept change.
    if (rapid_n == RAPID_HIST) {
        memmove(rapid_hist, rapid_hist + 32, 32 * sizeof rapid_hist[0]);
        rapid_n = 32;
    }
    rapid_hist[rapid_n++] = {sim.now, (uint8_t)rapid};
}

// start is the motion's start point and becomes the chunk's first point when the chunk is empty;
// tip is its end. t0 and t1 bound the motion in ticks.
void stock_admit(const double tip[3], const double start[3], uint64_t t0, uint64_t t1)
{
    uint32_t tag = stock_hook.exec_tag ? (uint32_t)stock_hook.exec_tag() : 0;
    if (chunk.count == 0) {
        memcpy(chunk.pts[0], start, sizeof chunk.pts[0]);
        chunk.tags[0] = tag, chunk.count = 1, chunk.start = t0;
    } else if (chunk.count == 1 && chunk.last + STILL_TICKS < t0) {
        chunk.start = t0;
    }
    last_motion = t1;
    // One stand-still check is scheduled per armed period; stand_check re-arms itself while motion
    // continues.
    if (!stand_armed) {
        stand_armed = 1;
        sim_schedule(t1 + STILL_TICKS, stand_check, g_gen);
    }
    rapid_note(stock_hook.rapid && stock_hook.rapid());
    // Path length is measured to the last kept point, before any merge, so it follows the tool
    // even when points are dropped.
    chunk.path += dist3(chunk.pts[chunk.count - 1], tip);
    chunk.last = t1;
    double w = merge_tol();
    bool drop = false;
    // The merge needs a segment to test against and room to record the dropped point; at
    // CHUNK_MERGED merged points the next tip is always appended.
    if (chunk.count >= 2 && chunk.nmerged < CHUNK_MERGED) {
        seg_near near = seg_near_of(chunk.pts[chunk.count - 2], tip, w);
        // The last point may be replaced by tip only if it and every point previously folded into
        // it lie within w of the segment from the second-last point to tip.
        drop = seg_within(chunk.pts[chunk.count - 1], near) && all_within(chunk.merged, chunk.nmerged, near);
    }
    if (drop) {
        // The replaced point joins the merged list and the slot takes tip, keeping its older tag.
        memcpy(chunk.merged[chunk.nmerged++], chunk.pts[chunk.count - 1], sizeof chunk.merged[0]);
        memcpy(chunk.pts[chunk.count - 1], tip, sizeof chunk.pts[0]);
    } else {
        memcpy(chunk.pts[chunk.count], tip, sizeof chunk.pts[0]);
        chunk.tags[chunk.count++] = tag;
        // A newly appended point starts its own merged list.
        chunk.nmerged = 0;
    }
    double Lc = stock_defaults.chunk_mm;
    uint64_t Tc = (uint64_t)llround(stock_defaults.chunk_ms * (double)SIM_MS);
    // Tooth stepping caps the chunk at 0.05 of path and, above 100 rpm, at one tooth period. For
    // example, 12000 rpm with 2 flutes gives 60000000/24000 = 2500 microseconds, converted with
    // SIM_PER_US.
    if (stock_defaults.tooth_step) {
        Lc = fmin(Lc, 0.05);
        double rpm = spindle_rpm();
        if (rpm >= 100) {
            int flutes = stock_tool.flutes >= 1 ? stock_tool.flutes : 1;
            Tc = (uint64_t)llround(60000000.0 / (rpm * flutes) * SIM_PER_US);
        }
    }
    // The chunk is cut once its path or age reaches the limit, or at 511 points.
    if (chunk.path >= Lc || chunk.last - chunk.start >= Tc || chunk.count >= 511) stock_flush();
}

void stand_check(uint64_t gen)
{
    // An event from before the last reset carries an old generation and does nothing.
    if (gen != g_gen) return;
    stand_armed = 0;
    if (!stock.active) return;
    // Motion after the event was scheduled moves the check to STILL_TICKS after the latest motion
    // end.
    if (sim.now - last_motion < STILL_TICKS) {
        stand_armed = 1;
        sim_schedule(last_motion + STILL_TICKS, stand_check, g_gen);
        return;
    }
    stock_flush();
    // A tool at rest is no longer bent, so the next chunk is cut undisplaced.
    memset(g_defl, 0, sizeof g_defl);
    // Standing still ends any cut in progress: spindle load and every axis force drop to zero.
    if (stock.cutting) {
        stock.cutting = 0;
        hy_set_load(0);
        for (int a = 0; a < 3; a++) drive_set_force(a, 0);
    }
}

// ---- the chunk's path -----------------------------------------------------------------------------

static int tally_of(uint32_t tag)
{
    // Linear search; an unseen tag is appended with zero volume and length, so each tag gets
    // exactly one entry per cut.
    for (int k = 0; k < lines.n; k++)
        if (lines.tags[k] == tag) return k;
    lines.tags[lines.n] = tag, lines.mm3[lines.n] = lines.mm[lines.n] = 0;
    return lines.n++;
}

// Signed curvature at the chunk's end (1/mm, positive turning counter-clockwise), from the
// chunk's points and the trail behind it.
static double curvature(double w)
{
    // Points are gathered backwards from the chunk's end: p[0] is the newest point, and s is the
    // arc length back from it.
    double p[TRAIL + CHUNK_POINTS][2], s[TRAIL + CHUNK_POINTS];
    int m = 0;
    auto add = [&](const double *q) {
        if (m) {
            double dx = q[0] - p[m - 1][0], dy = q[1] - p[m - 1][1];
            // Points closer than 0.002 to the previous kept one are skipped, and gathering stops
            // once 0.5 of arc is collected.
            if (dx * dx + dy * dy < 4e-6) return true;
            if (s[m - 1] >= 0.5) return false;
            p[m][0] = q[0], p[m][1] = q[1], s[m] = s[m - 1] + sqrt(dx * dx + dy * dy);
        } else {
            p[0][0] = q[0], p[0][1] = q[1], s[0] = 0;
        }
        m++;
        return true;
    };
    bool go = true;
    for (int k = chunk.count - 1; go && k >= 0; k--) go = add(chunk.pts[k]);
    for (int k = trail_n - 1; go && k >= 0; k--) go = add(trail[k]);
    if (m <= 2) return 0;
    // Arc-length windows are tried shortest first. The first one whose path bows more than w from
    // its chord gives the curvature, so a straight stretch defers to a longer window.
    static const double windows[4] = {0.05, 0.1, 0.2, 0.5};
    int at = 0;
    for (int wi = 0; wi < 4; wi++) {
        while (at < m && s[at] < windows[wi]) at++;
        int b;
        // A window beyond the gathered path is skipped, except the last, which uses the farthest
        // point.
        if (at >= m) {
            if (wi < 3) continue;
            b = m - 1;
        } else {
            b = at;
        }
        // At least three points are needed to fit a circle.
        if (b <= 1) continue;
        const double *A = p[0], *B = p[b];
        double abx = A[0] - B[0], aby = A[1] - B[1], ab = hypot(abx, aby);
        double dev = 0;
        int mid = 1;
        for (int k = 1; k < b; k++) {
            double ux = p[k][0] - p[k - 1][0], uy = p[k][1] - p[k - 1][1];
            double vx = p[k + 1][0] - p[k][0], vy = p[k + 1][1] - p[k][1];
            // A turn sharper than 30 degrees inside the window is a corner, and the curvature is
            // reported as 0.
            if (ux * vx + uy * vy < ACROSS * hypot(ux, uy) * hypot(vx, vy)) return 0;
            if (ab > 1e-9) dev = fmax(dev, fabs((p[k][0] - B[0]) * aby - (p[k][1] - B[1]) * abx) / ab);
            // The middle point is the one whose arc length lies nearest half the window's.
            if (fabs(s[k] - s[b] / 2) < fabs(s[mid] - s[b] / 2)) mid = k;
        }
        if (dev <= w) continue;
        const double *M = p[mid];
        double den = hypot(M[0] - B[0], M[1] - B[1]) * hypot(A[0] - M[0], A[1] - M[1]) * ab;
        if (!(den > 1e-12)) return 0;
        // Curvature of the circle through A, M and B, twice the cross product over the product of
        // the three sides. Points on a circle of radius 2 give 0.5 in magnitude.
        return 2 * (aby * (M[0] - B[0]) - abx * (M[1] - B[1])) / den;
    }
    return 0;
}

static bool rapid_at(uint64_t tick)
{
    int found = -1;
    // Finds the last recorded change at or before tick; a tick before every entry, or an empty
    // history, reads as not rapid.
    for (int k = 0; k < rapid_n && rapid_hist[k].tick <= tick; k++) found = k;
    return found >= 0 && rapid_hist[found].rapid;
}

static void history(double V)
{
    // A rapid chunk breaks the path, so neither the curvature trail nor the sideways run carries
    // across it.
    if (chunk.rapid) {
        trail_n = behind_n = 0;
        return;
    }
    for (int k = 0; k < chunk.count; k++) {
        const double *q = chunk.pts[k];
        if (trail_n) {
            double dx = q[0] - trail[trail_n - 1][0], dy = q[1] - trail[trail_n - 1][1];
            if (dx * dx + dy * dy < 4e-6) continue;
        }
        // When full, the oldest trail point is shifted out.
        if (trail_n == TRAIL) memmove(trail, trail + 1, (TRAIL - 1) * sizeof trail[0]), trail_n--;
        trail[trail_n][0] = q[0], trail[trail_n][1] = q[1], trail_n++;
    }
    const double *a = chunk.pts[0], *b = chunk.pts[chunk.count - 1];
    double cx = b[0] - a[0], cy = b[1] - a[1], chord = hypot(cx, cy), dir[2] = {0, 0};
    if (chord > 0) dir[0] = cx / chord, dir[1] = cy / chord;
    // Sideways means the XY chord is at least ten times the Z change: a chord of 1 with a Z change
    // of 0.05 qualifies, one of 0.2 does not.
    bool sideways = chord > 0 && chord / 10 >= fabs(b[2] - a[2]);
    auto push = [&](bool restart) {
        // A restart empties the run before the chunk is pushed, so the run then holds only this
        // chunk.
        if (restart) behind_n = 0;
        memmove(behind + 1, behind, (BEHIND - 1) * sizeof behind[0]);
        behind[0] = {V, chunk.path};
        if (behind_n < BEHIND) behind_n++;
        behind_gap = 0, behind_dir[0] = dir[0], behind_dir[1] = dir[1];
    };
    if (!behind_n) {
        if (V > 0 && sideways) push(true);
    } else if (dir[0] * behind_dir[0] + dir[1] * behind_dir[1] < ACROSS) {
        if (V > 0 && sideways)
            push(true);
        else
            behind_n = 0;
    } else if (V > 0) {
        if (sideways)
            push(false);
        else
            behind_n = 0;
    } else if (sideways) {
        // A sideways chunk that cuts nothing keeps the run alive while the summed gap stays within
        // the tool radius.
        behind_gap += chunk.path;
        if (behind_gap <= stock_tool.radius)
            behind_dir[0] = dir[0], behind_dir[1] = dir[1];
        else
            behind_n = 0;
    } else {
        behind_n = 0;
    }
}

// ---- the cut driver -------------------------------------------------------------------------------

static void reanchor(void)
{
    // The last point becomes the next chunk's anchor, so consecutive chunks share an end point and
    // the path stays continuous.
    int last = chunk.count - 1;
    if (last > 0) {
        for (int a = 0; a < 3; a++) chunk.pts[0][a] = chunk.pts[last][a];
        chunk.tags[0] = chunk.tags[last];
    }
    chunk.count = 1, chunk.nmerged = 0, chunk.rapid = 0, chunk.path = 0;
    // The next chunk's age counts from the end of this one.
    chunk.start = chunk.last;
}

struct removal {
    // V is the volume removed; bottom_mm3 is the part of the sweep below a cell bottom that lies
    // under 0.001.
    double V, bottom_mm3;
    int ci0, ci1, cj0, cj1;   // the cut cells' bounds
    double reach, ap, peri;   // the envelope's reach, the largest and the peripheral depth
    double normal[2];
    double bins[2 * SPREAD_BINS + 1];   // lateral offsets by the width's decade
};

// d is the depth removed from cell (i, j). seg is the segment index, whose end tag is credited.
// Bounds start inverted (nx, -1), so the first booked cell sets them.
static void book_cell(removal *r, int i, int j, double d, int seg)
{
    double area = stock.cell * stock.cell;
    // Cell centres in stock coordinates: index i covers [i*cell - hx, (i+1)*cell - hx).
    double u = (i + 0.5) * stock.cell - stock.hx, v = (j + 0.5) * stock.cell - stock.hy;
    ap_note(&r->ap, &r->peri, u, v, chunk.pts, chunk.count, d, r->reach);
    // The lateral offset is measured along the chunk's normal from its first point.
    spread_note(r->bins, (u - chunk.pts[0][0]) * r->normal[0] + (v - chunk.pts[0][1]) * r->normal[1], d);
    stock_view_line(i, j, chunk.tags[seg + 1]);
    r->V += d * area;
    lines.mm3[tally_of(chunk.tags[seg + 1])] += d * area;
    if (i < r->ci0) r->ci0 = i;
    if (i > r->ci1) r->ci1 = i;
    if (j < r->cj0) r->cj0 = j;
    if (j > r->cj1) r->cj1 = j;
}

// A cell costs a flat tool one line of arithmetic, a ball a few square roots, and the other
// shapes a minimum search along the segment; the pool pays off from about 50,000 flat cells.
static double cell_cost(void)
{
    switch (stock_tool.kind) {
    case TOOL_FLAT: return 1;
    case TOOL_BALL:
    case TOOL_PROBE: return 4;
    default: return 16;
    }
}

// Work is estimated as cells times segments times cost. For example, 100 by 100 flat cells with 6
// points give 10000*5 = 50000, which goes to the pool; smaller jobs run rows inline with worker 0.
static void run_rows(int rows, int cols, pool_body body, sweep_ctx *ctx)
{
    if ((double)cols * rows * (chunk.count - 1) * cell_cost() >= 50000)
        pool_for(rows, body, ctx);
    else
        for (int r = 0; r < rows; r++) body(ctx, r, 0);
}

static void remove_material(removal *r, double reach, bool tooth, bool ccw, const double normal[2])
{
    double umin = HUGE_VAL, umax = -HUGE_VAL, vmin = HUGE_VAL, vmax = -HUGE_VAL;
    for (int k = 0; k < chunk.count; k++) {
        umin = fmin(umin, chunk.pts[k][0]), umax = fmax(umax, chunk.pts[k][0]);
        vmin = fmin(vmin, chunk.pts[k][1]), vmax = fmax(vmax, chunk.pts[k][1]);
    }
    double c = stock.cell;
    // The chunk's XY box, widened by reach on every side, becomes cell index bounds before
    // clamping to the grid.
    double fi0 = floor((umin - reach + stock.hx) / c), fi1 = ceil((umax + reach + stock.hx) / c);
    double fj0 = floor((vmin - reach + stock.hy) / c), fj1 = ceil((vmax + reach + stock.hy) / c);
    // Far off the blank: no index leaves the grid, nothing is listed.
    if (fi1 < 0 || fj1 < 0 || fi0 > stock.nx - 1 || fj0 > stock.ny - 1) return;
    int i0 = (int)fmax(0, fi0), i1 = (int)fmin(stock.nx - 1, fi1);
    int j0 = (int)fmax(0, fj0), j1 = (int)fmin(stock.ny - 1, fj1);
    if (i0 > i1 || j0 > j1) return;
    int rows = j1 - j0 + 1, cols = i1 - i0 + 1;
    sweep_ctx ctx = {chunk.pts, chunk.count, &stock_tool, tool_tv, stock_tool_env()};
    const double area = c * c;
    bool failed = false;
    // Tool kinds up to the probe list one lowest Z per cell. Later kinds list Z intervals per
    // cell, grouped by cell index, because their bodies can leave material above and below.
    if (stock_tool.kind <= TOOL_PROBE) {
        // Preparation failure is reported as out of memory, and nothing is removed from this
        // chunk.
        if (!sweep_prepare(chunk.count, chunk.pts, i0, i1, j0, j1, reach)) {
            stock_note_oom();
            return;
        }
        run_rows(rows, cols, sweep_row, &ctx);
        for (int rr = 0; rr < rows; rr++) {
            int n, j = j0 + rr;
            const sweep_cell *list = sweep_list(rr, &n);
            for (int k = 0; k < n; k++) {
                const sweep_cell &e = list[k];
                float b, t;
                stock_cell(e.i, j, &b, &t);
                double zt = e.z;
                // The sweep is clipped at the cell bottom. Where that bottom lies below 0.001, the
                // part clipped off is counted as cutting through the stock bottom.
                if (zt < b) {
                    if (b < 0.001) r->bottom_mm3 += (b - zt) * area;
                    zt = b;
                }
                // Only cells that actually lose material are booked and fed to the tooth kernel,
                // with the removed band from t-d to t.
                double d = cell_cut(e.i, j, zt);
                if (d > 0) {
                    double u = (e.i + 0.5) * c - stock.hx, v = (j + 0.5) * c - stock.hy;
                    if (tooth) kernel_note(e.seg, u, v, ccw, normal, t - d, t);
                    book_cell(r, e.i, j, d, e.seg);
                }
            }
        }
        if (r->ci0 <= r->ci1) blocks_measure(r->ci0, r->ci1, r->cj0, r->cj1);
    } else {
        if (!usweep_prepare(chunk.count, chunk.pts, i0, i1, j0, j1, fmax(stock_tool.radius, reach) + 0.001)) {
            stock_note_oom();
            return;
        }
        run_rows(rows, cols, usweep_row, &ctx);
        for (int rr = 0; rr < rows; rr++) {
            int n, j = j0 + rr;
            const usweep_cell *list = usweep_list(rr, &n);
            // A negative count marks a row whose list could not be built; the remaining rows are
            // still applied and the failure is reported once at the end.
            if (n < 0) failed = true;
            for (int k = 0; k < n;) {
                int i = list[k].i, seg = list[k].seg;
                float b, t;
                stock_cell(i, j, &b, &t);
                double sum = 0;
                for (; k < n && list[k].i == i; k++) {
                    const usweep_cell &e = list[k];
                    // An interval straddling a bottom below 0.001 counts its part under the bottom
                    // toward the through-bottom volume.
                    if (e.zlo < b && b < 0.001 && e.zhi > b) r->bottom_mm3 += (fmin(b, e.zhi) - e.zlo) * area;
                    double h = cell_remove(i, j, e.zlo, e.zhi);
                    // Volume from all intervals in the cell is summed and credited to the segment
                    // of the last interval that removed any.
                    if (h > 0) sum += h, seg = e.seg;
                }
                if (sum > 0) book_cell(r, i, j, sum, seg);
            }
        }
        // This branch measures the whole clamped box rather than the cut cells' bounds.
        if (r->V > 0) blocks_measure(i0, i1, j0, j1);
    }
    if (failed) stock_note_oom();
}

// The finer regions, after the coarse grid, each at its own resolution.
static void cut_fines(double reach)
{
    // Each fine region receives the chunk's unwidened XY box together with reach, and accumulates
    // its own removed volume.
    if (!n_fines) return;
    double umin = HUGE_VAL, umax = -HUGE_VAL, vmin = HUGE_VAL, vmax = -HUGE_VAL;
    for (int k = 0; k < chunk.count; k++) {
        umin = fmin(umin, chunk.pts[k][0]), umax = fmax(umax, chunk.pts[k][0]);
        vmin = fmin(vmin, chunk.pts[k][1]), vmax = fmax(vmax, chunk.pts[k][1]);
    }
    for (int k = 0; k < n_fines; k++)
        fines[k].removed_mm3 += fine_cut(&fines[k], chunk.pts, chunk.count, reach, umin, umax, vmin, vmax);
}

// The engagement band over the width bins from a tenth of the widest, so that thin slivers at
// the band's edges do not widen the cut.
static bool band_of(const double *bins, double band[2])
{
    double W = bins[2 * SPREAD_BINS];
    // bins[2*SPREAD_BINS] holds the widest width W. Bins below one past the binary exponent of a
    // tenth of W times 1000 are ignored. For W = 2, 200 gives exponent 7, so bins from 8 on count,
    // capped at SPREAD_BINS-1.
    int first = 0.1 * W < 0.001 ? 0 : std::min(ilogb(0.1 * W * 1000) + 1, SPREAD_BINS - 1);
    band[0] = HUGE_VAL, band[1] = -HUGE_VAL;
    for (int k = first; k < SPREAD_BINS; k++) band[0] = fmin(band[0], bins[2 * k]), band[1] = fmax(band[1], bins[2 * k + 1]);
    // False when no counted bin holds an offset; the band then stays at +HUGE_VAL and -HUGE_VAL.
    return band[1] >= band[0];
}

// Volume and length for the depth check: a short sideways chunk borrows the cuts behind it
// while they run the same way.
static void check_span(double V, double *vol, double *len)
{
    *vol = V, *len = chunk.path;
    double c2 = 2 * stock.cell;
    // Only chunks whose path is at most two cells borrow. With a 0.1 cell, a 0.05 chunk following
    // runs of 0.05 adds three of them, reaching 0.2.
    if (*len > c2) return;
    const double *a = chunk.pts[0], *b = chunk.pts[chunk.count - 1];
    double cx = b[0] - a[0], cy = b[1] - a[1], chord = hypot(cx, cy);
    if (!(chord > 0 && chord / 10 >= fabs(b[2] - a[2]))) return;
    // The chunk must run within 30 degrees of the run's direction.
    if ((cx * behind_dir[0] + cy * behind_dir[1]) / chord < ACROSS) return;
    for (int k = 0; k < behind_n && *len + behind[k].mm <= c2; k++) *vol += behind[k].mm3, *len += behind[k].mm;
}

// Moves every chunk point by the tool's deflection (machine axes), or back with sign -1.
static void chunk_shift(double sign)
{
    // The deflection is rotated from machine axes into the stock's frame by the stock angle.
    double c = cos(stock.angle), s = sin(stock.angle);
    double du = c * g_defl[0] + s * g_defl[1], dv = -s * g_defl[0] + c * g_defl[1];
    for (int k = 0; k < chunk.count; k++) {
        chunk.pts[k][0] += sign * du;
        chunk.pts[k][1] += sign * dv;
        chunk.pts[k][2] += sign * g_defl[2];
    }
}

void cut_chunk_now(void)
{
    probe_gen++;
    // Tool runout is set afresh when the plant's seed no longer matches the one the tool
    // environment was built from.
    if (plant_get_seed() != stock_tool_env_seed()) tool_runout_set();
    // Half the included angle in radians: a 90 degree tool gives tan 45 = 1.
    tool_tv = stock_tool.kind == TOOL_V || stock_tool.kind == TOOL_DRILL ? tan(stock_tool.angle * M_PI / 360) : 0;
    if (chunk.count == 0) return;
    // A single point has no segment; it is only made the anchor, restarting the chunk's clock.
    if (chunk.count == 1) return reanchor();
    if (!stock.active) return reanchor();   // nothing to cut: the path only moves on
    if (cq_running()) cq_take(false);
    // Curvature is taken before the deflection shift, from the path as programmed.
    g_kappa = curvature(merge_tol());
    // The tool bent by the last chunk's force cuts this one displaced.
    bool shifted = geom_on() && stock_comp.on && (g_defl[0] != 0 || g_defl[1] != 0 || g_defl[2] != 0);
    if (shifted) chunk_shift(1);
    lines.n = 0;
    // Each segment's length is credited to the tag of its end point, so lines.n also fixes the
    // tags' order for the volume tallies.
    for (int k = 0; k + 1 < chunk.count; k++) lines.mm[tally_of(chunk.tags[k + 1])] += dist3(chunk.pts[k], chunk.pts[k + 1]);
    const double *first = chunk.pts[0], *last = chunk.pts[chunk.count - 1];
    // The direction is the chunk's XY chord. For a closed or vertical chunk it falls back to the
    // last segment with XY length, and to +X when there is none.
    double dir[2] = {1, 0}, dx = last[0] - first[0], dy = last[1] - first[1];
    if (hypot(dx, dy) > 1e-9) {
        dir[0] = dx / hypot(dx, dy), dir[1] = dy / hypot(dx, dy);
    } else {
        for (int k = chunk.count - 1; k > 0; k--) {
            double ex = chunk.pts[k][0] - chunk.pts[k - 1][0], ey = chunk.pts[k][1] - chunk.pts[k - 1][1];
            if (hypot(ex, ey) > 1e-9) {
                dir[0] = ex / hypot(ex, ey), dir[1] = ey / hypot(ex, ey);
                break;
            }
        }
    }
    // The normal points to the left of the direction of travel.
    double normal[2] = {-dir[1], dir[0]};
    bool tooth = stock_kern.tooth && stock_tool.kind <= TOOL_V, ccw = spindle_ccw();
    kernel_groups(chunk.pts, tooth ? chunk.count : 0, dir);   // no runs: the per-chunk model
    double zmin = HUGE_VAL;
    for (int k = 0; k < chunk.count; k++) zmin = fmin(zmin, chunk.pts[k][2]);
    // Cut bounds start inverted so the first booked cell sets them, and reach is the tool radius
    // plus its environment.
    removal r = {0, 0, stock.nx, -1, stock.ny, -1, stock_tool.radius + stock_tool_env(), 0, 0, {normal[0], normal[1]}, {}};
    for (int k = 0; k < SPREAD_BINS; k++) r.bins[2 * k] = HUGE_VAL, r.bins[2 * k + 1] = -HUGE_VAL;
    // Nothing is swept when the whole chunk lies at or above the stock's top.
    if (stock.height > zmin) {
        remove_material(&r, stock_tool.radius + stock_tool_env(), tooth, ccw, normal);
        if (stock_tool.kind <= TOOL_PROBE) cut_fines(stock_tool.radius + stock_tool_env());
    }
    // The chunk counts as rapid only if rapid both at its end and 2400000 ticks before its start,
    // with that tick clamped at 0.
    chunk.rapid = rapid_at(chunk.last) && rapid_at(chunk.start > 2400000 ? chunk.start - 2400000 : 0);
    double V = r.V;
    if (V > 0) {
        double dt = (double)(chunk.last - chunk.start) / SIM_HZ, P[3];
        machine_of(last, P);
        // X and Y come from machine_of, and Z is the tool tip's own height offset by the stock's Z
        // origin.
        P[2] = last[2] + stock.z0;   // the tool tip's Z
        stock.removed_mm3 += V;
        stock.cutting = 1;
        stock_cut_counted();
        stock.cut_s += dt;
        if (r.bottom_mm3 > 0) {
            // Only the first through-bottom cut is traced; later ones only add volume.
            if (stock.through_bottom_mm3 == 0)
                trace_event("cut through the stock bottom at %.3f %.3f %.3f", P[0], P[1], P[2]);
            stock.through_bottom_mm3 += r.bottom_mm3;
        }
        if (chunk.rapid) {
            // Rapid cuts under 0.01 add volume without a count. The trace shows the last tag's
            // upper bits and low 21 bits, for the first 8 counted cuts only.
            if (V >= 0.01) {
                if (stock.rapid_cuts < 8)
                    trace_event("cut in a rapid move %.3f mm3 at %.3f %.3f %.3f (line %u:%d)", V, P[0], P[1], P[2],
                                chunk.tags[chunk.count - 1] >> 21, (int)(chunk.tags[chunk.count - 1] & 0x1FFFFF));
                stock.rapid_cuts++;
            }
            stock.rapid_mm3 += V;
        }
        eval_in in = {};
        in.V = V, in.dt = dt, in.path = chunk.path, in.pts = chunk.pts, in.n = chunk.count;
        in.tag = chunk.tags[chunk.count - 1], in.last = chunk.last;
        band_of(r.bins, in.band);
        // The largest depth is used when known, else the peripheral depth.
        in.ap = r.ap > 0 ? r.ap : r.peri;
        check_span(V, &in.vol, &in.len);
        in.dir[0] = dir[0], in.dir[1] = dir[1];
        in.kappa = g_kappa;
        for (int a = 0; a < 3; a++) in.P[a] = P[a];
        in.tags = lines.tags, in.mm3 = lines.mm3, in.mm = lines.mm, in.nlines = lines.n;
        in.rapid = chunk.rapid;
        stock_eval(&in);
    } else {
        // A chunk that removes nothing ends any cut in progress and reports its line tallies with
        // no evaluation.
        if (stock.cutting) {
            stock.cutting = 0;
            hy_set_load(0);
            for (int a = 0; a < 3; a++) drive_set_force(a, 0);
        }
        bool pending = chatter_pending();
        if (stock_hook.chunk_stats)
            stock_hook.chunk_stats(lines.tags, lines.mm3, lines.mm, lines.n, nullptr, chunk.rapid, false, pending);
        if (pending) chatter_pending_flush();
    }
    // Points are shifted back so that history and the next anchor follow the programmed path.
    if (shifted) chunk_shift(-1);
    // Deflection is the compliance matrix at the last cut's depth times its force. It also raises
    // the per-axis maximum when larger in magnitude, and is zero after any chunk that did not cut
    // under compensation.
    if (geom_on() && stock_comp.on && V > 0 && spindle_rpm() >= 100) {
        // The tool bends under this chunk's force and cuts the next one displaced.
        stock_cut_t &c = stock.last_cut;
        double M[3][3], F[3] = {c.fx, c.fy, c.fz_axial};
        compliance_now(M, c.ap);
        for (int a = 0; a < 3; a++) {
            g_defl[a] = M[a][0] * F[0] + M[a][1] * F[1] + M[a][2] * F[2];
            c.defl[a] = g_defl[a];
            if (fabs(g_defl[a]) > fabs(stock.max_defl[a])) stock.max_defl[a] = g_defl[a];
        }
    } else {
        memset(g_defl, 0, sizeof g_defl);
    }
    holder_check(last);
    // Neck clearance is checked for T-slot and later kinds, and for any tool whose shank is wider
    // than its cutting diameter.
    if (stock_tool.kind >= TOOL_TSLOT || stock_tool.shank > stock_tool.diameter) neck_check(last);
    stock.cut_upto = (double)chunk.last / SIM_HZ;
    // History must run before reanchor, which clears the path and points it reads.
    history(V);
    reanchor();
    if (V > 0) setup_on_cut(&stock.last_cut);
}

// Module-level view for tests: the pending chunk's points and its merged count.
int stock_chunk_points(double (*out)[3], int cap)
{
    // Copies at most cap points but returns the full count, so a caller can tell that the copy was
    // cut short.
    int n = chunk.count < cap ? chunk.count : cap;
    memcpy(out, chunk.pts, (size_t)n * sizeof chunk.pts[0]);
    return chunk.count;
}
int stock_chunk_merged(void) { return chunk.nmerged; }
double stock_kappa(void) { return g_kappa; }
