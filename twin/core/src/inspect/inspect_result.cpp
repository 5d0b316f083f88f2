// The inspection's second half: the plan's cycles as one probe program, the controller's reports
// taken back into the checks, every check predicted by touching the twin's stock through height
// callbacks, and the verdicts written as the inspection result JSON.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cam/insp_text.h"
#include "foundation/json.h"
#include "inspect/inspect.h"
#include "inspect/inspect_int.h"
#include "inspect/probe.h"

namespace inspect_rs {

// Turns an inspection plan into probe work and back into verdicts. inspect_cycles reads each
// stored cycle as a probe job, optionally appends its G-code program, and, when controller reports
// are given, evaluates them and passes each result to inspect_take, which stores measured values
// and raw touch heights in the plan's items. inspect_predict_fine fills the predicted side by
// walking simulated touches against the stock seen through the caller's top and cell callbacks.
// inspect_report then joins measured and predicted values with each check's tolerance into the
// features, summary and reference JSON. It reads whatever values the earlier calls left in the
// plan.
const double inf = HUGE_VAL;

// Gives NaN when the key is absent or not a number, so callers test the result with isfinite
// instead of checking for a node.
double num(json_node *n, const char *key)
{
    json_node *v = json_get(n, key);
    return v && v->kind == JSON_NUMBER ? v->number : NAN;
}

// Element i of the array under key, or NaN when that element is missing or not a number.
double at(json_node *n, const char *key, int i)
{
    json_node *v = json_at(json_get(n, key), (size_t)i);
    return v && v->kind == JSON_NUMBER ? v->number : NAN;
}

// Linear search by check name that returns the first match. A null result makes set() drop the
// value, so an item only ever receives the checks it declares.
inspect_check_t *named(inspect_item_t *item, const char *name)
{
    for (int i = 0; i < item->n_checks; i++)
        if (!strcmp(item->checks[i].name, name)) return &item->checks[i];
    return nullptr;
}

const inspect_check_t *named(const inspect_item_t *item, const char *name)
{
    return named(const_cast<inspect_item_t *>(item), name);
}

// Writes one side of a named check, predicted or measured; names the item lacks are ignored.
void set(inspect_item_t *item, const char *name, double v, bool predicted)
{
    inspect_check_t *c = named(item, name);
    if (c) (predicted ? c->predicted : c->measured) = v;
}

// Kinds 2 and 3 are fitted as circles: a centre and one diameter instead of two sizes.
bool round_kind(const inspect_item_t *item)
{
    return item->kind == 2 || item->kind == 3;
}

// The first values of the lean: centre X, centre Y, then the diameter or the two sizes.
void first_of(const inspect_item_t *item, bool predicted, double f[4])
{
    // The third slot uses the diameter when the item has such a check and size_x otherwise; slots
    // whose check is missing stay NaN.
    const char *names[4] = {"center_x", "center_y", named(item, "diameter") ? "diameter" : "size_x", "size_y"};
    for (int i = 0; i < 4; i++) {
        const inspect_check_t *c = named(item, names[i]);
        f[i] = c ? (predicted ? c->predicted : c->measured) : NAN;
    }
}

// A null text gives a null tree, and the parser's error message is dropped.
json_node *parse(const char *text)
{
    char err[200];
    return text ? json_parse(text, err, sizeof err) : nullptr;
}

// Prefers the measured top once a top cycle exists and has reported a finite z; otherwise it uses
// the setup's top_z.
double ref_top(const inspect_plan_t *plan)
{
    return plan->top_cycle >= 0 && std::isfinite(plan->top_measured) ? plan->top_measured : plan->top_z;
}

} // namespace inspect_rs

using namespace inspect_rs;

// ---- the twin's height grid --------------------------------------------------------------------

bool inspect_grid_of(json_node *obj, inspect_grid_t *grid)
{
    // The counts are read as doubles so that NaN or absurd values fail the negated range tests
    // before the int casts.
    double cell = num(obj, "cell"), nx = num(obj, "nx"), ny = num(obj, "ny");
    json_node *z = json_get(obj, "z");
    if (!(cell > 0) || !(nx >= 1 && nx < 1e9) || !(ny >= 1 && ny < 1e9) || !z || z->kind != JSON_ARRAY) return false;
    // The origin is not range-checked; a NaN origin makes every lookup in inspect_grid_top fall
    // outside the grid.
    grid->x0 = num(obj, "x0");
    grid->y0 = num(obj, "y0");
    grid->cell = cell;
    grid->nx = (int)nx;
    grid->ny = (int)ny;
    // z points into obj's tree rather than copying it, so the grid is usable only while obj is
    // alive.
    grid->z = z;
    return true;
}

double inspect_grid_top(const inspect_grid_t *grid, double *centre, double x, double y)
{
    // Rounds to the nearest cell centre: with x0 0 and cell 0.5, x 1.3 gives 2.6 + 0.5, floored to
    // index 3, whose centre is 1.5.
    double fi = std::floor((x - grid->x0) / grid->cell + 0.5), fj = std::floor((y - grid->y0) / grid->cell + 0.5);
    // Outside the grid there is no stock: the height is -inf and the centre, when asked for, is
    // NaN.
    if (!(fi >= 0 && fi < grid->nx && fj >= 0 && fj < grid->ny)) {
        if (centre) centre[0] = centre[1] = NAN;
        return -inf;
    }
    int i = (int)fi, j = (int)fj;
    if (centre) {
        centre[0] = grid->x0 + i * grid->cell;
        centre[1] = grid->y0 + j * grid->cell;
    }
    // Heights are stored row by row, index j*nx+i; a non-number entry also counts as no stock.
    json_node *v = json_at(grid->z, (size_t)j * (size_t)grid->nx + (size_t)i);
    return v && v->kind == JSON_NUMBER ? v->number : -inf;
}

// ---- shapes from touches -----------------------------------------------------------------------

