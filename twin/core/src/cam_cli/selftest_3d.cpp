// The CAM self-test's 3D checks. Each toolpath is measured against the made-up part it was cut
// from, in closed form (the dome, the boss) or against the best a ball can do on the mesh (the
// filleted boss), so a strategy that gouges, strays past its area or leaves ridges fails with
// how far. A failing check's detail says what each part gave and what was wanted.
#include "cam_cli/selftest_3d.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cam/cam_cutter.h"
#include "cam/cam_dropcutter.h"
#include "cam/cam_gen.h"
#include "cam/cam_gen_int.h"
#include "cam/cam_mesh.h"
#include "cam/cam_moves.h"
#include "cam/cam_passes.h"
#include "cam/cam_rest_pencil.h"
#include "cam/cam_tp.h"
#include "cam_cli/selftest.h"
#include "cam_cli/selftest_util.h"

namespace {

const double sg3_pi = 3.14159265358979323846;


// Row titles passed to `check`. `sg3_dome` uses 0 to 4, `sg3_boss` uses 5 and 6, and `sg3_ridges`
// uses 7 and 8, so the order here must match those indexes.
const char *const sg3_names[9] = {
    "3D finishing, parallel: a dome whose area ends on its flanks - no gouge, in the area",
    "3D finishing, waterline: a dome whose area ends on its flanks - no gouge, in the area",
    "3D finishing, steep and shallow: a dome whose area ends on its flanks - no gouge, in the area",
    "3D semi-finish (C3): the dome with 0.2 left over - never closer, in the area, the apex passed at 20.2",
    "3D roughing: the same dome, a 6 mm end mill - 0.3 mm left everywhere (0.05 for the arcs), in the area",
    "3D pencil: a boss on a plate, a 3 mm ball - round its foot once, 1.5 mm off its walls, no gouge",
    "3D rest: a 2 mm ball after a 6 mm one - only at the boss's foot (the fillet left), no gouge",
    "3D finishing and roughing cancelled (cam_job): each stops at its first look, \"cancelled\"",
    ("3D ridges: test_cam_c2's boss, its 2 mm fillet under a 3 mm ball - passes between where they left more than "
     "0.01 and the tolerance over the best the ball can do; no gouge"),
};

// The operation settings: radius, flag, feeds, ap, ae, then field 9, safe Z, ramp slope, top.
cam_cut_t sg3_cut(double r, double feed, double ramp, double ap, double ae, double f9, double top)
{
    // Zero-initialised, so every field not set here starts at 0. Plunge 300, safe Z 25 and ramp
    // slope 0.05 are the same for every check.
    cam_cut_t c = {};
    c.r = r;
    c.feed = feed;
    c.plunge = 300;
    c.feed_ramp = ramp;
    c.ap = ap;
    c.ae = ae;
    // Only the roughing check passes a nonzero value here (0.3, the same as its allowance); the
    // others pass 0.
    c.clear = f9;
    c.safe_z = 25;
    c.ramp_slope = 0.05;
    c.top = top;
    return c;
}

// The finishing settings of the checks; the caller sets the rest.
cam_finish_t sg3_finish(double R, const double area[4], double floor, int strategy)
{
    cam_finish_t f = {};
    // The stepover comes from `cam_step_for_scallop` for the ball's radius and a 0.01 scallop;
    // spacing and tolerance are fixed.
    f.stepover = cam_step_for_scallop(R, 0.01);
    f.spacing = 0.2;
    f.tolerance = 0.005;
    // `area` must point at four doubles, since `sizeof f.area` copies the whole field.
    memcpy(f.area, area, sizeof f.area);
    f.floor = floor;
    f.strategy = strategy;
    f.steep_angle = 45;
    return f;
}

// The lowest Z of the flattened toolpath's feed moves within 0.3 of the apex in X and Y.
double sg3_over_apex(const cam_tp_t *tp)
{
    cam_tp_t flat;
    // The moves examined are those of `flat`, which is owned here and freed before returning.
    tp_flat(tp, &flat);
    double low = INFINITY;
    for (int i = 0; i < flat.n; i++) {
        const cam_move_t &m = flat.moves[i];
        // Only kind 1 moves with a known Z count. If none lands within the 0.3 square, INFINITY
        // comes back and fails the 20.2 check.
        if (m.kind == 1 && fabs(m.x) <= 0.3 && fabs(m.y) <= 0.3 && !std::isnan(m.z)) low = fmin(low, m.z);
    }
    cam_tp_free(&flat);
    return low;
}

// Builds the dome and its drop-cutter data once, then reports five rows from it: three finishing
// strategies, a semi-finish and a roughing pass. When building fails, every op call below is
// skipped and each row fails, but the measurements still run on the empty toolpaths.
void sg3_dome(void)
{
    char err[800] = "";
    cam_mesh_t mesh;
    cam_dc_t dc = {};
    // Short-circuits: if the mesh fails, `cam_dc_build` is not called and `err` may still be
    // empty, so the next line supplies a message.
    bool made = dome_mesh(&mesh, 256, 64) && cam_dc_build(&dc, &mesh, err, sizeof err, 0);
    if (!made && !err[0]) snprintf(err, sizeof err, "the dome could not be made");
    cam_cutter_t ball;
    // Cutter errors are appended after any message already in `err` rather than overwriting it;
    // the call's result is not checked.
    cam_cutter(&ball, CAM_CUT_BALL, err + strlen(err), sizeof err - strlen(err), 3, 0, 0);
    const double area[4] = {-16, -16, 16, 16};
    cam_cut_t cut = sg3_cut(1.5, 800, 300, 0.3, 0.3, 0, 20);
    // s = 0, 1 and 2 test each strategy in turn. s = 3 reuses strategy 2 with a 0.2 allowance for
    // the semi-finish row.
    for (int s = 0; s <= 3; s++) {
        cam_finish_t f = sg3_finish(1.5, area, -1, s < 3 ? s : 2);
        f.z_top = 19.999999;
        f.top = 20;
        f.scallop = 0.01;
        f.allowance = s == 3 ? 0.2 : 0;
        cam_tp_t tp;
        cam_tp_init(&tp);
        cam_op_info_t info;
        char why[800] = "";
        // `ok` is 0 without calling the op when the part was not made, so `dc` is never used
        // unbuilt.
        int ok = made && cam_op_finish3d(&tp, &cut, &dc, &ball, &f, "dome", &info, why, sizeof why);
        double past = 0, into = dome_into(&tp, area, &past, 1.5, f.allowance);
        st_bad_t bad = {};
        // With no part, the detail shows the build error, since `why` stays empty when the op was
        // never called.
        if (!ok) st_clause(&bad, "failed (%s) want made", made ? why : err);
        // Written as `!(x < limit)` so that a NaN measurement fails too.
        if (!(into < 0.004)) st_clause(&bad, "into the dome %.4f want under 0.004", into);
        if (!(past < 1e-6)) st_clause(&bad, "past the area %.6f want under 1e-6", past);
        if (s < 3) {
            if (tp.n <= 100) st_clause(&bad, "%d moves want more than 100", tp.n);
            // For the three strategies, the name index is `s` itself.
            check(sg3_names[s], bad.empty(), "%s %d moves, into the dome %.4f mm, past the area %.4f mm%s", why, tp.n, into, past, bad.c_str());
        } else {
            double apex = sg3_over_apex(&tp);
            // With 0.2 left, the lowest feed Z near the centre must be 20.2 within 0.015.
            if (!(fabs(apex - 20.2) <= 0.015)) st_clause(&bad, "over the apex at Z%.4f want 20.2", apex);
            check(sg3_names[3], bad.empty(), "%s %d moves, into the 0.2 %.4f mm, past the area %.4f mm, over the apex at Z%.4f%s",
                  why, tp.n, into, past, apex, bad.c_str());
        }
        cam_tp_free(&tp);
    }
    // Roughing with a 6 mm end mill in six layers: the flat end never closer than the 0.3 left.
    {
        // Radius 3 for the 6 mm end mill, ap 3 and ae 1.2. The `clear` of 0.3 matches
        // `r.allowance`.
        cam_cut_t rc = sg3_cut(3, 900, 450, 3, 1.2, 0.3, 20);
        // Six layers 3 mm apart from 17 down to 2, one step of ap each.
        const double layers[6] = {17, 14, 11, 8, 5, 2};
        cam_rough3d_t r = {};
        r.ae = 1.2;
        r.allowance = 0.3;
        memcpy(r.area, area, sizeof r.area);
        // The reach is wider than the ±16 area it cuts.
        const double reach[4] = {-30, -30, 30, 30};
        memcpy(r.reach, reach, sizeof r.reach);
        // `layer_z` points at the local array, which lives until the call returns.
        r.layer_z = layers;
        r.layers = 6;
        r.top = 20;
        r.floor = -1;
        cam_tp_t tp;
        cam_tp_init(&tp);
        cam_op_info_t info;
        char why[800] = "";
        int ok = made && cam_op_rough3d(&tp, &rc, &dc, &r, "dome", &info, why, sizeof why);
        double past = 0, into = dome_into(&tp, area, &past, -3, 0.3);
        st_bad_t bad = {};
        if (!ok) st_clause(&bad, "failed (%s) want made", made ? why : err);
        // Roughing is held to 0.05 into what is left, looser than finishing's 0.004.
        if (!(into < 0.05)) st_clause(&bad, "into the 0.3 left %.4f want under 0.05", into);
        if (tp.n <= 100) st_clause(&bad, "%d moves want more than 100", tp.n);
        if (!(past < 1e-6)) st_clause(&bad, "past the area %.6f want under 1e-6", past);
        check(sg3_names[4], bad.empty(), "%s %d moves, into the 0.3 left %.4f mm, past the area %.4f mm%s", why, tp.n,
              into, past, bad.c_str());
        cam_tp_free(&tp);
    }
    // Freed only after all five rows, since every op above reads `dc` and `mesh`.
    cam_dc_free(&dc);
    cam_mesh_free(&mesh);
}

// The boss of 12 vertices and 14 triangles on its plate.
bool sg3_boss_mesh(cam_mesh_t *m)
{
    // Plate corners at ±25 and Z 0, the boss's foot at ±5 and Z 0, and its top at ±5 and Z 5.
    static const double v[12][3] = {{-25, -25, 0}, {25, -25, 0}, {25, 25, 0}, {-25, 25, 0}, {-5, -5, 0}, {5, -5, 0},
                                     {5, 5, 0},     {-5, 5, 0},   {-5, -5, 5}, {5, -5, 5},   {5, 5, 5},   {-5, 5, 5}};
    // Two triangles each for the plate, for the square under the boss and for its top, and two for
    // each of the four walls: 2 + 2 + 2 + 8 = 14.
    static const int t[14][3] = {{0, 1, 2}, {0, 2, 3}, {4, 6, 5},  {4, 7, 6},  {8, 9, 10}, {8, 10, 11}, {4, 5, 9},
                                 {4, 9, 8}, {5, 6, 10}, {5, 10, 9}, {6, 7, 11}, {6, 11, 10}, {7, 4, 8}, {7, 8, 11}};
    cam_mesh_init(m);
    // Both arrays are allocated before either is filled, so one failure path frees the mesh and
    // returns false.
    m->vertices = (double *)malloc(sizeof v);
    m->triangles = (int *)malloc(sizeof t);
    if (!m->vertices || !m->triangles) {
        cam_mesh_free(m);
        return false;
    }
    memcpy(m->vertices, v, sizeof v);
    memcpy(m->triangles, t, sizeof t);
    // These counts must match the sizes of the two tables above.
    m->nv = 12;
    m->nt = 14;
    return true;
}

// The toolpath's feed moves as two-point polylines (flattened first); out is taken as
// uninitialised. The highest and farthest from the boss's square in XY that a feed move ends
// come back too.
void sg3_feed_lines(const cam_tp_t *tp, cam_lines3_t *out, double *top, double *out_xy)
{
    *out = {};
    *top = -INFINITY;
    *out_xy = 0;
    cam_tp_t flat;
    tp_flat(tp, &flat);
    // `at` is the last known position. It starts as NaN, so a feed move with no known start is
    // skipped.
    double at[3] = {NAN, NAN, NAN};
    for (int i = 0; i < flat.n; i++) {
        const cam_move_t &m = flat.moves[i];
        // Kinds above 2 are ignored and do not move `at`.
        if (m.kind > 2) continue;
        // A NaN coordinate means that axis stays where it was, so it is taken from `at`.
        double to[3] = {std::isnan(m.x) ? at[0] : m.x, std::isnan(m.y) ? at[1] : m.y, std::isnan(m.z) ? at[2] : m.z};
        // Only kind 1 moves become lines, and only once all six coordinates are known; any NaN
        // makes the sum NaN.
        if (m.kind == 1 && !std::isnan(at[0] + at[1] + at[2] + to[0] + to[1] + to[2])) {
            if (out->count == out->cap) {
                // Capacity doubles, starting at 64. If `realloc` fails, the loop stops with the
                // lines gathered so far, still owned by `out`.
                int cap = out->cap ? out->cap * 2 : 64;
                cam_line3_t *grown = (cam_line3_t *)realloc(out->lines, (size_t)cap * sizeof *grown);
                if (!grown) break;
                out->lines = grown;
                out->cap = cap;
            }
            cam_line3_t *line = &out->lines[out->count++];
            *line = {};
            cam_line3_add(line, at[0], at[1], at[2]);
            cam_line3_add(line, to[0], to[1], to[2]);
            // A move is where it ends: a plunge from the clearance ends where it cuts.
            *top = fmax(*top, to[2]);
            // The distance outside the boss's ±5 square, 0 inside it: an end at (8, 9) gives dx 3,
            // dy 4 and a distance of 5.
            double dx = fmax(fabs(to[0]) - 5, 0), dy = fmax(fabs(to[1]) - 5, 0);
            *out_xy = fmax(*out_xy, sqrt(dx * dx + dy * dy));
        }
        // `at` follows every move of kind 0 to 2, rapids included, so the next feed move starts
        // from the right place.
        memcpy(at, to, sizeof at);
    }
    cam_tp_free(&flat);
}

// Runs the pencil check with a 3 mm ball, then rest finishing with a 2 mm ball after a 6 mm one.
// The rest row runs only if the pencil row's run count, gouge and wall offsets held.
void sg3_boss(void)
{
    char err[800] = "";
    cam_mesh_t mesh;
    cam_dc_t dc = {};
    bool made = sg3_boss_mesh(&mesh) && cam_dc_build(&dc, &mesh, err, sizeof err, 0);
    cam_cutter_t b3, b2, b6;
    // Each cutter call writes into the same `err`, and their results are not checked.
    cam_cutter(&b3, CAM_CUT_BALL, err, sizeof err, 3, 0, 0);
    cam_cutter(&b2, CAM_CUT_BALL, err, sizeof err, 2, 0, 0);
    cam_cutter(&b6, CAM_CUT_BALL, err, sizeof err, 6, 0, 0);
    const double area[4] = {-15, -15, 15, 15};
    cam_finish_t pf = {};
    pf.stepover = 0.2;
    pf.spacing = 0.2;
    pf.tolerance = 0.005;
    memcpy(pf.area, area, sizeof pf.area);
    pf.floor = -1;
    cam_lines3_t lines = {};
    int ok = made && cam_pencil(&dc, &b3, &pf, &lines, err, sizeof err, 0.1, 20);
    // These start as NaN, so a range left unset fails the wall check below.
    double fmin_ = NAN, fmax_ = NAN, len = 0;
    double into = boss_into(&lines, &fmin_, &fmax_, &len, 1.5);
    const double round = 40 + 3 * sg3_pi;
    st_bad_t bad = {};
    if (!ok) st_clause(&bad, "failed want lines");
    if (lines.count < 1 || lines.count > 4) st_clause(&bad, "%d runs want 1 to 4", lines.count);
    if (!(into < 0.002)) st_clause(&bad, "into the part %.4f want under 0.002", into);
    // Taken before the wall and length clauses are added. The wall range is folded in afterwards
    // but the length is not, so a wrong length alone does not block the rest row.
    bool held_counts = bad.empty();
    if (!(fmin_ > 1.49 && fmax_ < 1.53)) st_clause(&bad, "off the walls %.4f..%.4f want 1.49..1.53", fmin_, fmax_);
    if (!(fabs(len - round) <= 2.471238898038469)) st_clause(&bad, "%.2f mm long want %.2f", len, round);
    held_counts = held_counts && (fmin_ > 1.49 && fmax_ < 1.53);
    check(sg3_names[5], bad.empty(),
          "%s %d runs, %.2f mm long (%.2f round), its centre %.4f..%.4f mm off the walls, into the part %.4f mm%s",
          ok ? "" : err, lines.count, len, round, fmin_, fmax_, into, bad.c_str());
    cam_lines3_free(&lines);

    // Rest finishing is judged only after the pencil check; if that failed, its row is reported as
    // failed instead of run.
    if (!held_counts) {
        check(sg3_names[6], 0, "the pencil check above did not hold - want it first");
    } else {
        // Radius 1 for the 2 mm ball and top 5, the boss's height.
        cam_cut_t cut = sg3_cut(1, 800, 300, 0.3, 0.3, 0, 5);
        cam_finish_t f = sg3_finish(1, area, -1, 2);
        f.z_top = 4.999999;
        // `rest` points at the 6 mm ball, the cutter taken to have gone before.
        f.rest = &b6;
        f.ridge = 0.02;
        f.top = 5;
        f.scallop = 0.01;
        cam_tp_t tp;
        cam_tp_init(&tp);
        cam_op_info_t info;
        char why[800] = "";
        // `made` is not rechecked here: `held_counts` needs `ok`, which needs `made`.
        ok = cam_op_finish3d(&tp, &cut, &dc, &b2, &f, "boss", &info, why, sizeof why);
        double top, out_xy;
        cam_lines3_t feeds;
        // `sg3_feed_lines` clears `feeds` itself, so it needs no setup here.
        sg3_feed_lines(&tp, &feeds, &top, &out_xy);
        double worst = -1e9;
        for (int i = 0; i < feeds.count; i++) {
            // Wraps one line of `feeds` as a set of its own so `boss_into` measures it alone; it
            // is never freed, and `feeds` keeps the line. `worst` keeps the deepest result.
            cam_lines3_t one = {&feeds.lines[i], 1, 1};
            double a, b, l;
            worst = fmax(worst, boss_into(&one, &a, &b, &l, 1));
        }
        bad = {};
        if (!ok) st_clause(&bad, "failed want made");
        if (feeds.count <= 20) st_clause(&bad, "%d feed moves want more than 20", feeds.count);
        if (!(worst < 0.002)) st_clause(&bad, "into the part %.4f want under 0.002", worst);
        // Every feed move must end within 3.2 of the walls in XY and at Z 3.1 or below.
        if (!(out_xy <= 3.2)) st_clause(&bad, "out to %.3f want 3.2 at most", out_xy);
        if (!(top <= 3.1)) st_clause(&bad, "up to Z%.3f want 3.1 at most", top);
        check(sg3_names[6], bad.empty(), "%s %d feed moves, into the part %.4f mm, out to %.3f mm from the walls, up to Z%.3f%s",
              why, feeds.count, worst, out_xy, top, bad.c_str());
        cam_lines3_free(&feeds);
        cam_tp_free(&tp);
    }
    cam_dc_free(&dc);
    cam_mesh_free(&mesh);
}

// Finishes the filleted boss twice, first with scallop 0 and then with 0.01, measuring what each
// leaves. It then checks cancellation on the same `dc` before reporting the ridges, so rows 7 and
// 8 come out in table order.
void sg3_ridges(void)
{
    char err[800] = "";
    cam_mesh_t mesh;
    cam_dc_t dc = {};
    bool made = field_mesh(&mesh, fillet_h, 161) && cam_dc_build(&dc, &mesh, err, sizeof err, 0);
    cam_cutter_t ball;
    cam_cutter(&ball, CAM_CUT_BALL, err, sizeof err, 3, 0, 0);
    const double area[4] = {-14, -12, 1, 1};
    cam_cut_t cut = sg3_cut(1.5, 800, 300, 0.3, 0.3, 0, 5);
    // These start at 99, so a run that never measures fails the left and gouge checks.
    double left[2] = {99, 99}, gouge[2] = {99, 99}, where[2][3] = {};
    int moves[2] = {0, 0};
    char why[800] = "";
    bool ok = made;
    // The loop stops after a failing run: k = 0 has no scallop check, k = 1 has 0.01.
    for (int k = 0; k < 2 && ok; k++) {
        cam_finish_t f = sg3_finish(1.5, area, -6, 2);
        f.z_top = -1e-6;
        f.z_bottom = -5;
        f.top = 1;
        f.scallop = k ? 0.01 : 0;
        cam_tp_t tp;
        cam_tp_init(&tp);
        cam_op_info_t info;
        // Each run overwrites `why`, so it holds the last run's message.
        ok = cam_op_finish3d(&tp, &cut, &dc, &ball, &f, "boss", &info, why, sizeof why);
        if (ok) left[k] = ridge_left(&tp, &dc, &ball, area, &gouge[k], where[k]);
        moves[k] = tp.n;
        cam_tp_free(&tp);
    }
    // With no part the loop never ran and `why` would be empty, so the build error or a message
    // goes there.
    if (!made) snprintf(why, sizeof why, "%s", err[0] ? err : "the filleted boss could not be made");

    // The cancelled row runs before the ridges' in the table.
    if (!ok) {
        check(sg3_names[7], 0, "%s", why);
    } else {
        // The flag is set before either call, so each op meets it at its first look.
        std::atomic<int32_t> cancel(1);
        cam_finish_t f = sg3_finish(1.5, area, -6, 2);
        f.z_top = -1e-6;
        f.z_bottom = -5;
        f.top = 1;
        f.cancel = &cancel;
        cam_tp_t tp;
        cam_tp_init(&tp);
        cam_op_info_t info;
        char msg[200] = "", rmsg[200] = "";
        int went = cam_op_finish3d(&tp, &cut, &dc, &ball, &f, "boss", &info, msg, sizeof msg);
        cam_tp_free(&tp);
        const double layers[2] = {-2, -4};
        cam_rough3d_t r = {};
        r.ae = 0.3;
        memcpy(r.area, area, sizeof r.area);
        // The reach is the area itself here.
        memcpy(r.reach, area, sizeof r.reach);
        r.layer_z = layers;
        r.layers = 2;
        r.top = 1;
        r.floor = -6;
        r.cancel = &cancel;
        cam_tp_init(&tp);
        int went_r = cam_op_rough3d(&tp, &cut, &dc, &r, "boss", &info, rmsg, sizeof rmsg);
        cam_tp_free(&tp);
        // Both must return 0 and leave exactly "cancelled" as their message.
        bool held = !went && !went_r && !strcmp(msg, "cancelled") && !strcmp(rmsg, "cancelled");
        if (held) check(sg3_names[7], 1, "both");
        else
            check(sg3_names[7], 0, "finish3d %s '%s', rough3d %s '%s'", went ? "went on" : "stopped", msg,
                  went_r ? "went on" : "stopped", rmsg);
    }

    st_bad_t bad = {};
    if (!ok) st_clause(&bad, "failed (%s) want made", why);
    // `left[1]` is the run with the check. The run without it must leave more than twice as much:
    // 0.02 with the check needs over 0.04 without.
    if (!(left[1] <= 0.025)) st_clause(&bad, "with the check %.4f want 0.025 at most", left[1]);
    if (!(left[0] > 2 * left[1])) st_clause(&bad, "without it %.4f want more than twice that", left[0]);
    if (!(gouge[1] < 0.005)) st_clause(&bad, "into it %.4f want under 0.005", gouge[1]);
    check(sg3_names[8], bad.empty(),
          "%s left across the surface %.4f mm without the check (at %.2f, %.2f, slope %.2f), %.4f with it (at %.2f, "
          "%.2f, slope %.2f; %d -> %d moves); into it %.4f mm (%.4f before)%s",
          ok ? "" : why, left[0], where[0][0], where[0][1], where[0][2], left[1], where[1][0], where[1][1], where[1][2],
          moves[0], moves[1], gouge[1], gouge[0], bad.c_str());
    cam_dc_free(&dc);
    cam_mesh_free(&mesh);
}

}   // namespace

