// Envelope and reach grids: the least height the tool's body reaches over each node, by the
// sweep over a tip grid, by the real surface where the tool can touch it, or along passes.
#include "cam/cam_envelope.h"

#include <algorithm>
#include <cmath>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "cam/cam_parfor.h"

// A node's value is the least of its neighbours' heights plus the profile at their distance, in
// any order: the rows are taken one neighbour offset at a time, each a run along the whole row.
void low_rows(void *ctx, int32_t begin, int32_t end)
{
    const cam_low_ctx_t *c = (const cam_low_ctx_t *)ctx;
    const cam_grid_t *g = c->grid;
    int32_t k = c->k, nx = g->nx;
    for (int32_t i = begin; i < end; i++) {
        float *__restrict out = &c->out[(int64_t)i * nx];
        for (int32_t j = 0; j < nx; j++) out[j] = INFINITY;
        int32_t r0 = i - k > c->row0 ? i - k : c->row0, r1 = i + k < c->row1 ? i + k : c->row1;
        for (int32_t r = r0; r <= r1; r++) {
            int32_t dr = r - i, w = 0;
            while ((w + 1) * (w + 1) + dr * dr <= k * k) w++;
            const float *__restrict zr = &g->z[(int64_t)r * nx];
            for (int32_t dq = -w; dq <= w; dq++) {
                float t = c->table[dr * dr + dq * dq];
                int32_t ja = c->col0 - dq > 0 ? c->col0 - dq : 0, jb = c->col1 - dq < nx - 1 ? c->col1 - dq : nx - 1;
                const float *__restrict src = zr + dq;
                int32_t j = ja;
#ifdef __SSE2__
                // minps keeps its second operand unless the first is less: the scalar rule below.
                __m128 tv = _mm_set1_ps(t);
                for (; j + 4 <= jb + 1; j += 4)
                    _mm_storeu_ps(out + j, _mm_min_ps(_mm_add_ps(_mm_loadu_ps(src + j), tv), _mm_loadu_ps(out + j)));
#endif
                for (; j <= jb; j++) {
                    float v = src[j] + t;
                    out[j] = v < out[j] ? v : out[j];
                }
            }
        }
    }
}

void surf_rows(void *ctx, int32_t begin, int32_t end)
{
    const cam_surf_ctx_t *s = (const cam_surf_ctx_t *)ctx;
    const cam_grid_t *g = s->grid;
    const cam_cutter_t *c = s->c;
    double R = c->radius, r = c->kind == CAM_CUT_BALL ? R : c->kind == CAM_CUT_BULL ? c->corner : 0;
    for (int32_t row = begin; row < end; row++) {
        int32_t iy = s->row0 + row;
        double y = g->y0 + iy * g->step;
        for (int32_t ix = s->col0; ix <= s->col1; ix++) {
            double x = g->x0 + ix * g->step;
            int32_t who = -1;
            double E = cam_dc_drop_who(s->dc, s->probe, x, y, -INFINITY, &who);
            if (who < 0 || !std::isfinite(E)) continue;
            int64_t node = (int64_t)iy * g->nx + ix;
            if (!(E < s->out[node])) continue;
            if (s->left) {
                double lv = s->left[node];
                if (s->rest) lv = fmin(lv, (double)s->rest[node]);
                if (!std::isfinite(lv) || !(lv - (double)(float)E > s->allowed)) continue;
            }
            const double *n = s->dc->tris[who].n;
            double F = hypot(n[0], n[1]);
            // The tool's axis for a contact at (x, y) on this face.
            double px = x + r * n[0], py = y + r * n[1];
            if (F > 1e-9) px += (R - r) * n[0] / F, py += (R - r) * n[1] / F;
            double H = E - r * (1 - n[2]);
            double z = s->f && s->f->nrings > 0
                           ? cam_dc_drop_with(s->dc, c, s->f->rings, s->f->nrings, nullptr, px, py, -INFINITY)
                           : cam_dc_drop(s->dc, c, px, py, -INFINITY);
            if (z <= H + 1e-4) s->out[node] = (float)E;
        }
    }
}

