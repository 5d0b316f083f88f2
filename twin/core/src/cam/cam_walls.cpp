// Walls to size: the room split into its separate areas, the areas no clearing reached cut along
// their loops layer by layer, then each wall lapped at size in depth steps from a back-off point
// in the cleared room, its inner corners (found by sampling the tool's edge in material along
// them) taken down in shallower steps first.
#include "cam/cam_walls.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cam/cam_moves.h"
#include "cam/cam_region.h"
#include "foundation/cam_math.h"

// The number of degrees in one radian.
static const double wl_deg = 57.29577951308232;
// Per-thread counters, returned by pocket_counts, so that pockets built on different threads do
// not mix their counts.
static thread_local pocket_counts_t wl_counts;

pocket_counts_t *pocket_counts(void) { return &wl_counts; }

// Splits the region into separate pieces, each an outer loop with its holes, and appends one node
// per piece with parent -1. The array grows from 64 by doubling. On failure it returns 0, and the
// nodes appended so far stay in *nodes and *count for the caller to free with pocket_nodes_free.
int add_nodes(const cam_paths_t *region, int ring, pocket_node_t **nodes, int *count, int *capacity)
{
    int n = 0;
    int *idx = cam_region_pieces(region, &n);
    if (!idx) return 0;
    for (int k = 0; k < n; k++) {
        if (*count == *capacity) {
            int cap = *capacity ? *capacity * 2 : 64;
            pocket_node_t *grown = (pocket_node_t *)realloc(*nodes, sizeof(pocket_node_t) * (size_t)cap);
            if (!grown) {
                free(idx);
                return 0;
            }
            *nodes = grown, *capacity = cap;
        }
        pocket_node_t *node = &(*nodes)[*count];
        node->ring = ring, node->parent = -1;
        if (!cam_region_piece(region, idx[k], &node->paths)) {
            free(idx);
            return 0;
        }
        (*count)++;
    }
    free(idx);
    return 1;
}

void pocket_nodes_free(pocket_node_t *nodes, int count)
{
    for (int k = 0; k < count; k++) cam_paths_free(&nodes[k].paths);
    free(nodes);
}

// One separate area of R, W or K, the R piece it belongs to and whether the clearing reached it.
struct wl_piece_t {
    cam_paths_t paths;
    // The index of the piece in the room set, or -1 when there is none.
    int owner;
    uint8_t cleared;
};

struct wl_set_t {
    wl_piece_t *p;
    int n;
};

static void wl_set_free(wl_set_t *s)
{
    for (int k = 0; k < s->n; k++) cam_paths_free(&s->p[k].paths);
    free(s->p);
    s->p = nullptr, s->n = 0;
}

// Reuses add_nodes and then moves each node's paths into a piece. The nodes array is freed without
// its paths, because the pieces now own them. With no pieces, one slot is still allocated, so
// out->p is not null.
static bool wl_split(const cam_paths_t *region, wl_set_t *out)
{
    out->p = nullptr, out->n = 0;
    pocket_node_t *nodes = nullptr;
    int count = 0, cap = 0;
    if (!add_nodes(region, 0, &nodes, &count, &cap)) {
        pocket_nodes_free(nodes, count);
        return false;
    }
    out->p = (wl_piece_t *)calloc((size_t)(count ? count : 1), sizeof(wl_piece_t));
    if (!out->p) {
        pocket_nodes_free(nodes, count);
        return false;
    }
    for (int k = 0; k < count; k++) out->p[k].paths = nodes[k].paths, out->p[k].owner = -1;
    out->n = count;
    free(nodes);
    return true;
}

// The piece of `rooms` that holds (x, y), else the nearest; -1 with none.
static int wl_owner(const wl_set_t *rooms, double x, double y)
{
    int best = -1;
    double bd = INFINITY;
    for (int k = 0; k < rooms->n; k++) {
        if (cam_paths_inside(&rooms->p[k].paths, 0, x, y)) return k;
        double d = cam_paths_dist(&rooms->p[k].paths, x, y);
        if (d < bd) bd = d, best = k;
    }
    return best;
}

