// Zigzag clearing: the clearing room turned so that the passes run along X, cut by equally spaced
// pass lines, the pieces of neighbouring lines linked along the wall into runs cut to and fro
// without lifting; every layer cuts the runs nearest first and laps the room's loops. In floor
// mode the same passes, one layer at the full depth, are every pocket's floor pass.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen_int.h"
#include "cam/cam_ops.h"
#include "cam/cam_region.h"
#include "cam/cam_walls.h"
#include "foundation/cam_math.h"

// The most pass lines a layer may have. zz_build stops with the stepover message when there are
// more, and clamps the count to 1e9 before turning it into an int.
static const int zz_max_lines = 100000;

// Where a pass line cuts an edge of a flattened loop: x along the line and s, the arc length along
// the loop. Once sorted, consecutive pairs bound the pieces of the line inside the room by the
// even-odd rule.
struct crossing_t {
    double x;
    double s;
    int32_t loop;
    int32_t edge;   // the edge of the flattened loop it lies on
};

// A loop of the turned room flattened: its points and the arc length at each.
struct zz_loop_t {
    // s holds n + 1 lengths, with s[n] equal to L, so the closing edge from the last point back to
    // the first also has an s[i + 1].
    double (*pt)[2];
    double *s;
    int n;
    double L;
};

// A to-and-fro path built one pass line at a time. loop, s and edge say where its last piece ended
// on the wall. now marks a piece taken on the current line and prev one taken on the line before,
// so a run grows only from one line to the next and by one piece a line. done marks it cut in the
// current layer.
struct run_t {
    cam_path_t path;
    uint8_t side;   // 1: the run ends at the right crossing of its last piece
    uint8_t prev, now;
    int32_t loop;
    double s;
    int32_t edge;
    uint8_t done;
};

// Orders by x, breaking ties by loop and then by arc length, so equal x values always sort the
// same way.
static int zx_cmp(const void *pa, const void *pb)
{
    const crossing_t *a = (const crossing_t *)pa, *b = (const crossing_t *)pb;
    if (a->x != b->x) return a->x < b->x ? -1 : 1;
    if (a->loop != b->loop) return a->loop < b->loop ? -1 : 1;
    return a->s < b->s ? -1 : a->s > b->s ? 1 : 0;
}

// R and W come from pocket_rooms, and loops is T flattened. runs and cr grow by doubling, and cr
// is refilled for each pass line.
struct zz_work_t {
    cam_paths_t R, W, T;   // T: W turned by -angle
    zz_loop_t *loops;
    int nloops;
    run_t *runs;
    int nruns, cap;
    crossing_t *cr;
    int ncr, crcap;
};

// Also called after a failed build: loops comes from calloc, so the loops not reached hold null
// pointers, and nruns counts only runs already initialised.
static void zz_work_free(zz_work_t *w)
{
    cam_paths_free(&w->R), cam_paths_free(&w->W), cam_paths_free(&w->T);
    for (int k = 0; k < w->nloops; k++) free(w->loops[k].pt), free(w->loops[k].s);
    free(w->loops);
    for (int k = 0; k < w->nruns; k++) cam_path_free(&w->runs[k].path);
    free(w->runs), free(w->cr);
}

static bool zz_flatten(zz_work_t *w)
{
    // At least one slot, so an empty room still gets an array. Each loop's arc length runs over
    // all n edges, the closing one included: a 10 mm square of 4 points gives s = 0, 10, 20, 30,
    // and s[4] = L = 40.
    w->loops = (zz_loop_t *)calloc((size_t)(w->T.n ? w->T.n : 1), sizeof(zz_loop_t));
    if (!w->loops) return false;
    w->nloops = w->T.n;
    for (int k = 0; k < w->T.n; k++) {
        zz_loop_t *l = &w->loops[k];
        l->pt = cam_path_points(&w->T.p[k], &l->n, 0.001);
        l->s = (double *)malloc(sizeof(double) * (size_t)(l->n + 1));
        // Returns with the loops filled so far; zz_work_free releases them.
        if (!l->pt || !l->s) return false;
        double s = 0;
        for (int i = 0; i < l->n; i++) {
            l->s[i] = s;
            const double *a = l->pt[i], *b = l->pt[(i + 1) % l->n];
            s += cam_hypot(b[0] - a[0], b[1] - a[1]);
        }
        l->s[l->n] = s;
        l->L = s;
    }
    return true;
}

