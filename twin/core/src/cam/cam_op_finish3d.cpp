// 3D finishing: the feature's strategy and figures checked together, semi-finishes over areas
// before the finish, and the driver - the cutter grown by an allowance, the height grid and rest
// mask, the strategy kernels, ridge rounds that add passes halfway between where the ridges stand
// too high, and the runs written as moves.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cam/cam_envelope.h"
#include "cam/cam_gen_int.h"
#include "cam/cam_ops.h"
#include "cam/cam_parfor.h"
#include "cam/cam_rest_pencil.h"
#include "cam/cam_runs.h"
#include "cam/cam_steep.h"
#include "foundation/json.h"

namespace {
// What the driver holds while it works; freed in one place.
struct fin_work_t {
    cam_grid_t grid = {};
    // more_p and more_w hold one ridge round's extra passes and waterlines until they are moved
    // into passes and water.
    cam_lines3_t passes = {}, water = {}, more_p = {}, more_w = {};
    // mask and rest_z are malloc'd by fin_rest, one byte and one float per fine-grid node, and
    // released with free here.
    uint8_t *mask = nullptr;
    float *rest_z = nullptr;
    cam_steep_maps_t maps = {};
    ~fin_work_t()
    {
        cam_steep_maps_free(&maps);
        cam_grid_free(&grid);
        cam_lines3_free(&passes), cam_lines3_free(&water), cam_lines3_free(&more_p), cam_lines3_free(&more_w);
        free(mask), free(rest_z);
    }
};
}   // namespace

static const char *fin_s(int n, const char *one, const char *many)
{
    return n == 1 ? one : many;
}

static bool fin_cancelled(const cam_finish_t *f)
{
    // A null cancel pointer means never cancelled. It is polled once per ridge round.
    return f->cancel && f->cancel->load(std::memory_order_relaxed) != 0;
}

// The rest model on the fine grid: the rest cutter's envelope over coarse grids, spread back by
// nearest node.
static bool fin_rest(const cam_dc_t *dc, const cam_finish_t *f, const cam_grid_t *g, double e, fin_work_t *w)
{
    const cam_cutter_t *rc = f->rest;
    // Coarse step k, in fine cells, keeps the rest cutter's radius within about 64 coarse cells.
    // Example: radius 3, e = 0.02 gives 3 / 0.02 / 64 = 2.34, so k = 3 and the coarse cell is
    // 0.06.
    double kk = ceil(rc->radius / e / 64 - 1e-9);
    int32_t k = kk < 1 ? 1 : (int32_t)kk;
    int32_t cx = (g->nx - 1) / k + 1, cy = (g->ny - 1) / k + 1;
    cam_grid_t prev, surf;
    cam_cutter_t probe;
    char why[300];
    // A 0.002 flat probe drops onto the surface itself; prev is what the rest cutter reaches.
    if (!cam_cutter(&probe, CAM_CUT_FLAT, why, sizeof why, 0.002, 0, 0)) return false;
    if (!cam_grid_drop_with(&prev, dc, rc, f->rings, f->nrings, cx, g->x0, g->y0, k * e, f->floor, cy, why, sizeof why))
        return false;
    if (!cam_grid_drop(&surf, dc, &probe, cx, cy, why, g->x0, g->y0, k * e, f->floor, sizeof why)) {
        cam_grid_free(&prev);
        return false;
    }
    uint8_t *mask = nullptr;
    float *env = nullptr;
    // The stepover is passed in coarse cells plus one.
    int ok = cam_rest_mask(&prev, rc, &surf, (int32_t)(f->stepover / (k * e)) + 1, &mask, &env, f->ridge);
    cam_grid_free(&prev), cam_grid_free(&surf);
    if (!ok) return false;
    int64_t n = (int64_t)g->nx * g->ny;
    // If either allocation fails, false is returned; whichever array did get allocated is freed
    // later by fin_work_t.
    w->mask = (uint8_t *)malloc((size_t)n);
    w->rest_z = (float *)malloc(sizeof(float) * (size_t)n);
    if (w->mask && w->rest_z)
        for (int32_t iy = 0; iy < g->ny; iy++)
            for (int32_t ix = 0; ix < g->nx; ix++) {
                // Nearest coarse node, clamped to the last one. Example: ix = 4, k = 3 gives
                // floor(1.83) = 1.
                int32_t qx = (int32_t)fmin(floor((double)ix / k + 0.5), cx - 1), qy = (int32_t)fmin(floor((double)iy / k + 0.5), cy - 1);
                int64_t at = (int64_t)iy * g->nx + ix, from = (int64_t)qy * cx + qx;
                w->mask[at] = mask[from], w->rest_z[at] = env[from];
            }
    free(mask), free(env);
    return w->mask && w->rest_z;
}