static void wl_mark(wl_set_t *set, const wl_set_t *rooms, const double (*points)[2], int64_t npoints)
{
    // Long point lists are sampled with a stride. For 10 000 points the stride is 2, so 5000
    // points are tested. For 4000 or fewer, every point is tested.
    int64_t step = npoints > 4000 ? (npoints / 4000 > 1 ? npoints / 4000 : 1) : 1;
    for (int k = 0; k < set->n; k++) {
        wl_piece_t *p = &set->p[k];
        const cam_path_t *outer = &p->paths.p[0];
        // A piece's owner is decided by the first vertex of its outer loop.
        p->owner = outer->n ? wl_owner(rooms, outer->v[0][0], outer->v[0][1]) : -1;
        // Without points every piece counts as cleared. With points, the test stops at the first
        // point found inside the piece.
        p->cleared = !points;
        for (int64_t j = 0; points && j < npoints && !p->cleared; j += step)
            p->cleared = cam_paths_inside(&p->paths, 0, points[j][0], points[j][1]);
    }
}

// The tool's XY, each unknown coordinate taken from the loop's first vertex.
static void wl_tool_xy(const cam_tp_t *tp, const cam_path_t *loop, double xy[2])
{
    xy[0] = tp->known[0] ? tp->pos[0] : (loop->n ? loop->v[0][0] : 0);
    xy[1] = tp->known[1] ? tp->pos[1] : (loop->n ? loop->v[0][1] : 0);
}

// The point nearest to (x, y) on the loops of the cleared pieces of `set` owned by R piece `owner`.
static bool wl_back_off(const wl_set_t *set, int owner, double x, double y, double b[2])
{
    // Returns false when owner has no cleared piece in the set, and then b is untouched.
    double best = INFINITY;
    for (int k = 0; k < set->n; k++) {
        const wl_piece_t *p = &set->p[k];
        if (p->owner != owner || !p->cleared) continue;
        for (int l = 0; l < p->paths.n; l++) {
            int i;
            double q[2];
            double d = loop_nearest(&p->paths.p[l], &i, q, x, y);
            if (d < best) best = d, b[0] = q[0], b[1] = q[1];
        }
    }
    return best < INFINITY;
}

// Each loop of an area no clearing reached, ramped down and lapped in every ring layer.
static void wl_unserved(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *R, const cam_paths_t *piece,
                        double h, double z)
{
    for (int l = 0; l < piece->n; l++) {
        const cam_path_t *loop = &piece->p[l];
        double xy[2], p[2];
        int i;
        wl_tool_xy(tp, loop, xy);
        // Each loop starts at its point nearest the tool, so consecutive loops chain from where
        // the last one ended.
        loop_nearest(loop, &i, p, xy[0], xy[1]);
        reach_over(tp, cut, R, p[0], p[1], h, 0);
        ramp_loop(tp, cut, loop, i, p, z);
    }
}

