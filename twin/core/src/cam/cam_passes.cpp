// Parallel passes: the line layout, one line's sampling (refined where the surface bends,
// thinned to straight pieces, gaps checked), all lines through the parallel loop.
#include "cam/cam_passes.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_parfor.h"
#include "cam/cam_gen_int.h"
#include "foundation/cam_math.h"

// Frees each line's points and then the array, then zeroes the set, so a later free finds count 0
// and frees only null.
void cam_lines3_free(cam_lines3_t *set)
{
    for (int32_t i = 0; i < set->count; i++) free(set->lines[i].pts);
    free(set->lines);
    *set = {};
}

// Capacity doubles from 64; when realloc fails the line keeps its old points and count, and the
// point is not added.
int cam_line3_add(cam_line3_t *line, double x, double y, double z)
{
    if (line->count == line->cap) {
        int32_t cap = line->cap ? 2 * line->cap : 64;
        double(*grown)[3] = (double(*)[3])realloc(line->pts, (size_t)cap * sizeof *grown);
        if (!grown) return 0;
        line->pts = grown, line->cap = cap;
    }
    double *p = line->pts[line->count++];
    p[0] = x, p[1] = y, p[2] = z;
    return 1;
}

// Half the step w and the cusp height h satisfy w² = R² − (R − h)² = (2R − h)h. For example, R = 3
// and h = 0.01 give 2·√(5.99·0.01) ≈ 0.49 mm. Non-positive or NaN inputs give 0, and h of at least
// R gives the full diameter.
double cam_step_for_scallop(double R, double h)
{
    if (!(h > 0) || !(R > 0)) return 0;
    if (h >= R) return 2 * R;
    return 2 * sqrt((2 * R - h) * h);
}

// ---- layout ------------------------------------------------------------------------------------

// Narrows [lo, hi] to where v + u * d lies in [a, b]; false when the line misses the slab.
static bool pass_slab(double v, double d, double a, double b, double *lo, double *hi)
{
    // A component near zero means the line runs parallel to the slab: it lies inside for every u
    // or misses it, and lo and hi are left alone.
    if (fabs(d) < 1e-12) return v >= a && v <= b;
    // These are the parameters where the line crosses the two faces; a negative d reverses their
    // order, hence the swap.
    double u0 = (a - v) / d, u1 = (b - v) / d;
    if (u0 > u1) {
        double t = u0;
        u0 = u1, u1 = t;
    }
    *lo = fmax(*lo, u0), *hi = fmin(*hi, u1);
    return true;
}