// Runs in table order: the dome rows, the boss rows, then cancellation and the ridges.
void finish3d_test(void)
{
    sg3_dome();
    sg3_boss();
    sg3_ridges();
}

void rough3d_rest_test(void)
{
    const char *name =
        "3D rest roughing (round 20, rough3d's rest_from): a 3 mm cutter after a 6 mm one - deep in both 4 mm gaps "
        "between the ribs, not in the open part's middle the 6 mm one cleared; without rest there too";
    char err[800] = "";
    cam_mesh_t mesh;
    cam_dc_t dc = {};
    cam_cutter_t six;
    // Each step runs only if the one before succeeded. The flat 6 mm cutter is the rest source in
    // the second run.
    bool made = field_mesh(&mesh, ribs_h, 401) && cam_dc_build(&dc, &mesh, err, sizeof err, 0) &&
                cam_cutter(&six, CAM_CUT_FLAT, err, sizeof err, 6, 0, 0);
    if (!made && !err[0]) snprintf(err, sizeof err, "the ribs could not be made");
    // Per run: deep moves in all, in the middle, in gap 1 and in gap 2.
    int counts[2][4] = {};
    bool ok = made;
    char why[800] = "";
    // k = 0 runs without rest, k = 1 with rest from the 6 mm cutter.
    for (int k = 0; k < 2 && ok; k++) {
        // Links at a feed of their own, so only cutting counts.
        cam_cut_t cut = sg3_cut(1.5, 800, 300, 0.3, 0.3, 0, 0);
        cut.feed_link = 5000;
        const double layers[4] = {-1.5, -3, -4.5, -5.8}, area[4] = {-12, -8, 12, 8}, reach[4] = {-20, -20, 20, 20};
        cam_rough3d_t r = {};
        r.ae = 0.3;
        r.allowance = 0.2;
        memcpy(r.area, area, sizeof r.area);
        memcpy(r.reach, reach, sizeof r.reach);
        r.layer_z = layers;
        r.layers = 4;
        r.floor = -10;
        r.rest = k ? &six : nullptr;
        cam_tp_t tp;
        cam_tp_init(&tp);
        cam_op_info_t info;
        ok = cam_op_rough3d(&tp, &cut, &dc, &r, "ribs", &info, why, sizeof why);
        // `at` is the running position: NaN axes keep their last value, and rapids update it too.
        double at[3] = {NAN, NAN, NAN};
        for (int i = 0; i < tp.n; i++) {
            const cam_move_t &m = tp.moves[i];
            if (m.kind > CAM_MOVE_ARC) continue;
            if (!std::isnan(m.x)) at[0] = m.x;
            if (!std::isnan(m.y)) at[1] = m.y;
            if (!std::isnan(m.z)) at[2] = m.z;
            // A move counts only when it is not rapid, its XY is known, it is at Z -2 or below and
            // its feed is under 3000, which leaves out the 5000 links.
            if (m.kind == CAM_MOVE_RAPID || std::isnan(at[0] + at[1]) || !(at[2] <= -2) || !(m.feed < 3000)) continue;
            double x = at[0], y = at[1];
            counts[k][0]++;
            // The middle box; the next two are boxes 3.6 wide inside each 4 mm gap.
            if (x > -8 && x < -1 && fabs(y) < 4) counts[k][1]++;
            if (x > 3.2 && x < 6.8 && fabs(y) < 6) counts[k][2]++;
            if (x > 8.2 && x < 11.8 && fabs(y) < 6) counts[k][3]++;
        }
        cam_tp_free(&tp);
    }
    if (!made) snprintf(why, sizeof why, "%s", err);
    // Passes when the run without rest cuts deep in the middle, and the run with rest cuts deep in
    // both gaps and not at all in the middle.
    bool held = ok && counts[0][1] > 0 && counts[1][2] > 0 && counts[1][3] > 0 && counts[1][1] == 0;
    check(name, held, "%s deep moves without rest %d (middle %d, gaps %d, %d), with rest %d (middle %d, gaps %d, %d)",
          ok ? "" : why, counts[0][0], counts[0][1], counts[0][2], counts[0][3], counts[1][0], counts[1][1],
          counts[1][2], counts[1][3]);
    cam_dc_free(&dc);
    cam_mesh_free(&mesh);
}
