// ISO 286 fits of features in the generator: the sizes cut to the middle of their zones (the
// path moved for the tool's runout), the comments that say so and the summary's fit fields.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cam/cam_gen_int.h"
#include "cam/insp_text.h"
#include "foundation/json.h"
#include "stock/stock.h"

// Returns 0 when the params turn runout off, when the spindle's spec does not parse as a stock
// tool, or when the envelope comes back NaN, infinite or not positive, so callers can add the
// result without checks.
static double gfit_runout(const gen_state_t *g, const gen_params_t *p)
{
    if (!p->runout) return 0;
    stock_tool_t t;
    char msg[200];
    if (!stock_parse_tool(g->spec, &t, msg, sizeof msg)) return 0;
    uint64_t seed = 0;
    // The eight seed bytes are joined little-endian: runout_seed[0] is the lowest byte and
    // runout_seed[7] the highest.
    for (int k = 0; k < 8; k++) seed |= (uint64_t)p->runout_seed[k] << (8 * k);
    double r = stock_runout_envelope_seed(&t, seed);
    return std::isfinite(r) && r > 0 ? r : 0;
}

// Returns 1 with *copy null when the feature has no fit, 1 with *copy set when it has one, and 0
// with a sentence in err. The fit state in g is cleared first, so gen_fit_comments and
// gen_fit_record, which read has_fit, never see the previous feature's fit.
int gen_fit_sizes(gen_state_t *g, const gen_params_t *p, int i, const char *op, json_node *f, json_node **copy,
                  int *spring, char *err, size_t size)
{
    *copy = nullptr;
    *spring = 0;
    g->has_fit = 0;
    g->runout = 0;
    char msg[600] = "";
    // fits_sizes reports a bad fit as a negative count and fills msg, which is passed on with the
    // 1-based feature number.
    int n = fits_sizes(f, g->fit, g->fit_axes, msg, sizeof msg);
    if (n < 0) {
        insp_say(err, size, "feature %d (%s): %s", i + 1, op, msg);
        return 0;
    }
    if (n == 0) return 1;
    // A reamer makes its own size, so a reamed fit is taken at its nominal and no runout is
    // applied.
    bool ream = !strcmp(op, "ream");
    g->runout = ream ? 0 : gfit_runout(g, p);
    double path[2];
    for (int k = 0; k < n; k++) {
        const fits_t &fit = g->fit[k];
        // The middle is the nominal plus the mean of the two deviations: nominal 10, lower 0 and
        // upper 0.015 give 10.0075, and with a runout of 0.002 a hole's path is 10.0075 - 0.004 =
        // 10.0035.
        g->fit_mid[k] = ream ? fit.nominal : fit.nominal + (fit.lower + fit.upper) / 2;
        // A hole comes out larger than the path, a shaft smaller.
        path[k] = g->fit_mid[k] + (fit.hole ? -2 : 2) * g->runout;
        // Any axis of grade 1 to 6 asks for a spring pass, except on a reamed feature.
        if (!ream && fit.grade >= 1 && fit.grade <= 6) *spring = 1;
    }
    g->has_fit = n;
    // The first axis decides which keys of the copy get the path: the diameter, the slot's width,
    // or else the rectangle's four corners.
    char kind = g->fit_axes[0];
    if (kind == 'd') {
        static const char *const key[] = {"d"};
        *copy = fits_with(f, key, path, 1);
    } else if (kind == 'w') {
        // A cutter wider than the slot's path (1e-6 slack) cannot make it. The suggested cutter is
        // floor(path - 0.5), at least 0.5, so a 6.01 path suggests 5 mm.
        if (g->tool_d > path[0] + 1e-6) {
            char text[64];
            fits_text_size(&g->fit[0], text, sizeof text);
            insp_say(err, size,
                     "feature %d (slot): %s is cut to %s wide, the middle of its zone - narrower than the %s mm cutter, "
                     "which makes a slot its own width and runout: a smaller cutter (%s mm, say) and the walls cut to "
                     "size",
                     i + 1, text, gen_f(path[0], 4).s, gen_g(g->tool_d).s, gen_g(fmax(floor(path[0] - 0.5), 0.5)).s);
            return 0;
        }
        static const char *const key[] = {"width"};
        *copy = fits_with(f, key, path, 1);
    } else {
        // A missing, non-numeric or infinite offset counts as 0.
        double off = json_num(json_get(f, "offset"), 0);
        if (!std::isfinite(off)) off = 0;
        double mx = (json_num(json_get(f, "x0"), 0) + json_num(json_get(f, "x1"), 0)) / 2;
        double my = (json_num(json_get(f, "y0"), 0) + json_num(json_get(f, "y1"), 0)) / 2;
        // The corners keep the old rectangle's middle and span the path less twice the offset: a
        // path of 20 with offset 1 puts them 9 either side.
        double hx = (path[0] - 2 * off) / 2, hy = (path[1] - 2 * off) / 2;
        static const char *const keys[] = {"x0", "y0", "x1", "y1"};
        const double v[4] = {mx - hx, my - hy, mx + hx, my + hy};
        *copy = fits_with(f, keys, v, 4);
    }
    // A null copy from fits_with is reported as out of memory.
    if (!*copy) {
        insp_say(err, size, "feature %d: out of memory", i + 1);
        return 0;
    }
    return 1;
}

