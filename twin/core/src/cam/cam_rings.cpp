// The ring pocket: offset rings one stepover apart from the walls in, kept as a tree of separate
// areas, cut in every layer from the innermost ring of each branch outward with step-overs where
// the tool stays in cleared room; the areas of the room no ring reaches cut along their own loops;
// then the floor pass, the inner corners in steps and the walls lapped at size.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cam/cam_gen_int.h"
#include "cam/cam_ops.h"
#include "cam/cam_region.h"
#include "cam/cam_walls.h"
#include "foundation/cam_math.h"

// Limits for the ring tree. first has rg_max_rings+1 entries, and the ring vertices summed over
// all rings may not pass rg_max_points.
static const int rg_max_rings = 400;
static const int64_t rg_max_points = 2000000;

// State shared by cut_subtree, rg_loop and rg_unringed in one layer. Nodes first[k] ..
// first[k+1]−1 belong to ring k. z is the layer depth and h the height for reach_over. cont allows
// the tool to feed straight onto the next loop, and it is cleared wherever a separate branch or
// tree begins.
struct rg_state_t {
    cam_tp_t *tp;
    const cam_cut_t *cut;
    const pocket_node_t *nodes;
    const int *first;   // per ring, its first node; one more after the last ring
    int rings;
    const cam_paths_t *W, *R;
    double z, h;
    bool cont;
};

static int rg_vertices(const cam_paths_t *set)
{
    int n = 0;
    for (int k = 0; k < set->n; k++) n += set->p[k].n;
    return n;
}

// The node of ring `ring` holding (x, y), else the nearest.
static int rg_holder(const pocket_node_t *nodes, int from, int to, double x, double y)
{
    // With an empty range the function returns from. The first node whose paths contain the point
    // is returned at once; otherwise the nearest node is.
    int best = from;
    double bd = INFINITY;
    for (int k = from; k < to; k++) {
        if (cam_paths_inside(&nodes[k].paths, 0, x, y)) return k;
        double d = cam_paths_dist(&nodes[k].paths, x, y);
        if (d < bd) bd = d, best = k;
    }
    return best;
}

// The ring tree from W inward; 0 with the message.
static int rg_rings(const cam_paths_t *W, const cam_cut_t *cut, pocket_node_t **nodes, int *count, int *first,
                    int *rings, char *err, size_t err_size)
{
    // Each pass turns cur into ring nodes, links them to parents in the previous ring, and offsets
    // cur inward by ae. The loop ends with an empty offset, at rg_max_rings, or on an error.
    int cap = 0;
    *count = 0, *rings = 0;
    cam_paths_t cur;
    if (!cam_paths_copy(&cur, W)) {
        snprintf(err, err_size, "pocket: out of memory");
        return 0;
    }
    double prev = INFINITY;
    int64_t total = 0;
    int ok = 1;
    while (cur.n > 0) {
        double A = cam_paths_area(&cur);
        total += rg_vertices(&cur);
        // The first ring compares against INFINITY. The negated test also stops on a NaN area.
        if (!(A < prev) || total > rg_max_points) {
            if (total > rg_max_points)
                snprintf(err, err_size,
                         "pocket: the rings come to more than %d points - the outline is too detailed for this tool "
                         "(%s mm) and stepover; a simpler outline (a larger tolerance) or a larger tool",
                         (int)rg_max_points, gen_g(2 * cut->r).s);
            else
                snprintf(err, err_size,
                         "pocket: ring %d is no smaller than the one before (%s mm2) - the geometry failed on this "
                         "outline; a simpler one (fewer points, a larger tolerance) avoids it",
                         *rings + 1, gen_f(A, 2).s);
            ok = 0;
            break;
        }
        int k = *rings, before = *count;
        first[k] = before;
        // first[k] is set before add_nodes and first[k+1] after it, so ring k's nodes span that
        // range.
        if (!add_nodes(&cur, k, nodes, count, &cap)) {
            snprintf(err, err_size, "pocket: out of memory");
            ok = 0;
            break;
        }
        // Each node of ring k>0 takes as parent the ring k−1 node holding its first path's first
        // vertex, or the nearest one if none holds it.
        for (int j = before; k > 0 && j < *count; j++) {
            const cam_path_t *outer = &(*nodes)[j].paths.p[0];
            (*nodes)[j].parent = rg_holder(*nodes, first[k - 1], first[k], outer->v[0][0], outer->v[0][1]);
        }
        *rings = k + 1;
        first[k + 1] = *count;
        // Reaching the cap ends the tree with ok still 1, so the inner rings are not generated.
        if (*rings == rg_max_rings) break;
        cam_paths_t next;
        pocket_counts()->offsets++;
        // cam_offset writes its own message on failure. An ae of 2 places each ring 2 inside the
        // last.
        if (!cam_offset(&cur, &next, err, err_size, -cut->ae)) {
            ok = 0;
            break;
        }
        cam_paths_free(&cur);
        cur = next;
        prev = A;
    }
    cam_paths_free(&cur);
    return ok;
}