// A floor under the cutter's profile by squared distance: low[i] lies under h at every distance
// whose square is at least i * R * R / ENV_LOW (the profile never falls outward), with room for
// the rounding of the square roots. A node that even this floor leaves at or under its value is
// passed over without the exact height.
constexpr int32_t ENV_LOW = 1024;
namespace {
struct env_low_t {
    double scale;   // squared distance to table index
    double h[ENV_LOW + 1];
};
}   // namespace

static void env_low_fill(env_low_t *t, const cam_cutter_t *c)
{
    double R2 = c->radius * c->radius;
    t->scale = R2 > 0 ? ENV_LOW / R2 : 0;
    for (int i = 0; i <= ENV_LOW; i++) t->h[i] = cam_cutter_h(c, sqrt(i * (R2 / ENV_LOW))) - 1e-6;
}

static void env_node(const cam_env_ctx_t *e, const env_low_t *low, float *row, int32_t ix, double x, double dy, double z,
                     double reach2);

// Lowers the nodes within the cutter's radius of (x, y), in rows [row0, row1), to the tool's body
// over them.
static void env_sample(const cam_env_ctx_t *e, const env_low_t *low, double x, double y, double z, int32_t row0,
                       int32_t row1)
{
    const cam_grid_t *g = e->grid;
    double R = e->c->radius, s = g->step;
    double fx0 = ceil((x - R - g->x0) / s), fx1 = floor((x + R - g->x0) / s);
    double fy0 = ceil((y - R - g->y0) / s), fy1 = floor((y + R - g->y0) / s);
    int32_t ix0 = (int32_t)fmax(fx0, 0), ix1 = (int32_t)fmin(fx1, g->nx - 1);
    int32_t iy0 = (int32_t)fmax(fy0, row0), iy1 = (int32_t)fmin(fy1, row1 - 1);
    // A node already at or under the sample's own height stays; one clearly beyond R is not
    // reached (both judged with room for rounding, so that every node ends as it would anyway).
    double reach2 = R * R * (1 + 1e-9);
    for (int32_t iy = iy0; iy <= iy1; iy++) {
        double dy = g->y0 + iy * s - y, dy2 = dy * dy;
        if (dy2 > reach2) continue;
        // No node of the row is nearer than dy, so none gets less than the floor there; the
        // columns are those of the disc's chord, a node wider either side.
        double kr = floor(dy2 * low->scale * (1 - 1e-12));
        double row_low = fmax(z - 1e-9, z + low->h[kr < ENV_LOW ? (int32_t)kr : ENV_LOW]);
        double w = sqrt(reach2 - dy2);
        int32_t a = (int32_t)fmax(floor((x - w - g->x0) / s), ix0), b = (int32_t)fmin(ceil((x + w - g->x0) / s), ix1);
        if (e->live) a = std::max(a, e->live[iy][0]), b = std::min(b, e->live[iy][1]);
        float *row = &e->out[(int64_t)iy * g->nx];
        int32_t ix = a;
#ifdef __SSE2__
        // Four nodes at a time against the floor as a float: the greatest float not above it, so
        // that a node passes here exactly when it passes the test below.
        float lf = (float)row_low;
        if ((double)lf > row_low) lf = nextafterf(lf, -INFINITY);
        __m128 lv = _mm_set1_ps(lf);
        while (ix + 4 <= b + 1) {
            int over = _mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(row + ix), lv));
            if (!over) {
                ix += 4;
                continue;
            }
            for (int u = 0; u < 4; u++)
                if (over & (1 << u)) env_node(e, low, row, ix + u, x, dy, z, reach2);
            ix += 4;
        }
#endif
        for (; ix <= b; ix++)
            if ((double)row[ix] > row_low) env_node(e, low, row, ix, x, dy, z, reach2);
    }
}

