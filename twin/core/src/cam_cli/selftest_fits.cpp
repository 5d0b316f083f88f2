// The CAM self-test's ISO fits check: limit deviations and IT grades against ISO 286-2, the
// ways a fit is written, the fitted sizes of features, programs that cut to the middle of their
// zones, inspection verdicts in fine and coarse twins, and the fits in the reports.
#include "cam_cli/selftest_fits.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cam/cam_gen.h"
#include "cam/fits.h"
#include "cam_cli/cam_cli.h"
#include "cam_cli/selftest.h"
#include "cam_cli/selftest_inspect.h"
#include "cam_cli/selftest_util.h"
#include "foundation/cam_math.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "inspect/inspect.h"
#include "inspect/irep.h"
#include "inspect/probe.h"
#include "stock/stock.h"

namespace {

// An absolute, inclusive tolerance; NaN never compares equal.
bool ift_eq(double a, double b, double tol)
{
    return std::fabs(a - b) <= tol;
}

// The rows give limits in micrometres, and fits_class returns mm, so the result is scaled by 1000.
// For example, 8 H7 gives lower 0 and upper 0.015 mm, which becomes 0/15 µm.
void ift_deviations(st_text_t *t)
{
    static const struct {
        double size;
        const char *cls;
        double lower, upper;
    } rows[] = {
        {8, "H7", 0, 15},     {25, "H7", 0, 21},    {10, "g6", -14, -5},  {20, "f7", -41, -20}, {10, "h6", -9, 0},
        {10, "k6", 1, 10},    {10, "n6", 10, 19},   {10, "p6", 15, 24},   {10, "s6", 23, 32},   {60, "s7", 53, 83},
        {70, "s6", 59, 78},   {10, "js6", -4.5, 4.5}, {8, "JS7", -7.5, 7.5}, {5, "K7", -9, 3}, {10, "K6", -7, 2},
        {10, "K8", -16, 6},   {10, "K9", -36, 0},   {2, "K7", -10, 0},    {8, "N7", -19, -4},   {10, "N8", -25, -3},
        {8, "N9", -36, 0},    {2, "N7", -14, -4},   {10, "P6", -21, -12}, {8, "P7", -24, -9},   {10, "P9", -51, -15},
        {2, "P7", -16, -6},   {10, "G7", 5, 20},    {20, "F8", 20, 53},   {400, "H5", 0, 25},   {500, "h11", -400, 0},
    };
    for (const auto &r : rows) {
        fits_t fit = {};
        char err[600] = "";
        int ok = fits_class(r.cls, &fit, err, sizeof err, r.size);
        double lo = fit.lower * 1000, up = fit.upper * 1000;
        if (!ok || !ift_eq(lo, r.lower, 1e-9) || !ift_eq(up, r.upper, 1e-9))
            st_add(t, " %g %s: %.1f/%.1f (want %.1f/%.1f)%s;", r.size, r.cls, lo, up, r.lower, r.upper, err);
    }
    // fits_it(grade, size) is in micrometres: IT7 at 8 mm must be 15 and IT4 at 8 mm must be 4.
    // Grade 12 and size 600 must both give NaN.
    double a = fits_it(7, 8), b = fits_it(4, 8), c = fits_it(12, 8), d = fits_it(7, 600);
    if (a != 15 || b != 4 || !std::isnan(c) || !std::isnan(d)) st_add(t, " IT: %g %g %g %g;", a, b, c, d);
}

void ift_writing(st_text_t *t)
{
    // Every spelling, whatever its diameter sign, spaces or missing space, must read as nominal 8,
    // class "H7", limits 0/+0.015 mm with the hole flag set.
    for (const char *text : {"Ø8 H7", "8H7", "8 H7", "⌀8 H7", " 8  H7 "}) {
        fits_t f = {};
        char err[600] = "";
        int ok = fits_parse(text, &f, err, sizeof err);
        if (!ok || f.nominal != 8 || strcmp(f.class_text, "H7") || !ift_eq(f.lower, 0, 1e-12) ||
            !ift_eq(f.upper, 0.015, 1e-12) || !f.hole)
            st_add(t, " '%s' read as %g %s %g/%g (%s);", text, f.nominal, f.class_text, f.lower, f.upper, err);
    }
    static const struct {
        const char *text;
        double lower, upper;
        const char *say;
    } given[] = {
        {"Ø8 +0.015/0", 0, 0.015, "+0.015/0"},
        {"8 ±0.01", -0.01, 0.01, "+-0.01"},
        {"10 0/-0.012", -0.012, 0, "0/-0.012"},
    };
    // Limits written out leave class_text empty. ±0.01 becomes -0.01/+0.01 and "0/-0.012" becomes
    // -0.012/0.
    for (const auto &g : given) {
        fits_t f = {};
        char err[600] = "";
        int ok = fits_parse(g.text, &f, err, sizeof err);
        if (!ok || f.class_text[0] || !ift_eq(f.lower, g.lower, 1e-12) || !ift_eq(f.upper, g.upper, 1e-12)) {
            char said[700];
            snprintf(said, sizeof said, "%g/%g %s", f.lower, f.upper, err);
            st_add(t, " given %s: %s;", g.say, said);
        }
    }
    fits_t f = {};
    char err[600] = "";
    // The lowercase class is read as a shaft's: the hole flag is clear and the grade is 6.
    if (!fits_parse("Ø10 g6", &f, err, sizeof err) || f.hole || f.grade != 6) st_add(t, " g6 a shaft's: %s;", err);
    // Each of these texts must make fits_parse return 0. A text it accepts is reported with what
    // it was read as.
    for (const char *text : {"8 E7", "8 H4", "8 H12", "600 H7", "8 Hx", "Ø8", "8E7", "8 +0.015", "8 +0.01/+0.01", "H7"}) {
        fits_t r = {};
        if (fits_parse(text, &r, err, sizeof err)) st_add(t, " '%s' not refused (%g %s);", text, r.nominal, r.class_text);
    }
    // fits_text writes the Ø sign. The ASCII form writes D, and shows JS7's symmetric 7.5 µm as
    // +0.0075/-0.0075 with four decimals.
    char text[64] = "";
    fits_t h7 = {};
    fits_class("H7", &h7, err, sizeof err, 8);
    fits_text(&h7, text, sizeof text);
    if (strcmp(text, "Ø8 H7 (+0.015/0)")) st_add(t, " text '%s';", text);
    fits_t js7 = {};
    fits_class("JS7", &js7, err, sizeof err, 8);
    fits_text_ascii(&js7, text, sizeof text);
    if (strcmp(text, "D8 JS7 (+0.0075/-0.0075)")) st_add(t, " text '%s';", text);
}

// Each row gives fits_of_feature's result and its has flag. A fit on a drilling gives 0 even
// though has is 1, and a plain bore gives 0 and 0.
void ift_features(st_text_t *t)
{
    static const struct {
        const char *feature;
        int result, hole;
    } rows[] = {
        {"{\"op\":\"bore\",\"points\":[[0,0]],\"d\":\"Ø8 H7\",\"depth\":5}", 1, 1},
        {"{\"op\":\"contour\",\"shape\":\"circle\",\"cx\":0,\"cy\":0,\"d\":\"Ø12 g6\",\"depth\":3}", 1, 1},
        {"{\"op\":\"pocket\",\"shape\":\"circle\",\"cx\":0,\"cy\":0,\"d\":12,\"fit\":\"g6\",\"depth\":3}", 0, 1},
        {"{\"op\":\"contour\",\"shape\":\"circle\",\"cx\":0,\"cy\":0,\"d\":12,\"fit\":\"H7\",\"depth\":3}", 0, 1},
        {"{\"op\":\"drill\",\"points\":[[0,0]],\"d\":\"Ø8 H7\",\"depth\":5}", 0, 1},
        {"{\"op\":\"pocket\",\"shape\":\"rect\",\"x0\":0,\"y0\":0,\"x1\":9,\"y1\":9,\"fit\":\"H7\",\"depth\":3}", 0, 0},
        {"{\"op\":\"bore\",\"points\":[[0,0]],\"d\":8,\"fit\":\"H7\",\"tol\":\"+0.01/0\",\"depth\":5}", 0, 1},
        {"{\"op\":\"bore\",\"points\":[[0,0]],\"d\":8,\"depth\":5}", 0, 0},
    };
    int row = 0;
    for (const auto &r : rows) {
        row++;
        char err[600] = "";
        json_node *f = json_parse(r.feature, err, sizeof err);
        fits_t fit = {};
        // has starts at -1 and got becomes -2 when the JSON does not parse, so a broken row can
        // never match an expected pair.
        int has = -1, got = f ? fits_of_feature(f, &fit, &has, err, sizeof err) : -2;
        if (got != r.result || has != r.hole) st_add(t, " feature %d: fit %d has %d (%s);", row, got, has, err);
        json_free(f);
    }
    char err[600] = "";
    int error = 0;
    // fits_features must split a diameter text into a number and a tol written with three
    // decimals: "Ø8 +0.02/0" becomes d 8 and tol "+0.020/0".
    json_node *in = json_parse("[{\"op\":\"bore\",\"points\":[[0,0]],\"d\":\"Ø8 +0.02/0\",\"depth\":5}]", err, sizeof err);
    json_node *out = in ? fits_features(in, &error, err, sizeof err) : nullptr;
    json_node *first = json_at(out, 0);
    if (!out || error || json_num(json_get(first, "d"), NAN) != 8 || strcmp(json_str(json_get(first, "tol"), ""), "+0.020/0"))
        st_add(t, " normalised: d %g tol %s (%s);", json_num(json_get(first, "d"), NAN), json_str(json_get(first, "tol"), "?"),
                err);
    json_free(out), json_free(in);
    in = json_parse("[{\"op\":\"slot\",\"x0\":0,\"y0\":0,\"x1\":20,\"y1\":0,\"width\":\"6 N9\",\"depth\":3}]", err, sizeof err);
    error = 0;
    out = in ? fits_features(in, &error, err, sizeof err) : nullptr;
    first = json_at(out, 0);
    if (!out || error || json_num(json_get(first, "width"), NAN) != 6 || strcmp(json_str(json_get(first, "fit"), ""), "N9"))
        st_add(t, " a slot's width normalised: %g fit %s (%s);", json_num(json_get(first, "width"), NAN),
                json_str(json_get(first, "fit"), "?"), err);
    json_free(out), json_free(in);
}

// fits_sizes returns the number of sized axes, with the kind in axes[0]: 'w' for a slot's width,
// 'd' for a diameter, 'x' for a rectangle's two sides. It returns -1 when refused and 0 with no
// fit. For the 20 by 15 H7 pocket, the sides must be 0/+0.021 and 0/+0.018. An outside rectangle
// takes h9 but refuses H7.
void ift_sizes(st_text_t *t)
{
    static const struct {
        const char *feature;
        int count;
        char kind;
        double n1, lo1, up1, n2, lo2, up2;
    } rows[] = {
        {"{\"op\":\"slot\",\"x0\":0,\"y0\":0,\"x1\":20,\"y1\":0,\"width\":\"6 N9\",\"depth\":3}", 1, 'w', 6, -0.030, 0, 0, 0, 0},
        {"{\"op\":\"slot\",\"x0\":0,\"y0\":0,\"x1\":20,\"y1\":0,\"width\":6,\"fit\":\"P9\",\"depth\":3}", 1, 'w', 6, -0.042, -0.012, 0, 0, 0},
        {"{\"op\":\"slot\",\"x0\":0,\"y0\":0,\"x1\":20,\"y1\":0,\"width\":6,\"fit\":\"JS9\",\"depth\":3}", 1, 'w', 6, -0.015, 0.015, 0, 0, 0},
        {"{\"op\":\"pocket\",\"shape\":\"rect\",\"x0\":0,\"y0\":0,\"x1\":20,\"y1\":15,\"fit\":\"H7\",\"depth\":3}", 2, 'x', 20, 0, 0.021, 15, 0, 0.018},
        {"{\"op\":\"contour\",\"side\":\"outside\",\"x0\":0,\"y0\":0,\"x1\":20,\"y1\":15,\"fit\":\"h9\",\"depth\":3}", 2, 'x', 20, -0.052, 0, 15, -0.043, 0},
        {"{\"op\":\"contour\",\"side\":\"outside\",\"x0\":0,\"y0\":0,\"x1\":20,\"y1\":15,\"fit\":\"H7\",\"depth\":3}", -1, 0, 0, 0, 0, 0, 0, 0},
        {"{\"op\":\"slot\",\"x0\":0,\"y0\":0,\"x1\":20,\"y1\":0,\"fit\":\"N9\",\"depth\":3}", -1, 0, 0, 0, 0, 0, 0, 0},
        {"{\"op\":\"contour\",\"side\":\"on\",\"x0\":0,\"y0\":0,\"x1\":20,\"y1\":15,\"fit\":\"h9\",\"depth\":3}", -1, 0, 0, 0, 0, 0, 0, 0},
        {"{\"op\":\"bore\",\"points\":[[0,0]],\"d\":8,\"fit\":\"H7\",\"depth\":5}", 1, 'd', 8, 0, 0.015, 0, 0, 0},
        {"{\"op\":\"slot\",\"x0\":0,\"y0\":0,\"x1\":20,\"y1\":0,\"width\":6,\"depth\":3}", 0, 0, 0, 0, 0, 0, 0, 0},
    };
    int row = 0;
    for (const auto &r : rows) {
        row++;
        char err[600] = "", axes[2] = {0, 0};
        fits_t f[2] = {};
        json_node *feature = json_parse(r.feature, err, sizeof err);
        int n = feature ? fits_sizes(feature, f, axes, err, sizeof err) : -2;
        json_free(feature);
        bool held = n == r.count;
        if (held && n >= 1)
            held = axes[0] == r.kind && ift_eq(f[0].nominal, r.n1, 1e-9) && ift_eq(f[0].lower, r.lo1, 1e-9) &&
                   ift_eq(f[0].upper, r.up1, 1e-9);
        // Both sides of a rectangle must agree on whether they are a hole.
        if (held && n == 2)
            held = ift_eq(f[1].nominal, r.n2, 1e-9) && ift_eq(f[1].lower, r.lo2, 1e-9) && ift_eq(f[1].upper, r.up2, 1e-9) &&
                   f[0].hole == f[1].hole;
        if (!held)
            st_add(t, " sizes %d: %d %c %g %+g/%+g (%s);", row, n, axes[0] ? axes[0] : '-', f[0].nominal, f[0].upper,
                    f[0].lower, err);
    }
}

// The program of a job text under the name "fits"; null with the sentence.
char *ift_program(const char *job_text, gen_info_t *info, char *err, size_t errn)
{
    // A JSON error is copied into err; otherwise gen_text fills err. The caller frees the program
    // and the record.
    char perr[300] = "";
    json_node *job = json_parse(job_text, perr, sizeof perr);
    if (!job) {
        snprintf(err, errn, "%s", perr);
        return nullptr;
    }
    char *program = gen_text(job, "fits", info, err, errn);
    json_free(job);
    return program;
}

// The sized operations of the record, in order (at most 8): those with a fit's class.
int ift_sized(const gen_info_t *info, const gen_feat_t *out[8])
{
    // Only features whose fit class is non-empty are collected, in record order, with at most 8
    // kept and 64 scanned.
    int n = 0;
    for (int i = 0; i < info->feat_count && i < 64 && n < 8; i++)
        if (info->feats[i].fit_class[0]) out[n++] = &info->feats[i];
    return n;
}

void ift_programs(st_text_t *t)
{
    // info is static and reset with gen_info_t{} before each program, then freed after it.
    static gen_info_t info;
    char err[600] = "";
    const gen_feat_t *ops[8];
    info = gen_info_t{};
    char *p = ift_program("{\"tool\": \"flat 5 n3 L20\", \"material\": \"6061-T6\", \"features\": ["
                          "{\"op\": \"slot\", \"x0\": 10, \"y0\": 10, \"x1\": 30, \"y1\": 10, \"width\": \"6 N9\", "
                          "\"depth\": 3, \"spring\": 1},"
                          "{\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": 10, \"y0\": 20, \"x1\": 30, \"y1\": 35, "
                          "\"fit\": \"H7\", \"depth\": 3}]}",
                          &info, err, sizeof err);
    if (!p) {
        st_add(t, " the sized fits' program: %s;", err);
    } else {
        // The generator writes the sizes of its fit comments with four decimals.
        if (!strstr(p, "(fit width 6 N9 [0/-0.030]: to 5.9850 wide, the middle of its zone - as much room either way; "
                       "1 spring pass") ||
            !strstr(p, "(fit 20 H7 [+0.021/0] by 15 H7 [+0.018/0]: to 20.0105 by 15.0090, the middles of their zones") ||
            !strstr(p, "5.985 wide"))
            st_add(t, " the sized fits' comments;");
        int n = ift_sized(&info, ops);
        bool held = n == 2 && ops[0]->fit_kind == 'w' && ift_eq(ops[0]->fit_mid, 5.985, 1e-9) && ops[0]->spring == 1 &&
                    ops[1]->fit_kind == 0 && ops[1]->fit_hole && ift_eq(ops[1]->fit_mid, 20.0105, 1e-9) &&
                    ift_eq(ops[1]->fit2_mid, 15.009, 1e-9);
        if (!held)
            st_add(t, " sized operations: %c %g %d / %c %g %g;", n > 0 && ops[0]->fit_kind ? ops[0]->fit_kind : '-',
                    n > 0 ? ops[0]->fit_mid : NAN, n > 0 ? ops[0]->spring : -1,
                    n > 1 ? (ops[1]->fit_kind ? ops[1]->fit_kind : 'x') : '-', n > 1 ? ops[1]->fit_mid : NAN,
                    n > 1 ? ops[1]->fit2_mid : NAN);
    }
    free(p);
    gen_info_free(&info);

    // The run-out the twin estimates for the cutter.
    stock_tool_t tool;
    // e is the run-out the twin estimates for this cutter. The program must shift both fitted
    // paths by a diameter of 2e, one "less" and one "more".
    double e = stock_parse_tool("flat 6 n3 L20", &tool, err, sizeof err) ? stock_runout_envelope_seed(&tool, 0) : NAN;
    info = gen_info_t{};
    p = ift_program("{\"tool\": \"flat 6 n3 L20\", \"material\": \"6061-T6\", \"runout\": true, \"features\": ["
                    "{\"op\": \"bore\", \"points\": [[20, 20]], \"d\": \"Ø8 H7\", \"depth\": 5},"
                    "{\"op\": \"contour\", \"side\": \"outside\", \"shape\": \"circle\", \"cx\": 70, \"cy\": 30, "
                    "\"d\": \"12g6\", \"depth\": 4}]}",
                    &info, err, sizeof err);
    if (!p || !(e > 0)) {
        st_add(t, " runout: %s, e %g;", p ? "no run-out" : err, e);
    } else {
        char twice[64], less[160], more[160];
        cam_fmt(twice, sizeof twice, 4, 2 * e);
        snprintf(less, sizeof less, "the path D%s less for the runout, the twin's estimate", twice);
        snprintf(more, sizeof more, "the path D%s more for the runout, the twin's estimate", twice);
        int n = ift_sized(&info, ops);
        // The bore's middle stays 8.0075 (8 + 0.015/2). With a 6 mm cutter its finishing arc has
        // radius (8.0075 - 6)/2 ≈ 1.004, giving X21.004 about the centre at X20. That arc must be
        // absent here, because the run-out moves the path.
        bool held = strstr(p, less) && strstr(p, more) && n == 2 && ift_eq(ops[0]->runout, e, 1e-12) &&
                    ift_eq(ops[1]->runout, e, 1e-12) && ift_eq(ops[0]->fit_mid, 8.0075, 1e-9) &&
                    count_lines(p, "X21.004 Y20 I-1.004 J0") == 0;
        if (!held)
            st_add(t, " runout: e %g, ops %g %g, '%s';", e, n > 0 ? ops[0]->runout : NAN, n > 1 ? ops[1]->runout : NAN,
                    less);
    }
    free(p);
    gen_info_free(&info);

    info = gen_info_t{};
    p = ift_program("{\"tool\": \"flat 6 n3 L20\", \"features\": [{\"op\": \"slot\", \"x0\": 10, \"y0\": 10, \"x1\": 30, "
                    "\"y1\": 10, \"width\": 6, \"fit\": \"N9\", \"depth\": 3}]}",
                    &info, err, sizeof err);
    // The 6 N9 slot's middle of 5.985 is narrower than the 6 mm cutter, so generation must fail
    // with that sentence. The first program used a 5 mm cutter.
    if (p || !strstr(err, "narrower than the 6 mm cutter"))
        st_add(t, " a 6 N9 slot with a 6 mm cutter not refused (%s);", p ? "written" : err);
    free(p);
    gen_info_free(&info);

    info = gen_info_t{};
    p = ift_program("{\"tool\": \"flat 6 n3 L20\", \"material\": \"6061-T6\", \"features\": ["
                    "{\"op\": \"bore\", \"points\": [[20, 20]], \"d\": \"Ø8 H7\", \"depth\": 5},"
                    "{\"op\": \"bore\", \"points\": [[40, 20]], \"d\": 10, \"fit\": \"H6\", \"depth\": 5},"
                    "{\"op\": \"contour\", \"side\": \"outside\", \"shape\": \"circle\", \"cx\": 70, \"cy\": 30, "
                    "\"d\": \"12g6\", \"depth\": 4},"
                    "{\"op\": \"pocket\", \"shape\": \"circle\", \"cx\": 30, \"cy\": 45, \"d\": 16, \"fit\": \"H7\", "
                    "\"depth\": 4, \"spring\": 1}]}",
                    &info, err, sizeof err);
    if (!p) {
        st_add(t, " program: %s;", err);
    } else {
        // The H6 bore of 10 has a 9 µm zone (as h6 at 10 in the deviation rows), so its middle is
        // 10.0045 and its arc radius is (10.0045 - 6)/2 ≈ 2.002. Two such circles mean the
        // finishing pass plus a spring pass.
        int small = count_lines(p, "X21.004 Y20 I-1.004 J0"), spring = count_lines(p, "X42.002 Y20 I-2.002 J0");
        if (!strstr(p, "(fit D8 H7 [+0.015/0]: to D8.0075, the middle of its zone") || small != 1 || spring != 2)
            st_add(t, " the bores' finishing circles: %d at R1.004 (want 1), %d at R2.002 (want 2: a spring pass);", small,
                    spring);
        int n = ift_sized(&info, ops);
        // The H6 bore gets a spring pass without asking for one. The g6 boss's middle is 12 +
        // (-0.017 - 0.006)/2 = 11.9885, and the 16 H7 pocket's is 16.009.
        bool held = n == 4 && !strcmp(ops[0]->fit_class, "H7") && ops[0]->fit_hole && ift_eq(ops[0]->fit_mid, 8.0075, 1e-9) &&
                    ops[0]->spring == 0 && ops[1]->spring == 1 && !strcmp(ops[2]->fit_class, "g6") && !ops[2]->fit_hole &&
                    ift_eq(ops[2]->fit_mid, 11.9885, 1e-9) && ops[2]->spring == 1 && ops[3]->spring == 1 &&
                    ift_eq(ops[3]->fit_mid, 16.009, 1e-9);
        if (!held)
            st_add(t, " operations: %s %g %d / %d / %s %g %d / %d %g;", n > 0 ? ops[0]->fit_class : "-",
                    n > 0 ? ops[0]->fit_mid : NAN, n > 0 ? ops[0]->spring : -1, n > 1 ? ops[1]->spring : -1,
                    n > 2 ? ops[2]->fit_class : "-", n > 2 ? ops[2]->fit_mid : NAN, n > 2 ? ops[2]->spring : -1,
                    n > 3 ? ops[3]->spring : -1, n > 3 ? ops[3]->fit_mid : NAN);
        if (!strstr(info.notes, "small, tight hole")) st_add(t, " no word of the small tight hole: %.200s;", info.notes);
    }
    free(p);
    gen_info_free(&info);

    // A drilling that asks for a fit and a bore with spring 4 must each fail, with the quoted
    // words in err.
    static const char *const refused[2][2] = {
        {"{\"tool\": \"drill 6 118\", \"features\": [{\"op\": \"drill\", \"points\": [[20, 20]], \"d\": 6, \"fit\": "
         "\"H7\", \"depth\": 5}]}",
         "takes no fit"},
        {"{\"tool\": \"flat 6 n3 L20\", \"features\": [{\"op\": \"bore\", \"points\": [[20, 20]], \"d\": 8, \"spring\": "
         "4, \"depth\": 5}]}",
         "spring"},
    };
    for (int i = 0; i < 2; i++) {
        info = gen_info_t{};
        err[0] = 0;
        p = ift_program(refused[i][0], &info, err, sizeof err);
        if (p || !strstr(err, refused[i][1])) st_add(t, " job %d not refused as it should (%s);", i + 1, p ? "written" : err);
        free(p);
        gen_info_free(&info);
    }
}

// The made-up part's inspection of a job, its report written for a twin of that cell size.
json_node *fit_inspect(const char *job_text, char *err, double cell)
{
    // The plan and the 1024 probe results are static, so this routine is not reentrant. err must
    // hold 300 bytes, since the messages are written with that size.
    static inspect_plan_t plan;
    static probe_prb_t results[1024];
    const ip_part_t part = {-180, -140, -50, nullptr};
    ip_preset(&plan, &part);
    char perr[300] = "", msg[600] = "";
    json_node *job = json_parse(job_text, perr, sizeof perr);
    json_node *report = nullptr;
    if (!job || !inspect_plan(&plan, json_get(job, "features"), nullptr, msg, sizeof msg)) {
        snprintf(err, 300, " plan: %.200s", job ? msg : perr);
    } else {
        int n = ip_probe_all(&plan, &part, results, 1024, err);
        if (n >= 0 && !inspect_cycles(&plan, nullptr, results, n, msg, sizeof msg)) {
            snprintf(err, 300, " reports: %.200s", msg);
            n = -1;
        }
        if (n >= 0) {
            // The prediction runs on a 0.05 grid. twin_cell is set only after it, so only the
            // report reads the cell size that decides whether a fit is judged.
            inspect_predict(&plan, ip_grid_top, (void *)&part, 0.05);
            plan.twin_cell = cell;
            jb_buf out = {};
            inspect_report(&plan, &out);
            report = json_parse(out.text ? out.text : "", perr, sizeof perr);
            jb_free(&out);
        }
    }
    inspect_free(&plan);
    json_free(job);
    return report;
}

json_node *ift_first(json_node *report, const char *name)
{
    // Returns the first check with that name, searching feature by feature in report order; null
    // when there is none.
    json_node *features = json_get(report, "features");
    for (size_t i = 0; features && i < features->count; i++) {
        json_node *checks = json_get(json_at(features, i), "checks");
        for (size_t k = 0; checks && k < checks->count; k++)
            if (!strcmp(json_str(json_get(json_at(checks, k), "name"), ""), name)) return json_at(checks, k);
    }
    return nullptr;
}

void ift_verdicts(st_text_t *t)
{
    for (double cell : {0.002, 0.05}) {
        char err[300] = "";
        json_node *r = fit_inspect("{\"tool\": \"flat 6 n3 L20\", \"features\": ["
                                   "{\"op\": \"pocket\", \"shape\": \"circle\", \"cx\": 80, \"cy\": 25, \"d\": 20, "
                                   "\"fit\": \"H7\", \"depth\": 4},"
                                   "{\"op\": \"pocket\", \"shape\": \"circle\", \"cx\": 80, \"cy\": 25, \"d\": \"Ø20 G7\", "
                                   "\"depth\": 4}]}",
                                   err, cell);
        // Cells under 0.01 count as fine. In a fine twin, the round pocket measured at about 20 is
        // ok for H7 and out for G7, whose zone lies above nominal (compare 10 G7 at +5/+20). A
        // coarse twin must judge neither and say why.
        bool fine = cell < 0.01;
        for (int f = 1; f <= 2; f++) {
            json_node *c = json_at(json_get(json_at(json_get(r, "features"), (size_t)(f - 1)), "checks"), 0);
            const char *name = json_str(json_get(c, "name"), "?"), *verdict = json_str(json_get(c, "verdict"), "?");
            const char *fit = json_str(json_get(c, "fit"), "?"), *want_fit = f == 1 ? "H7" : "G7";
            const char *want = fine ? (f == 1 ? "ok" : "out") : "not judged";
            double m = json_num(json_get(c, "measured"), NAN);
            bool held = !strcmp(name, "diameter") && ift_eq(m, 20, 0.002) && !strcmp(fit, want_fit) && !strcmp(verdict, want) &&
                        (fine || strstr(json_str(json_get(c, "why"), ""), "not judged in the twin"));
            if (!held) st_add(t, " cell %g, feature %d: %s %s measured %g fit %s%s;", cell, f, name, verdict, m, fit, err);
        }
        // not_judged must be 0 for the fine twin and 2, one per pocket, for the coarse one.
        double nj = json_path_num(r, "summary.not_judged", 0);
        if (nj != (fine ? 0 : 2)) st_add(t, " cell %g: %g not judged;", cell, nj);
        json_free(r);

        r = fit_inspect("{\"tool\": \"flat 6 n3 L20\", \"features\": ["
                        "{\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": 10, \"y0\": 10, \"x1\": 50, \"y1\": 40, "
                        "\"depth\": 5, \"fit\": \"H8\"},"
                        "{\"op\": \"slot\", \"x0\": 20, \"y0\": 55, \"x1\": 60, \"y1\": 55, \"width\": \"8 JS9\", "
                        "\"depth\": 3}]}",
                        err, cell);
        static const struct {
            const char *check;
            double measured, lower, upper;
            const char *fit;
        } rows[] = {{"size_x", 40.03, 0, 0.039, "H8"}, {"size_y", 30, 0, 0.033, "H8"}, {"width", 8, -0.018, 0.018, "JS9"}};
        for (const auto &row : rows) {
            json_node *c = ift_first(r, row.check);
            const char *verdict = json_str(json_get(c, "verdict"), "?"), *fit = json_str(json_get(c, "fit"), "?");
            double m = json_num(json_get(c, "measured"), NAN), lo = json_num(json_get(c, "tol_lower"), NAN),
                   up = json_num(json_get(c, "tol_upper"), NAN);
            bool held = !strcmp(verdict, fine ? "ok" : "not judged") && ift_eq(m, row.measured, 0.002) &&
                        !strcmp(fit, row.fit) && ift_eq(lo, row.lower, 1e-9) && ift_eq(up, row.upper, 1e-9);
            if (!held) st_add(t, " cell %g, %s: %s measured %g fit %s %g/%g%s;", cell, row.check, verdict, m, fit, lo, up, err);
        }
        json_free(r);
    }
}

void ift_reports(st_text_t *t)
{
    // A fixed inspection record holds one H7 bore not judged and one g6 boss judged ok, so the
    // reports can be checked without running a twin.
    const char *text =
        "{\"record\":\"inspection\",\"format\":1,\"id\":\"part-20261006-050000\",\"time\":\"2026-10-06T05:00:00.000+04:00\","
        "\"result\":{\"features\":["
        "{\"feature\":1,\"op\":\"bore\",\"what\":\"hole d 8\",\"at\":[20,20],\"hole\":1,\"checks\":[{\"name\":\"diameter\","
        "\"nominal\":8,\"tol\":null,\"tol_lower\":0,\"tol_upper\":0.015,\"fit\":\"H7\",\"tol_basis\":{\"standard\":\"ISO 286\","
        "\"fit\":\"H7\"},\"predicted\":8.01,\"measured\":8.007,\"deviation\":0.007,\"twin_diff\":-0.003,\"verdict\":\"not "
        "judged\",\"why\":\"the twin's grid is coarser than a quarter of the fit's zone: not judged in the twin\"}]},"
        "{\"feature\":2,\"op\":\"contour\",\"what\":\"circle d 12 outside\",\"at\":[70,30],\"checks\":[{\"name\":\"diameter\","
        "\"nominal\":12,\"tol\":null,\"tol_lower\":-0.017,\"tol_upper\":-0.006,\"fit\":\"g6\",\"tol_basis\":{\"standard\":"
        "\"ISO 286\",\"fit\":\"g6\"},\"predicted\":11.99,\"measured\":11.989,\"deviation\":-0.011,\"twin_diff\":-0.001,"
        "\"verdict\":\"ok\"}]}],"
        "\"summary\":{\"checks\":2,\"ok\":1,\"out\":0,\"not_measured\":0,\"not_judged\":1,\"tol_class\":\"f\"},"
        "\"reference\":{\"how\":\"the blank's top as the twin knows it\"}},\"image\":null}\n";
    char err[300] = "";
    json_node *record = json_parse(text, err, sizeof err);
    const irep_opts_t mm = {false, false, true, true, 0};
    // The CSV and PDF are written between these calls so their wording is English, matching the
    // searched phrases.
    i18n_english_begin();
    size_t len = 0, pdf_len = 0;
    char *csv = record ? irep_csv(record, "00", &mm, &len) : nullptr;
    uint8_t *pdf = record ? irep_pdf(record, "00", &mm, &pdf_len) : nullptr;
    i18n_english_end();
    // The PDF bytes are searched as raw text, so the fits' cells must appear literally in its
    // content.
    std::string c = csv ? std::string(csv, len) : "", p = pdf ? std::string((const char *)pdf, pdf_len) : "";
    bool csv_ok = true;
    // The CSV must hold each fit's limits and class with its standard, the not-judged reason, the
    // summary's count and a line of fits.
    for (const char *w : {",+0.015/0,ISO 286 H7,", ",-0.006/-0.017,ISO 286 g6,", "not judged,the twin's grid",
                          "1 not judged in the twin", "Fits: "})
        csv_ok = csv_ok && c.find(w) != std::string::npos;
    if (!csv_ok) st_add(t, " CSV: %.400s;", c.empty() ? err : c.c_str());
    if (!pdf || p.find("(+0.015/0 H7)") == std::string::npos || p.find("(-0.006/-0.017 g6)") == std::string::npos)
        st_add(t, " PDF: %s;", pdf ? "the fits' cells not in it" : "none");
    free(csv);
    free(pdf);
    json_free(record);
}

}   // namespace

void fits_test(void)
{
    const char *name = "fits (ISO 286, docs/11 section 24): 30 limit deviations against ISO 286-2 (K, N, P's delta rule "
                       "and 3 mm cases among them), IT grades; the ways a fit is written, the refused ones; bores, a "
                       "boss and a pocket cut to the middle of their zones, IT6's spring pass, a drilling's fit refused; "
                       "the round pocket ok in H7, out in G7, not judged in a twin of 0.05 mm cells";
    // One static text collects every clause. check passes only if no part marked it bad, and then
    // prints the collected text after "all as expected".
    static st_text_t t;
    t = st_text(1500);
    ift_deviations(&t);
    ift_writing(&t);
    ift_features(&t);
    ift_sizes(&t);
    ift_programs(&t);
    ift_verdicts(&t);
    ift_reports(&t);
    check(name, !t.bad, "%s%s", t.bad ? "" : "all as expected", t.text);
}