// Area-weighted centroid of the vertices, bulges ignored.
static void rg_centroid(const cam_path_t *loop, double c[2])
{
    // a accumulates twice the signed area, so cx/(3a) is the shoelace centroid. The square
    // (0,0),(2,0),(2,2),(0,2) gives a=8 and cx=cy=24, so the centroid is (1,1). A near-zero area
    // falls back to the mean of the vertices, or to the origin for an empty loop.
    double a = 0, cx = 0, cy = 0, mx = 0, my = 0;
    for (int i = 0; i < loop->n; i++) {
        const double *p = loop->v[i], *q = loop->v[(i + 1) % loop->n];
        double w = p[0] * q[1] - q[0] * p[1];
        a += w, cx += (p[0] + q[0]) * w, cy += (p[1] + q[1]) * w;
        mx += p[0], my += p[1];
    }
    if (fabs(a / 2) <= 1e-12) {
        c[0] = loop->n ? mx / loop->n : 0, c[1] = loop->n ? my / loop->n : 0;
        return;
    }
    c[0] = cx / (3 * a), c[1] = cy / (3 * a);
}

// Gets onto the loop in one of three ways. It feeds straight in when continuing at this depth
// along a path inside W. It helixes down at the centroid when the loop is shorter than 3.
// Otherwise it ramps along the loop from above. Each way then laps the loop.
static void rg_loop(rg_state_t *st, const cam_path_t *loop, int i, const double p[2])
{
    cam_tp_t *tp = st->tp;
    const cam_cut_t *cut = st->cut;
    const double from[2] = {tp->pos[0], tp->pos[1]};
    if (st->cont && tp->known[0] && tp->known[1] && tp->known[2] && fabs(tp->pos[2] - st->z) <= 1e-6 &&
        inside_path(st->W, from, p)) {
        cam_tp_feed(tp, p[0], p[1], NAN, cut->feed);
        lap_from(tp, loop, i, p, cut->feed);
    } else if (cam_path_length(loop) < 3) {
        double c[2];
        rg_centroid(loop, c);
        double room = cam_paths_dist(st->R, c[0], c[1]);
        // The helix radius keeps 0.01 of clearance from R's edge and is never above 0.6·r or below
        // 0.05. For example, r=3 and room 1.0 give 0.99, while a centroid outside R gives 0.05.
        double n = cam_paths_inside(st->R, 0, c[0], c[1]) ? room - 0.01 : -0.01;
        double rh = fmax(fmin(0.6 * cut->r, n), 0.05);
        reach_over(tp, cut, st->W, c[0] + rh, c[1], st->h, 0);
        // The drop per turn is the circumference times ramp_slope, bounded below by 0.05 and above
        // by ap. For example, rh 0.99 with slope 0.05 drops about 0.311 per turn.
        double pitch = fmin(fmax(2 * M_PI * rh * cut->ramp_slope, 0.05), cut->ap);
        helix(tp, cut, c[0], c[1], rh, st->z, pitch);
        int j;
        double q[2];
        // After the helix, the loop is joined at its point nearest the tool.
        loop_nearest(loop, &j, q, tp->pos[0], tp->pos[1]);
        cam_tp_feed(tp, q[0], q[1], NAN, cut->feed);
        lap_from(tp, loop, j, q, cut->feed);
    } else {
        reach_over(tp, cut, st->W, p[0], p[1], st->h, 0);
        ramp_loop(tp, cut, loop, i, p, st->z);
    }
    st->cont = true;
}

