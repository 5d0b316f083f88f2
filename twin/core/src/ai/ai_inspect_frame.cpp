// The inspection's frame and bookkeeping around the planner: the twin's state turned into the
// plan's machine frame, the options from the call, the touch points, the form checks' share,
// batches that fit a call's wait, and the merge of a batch into the inspection it continues.
#include "ai/ai_inspect_frame.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ai/ai_helpers.h"
#include "ai/ai_mgrid.h"
#include "ai/ai_probe_ready.h"
#include "ai/ai_tools.h"
#include "inspect/probe.h"
#include "stock/stock.h"

namespace {

// Same path reading as in the inspection's entry point, with a caller's default; the envelope uses
// plus and minus infinity as its defaults.
double fr_axis(const json_node *j, const char *key, int axis, double def)
{
    char path[48];
    snprintf(path, sizeof path, "%s.%d", key, axis);
    return jnum(j, path, def);
}

void fr_say(char *msg, size_t size, const char *text) { snprintf(msg, size, "%s", text); }

// The compensation object: the call's probe argument, else the machine's calibration.
bool fr_comp(ai_call *c, inspect_plan_t *plan, char *msg, size_t size)
{
    // Builds the compensation as JSON text that starts with the ball's diameter; a probe object
    // given in the call replaces the calibration entirely.
    jb_buf b = {};
    jb_putf(&b, "{\"d\":%.6f", plan->ball_d);
    json_node *given = c && c->args ? json_get(c->args, "probe") : nullptr;
    if (given && given->kind == JSON_OBJECT) {
        for (const char *key : {"r_eff", "pretravel_xy", "lobing", "phase_deg", "pretravel_z"}) {
            json_node *v = json_get(given, key);
            // Of a given object, only the five known keys with number values are copied; other
            // keys are ignored.
            if (v && v->kind == JSON_NUMBER) jb_putf(&b, ",\"%s\":%.6f", key, v->number);
        }
        jb_puts(&b, ",\"source\":\"given in the call\"");
    } else if (c) {
        probe_comp comp = {};
        char source[300] = "";
        if (probe_cal_get(c, &comp, source, sizeof source, plan->ball_d)) {
            jb_putf(&b, ",\"r_eff\":%.6f,\"lobing\":%.6f,\"phase_deg\":%.6f,\"source\":", comp.r_eff, comp.lobing,
                    comp.phase_deg);
            jb_str(&b, source);
        } else if (source[0]) {
            jb_puts(&b, ",\"source\":");
            jb_str(&b, source);
        }
    }
    jb_puts(&b, "}");
    // The text and its terminator must fit probe_json; otherwise nothing is copied and planning
    // stops with a message.
    bool fits = b.text && b.len < sizeof plan->probe_json;
    if (fits) memcpy(plan->probe_json, b.text, b.len + 1);
    jb_free(&b);
    if (!fits) fr_say(msg, size, "the probe's compensation is too long to pass on");
    return fits;
}

// The cycles that belong to one feature number, with their total seconds, used to pack batches.
struct fr_group {
    int owner;
    double seconds;
};

// Orders features by number, with a missing number counting as 0.
int fr_cmp_feature(json_node *a, json_node *b)
{
    double x = json_num(json_get(a, "feature"), 0), y = json_num(json_get(b, "feature"), 0);
    return x < y ? -1 : x > y ? 1 : 0;
}

}   // namespace

void plan_cutter(inspect_plan_t *plan, const char *tool_spec)
{
    stock_tool_t t = {};
    char why[200];
    bool parsed = tool_spec && *tool_spec && stock_parse_tool(tool_spec, &t, why, sizeof why);
    // An unparsed spec, or one with no positive diameter, plans for a 6 mm cutter.
    plan->job_tool_d = parsed && t.diameter > 0 ? t.diameter : 6;
    // Only a V tool gives a V angle; any other tool leaves it 0.
    plan->job_v_angle = parsed && t.kind == TOOL_V ? t.angle : 0;
}

