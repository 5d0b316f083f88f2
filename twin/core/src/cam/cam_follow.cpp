// Stroke following: strokes that meet end to end joined into chains, cut nearest first with the
// tool's centre on them, at a depth under Z 0 or under a surface sampled along them.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen_int.h"
#include "cam/cam_ops.h"

// Whether two points coincide within 1e-6 in X and in Y.
static bool cfo_meet(const double *a, const double *b)
{
    // The tolerance is per axis, a square rather than a circle, so points up to about 1.41e-6
    // apart along a diagonal still meet.
    return fabs(a[0] - b[0]) <= 1e-6 && fabs(a[1] - b[1]) <= 1e-6;
}

// Appends the unused open strokes that continue the chain at its last vertex, until none does.
static bool cfo_extend(cam_path_t *chain, const cam_paths_t *strokes, uint8_t *used)
{
    // Every stroke is scanned again after each join, because the chain's end has moved; the loop
    // stops after a full pass that joins nothing.
    for (bool found = true; found;) {
        found = false;
        for (int k = 0; k < strokes->n && !found; k++) {
            const cam_path_t &s = strokes->p[k];
            // Closed strokes and single points are never joined onto a chain; chains_of makes each
            // of them its own chain.
            if (used[k] || s.closed || s.n < 2) continue;
            const double *end = chain->v[chain->n - 1];
            // The head is tested first, so a stroke whose two ends both meet the chain's end is
            // joined as it runs, not reversed.
            bool head = cfo_meet(s.v[0], end), tail = !head && cfo_meet(s.v[s.n - 1], end);
            if (!head && !tail) continue;
            cam_path_t add;
            if (!cam_path_copy(&add, &s)) return false;
            // A stroke that meets by its last vertex is reversed so that it runs away from the
            // chain's end.
            if (tail) cam_path_reverse(&add);
            used[k] = 1, found = true;
            // The stroke's first vertex replaces the chain's last, keeping its bulge.
            chain->n--;
            bool ok = true;
            // If an add fails, the chain is left part extended and the stroke marked used; the
            // caller then frees every chain.
            for (int i = 0; i < add.n && ok; i++) ok = cam_path_add(chain, add.v[i][0], add.v[i][1], add.v[i][2]);
            cam_path_free(&add);
            if (!ok) return false;
        }
    }
    return true;
}

// Builds chains in stroke order and returns 1, or 0 with out freed. Each unused stroke seeds one
// chain, which grows from its last vertex, is reversed to grow from its first, then is reversed
// back. E.g. A (0,0)-(5,0), B (5,0)-(5,5), C (-5,0)-(0,0): seed A, join B, reverse, join C
// reversed, reverse back, giving (-5,0),(0,0),(5,0),(5,5) in A's direction.
int chains_of(const cam_paths_t *strokes, cam_paths_t *out)
{
    cam_paths_init(out);
    // At least one byte is asked for, so an empty stroke list still gets a buffer and is not taken
    // for a failed allocation.
    uint8_t *used = (uint8_t *)calloc((size_t)(strokes->n ? strokes->n : 1), 1);
    if (!used) return 0;
    for (int k = 0; k < strokes->n; k++) {
        const cam_path_t &s = strokes->p[k];
        // Empty strokes give no chain, so no chain has zero vertices. A stroke already joined into
        // an earlier chain does not start another.
        if (used[k] || s.n == 0) continue;
        used[k] = 1;
        cam_path_t *c = cam_paths_add(out);
        if (!c || !cam_path_copy(c, &s)) {
            // The slot's vertex pointer and counts are zeroed before cam_paths_free releases the
            // chains built so far.
            if (c) c->n = 0, c->v = nullptr, c->cap = 0;
            free(used);
            cam_paths_free(out);
            return 0;
        }
        // Only open chains of two or more vertices are extended.
        if (c->closed || c->n == 1) continue;
        bool ok = cfo_extend(c, strokes, used);
        cam_path_reverse(c);
        // If the forward extension failed, the && skips the backward one.
        ok = ok && cfo_extend(c, strokes, used);
        cam_path_reverse(c);
        if (!ok) {
            free(used);
            cam_paths_free(out);
            return 0;
        }
    }
    free(used);
    return 1;
}