static bool zz_crossings(zz_work_t *w, double y)
{
    w->ncr = 0;
    for (int k = 0; k < w->nloops; k++) {
        const zz_loop_t *l = &w->loops[k];
        for (int i = 0; i < l->n; i++) {
            const double *a = l->pt[i], *b = l->pt[(i + 1) % l->n];
            // Half-open test: an edge counts when exactly one end is at or below y. A vertex on
            // the line is therefore counted once, and a horizontal edge never.
            if ((a[1] <= y) == (b[1] <= y)) continue;
            if (w->ncr == w->crcap) {
                int cap = w->crcap ? w->crcap * 2 : 64;
                crossing_t *grown = (crossing_t *)realloc(w->cr, sizeof(crossing_t) * (size_t)cap);
                if (!grown) return false;
                w->cr = grown, w->crcap = cap;
            }
            // t is where the edge meets y; the same fraction interpolates both x and the arc
            // length along that edge.
            double t = (y - a[1]) / (b[1] - a[1]);
            w->cr[w->ncr++] = {a[0] + t * (b[0] - a[0]), l->s[i] + t * (l->s[i + 1] - l->s[i]), k, i};
        }
    }
    qsort(w->cr, (size_t)w->ncr, sizeof(crossing_t), zx_cmp);
    return true;
}

// The loop's points passed on the shorter way from the run's end to crossing c, then c.
static bool zz_along(const zz_work_t *w, run_t *run, const crossing_t *c, double y)
{
    // fwd is the arc length going forward from the run's end to c, wrapped into 0 .. L, and the
    // walk takes the shorter of fwd and L - fwd. Example: with L = 40, run->s = 5 on edge 0 and
    // c->s = 12, fwd is 7. The walk adds vertex 1 (s = 10, 5 along), stops at vertex 2 (15 along),
    // then adds c.
    const zz_loop_t *l = &w->loops[c->loop];
    double L = l->L, fwd = fmod(c->s - run->s + L, L);
    bool ok = true;
    if (fwd <= L - fwd) {
        for (int m = 1; m <= l->n && ok; m++) {
            int j = (run->edge + m) % l->n;
            if (fmod(l->s[j] - run->s + L, L) >= fwd) break;
            ok = cam_path_add(&run->path, l->pt[j][0], l->pt[j][1], 0);
        }
    } else {
        // Going back, the walk starts at the run's own edge vertex (m = 0), which lies behind the
        // point on that edge.
        double back = L - fwd;
        for (int m = 0; m < l->n && ok; m++) {
            int j = ((run->edge - m) % l->n + l->n) % l->n;
            if (fmod(run->s - l->s[j] + L, L) >= back) break;
            ok = cam_path_add(&run->path, l->pt[j][0], l->pt[j][1], 0);
        }
    }
    return ok && cam_path_add(&run->path, c->x, y, 0);
}