double inspect_in::lean_of(const inspect_item_t *item, const double f[4], const double s[4])
{
    // Only defined when the two depths differ and the wall height is finite; round items compare
    // two values, other items four.
    if (!(std::fabs(item->lean_dz) > 0) || !std::isfinite(item->lean_h)) return NAN;
    int n = round_kind(item) ? 2 : 4;
    for (int i = 0; i < n; i++)
        if (!std::isfinite(f[i]) || !std::isfinite(s[i])) return NAN;
    double shift = 0;
    // A round item's lean is how far its centre moved between the depths. A box's lean is the
    // largest movement of any of its four walls, each at centre plus or minus half the size.
    if (n == 2) shift = std::hypot(s[0] - f[0], s[1] - f[1]);
    else
        for (int a = 0; a < 2; a++) {
            // With centre 10 and size 20 the walls sit at 20 and 0; a second centre of 10.01 with
            // the same size moves both walls by 0.01.
            shift = std::max(shift, std::fabs((s[a] + s[2 + a] / 2) - (f[a] + f[2 + a] / 2)));
            shift = std::max(shift, std::fabs((s[a] - s[2 + a] / 2) - (f[a] - f[2 + a] / 2)));
        }
    // Scales the shift to the wall's height: 0.01 over depths 5 apart on a 20 mm wall gives 0.04.
    return shift * item->lean_h / std::fabs(item->lean_dz);
}

bool inspect_in::chamfer_of(const inspect_item_t *item, double z0, double z1, double r, double T, double out[3])
{
    // a0 and a1 are the two touches' offsets along the edge normal; z0 and z1 are the ball-centre
    // heights there.
    double a0 = item->touch_off[0], a1 = item->touch_off[1];
    out[0] = out[1] = out[2] = NAN;
    double k = (z1 - z0) / (a1 - a0);
    // Fails only for coinciding offsets or a non-finite slope. A slope at or below 1e-6 still
    // succeeds with only the angle set and width and depth left NaN.
    if (std::fabs(a1 - a0) <= 1e-9 || !std::isfinite(k)) return false;
    out[2] = std::atan(k) * 180 / M_PI;
    if (k > 1e-6) {
        // The surface lies h*r below the centre line, where h = sqrt(1 + k²). Setting z0 + k(a -
        // a0) - h*r equal to T gives the width, the offset where the chamfer meets the top. The
        // depth is T minus the surface height at offset 0.
        double h = std::hypot(1.0, k);
        out[0] = (T + h * r - z0) / k + a0;
        out[1] = T - (z0 - k * a0 - h * r);
    }
    return true;
}

bool inspect_in::groove_of(const inspect_item_t *item, const double z[4], double r, double T, double out[4])
{
    double k[2], c[2];
    // The sign of the first touch's offset decides which flank pair, 0-1 or 2-3, lies on the
    // +normal side.
    bool plus_first = item->touch_off[0] > 0;
    for (int f = 0; f < 2; f++) {
        double a0 = item->touch_off[2 * f], a1 = item->touch_off[2 * f + 1];
        // w is the inner touch's distance from the edge and d the spacing to the outer one, so kk
        // is the flank's rise per unit distance outward.
        double w = std::fabs(a0), d = std::fabs(a1) - w;
        double kk = (z[2 * f + 1] - z[2 * f]) / d;
        // Every flank must rise outward with finite heights; otherwise all four outputs are NaN
        // and the call fails.
        if (std::fabs(d) <= 1e-9 || !std::isfinite(z[2 * f]) || !std::isfinite(z[2 * f + 1]) || !(kk > 1e-6)) {
            out[0] = out[1] = out[2] = out[3] = NAN;
            return false;
        }
        int side = (f == 0) == plus_first ? 0 : 1;   // 0: the +normal flank
        k[side] = kk;
        // c is the flank surface's height at the edge, the centre line lowered by r*sqrt(1 + kk²),
        // in distance-from-edge terms.
        c[side] = z[2 * f] - r * std::hypot(1.0, kk) - kk * w;
    }
    // The flanks meet where c0 + k0*x = c1 - k1*x. With both slopes 1 and both intercepts -2 the
    // offset is 0, the depth is T + 2, the width is 2(T + 2) and the included angle is 90.
    double offset = (c[1] - c[0]) / (k[0] + k[1]);
    out[0] = (T - c[0]) / k[0] + (T - c[1]) / k[1];
    out[1] = T - (k[0] * offset + c[0]);
    out[2] = 180 - (std::atan(k[0]) + std::atan(k[1])) * 180 / M_PI;
    out[3] = offset;
    return true;
}

// ---- taking results ----------------------------------------------------------------------------

void inspect_take(inspect_plan_t *plan, int c, json_node *result)
{
    // A null plan or result and an out-of-range cycle are ignored; the cycle is not marked taken.
    if (!plan || !result || c < 0 || c >= plan->n_cycles) return;
    json_node *R = json_get(result, "result");
    plan->taken[c] = true;
    if (c == plan->top_cycle) plan->top_measured = num(R, "z");
    double ox = plan->origin[0], oy = plan->origin[1];
    for (int i = 0; i < plan->n_items; i++) {
        inspect_item_t *it = &plan->items[i];
        // The floor's z is stored negated, and measured_of adds the reference top back, so the
        // reported depth is top minus z.
        if (c == it->floor_cycle) {
            set(it, "depth", -num(R, "z"), false);
            set(it, "flatness", num(R, "flatness"), false);
        }
        // Chamfers (kind 6) and grooves (kind 7) keep only raw touch heights; their shape values
        // are derived at report time in measured_of.
        if (it->kind == 6 || it->kind == 7)
            for (int j = 0; j < 4; j++)
                if (it->touch_cycle[j] == c) it->touch_z[j] = num(R, "z");
        // The straightness index is range-checked because it addresses checks directly rather than
        // by name.
        for (int k = 0; k < 2; k++)
            if (it->straight_cycle[k] == c && it->straight_check[k] >= 0 && it->straight_check[k] < it->n_checks)
                it->checks[it->straight_check[k]].measured = num(R, "straightness");
        // The second depth's values go to it->second in program coordinates: two sizes when the
        // report has a size, otherwise the diameter with the fourth slot NaN.
        if (c == it->form_cycle) {
            bool sized = json_get(R, "size") != nullptr;
            it->second[0] = at(R, "center", 0) - ox;
            it->second[1] = at(R, "center", 1) - oy;
            it->second[2] = sized ? at(R, "size", 0) : num(R, "d");
            it->second[3] = sized ? at(R, "size", 1) : NAN;
        }
        // Every shape name is offered, and set keeps only the ones the item declares, so one
        // report layout serves circles, boxes and widths.
        if (c == it->main_cycle) {
            set(it, "center_x", at(R, "center", 0) - ox, false);
            set(it, "center_y", at(R, "center", 1) - oy, false);
            set(it, "diameter", num(R, "d"), false);
            set(it, "size_x", at(R, "size", 0), false);
            set(it, "size_y", at(R, "size", 1), false);
            set(it, "width", at(R, "size", 0), false);
            set(it, "circularity", num(R, "roundness"), false);
        }
        // Recomputed after either depth's cycle; lean_of gives NaN while any value it needs is not
        // finite.
        if (c == it->main_cycle || c == it->form_cycle) {
            double f[4];
            first_of(it, false, f);
            set(it, "perpendicular", inspect_in::lean_of(it, f, it->second), false);
        }
    }
}