void walls_to_size(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *R, const cam_paths_t *W,
                   const double (*points)[2], int64_t npoints, double depth, double margin, const double *ring_z,
                   int ring_layers)
{
    cam_paths_t K;
    cam_paths_init(&K);
    char why[200];
    // K is W shrunk by the margin. The offset counter rises only when an offset is tried. When
    // there is no margin, or the offset fails, K stays empty.
    if (std::isfinite(margin) && margin > 0 && (wl_counts.offsets++, !cam_offset(W, &K, why, sizeof why, -margin)))
        cam_paths_init(&K);
    // ks starts empty because wl_split sets its output only when called. If the split of W fails
    // first, freeing ks is then harmless.
    wl_set_t rs, ws, ks = {nullptr, 0};
    if (!wl_split(R, &rs)) {
        tp->failed = 1;
        cam_paths_free(&K);
        return;
    }
    if (!wl_split(W, &ws) || !wl_split(&K, &ks)) {
        tp->failed = 1;
        wl_set_free(&rs), wl_set_free(&ws), wl_set_free(&ks);
        cam_paths_free(&K);
        return;
    }
    wl_mark(&ws, &rs, points, npoints);
    wl_mark(&ks, &rs, points, npoints);
    // An R piece counts as served when any cleared piece of W lies in it.
    for (int k = 0; k < ws.n; k++)
        if (ws.p[k].cleared && ws.p[k].owner >= 0) rs.p[ws.p[k].owner].cleared = 1;   // served
    for (int j = 0; j < ring_layers; j++) {
        bool any = false;
        // The layers stop early once every R piece is served.
        for (int k = 0; k < rs.n; k++) any = any || !rs.p[k].cleared;
        if (!any) break;
        // The first layer reaches from the lower of the top and 0 down to ring_z[0]. Each later
        // layer spans the gap between two ring depths.
        double thick = j ? ring_z[j - 1] - ring_z[j] : fmin(cut->top, 0) - ring_z[0];
        cam_tp_cuts(tp, 0, thick, cut->ap);
        // The height passed to reach_over is 0.5 mm above the layer before, or above the top for
        // the first layer.
        double h = j ? ring_z[j - 1] + 0.5 : cut->top + 0.5;
        for (int k = 0; k < rs.n; k++)
            if (!rs.p[k].cleared) wl_unserved(tp, cut, R, &rs.p[k].paths, h, ring_z[j]);
    }
    // Corners per loop of every served piece, 16 at most each.
    int loops = 0;
    for (int k = 0; k < rs.n; k++) loops += rs.p[k].paths.n;
    // Each loop gets 16 corner slots, the most corners_of returns. At least one slot is allocated
    // even with no loops.
    corner_t *corners = (corner_t *)calloc((size_t)(loops ? loops : 1) * 16, sizeof(corner_t));
    int *ncorners = (int *)calloc((size_t)(loops ? loops : 1), sizeof(int));
    if (!corners || !ncorners) {
        tp->failed = 1;
        // loops = -1 skips both the corner pass and the wall laps.
        loops = -1;
    }
    // Corners are found only when corner steps are on and the piece is served. Every other count
    // stays 0 from calloc.
    for (int k = 0, at = 0; loops > 0 && k < rs.n; at += rs.p[k].paths.n, k++)
        for (int l = 0; cut->corner_steps && rs.p[k].cleared && l < rs.p[k].paths.n; l++)
            ncorners[at + l] = corners_of(&rs.p[k].paths.p[l], R, W, corners + (at + l) * 16, cut->r, cut->clear);
    double s = cut->finish_ap > 0 ? cut->finish_ap : depth;
    // For a depth of 5 and a finish step of 2, 2.5 rounds up to 3 steps, at -1.667, -3.333 and -5.
    // The 1e-9 keeps an exact multiple, such as 4 / 2, at 2 steps and not 3. The count is limited
    // to 1..512.
    int nw = (int)ceil(depth / s - 1e-9);
    nw = nw < 1 ? 1 : nw > 512 ? 512 : nw;
    for (int step = 1; loops >= 0 && step <= nw; step++) {
        double z_hi = step == 1 ? fmin(cut->top, 0) : -(step - 1) * depth / nw, z = -step * depth / nw;
        cam_tp_cuts(tp, 1, depth / nw, s);
        for (int k = 0, at = 0; k < rs.n; at += rs.p[k].paths.n, k++) {
            if (!rs.p[k].cleared) continue;
            for (int l = 0; l < rs.p[k].paths.n; l++) {
                const cam_path_t *loop = &rs.p[k].paths.p[l];
                double xy[2], p[2], b[2];
                int i;
                wl_tool_xy(tp, loop, xy);
                loop_nearest(loop, &i, p, xy[0], xy[1]);
                // The back-off point is taken from the margin room K first, then from W. A loop
                // whose R piece has neither cleared piece is skipped.
                if (!wl_back_off(&ks, k, p[0], p[1], b) && !wl_back_off(&ws, k, p[0], p[1], b)) continue;
                if (ncorners[at + l]) {
                    corner_steps(tp, cut, loop, corners + (at + l) * 16, ncorners[at + l], R, margin, z_hi, z, s, W,
                                 &K, step == 1);
                    // The depth step is restated after the corner moves, because corner_steps
                    // announces its own shallower steps.
                    cam_tp_cuts(tp, 1, depth / nw, s);
                }
                // The lap starts at the loop point nearest the back-off point, so the tool enters
                // and leaves the wall at the same place.
                loop_nearest(loop, &i, p, b[0], b[1]);
                if (margin > 0) reach_cleared(tp, cut, &K, W, b[0], b[1], z);
                else reach_over(tp, cut, W, b[0], b[1], z, 0);
                cam_tp_feed(tp, NAN, NAN, z, cut->plunge);
                cam_tp_feed(tp, p[0], p[1], NAN, cut->feed);
                // The wall is lapped spring + 1 times at the same depth.
                for (int lap = 0; lap <= cut->spring; lap++) lap_from(tp, loop, i, p, cut->feed);
                cam_tp_feed(tp, b[0], b[1], NAN, cut->feed);
            }
        }
    }
    free(corners), free(ncorners);
    wl_set_free(&rs), wl_set_free(&ws), wl_set_free(&ks);
    cam_paths_free(&K);
}

