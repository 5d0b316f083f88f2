// Form checks of ISO 2768-2: the standard's general geometrical tolerances, the perpendicularity of
// walls (touched again at a second depth), the straightness of a rectangle's long walls (five
// touches each) and the circularity of round features (eight touches instead of four).
#include <cmath>
#include <cstring>

#include "cam/insp_text.h"
#include "inspect/inspect_int.h"

namespace inspect_fm {

// Straightness and flatness by length: up to 10, 30, 100, 300, 1000, 3000 (class H, K, L).
const double straight_upto[6] = {10, 30, 100, 300, 1000, 3000};
// Rows are classes H, K and L, and columns follow straight_upto.
const double straight[3][6] = {
    {0.02, 0.05, 0.1, 0.2, 0.3, 0.4},
    {0.05, 0.1, 0.2, 0.4, 0.6, 0.8},
    {0.1, 0.2, 0.4, 0.8, 1.2, 1.6},
};
// Perpendicularity by the shorter side: up to 100, 300, 1000, 3000.
const double perp_upto[4] = {100, 300, 1000, 3000};
// Rows are classes H, K and L, and columns follow perp_upto.
const double perp[3][4] = {{0.2, 0.3, 0.4, 0.5}, {0.4, 0.6, 0.8, 1}, {0.6, 1, 1.5, 2}};
// Circular run-out, the circularity's bound.
const double runout[3] = {0.1, 0.2, 0.5};

const char stylus_why[] = "the probe's stylus too short to touch the wall at two depths far enough apart to tell a lean";
const char wall_why[] = "the wall (under its edge's chamfer) too short to tell a lean: two depths max(1 mm, a fifth of it) apart";

// Index of the first bound at or above s, or -1 past them all. For example, 45 in straight_upto
// gives 2, the up-to-100 column. inspect_iso2768_2 rejects lengths past 3000 first, so it never
// receives -1.
int range_of(const double *bounds, int n, double s)
{
    for (int i = 0; i < n; i++)
        if (s <= bounds[i]) return i;
    return -1;
}

// The wall's height: the blank's when it is known and lower than the depth.
double wall_h(const inspect_plan_t *plan, double depth)
{
    // A height of 0 or less counts as unknown, and the depth is used instead.
    return plan->height > 0 ? std::fmin(plan->height, depth) : depth;
}

// Names the stylus only when its limit (stylus - r - 1) is lower than the wall's (H - r - 0.3),
// the same two bounds second_depth takes the smaller of. For example, r 1, H 20 and stylus 10 give
// 18.7 against 8, so stylus_why is returned.
const char *lean_why(const inspect_plan_t *plan, double H)
{
    double r = plan->ball_d / 2;
    return plan->stylus > 0 && H - r - 0.3 > plan->stylus - r - 1 + 1e-9 ? stylus_why : wall_why;
}

} // namespace inspect_fm

double inspect_iso2768_2(char cls, int table, double length)
{
    using namespace inspect_fm;
    // A class that is zero or none of H, K, L uses row 1, the K values.
    const char *at = cls ? strchr("HKL", cls) : nullptr;
    int c = at ? (int)(at - "HKL") : 1;
    if (table == INSPECT_CIRCULAR) return runout[c];   // whatever the length
    double s = std::fabs(length);
    // The sign of the length is ignored. Lengths past 3000 and NaN both return NaN, the latter
    // because the comparison fails.
    if (!(s <= 3000)) return NAN;
    // For example, class K and a shorter side of 120 give the up-to-300 column, 0.6.
    if (table == INSPECT_PERPENDICULAR) return perp[c][range_of(perp_upto, 4, s)];
    return straight[c][range_of(straight_upto, 6, s)];
}

