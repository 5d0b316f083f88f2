// The command line's chatter analyses: the cut a SPEC text describes (tool, material, widths,
// direction) on the machine's tool-tip dynamics, its lobes by up to three methods, its vibration
// in time, the fixed comparison of the methods and the depth lattice's fingerprint. Numbers that
// are not finite print as null so that every output stays JSON.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "stock/chatter_cli.h"
#include "stock/chatter_sdm.h"
#include "stock/chatter_sim.h"
#include "stock/chatter_sle.h"
#include "stock/material.h"
#include "stock/setup.h"
#include "stock/stock_cut.h"

// Turns the command line's SPEC text into a cut and prints chatter results as one JSON object per
// call. spec_get reads the "key=value" items. cut_from sets the workpiece tool and material from
// them, derives flutes, widths, angles, coefficients and feed direction, and fetches the tool-tip
// dynamics; it returns -1 to go on or an exit status. cli_head then writes the cut and its
// dynamics and leaves the object open, and each mode appends its own fields and closes it. The
// check and lattice modes take no SPEC and use fixed inputs.
char *spec_get(const char *spec, const char *key, char *buf, size_t size)
{
    size_t klen = strlen(key);
    // Each pass starts at one item; after the last item stop is null and the loop ends.
    for (const char *p = spec; p && *p;) {
        while (*p == ' ' || *p == ';') p++;
        const char *stop = strchr(p, ';');
        size_t len = stop ? (size_t)(stop - p) : strlen(p);
        // The key must be followed directly by '=', so "ae" does not match "aex=1", while "ae="
        // yields an empty value. Example: in "tool=flat 6 n2; ae=3" the key "ae" gives "3".
        if (len > klen && !strncmp(p, key, klen) && p[klen] == '=') {
            size_t n = len - klen - 1;
            if (size == 0) return nullptr;
            // Longer values are cut to fit: with size 4, "12000" becomes "120".
            if (n >= size) n = size - 1;
            memcpy(buf, p + klen + 1, n);
            buf[n] = 0;
            return buf;
        }
        p = stop;
    }
    return nullptr;
}