// Returns the uncut, non-empty chain whose entry point is nearest (x, y) by squared distance. An
// open chain can be entered at its first end, or at its last with reversed set; a closed chain at
// any vertex, whose index goes to start. Returns -1 with dist2 infinite when none is left.
int follow_next(const cam_paths_t *chains, const uint8_t *cut_flags, bool *reversed, int *start, double *dist2,
                double x, double y)
{
    int best = -1;
    double bd = INFINITY;
    *reversed = false, *start = 0, *dist2 = INFINITY;
    for (int k = 0; k < chains->n; k++) {
        const cam_path_t &c = chains->p[k];
        if (cut_flags[k] || c.n == 0) continue;
        auto try_vertex = [&](int i, bool rev, int st) {
            double d = (c.v[i][0] - x) * (c.v[i][0] - x) + (c.v[i][1] - y) * (c.v[i][1] - y);
            // The strict less-than breaks ties in favour of the earliest chain, and of an open
            // chain's first end.
            if (d < bd) bd = d, best = k, *reversed = rev, *start = st;
        };
        if (c.closed) {
            for (int i = 0; i < c.n; i++) try_vertex(i, false, i);
        } else {
            try_vertex(0, false, 0);
            if (c.n > 1) try_vertex(c.n - 1, true, 0);
        }
    }
    *dist2 = bd;
    return best;
}

// The chain's point where the cut ends: the first vertex of a closed chain, the last of an open one.
static const double *cfo_end(const cam_path_t *c)
{
    return c->closed ? c->v[0] : c->v[c->n - 1];
}