static bool zz_piece(zz_work_t *w, const crossing_t *a, const crossing_t *b, double y, double ae)
{
    // Only runs that took a piece on the previous line and none yet on this one qualify. A run
    // joins the piece at b when it ended on a right crossing, else at a. That end must be on the
    // run's loop, within 3 * ae along the wall the shorter way round. Ties keep the lower index.
    int best = -1;
    double bd = INFINITY;
    for (int k = 0; k < w->nruns; k++) {
        const run_t *run = &w->runs[k];
        if (!run->prev || run->now) continue;
        const crossing_t *c = run->side ? b : a;
        if (c->loop != run->loop) continue;
        double L = w->loops[c->loop].L, d = fmod(c->s - run->s + L, L);
        d = fmin(d, L - d);
        if (d <= 3 * ae && d < bd) bd = d, best = k;
    }
    if (best >= 0) {
        run_t *run = &w->runs[best];
        const crossing_t *near = run->side ? b : a, *far = run->side ? a : b;
        // The run follows the wall to the near end and crosses straight to the far end. It
        // therefore flips side, and its end becomes the far crossing.
        if (!zz_along(w, run, near, y) || !cam_path_add(&run->path, far->x, y, 0)) return false;
        run->side = !run->side;
        run->loop = far->loop, run->s = far->s, run->edge = far->edge, run->now = 1;
        return true;
    }
    if (w->nruns == w->cap) {
        int cap = w->cap ? w->cap * 2 : 16;
        run_t *grown = (run_t *)realloc(w->runs, sizeof(run_t) * (size_t)cap);
        if (!grown) return false;
        w->runs = grown, w->cap = cap;
    }
    run_t *run = &w->runs[w->nruns++];
    *run = {};
    cam_path_init(&run->path);
    // A new run goes from a to b, so it ends on a right crossing.
    run->side = 1, run->loop = b->loop, run->s = b->s, run->edge = b->edge, run->now = 1;
    return cam_path_add(&run->path, a->x, y, 0) && cam_path_add(&run->path, b->x, y, 0);
}

// Rooms, lines and runs; 0 with the message, 2 when W is empty.
static int zz_build(zz_work_t *w, const cam_cut_t *cut, const cam_paths_t *region, double angle, int *lines,
                    double *spacing, char *err, size_t err_size)
{
    // W is R shrunk further by the clearance. It can be empty while R is not; that returns 2 so
    // the caller takes another way.
    if (!pocket_rooms(cut, region, &w->R, &w->W, err, err_size)) return 0;
    if (!w->W.n) return 2;
    double sn, cs;
    cam_sincos(&sn, &cs, angle * M_PI / 180);
    // Turns W by -angle so the passes run along X; the runs are turned back by +angle at the end.
    const double turn[6] = {cs, -sn, sn, cs, 0, 0};
    if (!cam_paths_copy(&w->T, &w->W) || !cam_paths_transform(&w->T, turn, 0.001) || !zz_flatten(w)) {
        snprintf(err, err_size, "zigzag: out of memory");
        return 0;
    }
    double y0 = INFINITY, y1 = -INFINITY;
    for (int k = 0; k < w->nloops; k++)
        for (int i = 0; i < w->loops[k].n; i++) y0 = fmin(y0, w->loops[k].pt[i][1]), y1 = fmax(y1, w->loops[k].pt[i][1]);
    double span = y1 - y0, n = ceil(span / cut->ae - 1e-9);
    n = fmin(n, 1e9);
    *lines = n > 1 ? (int)n : 1;
    *spacing = span / *lines;
    if (n > zz_max_lines) {
        snprintf(err, err_size,
                 "zigzag: %d passes a layer - the stepover (ae %s mm) is too small for a pocket %s mm across; ae 2 to "
                 "50 %% of the tool, e.g. %s mm",
                 *lines, gen_g(cut->ae).s, gen_g(span).s, gen_g(0.4 * cut->r).s);
        return 0;
    }
    for (int k = 0; k < *lines; k++) {
        // Each line sits in the middle of its slab: with span 30 and 10 lines, at y0 + 1.5, 4.5,
        // ... 28.5.
        double y = y0 + span * (k + 0.5) / *lines;
        if (!zz_crossings(w, y)) {
            snprintf(err, err_size, "zigzag: out of memory");
            return 0;
        }
        // Crossings pair up in order. An unpaired last crossing is skipped, and so is a piece
        // under 1e-6 long.
        for (int c = 0; c + 1 < w->ncr; c += 2) {
            const crossing_t a = w->cr[c], b = w->cr[c + 1];
            if (b.x - a.x < 1e-6) continue;
            if (!zz_piece(w, &a, &b, y, cut->ae)) {
                snprintf(err, err_size, "zigzag: out of memory");
                return 0;
            }
        }
        // A run that took no piece on this line can never be extended again.
        for (int q = 0; q < w->nruns; q++) w->runs[q].prev = w->runs[q].now, w->runs[q].now = 0;
    }
    for (int q = 0; q < w->nruns; q++) {
        cam_path_t *p = &w->runs[q].path;
        for (int i = 0; i < p->n; i++) {
            double x = p->v[i][0], y = p->v[i][1];
            // The inverse of the turn at the start, putting the runs back in W's frame.
            p->v[i][0] = cs * x - sn * y, p->v[i][1] = sn * x + cs * y;
        }
    }
    return 1;
}