namespace inspect_in {

// Returns null once the item holds INSPECT_CHECKS checks. The new check starts zeroed with its
// tolerance from the ISO 2768-2 table, which may be NaN past 3000.
inspect_check_t *form_add(inspect_plan_t *plan, inspect_item_t *item, const char *name, int table, double length)
{
    if (item->n_checks >= INSPECT_CHECKS) return nullptr;
    inspect_check_t *c = &item->checks[item->n_checks++];
    *c = inspect_check_t{};
    insp_copy(c->name, sizeof c->name, name);
    c->table = table;
    c->length = length;
    c->tol = inspect_iso2768_2(plan->class2, table, length);
    c->measured = c->predicted = c->tol_lower = c->tol_upper = NAN;
    return c;
}

double second_depth(const inspect_plan_t *plan, double depth, double first, double band)
{
    double r = plan->ball_d / 2;
    double H = plan->height > 0 && plan->height < depth ? plan->height : depth;
    double zmax = H - r - 0.3, zmin = std::fmax(band + 0.3, 0.3);
    if (plan->stylus > 0) zmax = std::fmin(zmax, plan->stylus - r - 1);
    if (!std::isfinite(first) || !(zmin < zmax)) return NAN;
    // For example, r 1, H 20, no stylus limit, band 0 and first 2 give a window of 0.3..18.7. The
    // end 18.7 is farther, and 16.7 ≥ 4, so 18.7 is returned.
    double z = zmax - first < first - zmin ? zmin : zmax;
    return std::fabs(z - first) >= std::fmax(H / 5, 1) ? z : NAN;
}

void form_rect(inspect_plan_t *plan, inspect_item_t *item, const char *cycle, double cx, double cy, double sx,
               double sy, double depth, double first, double band)
{
    using namespace inspect_fm;
    double r = plan->ball_d / 2, ox = plan->origin[0], oy = plan->origin[1];
    double H = wall_h(plan, depth), z2 = second_depth(plan, depth, first, band);
    inspect_check_t *perp_check = form_add(plan, item, "perpendicular", INSPECT_PERPENDICULAR, std::fmin(std::fmin(sx, sy), H));
    if (perp_check && std::isfinite(z2)) {
        // The cycle's centre is in machine coordinates because the origin is added. Its z puts the
        // ball's centre r below the second depth, measured from top_z.
        item->form_cycle = cycle_add(plan, "{\"cycle\":\"%s\",\"center\":[%.6f,%.6f],\"size\":[%.6f,%.6f],\"z\":%.6f%s", cycle,
                                     cx + ox, cy + oy, sx, sy, plan->top_z - z2 - r, item->extra);
        item->lean_dz = z2 - first;
        item->lean_h = H;
        plan->form_touches += 4;
    } else if (perp_check) {
        perp_check->why = lean_why(plan, H);
    }
    bool pocket = !strcmp(cycle, "pocket");
    double L = std::fmax(sx, sy), S = std::fmin(sx, sy);
    // The side clearance is capped at 3. In a pocket it also leaves the ball and 0.5 within half
    // the short side, and a ring beside the wall narrows it further.
    double clear = pocket ? std::fmin(S / 2 - r - 0.5, 3) : 3;
    if (item->ring > 0) clear = std::fmin(item->ring - 2 * r - 0.5, clear);
    double span = L - 2 * (r + 2);
    // Straightness is checked only on walls at least 20 long, with room for the touches and at
    // least 0.5 clearance. For example, L 50 and r 1 give a span of 44.
    if (!(L >= 20) || !(span > 0) || !(clear >= 0.5)) return;
    bool along_x = sx >= sy;   // the long walls run along X, at Y = cy -+ sy/2
    char axis = along_x ? 'y' : 'x';
    for (int k = 0; k < 2; k++) {
        char name[16];
        snprintf(name, sizeof name, "straight_%c%d", axis, k);
        inspect_check_t *c = form_add(plan, item, name, INSPECT_STRAIGHT, L);
        if (!c) return;
        item->straight_check[k] = (int)(c - item->checks);
        // Wall k=0 is the lower one (centre minus half the size) and k=1 the upper, in machine
        // coordinates.
        double face = (along_x ? cy + (k ? sy : -sy) / 2 + oy : cx + (k ? sx : -sx) / 2 + ox);
        double along = along_x ? cx + ox : cy + oy;
        // The probe stands inside a pocket's wall and outside a web's.
        bool plus = pocket ? k == 0 : k == 1;
        char side[3] = {axis, plus ? '+' : '-', 0};
        item->straight_cycle[k] = cycle_add(plan,
                                            "{\"cycle\":\"edge\",\"side\":\"%s\",\"face\":%.6f,\"along\":%.6f,\"points\":5,"
                                            "\"span\":%.6f,\"clear\":%.6f,\"z\":%.6f",
                                            side, face, along, span, clear, plan->top_z - first - r);
        plan->form_touches += 5;
    }
}

void form_round(inspect_plan_t *plan, inspect_item_t *item, const char *cycle, double cx, double cy, double d,
                double depth, double first, double band)
{
    using namespace inspect_fm;
    double r = plan->ball_d / 2;
    double w = NAN;
    for (int i = 0; i < item->n_checks; i++) {
        const inspect_check_t *c = &item->checks[i];
        if (strcmp(c->name, "diameter") != 0) continue;
        // The diameter's tolerance width is the fitted limits' span, or twice the symmetric
        // tolerance when there is no fit.
        w = c->fit[0] ? c->tol_upper - c->tol_lower : 2 * c->tol;
        break;
    }
    inspect_check_t *circ = form_add(plan, item, "circularity", INSPECT_CIRCULAR, d);
    if (circ) {
        // Circularity is held no wider than the diameter's band. For example, class K's 0.2
        // becomes 0.1 beside a diameter of ±0.05.
        if (std::isfinite(w)) circ->tol = std::fmin(circ->tol, w);
        plan->form_touches += 4;
    }
    double H = wall_h(plan, depth), z2 = second_depth(plan, depth, first, band);
    inspect_check_t *perp_check = form_add(plan, item, "perpendicular", INSPECT_PERPENDICULAR, std::fmin(H, d));
    if (!perp_check) return;
    if (!std::isfinite(z2)) {
        perp_check->why = lean_why(plan, H);
        return;
    }
    item->form_cycle = cycle_add(plan, "{\"cycle\":\"%s\",\"center\":[%.6f,%.6f],\"d\":%.6f,\"points\":4,\"z\":%.6f%s", cycle,
                                 cx + plan->origin[0], cy + plan->origin[1], d, plan->top_z - z2 - r, item->extra);
    item->lean_dz = z2 - first;
    item->lean_h = H;
    plan->form_touches += 4;
}

} // namespace inspect_in