namespace {

// More speeds than the lobe table has bins many times over: a step that was surely not meant.
constexpr int SPEEDS_MAX = 100000;

// One number in the given conversion, or null when it is not finite.
void cli_num(FILE *out, const char *format, double v)
{
    if (std::isfinite(v)) fprintf(out, format, v);
    else fputs("null", out);
}

// One cut as cut_from derives it: dir is a unit feed direction, ae and ap are the widths in mm,
// pst and pex the entry and exit angles, and rpm_lo and rpm_hi the speed range that came with the
// dynamics.
struct cli_cut {
    chatter_model_t model;
    int N;
    double dir[2], ae, ap, pst, pex, Kt, Kr, rpm_lo, rpm_hi;
};

// A SPEC item as a number, or the fallback when it is missing.
double item(const char *spec, const char *key, double fallback)
{
    char v[128];
    // atof gives 0 for text that is not a number, so "ap=abc" yields 0, not the fallback.
    return spec_get(spec, key, v, sizeof v) ? atof(v) : fallback;
}

// Exit angle for width ae and diameter D, entering at 0. With D = 6: ae 1.5 gives acos(0.5) = π/3,
// ae 3 gives π/2 from either branch, ae 4.5 gives π − π/3 = 2π/3, and ae 6 or more gives π.
double exit_angle(double ae, double D)
{
    double r = D / 2;
    if (ae >= D) return M_PI;
    if (ae <= r) return acos(1 - ae / r);
    return M_PI - acos((ae - r) / r);
}

// The tool and material of the SPEC set up, the cut derived; -1 to go on, else the status.
int cut_from(const char *spec, cli_cut *c)
{
    char v[128], msg[400] = "";
    const char *tool = spec_get(spec, "tool", v, sizeof v);
    // Without a tool item, the current tool's spec is used, then the default, then "flat 6 n2".
    if (!tool) tool = stock_tool.spec[0] ? stock_tool.spec : stock_default_tool()[0] ? stock_default_tool() : "flat 6 n2";
    char text[128];
    // The copy means stock_set_tool never receives stock_tool.spec itself; names longer than 127
    // characters are cut.
    snprintf(text, sizeof text, "%s", tool);
    if (!stock_set_tool(text, msg, sizeof msg)) {
        tr_complain("%s", msg);
        return 2;
    }
    // Without a mat item the current material stays.
    if (spec_get(spec, "mat", v, sizeof v)) {
        const material_t *row = setup_material(v);
        if (!row) {
            tr_complain(i18n_gettext("stock", "no material %s"), v);
            return 2;
        }
        stock_mat = row->mat;
    }
    c->N = stock_tool.flutes;
    c->ae = item(spec, "ae", stock_tool.diameter);
    c->ap = item(spec, "ap", 1);
    double deg = 0;
    // "x" is 0°, "y" is 90°, anything else is degrees by atof: dir=45 gives (0.7071, 0.7071).
    if (spec_get(spec, "dir", v, sizeof v)) deg = !strcmp(v, "x") ? 0 : !strcmp(v, "y") ? 90 : atof(v);
    c->dir[0] = cos(deg * M_PI / 180), c->dir[1] = sin(deg * M_PI / 180);
    c->pst = 0, c->pex = exit_angle(c->ae, stock_tool.diameter);
    // Kr is the ratio krc/ktc, or 0 when ktc is not positive.
    c->Kt = stock_mat.ktc, c->Kr = stock_mat.ktc > 0 ? stock_mat.krc / stock_mat.ktc : 0;
    double rec[FRF_VALUES];
    // The dynamics depend on this axial depth, and the call also fills the speed range.
    if (!stock_chatter_frf(rec, &c->rpm_lo, &c->rpm_hi, c->ap)) {
        tr_complain("%s", i18n_gettext("stock", "the machine archive has no cutting dynamics"));
        return 2;
    }
    // The record's values are taken in chatter_model_t's field order.
    memcpy(&c->model, rec, sizeof rec);
    // -1 because 0 and 2 are exit statuses the callers return.
    return -1;
}

void cli_head(FILE *out, const cli_cut &c)
{
    const chatter_model_t &m = c.model;
    fputs("{\"tool\": ", out);
    json_fput_str(out, stock_tool.spec);
    fputs(", \"material\": ", out);
    json_fput_str(out, stock_mat.key);
    fprintf(out, ", \"flutes\": %d, \"ae_mm\": ", c.N);
    cli_num(out, "%g", c.ae);
    fputs(", \"ap_mm\": ", out);
    cli_num(out, "%g", c.ap);
    fputs(", \"pst\": ", out);
    cli_num(out, "%.6f", c.pst);
    fputs(", \"pex\": ", out);
    cli_num(out, "%.6f", c.pex);
    fputs(", \"kt\": ", out);
    cli_num(out, "%g", c.Kt);
    fputs(", \"kr\": ", out);
    cli_num(out, "%.6g", c.Kr);
    fputs(", \"dir\": [", out);
    cli_num(out, "%.6f", c.dir[0]);
    fputs(", ", out);
    cli_num(out, "%.6f", c.dir[1]);
    fputs("],\n \"frf\": {\"c_struct\": [", out);
    cli_num(out, "%.6g", m.c_x);
    fputs(", ", out);
    cli_num(out, "%.6g", m.c_y);
    fputs("], \"fn_struct\": [", out);
    cli_num(out, "%g", m.fn_x);
    fputs(", ", out);
    cli_num(out, "%g", m.fn_y);
    fputs("], \"c_tool\": ", out);
    cli_num(out, "%.6g", m.c_tool);
    fputs(", \"fn_tool\": ", out);
    cli_num(out, "%g", m.fn_tool);
    fputs(", \"c_bend\": ", out);
    cli_num(out, "%.6g", m.c_bend);
    fputs(", \"fn_bend\": ", out);
    cli_num(out, "%.6g", m.fn_bend);
    fputs(", \"zeta\": [", out);
    cli_num(out, "%g", m.zeta_s);
    fputs(", ", out);
    cli_num(out, "%g", m.zeta_t);
    fputs(", ", out);
    cli_num(out, "%g", m.zeta_b);
    fputs("]}, \"rpm_range\": [", out);
    cli_num(out, "%g", c.rpm_lo);
    fputs(", ", out);
    cli_num(out, "%g", c.rpm_hi);
    // Ends with a comma so the caller can continue the same object.
    fputs("],\n", out);
}

double lobe_limit(int method, const cli_cut &c, int m, double rpm)
{
    const chatter_model_t *md = &c.model;
    switch (method) {
    case 0: return chatter_zoa_limit(md, c.N, c.dir, rpm, c.pst, c.pex, c.Kt, c.Kr);
    case 1: return chatter_td_limit(md, c.N, c.dir, rpm, c.pst, c.pex, c.Kt, c.Kr);
    // Any method above 1 uses chatter_sdm_limit with m steps.
    default: return chatter_sdm_limit(md, c.N, c.dir, m, rpm, c.pst, c.pex, c.Kt, c.Kr);
    }
}

}   // namespace

