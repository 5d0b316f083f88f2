// Set-up geometry: the blank's frame and mass, and the six fixture builders as a machinist sets
// up the KR-5's kit (ideal hold, nothing, tape on an optional sacrificial plate, strap clamps in
// the table's tapped holes, a vise on its step or on parallels, V-blocks under a round bar).
#include "stock/setup_build.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/tr_format.h"
#include "machine/machine.h"
#include "stock/material.h"
#include "stock/setup.h"
#include "stock/setup_check.h"
#include "stock/stock.h"

namespace
{

// The build's working state: the blank's frame and what the fixture yields.
struct frame_t {
    // The builders read spec and kit and write everything they produce (parts, holds, description,
    // refusal) into g; kit comes from setup_kit() in setup_build.
    const setup_spec_t *spec;
    setup_geom_t *g;
    const setup_kit_t *kit;
    // Filled by stock_shape_extent before any builder runs; hx and hy are half extents, so a 100 ×
    // 60 block gives hx 50, hy 30.
    double hx, hy, h;   // half extents along u and v, height
    // Relative to the table origin from setup_table_frame, not machine X, Y; a is spec->angle
    // converted from degrees.
    double x0, y0, a;   // centre from the table origin, angle (rad)
    // From the mass in grams: 1000 g gives 1000 / 1000 × 9.81 = 9.81 N.
    double weight;      // N
    // Starts at 0 from the zeroed frame; each builder sets it, and build_plate adds the plate's
    // thickness on top, so the order of those steps matters.
    double seat;        // the blank's bottom above the table
};

// Lets every builder end with "return build_refuse(...)": the translated, formatted reason goes
// into g->refusal and the result is always false.
bool build_refuse(frame_t &f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool build_refuse(frame_t &f, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    tr_vsnprintf(f.g->refusal, sizeof f.g->refusal, fmt, ap);
    va_end(ap);
    return false;
}

void describe(frame_t &f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Each call overwrites g->description, so the last describe of a build is the sentence the user
// sees.
void describe(frame_t &f, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    tr_vsnprintf(f.g->description, sizeof f.g->description, fmt, ap);
    va_end(ap);
}

// Appends a zeroed part; when SETUP_MAX_PARTS are already used it returns null and the part is
// dropped, which every caller checks before writing.
setup_prim_t *add_part(frame_t &f, const char *name, int kind)
{
    setup_geom_t *g = f.g;
    if (g->n_parts >= SETUP_MAX_PARTS) return nullptr;
    setup_prim_t *p = &g->parts[g->n_parts++];
    *p = setup_prim_t{};
    // The name is cut to the 20 bytes of setup_prim_t::name.
    snprintf(p->name, sizeof p->name, "%s", name);
    p->part = kind;
    return p;
}

// A box given in the blank's frame at (u, v), turned by its own angle.
void add_box(frame_t &f, const char *name, int kind, double u, double v, double hu, double hv, double own, double h0,
             double h1)
{
    // (u, v) is turned by the blank's angle and shifted to its centre: with a = 90°, u = 10, v = 0
    // lands at (x0, y0 + 10).
    setup_prim_t *p = add_part(f, name, kind);
    if (!p) return;
    double c = cos(f.a), s = sin(f.a);
    p->box = 1;
    p->c[0] = f.x0 + u * c - v * s, p->c[1] = f.y0 + u * s + v * c;
    p->half[0] = hu, p->half[1] = hv;
    // own turns the part relative to the blank; 0 keeps its axes along u and v.
    p->angle = f.a + own;
    p->h[0] = h0, p->h[1] = h1;
}

// A cylinder given in table coordinates.
void add_cylinder(frame_t &f, const char *name, int kind, double x, double y, double r, double h0, double h1)
{
    // No rotation is applied; box, half and angle stay 0 from add_part, which is what marks the
    // part as a cylinder.
    setup_prim_t *p = add_part(f, name, kind);
    if (!p) return;
    p->c[0] = x, p->c[1] = y;
    p->r = r;
    p->h[0] = h0, p->h[1] = h1;
}

double mu_table(const frame_t &f) { return f.kit->friction.part_on_table; }

// hold is N along u, v and upward; clamp is the total clamping force, 0 where nothing presses.
void hold_all(frame_t &f, double u, double v, double up, double clamp)
{
    f.g->hold[0] = u, f.g->hold[1] = v, f.g->hold[2] = up;
    f.g->clamp = clamp;
}

// Falls back to the raw key when the catalogue has no such row.
const char *plate_name(const char *key)
{
    const material_t *m = setup_material(key);
    return m ? i18n_gettext("material", m->name) : key;
}

// ---- fixed, none, tape --------------------------------------------------------------------------

bool build_fixed(frame_t &f)
{
    // With an explicit Z the seat is that Z above the table (table Z + 20 gives 20); setup_build
    // then uses spec->z itself for the bottom.
    f.seat = std::isnan(f.spec->z) ? 0 : f.spec->z - setup_table_frame(nullptr, nullptr);
    hold_all(f, INFINITY, INFINITY, INFINITY, 0);
    describe(f, "%s", i18n_gettext("setup", "Ideal hold (for scripts: no fixture parts, it never slips)"));
    return true;
}

bool build_none(frame_t &f)
{
    // Only friction of the weight holds sideways: μ 0.2 and 9.81 N give about 1.96 N; upward it
    // holds its weight.
    double side = mu_table(f) * f.weight;
    hold_all(f, side, side, f.weight, 0);
    describe(f, i18n_gettext("setup", "Not held: only its weight and friction; it slides at about %s sideways"),
             stock_q(Q_FORCE, 1, side));
    return true;
}

// The sacrificial plate under the blank: a margin of 10 mm around it under tape, none under
// clamps, where the spec leaves a size out. Raises the seat by its thickness.
bool build_plate(frame_t &f, double margin, double *hl, double *hw)
{
    // A given size is a full length, halved here; a missing one is the blank plus the margin on
    // each side, so 100 × 60 with margin 10 gives 120 × 80.
    const setup_spec_t *s = f.spec;
    *hl = s->sac_size[0] > 0 ? s->sac_size[0] / 2 : f.hx + margin;
    *hw = s->sac_size[1] > 0 ? s->sac_size[1] / 2 : f.hy + margin;
    // A given size smaller than the blank in either direction is refused, with 1e-9 mm allowed for
    // rounding.
    if (f.hx - 1e-9 > *hl || f.hy - 1e-9 > *hw)
        return build_refuse(
            f, i18n_gettext("setup", "The sacrificial plate (%s × %s) is smaller than the blank on it (%s × %s)"),
            stock_qn(Q_LEN, 1, 2 * *hl), stock_q(Q_LEN, 1, 2 * *hw), stock_qn(Q_LEN, 1, 2 * f.hx),
            stock_q(Q_LEN, 1, 2 * f.hy));
    // Centred under the blank at its angle, from the table up to its thickness, and marked
    // cuttable; if the part array is full the plate is skipped but the seat is still raised.
    setup_prim_t *p = add_part(f, "sacrificial_plate", SETUP_PART_HEEL);
    if (p) {
        p->box = 1;
        p->c[0] = f.x0, p->c[1] = f.y0;
        p->half[0] = *hl, p->half[1] = *hw;
        p->angle = f.a;
        p->h[1] = s->sac_thick;
        p->cuttable = 1;
    }
    f.seat += s->sac_thick;
    return true;
}

bool build_tape(frame_t &f)
{
    const setup_spec_t *s = f.spec;
    // A rod is refused before anything is written to the geometry.
    if (s->kind == SETUP_ROD)
        return build_refuse(f, "%s",
                      i18n_gettext("setup",
                                   "A round bar lying down touches the tape along a line only and does not stick: use "
                                   "V-blocks or a vise"));
    // The seat is set before build_plate adds the plate's thickness, so a blank on tape and plate
    // sits at tape + plate.
    f.seat = f.kit->tape.thickness;
    // Cylinders and hexes keep their height in size[1], other shapes in size[2]; volume / height
    // is the footprint, so 100 × 50 × 20 gives 5000 mm², and a zero height gives no area.
    double height = s->kind == SETUP_CYLINDER || s->kind == SETUP_HEX ? s->size[1] : s->size[2];
    double area = height > 0 ? stock_shape_volume(s) / height : 0;
    // MPa is N/mm², so this is N: 5000 mm² × 0.5 MPa × share 0.5 gives 1250 N, used alike along u,
    // v and upward.
    double hold = area * f.kit->tape.shear_mpa * f.kit->tape.share;
    hold_all(f, hold, hold, hold, 0);
    // An empty sacrificial material means no plate.
    if (!s->sac_material[0]) {
        describe(f,
                 i18n_gettext("setup",
                              "Double-sided tape (%s thick): %.0f mm² bonded; if half of it sticks, it holds about %s"),
                 stock_q(Q_LEN, 2, f.kit->tape.thickness), area, stock_q(Q_FORCE, 0, hold));
        return true;
    }
    double hl, hw;
    // Under tape a missing plate size leaves 10 mm around the blank.
    if (!build_plate(f, 10, &hl, &hw)) return false;
    describe(f,
             i18n_gettext(
                 "setup",
                 "Double-sided tape (%s thick) on a sacrificial plate (%s, %s thick): %.0f mm² bonded; if half of it "
                 "sticks, it holds about %s; the tool may cut into the plate"),
             stock_q(Q_LEN, 2, f.kit->tape.thickness), plate_name(s->sac_material), stock_q(Q_LEN, 1, s->sac_thick),
             area, stock_q(Q_FORCE, 0, hold));
    return true;
}

// ---- strap clamps -------------------------------------------------------------------------------

struct hole_t {
    // found is 1 for a usable hole; blocked counts holes skipped because the plate covers them.
    int found;     // 1 a hole, 0 none
    int blocked;   // holes the plate covers
    double x, y;   // table coordinates
    // along is how far the hole lies beyond the blank's edge in the clamp's direction; lateral is
    // its offset from the clamp's centre line.
    double along, lateral;
};

// Index 0–3 matches the directions in build_clamp: +u, −u, +v, −v; the text is translated at call
// time.
const char *side_name(int side)
{
    static const char *const names[4] = {
        i18n_mark("clamp side", "at the +u end"), i18n_mark("clamp side", "at the −u end"),
        i18n_mark("clamp side", "on the +v side"), i18n_mark("clamp side", "on the −v side")};
    return i18n_gettext("clamp side", names[side]);
}

// Only cylinders (studs and nuts of clamps already built) count, so two clamps never share a hole;
// within 1 mm counts as the same hole.
bool stud_near(const frame_t &f, double x, double y)
{
    for (int i = 0; i < f.g->n_parts; i++) {
        const setup_prim_t &p = f.g->parts[i];
        if (!p.box && hypot(p.c[0] - x, p.c[1] - y) < 1) return true;
    }
    return false;
}

// Compares the washer's circle with the fixed items in plan only, heights ignored; item 0 is
// skipped and the loop stays within both counts.
bool washer_on_item(double x, double y, double r)
{
    setup_zone_t w = {};
    w.c[0] = x, w.c[1] = y, w.r = r;
    for (int i = 1; i < plant_cfg.n_zone_base && i < PLANT_MAX_ZONE_ITEMS; i++) {
        const zone_item &it = plant_cfg.zone_items[i];
        setup_zone_t z = {};
        z.box = it.is_box;
        if (it.is_box) {
            z.c[0] = (it.min[0] + it.max[0]) / 2, z.c[1] = (it.min[1] + it.max[1]) / 2;
            z.half[0] = (it.max[0] - it.min[0]) / 2, z.half[1] = (it.max[1] - it.min[1]) / 2;
            z.cos = 1;
        } else {
            z.c[0] = it.cx, z.c[1] = it.cy, z.r = it.r;
        }
        if (plan_overlap2(&w, &z)) return true;
    }
    return false;
}

// The best tapped hole for the clamp in direction (du, dv): nearest its centre line, then nearest
// the blank.
hole_t find_hole(const frame_t &f, int du, int dv, double depth, double allowed, const double plate[2])
{
    const auto &k = f.kit->clamp;
    const double(*holes)[2];
    int n = setup_grid(&holes);
    hole_t best = {};
    double c = cos(f.a), s = sin(f.a);
    for (int i = 0; i < n; i++) {
        double dx = holes[i][0] - f.x0, dy = holes[i][1] - f.y0;
        // Turns the hole's offset from the blank's centre into the blank's frame, the inverse of
        // the rotation in add_box.
        double u = dx * c + dy * s, v = -dx * s + dy * c;
        // With du = 1, dv = 0, hx 50 and a hole at u 80, v 5: along 30, lateral 5.
        double along = u * du + v * dv - depth, lateral = v * du - u * dv;
        if (along < k.reach_min || along > k.reach_max || fabs(lateral) > allowed) continue;
        // Holes under the plate, widened by the washer's radius, are counted as blocked so the
        // refusal can tell the plate is the cause.
        if (plate && fabs(u) < plate[0] + k.washer_r && fabs(v) < plate[1] + k.washer_r) {
            best.blocked++;
            continue;
        }
        if (washer_on_item(holes[i][0], holes[i][1], k.washer_r) || stud_near(f, holes[i][0], holes[i][1])) continue;
        // cn is where the middle of the strap's nose rests; stock_shape_column checks the blank
        // has material under that point, so a strap over the hole of a tube or an empty corner is
        // rejected.
        double cn = depth - k.nose_on_part / 2;
        float z0, z1;
        if (!stock_shape_column(f.spec, &z0, &z1, cn * du - lateral * dv, cn * dv + lateral * du)) continue;
        // The smallest lateral offset wins; offsets equal within 1e-9 go to the hole nearer the
        // blank.
        bool better = !best.found || fabs(lateral) < fabs(best.lateral) - 1e-9 ||
                      (fabs(fabs(lateral) - fabs(best.lateral)) <= 1e-9 && along < best.along);
        if (better)
            best.found = 1, best.x = holes[i][0], best.y = holes[i][1], best.along = along, best.lateral = lateral;
    }
    return best;
}

// One clamp on its side: parts and the force it presses with; 0 when it refused.
bool build_clamp(frame_t &f, int number, int side, const double *plate, double *force)
{
    static const int dirs[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    const auto &k = f.kit->clamp;
    int du = dirs[side][0], dv = dirs[side][1];
    // depth is the half extent along the clamp, width the half extent across it.
    double depth = du ? f.hx : f.hy, width = du ? f.hy : f.hx;
    bool round = f.spec->kind == SETUP_CYLINDER || f.spec->kind == SETUP_TUBE || f.spec->kind == SETUP_HEX;
    // Round blanks keep the strap within 35 % of the half width of the centre line; others let its
    // edge come to 1 mm of the face: hy 30 and a 20 mm strap give 19 for a block, 10.5 for a
    // cylinder.
    double allowed = round ? fmin(width - k.strap_width / 2, 0.35 * width) : width - k.strap_width / 2 - 1;
    hole_t hole = find_hole(f, du, dv, depth, allowed, plate);
    // blocked is only counted when a plate was given, so plate is not null here.
    if (!hole.found && hole.blocked)
        return build_refuse(
            f,
            i18n_gettext("setup",
                         "The clamp %s finds no %s tapped hole clear of the sacrificial plate (%s × %s): make the "
                         "plate as large as the blank (leave its size out)"),
            side_name(side), f.kit->thread, stock_qn(Q_LEN, 1, 2 * plate[0]), stock_q(Q_LEN, 1, 2 * plate[1]));
    if (!hole.found)
        return build_refuse(
            f,
            i18n_gettext("setup",
                         "The clamp %s finds no %s tapped hole (the holes must be %s–%s outside the workpiece's edge, "
                         "and the strap must bear on material)"),
            side_name(side), f.kit->thread, stock_qn(Q_LEN, 0, k.reach_min), stock_q(Q_LEN, 0, k.reach_max));
    // Distances from the blank's centre along the clamp: depth 50, nose_on_part 10, strap 100 and
    // along 30 give nose 40, stud 80, end 140, leaving 60 behind the stud for washer and heel.
    double nose = depth - k.nose_on_part, stud = depth + hole.along, end = nose + k.strap_length;
    if (k.washer_r + k.heel_length > end - stud)
        return build_refuse(
            f,
            i18n_gettext("setup",
                         "The clamp %s (%s) is too short: its stud is %s from the workpiece, there is no room behind "
                         "it for the heel block"),
            side_name(side), stock_q(Q_LEN, 0, k.strap_length), stock_q(Q_LEN, 0, hole.along));
    // own is 0, π, π/2 or −π/2 for the four sides, so the strap's first axis points away from the
    // blank.
    double top = f.seat + f.h, lat = hole.lateral, own = atan2((double)dv, (double)du);
    char name[20];
    double c = (nose + end) / 2;
    snprintf(name, sizeof name, "clamp%d_strap", number);
    add_box(f, name, SETUP_PART_STRAP, c * du - lat * dv, c * dv + lat * du, k.strap_length / 2, k.strap_width / 2, own,
            top, top + k.strap_thickness);
    // The heel stands at the strap's far end from the table up to the blank's top, so the strap
    // lies level.
    c = end - k.heel_length / 2;
    snprintf(name, sizeof name, "clamp%d_heel", number);
    add_box(f, name, SETUP_PART_HEEL, c * du - lat * dv, c * dv + lat * du, k.heel_length / 2, k.strap_width / 2, own,
            0, top);
    snprintf(name, sizeof name, "clamp%d_stud", number);
    // The stud reaches 3 mm above the nut.
    add_cylinder(f, name, SETUP_PART_STUD, hole.x, hole.y, k.stud_r, 0, top + k.strap_thickness + k.nut_height + 3);
    snprintf(name, sizeof name, "clamp%d_nut", number);
    add_cylinder(f, name, SETUP_PART_STUD, hole.x, hole.y, k.washer_r, top + k.strap_thickness,
                 top + k.strap_thickness + k.nut_height);
    // A lever about the heel: a is nose contact to stud, b stud to heel centre; with the numbers
    // above and a 20 mm heel, a 35, b 50, so 50 / 85 of the preload presses the blank.
    double a = hole.along + k.nose_on_part / 2, b = end - k.heel_length / 2 - stud;
    *force = k.preload * b / (a + b);
    // Written as a negation so a NaN force is refused as well.
    if (!(*force > 0))
        return build_refuse(
            f,
            i18n_gettext("setup",
                         "The clamp %s cannot press the workpiece down: check the clamps' sizes and bolt preload in "
                         "the machine archive"),
            side_name(side));
    return true;
}

bool build_clamps(frame_t &f)
{
    const setup_spec_t *s = f.spec;
    if (s->kind == SETUP_ROD)
        return build_refuse(
            f, "%s",
            i18n_gettext("setup", "Strap clamps cannot hold a round bar lying down firmly: use V-blocks or a vise"));
    double plate[2], *pl = nullptr;
    if (s->sac_material[0]) {
        // Under clamps a missing plate size matches the blank exactly (margin 0).
        if (!build_plate(f, 0, &plate[0], &plate[1])) return false;
        pl = plate;
    }
    // 'a' uses all four sides, 'v' the ±v pair, anything else the ±u pair; clamps are numbered
    // from 1 in that order.
    int sides[4] = {0, 1, 2, 3}, n = 4;
    if (s->sides == 'v')
        sides[0] = 2, sides[1] = 3, n = 2;
    else if (s->sides != 'a')
        n = 2;
    double total = 0;
    for (int i = 0; i < n; i++) {
        double force = 0;
        // One clamp that refuses refuses the whole set-up.
        if (!build_clamp(f, i + 1, sides[i], pl, &force)) return false;
        total += force;
    }
    // Friction at the table and at the straps both act on the clamping force, plus the weight's
    // friction: μ 0.15 each, 10 kN and 20 N give 3003 N; upward it cannot lift.
    double mu = mu_table(f), hold = (mu + f.kit->friction.strap_on_part) * total + mu * f.weight;
    hold_all(f, hold, hold, INFINITY, total);
    if (!pl) {
        describe(
            f,
            i18n_ngettext("setup",
                          "%d strap clamp, %s stud in a tapped hole of the table, clamping force about %.1f kN in "
                          "all, holds about %s sideways",
                          "%d strap clamps, %s studs in tapped holes of the table, clamping force about %.1f kN in "
                          "all, hold about %s sideways",
                          (uint64_t)n),
            n, f.kit->thread, total / 1000, stock_q(Q_FORCE, 0, hold));
        return true;
    }
    describe(
        f,
        i18n_ngettext("setup",
                      "%d strap clamp, %s stud in a tapped hole of the table, clamping force about %.1f kN in all, "
                      "holds about %s sideways; the blank on a sacrificial plate (%s, %s thick): the tool may cut "
                      "into the plate",
                      "%d strap clamps, %s studs in tapped holes of the table, clamping force about %.1f kN in all, "
                      "hold about %s sideways; the blank on a sacrificial plate (%s, %s thick): the tool may cut "
                      "into the plate",
                      (uint64_t)n),
        n, f.kit->thread, total / 1000, stock_q(Q_FORCE, 0, hold), plate_name(s->sac_material),
        stock_q(Q_LEN, 1, s->sac_thick));
    return true;
}

// ---- vise ---------------------------------------------------------------------------------------

void vise_parts(frame_t &f, const setup_vise_t &v, double jaw_bottom, double jaw_top, bool parallels)
{
    // The plate and the body are added only when the kit gives them a size; the body reaches from
    // the plate's top to the jaws' bottom.
    if (v.plate_thickness > 0)
        add_box(f, "vise_plate", SETUP_PART_PLATE, 0, 0, v.plate_length / 2, v.plate_width / 2, 0, 0,
                v.plate_thickness);
    if (v.base_height > 0)
        add_box(f, "vise_body", SETUP_PART_VISE_BODY, 0, 0, v.body_width / 2, v.body_length / 2, 0, v.plate_thickness,
                jaw_bottom);
    // Jaw centres lie half a jaw thickness outside the blank's ±v faces, so the jaws touch it.
    double jv = f.hy + v.jaw_thickness / 2;
    add_box(f, "vise_jaw_back", SETUP_PART_JAW, 0, jv, v.jaw_width / 2, v.jaw_thickness / 2, 0, jaw_bottom, jaw_top);
    add_box(f, "vise_jaw_front", SETUP_PART_JAW, 0, -jv, v.jaw_width / 2, v.jaw_thickness / 2, 0, jaw_bottom, jaw_top);
    if (!parallels) return;
    const auto &p = f.kit->parallels;
    // Parallels are as long as the blank but at least the jaws' width, and no longer than the
    // kit's parallels.
    double W = 2 * f.hy, L = 2 * f.hx, lp = fmin(fmax(L, v.jaw_width), p.length);
    // Two parallels, 0.5 mm in from each face, when the blank is wide enough for both plus 3 mm;
    // otherwise one centred, no thicker than the blank less 1 mm; both reach from the jaws' bottom
    // to the seat.
    if (W >= 2 * p.thickness + 3) {
        double pv = f.hy - p.thickness / 2 - 0.5;
        add_box(f, "parallel_back", SETUP_PART_PLATE, 0, pv, lp / 2, p.thickness / 2, 0, jaw_bottom, f.seat);
        add_box(f, "parallel_front", SETUP_PART_PLATE, 0, -pv, lp / 2, p.thickness / 2, 0, jaw_bottom, f.seat);
    } else {
        add_box(f, "parallel", SETUP_PART_PLATE, 0, 0, lp / 2, fmin(p.thickness, W - 1) / 2, 0, jaw_bottom, f.seat);
    }
}

bool build_vise(frame_t &f)
{
    const setup_vise_t &v = f.spec->low_vise ? f.kit->vise_low : f.kit->vise;
    double W = 2 * f.hy, L = 2 * f.hx;
    // The opening is the blank's width across v, checked with 1e-9 mm tolerance.
    if (W > v.max_opening + 1e-9 || W < v.min_opening - 1e-9)
        return build_refuse(f, i18n_gettext("setup", "The workpiece is %s wide across the jaws; the vise opens %s–%s"),
                            stock_q(Q_LEN, 1, W), stock_qn(Q_LEN, 2, v.min_opening), stock_q(Q_LEN, 0, v.max_opening));
    if (L < 5)
        return build_refuse(f, i18n_gettext("setup", "The workpiece is too short (%s) for the vise to hold"),
                      stock_q(Q_LEN, 1, L));
    double jaw_bottom = v.plate_thickness + v.base_height, jaw_top = jaw_bottom + v.jaw_height;
    // The support that makes the blank stand protrude above the jaws: jaws 40, height 30, protrude
    // 10 need 20.
    double needed = f.spec->protrude + v.jaw_height - f.h, support;
    bool on_step = v.step_height >= needed;
    if (on_step) {
        support = v.step_height;
    } else {
        const auto &p = f.kit->parallels;
        support = p.min_height;
        while (support < needed - 1e-9 && support + p.step <= p.max_height + 1e-9 && p.step > 0) support += p.step;
    }
    f.seat = jaw_bottom + support;
    double grip = jaw_top - f.seat;
    if (f.spec->kind == SETUP_ROD) {
        // For a rod the axis, measured up the jaws, must lie at least 1 mm inside them.
        double axis = f.seat + f.h / 2 - jaw_bottom;
        if (axis < 1 || axis > v.jaw_height - 1)
            return build_refuse(
                f,
                i18n_gettext("setup",
                             "The jaws must grip a round bar at its center line: its axis is %s up the jaws (the jaws "
                             "are %s high); change how far it stands above the jaws"),
                stock_q(Q_LEN, 1, axis), stock_q(Q_LEN, 1, v.jaw_height));
    } else if (grip < 2) {
        return build_refuse(
            f,
            i18n_gettext("setup",
                         "Only %s is gripped in the jaws (at least %s): the workpiece is too thin or stands too far "
                         "above the jaws"),
            stock_q(Q_LEN, 1, fmax(grip, 0)), stock_q(Q_LEN, 0, 2));
    }
    vise_parts(f, v, jaw_bottom, jaw_top, !on_step);
    double mu = f.kit->friction.jaw_on_part, F = v.clamp_force;
    // Two jaw faces hold by friction along u and upward; across v the jaws block it, so it cannot
    // slip there.
    hold_all(f, 2 * mu * F, INFINITY, 2 * mu * F, F);
    // May differ from the requested protrusion when the step or the parallel heights do not match
    // it.
    double above = f.seat + f.h - jaw_top;
    if (on_step)
        describe(f,
                 i18n_gettext(
                     "setup",
                     "Vise: opening %s, sitting on the jaws' step, grip %s, %s above the jaws, clamping force about "
                     "%.1f kN"),
                 stock_q(Q_LEN, 1, W), stock_q(Q_LEN, 1, fmax(grip, 0)), stock_q(Q_LEN, 1, above), F / 1000);
    else
        describe(
            f,
            i18n_gettext("setup",
                         "Vise: opening %s, parallels %s, grip %s, %s above the jaws, clamping force about %.1f kN"),
            stock_q(Q_LEN, 1, W), stock_q(Q_LEN, 2, support), stock_q(Q_LEN, 1, fmax(grip, 0)),
            stock_q(Q_LEN, 1, above), F / 1000);
    return true;
}

// ---- V-blocks -----------------------------------------------------------------------------------

bool build_vblock(frame_t &f)
{
    if (f.spec->kind != SETUP_ROD)
        return build_refuse(f, "%s", i18n_gettext("setup", "V-blocks hold only a round bar lying down"));
    const auto &k = f.kit->vblock;
    // A rod keeps its diameter in size[0] and length in size[1]; with a 40 mm opening the largest
    // bar is √2 × 40 − 1 ≈ 55.6 mm.
    double d = f.spec->size[0], length = f.spec->size[1], limit = sqrt(2.0) * k.v_width - 1;
    // Two blocks when the bar is at least two blocks long plus 20 mm.
    int n = length >= 2 * k.length + 20 ? 2 : 1;
    if (d < 3 || d > limit)
        return build_refuse(f, i18n_gettext("setup", "V-blocks take round bars %s–%s in diameter (this one: %s)"),
                      stock_qn(Q_LEN, 0, 3), stock_q(Q_LEN, 0, limit), stock_q(Q_LEN, 1, d));
    // In a 90° V with opening w the apex lies w/2 below the top, and a bar of diameter d has its
    // bottom (√2 − 1)·d/2 above the apex: height 50, w 40, d 20 give 34.14.
    f.seat = k.height - k.v_width / 2 + (sqrt(2.0) - 1) * d / 2;
    // The two walls share width − v_width; this is half of one wall's width.
    double side = (k.width - k.v_width) / 4;
    for (int i = 1; i <= n; i++) {
        // Two blocks sit 5 mm in from each end of the bar; one sits at its middle.
        double u = n == 1 ? 0 : (i == 1 ? -1 : 1) * (f.hx - k.length / 2 - 5);
        char name[20];
        snprintf(name, sizeof name, "vblock%d", i);
        // Each block is a core up to the V's apex and two full-height walls on either side of the
        // opening.
        add_box(f, name, SETUP_PART_VBLOCK, u, 0, k.length / 2, k.v_width / 2, 0, 0, k.height - k.v_width / 2);
        snprintf(name, sizeof name, "vblock%d_back", i);
        add_box(f, name, SETUP_PART_VBLOCK, u, k.v_width / 2 + side, k.length / 2, side, 0, 0, k.height);
        snprintf(name, sizeof name, "vblock%d_front", i);
        add_box(f, name, SETUP_PART_VBLOCK, u, -(k.v_width / 2 + side), k.length / 2, side, 0, 0, k.height);
    }
    double mu = f.kit->friction.jaw_on_part, F = k.clamp_force;
    // Each block's two flanks hold by friction along u; across v the V blocks it; upward each
    // block's clamping force holds.
    hold_all(f, 2 * mu * n * F, INFINITY, n * F, n * F);
    describe(
        f,
        i18n_ngettext("setup",
                      "%d V-block (90°, opening %s): the bar's axis %s above the table, clamping force about %.1f kN",
                      "%d V-blocks (90°, opening %s): the bar's axis %s above the table, clamping force about %.1f kN",
                      (uint64_t)n),
        n, stock_q(Q_LEN, 0, k.v_width), stock_q(Q_LEN, 1, f.seat + d / 2), n * F / 1000);
    return true;
}

bool build_fixture(frame_t &f)
{
    // An unknown fixture kind is refused.
    switch (f.spec->fixture) {
    case SETUP_FIXED: return build_fixed(f);
    case SETUP_NONE: return build_none(f);
    case SETUP_TAPE: return build_tape(f);
    case SETUP_CLAMPS: return build_clamps(f);
    case SETUP_VISE: return build_vise(f);
    case SETUP_VBLOCK: return build_vblock(f);
    default: return build_refuse(f, "%s", i18n_gettext("setup", "No such fixture"));
    }
}

}   // namespace

// Runs extent, material, mass, frame, fixture, height and placement checks in that order, stopping
// at the first refusal; g is zeroed first, so a refusal leaves a geometry with built 0 and the
// reason.
bool setup_build(const setup_spec_t *spec, const setup_build_ctx_t *ctx, setup_geom_t *g)
{
    *g = setup_geom_t{};
    frame_t f = {};
    f.spec = spec, f.g = g, f.kit = setup_kit();
    // stock_shape_extent writes its own refusal into g.
    if (!stock_shape_extent(spec, &f.hx, &f.hy, &f.h, g->refusal, sizeof g->refusal)) return false;
    const material_t *m = setup_material(spec->material);
    if (!m) return build_refuse(f, i18n_gettext("setup", "No such material: %s"), spec->material);
    // mm³ / 1000 is cm³, times the density gives grams: 100 000 mm³ at 2.7 gives 270 g.
    g->mass = stock_shape_volume(spec) / 1000 * m->mat.density;
    f.weight = g->mass / 1000 * 9.81;
    double origin[2], table_z = setup_table_frame(origin, nullptr);
    f.a = spec->angle * M_PI / 180;
    f.x0 = spec->at[0] - origin[0], f.y0 = spec->at[1] - origin[1];
    g->at[0] = spec->at[0], g->at[1] = spec->at[1], g->angle = f.a;
    if (!build_fixture(f)) return false;
    // Only the fixed hold with an explicit Z takes that Z; every other case sits the blank at the
    // table plus the seat.
    g->bottom = spec->fixture == SETUP_FIXED && !std::isnan(spec->z) ? spec->z : table_z + f.seat;
    g->top = g->bottom + f.h;
    // A null ctx runs the checks; only skip_checks stops them, and the checks may also fill the
    // warning.
    if (!(ctx && ctx->skip_checks) && !setup_checks(spec, ctx, g, f.hx, f.hy, f.h)) return false;
    // Set only after every step passed, so callers can trust built.
    g->built = 1;
    return true;
}