bool inspect_frame(ai_call *c, json_node *frame, json_node *summary, inspect_plan_t *plan, const stock_tool_t *probe,
                   char *msg, size_t size)
{
    stock_tool_t spindle = {};
    if (!probe) {
        // A true return from probe_ready means no usable probe in the spindle, and msg already
        // holds the reason.
        if (probe_ready(frame, true, &spindle, msg, size)) return false;
        probe = &spindle;
    }
    json_node *block = json_path(summary, "stock.block");
    // The blank counts as set up when either the frame or the summary says so.
    bool on = jflag(frame, "setup.on") || jflag(summary, "setup.on");
    double b[6];
    // stock.block must hold at least six finite numbers, read as X min, X max, Y min, Y max, top
    // and bottom.
    bool read = on && block && block->kind == JSON_ARRAY && block->count >= 6;
    for (size_t i = 0; read && i < 6; i++) {
        json_node *v = json_at(block, i);
        read = v && v->kind == JSON_NUMBER && std::isfinite(v->number);
        if (read) b[i] = v->number;
    }
    if (!read) {
        fr_say(msg, size, "no blank on the table: the part inspected is the machine's workpiece");
        return false;
    }
    double shift = jnum(frame, "tool_offset", 0), stick = jnum(frame, "tool_stickout", 0);
    // A probe that sticks out further than the tool the frame measured raises Z by the difference;
    // for example, 30 mm against 25 mm adds 5 mm.
    if (probe->stick_out > 0 && stick > 0) shift += probe->stick_out - stick;
    double d[3], off[3], g92[3];
    plan->env_on = json_path(frame, "ctl.env_min") != nullptr;
    for (int i = 0; i < 3; i++) {
        // d is the difference between the shown and the machine position on each axis, which takes
        // the blank's corners into machine coordinates.
        d[i] = fr_axis(frame, "pos", i, 0) - fr_axis(frame, "mpos", i, 0);
        off[i] = fr_axis(frame, "ctl.wcs_off", i, 0);
        g92[i] = fr_axis(frame, "ctl.g92", i, 0);
        plan->env_min[i] = fr_axis(frame, "ctl.env_min", i, -INFINITY);
        plan->env_max[i] = fr_axis(frame, "ctl.env_max", i, INFINITY);
    }
    // Only X and Y of the origin are kept; Z is referred to the blank's top instead.
    plan->origin[0] = off[0] + g92[0];
    plan->origin[1] = off[1] + g92[1];
    double x0 = b[0] - d[0], x1 = b[1] - d[0], y0 = b[2] - d[1], y1 = b[3] - d[1];
    double top = b[4] - d[2] + shift, bottom = b[5] - d[2] + shift;
    plan->top_z = top;
    // The top height with the work offset, G92 and tool length offset taken off, in the twin's own
    // Z.
    plan->top_twin = top - off[2] - g92[2] - jnum(frame, "ctl.tlo", 0);
    plan->height = top - bottom;
    plan->blank[0] = x0 - plan->origin[0];
    plan->blank[1] = y0 - plan->origin[1];
    plan->blank[2] = x1 - plan->origin[0];
    plan->blank[3] = y1 - plan->origin[1];
    // Fixture height over the top comes from the frame first, else from the summary, and is never
    // below 0.
    double over = fmax(jnum(frame, "setup.fixture_over_top_mm", jnum(summary, "setup.fixture_over_top_mm", 0)), 0);
    plan->safe_z = fmin(plan->env_max[2] - 0.05, top + over + 5);
    // Safe Z is 5 mm over the top and fixture, capped 0.05 mm under the travel's top, and must
    // leave at least 1 mm; for example, a travel top at 0, top -1.5 and no fixture give a safe Z
    // of -0.05, under the needed -0.5, so planning is refused.
    if (plan->safe_z < top + over + 1) {
        snprintf(msg, size, "no room above the blank for the probe to move across (%.2f mm under the top of the travel): "
                 "a shorter probe, or the blank lower", plan->env_max[2] - top - over);
        return false;
    }
    plan->ball_d = probe->diameter;
    // The stylus length and body diameter come from the probe calibration's geometry, 0 when
    // unknown or when there is no call.
    json_node *cal = c ? rq(c, "{\"cmd\":\"probe_cal\"}", 30) : nullptr;
    plan->stylus = jnum(cal, "probe_geometry.body_from_mm", 0);
    plan->body_d = jnum(cal, "probe_geometry.body_d_mm", 0);
    json_free(cal);
    return fr_comp(c, plan, msg, size);
}

