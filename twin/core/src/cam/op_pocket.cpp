// The pocket operation: depth, tool and region checked, the region narrowed to what still stands
// when asked, the start Z and the layers found, a clearing strategy run, inward bends slowed, and
// the cut recorded: its cutting rows, probe points, band, cleared region and what the tool cannot
// reach.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen_int.h"
#include "cam/cam_ops.h"
#include "cam/cam_region.h"
#include "foundation/json.h"

// opk_rest and opk_top append to the label with snprintf bounded by this size, so every label
// handed to them must be a buffer of exactly this size, as op_pocket declares it.
static const size_t opk_label_size = 200;

// A region grown (d > 0) or shrunk; empty on failure.
static void opk_grow(const cam_paths_t *src, double d, cam_paths_t *out)
{
    char why[200];
    // The reason in why is dropped; a failed offset leaves out as an empty, initialised set that
    // the caller can still free or test for n.
    if (!cam_offset(src, out, why, sizeof why, d)) cam_paths_init(out);
}

static bool opk_grid_present(const gen_hgrid_t *grid)
{
    return grid && grid->z && grid->nx > 0 && grid->ny > 0 && grid->cell > 0;
}

// What stands of the region in the twin's height grid, over depth: a union of row runs of cells.
static int opk_grid_stands(const gen_hgrid_t *hg, const cam_paths_t *region, double depth, cam_paths_t *out,
                           double *top, char *err, size_t err_size)
{
    cam_box_t b;
    cam_paths_bbox(region, &b);
    double c = hg->cell;
    // Cell indices covering the region's box are clamped to the grid, e.g. x0 0, cell 1, xmin 2.3,
    // xmax 5.7 gives i0 2 and i1 6.
    int i0 = (int)fmax(floor((b.xmin - hg->x0) / c), 0), i1 = (int)fmin(ceil((b.xmax - hg->x0) / c), hg->nx - 1);
    int j0 = (int)fmax(floor((b.ymin - hg->y0) / c), 0), j1 = (int)fmin(ceil((b.ymax - hg->y0) / c), hg->ny - 1);
    cam_paths_t rects;
    cam_paths_init(&rects);
    double high = -INFINITY;
    bool ok = true;
    for (int j = j0; ok && j <= j1; j++) {
        double y = hg->y0 + j * c;
        int run = -1;
        // The loop runs one column past i1 with on false, so a run that reaches the last column is
        // still closed into a rectangle.
        for (int i = i0; ok && i <= i1 + 1; i++) {
            bool on = false;
            if (i <= i1) {
                double zt = hg->z[(size_t)j * (size_t)hg->nx + (size_t)i];
                // A cell stands when its height is finite, more than 0.05 mm above the floor at Z
                // -depth, and its centre lies inside the region.
                on = std::isfinite(zt) && zt > 0.05 - depth && cam_paths_inside(region, 0, hg->x0 + i * c, y);
                if (on) high = fmax(high, zt);
            }
            if (on && run < 0) run = i;
            // While a run is open and cells stand, or no run is open, nothing is emitted; the
            // first off cell after a run closes cells run .. i-1.
            if (on || run < 0) continue;
            cam_path_t *p = cam_paths_add(&rects);
            // Edges lie half a cell either side of the cell centres: run 2 and i 5 give xa x0 +
            // 1.5c and xb x0 + 4.5c, covering cells 2, 3 and 4.
            double xa = hg->x0 + (run - 0.5) * c, xb = hg->x0 + (i - 0.5) * c;
            ok = p && cam_path_add(p, xa, y - c / 2, 0) && cam_path_add(p, xb, y - c / 2, 0) &&
                 cam_path_add(p, xb, y + c / 2, 0) && cam_path_add(p, xa, y + c / 2, 0);
            if (p) p->closed = 1;
            run = -1;
        }
    }
    if (!ok) {
        cam_paths_free(&rects);
        snprintf(err, err_size, "pocket: out of memory");
        return 0;
    }
    *top = fmin(0, high);
    // The row rectangles are merged by cam_region into out; with none, out is set empty and the
    // call still succeeds.
    int done = rects.n ? cam_region(&rects, 1, nullptr, 1, 0, out, err, err_size) : (cam_paths_init(out), 1);
    cam_paths_free(&rects);
    return done;
}