int cam_op_finish3d(cam_tp_t *tp, const cam_cut_t *cut, const cam_dc_t *dc, const cam_cutter_t *c0,
                    const cam_finish_t *f0, const char *label, cam_op_info_t *info, char *err, size_t err_size)
{
    // info is zeroed first, so it is defined even on early failure.
    memset(info, 0, sizeof *info);
    cam_finish_t f = *f0;
    double a = f.allowance;
    cam_cutter_t c = *c0;
    cam_ring_t rings[8];
    char why[300];
    if (a > 0) {
        // Up to 5 mm is allowed here because semi-finish allowances reach 5, while op_finish3d
        // limits the finish's own allowance to 2.
        if (f.strategy == 3 || f.rest || c0->kind == CAM_CUT_V || a > 5) {
            snprintf(err, err_size,
                     "finish3d: an allowance (%s mm) is for parallel, waterline or steep_shallow with an end mill - "
                     "not pencil, rest or a V-bit; 5 mm at most",
                     gen_g(a).s);
            return 0;
        }
        // The grown tool keeps a ball a ball; any other kind becomes a bull whose corner grows by
        // a. Example: a 6 mm tool with corner 0 and a = 0.15 becomes a 6.3 mm bull with a 0.15
        // corner.
        double R = c0->radius + a;
        bool ok = c0->kind == CAM_CUT_BALL ? cam_cutter(&c, CAM_CUT_BALL, why, sizeof why, 2 * R, 0, 0)
                                           : cam_cutter(&c, CAM_CUT_BULL, why, sizeof why, 2 * R, c0->corner + a, 0);
        if (!ok) {
            snprintf(err, err_size, "finish3d: %s", why);
            return 0;
        }
        // At most 8 rings are copied into the local array; each radius grows by a and each z is
        // kept.
        f.nrings = f0->nrings < 8 ? f0->nrings : 8;
        for (int i = 0; i < f.nrings; i++) rings[i] = {f0->rings[i].radius + a, f0->rings[i].z};
        f.rings = rings;
        f.floor -= a;
    }
    double R = c.radius;
    // The waterline step falls back to the stepover when no z_step is set.
    double wl = f.z_step > 0 ? f.z_step : f.stepover;
    // The default cell is R / 10, clamped to 0.02..0.1. Example: R = 3 gives 0.1, and R = 0.5
    // gives 0.05.
    double e = f.cell > 0 ? f.cell : fmin(fmax(R / 10, 0.02), 0.1);
    // Ridge rounds need a positive scallop and a ball or bull cutter, and never run for pencil.
    bool ridge = f.scallop > 0 && (c.kind == CAM_CUT_BALL || c.kind == CAM_CUT_BULL) && f.strategy != 3;
    fin_work_t w;
    int rounds = 0, added = 0;
    bool still = false;
    if (f.strategy == 3) {
        if (!cam_pencil(dc, &c, &f, &w.passes, err, err_size, e, 20)) return 0;
        cam_tp_comment(tp, "%s: pencil - %d %s along the creases a %s mm ball just reaches into", label, w.passes.count,
                       fin_s(w.passes.count, "run", "runs"), gen_g(2 * R).s);
    } else {
        // Margin m is the larger of the rest and finish radii plus one cell, so a cutter centred
        // on the area's edge still finds grid nodes under it.
        double m = fmax(f.rest ? f.rest->radius : 0, R) + e;
        // Node counts per axis. Example: an area 20 wide with m = 3.1 and e = 0.1 gives ceil(26.2
        // / 0.1) + 1 = 263. The cap test is written as !(<=) so NaN also fails.
        double fx = ceil((f.area[2] - f.area[0] + 2 * m) / e) + 1, fy = ceil((f.area[3] - f.area[1] + 2 * m) / e) + 1;
        if (!(fx <= 10000000 && fy <= 10000000)) {
            snprintf(err, err_size, "finish3d: the area is too large for a grid of %s mm", gen_g(e).s);
            return 0;
        }
        double gx0 = f.area[0] - m, gy0 = f.area[1] - m;
        bool grid = false;
        // Parallel without a rest cutter makes its passes directly and needs the grid only for
        // ridge checks.
        if (f.strategy == 0 && !f.rest) {
            if (!cam_parallel(dc, &c, &f, &w.passes, err, err_size)) return 0;
            grid = ridge;
        } else {
            grid = true;
        }
        if (grid && !cam_grid_drop_with(&w.grid, dc, &c, f.rings, f.nrings, (int32_t)fx, gx0, gy0, e, f.floor,
                                        (int32_t)fy, err, err_size))
            return 0;
        if (!(f.strategy == 0 && !f.rest)) {
            if (f.rest && !fin_rest(dc, &f, &w.grid, e, &w)) {
                snprintf(err, err_size, "rest: out of memory");
                return 0;
            }
            // Waterline passes -1, steep_shallow passes the given angle, and any other strategy
            // passes 89.999.
            double steep = f.strategy == 1 ? -1 : f.strategy == 2 ? f.steep_angle : 89.999;
            if (!cam_steep_shallow_kept(dc, &c, &w.grid, &f, w.mask, w.rest_z, steep, wl, f.z_bottom, f.z_top, f.ridge,
                                        &w.passes, &w.water, ridge ? &w.maps : nullptr, err, err_size))
                return 0;
            // Waterline keeps only the waterline runs.
            if (f.strategy == 1) cam_lines3_free(&w.passes), w.passes = cam_lines3_t{};
        }
        cam_tp_comment(tp, "%s: %d waterline %s %s mm apart, then %d %s %s mm apart%s", label, w.water.count,
                       fin_s(w.water.count, "run", "runs"), gen_g(wl).s, w.passes.count,
                       fin_s(w.passes.count, "pass", "passes"), gen_g(f.stepover).s,
                       f.rest ? " - where the cutter before left material (rest)" : "");
        if (ridge) {
            const cam_grid_t *g = &w.grid;
            int64_t n = (int64_t)g->nx * g->ny;
            // k is the cutter radius in whole cells. table[i] holds the cutter's height at sqrt(i)
            // cells, capped at R. Example: R = 1, e = 0.1 gives k = 10 and 101 entries, and i = 50
            // means 0.707 mm.
            int32_t k = (int32_t)floor(R / e + 1e-9);
            std::vector<float> table, best, left;
            std::vector<uint8_t> mask, high;
            std::vector<int32_t> live;   // two a row
            cam_cutter_t probe;
            if (!cam_cutter(&probe, CAM_CUT_FLAT, why, sizeof why, 0.002, 0, 0)) return 0;
            try {
                // Any allocation failure is caught and reported as out of memory.
                table.resize((size_t)k * k + 1), best.assign((size_t)n, INFINITY), left.assign((size_t)n, INFINITY);
                mask.assign((size_t)n, 0), high.assign((size_t)n, 0), live.resize(2 * (size_t)g->ny);
            } catch (...) {
                snprintf(err, err_size, "finish3d: out of memory");
                return 0;
            }
            for (int32_t i = 0; i <= k * k; i++) table[i] = (float)cam_cutter_h(&c, fmin(sqrt((double)i) * e, R));
            cam_low_ctx_t low = {g, table.data(), k, 0, g->nx - 1, 0, g->ny - 1, best.data()};
            cam_par_for_shared(g->ny, 2, 2, low_rows, &low);
            // Node range of the area, clamped to the grid; the 1e-9 slack keeps an edge lying on a
            // node inside.
            int32_t c0x = (int32_t)fmax(ceil((f.area[0] - gx0) / e - 1e-9), 0);
            int32_t c1x = (int32_t)fmin(floor((f.area[2] - gx0) / e + 1e-9), g->nx - 1);
            int32_t r0y = (int32_t)fmax(ceil((f.area[1] - gy0) / e - 1e-9), 0);
            int32_t r1y = (int32_t)fmin(floor((f.area[3] - gy0) / e + 1e-9), g->ny - 1);
            // Only the area's nodes are ever read.
            for (int32_t iy = 0; iy < g->ny; iy++) {
                bool in = iy >= r0y && iy <= r1y;
                // Rows outside the area get the empty range 1..0.
                live[2 * (size_t)iy] = in ? c0x : 1, live[2 * (size_t)iy + 1] = in ? c1x : 0;
            }
            cam_env_ctx_t env = {g, &c, left.data(), (const int32_t(*)[2])live.data()};
            // What the existing waterlines and passes leave is written into left, only within
            // live's ranges.
            env_lines(&env, &w.passes);
            env_lines(&env, &w.water);
            // What the passes leave is known first: where they already come within the ridge of
            // the face, the best the tool can do there does not matter.
            cam_surf_ctx_t surf = {dc, &c, &probe, &f, g, c0x, c1x, r0y, best.data(), left.data(), w.rest_z,
                                   f.scallop + f.tolerance};
            cam_par_for_shared(r1y - r0y + 1, 2, 2, surf_rows, &surf);
            // dil is the cutter radius in cells; each high node grows by this much into the mask.
            int32_t dil = (int32_t)(R / e);
            // The area's nodes where the passes so far leave more than the scallop and the
            // tolerance over the best the tool can do: marked in high, with their height range.
            double zlo = INFINITY, zhi = -INFINITY;
            auto count_high = [&]() {
                int64_t counted = 0;
                zlo = INFINITY, zhi = -INFINITY;
                std::fill(high.begin(), high.end(), 0);
                for (int32_t iy = r0y; iy <= r1y; iy++)
                    for (int32_t ix = c0x; ix <= c1x; ix++) {
                        int64_t at = (int64_t)iy * g->nx + ix;
                        double lv = left[at], bv = best[at];
                        if (w.rest_z) lv = fmin(lv, w.rest_z[at]);
                        // A node counts only when both values are finite and left exceeds best by
                        // more than scallop + tolerance. Example: left 0.035, best 0.02, scallop
                        // 0.01, tolerance 0.01 gives a difference of 0.015, which is not more than
                        // 0.02, so the node does not count.
                        if (!std::isfinite(lv) || !std::isfinite(bv) || !(lv - bv > f.scallop + f.tolerance)) continue;
                        high[at] = 1, counted++;
                        zlo = fmin(zlo, bv), zhi = fmax(zhi, bv);
                    }
                return counted;
            };
            bool last_added = false;
            // At most three rounds, each halving the step, with s = wl / 2^round. Example: wl =
            // 0.4 gives levels 0.4 apart offset by 0.2 in round 1, then 0.2 apart offset by 0.1 in
            // round 2.
            for (int round = 1; round <= 3; round++) {
                if (fin_cancelled(&f)) {
                    snprintf(err, err_size, "cancelled");
                    return 0;
                }
                int64_t counted = count_high();
                std::fill(mask.begin(), mask.end(), 0);
                still = counted > 0;
                last_added = false;
                if (!counted) break;
                // Only nodes counted now, or not yet passed over, can count in a later round (what
                // the passes leave only falls): the others are set so that they never count and
                // the envelope passes them over.
                for (int32_t iy = 0; iy < g->ny; iy++) {
                    int32_t lo = g->nx, hi = -1;
                    for (int32_t ix = 0; ix < g->nx; ix++) {
                        int64_t at = (int64_t)iy * g->nx + ix;
                        bool inside = iy >= r0y && iy <= r1y && ix >= c0x && ix <= c1x;
                        double lv = w.rest_z ? fmin(left[at], w.rest_z[at]) : left[at];
                        if (inside && (high[at] || (lv == INFINITY && std::isfinite(best[at])))) {
                            lo = std::min(lo, ix), hi = ix;
                            continue;
                        }
                        // -INFINITY makes lv - bv > threshold fail for good.
                        left[at] = -INFINITY;
                    }
                    // Each row's live range shrinks to its first and last kept node; a row with
                    // none gets nx..-1.
                    live[2 * (size_t)iy] = lo, live[2 * (size_t)iy + 1] = hi;
                }
                for (int32_t iy = 0; iy < g->ny; iy++)
                    for (int32_t ix = 0; ix < g->nx; ix++) {
                        if (!high[(size_t)iy * g->nx + ix]) continue;
                        // Each high node marks a square of side 2 dil + 1 cells in mask, clamped
                        // to the grid.
                        for (int32_t j = std::max(iy - dil, 0); j <= std::min(iy + dil, g->ny - 1); j++)
                            memset(&mask[(size_t)j * g->nx + std::max(ix - dil, 0)], 1,
                                   (size_t)(std::min(ix + dil, g->nx - 1) - std::max(ix - dil, 0) + 1));
                    }
                cam_finish_t fr = f;
                fr.level = round;
                double s = wl / (1 << round);
                double steep = f.strategy == 1 ? -1 : f.strategy == 2 ? f.steep_angle : 89.999;
                // Levels halfway between the ones before, from the highest counted cell down.
                double z_high = f.z_top - s;
                // z_high drops in steps of 2s to the lowest level of the series z_top - s - 2s j
                // that is still at or above zhi. Example: z_top = 0, s = 0.1, zhi = -0.75 gives
                // floor(0.65 / 0.2) = 3, so z_high = -0.7.
                if (zhi < z_high) z_high -= 2 * s * floor((z_high - zhi) / (2 * s));
                if (!cam_steep_shallow_kept(dc, &c, g, &fr, mask.data(), w.rest_z, steep, 2 * s, zlo - s, z_high,
                                            f.ridge, &w.more_p, &w.more_w, &w.maps, err, err_size))
                    return 0;
                if (f.strategy == 1) cam_lines3_free(&w.more_p), w.more_p = cam_lines3_t{};
                int got = w.more_p.count + w.more_w.count;
                rounds = round;
                // A round that adds nothing ends the loop; rounds still records it.
                if (!got) break;
                added += got;
                last_added = true;
                // New runs lower left before they are merged, so the next round's count sees them.
                env_lines(&env, &w.more_p);
                env_lines(&env, &w.more_w);
                if (!runs_take(&w.passes, &w.more_p) || !runs_take(&w.water, &w.more_w)) {
                    snprintf(err, err_size, "finish3d: out of memory");
                    return 0;
                }
                cam_lines3_free(&w.more_p), cam_lines3_free(&w.more_w);
                w.more_p = cam_lines3_t{}, w.more_w = cam_lines3_t{};
            }
            // Runs added in the last round: whether places are still too high is seen afresh.
            if (last_added) still = count_high() > 0;
            // Runs are reordered only when rounds appended to them.
            if (added && (!runs_order(&w.passes) || !runs_order(&w.water))) {
                snprintf(err, err_size, "finish3d: out of memory");
                return 0;
            }
            if (rounds)
                cam_tp_comment(tp, "%s: ridges checked against %s mm - %d %s added halfway between in %d %s%s", label,
                               gen_g(f.scallop).s, added, fin_s(added, "run", "runs"), rounds,
                               fin_s(rounds, "round", "rounds"),
                               still ? " (a few places still higher: past the rounds)" : "");
        }
    }
    cam_tp_cuts(tp, 1, f.tolerance, f.tolerance);
    // The link distance given to run_ahead is twice the stepover plus 1.
    double link = 2 * f.stepover + 1;
    // Waterlines first, then passes; their level stretches checked ahead on the parallel loop
    // (without the room for that, each run checks its own).
    int32_t nruns = w.water.count + w.passes.count;
    std::vector<const cam_line3_t *> runs;
    std::vector<uint8_t> closed;
    std::vector<cam_run_ahead_t> ahead;
    // On allocation failure, the vectors are left empty, and an empty ahead makes each run check
    // its own levels.
    try {
        runs.resize((size_t)nruns), closed.resize((size_t)nruns), ahead.resize((size_t)nruns);
    } catch (...) {
        runs.clear(), closed.clear(), ahead.clear();
    }
    for (int32_t i = 0; i < nruns && !ahead.empty(); i++) {
        // Waterlines take indices 0..water.count - 1, and passes follow them.
        runs[i] = i < w.water.count ? &w.water.lines[i] : &w.passes.lines[i - w.water.count];
        closed[i] = closed_run(runs[i]->pts, runs[i]->count);
    }
    if (!ahead.empty()) runs_ahead(dc, &c, &f, runs.data(), closed.data(), nruns, ahead.data());
    for (int32_t i = 0; i < nruns; i++) {
        const cam_line3_t *l = i < w.water.count ? &w.water.lines[i] : &w.passes.lines[i - w.water.count];
        run_ahead(tp, cut, dc, &c, &f, l, link, f.top, a, closed_run(l->pts, l->count),
                  ahead.empty() ? nullptr : &ahead[i]);
    }
    if (!ahead.empty()) runs_ahead_free(ahead.data(), nruns);
    // rings carries the pass count and count_a the waterline count.
    info->rings = (uint32_t)w.passes.count;
    info->count_a = w.water.count;
    // The runs' points before they became moves: how much the fitting saved.
    for (int32_t i = 0; i < w.water.count; i++) info->steps += w.water.lines[i].count;
    for (int32_t i = 0; i < w.passes.count; i++) info->steps += w.passes.lines[i].count;
    cam_op_retract(tp, cut);
    // Failures while writing moves are only seen here, after all runs have been written.
    if (tp->failed) {
        snprintf(err, err_size, "finish3d: out of memory for the toolpath");
        return 0;
    }
    return 1;
}