// +1 when the room lies left of the direction at p, else -1.
static int wl_side(const cam_paths_t *R, const double p[2], const double dir[2])
{
    // Tests a point 0.01 mm to the left of the direction.
    return cam_paths_inside(R, 0, p[0] - 0.01 * dir[1], p[1] + 0.01 * dir[0]) ? 1 : -1;
}

struct wl_span_t {
    double a, b;
};

// Intervals of arc length round sharp inward turns and tight inward arcs, merged, at most 128.
static int wl_spans(const cam_path_t *loop, int side, double r, double L, wl_span_t *out)
{
    int n = cam_path_segs(loop), count = 0;
    double s = 0;
    cam_seg_t prev, seg;
    // prev starts as the last segment, so the turn at the loop's first vertex is also tested.
    cam_path_seg(loop, n - 1, &prev);
    for (int i = 0; i < n && count < 128; i++) {
        cam_path_seg(loop, i, &seg);
        double len = cam_seg_length(&seg);
        // A vertex turning more than 5° toward the room gets the span s ± r around it.
        if (cam_turn(&prev, &seg) * side > 5 / wl_deg) out[count++] = {s - r, s + r};
        // An arc bending toward the room, with a radius under 4r, gets a span covering the arc
        // plus r on each side.
        if (count < 128 && seg.arc && seg.sweep * side > 0 && seg.r < 4 * r) out[count++] = {s - r, s + len + r};
        s += len;
        prev = seg;
    }
    int m = 0;
    for (int k = 0; k < count; k++) {
        // The spans come in increasing order of their start, so overlaps are merged in one pass.
        if (m && out[k].a <= out[m - 1].b) out[m - 1].b = fmax(out[m - 1].b, out[k].b);
        else out[m++] = out[k];
    }
    // A last span that wraps past the loop's end joins the first span with a negative start. For L
    // = 100, first [-1, 1] and last [98, 101], the first becomes [-2, 1].
    if (m > 1 && out[m - 1].b >= out[0].a + L) {
        out[0].a = out[m - 1].a - L;
        m--;
    }
    return m;
}

// The largest engagement (radians) of the tool's edge along [a, b] of the loop.
static double wl_engagement(const cam_path_t *loop, const cam_paths_t *W, double L, double a, double b, double r)
{
    double kept[21][2];
    int nkept = 0, next = 0;
    // Centres are walked in steps of r/10, starting 2r early, so the ring of 21 kept centres
    // already holds the tool's last 2r of travel when testing begins at a.
    double F = 0, step = r / 10;
    for (double s = a - 2 * r; s <= b + 1e-9; s += step) {
        int i;
        double c[2], dir[2];
        loop_way(loop, L, s, &i, c, dir);
        if (s >= a - 1e-9) {
            int count = 0;
            for (int k = 0; k < 180; k++) {
                double sn, cs;
                cam_sincos(&sn, &cs, k * 2 / wl_deg);
                // 180 points at 2° spacing sit just inside the tool's edge.
                double x = c[0] + 0.999 * r * cs, y = c[1] + 0.999 * r * sn;
                bool cut = false;
                for (int q = 0; q < nkept && !cut; q++) cut = cam_hypot(x - kept[q][0], y - kept[q][1]) < r;
                wl_counts.corner_tests++;
                // A point is not material when an earlier kept centre already swept it, or when it
                // lies within r of W or inside W, the room the clearing reached.
                if (cut || cam_paths_dist(W, x, y) <= r || cam_paths_inside(W, 0, x, y)) continue;
                count++;
            }
            // The engagement is the count of material points times 2°.
            F = fmax(F, count * 2 / wl_deg);
        }
        kept[next][0] = c[0], kept[next][1] = c[1];
        next = (next + 1) % 21;
        if (nkept < 21) nkept++;
    }
    return F;
}