// Each corner is projected onto the normal of the pass direction as t = c·y − s·x. Lines are
// spread over [tmin, tmax], each starting at origin (−t·s, t·c) and running along (c, s), then
// clipped to the area's x and y slabs.
double (*cam_pass_lines(const cam_finish_t *f, int32_t *count, char *err, size_t err_size))[4]
{
    *count = 0;
    if (err_size) err[0] = 0;
    const double *a = f->area;
    if (!(f->stepover > 0) || !(a[2] > a[0]) || !(a[3] > a[1])) {
        snprintf(err, err_size, "parallel: a stepover more than 0, and an area");
        return nullptr;
    }
    double s, c;
    cam_sincos(&s, &c, f->angle * M_PI / 180);
    double tmin = INFINITY, tmax = -INFINITY;
    for (int k = 0; k < 4; k++) {
        double t = c * a[k & 1 ? 3 : 1] - s * a[k & 2 ? 2 : 0];
        tmin = fmin(tmin, t), tmax = fmax(tmax, t);
    }
    // The pass count is ceil(width / stepover) + 1, where the 1e-9 keeps an exact multiple from
    // gaining a pass: width 10 and stepover 2.5 give 5 passes. The 1e9 cap keeps the cast in
    // range.
    double passes_d = fmin(ceil((tmax - tmin) / f->stepover - 1e-9) + 1, 1e9);
    int32_t passes = (int32_t)passes_d;
    // Level k puts 2^(k−1) lines into each gap between neighbouring passes. Level 0 uses the
    // passes themselves.
    int64_t per_gap = f->level >= 1 && f->level <= 11 ? (int64_t)1 << (f->level - 1) : 1;
    int64_t lines = f->level >= 1 ? (int64_t)(passes - 1) * per_gap : passes;
    if (passes > 100000 || lines > 100000 || f->level > 11) {
        snprintf(err, err_size, "parallel: %d passes - the stepover %s mm is too small for the area", passes,
                 gen_g(f->stepover).s);
        return nullptr;
    }
    int32_t cap = 64, kept = 0;
    double(*out)[4] = (double(*)[4])malloc(cap * sizeof *out);
    for (int64_t i = 0; out && i < lines; i++) {
        // Line i lies in gap i / per_gap at fraction (2·(i % per_gap) + 1) / (2·per_gap), the
        // midpoints of per_gap equal parts. Level 1 gives 0.5 and level 2 gives 0.25 and 0.75, so
        // no level repeats a line of a lower level.
        double e = f->level >= 1 ? (double)(i / per_gap) + (2.0 * (double)(i % per_gap) + 1) / (2.0 * (double)per_gap)
                                 : (double)i;
        // A single pass sits midway across the area.
        double t = passes == 1 ? 0.5 * (tmin + tmax) : tmin + e * (tmax - tmin) / (passes - 1);
        double lo = -INFINITY, hi = INFINITY, ox = -t * s, oy = t * c;
        // A line that misses the area, or only touches it (hi not above lo), is skipped. It takes
        // no slot.
        if (!pass_slab(ox, c, a[0], a[2], &lo, &hi) || !pass_slab(oy, s, a[1], a[3], &lo, &hi) || !(hi > lo)) continue;
        if (kept == cap) {
            double(*grown)[4] = (double(*)[4])realloc(out, (size_t)cap * 2 * sizeof *out);
            if (!grown) {
                free(out);
                out = nullptr;
                break;
            }
            out = grown, cap *= 2;
        }
        // Direction alternates with the kept count, not with i, so skipped lines do not break the
        // zigzag.
        double u0 = kept % 2 ? hi : lo, u1 = kept % 2 ? lo : hi;
        double *seg = out[kept++];
        seg[0] = ox + u0 * c, seg[1] = oy + u0 * s, seg[2] = ox + u1 * c, seg[3] = oy + u1 * s;
    }
    // A null here comes from either the first malloc or a failed growth.
    if (!out) {
        snprintf(err, err_size, "parallel: out of memory");
        return nullptr;
    }
    // When no line meets the area, the result is null with err left as "". cam_parallel takes this
    // as success with no lines.
    if (!kept) {
        free(out);
        return nullptr;
    }
    *count = kept;
    return out;
}

// ---- one line ------------------------------------------------------------------------------------

namespace {
// The state of one line's sampling. The line is (x0, y0) + u·(dx, dy) for u in [0, 1], and samples
// are stored in increasing u.
struct pass_t {
    const cam_dc_t *dc;
    const cam_cutter_t *c;
    const cam_finish_t *f;
    double x0, y0, dx, dy;
    double (*s)[2];   // samples (u, z)
    int32_t n, cap;
    // Set when pass_push cannot grow s. cam_pass then stops sampling and returns 0.
    bool failed;
    // Heights already dropped on this line, by the exact point: the refinement, the thinned pieces'
    // checks and the finer checks come back to the same points. Open addressing; empty slots hold
    // a NaN x.
    double (*seen)[3];
    int32_t seen_n, seen_cap;
    int32_t near;   // the triangle under the last drop
};
}   // namespace

// The comparison is bitwise, so 0.0 and −0.0 count as different points.
static bool pass_same(const double *a, const double *b)
{
    return memcmp(a, b, 2 * sizeof(double)) == 0;
}

// The slot of (x, y), or the empty slot where it goes; points match bit for bit.
static int32_t pass_slot(const pass_t *p, double x, double y)
{
    double q[2] = {x, y};
    uint64_t a, b;
    memcpy(&a, &x, sizeof a), memcpy(&b, &y, sizeof b);
    // The mask works because seen_cap is always a power of two (1024, doubled). Probing ends
    // because pass_remember keeps the table at most half full, so an empty slot always exists.
    uint64_t h = (a ^ (b * 0x9e3779b97f4a7c15ull)) * 0xff51afd7ed558ccdull;
    uint32_t mask = (uint32_t)p->seen_cap - 1, i = (uint32_t)(h ^ (h >> 29)) & mask;
    while (!std::isnan(p->seen[i][0]) && !pass_same(p->seen[i], q)) i = (i + 1) & mask;
    return (int32_t)i;
}