int chatter_cli_lobes(FILE *out, const char *spec)
{
    cli_cut c;
    int status = cut_from(spec, &c);
    if (status >= 0) return status;
    double steps = item(spec, "m", 100);   // the method takes at most 1,000
    // An m above 1,000 becomes 1,000, a non-positive m becomes 0, and fractions are cut: 12.7
    // gives 12.
    int m = steps > 1000 ? 1000 : steps > 0 ? (int)steps : 0;
    double first = 6000, last = 24000, step = 500;
    char v[128];
    // sscanf fills only what parses, so "rpm=8000" keeps last at 24000 and step at 500.
    if (spec_get(spec, "rpm", v, sizeof v)) sscanf(v, "%lf:%lf:%lf", &first, &last, &step);
    char methods[128] = "zoa,td,sdm";
    // Methods are matched by substring, so their order in the text never changes the output order
    // zoa, td, sdm.
    spec_get(spec, "methods", methods, sizeof methods);
    // The small term stops rounding from losing the last speed of an evenly divided range. With
    // the defaults, (24000 − 6000)/500 = 36 gives 37 speeds. A step of 0 or less gives one speed,
    // and last below first gives none.
    double count = step > 0 ? floor((last - first) / step + 1e-9) + 1 : 1;
    // Checked before anything is printed, so the error leaves no partial JSON.
    if (count > SPEEDS_MAX) {
        tr_complain(i18n_gettext("stock", "--lobes: %.0f speeds are too many (at most %d); take a larger step"), count,
                    SPEEDS_MAX);
        return 2;
    }
    cli_head(out, c);
    fputs(" \"rpm\": [", out);
    for (double i = 0; i < count; i++) {
        if (i > 0) fputs(", ", out);
        cli_num(out, "%g", first + i * step);
    }
    fputs("]", out);
    static const char *const names[3] = {"zoa", "td", "sdm"};
    for (int k = 0; k < 3; k++) {
        if (!strstr(methods, names[k])) continue;
        double t0 = plat_now();
        fprintf(out, ",\n \"%s\": [", names[k]);
        for (double i = 0; i < count; i++) {
            if (i > 0) fputs(", ", out);
            cli_num(out, "%.5f", lobe_limit(k, c, m, first + i * step));
        }
        // Each method's time covers only its own column.
        fprintf(out, "], \"%s_s\": %.2f", names[k], plat_now() - t0);
    }
    fputs("}\n", out);
    return 0;
}