// Both followers: surface null cuts at -depth under Z 0.
static int cfo_follow(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *strokes, double (*surface)(void *, double, double),
                      void *user, const char *label, double depth, double step, double hop_z, cam_op_info_t *info,
                      char *err, size_t err_size)
{
    memset(info, 0, sizeof *info);
    cam_paths_t chains;
    uint8_t *done = nullptr;
    // chains_of initialises chains before it can fail, so freeing it here is correct on either
    // failure.
    if (!chains_of(strokes, &chains) || !(done = (uint8_t *)calloc((size_t)(chains.n ? chains.n : 1), 1))) {
        cam_paths_free(&chains);
        snprintf(err, err_size, "%s: out of memory for the toolpath", label);
        return 0;
    }
    if (surface) cam_tp_comment(tp, "%s, %s mm deep under its surface", label, gen_g(depth).s);
    else cam_tp_comment(tp, "%s, %s mm deep", label, gen_g(depth).s);
    cam_tp_cuts(tp, 0, depth, depth);
    cam_op_retract(tp, cut);
    // With no chains the loop never runs, cut_count stays 0 and the "no path to follow" error
    // follows.
    int k = chains.n ? 0 : -1, cut_count = 0, ok = 1;
    bool rev = false, under_way = false;
    int start = 0;
    double d2 = INFINITY;
    while (k >= 0) {
        cam_path_t *c = &chains.p[k];
        done[k] = 1;
        // Reversal and rotation change the private copy in chains, never the caller's strokes.
        if (rev) cam_path_reverse(c);
        // start is nonzero only for a closed chain, which is rotated so its cut begins at the
        // vertex nearest the previous end.
        if (c->closed && start) cam_path_rotate(c, start);
        // v[0] always exists here, as no chain is empty.
        const double *p = c->v[0];
        double zs = 0;
        if (surface) {
            zs = surface(user, p[0], p[1]);
            if (!std::isfinite(zs)) {
                snprintf(err, err_size, "%s: the surface is not under the stroke at X%s Y%s", label, gen_f(p[0], 3).s,
                         gen_f(p[1], 3).s);
                ok = 0;
                break;
            }
        }
        // When the previous cut ended within 1e-6 mm of this entry (squared 1e-12), the tool stays
        // down and carries straight on. Otherwise it lifts, moves over, drops to 1 mm above the
        // start (or above the surface there) and plunges.
        if (!under_way || d2 > 1e-12) {
            // Between chains the lift goes to hop_z over a surface and to Z1 on a plain follow.
            if (under_way) cam_tp_rapid(tp, NAN, NAN, surface ? hop_z : 1);
            cam_tp_rapid(tp, p[0], p[1], NAN);
            cam_tp_rapid(tp, NAN, NAN, surface ? zs + 1 : 1);
            // Without a surface zs is 0, so the plunge goes to -depth.
            cam_tp_feed(tp, NAN, NAN, zs - depth, cut->plunge);
        }
        under_way = true;
        cut_count++;
        int segs = cam_path_segs(c);
        for (int i = 0; i < segs && ok; i++) {
            cam_seg_t seg;
            cam_path_seg(c, i, &seg);
            if (!surface) {
                cam_tp_seg(tp, &seg, NAN, cut->feed);
                continue;
            }
            double len = cam_seg_length(&seg);
            // The segment is cut into n equal pieces no longer than step, at least one and at most
            // a million. E.g. len 2.5 with step 1 gives ceil(2.5) = 3 pieces of 0.833; len 0.5
            // gives 1.
            int n = len / step > 1 ? (int)fmin(ceil(len / step), 1e6) : 1;
            // j starts at 1 because the segment's start is already reached, either by the plunge
            // or by the previous segment's end.
            for (int j = 1; j <= n; j++) {
                double q[2];
                cam_seg_at(&seg, q, j * len / n);
                double z = surface(user, q[0], q[1]);
                if (!std::isfinite(z)) {
                    snprintf(err, err_size, "%s: the surface is not under the stroke at X%s Y%s", label,
                             gen_f(q[0], 3).s, gen_f(q[1], 3).s);
                    ok = 0;
                    // This leaves the sampling loop; ok = 0 then ends the segment loop, and the
                    // check below ends the chain loop.
                    break;
                }
                cam_tp_feed(tp, q[0], q[1], z - depth, cut->feed);
            }
        }
        if (!ok) break;
        const double *e = cfo_end(c);
        // done holds every chain cut so far, so follow_next never returns one twice.
        k = follow_next(&chains, done, &rev, &start, &d2, e[0], e[1]);
        // A plain follow lifts to Z1 after its last chain; a surface follow lifts to hop_z after
        // the loop instead.
        if (k < 0 && !surface) cam_tp_rapid(tp, NAN, NAN, 1);
    }
    if (surface && under_way) cam_tp_rapid(tp, NAN, NAN, hop_z);
    cam_op_retract(tp, cut);
    info->count_a = cut_count;
    // Estimated as the input strokes' total length times the tool's diameter, 2 r.
    info->swept = cam_paths_length(strokes) * 2 * cut->r;
    free(done);
    cam_paths_free(&chains);
    if (!ok) return 0;
    if (!cut_count) {
        snprintf(err, err_size, "%s: no path to follow", label);
        return 0;
    }
    // Failures while emitting moves are only seen in tp->failed, so it is checked last.
    if (tp->failed) {
        snprintf(err, err_size, "%s: out of memory for the toolpath", label);
        return 0;
    }
    return 1;
}

int cam_op_follow(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *strokes, const char *label,
                  cam_op_info_t *info, char *err, double depth, size_t err_size)
{
    // step 0 and hop_z 1 are never read when the surface is null.
    return cfo_follow(tp, cut, strokes, nullptr, nullptr, label, depth, 0, 1, info, err, err_size);
}

int cam_op_follow_on(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *strokes,
                     double (*surface)(void *user, double x, double y), void *user, const char *label, double depth,
                     double step, double hop_z, cam_op_info_t *info, char *err, size_t err_size)
{
    // Written as !(step > 0) so that NaN is rejected too.
    if (!(step > 0)) {
        memset(info, 0, sizeof *info);
        snprintf(err, err_size, "%s: no step along the strokes", label);
        return 0;
    }
    return cfo_follow(tp, cut, strokes, surface, user, label, depth, step, hop_z, info, err, err_size);
}