json_node *inspect_opts_of(json_node *only, json_node *tol, bool first_letter)
{
    jb_buf b = {};
    jb_puts(&b, "{");
    if (only) {
        jb_puts(&b, "\"features\":");
        jb_json(&b, only);
    }
    if (tol) {
        jb_puts(&b, only ? ",\"tol\":" : "\"tol\":");
        if (first_letter && tol->kind == JSON_OBJECT) {
            jb_puts(&b, "{");
            for (size_t i = 0; i < tol->count; i++) {
                if (i) jb_puts(&b, ",");
                jb_str(&b, tol->keys[i]);
                jb_puts(&b, ":");
                json_node *v = tol->items[i];
                if (!strcmp(tol->keys[i], "class")) {
                    // With first_letter, the class string is cut to its first letter, and f is
                    // used when it is not a string or is empty; for example, "mK" becomes "m", so
                    // planning leaves out the second letter's checks.
                    char one[2] = {v->kind == JSON_STRING && v->text[0] ? v->text[0] : 'f', 0};
                    jb_str(&b, one);
                } else {
                    jb_json(&b, v);
                }
            }
            jb_puts(&b, "}");
        } else {
            jb_json(&b, tol);
        }
    }
    jb_puts(&b, "}");
    json_node *out = b.text ? json_parse(b.text, nullptr, 0) : nullptr;
    jb_free(&b);
    return out;
}

json_node *inspect_opts(ai_call *c, bool first_letter)
{
    json_node *args = c ? c->args : nullptr;
    return inspect_opts_of(args ? json_get(args, "only") : nullptr, args ? json_get(args, "tol") : nullptr,
                           first_letter);
}

int plan_points(const inspect_plan_t *plan, double **out)
{
    *out = nullptr;
    size_t n = 0, cap = 0;
    double r = plan->ball_d / 2;
    for (int k = 0; k < plan->n_cycles; k++) {
        json_node *j = plan->cycles[k] ? json_parse(plan->cycles[k], nullptr, 0) : nullptr;
        probe_job_t job = {};
        char msg[300];
        bool read = j && probe_job_read(j, &job, msg, sizeof msg);
        json_free(j);
        // Cycles whose job text does not read add no points.
        if (!read) continue;
        for (int t = 0; t < job.n_touches; t++) {
            if (n == cap) {
                size_t grown = cap ? cap * 2 : 64;
                double *p = (double *)realloc(*out, grown * 6 * sizeof(double));
                // The buffer grows by doubling from 64 points; when that fails, the points
                // gathered so far are returned and *out keeps them.
                if (!p) return (int)n;
                *out = p;
                cap = grown;
            }
            const probe_touch_t *p = &job.touches[t];
            // The point lies reach minus search plus the ball radius along the direction from the
            // start, and Z adds the radius, giving the contact point rather than the ball's
            // centre.
            double along = p->reach - job.search + r, *q = *out + n * 6;
            q[0] = p->from[0] + p->dir[0] * along - plan->origin[0];
            q[1] = p->from[1] + p->dir[1] * along - plan->origin[1];
            q[2] = p->from[2] + p->dir[2] * along + r - plan->top_z;
            for (int i = 0; i < 3; i++) q[3 + i] = p->dir[i];
            n++;
        }
    }
    return (int)n;
}

