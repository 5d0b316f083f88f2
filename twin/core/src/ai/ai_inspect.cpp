// inspect_part: the planner turns the job's features into checks and probe cycles; the cycles run
// on the twin as an operator's MDI lines; the controller's reports become measured values, the
// twin's own heights predict the same touches, and the outcome is kept as a record. A plan moves
// nothing; batches too long for one call are joined through their records.
#include "ai/ai_inspect.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ai/ai_helpers.h"
#include "ai/ai_inspect_frame.h"
#include "ai/ai_inspect_record.h"
#include "ai/ai_machines.h"
#include "ai/ai_mdi.h"
#include "ai/ai_mgrid.h"
#include "ai/ai_osrc.h"
#include "ai/ai_probe_ready.h"
#include "ai/ai_runs.h"
#include "ai/ai_tools.h"
#include "ai/ai_twin.h"
#include "cam/cam_job.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "inspect/irep.h"
#include "inspect/probe.h"
#include "prog/progstore.h"
#include "stock/stock.h"

namespace {

// Upper bound on the probe reports kept from the controller's answer after the run; any reports
// past it are dropped before evaluation.
enum { IP_REPORTS = 1024 };

// What one call works with; freed in ip_free.
struct ip_ctx {
    const char *program;       // null with features given
    // A value of 0 or less means the newest stored version when a continued record is compared.
    int version;
    json_node *job;            // the kept job, or null
    // Borrowed, either from the call's arguments or from inside job, so ip_free does not free it.
    json_node *features;
    const char *part;          // the part's name in messages
    // Owns the frame below; frame is only a view into it.
    json_node *state;          // the first state answer
    json_node *frame;
    std::string tool;          // the cutting tool's spec
    inspect_plan_t *plan;
    // A parsed copy of the machine's tool table, owned here and replaced each time ip_tools makes
    // one.
    json_node *tools_copy;
    // Planning options built from the call's only and tol arguments, owned here.
    json_node *opts;
};

// Frees only what the context owns; program, features, part and frame point into the arguments,
// the job or the state and are released with them.
void ip_free(ip_ctx *x)
{
    if (x->plan) {
        inspect_free(x->plan);
        free(x->plan);
    }
    json_free(x->job);
    json_free(x->state);
    json_free(x->tools_copy);
    json_free(x->opts);
}

// With no machine on the call, a null twin is asked, so the answer then depends on
// ai_twin_is_window alone.
bool ip_window(const ai_call *c) { return ai_twin_is_window(c->machine ? c->machine->twin : nullptr); }

// Reads one element of a numeric array by the path "key.axis", for example "ctl.wcs_off.2" for Z,
// giving 0 when it is absent.
double ip_axis(json_node *j, const char *key, int axis)
{
    char path[48];
    snprintf(path, sizeof path, "%s.%d", key, axis);
    return jnum(j, path, 0);
}

// Serialises a node back to JSON text, empty for null; the callers use it both to compare two
// nodes by their text and to make a deep copy through a parse.
std::string ip_text(json_node *n)
{
    if (!n) return std::string();
    jb_buf b = {};
    jb_json(&b, n);
    std::string s = b.text ? b.text : "";
    jb_free(&b);
    return s;
}

// The tool table for planning: the job's, else the machine's.
json_node *ip_tools(ip_ctx *x, json_node *frame)
{
    // The job's own table is borrowed from x->job and needs no copy.
    json_node *t = json_get(x->job, "tools");
    if (t) return t;
    // The machine's table is copied by a text round-trip into x->tools_copy, so the table returned
    // is owned by the context rather than by the frame passed in.
    json_node *m = json_path(frame, "job.tools");
    if (!m) return nullptr;
    json_free(x->tools_copy);
    std::string text = ip_text(m);
    x->tools_copy = json_parse(text.c_str(), nullptr, 0);
    return x->tools_copy;
}

// Plans into x->plan (its frame already set); the G-code of all cycles into prog when given.
bool ip_plan_into(ai_call *c, ip_ctx *x, inspect_plan_t *plan, json_node *frame, json_node *opts, jb_buf *prog,
                  char *msg, size_t size)
{
    // Sets the cutter's diameter and V angle from the job's tool spec before planning, since the
    // planner reads them from the plan.
    plan_cutter(plan, x->tool.c_str());
    // The tool table is attached only while inspect_plan runs and is detached at once, so the plan
    // keeps no pointer to a table the context later frees.
    plan->tools = ip_tools(x, frame);
    bool ok = inspect_plan(plan, x->features, opts, msg, size) != 0;
    plan->tools = nullptr;
    jb_buf scratch = {};
    // With no prog buffer the G-code goes to a scratch buffer that is thrown away, so a plan-only
    // call still goes through inspect_cycles and fails the same way a run would.
    if (ok) ok = inspect_cycles(plan, prog ? prog : &scratch, nullptr, 0, msg, size) != 0;
    jb_free(&scratch);
    (void)c;
    return ok;
}

// Fills one estimate in seconds per planned cycle, indexed like plan->cycles so inspect_batches
// can read it directly; a cycle whose job text does not read counts 0 seconds and no touches.
void ip_cycle_costs(const inspect_plan_t *plan, std::vector<double> *seconds, int *touches)
{
    *touches = 0;
    seconds->assign((size_t)plan->n_cycles, 0);
    for (int k = 0; k < plan->n_cycles; k++) {
        json_node *j = plan->cycles[k] ? json_parse(plan->cycles[k], nullptr, 0) : nullptr;
        probe_job_t job = {};
        char msg[300];
        if (j && probe_job_read(j, &job, msg, sizeof msg)) {
            (*seconds)[(size_t)k] = probe_seconds(&job, 1500);
            *touches += job.n_touches;
        }
        json_free(j);
    }
}

double ip_sum(const std::vector<double> &v)
{
    double s = 0;
    for (double d : v) s += d;
    return s;
}

// Asks state and summary again and builds the frame; false with the call failed.
bool ip_frame(ai_call *c, inspect_plan_t *plan, const stock_tool_t *probe, json_node **state_out)
{
    // Fresh state and summary answers are asked for each time; the summary is asked only when the
    // state answered.
    json_node *s = rq(c, "{\"cmd\":\"state\"}", 60);
    json_node *m = s ? rq(c, "{\"cmd\":\"summary\"}", 60) : nullptr;
    char msg[700] = "";
    // inspect_frame fills msg on its own refusals; when the failure was an unanswered request, msg
    // stays empty and the twin's error is reported instead.
    bool ok = s && m && inspect_frame(c, json_get(s, "frame"), json_get(m, "summary"), plan, probe, msg, sizeof msg);
    json_free(m);
    if (!ok) {
        json_free(s);
        return fail(c, "%s", msg[0] ? msg : c->twin_error);
    }
    *state_out = s;
    return true;
}

// ---- plan mode ---------------------------------------------------------------------------------

int ip_plan_mode(ai_call *c, ip_ctx *x)
{
    // The probe is chosen in order: the spindle's tool when it parses as a probe, else the
    // lowest-numbered probe in the tool table, else a standard spec; with is the phrase saying
    // which one was used.
    stock_tool_t probe = {};
    char why[200], with[200];
    const char *spindle = jstr(x->frame, "tool_spec", "");
    bool found = *spindle && stock_parse_tool(spindle, &probe, why, sizeof why) && probe.kind == TOOL_PROBE;
    if (found) snprintf(with, sizeof with, "%s (in the spindle)", probe.spec);
    json_node *tt = json_path(x->frame, "job.tools");
    int best = 0;
    for (size_t i = 0; !found && tt && tt->kind == JSON_OBJECT && i < tt->count; i++) {
        // Table keys that atoi reads as 0 or less are skipped; with probes under "7" and "3", the
        // loop ends with best 3 whatever the keys' order.
        int no = atoi(tt->keys[i]);
        stock_tool_t t = {};
        if (no > 0 && (!best || no < best) && stock_parse_tool(json_str(tt->items[i], ""), &t, why, sizeof why) &&
            t.kind == TOOL_PROBE) {
            best = no;
            probe = t;
        }
    }
    if (!found && best) {
        found = true;
        snprintf(with, sizeof with, "%s (the tool table's T%d)", probe.spec, best);
    }
    if (!found) {
        stock_parse_tool("probe 2 L30", &probe, why, sizeof why);
        snprintf(with, sizeof with, "%s (the KR-5's standard probe: none in the spindle or the tool table)", probe.spec);
    }
    x->plan = (inspect_plan_t *)calloc(1, sizeof(inspect_plan_t));
    // start becomes a second plan with the same frame, used only to tell form touches from the
    // others when the tolerance class has a second letter.
    inspect_plan_t *start = (inspect_plan_t *)calloc(1, sizeof(inspect_plan_t));
    if (!x->plan || !start) {
        free(start);
        return fail(c, "inspect_part: out of memory");
    }
    json_node *state = nullptr;
    if (!ip_frame(c, x->plan, &probe, &state)) {
        free(start);
        return 0;
    }
    json_node *frame = json_get(state, "frame");
    double zero[3];
    // The work zero is the work offset plus G92 on each axis, echoed as zero_mpos.
    for (int i = 0; i < 3; i++) zero[i] = ip_axis(frame, "ctl.wcs_off", i) + ip_axis(frame, "ctl.g92", i);
    *start = *x->plan;
    x->opts = inspect_opts(c, false);
    char msg[700];
    if (!ip_plan_into(c, x, x->plan, frame, x->opts, nullptr, msg, sizeof msg)) {
        json_free(state);
        free(start);
        return fail(c, "%s", msg);
    }
    double *pts = nullptr, *base = nullptr;
    int n = plan_points(x->plan, &pts), nb = 0;
    const inspect_plan_t *plan = x->plan;
    // The base plan is made with the class cut to its first letter; when it fails, nb stays 0 and
    // every point is then marked as a form point.
    if (plan->class2) {
        json_node *o = inspect_opts(c, true);
        if (ip_plan_into(c, x, start, frame, o, nullptr, msg, sizeof msg)) nb = plan_points(start, &base);
        json_free(o);
    }
    inspect_free(start);
    free(start);
    std::vector<double> secs;
    int touches = 0;
    ip_cycle_costs(plan, &secs, &touches);
    form_cost_t fc = {};
    bool form = inspect_form_cost(c, x->features, x->tool.c_str(), &probe, &fc);
    jb_buf *o = &c->out;
    jb_puts(o, "{\"plan\":{\"features\":[");
    int measured = 0;
    for (int i = 0; i < plan->n_items; i++) {
        const inspect_item_t *it = &plan->items[i];
        // An item counts as measured when it has no skip reason; its checks are listed only in
        // that case.
        measured += !it->why[0];
        jb_putf(o, "%s{\"feature\":%d,\"hole\":%d,\"op\":", i ? "," : "", it->feature, it->hole);
        jb_str(o, it->op);
        jb_puts(o, ",\"what\":");
        jb_str(o, it->what);
        jb_puts(o, ",\"checks\":[");
        for (int k = 0; !it->why[0] && k < it->n_checks; k++) {
            if (k) jb_puts(o, ",");
            jb_str(o, it->checks[k].name);
        }
        jb_puts(o, "],\"skip\":");
        jb_str(o, it->why);
        jb_puts(o, "}");
    }
    double seconds = ip_sum(secs);
    // Class letters as text, with f standing in when the plan has no first letter; for example
    // class1 m and class2 K give "mK".
    char cls[3] = {plan->class1 ? plan->class1 : 'f', plan->class2, 0};
    jb_putf(o, "],\"cycles\":%d,\"touches\":%d,\"seconds\":%.0f,\"form_touches\":%d,\"form_seconds\":%.0f,\"tol_class\":",
            plan->n_cycles, touches, seconds, form ? fc.touches : 0, form ? fc.form_seconds : 0.0);
    jb_str(o, cls);
    // Adding 0.0 turns a negative zero into 0, so -0.000 is never printed.
    jb_putf(o, ",\"zero_mpos\":[%.3f,%.3f,%.3f],\"reference\":", zero[0] + 0.0, zero[1] + 0.0, zero[2] + 0.0);
    jb_str(o, plan->reference);
    jb_puts(o, ",\"planned_with\":");
    jb_str(o, with);
    jb_puts(o, ",\"points\":[");
    // Each base point can match only one full-plan point, so touches repeated beyond the base's
    // count are still reported as form.
    std::vector<bool> used((size_t)nb, false);
    for (int i = 0; i < n; i++) {
        const double *p = pts + i * 6;
        bool is_form = false;
        if (plan->class2) {
            is_form = true;
            for (int k = 0; k < nb && is_form; k++) {
                const double *q = base + k * 6;
                bool same = !used[(size_t)k];
                // A point matches when every coordinate is within 1e-4 and every direction
                // component within 1e-6.
                for (int a = 0; a < 3 && same; a++) same = fabs(p[a] - q[a]) < 1e-4 && fabs(p[3 + a] - q[3 + a]) < 1e-6;
                if (same) {
                    used[(size_t)k] = true;
                    is_form = false;
                }
            }
        }
        jb_putf(o, "%s{\"at\":[%.3f,%.3f,%.3f],\"dir\":[%.6f,%.6f,%.6f],\"form\":%s}", i ? "," : "", p[0] + 0.0,
                p[1] + 0.0, p[2] + 0.0, p[3] + 0.0, p[4] + 0.0, p[5] + 0.0, is_form ? "true" : "false");
    }
    jb_puts(o, "]}}");
    free(pts);
    free(base);
    json_free(state);
    std::string ref = plan->reference[0] ? std::string("; the reference: ") + plan->reference : "";
    say(c, "Inspection planned on %s for %s with %s, nothing moved: %d of %d feature(s) measured, %d touches in about "
        "%.0f s%s%s.", who(c), x->part, with, measured, plan->n_items, touches, seconds,
        form ? " - ISO 2768-2's form checks among them" : "", ref.c_str());
    return 1;
}

// ---- continue --------------------------------------------------------------------------------

struct ip_cont {
    // Owned; ip_run_mode's guard frees it on every return.
    json_node *record;
    // The name of the record as irep_record_load resolved it, used in messages and in the batch
    // list.
    char name[200];
};

// The reason the record cannot be continued, or empty.
std::string ip_differs(ai_call *c, ip_ctx *x, json_node *record)
{
    char why[400];
    json_node *prog = json_get(record, "program");
    bool has = prog && prog->kind == JSON_OBJECT;
    if (x->program) {
        // A version of 0 or less compares against the program's newest stored version.
        int asked = x->version > 0 ? x->version : progstore_last(x->program);
        if (!has) {
            snprintf(why, sizeof why, "the features given, not the program %.150s", x->program);
            return why;
        }
        const char *name = jstr(prog, "name", "");
        int v = (int)jnum(prog, "version", 0);
        // The record must hold the same program name and the same version; for example, a record
        // of v3 does not continue an inspection of v4.
        if (strcmp(name, x->program) || v != asked) {
            snprintf(why, sizeof why, "another program (%.150s v%d, not %.150s v%d)", name, v, x->program, asked);
            return why;
        }
    } else {
        if (has) {
            snprintf(why, sizeof why, "a program's (%.150s v%d), not the features given", jstr(prog, "name", ""),
                     (int)jnum(prog, "version", 0));
            return why;
        }
        // Features are compared by their serialised text, so they must match exactly, in the same
        // order and with the same keys.
        if (ip_text(x->features) != ip_text(json_path(record, "job.features"))) return "other features";
    }
    // Both set-up specs must be present and identical as text.
    json_node *mine = json_path(x->frame, "setup.spec"), *theirs = json_get(record, "setup");
    if (!mine || !theirs || ip_text(mine) != ip_text(theirs)) return "another set-up";
    json_node *wo = json_get(record, "work_offset");
    for (int i = 0; i < 3; i++) {
        json_node *v = json_at(wo, (size_t)i);
        double now = ip_axis(x->frame, "ctl.wcs_off", i) + ip_axis(x->frame, "ctl.g92", i);
        // Each axis must be within 0.001 mm of the current work offset plus G92; a missing,
        // non-numeric or non-finite value fails, and the negated comparison also rejects NaN.
        if (!v || v->kind != JSON_NUMBER || !std::isfinite(v->number) || !(fabs(v->number - now) <= 0.001 + 1e-12))
            return "another work offset (the part set up again?)";
    }
    (void)c;
    return std::string();
}

bool ip_continue(ai_call *c, ip_ctx *x, ip_cont *k)
{
    // Without a continue argument nothing is loaded and k->record stays null.
    json_node *arg = json_get(c->args, "continue");
    if (!arg) return true;
    size_t len = 0;
    char path[1100], err[400];
    // The argument's text is passed to irep_record_load as it stands; t_inspect_part has already
    // refused an empty or non-string value.
    char *text = irep_record_load(json_str(arg, ""), &len, path, sizeof path, k->name, sizeof k->name, err, sizeof err);
    if (!text) return fail(c, "continue: %s", err);
    char perr[200] = "";
    k->record = json_parse(text, perr, sizeof perr);
    free(text);
    if (!k->record) return fail(c, "continue: %s", perr[0] ? perr : "the record does not read");
    // Only a record whose record field is "inspection" can be continued.
    if (strcmp(jstr(k->record, "record", ""), "inspection")) return fail(c, "continue: that record is not an inspection's");
    std::string why = ip_differs(c, x, k->record);
    if (!why.empty())
        return fail(c, "continue: %s differs - %s: a batch goes on from an inspection of the same program, set-up and work "
                    "offset (the one before it); without continue this one is recorded alone", k->name, why.c_str());
    return true;
}

// ---- the run -------------------------------------------------------------------------------------

std::vector<std::string> ip_lines(const char *text)
{
    // Splits the G-code into MDI lines, dropping a trailing CR, empty lines and whole lines that
    // begin with a parenthesised comment; for example "G0 X1\r\n(probe)\n\nG38.2 Z-5" gives two
    // lines.
    std::vector<std::string> out;
    for (const char *p = text ? text : ""; *p;) {
        const char *e = strchr(p, '\n');
        size_t n = e ? (size_t)(e - p) : strlen(p);
        if (n && p[n - 1] == '\r') n--;
        if (n && p[0] != '(') out.emplace_back(p, n);
        p += e ? (size_t)(e - p) + 1 : strlen(p);
    }
    return out;
}

// The twin resolution of each check from the refined regions at its points.
void ip_region_res(ai_call *c, inspect_plan_t *plan)
{
    // Asks the twin for its refined regions; the loop below only runs when the answer holds a
    // regions array.
    json_node *a = rq(c, "{\"cmd\":\"refine\"}", 30);
    json_node *regions = json_get(a, "regions");
    // The search margin is half the ball's diameter, at most 1 mm.
    double margin = fmin(plan->ball_d / 2, 1);
    for (int f = 0; regions && regions->kind == JSON_ARRAY && f < plan->n_items; f++) {
        inspect_item_t *it = &plan->items[f];
        for (int k = 0; k < it->n_checks; k++) {
            double pts[8][2], worst = 0;
            // Each check's fit points are read into pts, at most eight of them.
            int n = fit_check_points(plan, it, &it->checks[k], pts);
            bool all = n > 0;
            for (int p = 0; p < n && all; p++) {
                double r = region_res_at(regions, pts[p][0], pts[p][1], margin, nullptr);
                all = std::isfinite(r);
                if (all) worst = fmax(worst, r);
            }
            // A check takes the coarsest resolution found at its points only when every point had
            // a finite value and the coarsest is positive; otherwise it keeps whatever twin_cell
            // it had before.
            if (all && worst > 0) it->checks[k].twin_cell = worst;
        }
    }
    json_free(a);
}

void ip_sentence(ai_call *c, json_node *res, int batches, const char *continued, const char *stopped,
                 const char *record, const char *record_err)
{
    char batch[400] = "";
    // The batch note appears only from the second batch on, when the counts and the record cover
    // the whole chain.
    if (batches >= 2)
        snprintf(batch, sizeof batch, " (batch %d, going on from %s - these counts and the record are all %d batches')",
                 batches, continued, batches);
    json_node *s = json_get(res, "summary");
    char fnm[120] = "";
    int f_not = (int)jnum(s, "features_not_measured", 0);
    if (f_not > 0) snprintf(fnm, sizeof fnm, "; %d feature(s) not measured at all (why: each one's in features)", f_not);
    std::string outs;
    json_node *fs = json_get(res, "features");
    for (size_t i = 0; fs && fs->kind == JSON_ARRAY && i < fs->count; i++) {
        json_node *f = json_at(fs, i), *cs = json_get(f, "checks");
        for (size_t k = 0; cs && cs->kind == JSON_ARRAY && k < cs->count; k++) {
            json_node *ck = json_at(cs, k);
            if (strcmp(jstr(ck, "verdict", ""), "out")) continue;
            char hole[24] = "", one[300];
            int h = (int)jnum(f, "hole", 0);
            if (h > 0) snprintf(hole, sizeof hole, " hole %d", h);
            snprintf(one, sizeof one, " Feature %d%s %s: %.4f (nominal %g +/- %g).", (int)jnum(f, "feature", 0), hole,
                     jstr(ck, "name", ""), jnum(ck, "measured", NAN), jnum(ck, "nominal", NAN), jnum(ck, "tol", NAN));
            // Listing stops for a feature once the next check would take the list past 479
            // characters; later features can still add shorter entries.
            if (outs.size() + strlen(one) > 479) break;
            outs += one;
        }
    }
    std::string stop = stopped ? std::string(" Stopped: ") + stopped : "";
    char tail[700];
    if (record)
        snprintf(tail, sizeof tail, " Recorded as %s (SHA-256 in the audit log): inspect_report {inspection: \"%s\"} "
                 "writes its CSV and PDF.", record, record);
    else
        snprintf(tail, sizeof tail, " Not recorded: %s.", record_err);
    say(c, "Inspected on %s%s: %d check(s) - %d within tolerance, %d out, %d not measured%s.%s%s%s %s.%s", who(c), batch,
        (int)jnum(s, "checks", 0), (int)jnum(s, "ok", 0), (int)jnum(s, "out", 0), (int)jnum(s, "not_measured", 0), fnm,
        outs.c_str(), stop.c_str(), "", jstr(res, "reference.how", ""), tail);
}

int ip_run_mode(ai_call *c, ip_ctx *x)
{
    // k is filled by ip_continue; the guard frees its record on every exit, a refused continue
    // included.
    ip_cont k = {};
    // Freed however the call ends, a refused continue too.
    struct guard {
        ip_cont *k;
        ~guard() { json_free(k->record); }
    } g{&k};
    if (!ip_continue(c, x, &k)) return 0;
    char why[700];
    stock_tool_t spindle = {};
    // A true return from probe_ready means the probe is not ready and why holds the reason;
    // spindle is filled with the spindle's probe.
    if (probe_ready(x->frame, false, &spindle, why, sizeof why)) return fail(c, "%s", why);
    form_cost_t fc = {};
    bool form = inspect_form_cost(c, x->features, x->tool.c_str(), &spindle, &fc);
    // The form-check wording, with its touch and time counts, is used only when the class has a
    // second letter and the cost could be worked out.
    bool yes = form ? confirm(c, "probe", i18n_mark("ai", "Inspect the part of %s with the touch probe: it touches each "
                                                          "feature to measure it - the form checks of ISO 2768-2 add %d "
                                                          "touches, about %.0f s of %.0f s (fewer features: only)"),
                              x->part, fc.touches, fc.form_seconds, fc.all_seconds)
                    : confirm(c, "probe", i18n_mark("ai", "Inspect the part of %s with the touch probe: it touches each "
                                                          "feature to measure it"), x->part);
    if (!yes) return 0;
    if (!ready_did(c, nullptr)) return 0;
    x->plan = (inspect_plan_t *)calloc(1, sizeof(inspect_plan_t));
    if (!x->plan) return fail(c, "inspect_part: out of memory");
    inspect_plan_t *plan = x->plan;
    json_node *state = nullptr;
    // No probe is passed, so inspect_frame checks the spindle's probe itself before building the
    // frame.
    if (!ip_frame(c, plan, nullptr, &state)) return 0;
    json_node *frame = json_get(state, "frame");
    inspect_record_in in = {};
    // The record's inputs are copied or kept in locals that live to the end of the call, because
    // the state that holds the frame is freed right after planning.
    snprintf(in.probe_spec, sizeof in.probe_spec, "%s", jstr(frame, "tool_spec", ""));
    std::string setup = ip_text(json_path(frame, "setup.spec")), feats = ip_text(x->features);
    std::string tol = ip_text(json_get(c->args, "tol"));
    in.setup = setup.empty() ? nullptr : setup.c_str();
    in.features = feats.c_str();
    in.tol = tol.empty() ? nullptr : tol.c_str();
    for (int i = 0; i < 3; i++) in.work_offset[i] = ip_axis(frame, "ctl.wcs_off", i) + ip_axis(frame, "ctl.g92", i);
    snprintf(in.tool, sizeof in.tool, "%s", x->tool.c_str());
    x->opts = inspect_opts(c, false);
    jb_buf prog = {};
    char msg[700];
    // This time the cycles' G-code is kept in prog, to be sent line by line.
    bool planned = ip_plan_into(c, x, plan, frame, x->opts, &prog, msg, sizeof msg);
    json_free(state);
    if (!planned) {
        jb_free(&prog);
        return fail(c, "%s", msg);
    }
    // With a form class, lobing comes from the machine's calibration when the compensation object
    // does not already carry it.
    if (plan->class2) {
        json_node *comp = json_parse(plan->probe_json, nullptr, 0);
        if (!json_get(comp, "lobing")) {
            json_node *cal = rq(c, "{\"cmd\":\"probe_cal\"}", 30);
            plan->lobing = jnum(cal, "probe_model.lobing_xy", 0);
            json_free(cal);
        }
        json_free(comp);
    }
    std::vector<double> secs;
    int touches = 0;
    ip_cycle_costs(plan, &secs, &touches);
    std::vector<std::string> lines = ip_lines(prog.text);
    jb_free(&prog);
    double total = ip_sum(secs);
    bool window = ip_window(c);
    if (window) {
        double pace = window_pace(c), wait = probe_wait(c);
        // In a window, the run must fit the probe wait less 8 s at the window's pace; for example,
        // 300 s of cycles at pace 1 with a 120 s wait exceeds 112, so the call ends with a
        // proposal of batches of at most 112 s each.
        if (total / pace > wait - 8) {
            char batches[600];
            inspect_batches(plan, secs.data(), batches, sizeof batches, (wait - 8) * pace);
            return too_long(c, true, batches, total);
        }
    }
    note(c, i18n_mark("ai", "inspecting the part: %d probe cycle(s)"), plan->n_cycles);
    // The deadline falls 3 s before the wait runs out; outside a window there is none.
    double deadline = window ? plat_now() + probe_wait(c) - 3 : INFINITY;
    const char *ident = "$I";
    jb_buf fates = {};
    mdi_send sent = {};
    mdi_lines(c, &ident, 1, &fates, &sent, 10, deadline);
    jb_free(&fates);
    json_node *t = rq(c, "{\"cmd\":\"take\"}", 60);
    json_node *tl = json_get(t, "lines");
    for (size_t i = 0; tl && tl->kind == JSON_ARRAY && i < tl->count; i++) {
        const char *l = json_str(json_at(tl, i), "");
        // Only the [VER: and [FIRMWARE: lines are kept, joined by spaces, stopping before the
        // joined text would pass 299 characters.
        if (strncmp(l, "[VER:", 5) && strncmp(l, "[FIRMWARE:", 10)) continue;
        size_t have = strlen(in.controller), need = strlen(l) + (have ? 1 : 0);
        if (have + need > 299) break;
        if (have) strcat(in.controller, " ");
        strcat(in.controller, l);
    }
    json_free(t);
    std::vector<const char *> texts;
    for (const std::string &l : lines) texts.push_back(l.c_str());
    mdi_lines(c, texts.data(), (int)texts.size(), &fates, &sent, 120, deadline);
    jb_free(&fates);
    // Without a deadline, idle is waited for up to 60 s; otherwise for the time left, clamped to
    // between 0.5 and 60 s.
    double left = std::isfinite(deadline) ? deadline - plat_now() : 60;
    until(c, "idle", 120, fmin(fmax(left, 0.5), 60));
    scan_lists scan = {};
    std::vector<probe_prb_t> reports;
    t = rq(c, "{\"cmd\":\"take\"}", 60);
    tl = json_get(t, "lines");
    for (size_t i = 0; tl && tl->kind == JSON_ARRAY && i < tl->count; i++) {
        const char *l = json_str(json_at(tl, i), "");
        probe_prb_t p;
        // Every line is scanned for alarms and errors, while only the lines that parse as probe
        // reports are collected, up to IP_REPORTS of them.
        if (reports.size() < IP_REPORTS && probe_prb_parse(l, &p)) reports.push_back(p);
        scan_line(&scan, l, false);
    }
    json_free(t);
    char stop[700] = "";
    // Given the reports and no output buffer, inspect_cycles turns them into measured values; a
    // false return marks the run as stopped, with the reason in stop, and the rest of the report
    // still goes on.
    bool stopped = !inspect_cycles(plan, nullptr, reports.data(), (int)reports.size(), stop, sizeof stop);
    // The twin's grids predict the same touches from its own heights; cell records their
    // resolution.
    mgrid_t *grids = (mgrid_t *)calloc(1, sizeof(mgrid_t));
    double cell = 0;
    if (grids) {
        mgrid_free(grids);
        mgrid_of(c, plan, grids);
        mgrid_fine_of(c, plan, grids);
        inspect_predict_fine(plan, mgrid_top, mgrid_cell, grids, grids->cell);
        cell = grids->cell;
        mgrid_free(grids);
        free(grids);
    }
    // When no grid gave a cell, 0.05 mm is used as the twin's resolution; ip_region_res can then
    // set a finer or coarser value per check.
    plan->twin_cell = cell > 0 ? cell : 0.05;
    ip_region_res(c, plan);
    jb_buf rb = {};
    inspect_report(plan, &rb);
    std::string result = rb.text ? rb.text : "";
    jb_free(&rb);
    int batch_count = 0;
    std::string batch_text;
    if (k.record) {
        json_node *now = json_parse(result.c_str(), nullptr, 0);
        // A continued record's result is merged with this batch's; when the merge does not parse
        // back, the batch is recorded alone with its own result.
        char *merged = inspect_merge(json_get(k.record, "result"), now);
        json_node *mj = merged ? json_parse(merged, nullptr, 0) : nullptr;
        json_free(now);
        if (mj) {
            result = merged;
            json_node *earlier = json_get(k.record, "batches");
            jb_buf bt = {};
            jb_puts(&bt, "{\"continues\":");
            jb_str(&bt, k.name);
            jb_puts(&bt, ",\"batches\":[");
            size_t n = earlier && earlier->kind == JSON_ARRAY ? earlier->count : 0;
            for (size_t i = 0; i < n; i++) {
                jb_json(&bt, json_at(earlier, i));
                jb_puts(&bt, ",");
            }
            jb_str(&bt, k.name);
            jb_puts(&bt, "]}");
            batch_text = bt.text ? bt.text : "";
            jb_free(&bt);
            // The count covers the earlier batches, the continued record and this run; for
            // example, continuing a record made alone gives the list [name] and 2 batches.
            batch_count = (int)n + 2;
        }
        json_free(mj);
        free(merged);
    }
    json_node *res = json_parse(result.c_str(), nullptr, 0);
    char name[200] = "", file[1100] = "", sha[65] = "", rerr[400] = "";
    bool recorded = false;
    if (res)
        recorded = inspect_record(c, plan, res, result.c_str(), &in, x->program, cell, x->version,
                                  batch_text.empty() ? nullptr : batch_text.c_str(), name, file, sha, rerr);
    else
        snprintf(rerr, sizeof rerr, "the result could not be read back");
    jb_buf *o = &c->out;
    // The report's closing brace is dropped so that the run's own fields can be added to the same
    // object; an unreadable result starts a fresh object instead.
    if (res && result.size() > 2 && result.back() == '}') {
        jb_put(o, result.data(), result.size() - 1);
        jb_puts(o, ",");
    } else {
        jb_puts(o, "{");
    }
    jb_putf(o, "\"program_lines\":%d,\"cycles\":%d,\"reports\":%d,\"twin_cell_mm\":%g", (int)lines.size(), plan->n_cycles,
            (int)reports.size(), cell);
    if (form)
        jb_putf(o, ",\"form_cost\":{\"touches\":%d,\"seconds\":%.0f,\"all_seconds\":%.0f}", fc.touches, fc.form_seconds,
                fc.all_seconds);
    // As written, six decimals a number.
    json_node *comp = json_parse(plan->probe_json, nullptr, 0);
    if (comp) {
        jb_puts(o, ",\"comp\":");
        jb_puts(o, plan->probe_json);
        json_free(comp);
    }
    if (batch_count >= 2) {
        jb_puts(o, ",\"batch\":{\"continues\":");
        jb_str(o, k.name);
        jb_putf(o, ",\"batches\":%d}", batch_count);
    }
    if (recorded) {
        jb_puts(o, ",\"inspection\":");
        jb_str(o, name);
        jb_puts(o, ",\"record\":");
        jb_str(o, file);
        jb_puts(o, ",\"sha256\":");
        jb_str(o, sha);
    } else {
        jb_puts(o, ",\"record_error\":");
        jb_str(o, rerr);
    }
    if (stopped) {
        jb_puts(o, ",\"error\":");
        jb_str(o, stop);
    }
    if (scan.alarm_count) jb_putf(o, ",\"alarms\":[%s]", scan.alarms.text ? scan.alarms.text : "");
    jb_puts(o, "}");
    ip_sentence(c, res, batch_count, k.name, stopped ? stop : nullptr, recorded ? name : nullptr, rerr);
    // A stopped run still returns its report and record but is marked as an error.
    if (stopped) c->is_error = 1;
    json_free(res);
    jb_free(&scan.alarms);
    jb_free(&scan.errors);
    jb_free(&scan.messages);
    return 1;
}

}   // namespace