// "rest": the region narrowed to what stands of it; *nothing when nothing does. 0 with the message.
static int opk_rest(gen_state_t *g, gen_op_t *o, cam_paths_t *region, double depth, double *t_rest, bool *nothing,
                    char *label)
{
    const gen_hgrid_t *hg = g->stock_grid;
    cam_paths_t stands;
    // Without a grid the standing area is the whole region grown by 0.05 mm; with one the growth
    // is a cell, to cover the grid's coarseness.
    double grow = 0.05;
    *t_rest = 0, *nothing = false;
    if (opk_grid_present(hg)) {
        if (!opk_grid_stands(hg, region, depth, &stands, t_rest, o->err, o->err_size)) return 0;
        grow = hg->cell;
    } else if (!cam_paths_copy(&stands, region)) {
        snprintf(o->err, o->err_size, "pocket: out of memory");
        return 0;
    }
    // Only features before this one are looked at, and only the first 64, the slots opk_probes
    // records.
    int before = g->feature_index < 64 ? g->feature_index : 64;
    for (int k = 0; k < before && stands.n; k++) {
        // Earlier pockets that cleared nothing or stopped more than 0.05 mm short of this depth
        // are skipped; a NaN depth fails the test and is skipped too.
        if (!g->cleared[k].n || !(g->cleared_depth[k] >= depth - 0.05)) continue;
        cam_paths_t left;
        // What an earlier pocket cleared is taken away from what stands; stands is freed before
        // being replaced so each step owns one set.
        if (!cam_region(&stands, 1, &g->cleared[k], 1, 2, &left, o->err, o->err_size)) {
            cam_paths_free(&stands);
            return 0;
        }
        cam_paths_free(&stands);
        stands = left;
    }
    cam_paths_t A, B, W, WG, out;
    cam_paths_init(&W);
    int ok = 1;
    if (stands.n) {
        // W is the tool-centre area whose cut touches standing material: stands grown by the
        // growth plus the tool radius, met with the region shrunk by the radius, e.g. radius 3 and
        // cell 0.5 grow stands by 3.5 mm.
        ok = cam_offset(&stands, &A, o->err, o->err_size, grow + g->cut.r);
        if (ok) {
            ok = cam_offset(region, &B, o->err, o->err_size, -g->cut.r);
            if (ok) {
                ok = cam_region(&A, 1, &B, 1, 1, &W, o->err, o->err_size);
                cam_paths_free(&B);
            }
            cam_paths_free(&A);
        }
    }
    cam_paths_free(&stands);
    if (!ok) return 0;
    // An empty W is a success with *nothing set, so op_pocket returns 1 without cutting.
    if (!W.n) {
        comment(g, "%s: nothing the tool reaches stands over %s mm deep there", label, gen_g(depth).s);
        note(g,
             "%s: nothing the %s mm tool reaches stands over %s mm deep there (the workpiece in the twin and the "
             "pockets before) - nothing to cut",
             label, gen_g(g->tool_d).s, gen_g(depth).s);
        *nothing = true;
        return 1;
    }
    // Growing the centres back by the radius gives what the tool sweeps from them, clipped to the
    // region; that replaces the caller's region.
    ok = cam_offset(&W, &WG, o->err, o->err_size, g->cut.r);
    cam_paths_free(&W);
    if (ok) {
        ok = cam_region(&WG, 1, region, 1, 1, &out, o->err, o->err_size);
        cam_paths_free(&WG);
    }
    if (!ok) return 0;
    cam_paths_free(region);
    *region = out;
    size_t at = strlen(label);
    snprintf(label + at, opk_label_size - at, ", what stands of it from Z%s", gen_f(*t_rest, 3).s);
    return 1;
}