// The uncut run nearest the tool by one of its ends, turned to start there; -1 when all are cut.
static int zz_next(zz_work_t *w, const cam_tp_t *tp)
{
    int best = -1;
    bool best_last = false;
    double bc = INFINITY;
    // Without a known XY position every end costs 0, so the order of the runs decides.
    bool known = tp->known[0] && tp->known[1];
    for (int k = 0; k < w->nruns; k++) {
        const cam_path_t *p = &w->runs[k].path;
        if (w->runs[k].done) continue;
        for (int end = 0; end < 2; end++) {
            int i0 = end ? p->n - 1 : 0, i1 = end ? p->n - 2 : 1;
            double cost = known ? cam_hypot(p->v[i0][0] - tp->pos[0], p->v[i0][1] - tp->pos[1]) : 0;
            // An end whose first leg is under 1 mm costs 1000 more, so runs start where the entry
            // has a leg to ramp on. Ties keep the first end found, a run's start before its last
            // point.
            if (p->n < 2 || cam_hypot(p->v[i1][0] - p->v[i0][0], p->v[i1][1] - p->v[i0][1]) < 1) cost += 1000;
            if (cost < bc) bc = cost, best = k, best_last = end;
        }
    }
    if (best >= 0 && best_last) cam_path_reverse(&w->runs[best].path);
    return best;
}

// Down to z on the run's first leg, to and fro, or straight down on a leg too short.
static void zz_entry(cam_tp_t *tp, const cam_cut_t *cut, const cam_path_t *p, double z)
{
    const double *P0 = p->v[0], *P1 = p->n > 1 ? p->v[1] : p->v[0];
    double d = cam_hypot(P1[0] - P0[0], P1[1] - P0[1]);
    // Nothing to do when the tool is already at or below z.
    if (!(tp->pos[2] > z + 1e-9)) return;
    if (d < 1e-6) {
        cam_tp_entry(tp, 'p', 0, 90, cut->plunge);
        cam_tp_feed(tp, NAN, NAN, z, cut->plunge);
        return;
    }
    cam_tp_entry(tp, 'r', 0, cam_atan(cut->ramp_slope) * 180 / M_PI, cut->feed_ramp);
    double at = tp->pos[2];
    bool to_p1 = true;
    for (int legs = 0; at > z + 1e-9 && legs < 100000; legs++) {
        // Each leg goes down d * ramp_slope, the last one only what remains. With d = 10, slope
        // 0.1 and 2.5 to go, the legs drop 1, 1 and 0.5, ending at P1.
        at -= fmin(d * cut->ramp_slope, at - z);
        const double *e = to_p1 ? P1 : P0;
        cam_tp_feed(tp, e[0], e[1], at, cut->feed_ramp);
        to_p1 = !to_p1;
    }
    // Whatever remains after 100000 legs is plunged.
    if (at > z + 1e-9) cam_tp_feed(tp, NAN, NAN, z, cut->plunge);
    // A ramp that ended at P1 returns to P0 at depth, so the run is then cut from its first point.
    if (!to_p1) cam_tp_feed(tp, P0[0], P0[1], NAN, cut->feed);
}