// The table is grown and rehashed before an insert would push it past half full. When malloc
// fails, the old table stays and the point is not stored.
static void pass_remember(pass_t *p, double x, double y, double z)
{
    if (2 * (p->seen_n + 1) > p->seen_cap) {
        int32_t cap = p->seen_cap ? 2 * p->seen_cap : 1024;
        double(*old)[3] = p->seen;
        int32_t old_cap = p->seen_cap;
        double(*grown)[3] = (double(*)[3])malloc((size_t)cap * sizeof *grown);
        if (!grown) return;   // forgetting costs only a drop again
        // Every new slot is marked empty before rehashing, since pass_slot stops at a NaN x.
        for (int32_t i = 0; i < cap; i++) grown[i][0] = NAN;
        p->seen = grown, p->seen_cap = cap;
        for (int32_t i = 0; i < old_cap; i++)
            if (!std::isnan(old[i][0])) memcpy(p->seen[pass_slot(p, old[i][0], old[i][1])], old[i], sizeof old[i]);
        free(old);
    }
    int32_t i = pass_slot(p, x, y);
    // A new point raises the count, while a point already present only has its height overwritten.
    if (std::isnan(p->seen[i][0])) p->seen[i][0] = x, p->seen[i][1] = y, p->seen_n++;
    p->seen[i][2] = z;
}

// The drop uses the rings when some are given; either way it passes the floor and p->near by
// pointer.
static double pass_drop(pass_t *p, double x, double y)
{
    const cam_finish_t *f = p->f;
    if (f->nrings > 0 && f->rings)
        return cam_dc_drop_with_near(p->dc, p->c, f->rings, f->nrings, nullptr, x, y, f->floor, &p->near);
    return cam_dc_drop_near(p->dc, p->c, x, y, f->floor, &p->near);
}

// The height at parameter u on the line. NaN coordinates bypass the table, because a NaN x marks
// an empty slot and could never be found again.
static double pass_at(pass_t *p, double u)
{
    double x = p->x0 + u * p->dx, y = p->y0 + u * p->dy;
    if (std::isnan(x) || std::isnan(y)) return pass_drop(p, x, y);
    if (p->seen_cap) {
        int32_t i = pass_slot(p, x, y);
        if (!std::isnan(p->seen[i][0])) return p->seen[i][2];
    }
    double z = pass_drop(p, x, y);
    pass_remember(p, x, y, z);
    return z;
}

// Capacity doubles from 256. When growth fails, the sample is lost and failed is set.
static void pass_push(pass_t *p, double u, double z)
{
    if (p->n == p->cap) {
        int32_t cap = p->cap ? 2 * p->cap : 256;
        double(*grown)[2] = (double(*)[2])realloc(p->s, (size_t)cap * sizeof *grown);
        if (!grown) {
            p->failed = true;
            return;
        }
        p->s = grown, p->cap = cap;
    }
    p->s[p->n][0] = u, p->s[p->n][1] = z;
    p->n++;
}

// Drops at the given fraction of the interval and tests whether the result is within 0.002 mm of
// the straight chord, on either side.
static bool pass_near_chord(pass_t *p, double u1, double z1, double u2, double z2, double frac, double *z)
{
    double u = u1 + frac * (u2 - u1);
    *z = pass_at(p, u);
    return fabs(*z - (z1 + frac * (z2 - z1))) <= 0.002;
}

// Splits the interval where the surface leaves the chord, down to twelve halvings.
static void pass_refine(pass_t *p, double u1, double z1, double u2, double z2, int depth)
{
    double zm, zq;
    // An interval is flat after twelve halvings (1/4096 of a base step) or when the midpoint and
    // both quarter points lie near the chord. The midpoint is tested first, so zm is always set
    // when the interval is split.
    bool flat = depth > 11 || (pass_near_chord(p, u1, z1, u2, z2, 0.5, &zm) &&
                               pass_near_chord(p, u1, z1, u2, z2, 0.25, &zq) &&
                               pass_near_chord(p, u1, z1, u2, z2, 0.75, &zq));
    if (flat) {
        // Only the right end is pushed, because the left end is already the last sample. Samples
        // therefore stay in increasing u without repeats.
        pass_push(p, u2, z2);
        return;
    }
    double um = 0.5 * (u1 + u2);
    // The left half goes first so that samples are pushed in u order.
    pass_refine(p, u1, z1, um, zm, depth + 1);
    pass_refine(p, um, zm, u2, z2, depth + 1);
}