int inspect_cycles(inspect_plan_t *plan, jb_buf *program, const probe_prb_t *reports, int count, char *msg,
                   size_t size)
{
    // used counts the reports consumed so far; each job takes as many reports as it has G38 moves.
    int used = 0;
    for (int i = 0; i < plan->n_cycles; i++) {
        char err[200] = "";
        json_node *root = json_parse(plan->cycles[i], err, sizeof err);
        // A parse failure names the cycle counting from 1.
        if (!root) return insp_say(msg, size, "cycle %d: %s", i + 1, err);
        probe_job_t job;
        int ok = probe_job_read(root, &job, msg, size);
        json_free(root);
        if (!ok) return 0;
        // Without a program buffer, no program text is generated; with no reports, the jobs are
        // only read and programmed.
        if (program && !probe_program(&job, program, nullptr, msg, size)) return 0;
        int n = probe_g38_count(&job);
        if (!reports) continue;
        jb_buf out = {};
        // min and max keep the report pointer within the array and the count at zero or above once
        // the jobs have used more reports than were given.
        ok = probe_eval(&job, reports + std::min(used, count), std::max(count - used, 0), &out, msg, size);
        if (ok) {
            json_node *res = parse(out.text);
            inspect_take(plan, i, res);
            json_free(res);
        }
        jb_free(&out);
        // out is freed before the failure return, so the buffer never leaks on either path.
        if (!ok) return 0;
        used += n;
    }
    return 1;
}

// ---- prediction --------------------------------------------------------------------------------

double inspect_in::ball_drop(const twin_t *tw, double x, double y, double rho)
{
    // Height of the ball's centre when a ball of radius rho centred over (x, y) rests on the cell
    // tops. Cells count as points at their centres, or as g-wide squares where their edges are
    // exposed. Returns -inf when no cell in reach holds stock.
    double g = tw->coarse, c[2] = {NAN, NAN};
    tw->top(tw->context, c, x, y);
    // Outside the stock there is no cell centre, so it looks rho away in eight directions and
    // snaps (x, y) onto the found cell's lattice. Example: o (1, 2), g 0.5 and x 0.3 give
    // round(-1.4) = -1, so the snapped x is 0.5.
    if (!std::isfinite(c[0]) || !std::isfinite(c[1])) {
        const double d = 0.7071067811865476;
        const double u[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {d, d}, {-d, d}, {d, -d}, {-d, -d}};
        bool found = false;
        for (int k = 0; k < 8 && !found; k++) {
            double o[2] = {NAN, NAN};
            tw->top(tw->context, o, x + rho * u[k][0], y + rho * u[k][1]);
            if (std::isfinite(o[0]) && std::isfinite(o[1])) {
                c[0] = std::round((x - o[0]) / g) * g + o[0];
                c[1] = std::round((y - o[1]) / g) * g + o[1];
                found = true;
            }
        }
        if (!found) return -inf;
    }
    // N cells span rho, and the grid carries two extra rings so every neighbour of a candidate
    // exists. rho 1 and g 0.4 give N 3 and W 11.
    int N = (int)std::ceil(rho / g), W = 2 * N + 5;
    std::vector<double> h((size_t)W * W);
    auto H = [&](int i, int j) -> double & { return h[(size_t)(j + N + 2) * W + (i + N + 2)]; };
    for (int j = -N - 2; j <= N + 2; j++)
        for (int i = -N - 2; i <= N + 2; i++) H(i, j) = tw->top(tw->context, nullptr, c[0] + i * g, c[1] + j * g);
    double best = -inf;
    // Candidates stop one ring short of the sampled border because each one reads its four
    // neighbours.
    for (int j = -N - 1; j <= N + 1; j++)
        for (int i = -N - 1; i <= N + 1; i++) {
            double hs = H(i, j);
            if (!std::isfinite(hs)) continue;
            double nb[4] = {H(i + 1, j), H(i - 1, j), H(i, j + 1), H(i, j - 1)};
            bool flat = nb[0] == hs && nb[1] == hs && nb[2] == hs && nb[3] == hs;
            // A cell also counts as flat when any neighbour is missing or more than 2g lower,
            // since its edge is then exposed to the ball.
            for (double v : nb) flat = flat || !std::isfinite(v) || v < hs - 2 * g;
            double xs = c[0] + i * g, ys = c[1] + j * g, dx = xs - x, dy = ys - y;
            if (flat) {
                dx = std::max(std::fabs(dx) - g / 2, 0.0);
                dy = std::max(std::fabs(dy) - g / 2, 0.0);
            }
            // A negative q means the cell is beyond the ball's horizontal reach.
            double q = rho * rho - dx * dx - dy * dy;
            if (q >= 0) best = std::max(best, hs + std::sqrt(q));
        }
    return best;
}