int corners_of(const cam_path_t *loop, const cam_paths_t *R, const cam_paths_t *W, corner_t *corners, double r,
               double clear)
{
    int n = cam_path_segs(loop);
    double L = cam_path_length(loop);
    if (!(clear > 0) || n == 0 || L <= 1e-6 || !(r > 0)) return 0;
    // A0 is the engagement on a straight wall with `clear` left on it. For r = 3 and clear = 0.5,
    // acos(1 - 0.5 / 3) ≈ 33.6°.
    double A0 = cam_acos(1 - fmin(clear, r) / r);
    cam_seg_t seg0;
    cam_path_seg(loop, 0, &seg0);
    double mid[2], dir[2];
    cam_seg_at(&seg0, mid, cam_seg_length(&seg0) / 2);
    seg_dir(&seg0, 0.5, dir);
    // The room's side is judged once, from the middle of the first segment, and used for the whole
    // loop.
    int side = wl_side(R, mid, dir);
    wl_span_t spans[128];
    int m = wl_spans(loop, side, r, L, spans), found = 0;
    for (int k = 0; k < m && found < 16; k++) {
        double a = spans[k].a, b = spans[k].b;
        // A span covering all but 2r of the loop is treated as the whole loop, and the search then
        // stops.
        bool whole = b - a >= L - 2 * r;
        if (whole) a = 0, b = L;
        double F = wl_engagement(loop, W, L, a, b, r);
        // For F = 90° and A0 = 33.6°, 2.68 - 0.2 rounds up to 3 steps. Only corners needing more
        // than one step are kept, with at most 8 steps.
        int steps = (int)ceil(F / A0 - 0.2 - 1e-9);
        if (steps > 1) corners[found++] = {a, b, steps < 8 ? steps : 8, F};
        if (whole) break;
    }
    return found;
}

// Feeds along the loop from arc length `from` to `to` (to > from, less than a lap apart).
static void wl_walk(cam_tp_t *tp, const cam_path_t *loop, double L, double from, double to, double feed)
{
    int n = cam_path_segs(loop);
    // Walking two laps from the lap that holds `from` covers spans that cross the loop's end. For
    // from = -2 and L = 100, base = -100, so [-2, 0] is covered in the first lap and [0, to] in
    // the second.
    double base = L * floor(from / L);
    for (int lap = 0; lap < 2; lap++, base += L) {
        double s = base;
        for (int i = 0; i < n; i++) {
            cam_seg_t seg, piece, sub;
            cam_path_seg(loop, i, &seg);
            double len = cam_seg_length(&seg), lo = fmax(from, s), hi = fmin(to, s + len);
            // Each segment's overlap with [from, to] is cut out by two calls to part and fed.
            if (hi > lo + 1e-12) {
                double p0[2], p1[2];
                cam_seg_at(&seg, p0, lo - s);
                cam_seg_at(&seg, p1, hi - s);
                part(&seg, p0, true, &piece);
                part(&piece, p1, false, &sub);
                cam_tp_seg(tp, &sub, NAN, feed);
            }
            s += len;
        }
    }
}

