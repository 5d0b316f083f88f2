// Inspection points and holes the operations leave, the areas each feature cut, and the points
// handed to the summary.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen_int.h"
#include "cam/cam_moves.h"
#include "cam/cam_region.h"

// probes and probe_feature grow together, doubling from 512. If either realloc fails, the point is
// dropped and probe_cap is left unchanged.
void probe_add(gen_state_t *g, char kind, double x, double y, double z, double tol)
{
    if (g->probe_count == g->probe_cap) {
        int32_t cap = g->probe_cap ? g->probe_cap * 2 : 512;
        gen_probe_t *p = (gen_probe_t *)realloc(g->probes, sizeof(gen_probe_t) * (size_t)cap);
        if (!p) return;
        g->probes = p;
        int32_t *f = (int32_t *)realloc(g->probe_feature, sizeof(int32_t) * (size_t)cap);
        if (!f) return;
        g->probe_feature = f;
        g->probe_cap = cap;
    }
    // z and tolerance are narrowed to float for storage.
    g->probes[g->probe_count] = {x, y, (float)z, (float)tol, kind, 0, 0};
    // The owning feature is kept beside each probe so probes_out can skip that feature's own band.
    g->probe_feature[g->probe_count++] = g->feature_index;
}

void probe_edges(gen_state_t *g, const cam_paths_t *paths, char kind, double z)
{
    // Spacing aims at about 400 points over all paths, but never closer than 0.5 mm. For example,
    // 100 mm of edge gives 0.5 and 1000 mm gives 2.5.
    double f = fmax(cam_paths_length(paths) / 400, 0.5);
    for (int k = 0; k < paths->n; k++) {
        const cam_path_t *loop = &paths->p[k];
        if (!loop->closed || loop->n < 2) continue;
        double len = cam_path_length(loop);
        // Each closed loop gets ceil(len/f) points at the middles of equal steps. For example, len
        // 10 with f 2.5 gives 4 points, at 1.25, 3.75, 6.25 and 8.75.
        int n = (int)ceil(len / f - 1e-9);
        for (int j = 0; j < n; j++) {
            int seg;
            double p[2], dir[2];
            loop_way(loop, len, f / 2 + j * f, &seg, p, dir);
            probe_add(g, kind, p[0], p[1], z, 0.06);
        }
    }
}

// Samples a grid over the region minus its holes, sized for about 800 points, with a step of at
// least 0.3 mm. Each point's tolerance is its distance to the nearest edge plus 0.06. For example,
// a net area of 800 mm² gives a 1 mm step.
void probe_grid(gen_state_t *g, const cam_paths_t *region, const cam_paths_t *holes, char kind, double z)
{
    cam_box_t box;
    cam_paths_bbox(region, &box);
    // An empty or zero-width box gives no probes.
    if (!(box.xmax > box.xmin && box.ymax > box.ymin)) return;
    // An area under 1 mm² is taken as 1 when the step is sized.
    double area = fabs(cam_paths_area(region)) - (holes ? fabs(cam_paths_area(holes)) : 0);
    double step = fmax(sqrt(fmax(area, 1) / 800), 0.3);
    for (double y = box.ymin + step / 2; y < box.ymax; y += step)
        for (double x = box.xmin + step / 2; x < box.xmax; x += step) {
            if (!cam_paths_inside(region, 0, x, y) || (holes && cam_paths_inside(holes, 0, x, y))) continue;
            double d = cam_paths_dist(region, x, y);
            if (holes && holes->n) d = fmin(d, cam_paths_dist(holes, x, y));
            probe_add(g, kind, x, y, z, d + 0.06);
        }
}

void hole_add(gen_state_t *g, double x, double y, double d, double depth)
{
    if (g->hole_count == g->hole_cap) {
        int32_t cap = g->hole_cap ? g->hole_cap * 2 : 64;
        gen_hole_t *h = (gen_hole_t *)realloc(g->holes, sizeof(gen_hole_t) * (size_t)cap);
        if (!h) return;
        g->holes = h, g->hole_cap = cap;
    }
    g->holes[g->hole_count++] = {x, y, d, depth};
}

// Whether an untouched top at the point was cut away by a feature other than its own.
static bool gp_cut_away(const gen_state_t *g, int32_t own, double x, double y)
{
    // Only the 64 band slots are scanned, and the point's own feature is skipped.
    for (int k = 0; k < 64; k++)
        if (k != own && g->bands[k].n && cam_paths_inside(&g->bands[k], 0, x, y)) return true;
    return false;
}

// Drops 'o' probes whose point another feature's band covers, compacting the kept ones at the
// front of g->probes. It then copies every n-th kept probe so that at most 4000 go out. For
// example, 10000 kept gives every 3, which is 3334 probes.
void probes_out(gen_state_t *g, gen_info_t *info)
{
    info->probes = nullptr, info->probe_count = 0;
    int32_t kept = 0;
    for (int32_t i = 0; i < g->probe_count; i++) {
        const gen_probe_t &p = g->probes[i];
        if (p.kind == 'o' && gp_cut_away(g, g->probe_feature[i], p.x, p.y)) continue;
        g->probes[kept] = p, g->probe_feature[kept++] = g->probe_feature[i];
    }
    if (!kept) return;
    int32_t every = kept > 4000 ? (int32_t)ceil((double)kept / 4000 - 1e-9) : 1;
    int32_t out = (kept + every - 1) / every;
    info->probes = (gen_probe_t *)malloc(sizeof(gen_probe_t) * (size_t)out);
    // If the allocation fails, info is left with no probes.
    if (!info->probes) return;
    for (int32_t i = 0; i < out; i++) info->probes[i] = g->probes[i * every];
    info->probe_count = out;
}

// Replaces the current feature's band with box = [x0, y0, x1, y1] grown by grow on every side. A
// feature index outside the 64 slots records nothing.
void area_box(gen_state_t *g, const double box[4], double grow)
{
    int i = g->feature_index;
    if (i < 0 || i >= 64) return;
    cam_paths_free(&g->bands[i]);
    cam_path_t *loop = cam_paths_add(&g->bands[i]);
    if (!loop) return;
    cam_path_add(loop, box[0] - grow, box[1] - grow, 0);
    cam_path_add(loop, box[2] + grow, box[1] - grow, 0);
    cam_path_add(loop, box[2] + grow, box[3] + grow, 0);
    cam_path_add(loop, box[0] - grow, box[3] + grow, 0);
    loop->closed = 1;
}

void area_band(gen_state_t *g, const cam_paths_t *paths, double width)
{
    int i = g->feature_index;
    if (i < 0 || i >= 64) return;
    cam_paths_free(&g->bands[i]);
    char err[200];
    // If cam_band fails, the band is left empty and its error text is dropped.
    if (!cam_band(paths, &g->bands[i], err, sizeof err, width)) cam_paths_free(&g->bands[i]);
}