// A rectangle [x0, y0, x1, y1] of finite numbers with x1 > x0 and y1 > y0.
static bool fin_rect(const json_node *n, double r[4])
{
    if (!n || n->kind != JSON_ARRAY || n->count != 4) return false;
    for (int i = 0; i < 4; i++) {
        r[i] = json_num(n->items[i], NAN);
        if (!std::isfinite(r[i])) return false;
    }
    // Strict comparisons reject zero-width or zero-height rectangles.
    return r[2] > r[0] && r[3] > r[1];
}

int op_finish3d(gen_state_t *g, gen_op_t *o, const gen_params_t *p)
{
    json_node *ft = o->feature;
    cam_cutter_t c;
    if (!cutter_of(g, o, &c)) return 0;
    // rho is the radius that forms the ridges between passes: a bull's corner, otherwise the
    // cutter radius.
    double D = 2 * c.radius, rho = c.kind == CAM_CUT_BULL ? c.corner : c.radius;
    bool corner = c.kind == CAM_CUT_BALL || c.kind == CAM_CUT_BULL;
    const char *name = json_str(json_get(ft, "strategy"), "steep_shallow");
    static const char *const names[] = {"parallel", "waterline", "steep_shallow", "pencil"};
    int strategy = -1;
    // An unknown name leaves strategy at -1, which the range check below rejects.
    for (int i = 0; i < 4; i++)
        if (!strcmp(name, names[i])) strategy = i;
    double scallop = json_num(json_get(ft, "scallop"), NAN);
    if (!std::isfinite(scallop)) scallop = 0.01;
    json_node *so = json_get(ft, "stepover");
    // A given stepover that is not a number becomes NaN and fails the range check. Otherwise ball
    // and bull cutters derive it from the scallop, and other cutters use a tenth of the diameter.
    double stepover = so ? json_num(so, NAN) : corner ? cam_step_for_scallop(rho, scallop) : 0.1 * D;
    double tol = json_num(json_get(ft, "tolerance"), 0.01), steep = json_num(json_get(ft, "steep_angle"), 45);
    double angle = json_num(json_get(ft, "angle"), 0);
    if (strategy < 0 || !(scallop > 0 && scallop <= 1) || !(stepover > 0.005 && stepover <= D) ||
        !(tol >= 0.001 && tol <= 0.1) || !(steep >= 5 && steep <= 85) || !(fabs(angle) <= 360)) {
        snprintf(o->err, o->err_size,
                 "finish3d: strategy %s (steep_shallow - the default -, parallel, waterline or pencil), scallop %s mm "
                 "(more than 0, 1 at most: the ridges left between passes, 0.01 if left out), stepover %s mm, "
                 "tolerance %s mm (0.001 to 0.1), steep_angle %s degrees (5 to 85), angle %s - e.g. {\"op\": "
                 "\"finish3d\", \"geometry\": \"relief\", \"scallop\": 0.01}",
                 name, gen_g(scallop).s, gen_g(stepover).s, gen_g(tol).s, gen_g(steep).s, gen_g(angle).s);
        return 0;
    }
    // A given stepover overrides the scallop with the ridge height rho - sqrt(rho^2 - (s / 2)^2).
    // Example: rho = 1, s = 0.4 gives 0.0202. Past s = 2 rho, the clamp gives scallop = rho.
    if (so) scallop = rho - sqrt(fmax(rho * rho - stepover * stepover / 4, 0));
    json_node *rest_from = json_get(ft, "rest_from");
    bool v_bit = c.kind == CAM_CUT_V;
    double allowance = json_num(json_get(ft, "allowance"), 0);
    if (!(allowance >= 0 && allowance <= 2) || (allowance > 0 && (strategy == 3 || rest_from || v_bit))) {
        snprintf(o->err, o->err_size,
                 "finish3d: allowance %s mm - what a semi-finish leaves over the surface, 0 to 2, with an end mill in "
                 "parallel, waterline or steep_shallow (not pencil, rest_from or a V-bit) - e.g. {\"op\": "
                 "\"finish3d\", \"geometry\": \"relief\", \"allowance\": 0.15, \"tool\": 2} before the finish",
                 gen_g(allowance).s);
        return 0;
    }
    // Semi-finishes: their allowances, from the most down, and their areas.
    json_node *semi = json_get(ft, "semi");
    double semi_a[32], semi_r[4][4], semi_scallop = fmax(5 * scallop, 0.05);
    int na = 0, nr = 0;
    if (semi) {
        bool ok = semi->kind == JSON_OBJECT && strategy != 3 && !rest_from && !v_bit;
        json_node *al = ok ? json_get(semi, "allowances") : nullptr;
        ok = ok && al && al->kind == JSON_ARRAY && al->count >= 1 && al->count <= 32;
        for (size_t i = 0; ok && i < al->count; i++) {
            double v = json_num(al->items[i], NAN);
            // Allowances must exceed the finish's by more than 0.005, stay at or below 5, and fall
            // by more than 0.005 each; at most 32 fit semi_a.
            ok = std::isfinite(v) && v > allowance + 0.005 && v <= 5 && (i == 0 || v < semi_a[i - 1] - 0.005);
            semi_a[na++] = v;
        }
        json_node *one = ok ? json_get(semi, "area") : nullptr, *many = ok ? json_get(semi, "areas") : nullptr;
        // Exactly one of area and areas must be present.
        ok = ok && (!one != !many);
        if (ok && one) ok = fin_rect(one, semi_r[nr++]);
        if (ok && many) {
            ok = many->kind == JSON_ARRAY && many->count >= 1 && many->count <= 4;
            for (size_t i = 0; ok && i < many->count; i++) ok = fin_rect(many->items[i], semi_r[nr++]);
        }
        json_node *ss = ok ? json_get(semi, "scallop") : nullptr;
        if (ss) semi_scallop = json_num(ss, NAN), ok = semi_scallop > 0 && semi_scallop <= 1;
        if (!ok) {
            snprintf(o->err, o->err_size,
                     "finish3d: semi - semi-finishing passes before this finish, over an area alone: {\"allowances\": "
                     "what each leaves over the surface, 1 to %d of them from the most down, each over the finish's "
                     "own allowance and %s mm at most; \"area\": [x0, y0, x1, y1] - or \"areas\": up to %d of them; "
                     "\"scallop\": their ridges (5 times the finish's, 0.05 at least, if left out)}, with an end mill "
                     "in parallel, waterline or steep_shallow (not pencil, rest_from or a V-bit) - e.g. {\"op\": "
                     "\"finish3d\", \"geometry\": \"relief\", \"tool\": 3, \"semi\": {\"allowances\": [0.6, 0.3], "
                     "\"area\": [-10, -4, 10, 4]}}",
                     32, gen_g(5).s, 4);
            return 0;
        }
    }
    cam_cutter_t rest;
    if (strategy == 3 && (c.kind != CAM_CUT_BALL || rest_from)) {
        snprintf(o->err, o->err_size,
                 "finish3d: pencil wants a ball end mill (it rides in the creases), and no rest_from - e.g. {\"op\": "
                 "\"finish3d\", \"geometry\": \"part\", \"strategy\": \"pencil\", \"tool\": 2} with tool 2 \"ball 2 "
                 "n2 L15\"");
        return 0;
    }
    if (rest_from && !rest_cutter(p, o, &c, &rest)) return 0;
    cam_mesh_t mesh;
    cam_dc_t dc;
    char label[200];
    if (!mesh_of(g, o, p, &mesh, &dc, label)) return 0;
    int ok = 0;
    // do / while (false) lets each break skip to the frees below.
    do {
        // dc.box is min x, y, z then max x, y, z; this takes the XY extents.
        double mbox[4] = {dc.box[0], dc.box[1], dc.box[3], dc.box[4]}, area[4], clip[4];
        if (!area_of(g, o, p, mbox, area, clip)) break;
        // The floor is the blank's bottom if there is a blank, otherwise 1 below the mesh.
        double top = 0, floor_z = g->blank ? g->blank_bottom : dc.box[2] - 1;   // Z 0 is the blank's top
        double low = surface_low(&dc, area, stepover);
        if (!clear_over(o, g->cut.safe_z, top) || !reach_ok(o, top - low)) break;
        cam_ring_t rings[7];
        cam_finish_t f = {};
        f.angle = angle, f.stepover = stepover, f.spacing = fmin(fmax(c.radius / 5, 0.02), 0.2), f.tolerance = tol;
        memcpy(f.area, area, sizeof f.area);
        f.floor = fmax(floor_z, low);
        f.nrings = rings_of(g, p, rings), f.rings = rings;
        f.cancel = p->cancel;
        f.strategy = strategy, f.steep_angle = steep, f.z_step = stepover;
        // z_top sits just under the lower of the mesh's top and Z 0.
        f.z_top = fmin(dc.box[5], top) - 1e-6, f.z_bottom = fmax(dc.box[2], floor_z);
        f.rest = rest_from ? &rest : nullptr;
        f.ridge = fmax(scallop + tol, 0.02), f.top = top, f.scallop = scallop, f.allowance = allowance;
        g->leave_wall = g->leave_floor = allowance;
        cam_op_info_t info;
        ok = 1;
        // Semi-finishes run for each allowance from the largest, over each semi area clipped to
        // the finish area. An empty clip is skipped, and is an error only when no semi area
        // overlaps the finish area at all.
        for (int i = 0; i < na && ok; i++)
            for (int k = 0; k < nr && ok; k++) {
                const double *r = semi_r[k];
                double box[4] = {fmax(r[0], area[0]), fmax(r[1], area[1]), fmin(r[2], area[2]), fmin(r[3], area[3])};
                if (!(box[2] > box[0] && box[3] > box[1])) {
                    bool any = false;
                    for (int q = 0; q < nr; q++)
                        any = any || (fmin(semi_r[q][2], area[2]) > fmax(semi_r[q][0], area[0]) &&
                                      fmin(semi_r[q][3], area[3]) > fmax(semi_r[q][1], area[1]));
                    if (!any) {
                        snprintf(o->err, o->err_size,
                                 "finish3d: semi's area X%s..%s Y%s..%s is outside this finish's (X%s..%s Y%s..%s)",
                                 gen_g(r[0]).s, gen_g(r[2]).s, gen_g(r[1]).s, gen_g(r[3]).s, gen_g(area[0]).s,
                                 gen_g(area[2]).s, gen_g(area[1]).s, gen_g(area[3]).s);
                        ok = 0;
                    }
                    continue;
                }
                cam_finish_t sf = f;
                memcpy(sf.area, box, sizeof box);
                // Flat cutters step 0.3 D with scallop 0, so no ridge rounds; others take the semi
                // scallop's stepover, capped at D.
                double sstep = c.kind == CAM_CUT_FLAT ? 0.3 * D : fmin(cam_step_for_scallop(rho, semi_scallop), D);
                sf.stepover = sf.z_step = sstep;
                sf.ridge = fmax(semi_scallop + tol, 0.02);
                sf.scallop = c.kind == CAM_CUT_FLAT ? 0 : semi_scallop;
                sf.allowance = semi_a[i];
                char sl[300];
                snprintf(sl, sizeof sl, "%s - semi-finish %d of %d, %s mm left", label, i + 1, na,
                         gen_f(semi_a[i], 2).s);
                ok = cam_op_finish3d(&g->tp, &g->cut, &dc, &c, &sf, sl, &info, o->err, o->err_size);
            }
        // The finish runs only after every semi-finish succeeded.
        if (ok) ok = cam_op_finish3d(&g->tp, &g->cut, &dc, &c, &f, label, &info, o->err, o->err_size);
        cut_kind(g, strategy == 3 ? "pencil" : "finish3d", 'f', stepover, 0.3, g->cut.feed);
        area_box(g, area, 0);
        // wv is the most the finish itself may leave on the surface: the stepover for flat
        // waterline and 0 for other flat strategies, half the stepover times the slope for a
        // V-bit, and the scallop otherwise.
        double wv = c.kind == CAM_CUT_FLAT ? (strategy == 1 ? stepover : 0)
                    : v_bit                ? stepover / 2 * c.slope
                                           : scallop;
        double probe_tol = tol + wv + 0.02 + allowance;
        surface_probes(g, &dc, area, &c, rings, f.nrings, probe_tol, 0, top);
        // Only a successful finish that is neither rest nor pencil sets the surface state.
        if (ok && !rest_from && strategy != 3) surf_set(g, area, probe_tol);
    } while (false);
    cam_dc_free(&dc);
    cam_mesh_free(&mesh);
    return ok;
}