int t_inspect_part(ai_call *c)
{
    ip_ctx x = {};
    // The guard frees the context however the call ends.
    struct guard {
        ip_ctx *x;
        ~guard() { ip_free(x); }
    } g{&x};
    json_node *prog = c->args ? json_get(c->args, "program") : nullptr;
    // Only a non-empty string counts as a program name.
    x.program = prog && prog->kind == JSON_STRING && prog->text[0] ? prog->text : nullptr;
    double v = arg_num(c->args, "version", 0);
    // A non-finite version, or one of magnitude 1e6 or more, becomes 0, the newest version.
    x.version = std::isfinite(v) && fabs(v) < 1e6 ? (int)v : 0;
    x.features = c->args ? json_get(c->args, "features") : nullptr;
    // Features given in the call win; the job is loaded only when they are missing.
    if (x.program && !x.features) {
        char err[400] = "";
        cam_job_meta_t meta = {};
        x.job = cam_job_load(x.program, x.version, &meta, err, sizeof err);
        if (!x.job)
            return fail(c, "program %s: no job kept with it (%s) - program_generate keeps one; or give features", x.program,
                        err);
        // A job made of several set-ups is refused, because only the features of the set-up on the
        // table can be inspected.
        if (json_get(x.job, "setups"))
            return fail(c, "program %s: a job in setups - give the features of the setup on the table (features: [...])",
                        x.program);
        x.features = json_get(x.job, "features");
    }
    if (!x.features || x.features->kind != JSON_ARRAY)
        return fail(c, "inspect_part wants program (the name of a program program_generate made: the features of its "
                       "job) or features (as program_generate takes them)");
    json_node *tool = c->args ? json_get(c->args, "tool") : nullptr;
    // A tool given as a string wins; otherwise it is the job's tool, or empty with no job.
    x.tool = tool && tool->kind == JSON_STRING ? tool->text : jstr(x.job, "tool", "");
    // Anything but a name would quietly go on from the newest record.
    json_node *cont = c->args ? json_get(c->args, "continue") : nullptr;
    if (cont && (cont->kind != JSON_STRING || !cont->text[0]))
        return fail(c, "continue: \"last\", or the name of the inspection record it goes on from");
    if (!use_twin(c, true) || shadow_refuses(c, false)) return 0;
    x.state = rq(c, "{\"cmd\":\"state\"}", 60);
    x.frame = json_get(x.state, "frame");
    if (x.frame) note_status(c, x.frame);
    x.part = x.program ? x.program : "the features given";
    // Without a frame, only a continued run goes on, into run mode.
    if (!x.frame && !cont) return fail(c, "%s", c->twin_error);
    // A plan needs the frame and moves nothing; without plan: true the part is probed.
    if (x.frame && arg_bool(c->args, "plan", false)) return ip_plan_mode(c, &x);
    return ip_run_mode(c, &x);
}