static void opk_probes(gen_state_t *g, const cam_paths_t *region, double r, double depth)
{
    cam_paths_t in, open, floor_, far, near;
    // in holds the tool centres, open the area they sweep (what the tool actually clears, corners
    // rounded), and floor_ a band 0.06 mm inside it, probed at the pocket floor.
    opk_grow(region, -r, &in);
    opk_grow(&in, r, &open);
    opk_grow(&open, -0.06, &floor_);
    if (floor_.n) probe_grid(g, &floor_, nullptr, 'i', -depth);
    probe_edges(g, &floor_, 'i', -depth);
    // Outside probes lie between 0.06 and 3 mm beyond the region, at Z0.
    opk_grow(region, 3, &far);
    opk_grow(region, 0.06, &near);
    if (far.n) probe_grid(g, &far, &near, 'o', 0);
    probe_edges(g, &near, 'o', 0);
    int i = g->feature_index;
    // The band and cleared area are kept per feature index below 64; a later rest pocket reads
    // cleared and cleared_depth.
    if (i >= 0 && i < 64) {
        cam_paths_free(&g->bands[i]);
        if (!cam_paths_copy(&g->bands[i], region)) cam_paths_init(&g->bands[i]);
        cam_paths_free(&g->cleared[i]);
        cam_paths_take(&g->cleared[i], &open);
        g->cleared_depth[i] = depth;
    }
    for (cam_paths_t *p : {&in, &open, &floor_, &far, &near}) cam_paths_free(p);
}

static void opk_reach_report(gen_state_t *g, const cam_op_info_t *info, const char *label)
{
    // info comes zeroed from calloc, so nothing is reported unless the strategy counted unreached
    // places.
    if (info->unreached <= 0) return;
    const char *places = info->unreached == 1 ? "place" : "places";
    gen_num_t a = gen_f(info->area - info->reached, 1), x = gen_f(info->unreached_x, 1),
              y = gen_f(info->unreached_y, 1);
    comment(g,
            "the tool does not reach %s mm2 of it in %d %s, the largest at X%s Y%s: corners and gaps narrower than its "
            "%s mm",
            a.s, info->unreached, places, x.s, y.s, gen_g(g->tool_d).s);
    note(g,
         "%s: the %s mm tool does not reach %s mm2 in %d %s (the largest at X%s Y%s) - corners narrower than its "
         "radius stay round (R%s), gaps narrower than it uncut; a smaller tool gets closer",
         label, gen_g(g->tool_d).s, a.s, info->unreached, places, x.s, y.s, gen_g(g->cut.r).s);
}

// The floors of layers from top down to bottom at most s apart.
static int opk_layers(double top, double bottom, double s, double *z)
{
    // Layers are evenly spaced and the last always lands on bottom; with top 0, bottom -5 and
    // three layers they are -1.667, -3.333 and -5. The 512 cap matches the callers' arrays.
    double h = top - bottom;
    int n = gen_count(h / s, 512);
    n = n < 1 ? 1 : n;
    for (int k = 1; k <= n; k++) z[k - 1] = top - k * h / n;
    return n;
}

// The start Z over the region: a face or a pocket before may have lowered it.
static double opk_top(gen_state_t *g, const cam_paths_t *region, double depth, double t_rest, char *label)
{
    cam_box_t b;
    cam_paths_bbox(region, &b);
    // The faced top over the region's box is lowered further by region_top when a pocket before
    // went deeper; a face already below the floor is reported instead.
    double tf = faced_top(g, b.xmin, b.ymin, b.xmax, b.ymax), t2 = tf;
    int lowered = 0;
    if (tf > -depth) t2 = region_top(g, region, &lowered, tf, depth);
    else faced_nothing(g, "pocket", tf, depth);
    // The start Z is t2 only when it is under t_rest (0 unless rest) and above the floor, e.g. a
    // face at -0.5 gives -0.5 and ", from Z-0.500, the top faced before".
    if (!(t2 < t_rest && t2 > -depth)) return t_rest;
    if (t2 < 0) {
        size_t at = strlen(label);
        snprintf(label + at, opk_label_size - at, ", from Z%s, %s", gen_f(t2, 3).s,
                 lowered ? "the floor of a pocket before" : "the top faced before");
    }
    return t2;
}

// The keys of the strategy; 0 with the message.
static int opk_floor(gen_op_t *o, double depth, double top, double *f)
{
    double v = json_num(json_get(o->feature, "floor"), 0);
    *f = std::isfinite(v) ? v : 0;
    // The allowance must lie in 0 .. 1 and under half the material from top to floor: depth 3 and
    // top -0.5 allow less than 1.25.
    if (*f >= 0 && *f <= 1 && *f < (depth + top) / 2) return 1;
    snprintf(o->err, o->err_size,
             "pocket: floor %s mm - what the layers leave over the floor for its finishing pass (a zigzag at the depth "
             "before the walls): 0 (none, the default) to 1, under half the depth - e.g. {\"op\": \"pocket\", "
             "\"shape\": \"circle\", \"cx\": 30, \"cy\": 30, \"d\": 20, \"depth\": 3, \"floor\": 0.1}",
             gen_g(*f).s);
    return 0;
}