// Whether the straight piece from sample k to sample j stays within [-1e-9, tolerance] above
// every sample between.
static bool pass_piece_ok(const pass_t *p, int32_t k, int32_t j, double tol)
{
    // The piece's height is interpolated at each sample between. It may stand below a sample by no
    // more than 1e-9 and above it by no more than tol.
    const double *a = p->s[k], *b = p->s[j];
    for (int32_t m = k + 1; m < j; m++) {
        double z = a[1] + (b[1] - a[1]) * (p->s[m][0] - a[0]) / (b[0] - a[0]);
        if (z < p->s[m][1] - 1e-9 || z > p->s[m][1] + tol) return false;
    }
    return true;
}

// Indices of the samples kept as the ends of straight pieces, written over idx.
static int32_t pass_thin(const pass_t *p, int32_t *idx)
{
    // This is a greedy thinning. From k, the piece is extended while every longer piece still
    // passes, stopping at the first failure or 4000 samples. For example, samples 0 to 5 on a
    // straight slope keep {0, 5}. At most n indices are written.
    int32_t kept = 0, k = 0;
    idx[kept++] = 0;
    while (k < p->n - 1) {
        int32_t far = k + 1;
        for (int32_t j = k + 2; j < p->n && j - k <= 4000 && pass_piece_ok(p, k, j, p->f->tolerance); j++) far = j;
        idx[kept++] = far;
        k = far;
    }
    return kept;
}

// The probe between a and b that most breaks the piece, or false when none does.
static bool pass_gap(pass_t *p, const double *a, const double *b, double q, double *out)
{
    // The piece is divided into m parts of at most q in u; fewer than 2 parts leave no probe
    // inside. A probe above the chord by more than 0.002 is scored in units of 0.002, and one
    // below by more than tol in units of tol. The highest score wins.
    int64_t m = (int64_t)ceil((b[0] - a[0]) / q - 1e-9);
    if (m < 2) return false;
    double best = 0, tol = p->f->tolerance;
    for (int64_t j = 1; j < m; j++) {
        double frac = (double)j / (double)m, u = a[0] + (b[0] - a[0]) * frac;
        double chord = a[1] + (b[1] - a[1]) * frac, z = pass_at(p, u), score = 0;
        if (z - chord > 0.002) score = (z - chord) / 0.002;
        else if (chord - z > tol) score = (chord - z) / tol;
        if (score > best) best = score, out[0] = u, out[1] = z;
    }
    return best > 0;
}

static bool pass_emit(const pass_t *p, cam_line3_t *line, const double *s)
{
    return cam_line3_add(line, p->x0 + s[0] * p->dx, p->y0 + s[0] * p->dy, s[1]);
}

// Writes the kept samples with the points the gap check puts between them.
static bool pass_out(pass_t *p, const int32_t *idx, int32_t kept, cam_line3_t *line)
{
    // The quantity q is a quarter of the sample spacing in units of u, since u spans length L. For
    // example, L = 100 and spacing 0.5 give q = 0.00125, which is 0.125 mm.
    double L = sqrt(p->dx * p->dx + p->dy * p->dy), q = 0.25 * p->f->spacing / L;
    if (!pass_emit(p, line, p->s[idx[0]])) return false;
    for (int32_t i = 1; i < kept; i++) {
        const double *a = p->s[idx[i - 1]];
        // The piece's end is at the bottom of the stack. Each probe found lies between a and the
        // current top, so the top is nearest a, and at most 64 points are added per piece.
        // Emitting from the top down keeps u increasing.
        double stack[65][2];
        int32_t top = 0;
        stack[0][0] = p->s[idx[i]][0], stack[0][1] = p->s[idx[i]][1];
        while (top < 64 && pass_gap(p, a, stack[top], q, stack[top + 1])) top++;
        for (; top >= 0; top--)
            if (!pass_emit(p, line, stack[top])) return false;
    }
    return true;
}