// The node's children first (the innermost ring of each branch), then its own loops nearest first.
static void cut_subtree(rg_state_t *st, int k)
{
    // Children are the next ring's nodes whose parent is k. The condition keeps first[ring+2]
    // within the entries rg_rings set. The recursion goes as deep as the ring count.
    const pocket_node_t *node = &st->nodes[k];
    int ring = node->ring, kids = 0;
    if (ring + 1 < st->rings)
        for (int c = st->first[ring + 1]; c < st->first[ring + 2]; c++) {
            if (st->nodes[c].parent != k) continue;
            if (kids++) st->cont = false;
            cut_subtree(st, c);
        }
    const cam_paths_t *paths = &node->paths;
    // Up to 64 loops are tracked on the stack; more need calloc, and its failure marks the
    // toolpath as failed.
    uint8_t done[64] = {0};
    uint8_t *cut = paths->n <= 64 ? done : (uint8_t *)calloc((size_t)paths->n, 1);
    if (!cut) {
        st->tp->failed = 1;
        return;
    }
    // Each round cuts the uncut loop nearest the tool. Until the tool's x and y are known, loops
    // are taken in order from their first vertex.
    for (int round = 0; round < paths->n; round++) {
        int best = -1, bi = 0;
        double bp[2] = {0, 0}, bd = INFINITY;
        bool known = st->tp->known[0] && st->tp->known[1];
        for (int l = 0; l < paths->n; l++) {
            if (cut[l]) continue;
            if (!known) {
                best = l, bi = 0, bp[0] = paths->p[l].v[0][0], bp[1] = paths->p[l].v[0][1];
                break;
            }
            int i;
            double q[2];
            double d = loop_nearest(&paths->p[l], &i, q, st->tp->pos[0], st->tp->pos[1]);
            if (d < bd) bd = d, best = l, bi = i, bp[0] = q[0], bp[1] = q[1];
        }
        if (best < 0) break;
        cut[best] = 1;
        rg_loop(st, &paths->p[best], bi, bp);
    }
    if (cut != done) free(cut);
}

// The loops of an area no ring reaches, ramped down and lapped.
static void rg_unringed(rg_state_t *st, const cam_paths_t *piece)
{
    // For each loop: the point nearest the tool, or nearest the loop's start on an axis not yet
    // known, then a reach over R at h and a ramp down along the loop.
    for (int l = 0; l < piece->n; l++) {
        const cam_path_t *loop = &piece->p[l];
        double x = st->tp->known[0] ? st->tp->pos[0] : loop->v[0][0];
        double y = st->tp->known[1] ? st->tp->pos[1] : loop->v[0][1];
        int i;
        double p[2];
        loop_nearest(loop, &i, p, x, y);
        reach_over(st->tp, st->cut, st->R, p[0], p[1], st->h, 0);
        ramp_loop(st->tp, st->cut, loop, i, p, st->z);
    }
}

// Everything one pocket allocates, released together by rg_work_free. covered holds one byte per
// piece of R. corners has 16 slots for each loop of the pieces, and ncorners one count per loop;
// both are indexed by the running loop number across pieces.
struct rg_work_t {
    cam_paths_t R, W;
    pocket_node_t *nodes;
    int count;
    pocket_node_t *pieces;   // the separate areas of R
    int npieces;
    uint8_t *covered;
    corner_t *corners;
    int *ncorners;
};

static void rg_work_free(rg_work_t *w)
{
    cam_paths_free(&w->R), cam_paths_free(&w->W);
    pocket_nodes_free(w->nodes, w->count);
    pocket_nodes_free(w->pieces, w->npieces);
    free(w->covered), free(w->corners), free(w->ncorners);
}

