// Adaptive clearing: a plan made once for the pocket, cut in every layer with a helix at each
// entry, the cut steps fitted with arcs at the cutting feed and the links through cleared room at
// the faster link feed; then the floor pass and the walls cut to size from where the plan cleared.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cam/cam_gen_int.h"
#include "cam/cam_ops.h"
#include "cam/cam_region.h"
#include "cam/cam_walls.h"

// Frees the paths of `count` pieces and then the array. It also works with a null array and a
// count of 0.
static void ad_pieces_free(plan_piece_t *pieces, int count)
{
    for (int k = 0; k < count; k++) cam_path_free(&pieces[k].path);
    free(pieces);
}

// Groups plan moves into pieces: each entry 'e' is a piece of its own, and a run of moves of the
// same other kind becomes one path. Example: kinds e f f l f give four pieces: e, f of two moves,
// l, and f.
plan_piece_t *pieces_of(const cam_aplan_t *plan, int *count, double tol)
{
    *count = 0;
    int n = 0;
    for (int k = 0; k < plan->count; k++)
        n += plan->moves[k].kind == 'e' || !k || plan->moves[k].kind != plan->moves[k - 1].kind;
    // One spare entry, so a plan with no moves still allocates.
    plan_piece_t *pieces = (plan_piece_t *)calloc((size_t)n + 1, sizeof(plan_piece_t));
    if (!pieces) return nullptr;
    // Each new path starts where the tool stands, so consecutive pieces join up.
    double rx = 0, ry = 0;   // where the tool stands
    int at = -1;
    bool ok = true;
    for (int k = 0; ok && k < plan->count; k++) {
        const cam_aplan_move_t &m = plan->moves[k];
        if (m.kind == 'e') {
            pieces[++at] = {'e', m.x, m.y, m.r, {}};
            cam_path_init(&pieces[at].path);
            // After an entry the tool stands at the helix start (x+r, y), the point the layer code
            // reaches over to.
            rx = m.x + m.r, ry = m.y;
            continue;
        }
        if (at < 0 || pieces[at].kind != m.kind) {
            pieces[++at] = {m.kind, 0, 0, 0, {}};
            cam_path_init(&pieces[at].path);
            ok = cam_path_add(&pieces[at].path, rx, ry, 0);
        }
        ok = ok && cam_path_add(&pieces[at].path, m.x, m.y, 0);
        rx = m.x, ry = m.y;
    }
    for (int k = 0; ok && k <= at; k++)
        if (pieces[k].kind == 'f') ok = cam_path_fit_arcs(&pieces[k].path, fmin(0.25 * tol, 0.05));
    if (!ok) {
        // Frees only the at+1 pieces that were set up.
        ad_pieces_free(pieces, at + 1);
        return nullptr;
    }
    *count = at + 1;
    return pieces;
}

// Depth per helix turn: circumference times ramp slope, at least 0.05 and at most ap. Example: r 2
// and slope 0.05 give about 0.63.
static double ad_pitch(const cam_cut_t *cut, double r)
{
    return fmin(fmax(2 * M_PI * r * cut->ramp_slope, 0.05), cut->ap);
}

// A piece of cut steps or links along its path at z.
static void ad_run(cam_tp_t *tp, const cam_cut_t *cut, const plan_piece_t *piece, double z)
{
    // Links take the greater of the link feed and the cutting feed.
    double feed = piece->kind == 'l' ? fmax(cut->feed_link, cut->feed) : cut->feed;
    int segs = cam_path_segs(&piece->path);
    for (int i = 0; i < segs; i++) {
        cam_seg_t seg;
        cam_path_seg(&piece->path, i, &seg);
        cam_tp_seg(tp, &seg, z, feed);
    }
}