bool inspect_form_cost(ai_call *c, json_node *features, const char *tool_spec, const stock_tool_t *probe,
                       form_cost_t *out)
{
    *out = form_cost_t{};
    json_node *tol = c && c->args ? json_get(c->args, "tol") : nullptr;
    const char *cls = jstr(tol, "class", "");
    // Only a tol object whose class has at least two letters has form checks, so any other input
    // returns false with zero costs.
    if (!tol || tol->kind != JSON_OBJECT || strlen(cls) < 2) return false;
    json_node *s = rq(c, "{\"cmd\":\"state\"}", 60);
    json_node *m = s ? rq(c, "{\"cmd\":\"summary\"}", 60) : nullptr;
    // Both plans come from one allocation; base at full + 1 is a copy taken after the frame and
    // cutter are set, so the two differ only in their options.
    inspect_plan_t *full = (inspect_plan_t *)calloc(2, sizeof(inspect_plan_t));
    char msg[700];
    bool ok = full && s && m &&
              inspect_frame(c, json_get(s, "frame"), json_get(m, "summary"), full, probe, msg, sizeof msg);
    json_free(s);
    json_free(m);
    if (!ok) {
        free(full);
        return false;
    }
    plan_cutter(full, tool_spec);
    inspect_plan_t *base = full + 1;
    *base = *full;
    json_node *only = json_get(c->args, "only");
    json_node *o_full = inspect_opts_of(only, tol, false), *o_base = inspect_opts_of(only, tol, true);
    // The base plan runs only after the full one succeeds; either failure returns false.
    ok = inspect_plan(full, features, o_full, msg, sizeof msg) && inspect_plan(base, features, o_base, msg, sizeof msg);
    double sums[2] = {0, 0};
    for (int p = 0; ok && p < 2; p++) {
        const inspect_plan_t *pl = p ? base : full;
        for (int k = 0; k < pl->n_cycles; k++) {
            json_node *j = json_parse(pl->cycles[k], nullptr, 0);
            probe_job_t job = {};
            if (j && probe_job_read(j, &job, msg, sizeof msg)) sums[p] += probe_seconds(&job, 1500);
            json_free(j);
        }
    }
    if (ok) {
        out->touches = full->form_touches;
        // For example, a full plan of 240 s and a base of 180 s give 60 s of form touches out of
        // 240.
        out->form_seconds = sums[0] - sums[1];
        out->all_seconds = sums[0];
    }
    inspect_free(full);
    inspect_free(base);
    json_free(o_full);
    json_free(o_base);
    free(full);
    return ok;
}

void inspect_batches(const inspect_plan_t *plan, const double *seconds, char *text, size_t size, double budget)
{
    if (!size) return;
    text[0] = 0;
    // At most INSPECT_CYCLES cycles are considered.
    int n = plan->n_cycles < INSPECT_CYCLES ? plan->n_cycles : INSPECT_CYCLES;
    int owner[INSPECT_CYCLES];
    for (int k = 0; k < n; k++) owner[k] = 0;
    // Each cycle belongs to the first feature that lists it; later features that share the cycle
    // do not take it over.
    for (int f = 0; f < plan->n_items; f++) {
        int cyc[9], m = item_cycles(&plan->items[f], cyc);
        for (int i = 0; i < m; i++)
            if (cyc[i] < n && !owner[cyc[i]]) owner[cyc[i]] = plan->items[f].feature;
    }
    // Cycles with no owner right after an owned one go with the feature before, except for the top
    // cycle.
    for (int k = 1; k < n; k++)
        if (!owner[k] && owner[k - 1] && k != plan->top_cycle) owner[k] = owner[k - 1];
    std::vector<fr_group> groups;
    double shared = 0;
    for (int k = 0; k < n; k++) {
        // Cycles owned by no feature are shared, and their time is counted again in each batch.
        double s = seconds && std::isfinite(seconds[k]) ? seconds[k] : 0;
        if (!owner[k]) {
            shared += s;
            continue;
        }
        size_t g = 0;
        while (g < groups.size() && groups[g].owner != owner[k]) g++;
        if (g == groups.size()) {
            // Features past the 96th distinct one are left out of the proposal.
            if (groups.size() >= 96) continue;
            groups.push_back({owner[k], 0});
        }
        groups[g].seconds += s;
    }
    std::string out;
    int batches = 0;
    double sum = 0;
    for (const fr_group &g : groups) {
        if (out.size() > 583) break;
        char piece[32];
        // Packing is greedy in order of first appearance: a group starts a new batch when it would
        // pass the budget, and the new batch's total starts from the shared time. With budget 100,
        // shared 10 and groups 1 at 50 s, 2 at 30 s and 3 at 40 s, this gives "only: [1, 2]; only:
        // [3]".
        if (!batches || sum + g.seconds > budget) {
            snprintf(piece, sizeof piece, "%sonly: [%d", batches ? "]; " : "", g.owner);
            sum = shared + g.seconds;
            batches++;
        } else {
            snprintf(piece, sizeof piece, ", %d", g.owner);
            sum += g.seconds;
        }
        out += piece;
    }
    // One batch needs no splitting, so text is left empty.
    if (batches < 2) return;
    out += "]";
    snprintf(text, size, "%s", out.c_str());
}