// One node of a row that the floor does not already leave: lowered to the tool's body over it.
static void env_node(const cam_env_ctx_t *e, const env_low_t *low, float *row, int32_t ix, double x, double dy, double z,
                     double reach2)
{
    const cam_grid_t *g = e->grid;
    double R = e->c->radius, s = g->step;
    float *at = &row[ix];
    double dx = g->x0 + ix * s - x;
    double d2 = dx * dx + dy * dy;
    if (d2 > reach2) return;
    double k = floor(d2 * low->scale * (1 - 1e-12));
    if (z + low->h[k < ENV_LOW ? (int32_t)k : ENV_LOW] >= (double)*at) return;
    double d = hypot(dx, dy);
    if (d > R) return;
    float v = (float)(z + cam_cutter_h(e->c, d));
    if (v < *at) *at = v;
}

namespace {
struct env_band_t {
    const cam_env_ctx_t *ctx;
    const cam_lines3_t *lines;
    env_low_t low;
};
}   // namespace

// Every sample of every line, writing only the rows of this band: each node takes the least of
// what reaches it, whichever band and order it comes in.
static void env_rows(void *arg, int32_t row0, int32_t row1)
{
    const env_band_t *b = (const env_band_t *)arg;
    const cam_env_ctx_t *ctx = b->ctx;
    const cam_grid_t *g = ctx->grid;
    double half = 0.5 * g->step, R = ctx->c->radius;
    double ylo = g->y0 + (row0 - 1) * g->step - R, yhi = g->y0 + row1 * g->step + R;
    // With live columns, only samples within reach of this band's live nodes can change anything.
    double xlo = -INFINITY, xhi = INFINITY;
    if (ctx->live) {
        int32_t lo = g->nx, hi = -1;
        for (int32_t r = row0; r < row1; r++)
            if (ctx->live[r][0] <= ctx->live[r][1]) lo = std::min(lo, ctx->live[r][0]), hi = std::max(hi, ctx->live[r][1]);
        if (hi < 0) return;
        xlo = g->x0 + (lo - 1) * g->step - R, xhi = g->x0 + (hi + 1) * g->step + R;
    }
    // Every sixteenth sample of every line first, then those halfway between, and so on: each node
    // takes the least of the same samples, but comes near it early, so that the floor passes over
    // most of the later ones.
    static const int32_t first[5] = {0, 8, 4, 2, 1}, stride[5] = {16, 16, 8, 4, 2};
    int32_t nl = b->lines->count;
    for (int level = 0; level < 5; level++)
        for (int pass = 0; pass < 5; pass++)   // the lines in the same way
            for (int32_t l = first[pass]; l < nl; l += stride[pass]) {
                const cam_line3_t &line = b->lines->lines[l];
                for (int32_t i = 0; i < line.count; i++) {
                    const double *a = line.pts[i];
                    if (i + 1 == line.count) {
                        if (level == 0 && a[0] >= xlo && a[0] <= xhi) env_sample(ctx, &b->low, a[0], a[1], a[2], row0, row1);
                        break;
                    }
                    const double *p = line.pts[i + 1];
                    if (fmax(a[1], p[1]) < ylo || fmin(a[1], p[1]) > yhi) continue;
                    if (fmax(a[0], p[0]) < xlo || fmin(a[0], p[0]) > xhi) continue;
                    double len = hypot(p[0] - a[0], p[1] - a[1]);
                    double pieces = ceil(len / half - 1e-9);
                    int32_t n = pieces < 1 ? 1 : pieces > 1e7 ? 10000000 : (int32_t)pieces;
                    // The segment's far end is the next segment's first sample.
                    for (int32_t k = first[level]; k < n; k += stride[level]) {
                        double t = (double)k / n;
                        env_sample(ctx, &b->low, a[0] + t * (p[0] - a[0]), a[1] + t * (p[1] - a[1]), a[2] + t * (p[2] - a[2]),
                                   row0, row1);
                    }
                }
            }
}

void env_lines(const cam_env_ctx_t *ctx, const cam_lines3_t *lines)
{
    env_band_t b = {ctx, lines, {}};
    env_low_fill(&b.low, ctx->c);
    cam_par_for_shared(ctx->grid->ny, 32, 16, env_rows, &b);
}