// Cuts one layer of a plan at z, with helixes shrunk to fit the room. Returns 0 if pieces cannot
// be built or the toolpath failed.
int cam_op_adaptive_layer(cam_tp_t *tp, const cam_cut_t *cut, const cam_aplan_t *plan, const cam_paths_t *room,
                          double tol, double z, double z_travel, double z_free)
{
    int count;
    plan_piece_t *pieces = pieces_of(plan, &count, tol);
    if (!pieces) return 0;
    for (int k = 0; k < count; k++) {
        const plan_piece_t &p = pieces[k];
        if (p.kind != 'e') {
            ad_run(tp, cut, &p, z);
            continue;
        }
        // An entry near the room's edge: a smaller helix, travelling to its centre when it is tiny.
        double d = cam_paths_dist(room, p.x, p.y) - 0.01, rh = fmax(fmin(p.r, d), 0.05);
        // A helix that still exceeds d starts from its centre; otherwise it starts on its circle
        // at (x+rh, y).
        reach_over(tp, cut, room, rh > d ? p.x : p.x + rh, p.y, z_travel, z_free);
        helix(tp, cut, p.x, p.y, rh, z, ad_pitch(cut, rh));
    }
    ad_pieces_free(pieces, count);
    // Failures of the emitting calls gather in tp->failed.
    return tp->failed ? 0 : 1;
}

// The comments of the plan's figures.
static void ad_comments(cam_tp_t *tp, const cam_aplan_t *plan, const char *label, double width, double depth,
                        int layers)
{
    cam_tp_comment(tp,
                   "%s, %s mm deep: adaptive, %s mm cut beside the tool, %d %s, entered %d %s from above, %d %s "
                   "through what is cleared",
                   label, gen_g(depth).s, gen_g(width).s, layers, layers == 1 ? "layer" : "layers", plan->entries,
                   plan->entries == 1 ? "time" : "times", plan->links, plan->links == 1 ? "move" : "moves");
    if (plan->lobes > 0)
        cam_tp_comment(tp,
                       "%d %s no helix of a quarter of the tool's radius enters (%s mm2, the most at X%s Y%s): cut "
                       "layer by layer along %s walls, as a pocket's lobes",
                       plan->lobes, plan->lobes == 1 ? "place" : "places", gen_f(plan->lobe_area, 1).s,
                       gen_f(plan->lobe_x, 1).s, gen_f(plan->lobe_y, 1).s, plan->lobes == 1 ? "its" : "their");
}

// Everything cam_op_adaptive allocates, so each exit frees it with one call. R is the region inset
// by the tool radius; W is inset by the clearance as well and is the room the plan works in.
struct ad_work_t {
    cam_paths_t R, W;
    cam_aplan_t plan;
    plan_piece_t *pieces;
    int count;
    double (*points)[2];
};

static void ad_work_free(ad_work_t *w)
{
    cam_paths_free(&w->R), cam_paths_free(&w->W);
    cam_aplan_free(&w->plan);
    ad_pieces_free(w->pieces, w->count);
    free(w->points);
}

// The plan cut in every adaptive layer.
static void ad_layers(cam_tp_t *tp, const cam_cut_t *cut_a, const ad_work_t *w, const double *layer_z, int layers)
{
    for (int j = 0; j < layers; j++) {
        double z = layer_z[j];
        cam_tp_layer(tp, j, z);
        // Stock to cut in this layer: from the previous layer, or from the top (0 when the top
        // lies above 0). Example: top 2 and z -3 give 3.
        cam_tp_cuts(tp, 0, j ? layer_z[j - 1] - z : fmin(cut_a->top, 0) - z, cut_a->ap);
        // Reach-over height: 0.5 above the previous layer, or above the top for the first layer.
        double h = j ? layer_z[j - 1] + 0.5 : cut_a->top + 0.5;
        for (int k = 0; k < w->count; k++) {
            const plan_piece_t &p = w->pieces[k];
            if (p.kind != 'e') {
                ad_run(tp, cut_a, &p, z);
                continue;
            }
            // Reaches the helix start (x+r, y), the point pieces_of takes as the start of the next
            // piece.
            reach_over(tp, cut_a, &w->W, p.x + p.r, p.y, h, 0);
            helix(tp, cut_a, p.x, p.y, p.r, z, ad_pitch(cut_a, p.r));
        }
    }
    // Layer -1 ends the layered part of the toolpath.
    cam_tp_layer(tp, -1, 0);
}