// The inputs every strategy needs, bundled for opk_strategy; region and label stay owned by
// op_pocket.
struct opk_run_t {
    gen_state_t *g;
    gen_op_t *o;
    const cam_paths_t *region;
    const char *label;
    double depth, top, f;
    cam_op_info_t *info;
};

static int opk_strategy(opk_run_t *run, const char *strategy, double *feed)
{
    gen_state_t *g = run->g;
    gen_op_t *o = run->o;
    double D = g->tool_d, z[512];
    cam_cut_t cut = g->cut;
    cut.top = run->top, cut.floor = run->f;
    *feed = g->cut.feed;
    // Layers stop at f above the floor, leaving the allowance for the floor's finishing pass; z[0]
    // is the first layer's floor, so top - z[0] is its depth of cut.
    int n = opk_layers(run->top, -(run->depth - run->f), g->cut.ap, z);
    if (!strcmp(strategy, "rings")) {
        int ok = cam_op_pocket(&g->tp, &cut, run->region, z, n, run->label, run->depth, run->info, o->err, o->err_size);
        cut_kind(g, "pocket", 'd', g->cut.ae, run->top - z[0], g->cut.feed);
        cut_kind(g, "pocket entry", 's', D, run->top - z[0], g->cut.feed);
        return ok;
    }
    if (!strcmp(strategy, "zigzag")) {
        double angle = json_num(json_get(o->feature, "angle"), 0);
        if (!std::isfinite(angle)) angle = 0;
        // An angle beyond one turn either way is rejected rather than wrapped.
        if (fabs(angle) > 360) {
            snprintf(o->err, o->err_size, "pocket: angle %s - the passes' direction, degrees from +X (0: along X)",
                     gen_g(angle).s);
            return 0;
        }
        int ok = cam_op_zigzag(&g->tp, &cut, run->region, z, n, run->label, angle, run->depth, run->info, o->err,
                               o->err_size);
        cut_kind(g, "zigzag", 'd', g->cut.ae, run->top - z[0], g->cut.feed);
        cut_kind(g, "zigzag entry", 's', D, run->top - z[0], g->cut.feed);
        return ok;
    }
    if (!strcmp(strategy, "adaptive")) {
        double ae = json_num(json_get(o->feature, "ae"), 0.1 * D);
        if (!std::isfinite(ae)) ae = 0.1 * D;
        // The 1e-9 slack lets exactly 2 % or 50 % of the diameter pass despite rounding.
        if (!(ae >= 0.02 * D - 1e-9 && ae <= 0.5 * D + 1e-9)) {
            snprintf(o->err, o->err_size,
                     "pocket: ae %s mm - the width cut beside the tool, 2 to 50 %% of its diameter (%s mm; 10 %% if "
                     "left out)",
                     gen_g(ae).s, gen_g(D).s);
            return 0;
        }
        // Deeper layers and a feed raised for the chips a narrow engagement thins.
        double ap_a = fmin(D, 4 * g->cut.ap);
        // The chip-thinning factor D / (2 sqrt((D - ae) ae)) is clamped to 1 .. 2: D 10 and ae 1
        // give 10 / 6, so 1.667 times the feed; ae half the tool gives 1.
        double thin = fmin(fmax(D / (2 * sqrt((D - ae) * ae)), 1), 2);
        double feed_a = gen_round(fmin(g->feed_max, g->cut.feed * thin));
        cam_cut_t cut_a = cut;
        cut_a.ap = ap_a, cut_a.feed = feed_a, cut_a.feed_link = g->feed_max;
        comment(g, "adaptive: %s mm beside the tool, %s mm deep at a time, F%s for the thinner chips", gen_f(ae, 2).s,
                gen_f(ap_a, 2).s, gen_f(feed_a, 0).s);
        double za[512];
        int na = opk_layers(run->top, -(run->depth - run->f), ap_a, za);
        // The adaptive cut gets both layer sets: z at the usual step with cut, za at the deeper
        // step with cut_a.
        int ok = cam_op_adaptive(&g->tp, &cut_a, &cut, z, n, run->region, ae, run->depth, za, na, run->label,
                                 run->info, o->err, o->err_size);
        cut_kind(g, "adaptive", 'd', ae, run->top - za[0], feed_a);
        *feed = feed_a;
        return ok;
    }
    snprintf(o->err, o->err_size,
             "pocket: strategy '%s' - rings (from the middle out to the walls, the default), adaptive (a set width "
             "cut all the way round, deeper and faster: ae, the width, 10 %% of the tool by default) or zigzag "
             "(straight passes to and fro; angle: their direction, degrees from +X)",
             strategy);
    return 0;
}

