// The rest mask: the previous tool's envelope over its tip grid against the current heights,
// spread a little along surfaces of a like height but not onto walls or other floors.
#include "cam/cam_rest_pencil.h"

#include <cmath>
#include <cstdlib>

#include "cam/cam_parfor.h"

namespace {
struct rp_env_t {
    const cam_grid_t *prev, *cur;
    const float *table;
    int32_t k;
    double margin;
    float *env;
    uint8_t *rest;
};
struct rp_spread_t {
    const cam_grid_t *cur;
    const uint8_t *rest;
    int32_t d;
    double reach;   // the height difference a mark may spread over
    uint8_t *mask;
};
}   // namespace

static void rp_env_rows(void *ctx, int32_t begin, int32_t end)
{
    const rp_env_t *e = (const rp_env_t *)ctx;
    int32_t nx = e->prev->nx, ny = e->prev->ny, k = e->k;
    for (int32_t iy = begin; iy < end; iy++)
        for (int32_t ix = 0; ix < nx; ix++) {
            float best = INFINITY;
            for (int32_t j = -k; j <= k; j++) {
                if (iy + j < 0 || iy + j >= ny) continue;
                for (int32_t i = -k; i <= k; i++) {
                    if (ix + i < 0 || ix + i >= nx || i * i + j * j > k * k) continue;
                    float v = e->prev->z[(int64_t)(iy + j) * nx + ix + i] + e->table[i * i + j * j];
                    if (v < best) best = v;
                }
            }
            int64_t at = (int64_t)iy * nx + ix;
            e->env[at] = best;
            e->rest[at] = best - e->cur->z[at] > e->margin;
        }
}

static void rp_spread_rows(void *ctx, int32_t begin, int32_t end)
{
    const rp_spread_t *s = (const rp_spread_t *)ctx;
    int32_t nx = s->cur->nx, ny = s->cur->ny, d = s->d;
    for (int32_t iy = begin; iy < end; iy++)
        for (int32_t ix = 0; ix < nx; ix++) {
            int64_t at = (int64_t)iy * nx + ix;
            float here = s->cur->z[at];
            uint8_t mark = 0;
            for (int32_t j = -d; j <= d && !mark; j++) {
                if (iy + j < 0 || iy + j >= ny) continue;
                for (int32_t i = -d; i <= d && !mark; i++) {
                    if (ix + i < 0 || ix + i >= nx || i * i + j * j > d * d) continue;
                    int64_t o = (int64_t)(iy + j) * nx + ix + i;
                    mark = s->rest[o] && fabs((double)s->cur->z[o] - here) <= s->reach;
                }
            }
            s->mask[at] = mark;
        }
}

int cam_rest_mask(const cam_grid_t *prev, const cam_cutter_t *prev_cutter, const cam_grid_t *cur, int32_t dilate,
                  uint8_t **mask, float **env, double margin)
{
    *mask = nullptr;
    if (env) *env = nullptr;
    if (prev->nx != cur->nx || prev->ny != cur->ny || !(prev->step > 0)) return 0;
    double R = prev_cutter->radius;
    int32_t k = (int32_t)fmin(floor(R / prev->step + 1e-9), 4096);
    int64_t n = (int64_t)prev->nx * prev->ny;
    float *table = (float *)malloc(sizeof(float) * (size_t)(k * k + 1));
    float *e = (float *)malloc(sizeof(float) * (size_t)n);
    uint8_t *rest = (uint8_t *)malloc((size_t)n);
    uint8_t *m = (uint8_t *)malloc((size_t)n);
    if (!table || !e || !rest || !m) {
        free(table), free(e), free(rest), free(m);
        return 0;
    }
    for (int32_t i = 0; i <= k * k; i++) table[i] = (float)cam_cutter_h(prev_cutter, fmin(R, sqrt((double)i) * prev->step));
    rp_env_t ec = {prev, cur, table, k, margin, e, rest};
    cam_par_for(prev->ny, 2, rp_env_rows, &ec);
    int32_t d = dilate < 0 ? 0 : dilate > 32 ? 32 : dilate;
    rp_spread_t sc = {cur, rest, d, 2.0 * d * cur->step, m};
    cam_par_for(cur->ny, 2, rp_spread_rows, &sc);
    free(table);
    free(rest);
    *mask = m;
    if (env) *env = e;
    else free(e);
    return 1;
}