int cam_op_adaptive(cam_tp_t *tp, const cam_cut_t *cut_a, const cam_cut_t *cut, const double *ring_z, int ring_layers,
                    const cam_paths_t *region, double width, double depth, const double *layer_z, int layers,
                    const char *label, cam_op_info_t *info, char *err, size_t err_size)
{
    *info = {};
    ad_work_t w = {};
    cam_paths_init(&w.R), cam_paths_init(&w.W);
    // R is where the tool's centre may go; if it is empty, the tool fits nowhere.
    if (!cam_offset(region, &w.R, err, err_size, -cut_a->r)) return 0;
    if (!w.R.n) {
        snprintf(err, err_size, "pocket: the outline is narrower than the tool (%s mm) everywhere",
                 gen_g(2 * cut_a->r).s);
        return 0;
    }
    if (!cam_offset(region, &w.W, err, err_size, -(cut_a->r + cut_a->clear))) {
        ad_work_free(&w);
        return 0;
    }
    // Room for the tool, but none once the clearance is added: the ring pocket cuts it instead.
    if (!w.W.n) {   // only just wider than the tool: rings cut it
        ad_work_free(&w);
        return cam_op_pocket(tp, cut, region, ring_z, ring_layers, label, depth, info, err, err_size);
    }
    cam_aplan_params_t params = {cut_a->r, width, 0, 0, nullptr, 1};
    if (!cam_adaptive_plan(region, &w.W, &params, &w.plan, err, err_size)) {
        ad_work_free(&w);
        return 0;
    }
    // The pieces for every layer are built once, fitted with arcs to the step width as tolerance.
    w.pieces = pieces_of(&w.plan, &w.count, width);
    if (!w.pieces) {
        snprintf(err, err_size, "adaptive: out of memory");
        ad_work_free(&w);
        return 0;
    }
    if (!reach_info(region, &w.R, info, err, err_size, cut_a->r)) {
        ad_work_free(&w);
        return 0;
    }
    info->swept = w.plan.cut_area;
    info->count_a = w.plan.entries, info->count_b = w.plan.links;
    info->steps = w.plan.steps;
    info->pieces = (uint32_t)cam_paths_count(&w.R, 1);
    ad_comments(tp, &w.plan, label, width, depth, layers);
    ad_layers(tp, cut_a, &w, layer_z, layers);
    // Where the plan cleared: every point but the links.
    int64_t n = 0;
    w.points = (double(*)[2])malloc(sizeof(double[2]) * (size_t)(w.plan.count ? w.plan.count : 1));
    // A failed allocation marks the toolpath failed and skips the floor and walls; the end reports
    // it as out of memory.
    if (!w.points) tp->failed = 1;
    for (int k = 0; w.points && k < w.plan.count; k++)
        if (w.plan.moves[k].kind != 'l') w.points[n][0] = w.plan.moves[k].x, w.points[n++][1] = w.plan.moves[k].y;
    if (w.points) {
        if (!pocket_floor(tp, cut, region, label, 0, depth, err, err_size)) {
            ad_work_free(&w);
            return 0;
        }
        // When the plan left area uncut, the margin is unbounded; otherwise it is three plan
        // cells.
        double margin = w.plan.left_area > 0 ? INFINITY : 3 * w.plan.cell;
        walls_to_size(tp, cut, &w.R, &w.W, w.points, n, depth, margin, ring_z, ring_layers);
    }
    // Retracts once, after the floor and walls.
    cam_op_retract(tp, cut_a);
    ad_work_free(&w);
    if (tp->failed) {
        snprintf(err, err_size, "adaptive: out of memory for the toolpath");
        return 0;
    }
    return 1;
}