// The region and its checks; 0 with the message.
static int opk_region(gen_state_t *g, gen_op_t *o, cam_paths_t *region, char *label)
{
    cam_shape_t shape;
    int ok = shape_of(g, o, &shape, label);
    if (ok) ok = region_of(o, &shape, region);
    cam_shape_free(&shape);
    if (!ok) return 0;
    double d = json_num(json_get(o->feature, "d"), NAN);
    // A circle whose radius exceeds the tool radius by less than 0.05 mm is refused; a missing d
    // is NaN, fails the comparison and is not refused here.
    if (!strcmp(json_str(json_get(o->feature, "shape"), ""), "circle") && d / 2 - g->cut.r < 0.05) {
        snprintf(o->err, o->err_size, "pocket: a circle of %s mm is not wider than the tool (%s mm): bore or drill it",
                 gen_g(d).s, gen_g(g->tool_d).s);
        cam_paths_free(region);
        return 0;
    }
    return 1;
}

int op_pocket(gen_state_t *g, gen_op_t *o)
{
    double depth;
    if (!depth_of(o, &depth) || !end_mill(o)) return 0;
    char label[opk_label_size] = "";
    cam_paths_t region;
    cam_paths_init(&region);
    if (!opk_region(g, o, &region, label)) return 0;
    double t_rest = 0;
    bool nothing = false;
    // Rest applies only when the member is a JSON boolean that is true.
    if (json_get(o->feature, "rest") && json_get(o->feature, "rest")->kind == JSON_BOOL &&
        json_get(o->feature, "rest")->flag) {
        // Nothing left to cut is a success: the region is freed and 1 returned with no toolpath.
        if (!opk_rest(g, o, &region, depth, &t_rest, &nothing, label) || nothing) {
            cam_paths_free(&region);
            return nothing ? 1 : 0;
        }
    }
    double top = opk_top(g, &region, depth, t_rest, label), f;
    if (!opk_floor(o, depth, top, &f)) {
        cam_paths_free(&region);
        return 0;
    }
    const char *strategy = json_str(json_get(o->feature, "strategy"), "rings");
    cam_op_info_t *info = (cam_op_info_t *)calloc(1, sizeof(cam_op_info_t));
    if (!info) {
        snprintf(o->err, o->err_size, "pocket: out of memory");
        cam_paths_free(&region);
        return 0;
    }
    // The toolpath's length before this operation marks where its moves begin, so only they get
    // their inward bends slowed.
    int first = g->tp.n;
    opk_run_t run = {g, o, &region, label, depth, top, f, info};
    double feed;
    int ok = opk_strategy(&run, strategy, &feed);
    double r = g->cut.r, clear = g->cut.clear;
    // The offset passed is the radius minus the wall allowance when that allowance lies between 0
    // and the radius (radius 3, clear 0.2 gives 2.8), else 0.
    if (ok) cam_tp_inner_feeds(&g->tp, first, 0, clear > 0 && clear < r ? r - clear : 0, feed, 1.2);
    double fa = g->cut.finish_ap;
    // Wall passes split the depth equally, none deeper than finish_ap: depth 5 and finish_ap 2
    // give three of 1.667; this is recorded even when the strategy failed.
    cut_kind(g, "pocket walls", 'f', 0.2, fa > 0 ? depth / ceil(depth / fa) : depth, g->cut.feed);
    if (ok) {
        // The stock left on walls and floor is stored in g only after a successful cut, alongside
        // the probe points and the reach report.
        g->leave_wall = clear, g->leave_floor = f;
        opk_probes(g, &region, r, depth);
        opk_reach_report(g, info, label);
    }
    free(info);
    cam_paths_free(&region);
    return ok;
}
