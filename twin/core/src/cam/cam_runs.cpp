// Runs to moves: ordering for short travel, links that cannot gouge, and level stretches as
// fitted arcs and lines that the drop-cutter has checked.
#include "cam/cam_runs.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cam/cam_moves.h"
#include "cam/cam_parfor.h"
#include "cam/cam_path.h"

int runs_take(cam_lines3_t *dst, cam_lines3_t *src)
{
    // The buffer grows by doubling, from the current cap or 64, until both sets fit. On failure
    // both sets are left unchanged.
    if (dst->count + src->count > dst->cap) {
        int32_t cap = dst->cap ? dst->cap : 64;
        while (cap < dst->count + src->count) cap *= 2;
        cam_line3_t *grown = (cam_line3_t *)realloc(dst->lines, sizeof(cam_line3_t) * (size_t)cap);
        if (!grown) return 0;
        dst->lines = grown, dst->cap = cap;
    }
    for (int32_t i = 0; i < src->count; i++) {
        dst->lines[dst->count++] = src->lines[i];
        // Zeroing the moved entries passes ownership of their points to dst; src->count is left as
        // it was.
        src->lines[i] = cam_line3_t{};
    }
    return 1;
}

static double runs_d2(const double *a, const double *b)
{
    double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// Greedy nearest-next ordering. It starts from the first non-empty run. Each next run is the
// unused one whose start, or end for an open run, lies nearest in 3D to the last point; a run
// taken by its end is reversed. Sets under 3 or over 20000 runs are left alone. Empty runs go
// last, in their original order. It returns 0 only if the scratch buffers fail, leaving the set
// unchanged.
int runs_order(cam_lines3_t *set)
{
    int32_t n = set->count;
    if (n < 3 || n > 20000) return 1;
    cam_line3_t *out = (cam_line3_t *)malloc(sizeof(cam_line3_t) * (size_t)n);
    uint8_t *used = (uint8_t *)calloc((size_t)n, 1);
    if (!out || !used) {
        free(out), free(used);
        return 0;
    }
    int32_t k = 0, first = -1;
    for (int32_t i = 0; i < n && first < 0; i++)
        if (set->lines[i].count > 0) first = i;
    if (first >= 0) {
        out[k++] = set->lines[first], used[first] = 1;
        for (;;) {
            const cam_line3_t &last = out[k - 1];
            const double *from = last.pts[last.count - 1];
            int32_t best = -1;
            bool flip = false;
            double d = INFINITY;
            for (int32_t i = 0; i < n; i++) {
                const cam_line3_t &r = set->lines[i];
                if (used[i] || r.count <= 0) continue;
                double a = runs_d2(from, r.pts[0]);
                if (a < d) d = a, best = i, flip = false;
                // Closed runs are entered only at their start. The strict comparison keeps a run's
                // own direction when start and end tie.
                if (!closed_run(r.pts, r.count)) {
                    double b = runs_d2(from, r.pts[r.count - 1]);
                    if (b < d) d = b, best = i, flip = true;
                }
            }
            if (best < 0) break;
            // r shares its points with the stored run, so the reversal below changes those points
            // in place.
            cam_line3_t r = set->lines[best];
            used[best] = 1;
            for (int32_t i = 0, j = r.count - 1; flip && i < j; i++, j--)
                for (int a = 0; a < 3; a++) {
                    double t = r.pts[i][a];
                    r.pts[i][a] = r.pts[j][a], r.pts[j][a] = t;
                }
            out[k++] = r;
        }
    }
    for (int32_t i = 0; i < n; i++)
        if (!used[i]) out[k++] = set->lines[i];
    memcpy(set->lines, out, sizeof(cam_line3_t) * (size_t)n);
    free(out);
    free(used);
    return 1;
}

bool closed_run(const double (*pts)[3], int32_t count)
{
    // Only x and y are compared, within 1e-9, and at least three points are needed.
    return count > 2 && fabs(pts[0][0] - pts[count - 1][0]) <= 1e-9 && fabs(pts[0][1] - pts[count - 1][1]) <= 1e-9;
}

static double runs_drop(const cam_dc_t *dc, const cam_cutter_t *c, const cam_finish_t *f, double x, double y,
                        int32_t *near)
{
    // The finish's rings are used when it has any. near is passed through, so consecutive drops
    // share it.
    if (f->nrings > 0) return cam_dc_drop_with_near(dc, c, f->rings, f->nrings, nullptr, x, y, f->floor, near);
    return cam_dc_drop_near(dc, c, x, y, f->floor, near);
}

// The nearest point of the segment to p: radially onto an arc's circle, else clamped to a line.
static void runs_project(const cam_seg_t *s, double px, double py, double out[2])
{
    // A point at the arc's centre is returned as it is, and a zero-length line gives its start
    // point.
    if (s->arc) {
        double dx = px - s->cx, dy = py - s->cy, L = hypot(dx, dy);
        if (L < 1e-12) out[0] = px, out[1] = py;
        else out[0] = s->cx + s->r * dx / L, out[1] = s->cy + s->r * dy / L;
        return;
    }
    double ex = s->x1 - s->x0, ey = s->y1 - s->y0, L2 = ex * ex + ey * ey;
    double t = L2 > 0 ? ((px - s->x0) * ex + (py - s->y0) * ey) / L2 : 0;
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    out[0] = s->x0 + t * ex, out[1] = s->y0 + t * ey;
}

// Whether the cutter along the segment in place of points w .. m stays at or under z.
static bool runs_seg_clear(const cam_dc_t *dc, const cam_cutter_t *c, const cam_finish_t *f, const cam_seg_t *s,
                           const double (*pts)[3], int32_t w, int32_t m, double z)
{
    // Drops the cutter at the projections onto s of every midpoint between points w..m and of
    // every point strictly between w and m. Any drop more than 1e-6 above z fails.
    double q[2];
    int32_t near = -1;
    for (int32_t i = w; i < m; i++) {
        runs_project(s, 0.5 * (pts[i][0] + pts[i + 1][0]), 0.5 * (pts[i][1] + pts[i + 1][1]), q);
        if (runs_drop(dc, c, f, q[0], q[1], &near) > z + 1e-6) return false;
        if (i == w) continue;
        runs_project(s, pts[i][0], pts[i][1], q);
        if (runs_drop(dc, c, f, q[0], q[1], &near) > z + 1e-6) return false;
    }
    return true;
}

// A gouge check answered from what was worked out ahead, or done here (and kept when working
// ahead: tp null).
static bool runs_clear(cam_tp_t *tp, cam_run_ahead_t *ahead, const cam_dc_t *dc, const cam_cutter_t *c,
                       const cam_finish_t *f, const cam_seg_t *s, const double (*pts)[3], int32_t w, int32_t m,
                       double z)
{
    // When replaying (tp set), stored answers are handed out in order. They line up because
    // runs_level branches only on data and these answers, so both passes call here in the same
    // sequence. Once bad is set, the checks are made afresh.
    if (tp && ahead && !ahead->bad && ahead->next < ahead->n) return ahead->clear[ahead->next++];
    bool clear = runs_seg_clear(dc, c, f, s, pts, w, m, z);
    if (!tp && ahead && !ahead->bad) {
        if (ahead->n == ahead->cap) {
            // The answer store grows by doubling from 256.
            int32_t cap = ahead->cap ? 2 * ahead->cap : 256;
            uint8_t *grown = (uint8_t *)realloc(ahead->clear, (size_t)cap);
            if (!grown) {
                ahead->bad = 1;
                return clear;
            }
            ahead->clear = grown, ahead->cap = cap;
        }
        ahead->clear[ahead->n++] = clear;
    }
    return clear;
}

// level_out; with tp null only the checks are made (into ahead). A memory failure on either
// way makes the answers unusable from there on.
static int runs_level(cam_tp_t *tp, cam_run_ahead_t *ahead, const cam_dc_t *dc, const cam_cutter_t *c,
                      const cam_finish_t *f, const double (*pts)[3], int32_t count, double feed, double z_off,
                      double tol)
{
    // Arcs and lines are fitted to the points' x and y, all at z = pts[0][2]. Each segment whose
    // end lands on a point and passes the gouge check is emitted. Otherwise its stretch is
    // refitted at half the tolerance, or fed point by point. It returns 0 only when building or
    // fitting the path fails, and the caller then feeds the points.
    if (count < 1) return 1;
    double z = pts[0][2];
    cam_path_t path;
    cam_path_init(&path);
    for (int32_t i = 0; i < count; i++)
        if (!cam_path_add(&path, pts[i][0], pts[i][1], 0)) {
            cam_path_free(&path);
            if (ahead) ahead->bad = 1;
            return 0;
        }
    if (!cam_path_fit_arcs(&path, tol)) {
        cam_path_free(&path);
        if (ahead) ahead->bad = 1;
        return 0;
    }
    int32_t w = 0;
    int segs = path.n < 2 ? 0 : cam_path_segs(&path);
    for (int s = 0; s < segs && w < count - 1; s++) {
        cam_seg_t seg;
        cam_path_seg(&path, s, &seg);
        int32_t m = -1;
        // The end is matched by exact equality. An end that is not an input point leaves found
        // false, and the stretch goes to the fallback.
        for (int32_t q = w + 1; q < count - 1 && m < 0; q++)
            if (pts[q][0] == seg.x1 && pts[q][1] == seg.y1) m = q;
        bool found = m >= 0 || (pts[count - 1][0] == seg.x1 && pts[count - 1][1] == seg.y1);
        if (m < 0) m = count - 1;
        if (found && runs_clear(tp, ahead, dc, c, f, &seg, pts, w, m, z)) {
            if (tp) cam_tp_seg(tp, &seg, z + z_off, feed);
        } else if (!(m - w + 1 > 3 && tol > 0.0002 &&
                     runs_level(tp, ahead, dc, c, f, pts + w, m - w + 1, feed, z_off, tol / 2))) {
            for (int32_t i = w + 1; tp && i <= m; i++) cam_tp_feed(tp, pts[i][0], pts[i][1], z + z_off, feed);
        }
        w = m;
    }
    // Points after the last fitted segment are fed one by one.
    for (int32_t i = w + 1; tp && i < count; i++) cam_tp_feed(tp, pts[i][0], pts[i][1], z + z_off, feed);
    cam_path_free(&path);
    return 1;
}

int level_out(cam_tp_t *tp, const cam_dc_t *dc, const cam_cutter_t *c, const cam_finish_t *f,
              const double (*pts)[3], int32_t count, double feed, double z_off, double tol)
{
    return runs_level(tp, nullptr, dc, c, f, pts, count, feed, z_off, tol);
}

// Along the run (its first point again at the end when closed): level stretches of four points or
// more through the fit, the rest fed point by point. With tp null only the checks are made.
static void runs_along(cam_tp_t *tp, cam_run_ahead_t *ahead, const cam_cut_t *cut, const cam_dc_t *dc,
                       const cam_cutter_t *c, const cam_finish_t *f, const cam_line3_t *line, double z_off,
                       bool closed)
{
    // A closed run reads index line->count as point 0 again.
    int32_t n = line->count + (closed ? 1 : 0);
    auto at = [&](int32_t i) { return line->pts[i < line->count ? i : 0]; };
    double(*stretch)[3] = nullptr;
    // cut is null when only checking, so feed is read only with tp set.
    double feed = tp ? cut->feed : 0;
    int32_t i = 0;
    while (i < n - 1) {
        int32_t j = i;
        while (j + 1 < n && fabs(at(j)[2] - at(j + 1)[2]) < 1e-9) j++;
        if (j - i > 2) {
            double(*grown)[3] = (double(*)[3])realloc(stretch, sizeof(double[3]) * (size_t)(j - i + 1));
            if (!grown && ahead) ahead->bad = 1;
            if (grown) {
                stretch = grown;
                for (int32_t q = i; q <= j; q++) memcpy(stretch[q - i], at(q), sizeof(double[3]));
                // The tolerance is a quarter of f's, capped at 0.002; for example, 0.01 gives
                // 0.0025, which is capped to 0.002.
                if (runs_level(tp, ahead, dc, c, f, stretch, j - i + 1, feed, z_off, fmin(0.25 * f->tolerance, 0.002))) {
                    i = j;
                    continue;
                }
            }
        }
        // Outside level stretches, and when a fit fails, the next point is fed alone and the scan
        // goes on.
        const double *q = at(i + 1);
        if (tp) cam_tp_feed(tp, q[0], q[1], q[2] + z_off, cut->feed);
        i++;
    }
    free(stretch);
}

void run(cam_tp_t *tp, const cam_cut_t *cut, const cam_dc_t *dc, const cam_cutter_t *c, const cam_finish_t *f,
         const cam_line3_t *line, double link, double clear_z, double z_off, bool closed)
{
    run_ahead(tp, cut, dc, c, f, line, link, clear_z, z_off, closed, nullptr);
}

void run_ahead(cam_tp_t *tp, const cam_cut_t *cut, const cam_dc_t *dc, const cam_cutter_t *c, const cam_finish_t *f,
               const cam_line3_t *line, double link, double clear_z, double z_off, bool closed, cam_run_ahead_t *ahead)
{
    // Links to the run's start F, then follows the run.
    if (line->count < 2) return;
    const double *F = line->pts[0];
    const double *P = tp->pos;
    bool direct = false;
    if (tp->known[0] && tp->known[1] && tp->known[2]) {
        double d = hypot(F[0] - P[0], F[1] - P[1]);
        // A link within reach is sampled every quarter spacing, at least 0.01. Each sample's drop
        // must stay at or under the straight line from the current z, less z_off, to F's z. For
        // example, d=2 and spacing 0.4 give n=20, so samples 1..19 are checked. A d of 0 checks
        // nothing and links directly.
        if (d <= link) {
            double k = ceil(d / fmax(0.25 * f->spacing, 0.01) - 1e-9);
            int32_t n = k > 1e6 ? 1000000 : (int32_t)k;
            double pz = P[2] - z_off;
            direct = true;
            int32_t near = -1;
            for (int32_t i = 1; i < n && direct; i++) {
                double t = (double)i / n;
                double x = P[0] + t * (F[0] - P[0]), y = P[1] + t * (F[1] - P[1]);
                direct = runs_drop(dc, c, f, x, y, &near) <= pz + t * (F[2] - pz) + 1e-6;
            }
        }
    }
    if (direct) {
        cam_tp_feed(tp, F[0], F[1], F[2] + z_off, cut->feed);
    } else {
        // Otherwise the tool retracts, rapids over F, rapids down to 1 above the higher of F plus
        // z_off and clear_z, then plunges at the plunge feed.
        cam_op_retract(tp, cut);
        cam_tp_rapid(tp, F[0], F[1], NAN);
        cam_tp_rapid(tp, NAN, NAN, fmax(F[2] + z_off, clear_z) + 1);
        cam_tp_feed(tp, NAN, NAN, F[2] + z_off, cut->plunge);
    }
    // The replay starts from the first stored answer.
    if (ahead) ahead->next = 0;
    runs_along(tp, ahead, cut, dc, c, f, line, z_off, closed);
}

namespace {
struct runs_ahead_work_t {
    const cam_dc_t *dc;
    const cam_cutter_t *c;
    const cam_finish_t *f;
    const cam_line3_t *const *lines;
    const uint8_t *closed;
    cam_run_ahead_t *out;
    const int32_t *order;   // longest runs first; null: as they come
};
}   // namespace

// Computes the stored checks for runs begin..end of the given order. The checks do not depend on
// z_off, so 0 serves. Runs under two points keep the zeroed entry.
static void runs_ahead_body(void *ctx, int32_t begin, int32_t end)
{
    const runs_ahead_work_t *w = (const runs_ahead_work_t *)ctx;
    for (int32_t k = begin; k < end; k++) {
        int32_t i = w->order ? w->order[k] : k;
        if (w->lines[i]->count >= 2)
            runs_along(nullptr, &w->out[i], nullptr, w->dc, w->c, w->f, w->lines[i], 0, w->closed[i] != 0);
    }
}

void runs_ahead(const cam_dc_t *dc, const cam_cutter_t *c, const cam_finish_t *f, const cam_line3_t *const *lines,
                const uint8_t *closed, int32_t count, cam_run_ahead_t *out)
{
    // Every entry is reset first, so skipped runs hold no answers. Each worker writes only its own
    // out[i]. The buffers are released with runs_ahead_free.
    for (int32_t i = 0; i < count; i++) out[i] = cam_run_ahead_t{};
    // Longest first, so that no long run is left to start last while the other threads wait.
    std::vector<int32_t> order;
    try {
        order.resize((size_t)count);
        for (int32_t i = 0; i < count; i++) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](int32_t a, int32_t b) { return lines[a]->count > lines[b]->count; });
    } catch (...) {
        // If the order cannot be allocated, the runs are taken as they come.
        order.clear();
    }
    runs_ahead_work_t w = {dc, c, f, lines, closed, out, order.empty() ? nullptr : order.data()};
    cam_par_for_shared(count, 1, 1, runs_ahead_body, &w);
}

void runs_ahead_free(cam_run_ahead_t *a, int32_t count)
{
    for (int32_t i = 0; a && i < count; i++) free(a[i].clear);
}