static void zz_layer(cam_tp_t *tp, const cam_cut_t *cut, zz_work_t *w, double z, double h)
{
    // The same runs are cut in every layer, so done is cleared each time.
    for (int k = 0; k < w->nruns; k++) w->runs[k].done = 0;
    for (int k; (k = zz_next(w, tp)) >= 0;) {
        w->runs[k].done = 1;
        const cam_path_t *p = &w->runs[k].path;
        reach_over(tp, cut, &w->W, p->v[0][0], p->v[0][1], h, 0);
        zz_entry(tp, cut, p, z);
        for (int i = 1; i < p->n; i++) cam_tp_feed(tp, p->v[i][0], p->v[i][1], NAN, cut->feed);
    }
    for (int l = 0; l < w->W.n; l++) {
        const cam_path_t *loop = &w->W.p[l];
        int i;
        double s[2];
        double x = tp->known[0] ? tp->pos[0] : loop->v[0][0], y = tp->known[1] ? tp->pos[1] : loop->v[0][1];
        loop_nearest(loop, &i, s, x, y);
        const double from[2] = {tp->pos[0], tp->pos[1]};
        // The tool feeds straight to the nearest loop point only when its position is known in all
        // three axes, it is already at depth and the move stays inside W. Otherwise it goes there
        // by reach_over.
        if (tp->known[0] && tp->known[1] && tp->known[2] && tp->pos[2] <= z + 1e-9 && inside_path(&w->W, from, s))
            cam_tp_feed(tp, s[0], s[1], NAN, cut->feed);
        else reach_over(tp, cut, &w->W, s[0], s[1], h, 0);
        ramp_loop(tp, cut, loop, i, s, z);
    }
}