// Must follow gen_fit_sizes for the same feature, because it reads the fit, fit_mid and runout
// left there. It writes nothing when the feature has no fit.
void gen_fit_comments(gen_state_t *g, int i, const char *op)
{
    int n = g->has_fit;
    if (!n) return;
    const fits_t &a = g->fit[0];
    char kind = g->fit_axes[0];
    char text[64], text2[64];
    // Diameters use the ASCII text form, while widths and rectangles use the size form.
    if (kind == 'd') fits_text_ascii(&a, text, sizeof text);
    else fits_text_size(&a, text, sizeof text);
    if (!strcmp(op, "ream")) {
        comment(g, "fit %s: reamed - the hole the reamer's size, its class the reamer's", text);
        return;
    }
    char springs[40] = "", runout[96] = "";
    int s = g->cut.spring;
    if (s > 0) snprintf(springs, sizeof springs, "; %d spring %s", s, s == 1 ? "pass" : "passes");
    // gen_fit_sizes puts a hole's path below its middle and a shaft's above it, so the comment
    // says less or more by twice the runout.
    const char *way = a.hole ? "less" : "more";
    if (g->runout != 0) {
        if (kind == 'd')
            snprintf(runout, sizeof runout, "; the path D%s %s for the runout, the twin's estimate",
                     gen_f(2 * g->runout, 4).s, way);
        else
            snprintf(runout, sizeof runout, "; the path %s %s for the runout, the twin's estimate", way,
                     gen_f(2 * g->runout, 4).s);
    }
    if (kind == 'd') {
        comment(g, "fit %s: to D%s, the middle of its zone - as much room either way%s%s", text,
                gen_f(g->fit_mid[0], 4).s, springs, runout);
        double zone = a.upper - a.lower;
        // A hole of nominal 12 or less whose zone is no wider than fits_it(8, nominal)/1000 (1e-9
        // slack) also gets the note advising a reamer or boring head.
        if (a.hole && a.nominal <= 12 && zone <= fits_it(8, a.nominal) / 1000 + 1e-9) {
            fits_text(&a, text2, sizeof text2);
            note(g,
                 "feature %d: %s is a small, tight hole - a reamer or a boring head holds it better than an end mill "
                 "(drilled, then op ream with a reamer of its class); it is milled all the same, to the middle of its "
                 "zone",
                 i + 1, text2);
        }
    } else if (kind == 'w') {
        comment(g, "fit width %s: to %s wide, the middle of its zone - as much room either way%s%s", text,
                gen_f(g->fit_mid[0], 4).s, springs, runout);
    } else if (n == 2) {
        fits_text_size(&g->fit[1], text2, sizeof text2);
        comment(g, "fit %s by %s: to %s by %s, the middles of their zones - as much room either way%s%s", text, text2,
                gen_f(g->fit_mid[0], 4).s, gen_f(g->fit_mid[1], 4).s, springs, runout);
    }
}

void gen_fit_record(const gen_state_t *g, gen_feat_t *r)
{
    // Every numeric fit field starts as NaN and the pair text as empty, so a feature without a fit
    // reports no numbers; runout is copied either way.
    r->fit_nominal = r->fit_lower = r->fit_upper = r->fit_mid = NAN;
    r->fit2_nominal = r->fit2_lower = r->fit2_upper = r->fit2_mid = NAN;
    r->runout = g->runout;
    r->defl = NAN;
    r->fit_pair[0] = 0;
    if (!g->has_fit) return;
    const fits_t &a = g->fit[0];
    // An empty class text is recorded as "given".
    insp_copy(r->fit_class, sizeof r->fit_class, a.class_text[0] ? a.class_text : "given");
    r->fit_hole = a.hole;
    r->fit_grade = a.grade;
    r->fit_nominal = a.nominal, r->fit_lower = a.lower, r->fit_upper = a.upper, r->fit_mid = g->fit_mid[0];
    char text[64];
    if (g->fit_axes[0] == 'd') fits_text(&a, text, sizeof text);
    else fits_text_size(&a, text, sizeof text);
    insp_copy(r->fit_text, sizeof r->fit_text, text);
    insp_copy(r->fit_pair, sizeof r->fit_pair, a.label);
    // fit_kind is 'd' or 'w', and 0 for a rectangle's axes.
    r->fit_kind = g->fit_axes[0] == 'd' || g->fit_axes[0] == 'w' ? g->fit_axes[0] : 0;
    // The second axis's numbers are filled only when a rectangle has both axes fitted.
    if (g->has_fit == 2) {
        const fits_t &b = g->fit[1];
        r->fit2_nominal = b.nominal, r->fit2_lower = b.lower, r->fit2_upper = b.upper, r->fit2_mid = g->fit_mid[1];
    }
}