int cam_pass(const cam_dc_t *dc, const cam_cutter_t *c, const cam_finish_t *f, cam_line3_t *line, double x0,
             double y0, double x1, double y1)
{
    // Fields are set in struct order; near starts at −1, meaning no triangle yet.
    pass_t p = {dc, c, f, x0, y0, x1 - x0, y1 - y0, nullptr, 0, 0, false, nullptr, 0, 0, -1};
    double L = sqrt(p.dx * p.dx + p.dy * p.dy);
    // The line gets n base intervals of at most spacing each, at least 1 and at most 1e8. For
    // example, L = 10 and spacing 3 give 4 intervals, stepping 0.25 in u.
    double nd = ceil(L / f->spacing - 1e-9);
    int32_t n = nd > 1 ? (nd < 1e8 ? (int32_t)nd : 100000000) : 1;
    double z = pass_at(&p, 0);
    pass_push(&p, 0, z);
    for (int32_t i = 1; i <= n && !p.failed; i++) {
        double u = (double)i / n, zi = pass_at(&p, u);
        // The last sample pushed is always the previous base point, because pass_refine ends each
        // interval by pushing its right end.
        pass_refine(&p, p.s[p.n - 1][0], p.s[p.n - 1][1], u, zi, 0);
    }
    // The index array holds n entries, since pass_thin keeps at most one per sample. A pass_out
    // failure may leave points already appended to line.
    int32_t *idx = p.failed ? nullptr : (int32_t *)malloc((size_t)p.n * sizeof(int32_t));
    bool ok = idx && pass_out(&p, idx, pass_thin(&p, idx), line);
    free(idx);
    free(p.s);
    free(p.seen);
    return ok;
}

// ---- all lines -----------------------------------------------------------------------------------

namespace {
// The inputs are shared by all threads. Line i and failed[i] are written only by the call that
// runs index i.
struct pass_all_t {
    const cam_dc_t *dc;
    const cam_cutter_t *c;
    const cam_finish_t *f;
    const double (*segs)[4];
    cam_line3_t *lines;
    uint8_t *failed;
};
}   // namespace

static void pass_lines_body(void *ctx, int32_t begin, int32_t end)
{
    pass_all_t *a = (pass_all_t *)ctx;
    for (int32_t i = begin; i < end; i++) {
        // After cancellation, remaining lines are skipped and left empty, and cam_parallel then
        // frees the whole set.
        if (a->f->cancel && a->f->cancel->load(std::memory_order_relaxed)) continue;
        const double *s = a->segs[i];
        if (!cam_pass(a->dc, a->c, a->f, &a->lines[i], s[0], s[1], s[2], s[3])) a->failed[i] = 1;
    }
}

int cam_parallel(const cam_dc_t *dc, const cam_cutter_t *c, const cam_finish_t *f, cam_lines3_t *out, char *err,
                 size_t err_size)
{
    *out = {};
    if (!(f->spacing > 0) || !(f->tolerance > 0)) {
        snprintf(err, err_size, "parallel: a sample spacing and a tolerance more than 0");
        return 0;
    }
    int32_t n = 0;
    double(*segs)[4] = cam_pass_lines(f, &n, err, err_size);
    // A null with err empty means no line meets the area: the result is success with out empty.
    // Otherwise the layout refused or ran out of memory.
    if (!segs) return err_size && err[0] ? 0 : 1;
    // calloc leaves every line zeroed, so lines skipped by cancellation can still be freed. Blocks
    // of one index share the work, because line costs differ.
    out->lines = (cam_line3_t *)calloc((size_t)n, sizeof(cam_line3_t));
    uint8_t *failed = (uint8_t *)calloc((size_t)n, 1);
    if (out->lines && failed) {
        out->count = out->cap = n;
        pass_all_t a = {dc, c, f, segs, out->lines, failed};
        cam_par_for_shared(n, 1, 1, pass_lines_body, &a);
    }
    // A line that ran out of memory counts the same as a failed allocation here.
    bool oom = !out->lines || !failed;
    for (int32_t i = 0; !oom && i < n; i++) oom = failed[i];
    free(segs);
    free(failed);
    // Cancellation is checked before memory failure, so a cancelled run always reports
    // "cancelled".
    if (f->cancel && f->cancel->load(std::memory_order_relaxed)) {
        cam_lines3_free(out);
        snprintf(err, err_size, "cancelled");
        return 0;
    }
    if (oom) {
        cam_lines3_free(out);
        snprintf(err, err_size, "parallel: out of memory");
        return 0;
    }
    return 1;
}