int corner_steps(cam_tp_t *tp, const cam_cut_t *cut, const cam_path_t *loop, const corner_t *corners, int count,
                 const cam_paths_t *R, double margin, double z_hi, double z_lo, double tag, const cam_paths_t *W,
                 const cam_paths_t *K, bool first)
{
    // Corners are not stepped when the margin is unknown (infinite) or when there are none.
    if (std::isinf(margin) || count <= 0) return 0;
    // The approach points sit clear + margin + 0.1 mm off the wall, into the room.
    double d = cut->clear + (margin > 0 ? margin : 0) + 0.1;
    const cam_paths_t *Q = margin > 0 && K && K->n ? K : W;
    double L = cam_path_length(loop);
    struct {
        int m;
        double a0[2], a1[2], p0[2];
    } plan[16];
    int stepped = 0, most = 0;
    double F = 0;
    for (int c = 0; c < count && c < 16; c++) {
        int m = corners[c].steps;
        while (m > 1 && (z_hi - z_lo) / m < 0.05) m--;
        plan[c].m = 0;
        int i;
        double p0[2], p1[2], d0[2], d1[2];
        loop_way(loop, L, corners[c].from, &i, p0, d0);
        loop_way(loop, L, corners[c].to, &i, p1, d1);
        int side = wl_side(R, p0, d0);
        // Each loop end is offset along the left normal (-dir[1], dir[0]) times side, which is
        // toward the room.
        double a0[2] = {p0[0] - side * d * d0[1], p0[1] + side * d * d0[0]};
        double a1[2] = {p1[0] - side * d * d1[1], p1[1] + side * d * d1[0]};
        // A corner is stepped only when both of its approach points lie in Q.
        if (m <= 1 || !cam_paths_inside(Q, 0, a0[0], a0[1]) || !cam_paths_inside(Q, 0, a1[0], a1[1])) continue;
        plan[c] = {m, {a0[0], a0[1]}, {a1[0], a1[1]}, {p0[0], p0[1]}};
        stepped++;
        most = m > most ? m : most;
        F = fmax(F, corners[c].angle);
    }
    // The comment is written only at the first depth step.
    if (stepped && first) {
        char fw[32], fa[32];
        double r = cut->r;
        cam_fmt(fw, sizeof fw, 0, F * wl_deg);
        cam_fmt(fa, sizeof fa, 0, cam_acos(1 - fmin(r, cut->clear) / r) * wl_deg);
        cam_tp_comment(tp,
                       "walls: %d inner %s in up to %d steps first - the tool's edge in material over %s degrees "
                       "there, %s on a wall",
                       stepped, stepped == 1 ? "corner" : "corners", most, fw, fa);
    }
    for (int c = 0; c < count && c < 16; c++) {
        int m = plan[c].m;
        if (!m) continue;
        double h = (z_hi - z_lo) / m, z = z_hi - h;
        const double *a0 = plan[c].a0, *a1 = plan[c].a1, *p0 = plan[c].p0;
        cam_tp_cuts(tp, 1, h, tag);
        if (margin > 0) reach_cleared(tp, cut, K, W, a0[0], a0[1], z);
        else reach_over(tp, cut, W, a0[0], a0[1], z, 0);
        bool whole = corners[c].to - corners[c].from >= L - 1e-9;
        // Levels z_hi - s·h are cut for s = 1..m-1, and z_lo is left to the wall lap. For m = 3,
        // z_hi = 0 and z_lo = -3, the levels are -1 and -2.
        for (int s = 1; s < m; s++) {
            // After the first level, the tool goes back to a0 at its present height before
            // plunging.
            if (s > 1) reach_over(tp, cut, Q, a0[0], a0[1], tp->pos[2], 0);
            cam_tp_feed(tp, NAN, NAN, z_hi - s * h, cut->plunge);
            cam_tp_feed(tp, p0[0], p0[1], NAN, cut->feed);
            if (whole) {
                int i;
                double q[2];
                loop_nearest(loop, &i, q, p0[0], p0[1]);
                lap_from(tp, loop, i, q, cut->feed);
                cam_tp_feed(tp, a0[0], a0[1], NAN, cut->feed);
            } else {
                wl_walk(tp, loop, L, corners[c].from, corners[c].to, cut->feed);
                cam_tp_feed(tp, a1[0], a1[1], NAN, cut->feed);
            }
        }
    }
    return stepped;
}