namespace inspect_rs {

bool job_of(const inspect_plan_t *plan, int c, probe_job_t *job, double *z0)
{
    // z0 is the cycle's own z when finite, otherwise the start height of its first touch.
    if (c < 0 || c >= plan->n_cycles) return false;
    json_node *root = parse(plan->cycles[c]);
    char msg[300];
    bool ok = root && probe_job_read(root, job, msg, sizeof msg) == 1;
    if (ok && z0) *z0 = std::isfinite(num(root, "z")) ? num(root, "z") : job->touches[0].from[2];
    json_free(root);
    return ok;
}

// Where the ray's entry into the answering cell lies, when it agrees with the walk.
double entry(const double s[2], const double e[2], const double cc[2], double cs, double d, double q)
{
    // A hit at distance 0 means the start already stands in stock. Without a cell centre, the
    // midpoint of the last step is used.
    if (d == 0) return 0;
    if (!std::isfinite(cc[0]) || !std::isfinite(cc[1])) return d - q / 2;
    double t = -inf;
    // Slab entry: the ray enters the cell at the latest of the near-face crossings, and axes the
    // ray does not move along are skipped.
    for (int a = 0; a < 2; a++) {
        if (!(std::fabs(e[a]) > 1e-12)) continue;
        double t1 = (cc[a] - cs / 2 - s[a]) / e[a], t2 = (cc[a] + cs / 2 - s[a]) / e[a];
        t = std::max(t, std::min(t1, t2));
    }
    // Accepted only inside the last step. Example: start 0, direction +x, centre 1, size 0.5 gives
    // t 0.75, which is kept for d 0.8 and q 0.125.
    return t >= d - q - 1e-9 && t <= d + 1e-9 ? t : d - q / 2;
}

// One touch walked against the twin's stock until it stands as high as the ball's centre.
bool touch_walk(const inspect_in::twin_t *tw, const double s[2], const double e[2], double zc, double limit, double p[2])
{
    // Steps a quarter of the coarse cell until the stock's top reaches the ball centre's height
    // zc, and fails once the step passes limit.
    double q = tw->coarse / 4, d = 0, cc[2] = {NAN, NAN}, cs = tw->coarse;
    for (;; d += q) {
        if (d > limit) return false;
        if (tw->top(tw->context, cc, s[0] + d * e[0], s[1] + d * e[1]) >= zc - 1e-9) break;
    }
    // When the cell callback reports finer cells at the hit, the last coarse step is walked again
    // at a quarter of the fine size.
    if (tw->cell && d > 0) {
        double f = tw->cell(tw->context, s[0] + d * e[0], s[1] + d * e[1]);
        if (f > 0 && f < tw->coarse - 1e-12) {
            for (double t = std::max(d - q, 0.0); t < d + f / 8; t += f / 4) {
                double c2[2] = {NAN, NAN};
                if (tw->top(tw->context, c2, s[0] + t * e[0], s[1] + t * e[1]) >= zc - 1e-9) {
                    d = t, cc[0] = c2[0], cc[1] = c2[1];
                    break;
                }
            }
            // The entry test uses the size of the cell actually hit, falling back to the fine size
            // when the callback gives none.
            cs = tw->cell(tw->context, s[0] + d * e[0], s[1] + d * e[1]);
            if (!(cs > 0)) cs = f;
            q = cs / 4;
        }
    }
    double stop = entry(s, e, cc, cs, d, q);
    p[0] = s[0] + stop * e[0];
    p[1] = s[1] + stop * e[1];
    return true;
}

// The simulated touches of cycle c: the wall points in program coordinates.
bool met_of(const inspect_plan_t *plan, const inspect_in::twin_t *tw, int c, probe_job_t *job, double (*pts)[2],
            double h_ref)
{
    double z0 = NAN;
    if (!job_of(plan, c, job, &z0)) return false;
    // The cycle's depth below the setup top is moved onto the reference top and raised by the ball
    // radius. top_z 0, z0 -3, h_ref -0.02 and a 2 mm ball give zc -2.02.
    double zc = h_ref + (z0 - plan->top_z) + plan->ball_d / 2;
    for (int k = 0; k < job->n_touches; k++) {
        const probe_touch_t *t = &job->touches[k];
        double s[2] = {t->from[0] - plan->origin[0], t->from[1] - plan->origin[1]}, e[2] = {t->dir[0], t->dir[1]};
        // reach + 1 gives the walk one unit past the programmed reach; the negated test also
        // rejects a NaN reach.
        double limit = t->reach + 1;
        if (!(limit >= 0) || !touch_walk(tw, s, e, zc, limit, pts[k])) return false;
    }
    return true;
}

bool walls_of(const probe_job_t *job, const double (*pts)[2], bool round, double out[4], double *spread)
{
    *spread = NAN;
    // Round items use probe_circle. The radius spread, largest minus smallest, is only given with
    // more than 5 touches and is NaN otherwise.
    if (round) {
        double centre[2], radius, dev;
        if (!probe_circle(pts, job->n_touches, centre, &radius, &dev)) return false;
        out[0] = centre[0], out[1] = centre[1], out[2] = 2 * radius, out[3] = NAN;
        if (job->n_touches > 5) {
            double lo = inf, hi = -inf;
            for (int k = 0; k < job->n_touches; k++) {
                double r = std::hypot(pts[k][0] - centre[0], pts[k][1] - centre[1]);
                lo = std::min(lo, r), hi = std::max(hi, r);
            }
            *spread = hi - lo;
        }
        return true;
    }
    // Touches 2i and 2i+1 face each other along axis i. The size is their separation along the
    // axis and the centre their midpoint on it. At most two axes are used, and success does not
    // mean any slot was filled.
    for (int i = 0; i < job->n_axes && i < 2 && 2 * i + 1 < job->n_touches; i++) {
        const double *u = job->axes[i], *p0 = pts[2 * i], *p1 = pts[2 * i + 1];
        out[2 + i] = (p0[0] - p1[0]) * u[0] + (p0[1] - p1[1]) * u[1];
        out[i] = ((p0[0] + p1[0]) * u[0] + (p0[1] + p1[1]) * u[1]) / 2;
    }
    return true;
}

// Largest minus smallest residual of the least-squares plane through the points.
double plane_flatness(const std::vector<double> &x, const std::vector<double> &y, const std::vector<double> &z)
{
    // n must be nonzero for the means; the only caller passes at least 3 points.
    size_t n = z.size();
    double mx = 0, my = 0, mz = 0;
    for (size_t i = 0; i < n; i++) mx += x[i], my += y[i], mz += z[i];
    mx /= n, my /= n, mz /= n;
    double sxx = 0, syy = 0, sxy = 0, sxz = 0, syz = 0;
    for (size_t i = 0; i < n; i++) {
        double dx = x[i] - mx, dy = y[i] - my, dz = z[i] - mz;
        sxx += dx * dx, syy += dy * dy, sxy += dx * dy, sxz += dx * dz, syz += dy * dz;
    }
    double det = sxx * syy - sxy * sxy, a = 0, b = 0;
    // For collinear points only one slope can be fitted, and for coincident points the plane stays
    // level.
    if (std::fabs(det) > 1e-18) {
        a = (sxz * syy - syz * sxy) / det;
        b = (syz * sxx - sxz * sxy) / det;
    } else if (sxx > 0) a = sxz / sxx;
    else if (syy > 0) b = syz / syy;
    double lo = inf, hi = -inf;
    for (size_t i = 0; i < n; i++) {
        double r = z[i] - (mz + a * (x[i] - mx) + b * (y[i] - my));
        lo = std::min(lo, r), hi = std::max(hi, r);
    }
    return hi - lo;
}

void predict_floor(const inspect_plan_t *plan, const inspect_in::twin_t *tw, inspect_item_t *it, double ref)
{
    json_node *root = parse(plan->cycles[it->floor_cycle]);
    // The floor's depth is predicted at the cycle's at point, while flatness uses the touch start
    // positions.
    double px = at(root, "at", 0) - plan->origin[0], py = at(root, "at", 1) - plan->origin[1];
    json_free(root);
    double h = tw->top(tw->context, nullptr, px, py);
    set(it, "depth", std::isfinite(h) ? ref - h : NAN, true);
    inspect_check_t *flat = named(it, "flatness");
    if (!flat) return;
    flat->predicted = NAN;
    probe_job_t job;
    // Three touches are the fewest that define a plane; any touch that finds no stock leaves the
    // flatness NaN.
    if (!job_of(plan, it->floor_cycle, &job, nullptr) || job.n_touches < 3) return;
    std::vector<double> xs, ys, zs;
    for (int k = 0; k < job.n_touches; k++) {
        double x = job.touches[k].from[0] - plan->origin[0], y = job.touches[k].from[1] - plan->origin[1];
        double z = inspect_in::ball_drop(tw, x, y, plan->ball_d / 2);
        if (!std::isfinite(z)) return;
        xs.push_back(x), ys.push_back(y), zs.push_back(z);
    }
    flat->predicted = plane_flatness(xs, ys, zs);
}

void predict_straight(const inspect_plan_t *plan, const inspect_in::twin_t *tw, inspect_item_t *it, int k, double ref)
{
    int ci = it->straight_check[k];
    if (it->straight_cycle[k] < 0 || ci < 0 || ci >= it->n_checks) return;
    inspect_check_t *chk = &it->checks[ci];
    chk->predicted = NAN;
    probe_job_t job;
    double pts[PROBE_TOUCHES][2];
    // More than two touches are required, since two points always lie on a line.
    if (!met_of(plan, tw, it->straight_cycle[k], &job, pts, ref) || job.n_touches <= 2) return;
    // The across axis is the one the first touch mostly moves along. The line across = ma +
    // b*(along - ml) is fitted, and straightness is the range of its residuals.
    int across = std::fabs(job.touches[0].dir[0]) > 0.5 ? 0 : 1, along = 1 - across;
    double ma = 0, ml = 0;
    int n = job.n_touches;
    for (int i = 0; i < n; i++) ma += pts[i][across], ml += pts[i][along];
    ma /= n, ml /= n;
    double sal = 0, sll = 0;
    for (int i = 0; i < n; i++) {
        sal += (pts[i][across] - ma) * (pts[i][along] - ml);
        sll += (pts[i][along] - ml) * (pts[i][along] - ml);
    }
    double b = sll > 0 ? sal / sll : 0, lo = inf, hi = -inf;
    for (int i = 0; i < n; i++) {
        double r = pts[i][across] - (ma + b * (pts[i][along] - ml));
        lo = std::min(lo, r), hi = std::max(hi, r);
    }
    chk->predicted = hi - lo;
}

void predict_main(const inspect_plan_t *plan, const inspect_in::twin_t *tw, inspect_item_t *it, double ref)
{
    probe_job_t job;
    double pts[PROBE_TOUCHES][2], w[4] = {NAN, NAN, NAN, NAN}, spread;
    bool round = round_kind(it);
    if (!met_of(plan, tw, it->main_cycle, &job, pts, ref) || !walls_of(&job, pts, round, w, &spread)) return;
    if (round) {
        set(it, "diameter", w[2], true);
        set(it, "center_x", w[0], true);
        set(it, "center_y", w[1], true);
        set(it, "circularity", spread, true);
        return;
    }
    // Kind 4 writes each axis's size into width. Both centre coordinates need two axes, because
    // one axis fills only one of them.
    for (int i = 0; i < job.n_axes && i < 2; i++)
        set(it, it->kind == 4 ? "width" : i == 0 ? "size_x" : "size_y", w[2 + i], true);
    if (job.n_axes >= 2) {
        set(it, "center_x", w[0], true);
        set(it, "center_y", w[1], true);
    }
}

// The first depth comes from this run's predicted main values, which predict_item sets just before
// this call, and the second from the simulated form cycle.
void predict_lean(const inspect_plan_t *plan, const inspect_in::twin_t *tw, inspect_item_t *it, double ref)
{
    inspect_check_t *perp = named(it, "perpendicular");
    if (!perp) return;
    perp->predicted = NAN;
    double f[4], s[4] = {NAN, NAN, NAN, NAN}, spread, pts[PROBE_TOUCHES][2];
    probe_job_t job;
    first_of(it, true, f);
    if (!met_of(plan, tw, it->form_cycle, &job, pts, ref) || !walls_of(&job, pts, round_kind(it), s, &spread)) return;
    perp->predicted = inspect_in::lean_of(it, f, s);
}

void predict_item(const inspect_plan_t *plan, const inspect_in::twin_t *tw, inspect_item_t *it, double ref)
{
    double r = plan->ball_d / 2, z[4];
    // ball_drop already gives ball-centre heights, so the predicted touches need none of the
    // radius that measured_of adds.
    if (it->kind == 6 || it->kind == 7) {
        int n = it->kind == 6 ? 2 : 4;
        for (int j = 0; j < n; j++)
            z[j] = inspect_in::ball_drop(tw, it->edge[0] + it->touch_off[j] * it->normal[0],
                                         it->edge[1] + it->touch_off[j] * it->normal[1], r);
        double out[4];
        if (it->kind == 6) {
            if (!std::isfinite(z[0]) || !std::isfinite(z[1])) return;
            // A chamfer with a missing touch leaves its predictions untouched; groove_of checks
            // its own touches and writes NaN.
            inspect_in::chamfer_of(it, z[0], z[1], r, ref, out);
            const char *names[3] = {"chamfer_width", "chamfer_depth", "chamfer_angle"};
            for (int i = 0; i < 3; i++) set(it, names[i], out[i], true);
        } else {
            inspect_in::groove_of(it, z, r, ref, out);
            const char *names[4] = {"groove_width", "groove_depth", "groove_angle", "groove_offset"};
            for (int i = 0; i < 4; i++) set(it, names[i], out[i], true);
        }
        return;
    }
    // Each remaining predictor runs only when its cycle is set; met_of and job_of range-check the
    // upper end.
    if (it->floor_cycle >= 0 && it->floor_cycle < plan->n_cycles) predict_floor(plan, tw, it, ref);
    for (int k = 0; k < 2; k++) predict_straight(plan, tw, it, k, ref);
    if (it->main_cycle >= 0) predict_main(plan, tw, it, ref);
    if (it->form_cycle >= 0) predict_lean(plan, tw, it, ref);
}

} // namespace inspect_rs