char *inspect_merge(json_node *old_result, json_node *new_result)
{
    std::vector<json_node *> merged;
    json_node *of = json_get(old_result, "features"), *nf = json_get(new_result, "features");
    auto list = [](json_node *a) { return a && a->kind == JSON_ARRAY ? a->count : 0; };
    for (size_t i = 0; i < list(of); i++) {
        json_node *f = json_at(of, i);
        double no = json_num(json_get(f, "feature"), NAN);
        bool again = false;
        // An earlier feature is dropped when the new result measured the same number again; a
        // feature with no number compares as NaN, never equal, and is always kept.
        for (size_t k = 0; k < list(nf) && !again; k++) again = json_num(json_get(json_at(nf, k), "feature"), NAN) == no;
        if (!again) merged.push_back(f);
    }
    for (size_t k = 0; k < list(nf); k++) merged.push_back(json_at(nf, k));
    // Stable: a feature moves only past a greater number.
    for (size_t i = 1; i < merged.size(); i++)
        for (size_t j = i; j > 0 && fr_cmp_feature(merged[j - 1], merged[j]) > 0; j--) std::swap(merged[j - 1], merged[j]);
    int checks = 0, ok = 0, out = 0, nm = 0, fnm = 0, nt = 0, nj = 0;
    for (json_node *f : merged) {
        json_node *cs = json_get(f, "checks");
        // A feature without checks adds to features_not_measured only when its verdict says not
        // measured.
        if (!cs) {
            if (!strcmp(json_str(json_get(f, "verdict"), ""), "not measured")) fnm++;
            continue;
        }
        for (size_t i = 0; cs->kind == JSON_ARRAY && i < cs->count; i++) {
            const char *v = json_str(json_get(json_at(cs, i), "verdict"), "");
            checks++;
            ok += !strcmp(v, "ok");
            out += !strcmp(v, "out");
            nm += !strcmp(v, "not measured");
            nt += !strcmp(v, "no tolerance");
            nj += !strcmp(v, "not judged");
        }
    }
    jb_buf b = {};
    jb_puts(&b, "{\"features\":[");
    for (size_t i = 0; i < merged.size(); i++) {
        if (i) jb_puts(&b, ",");
        jb_json(&b, merged[i]);
    }
    jb_putf(&b, "],\"summary\":{\"checks\":%d,\"ok\":%d,\"out\":%d,\"not_measured\":%d", checks, ok, out, nm);
    if (fnm > 0) jb_putf(&b, ",\"features_not_measured\":%d", fnm);
    if (nt > 0) jb_putf(&b, ",\"no_tolerance\":%d", nt);
    if (nj > 0) jb_putf(&b, ",\"not_judged\":%d", nj);
    // The counts are recomputed over the merged features, so these keys are not copied from the
    // new summary; its other keys are carried over as they are.
    static const char *const counted[] = {"checks", "ok", "out", "not_measured", "features_not_measured",
                                          "no_tolerance", "not_judged"};
    json_node *ns = json_get(new_result, "summary");
    for (size_t i = 0; ns && ns->kind == JSON_OBJECT && i < ns->count; i++) {
        bool skip = false;
        for (const char *k : counted) skip |= !strcmp(ns->keys[i], k);
        if (skip) continue;
        jb_puts(&b, ",");
        jb_str(&b, ns->keys[i]);
        jb_puts(&b, ":");
        jb_json(&b, ns->items[i]);
    }
    jb_puts(&b, "}");
    // All other top-level fields come from the new result; none of the old result's are kept.
    for (size_t i = 0; new_result && new_result->kind == JSON_OBJECT && i < new_result->count; i++) {
        if (!strcmp(new_result->keys[i], "features") || !strcmp(new_result->keys[i], "summary")) continue;
        jb_puts(&b, ",");
        jb_str(&b, new_result->keys[i]);
        jb_puts(&b, ":");
        jb_json(&b, new_result->items[i]);
    }
    jb_puts(&b, "}");
    return jb_take(&b);
}