int chatter_cli_sim(FILE *out, const char *spec)
{
    cli_cut c;
    int status = cut_from(spec, &c);
    if (status >= 0) return status;
    // The reported time spans the allocation, the simulation and the header.
    double t0 = plat_now();
    double rpm = item(spec, "rpm", 15000), fz = item(spec, "fz", 0.02), T = item(spec, "t", 0.5);
    double want = item(spec, "samples", 2000);
    // Fewer than one sample, NaN included, requests none; more than 1e9 are capped.
    int count = want >= 1 ? (int)fmin(want, 1e9) : 0;
    // Untouched pages cost nothing: only the samples written are.
    chatter_xy_t *xy = count ? (chatter_xy_t *)calloc((size_t)count, sizeof *xy) : nullptr;
    chatter_sim_t r;
    // With no buffer, whether from zero samples or a failed calloc, only the summary is computed.
    chatter_sim(&c.model, c.N, c.dir, xy, xy ? count : 0, &r, rpm, c.pst, c.pex, c.Kt, c.Kr, c.ap, fz, T);
    cli_head(out, c);
    fputs(" \"rpm\": ", out);
    cli_num(out, "%g", rpm);
    fputs(", \"fz\": ", out);
    cli_num(out, "%g", fz);
    fputs(", \"t\": ", out);
    cli_num(out, "%g", T);
    fprintf(out, ", \"chatter\": %s, \"chatter_hz\": ", r.chatter ? "true" : "false");
    cli_num(out, "%g", r.chatter_hz);
    fputs(", \"amp_early_um\": ", out);
    cli_num(out, "%.4f", r.amp_early);
    fputs(", \"amp_late_um\": ", out);
    cli_num(out, "%.4f", r.amp_late);
    fputs(", \"scatter_um\": ", out);
    cli_num(out, "%.4f", r.scatter);
    fputs(", \"contact_lost\": ", out);
    cli_num(out, "%.4f", r.contact_lost);
    fputs(", \"dt\": ", out);
    cli_num(out, "%.6g", r.dt);
    fprintf(out, ", \"s\": %.2f,\n \"xy_um\": [", plat_now() - t0);
    // Prints as many samples as the simulation reports in r.count.
    for (int i = 0; i < r.count; i++) {
        fputs(i ? ", [" : "[", out);
        cli_num(out, "%.4f", xy[i].x);
        fputs(", ", out);
        cli_num(out, "%.4f", xy[i].y);
        fputs("]", out);
    }
    fputs("]}\n", out);
    free(xy);
    return 0;
}

int chatter_cli_check(FILE *out)
{
    chatter_model_t a = {};
    // Model a sets the structure compliance to 1e-12 mm/N against the tool's 2e-4. Both limits are
    // computed at four speeds for two flutes in a full slot, with Kt 809 and Kr 0.4.
    a.c_x = a.c_y = 1e-12, a.fn_x = a.fn_y = 150, a.c_tool = 2e-4, a.fn_tool = 1500, a.zeta_s = a.zeta_t = 0.03;
    const double X[2] = {1, 0};
    fputs("{", out);
    const double speeds[4] = {12000, 18000, 21000, 24000};
    for (int i = 0; i < 4; i++) {
        fprintf(out, "%s\"%.0f\": {\"td_mm\": ", i ? ", " : "", speeds[i]);
        cli_num(out, "%.4f", chatter_td_limit(&a, 2, X, speeds[i], 0, M_PI, 809, 0.4));
        fputs(", \"zoa_mm\": ", out);
        cli_num(out, "%.4f", chatter_zoa_limit(&a, 2, X, speeds[i], 0, M_PI, 809, 0.4));
        fputs("}", out);
    }
    chatter_model_t b = {};
    b.c_x = 8.076e-5, b.c_y = 6.383e-5, b.fn_x = 161, b.fn_y = 196, b.c_tool = 1e-9, b.fn_tool = 1500;
    b.zeta_s = b.zeta_t = 0.03;
    double pairs[2][2] = {};
    for (int k = 0; k < 2; k++) {
        // The first pass keeps the structure modes at 161 and 196 Hz; the second moves both to
        // 20,000 Hz.
        if (k) b.fn_x = b.fn_y = 20000;
        // Same cut for both passes: 23,763 rpm, full slot, Kt 750, Kr 1/3.
        chatter_sle(&b, 2, X, pairs[k], 23763, 0, M_PI, 750, 1.0 / 3, 1, 0.0126);
    }
    for (int k = 0; k < 2; k++) {
        fprintf(out, ", \"%s\": [", k ? "sle_fast_um" : "sle_slow_um");
        cli_num(out, "%.4f", pairs[k][0]);
        fputs(", ", out);
        cli_num(out, "%.4f", pairs[k][1]);
        fputs("]", out);
    }
    fputs("}\n", out);
    return 0;
}

int chatter_cli_lattice(FILE *out)
{
    int count = 0;
    unsigned long long h = chatter_lattice_fnv(&count);
    // The hash is printed as a string of 16 hex digits.
    fprintf(out, "{\"points\": %d, \"fnv64\": \"%016llx\"}\n", count, h);
    return 0;
}