// The walls lapped at size in depth steps from the ring-0 loops of their piece, corners first.
static void rg_walls(cam_tp_t *tp, const cam_cut_t *cut, rg_work_t *w, const int *first, double depth)
{
    // The walls are cut in nw equal steps no deeper than finish_ap, or in one step when it is
    // unset. Depth 10 with finish_ap 3 gives nw=4, with floors at −2.5, −5, −7.5 and −10; the
    // first step starts at min(top, 0). The 1e-9 keeps depth 9 with s=3 at three steps.
    double s = cut->finish_ap > 0 ? cut->finish_ap : depth;
    int nw = (int)ceil(depth / s - 1e-9);
    nw = nw < 1 ? 1 : nw > 512 ? 512 : nw;
    for (int k = 1; k <= nw; k++) {
        double z_hi = k == 1 ? fmin(cut->top, 0) : -(k - 1) * depth / nw, z = -k * depth / nw;
        cam_tp_cuts(tp, 1, depth / nw, s);
        // at is the index of this piece's first loop in corners and ncorners.
        for (int pc = 0, at = 0; pc < w->npieces; at += w->pieces[pc].paths.n, pc++) {
            if (!w->covered[pc]) continue;
            const cam_paths_t *piece = &w->pieces[pc].paths;
            for (int l = 0; l < piece->n; l++) {
                const cam_path_t *loop = &piece->p[l];
                double b[2] = {0, 0}, best = INFINITY;
                // The entry point b is the nearest point, to the loop's first vertex, on the loops
                // of ring-0 nodes lying inside this piece. A loop with no such node is skipped.
                for (int nd = first[0]; nd < first[1]; nd++) {
                    const cam_path_t *outer = &w->nodes[nd].paths.p[0];
                    if (!cam_paths_inside(piece, 0, outer->v[0][0], outer->v[0][1])) continue;
                    for (int q = 0; q < w->nodes[nd].paths.n; q++) {
                        int i;
                        double pt[2];
                        double d = loop_nearest(&w->nodes[nd].paths.p[q], &i, pt, loop->v[0][0], loop->v[0][1]);
                        if (d < best) best = d, b[0] = pt[0], b[1] = pt[1];
                    }
                }
                if (!(best < INFINITY)) continue;
                if (w->ncorners[at + l]) {
                    corner_steps(tp, cut, loop, w->corners + (at + l) * 16, w->ncorners[at + l], &w->R, 0, z_hi, z, s,
                                 &w->W, nullptr, k == 1);
                    cam_tp_cuts(tp, 1, depth / nw, s);
                }
                int i;
                double p[2];
                loop_nearest(loop, &i, p, b[0], b[1]);
                reach_over(tp, cut, &w->W, b[0], b[1], z, 0);
                cam_tp_feed(tp, NAN, NAN, z, cut->plunge);
                cam_tp_feed(tp, p[0], p[1], NAN, cut->feed);
                // The loop is lapped spring+1 times; for example, spring 1 gives two laps.
                for (int lap = 0; lap <= cut->spring; lap++) lap_from(tp, loop, i, p, cut->feed);
                cam_tp_feed(tp, b[0], b[1], NAN, cut->feed);
            }
        }
    }
}

// Rooms, ring tree, pieces of R and the figures; 0 with the message.
static int rg_plan(const cam_cut_t *cut, const cam_paths_t *region, rg_work_t *w, int *first, int *rings,
                   cam_op_info_t *info, char *err, size_t err_size)
{
    // Order: the rooms R and W, the ring tree from W, the separate areas of R as pieces, a covered
    // mark on each piece holding a ring-0 node, and the figures in info.
    double r = cut->r;
    if (!pocket_rooms(cut, region, &w->R, &w->W, err, err_size)) return 0;
    if (!rg_rings(&w->W, cut, &w->nodes, &w->count, first, rings, err, err_size)) return 0;
    int cap = 0;
    if (!add_nodes(&w->R, 0, &w->pieces, &w->npieces, &cap)) {
        snprintf(err, err_size, "pocket: out of memory");
        return 0;
    }
    // At least one byte, so that zero pieces still give a non-null buffer.
    w->covered = (uint8_t *)calloc((size_t)(w->npieces ? w->npieces : 1), 1);
    if (!w->covered) {
        snprintf(err, err_size, "pocket: out of memory");
        return 0;
    }
    for (int nd = 0; *rings > 0 && nd < first[1]; nd++) {
        const cam_path_t *outer = &w->nodes[nd].paths.p[0];
        int pc = rg_holder(w->pieces, 0, w->npieces, outer->v[0][0], outer->v[0][1]);
        // The range test covers npieces 0, where rg_holder returns 0.
        if (pc >= 0 && pc < w->npieces) w->covered[pc] = 1;
    }
    info->rings = (uint32_t)*rings;
    info->pieces = (uint32_t)w->npieces;
    for (int pc = 0; pc < w->npieces; pc++) info->unringed += !w->covered[pc];
    return reach_info(region, &w->R, info, err, err_size, r) ? 1 : 0;
}