void inspect_predict_fine(inspect_plan_t *plan, inspect_top_fn top, inspect_cell_fn cell, void *context, double coarse)
{
    // top and a positive coarse size are required; cell may be null, which disables fine
    // refinement in touch_walk.
    if (!plan || !top || !(coarse > 0)) return;
    inspect_in::twin_t tw = {top, context, coarse, cell};
    if (plan->top_cycle >= 0) plan->top_predicted = top(context, nullptr, plan->top_at[0], plan->top_at[1]);
    // The reference top falls back from the predicted top to the twin's top and finally to 0.
    double ref = std::isfinite(plan->top_predicted) ? plan->top_predicted
                 : std::isfinite(plan->top_twin)     ? plan->top_twin
                                                     : 0;
    for (int i = 0; i < plan->n_items; i++)
        if (!plan->items[i].why[0]) predict_item(plan, &tw, &plan->items[i], ref);
}

void inspect_predict(inspect_plan_t *plan, inspect_top_fn top, void *context, double coarse)
{
    // Coarse-only prediction: without a cell callback, touch_walk never refines its hits.
    inspect_predict_fine(plan, top, nullptr, context, coarse);
}

// ---- the inspection result JSON ----------------------------------------------------------------

namespace inspect_rs {

void put_num(jb_buf *b, double v)
{
    // Non-finite values are written as JSON null.
    if (!std::isfinite(v)) {
        jb_puts(b, "null");
        return;
    }
    // Rounds to 1e-5, and writes 0.0 for -0.0 as well, since -0.0 == 0 holds.
    double r = std::round(v * 1e5) / 1e5;
    jb_num(b, r == 0 ? 0.0 : r);
}

struct counts_t {
    // Tallies gathered while writing checks and later printed by put_summary.
    int checks, ok, out, not_measured, features_not_measured, no_tolerance, not_judged;
};

// The measured values of an item's checks, the chamfer's and groove's derived from their touches.
void measured_of(const inspect_plan_t *plan, const inspect_item_t *it, double *m)
{
    // Chamfer and groove touch heights get the ball radius added to give the centre heights
    // chamfer_of and groove_of expect. Any other check on those items becomes NaN.
    double T = ref_top(plan), r = plan->ball_d / 2, shape[4] = {NAN, NAN, NAN, NAN};
    const char *const *names = nullptr;
    static const char *const chamfer[] = {"chamfer_width", "chamfer_depth", "chamfer_angle", nullptr};
    static const char *const groove[] = {"groove_width", "groove_depth", "groove_angle", "groove_offset", nullptr};
    if (it->kind == 6) {
        inspect_in::chamfer_of(it, it->touch_z[0] + r, it->touch_z[1] + r, r, T, shape);
        names = chamfer;
    } else if (it->kind == 7) {
        double z[4];
        for (int j = 0; j < 4; j++) z[j] = it->touch_z[j] + r;
        inspect_in::groove_of(it, z, r, T, shape);
        names = groove;
    }
    for (int i = 0; i < it->n_checks; i++) {
        const inspect_check_t *c = &it->checks[i];
        // depth was stored as -z, so adding the reference top gives top minus z.
        m[i] = !strcmp(c->name, "depth") ? c->measured + T : c->measured;
        if (!names) continue;
        m[i] = NAN;
        for (int k = 0; names[k]; k++)
            if (!strcmp(c->name, names[k])) m[i] = shape[k];
    }
}

bool fitted(const inspect_check_t *c)
{
    // A fit zone exists only when both limits are finite; it then replaces the symmetric tol.
    return std::isfinite(c->tol_lower) && std::isfinite(c->tol_upper);
}

bool form(const inspect_check_t *c)
{
    // Relies on the table enumeration listing the form tables contiguously from straight to
    // circular.
    return c->table >= INSPECT_STRAIGHT && c->table <= INSPECT_CIRCULAR;
}

// Symmetric tolerance with a 1e-9 margin. The comma expressions bump the matching counter while
// returning the verdict.
const char *judge(double dev, double tol, double m, counts_t *n)
{
    if (!std::isfinite(m)) return "not measured";
    if (!std::isfinite(tol)) return n->no_tolerance++, "no tolerance";
    if (std::fabs(dev) <= tol + 1e-9) return n->ok++, "ok";
    return n->out++, "out";
}

// The verdict and its why (empty for none).
const char *verdict(const inspect_plan_t *plan, const inspect_item_t *it, const inspect_check_t *c, double m,
                    counts_t *n, char *why, size_t size)
{
    // A per-check twin cell overrides the plan's; perpendicularity scales the cell by wall height
    // over depth spacing like lean_of does.
    double dev = m - c->nominal, cell = c->twin_cell > 0 ? c->twin_cell : plan->twin_cell, scale = 1;
    if (!strcmp(c->name, "perpendicular") && std::fabs(it->lean_dz) > 0 && std::isfinite(it->lean_h))
        scale = it->lean_h / std::fabs(it->lean_dz);
    why[0] = 0;
    // Counted here once, so the judge and fit paths below never count not measured again.
    if (!std::isfinite(m)) n->not_measured++;
    bool fit = fitted(c);
    double q = fit ? (c->tol_upper - c->tol_lower) / 4 : c->tol / 4;
    // A check is not judged when the twin's cell, scaled, exceeds a quarter of the zone. Cell 0.05
    // against tol 0.1 gives q 0.025, so it is not judged. A NaN tol makes q NaN and the comparison
    // false. Flatness is exempt.
    bool gridded = (fit || (form(c) && strcmp(c->name, "flatness") != 0)) && scale * cell > q + 1e-12;
    const char *v;
    if (gridded && std::isfinite(m)) {
        n->not_judged++;
        char scaled[64] = "";
        if (scale > 1) snprintf(scaled, sizeof scaled, "; %.3f scaled to the wall's height", scale * cell);
        snprintf(why, size,
                 "the twin's grid (%.3f mm, its simulation resolution - not the machine's%s) is coarser than a quarter "
                 "of the %s (%.4f mm): not judged in the twin",
                 cell, scaled, fit ? "fit's zone" : "tolerance", q);
        return "not judged";
    }
    if (gridded) v = "not measured";
    else if (fit && std::isfinite(m)) {
        bool in = dev >= c->tol_lower - 1e-9 && dev <= c->tol_upper + 1e-9;
        v = in ? (n->ok++, "ok") : (n->out++, "out");
    } else if (fit) v = "not measured";
    else v = judge(dev, c->tol, m, n);
    // A missing value carries the check's own explanation when it has one.
    if (!std::isfinite(m) && c->why) snprintf(why, size, "%s", c->why);
    return v;
}

void put_basis(const inspect_plan_t *plan, const inspect_check_t *c, jb_buf *b)
{
    // There are four bases: a fit zone (given or ISO 286), a form tolerance (ISO 2768-2), a given
    // tolerance, or an ISO 2768-1 general tolerance.
    if (fitted(c)) {
        jb_puts(b, ",\"tol_lower\":");
        put_num(b, c->tol_lower);
        jb_puts(b, ",\"tol_upper\":");
        put_num(b, c->tol_upper);
        jb_puts(b, ",\"fit\":");
        jb_str(b, c->fit);
        if (!strcmp(c->fit, "given")) jb_puts(b, ",\"tol_basis\":{\"given\":true,\"fit\":true}");
        else {
            jb_puts(b, ",\"tol_basis\":{\"standard\":\"ISO 286\",\"fit\":");
            jb_str(b, c->fit);
            jb_puts(b, "}");
        }
    } else if (form(c)) {
        const char *name = !strcmp(c->name, "flatness")             ? "flatness"
                           : c->table == INSPECT_STRAIGHT           ? "straightness"
                           : c->table == INSPECT_PERPENDICULAR      ? "perpendicularity"
                                                                    : "circularity";
        // Straightness maps to table 1 and perpendicularity to 2; every other form table,
        // circularity included, writes 4.
        int table = c->table == INSPECT_STRAIGHT ? 1 : c->table == INSPECT_PERPENDICULAR ? 2 : 4;
        jb_putf(b, ",\"form\":\"%s\",\"tol_basis\":{\"standard\":\"ISO 2768-2\",\"class\":", name);
        char cls[2] = {plan->class2, 0};
        jb_str(b, cls);
        jb_putf(b, ",\"table\":%d,\"length\":", table);
        put_num(b, c->length);
        jb_puts(b, "}");
    } else if (c->given) jb_puts(b, ",\"tol_basis\":{\"given\":true}");
    else {
        // The general class defaults to f when the plan sets none.
        char cls[2] = {plan->class1 ? plan->class1 : 'f', 0};
        const char *table = c->table == INSPECT_EDGE ? "edge" : c->table == INSPECT_ANGLE ? "angle" : "linear";
        jb_puts(b, ",\"tol_basis\":{\"standard\":\"ISO 2768-1\",\"class\":");
        jb_str(b, cls);
        jb_putf(b, ",\"table\":\"%s\"", table);
        if (std::isfinite(c->length)) {
            jb_puts(b, ",\"shorter_leg\":");
            put_num(b, c->length);
        }
        jb_puts(b, "}");
    }
}

void put_check(const inspect_plan_t *plan, const inspect_item_t *it, const inspect_check_t *c, double m, counts_t *n,
               jb_buf *b)
{
    jb_puts(b, "{\"name\":");
    jb_str(b, c->name);
    jb_puts(b, ",\"nominal\":");
    put_num(b, c->nominal);
    jb_puts(b, ",\"tol\":");
    put_num(b, c->tol);
    put_basis(plan, c, b);
    // twin_diff is measured minus predicted; either side being NaN writes null.
    const double vals[4] = {c->predicted, m, m - c->nominal, m - c->predicted};
    const char *keys[4] = {"predicted", "measured", "deviation", "twin_diff"};
    for (int i = 0; i < 4; i++) {
        jb_putf(b, ",\"%s\":", keys[i]);
        put_num(b, vals[i]);
    }
    char why[400];
    // verdict fills why before it is read; it clears the buffer first even when it adds nothing.
    jb_putf(b, ",\"verdict\":\"%s\"", verdict(plan, it, c, m, n, why, sizeof why));
    if (why[0]) {
        jb_puts(b, ",\"why\":");
        jb_str(b, why);
    }
    // The probe's lobing is reported doubled, as its contribution to the measured circularity.
    if (form(c) && c->table == INSPECT_CIRCULAR && plan->lobing > 0) {
        char note[200];
        snprintf(note, sizeof note,
                 "the probe not calibrated by direction: its own lobing, about %.4f mm, is in this circularity",
                 2 * plan->lobing);
        jb_puts(b, ",\"note\":");
        jb_str(b, note);
        jb_puts(b, ",\"probe_lobing\":");
        put_num(b, 2 * plan->lobing);
    }
    // The twin cell is shown only for checks whose verdict can be withheld by grid resolution.
    if ((fitted(c) || form(c)) && plan->twin_cell > 0) {
        jb_puts(b, ",\"twin_cell\":");
        put_num(b, c->twin_cell > 0 ? c->twin_cell : plan->twin_cell);
    }
    jb_puts(b, "}");
}

void put_item(const inspect_plan_t *plan, const inspect_item_t *it, counts_t *n, jb_buf *b)
{
    jb_putf(b, "{\"feature\":%d", it->feature);
    if (it->hole) jb_putf(b, ",\"hole\":%d", it->hole);
    jb_puts(b, ",\"op\":");
    jb_str(b, it->op);
    jb_puts(b, ",\"what\":");
    jb_str(b, it->what);
    // The position is written for items with checks and for chamfers.
    if (it->n_checks > 0 || it->kind == 6) jb_putf(b, ",\"at\":[%.4f,%.4f]", it->centre[0], it->centre[1]);
    // An item with a why emits no checks, so its checks add nothing to the check counts.
    if (it->why[0]) {
        n->features_not_measured++;
        jb_puts(b, ",\"verdict\":\"not measured\",\"why\":");
        jb_str(b, it->why);
        jb_puts(b, "}");
        return;
    }
    double m[INSPECT_CHECKS];
    measured_of(plan, it, m);
    jb_puts(b, ",\"checks\":[");
    for (int i = 0; i < it->n_checks; i++) {
        if (i) jb_puts(b, ",");
        n->checks++;
        put_check(plan, it, &it->checks[i], m[i], n, b);
    }
    jb_puts(b, "]}");
}

const char form_method[] =
    "least-squares estimates from a few touches (a circle's 8, a long wall's 5, a floor's 9) - not ISO 1101's minimum "
    "zone, which gives the same or less from the same points; lobing and waviness between the touches can be missed; "
    "perpendicularity against the machine's Z from two depths, scaled to the wall's height: an inspection reference in "
    "the twin, not a CMM's form measurement";

void put_summary(const inspect_plan_t *plan, const counts_t *n, jb_buf *b)
{
    // The four main counts are always written; the others appear only when nonzero.
    jb_putf(b, ",\"summary\":{\"checks\":%d,\"ok\":%d,\"out\":%d,\"not_measured\":%d", n->checks, n->ok, n->out,
            n->not_measured);
    if (n->features_not_measured) jb_putf(b, ",\"features_not_measured\":%d", n->features_not_measured);
    if (n->no_tolerance) jb_putf(b, ",\"no_tolerance\":%d", n->no_tolerance);
    if (n->not_judged) jb_putf(b, ",\"not_judged\":%d", n->not_judged);
    // The form method note accompanies only plans with a form tolerance class.
    if (plan->class2) {
        jb_putf(b, ",\"form_touches\":%d,\"form_method\":", plan->form_touches);
        jb_str(b, form_method);
    }
    // tol_class joins both classes; with no class2 its terminator ends the string after one
    // letter.
    char cls[3] = {plan->class1 ? plan->class1 : 'f', plan->class2, 0};
    jb_puts(b, ",\"tol_class\":");
    jb_str(b, cls);
    jb_puts(b, "}");
}

void put_reference(const inspect_plan_t *plan, jb_buf *b)
{
    jb_puts(b, ",\"reference\":{\"how\":");
    jb_str(b, plan->reference);
    if (plan->top_cycle >= 0) {
        jb_putf(b, ",\"at\":[%.4f,%.4f],\"top_vs_setup\":", plan->top_at[0], plan->top_at[1]);
        // top_vs_setup is the measured top minus the setup top, null when the top has not been
        // measured.
        put_num(b, plan->top_measured - plan->top_z);
        jb_puts(b, ",\"predicted_top\":");
        put_num(b, plan->top_predicted);
    }
    jb_puts(b, "}");
}

} // namespace inspect_rs

void inspect_report(const inspect_plan_t *plan, jb_buf *out)
{
    // The counts gather across all items, so the summary is written after the features array.
    counts_t n = {};
    jb_puts(out, "{\"features\":[");
    for (int i = 0; i < plan->n_items; i++) {
        if (i) jb_puts(out, ",");
        put_item(plan, &plan->items[i], &n, out);
    }
    jb_puts(out, "]");
    put_summary(plan, &n, out);
    put_reference(plan, out);
    jb_puts(out, "}");
}