int zigzag(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *region, const double *layer_z, int layers,
           const char *label, double angle, double depth, cam_op_info_t *info, bool floor_mode, char *err,
           size_t err_size)
{
    *info = {};
    zz_work_t w = {};
    cam_paths_init(&w.R), cam_paths_init(&w.W), cam_paths_init(&w.T);
    int lines = 0;
    double spacing = 0;
    int built = zz_build(&w, cut, region, angle, &lines, &spacing, err, err_size);
    if (built != 1) {
        zz_work_free(&w);
        // In floor mode an empty W leaves no floor pass to make, which is not an error. Otherwise
        // the plain pocket takes over.
        if (built == 2 && floor_mode) return 1;
        if (built == 2) return cam_op_pocket(tp, cut, region, layer_z, layers, label, depth, info, err, err_size);
        return 0;
    }
    if (!reach_info(region, &w.R, info, err, err_size, cut->r)) {
        zz_work_free(&w);
        return 0;
    }
    // rings is the number of pass lines in each layer; count_a is the number of runs, the same in
    // every layer.
    info->rings = (uint32_t)lines;
    info->count_a = w.nruns;
    info->pieces = (uint32_t)cam_paths_count(&w.R, 1);
    char at[32], apart[32];
    cam_fmt(at, sizeof at, 1, angle);
    cam_fmt(apart, sizeof apart, 3, spacing);
    const char *line_word = lines == 1 ? "pass line" : "pass lines";
    if (floor_mode)
        cam_tp_comment(tp,
                       "%s: its floor at %s mm deep in one zigzag pass at %s degrees - %d %s %s mm apart, %d %s; the "
                       "layers left %s mm over it",
                       label, gen_g(depth).s, at, lines, line_word, apart, w.nruns, w.nruns == 1 ? "run" : "runs",
                       gen_g(cut->floor).s);
    else
        cam_tp_comment(tp, "%s, %s mm deep: zigzag at %s degrees, %d %s %s mm apart in %d %s, %d %s", label,
                       gen_g(depth).s, at, lines, line_word, apart, w.nruns, w.nruns == 1 ? "run" : "runs", layers,
                       layers == 1 ? "layer" : "layers");
    if (floor_mode) {
        cam_tp_layer(tp, -1, 0);
        cam_tp_floor(tp, cut->floor);
        // A single pass at the floor. The height handed to reach_over and the loops is 0.5 above
        // the floor stock left.
        zz_layer(tp, cut, &w, layer_z[0], layer_z[0] + cut->floor + 0.5);
    } else {
        for (int j = 0; j < layers; j++) {
            double z = layer_z[j];
            cam_tp_layer(tp, j, z);
            // The first layer's cut depth counts from the top or from zero, whichever is lower;
            // later layers count from the layer above.
            cam_tp_cuts(tp, 0, j ? layer_z[j - 1] - z : fmin(cut->top, 0) - z, cut->ap);
            // The passing height is 0.5 above the layer above, or above the top for the first
            // layer.
            zz_layer(tp, cut, &w, z, j ? layer_z[j - 1] + 0.5 : cut->top + 0.5);
        }
    }
    cam_tp_layer(tp, -1, 0);
    // Floor mode stops here, so pocket_floor's call back into zigzag goes only one level deep.
    if (floor_mode) {
        zz_work_free(&w);
        return 1;
    }
    // After the layers come the floor pass, the walls to size and the retract, in that order.
    if (!pocket_floor(tp, cut, region, label, angle, depth, err, err_size)) {
        zz_work_free(&w);
        return 0;
    }
    walls_to_size(tp, cut, &w.R, &w.W, nullptr, 0, depth, 0, layer_z, layers);
    cam_op_retract(tp, cut);
    zz_work_free(&w);
    // A toolpath that ran out of memory is checked once, after everything has been emitted.
    if (tp->failed) {
        snprintf(err, err_size, "zigzag: out of memory for the toolpath");
        return 0;
    }
    return 1;
}

int pocket_rooms(const cam_cut_t *cut, const cam_paths_t *region, cam_paths_t *R, cam_paths_t *W, char *err,
                 size_t err_size)
{
    double r = cut->r;
    // One count per offset made: R, W and the swept area.
    pocket_counts()->offsets += 3;   // R, W and the swept area
    // R is the region shrunk by the tool radius, where the tool's centre may go; an empty R means
    // the tool fits nowhere.
    if (!cam_offset(region, R, err, err_size, -r)) return 0;
    if (!R->n) {
        snprintf(err, err_size, "pocket: the outline is narrower than the tool (%s mm) everywhere", gen_g(2 * r).s);
        return 0;
    }
    return cam_offset(region, W, err, err_size, -(r + cut->clear));
}

int pocket_floor(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *region, const char *label, double angle,
                 double depth, char *err, size_t err_size)
{
    // No floor stock (zero, negative or NaN) means no floor pass.
    if (!(cut->floor > 0)) return 1;
    // The floor pass's info is thrown away, so the caller's info keeps the figures of the layers.
    cam_op_info_t *scratch = (cam_op_info_t *)malloc(sizeof(cam_op_info_t));
    if (!scratch) {
        snprintf(err, err_size, "pocket: out of memory");
        return 0;
    }
    // One layer at -depth.
    double fz = -depth;
    int ok = zigzag(tp, cut, region, &fz, 1, label, angle, depth, scratch, true, err, err_size);
    free(scratch);
    return ok;
}

int cam_op_zigzag(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *region, const double *layer_z, int layers,
                  const char *label, double angle, double depth, cam_op_info_t *info, char *err, size_t err_size)
{
    // Layered clearing: zigzag with floor mode off.
    return zigzag(tp, cut, region, layer_z, layers, label, angle, depth, info, false, err, err_size);
}