int cam_op_pocket(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *region, const double *layer_z, int layers,
                  const char *label, double depth, cam_op_info_t *info, char *err, size_t err_size)
{
    *info = {};
    // Per layer: each ring-0 tree, innermost rings outward, then the pieces no ring covers. After
    // all layers come the floor pass, the corners and the walls. A toolpath allocation failure is
    // checked once, through tp->failed, at the end.
    rg_work_t w = {};
    cam_paths_init(&w.R), cam_paths_init(&w.W);
    // rg_rings writes first[k+1] for k up to rg_max_rings−1, hence one entry more than the cap.
    int first[rg_max_rings + 1] = {0}, rings = 0;
    if (!rg_plan(cut, region, &w, first, &rings, info, err, err_size)) {
        rg_work_free(&w);
        return 0;
    }
    cam_tp_comment(tp, "%s, %s mm deep: %d %s, %d %s round the deepest spot out to the wall", label, gen_g(depth).s,
                   layers, layers == 1 ? "layer" : "layers", rings, rings == 1 ? "ring" : "rings");
    rg_state_t st = {tp, cut, w.nodes, first, rings, &w.W, &w.R, 0, 0, false};
    for (int j = 0; j < layers; j++) {
        double z = layer_z[j];
        cam_tp_layer(tp, j, z);
        // The first layer cuts from min(top, 0) down to z, and later layers from the previous
        // layer. The reach height is 0.5 above the previous layer, or 0.5 above top for the first.
        cam_tp_cuts(tp, 0, j ? layer_z[j - 1] - z : fmin(cut->top, 0) - z, cut->ap);
        st.z = z, st.h = j ? layer_z[j - 1] + 0.5 : cut->top + 0.5;
        for (int nd = 0; rings > 0 && nd < first[1]; nd++) {
            // Cleared for each ring-0 tree, so the tool never feeds straight from one separate
            // tree into another.
            st.cont = false;
            cut_subtree(&st, nd);
        }
        for (int pc = 0; pc < w.npieces; pc++)
            if (!w.covered[pc]) rg_unringed(&st, &w.pieces[pc].paths);
    }
    cam_tp_layer(tp, -1, 0);
    if (!pocket_floor(tp, cut, region, label, 0, depth, err, err_size)) {
        rg_work_free(&w);
        return 0;
    }
    int loops = 0;
    for (int pc = 0; pc < w.npieces; pc++) loops += w.pieces[pc].paths.n;
    w.corners = (corner_t *)calloc((size_t)(loops ? loops : 1) * 16, sizeof(corner_t));
    w.ncorners = (int *)calloc((size_t)(loops ? loops : 1), sizeof(int));
    if (!w.corners || !w.ncorners) {
        snprintf(err, err_size, "pocket: out of memory");
        rg_work_free(&w);
        return 0;
    }
    // Corners are found only with corner_steps set and only on covered pieces. The other counts
    // stay 0, and rg_walls then laps those loops without corner steps.
    for (int pc = 0, at = 0; cut->corner_steps && pc < w.npieces; at += w.pieces[pc].paths.n, pc++)
        for (int l = 0; w.covered[pc] && l < w.pieces[pc].paths.n; l++)
            w.ncorners[at + l] =
                corners_of(&w.pieces[pc].paths.p[l], &w.R, &w.W, w.corners + (at + l) * 16, cut->r, cut->clear);
    rg_walls(tp, cut, &w, first, depth);
    cam_op_retract(tp, cut);
    rg_work_free(&w);
    if (tp->failed) {
        snprintf(err, err_size, "pocket: out of memory for the toolpath");
        return 0;
    }
    return 1;
}
