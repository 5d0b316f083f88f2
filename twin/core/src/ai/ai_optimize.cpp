// program_optimize: the call takes the two hidden copies "~opt-a" and "~opt-b" and hands them to a
// kept run whose worker runs the original on the first, lets the optimiser plan from that run's
// per-line profile, runs the plan on the second (lowering lines over a limit and running it again,
// twice at most), and compares the two runs. The verdict is strict: one heavier cut, one new event
// or a worse part and the faster program is not kept.
#include "ai/ai_optimize.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_osrc.h"
#include "ai/ai_prepare.h"
#include "ai/ai_runs.h"
#include "ai/ai_tools.h"
#include "ai/ai_twin.h"
#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "prog/opt_out.h"
#include "prog/opt_plan.h"
#include "prog/progstore.h"

namespace {

// OPT_GCODE_MAX is the longest program text, in bytes, inlined in the result. OPT_CHANGES_SHOWN is
// the limit handed to opt_result_json.
enum { OPT_GCODE_MAX = 200000, OPT_CHANGES_SHOWN = 60 };

// The run's stage, its progress zeroed.
void op_stage(ai_run *r, const char *text)
{
    // The stage and its progress counters are written under pool.lock, the lock the rest of the
    // run's fields here are written under. The stage text is cut to 119 characters.
    plat_mutex_lock(pool.lock);
    snprintf(r->stage, sizeof r->stage, "%.119s", text);
    r->lines_answered = r->lines = 0;
    r->elapsed_s = 0;
    plat_mutex_unlock(pool.lock);
}

// The worker's calls are hidden, and they carry the run owner's call number. That lets the busy
// checks in op_finish and op_let_go recognise the slots as this run's.
void op_call_init(ai_call *c, const ai_run *r, ai_machine *m)
{
    c->machine = m;
    c->call_no = r->owner;
    c->hidden = 1;
    c->window_ui = r->from_window;
    snprintf(c->client, sizeof c->client, "%s", r->client);
}

// Frees only the buffers and arrays the call collected, not the call itself.
void op_call_free(ai_call *c)
{
    jb_free(&c->out);
    jb_free(&c->image);
    jb_free(&c->issues);
    jb_free(&c->machine_json);
    free(c->shape_points);
    free(c->shape_heights);
}

// The worker's records; everything it frees at the end.
struct op_work_t {
    ai_run *r;
    // a runs on the first twin (the original program) and b on the second (the plan).
    ai_call a, b;
    opt_goals_t goals;
    // adjusted starts as a copy of after and is reworked by osum_by_plan, and the verdict is drawn
    // from it. The result's before and after figures are the raw ones.
    osum_t before, after, adjusted;
    json_node *profile_before, *profile_after;
    opt_travel_t *travels;
    int32_t n_travels;
    opt_result_t plan;
    // runs counts runs of the optimized program: 1 for the plan, plus up to two corrected reruns.
    int32_t runs;
    double peak_force;
    int32_t peak_line;
};

// Always returns false, so a caller can write return op_error(...). fmt must take exactly one %s.
bool op_error(ai_run *r, const char *fmt, const char *what)
{
    snprintf(r->error, sizeof r->error, fmt, what);
    return false;
}

bool op_stopped(ai_run *r)
{
    return r->stop_requested.load() != 0;
}

// The example's own program, when the call gave none.
bool op_example_program(op_work_t *w)
{
    // Asks twin a for its own program, and an empty text is an error. The example's name replaces
    // r->program only when the caller gave no name. A failed strdup leaves r->text null and
    // reports out of memory.
    ai_run *r = w->r;
    json_node *p = rq(&w->a, "{\"cmd\":\"program\"}", 30);
    const char *text = jstr(p, "text", "");
    if (!text[0]) {
        json_free(p);
        return op_error(r, "%s", "the example has no program");
    }
    r->text = strdup(text);
    if (!arg_str(r->args, "name", nullptr) && jstr(p, "name", "")[0]) {
        plat_mutex_lock(pool.lock);
        snprintf(r->program, sizeof r->program, "%.95s", jstr(p, "name", ""));
        plat_mutex_unlock(pool.lock);
    }
    json_free(p);
    return r->text || op_error(r, "%s", "out of memory");
}

bool op_run_plan(op_work_t *w)
{
    // The previous profile is dropped before each run, so profile_after always describes the
    // latest run on b.
    json_free(w->profile_after);
    w->profile_after = nullptr;
    if (run_sync(&w->b, w->r, w->plan.text, &w->after, &w->profile_after)) return true;
    return op_error(w->r, "the optimized program: %.600s", w->r->stop_requested.load() ? "stopped" : w->b.error);
}

// Runs, plans and compares; false with the run's error set.
bool op_work(op_work_t *w, opt_outcome_t *o)
{
    ai_run *r = w->r;
    char err[400];
    opt_defaults(&w->goals);
    json_node *goals = r->args ? json_get(r->args, "goals") : nullptr;
    // Goals are parsed before any twin is prepared, so bad goals fail at once.
    if (!opt_goal_parse(goals, &w->goals, err, sizeof err)) return op_error(r, "%s", err);
    op_stage(r, "setting up the first twin");
    if (!prepare(&w->a, r->source)) return op_error(r, "%.600s", w->a.error);
    // There is an example program to fetch only when the call gave no gcode.
    if (!r->text && !op_example_program(w)) return false;
    op_stage(r, "running the original program");
    if (!run_sync(&w->a, r, r->text, &w->before, &w->profile_before))
        return op_error(r, "the original program: %.600s", op_stopped(r) ? "stopped" : w->a.error);
    // An original that did not complete gives no baseline to compare against, so the work stops
    // here.
    if (!w->before.completed) {
        snprintf(r->error, sizeof r->error,
                 "the original program did not run to its end cleanly (%d alarms, %d errors): program_simulate shows "
                 "why; optimize a program that runs",
                 w->before.alarms, w->before.errors);
        return false;
    }
    // Unless the goals set arcs, arc fitting is switched on when starved time exceeds 2 % of run
    // time. For example, 3 s starved in a 100 s run turns it on.
    if (!goals || !json_get(goals, "arcs")) w->goals.arcs = w->before.starved_s > 0.02 * w->before.time_s;
    op_stage(r, "setting up the second twin");
    if (!prepare(&w->b, r->source)) return op_error(r, "%.600s", w->b.error);
    // For retracts, each rapid travel's clearance is measured on twin b before planning, so the
    // plan can use it.
    if (w->goals.retracts) {
        w->travels = opt_rapids(r->text, &w->n_travels);
        opt_clearances(&w->b, w->travels, w->n_travels);
    }
    op_stage(r, "planning");
    if (!opt_plan(r->text, w->profile_before, &w->goals, w->travels, w->n_travels, &w->plan, err, sizeof err))
        return op_error(r, "%s", err);
    if (op_stopped(r)) return op_error(r, "%s", "stopped");
    op_stage(r, "running the optimized program");
    if (!op_run_plan(w)) return false;
    w->runs = 1;
    // After the first run, opt_correct may lower lines in the plan. Each time it changes anything,
    // b is prepared afresh and the plan runs again, at most twice. A result of 0 ends the loop.
    for (int k = 0; k < 2; k++) {
        if (opt_correct(&w->plan, w->profile_after) == 0) break;
        if (op_stopped(r)) return op_error(r, "%s", "stopped");
        op_stage(r, "running the corrected program");
        if (!prepare(&w->b, r->source)) return op_error(r, "%.600s", w->b.error);
        if (!op_run_plan(w)) return false;
        w->runs++;
    }
    w->adjusted = w->after;
    osum_by_plan(&w->adjusted, w->profile_before, w->profile_after, &w->plan, &w->peak_force, &w->peak_line,
                 w->before.max_force_n);
    // The verdict is written twice from the same inputs, once in English and once in the local
    // language. Only the local call's result decides whether the program was optimized.
    i18n_english_begin();
    opt_verdict_text(&w->before, &w->adjusted, o->verdict, sizeof o->verdict);
    i18n_english_end();
    o->optimized = opt_verdict_text(&w->before, &w->adjusted, o->verdict_loc, sizeof o->verdict_loc) != 0;
    o->before = w->before;
    o->after = w->after;
    o->runs = w->runs;
    o->arcs = w->goals.arcs;
    // plan and name point into w and r. In opt_thread, o is read only before w is freed.
    o->plan = &w->plan;
    o->name = r->program;
    return true;
}

// The better program kept as a version of the original's name.
void op_save(const op_work_t *w, opt_outcome_t *o)
{
    // The plan is saved under the original's name with a note of both times. On failure the
    // version stays 0 and msg is not used.
    char note_text[120], msg[300];
    snprintf(note_text, sizeof note_text, "program_optimize: %.2f s -> %.2f s", w->before.time_s, w->after.time_s);
    bool unchanged = false;
    int v = progstore_save(w->r->program, w->plan.text, "optimizer", note_text, 0, nullptr, &unchanged, o->saved_path,
                           sizeof o->saved_path, msg, sizeof msg);
    o->saved_version = v > 0 ? v : 0;
}

void op_words(const opt_outcome_t *o, char *out, size_t size)
{
    const osum_t &b = o->before, &a = o->after;
    // pct is the share of time saved. 10 s → 8 s gives 20 %, and a zero baseline gives 0.
    double pct = b.time_s > 0 ? (b.time_s - a.time_s) * 100 / b.time_s : 0;
    const opt_result_t *p = o->plan;
    if (o->optimized) {
        char suffix[800] = "";
        if (o->saved_version > 0)
            snprintf(suffix, sizeof suffix, " Saved as version %d (%.700s).", o->saved_version, o->saved_path);
        snprintf(out, size,
                 "Optimized %s: %.2f s -> %.2f s (%.1f %% faster); %d feeds, %d speeds, %d lines merged, %d retracts "
                 "lowered; max force %.1f -> %.1f N, chatter margin %.2f -> %.2f.%s",
                 o->name, b.time_s, a.time_s, pct, p->feeds_changed, p->speeds_changed, p->lines_merged,
                 p->retracts_lowered, b.max_force_n, a.max_force_n, b.max_chatter_margin, a.max_chatter_margin, suffix);
    } else {
        snprintf(out, size,
                 "Not optimized (%s: %.2f s -> %.2f s, %.1f %%; %d feeds, %d speeds, %d lines merged, %d retracts; force "
                 "%.1f -> %.1f N, margin %.2f -> %.2f): %s",
                 o->name, b.time_s, a.time_s, pct, p->feeds_changed, p->speeds_changed, p->lines_merged,
                 p->retracts_lowered, b.max_force_n, a.max_force_n, b.max_chatter_margin, a.max_chatter_margin,
                 o->verdict);
    }
}

// Both hidden twins end with the run; the slots stay, let go when still this run's.
void op_finish(ai_run *r)
{
    // Under the lock, both twins are taken out of their slots. Each slot is given back only if it
    // is still busy for this run's owner, and the run is marked done. The twins are closed after
    // the lock is released.
    ai_machine *slots[2] = {r->machine, r->machine2};
    ai_twin *gone[2] = {nullptr, nullptr};
    plat_mutex_lock(pool.lock);
    for (int i = 0; i < 2; i++) {
        ai_machine *m = slots[i];
        if (!m) continue;
        gone[i] = m->twin;
        m->twin = nullptr;
        if (m->busy == r->owner) slot_let_go(m);
    }
    r->done = 1;
    plat_mutex_unlock(pool.lock);
    ai_twin_close(gone[0]);
    ai_twin_close(gone[1]);
}

// The call's own slots given back when no run took them over.
void op_let_go(ai_call *c, ai_machine *a, ai_machine *b)
{
    // A slot is given back only while it is still busy for this call. machine is cleared so the
    // call holds no slot afterward.
    plat_mutex_lock(pool.lock);
    if (a && a->busy == c->call_no) slot_let_go(a);
    if (b && b->busy == c->call_no) slot_let_go(b);
    plat_mutex_unlock(pool.lock);
    c->machine = nullptr;
}

}   // namespace

// Tests in order, and the first failing test writes its reason and returns 0: completion, new
// events, a heavier cut, chatter margin, part quality, then time. It returns 1 only when every
// test passes.
int opt_verdict_text(const osum_t *before, const osum_t *after, char *text, size_t size)
{
    const osum_t &b = *before, &a = *after;
    if (!a.completed) {
        tr_snprintf(text, size,
                    i18n_ngettext("ai", "the optimized program did not run to its end cleanly (%d alarm)",
                                  "the optimized program did not run to its end cleanly (%d alarms)",
                                  (uint64_t)(a.alarms > 0 ? a.alarms : 0)),
                    a.alarms);
        return 0;
    }
    if (a.rapid_cuts > b.rapid_cuts || a.collisions > b.collisions || a.stopped_cuts > b.stopped_cuts ||
        a.near_misses > b.near_misses) {
        tr_snprintf(text, size,
                    i18n_gettext("ai", "new events: rapid cuts %d -> %d, collisions %d -> %d, near misses %d -> %d"),
                    b.rapid_cuts, a.rapid_cuts, b.collisions, a.collisions, b.near_misses, a.near_misses);
        return 0;
    }
    // Each limit allows 5 % plus a small absolute slack. A 200 N original allows up to 211 N.
    if (a.max_force_n > b.max_force_n * 1.05 + 1 || a.max_chip_mm > b.max_chip_mm * 1.05 + 0.0001 ||
        a.max_load_pct > b.max_load_pct * 1.05 + 1) {
        char f0[40], f1[40], c0[40], c1[40];
        snprintf(f0, sizeof f0, "%s", Qn(Q_FORCE, 1, b.max_force_n));
        snprintf(f1, sizeof f1, "%s", Q(Q_FORCE, 1, a.max_force_n));
        snprintf(c0, sizeof c0, "%s", Qn(Q_LEN, 4, b.max_chip_mm));
        snprintf(c1, sizeof c1, "%s", Q(Q_LEN, 4, a.max_chip_mm));
        tr_snprintf(text, size,
                    i18n_gettext("ai", "a heavier cut than the original's: force %s -> %s, chip %s -> %s, load %.0f -> "
                                       "%.0f %%"),
                    f0, f1, c0, c1, b.max_load_pct, a.max_load_pct);
        return 0;
    }
    // A baseline margin below 1 is treated as 1. With b at 0.6, only a margin above 1.02 fails.
    if (a.max_chatter_margin > fmax(b.max_chatter_margin, 1) + 0.02) {
        tr_snprintf(text, size, i18n_gettext("ai", "the chatter margin got worse: %.2f -> %.2f"), b.max_chatter_margin,
                    a.max_chatter_margin);
        return 0;
    }
    // The part is compared only when both runs compared it. It fails on a drop of more than 0.01
    // in in-tolerance percentage, or when cut-in grows by more than 0.002 mm.
    if (b.compared && a.compared &&
        (b.in_tolerance_pct - 0.01 > a.in_tolerance_pct || a.max_cut_in_mm > b.max_cut_in_mm + 0.002)) {
        char d0[40], d1[40];
        snprintf(d0, sizeof d0, "%s", Qn(Q_LEN, 4, b.max_cut_in_mm));
        snprintf(d1, sizeof d1, "%s", Q(Q_LEN, 4, a.max_cut_in_mm));
        tr_snprintf(text, size, i18n_gettext("ai", "the part is worse: in tolerance %.3f -> %.3f %%, cut in %s -> %s"),
                    b.in_tolerance_pct, a.in_tolerance_pct, d0, d1);
        return 0;
    }
    // At least 0.05 s must be saved for the program to count as faster.
    if (a.time_s >= b.time_s - 0.05) {
        tr_snprintf(text, size,
                    i18n_gettext("ai", "no time saved (%.2f -> %.2f s): nothing lighter than this tool's heaviest cut to "
                                       "raise, no moves in air"),
                    b.time_s, a.time_s);
        return 0;
    }
    double saved = b.time_s - a.time_s;
    tr_snprintf(text, size, i18n_gettext("ai", "%.2f s faster (%.1f %%), no line cuts heavier than the original's heaviest"),
                saved, b.time_s > 0 ? saved * 100 / b.time_s : 0.0);
    return 1;
}

// Appends the same note to both verdict texts, each only while its buffer has room. The format is
// marked for translation; the English copy uses it as is, and the local copy uses its translation.
// The force is formatted again outside English mode, so the local text gets local units.
void verdict_peak_note(char *english, size_t esize, char *local, size_t lsize, int32_t line, double force)
{
    static const char *const fmt = i18n_mark("ai", "; the run's heaviest cut (%s at line %d) is on a line it did not change, the spindle as "
                              "fast as before: the twin's per-line peaks of the same cut vary between runs");
    size_t n = strlen(english);
    i18n_english_begin();
    char f[40];
    snprintf(f, sizeof f, "%s", Q(Q_FORCE, 1, force));
    if (n < esize) snprintf(english + n, esize - n, fmt, f, line);
    i18n_english_end();
    snprintf(f, sizeof f, "%s", Q(Q_FORCE, 1, force));
    n = strlen(local);
    if (n < lsize) tr_snprintf(local + n, lsize - n, i18n_gettext("ai", fmt), f, line);
}

void opt_clearances(ai_call *c, opt_travel_t *travels, int32_t count)
{
    // Sends one clearance request per travel with radius 6, using at most the first 16 points. The
    // first number of "tops" becomes the clearance, and the clearance is NaN when tops is missing
    // or not a number.
    for (int32_t i = 0; travels && i < count; i++) {
        opt_travel_t &t = travels[i];
        jb_buf b{};
        jb_puts(&b, "{\"cmd\":\"clearance\",\"radius\":6,\"paths\":[[");
        for (int32_t k = 0; k < t.n && k < 16; k++) jb_putf(&b, "%s[%.4f,%.4f]", k ? "," : "", t.pt[k][0], t.pt[k][1]);
        jb_puts(&b, "]]}");
        json_node *a = rqj(c, &b, 30);
        const json_node *tops = json_get(a, "tops");
        const json_node *top = tops && tops->kind == JSON_ARRAY && tops->count ? tops->items[0] : nullptr;
        t.clearance = top && top->kind == JSON_NUMBER ? top->number : NAN;
        json_free(a);
    }
}

double opt_budget(const json_node *args)
{
    // budget_s defaults to 40 and is held between 1 and wait_max(). A budget of 0.2 becomes 1.
    return fmin(wait_max(), fmax(arg_num(args, "budget_s", 40), 1));
}

void opt_put_result(jb_buf *b, const opt_outcome_t *o)
{
    const osum_t &bf = o->before, &af = o->after;
    jb_putf(b, "{\"optimized\":%s,\"verdict\":", o->optimized ? "true" : "false");
    jb_str(b, o->verdict);
    jb_puts(b, ",\"verdict_loc\":");
    jb_str(b, o->verdict_loc);
    jb_puts(b, ",\"lang\":");
    jb_str(b, i18n_tag());
    jb_puts(b, ",\"before\":");
    put_osum(b, &bf);
    jb_puts(b, ",\"after\":");
    put_osum(b, &af);
    double saved = bf.time_s - af.time_s;
    jb_puts(b, ",\"time_saved_s\":");
    // time_saved_s is rounded to milliseconds. The percentage is computed in tenths, rounded, then
    // divided by ten: 10 s → 8 s gives 200/10 = 20.0.
    jb_num(b, round(saved * 1000) / 1000);
    jb_puts(b, ",\"time_saved_pct\":");
    jb_num(b, bf.time_s > 0 ? round(saved * 1000 / bf.time_s) / 10 : 0);
    jb_putf(b, ",\"runs_of_the_optimized\":%d,\"arcs_fitted\":%s,\"plan\":", o->runs, o->arcs ? "true" : "false");
    opt_result_json(b, o->plan, OPT_CHANGES_SHOWN);
    if (o->saved_version > 0) {
        jb_puts(b, ",\"saved\":{\"name\":");
        jb_str(b, o->name ? o->name : "");
        jb_putf(b, ",\"version\":%d,\"path\":", o->saved_version);
        jb_str(b, o->saved_path);
        jb_puts(b, "}");
    }
    const char *text = o->plan->text ? o->plan->text : "";
    // A text over 200 kB is not inlined. The gcode field is null with a note pointing to the saved
    // version.
    if (strlen(text) > OPT_GCODE_MAX) {
        jb_puts(b, ",\"gcode\":null,\"gcode_note\":\"longer than 200 kB: read the saved version\"");
    } else {
        jb_puts(b, ",\"gcode\":");
        jb_str(b, text);
    }
    jb_puts(b, ",\"nominal\":\"the twin's cutting parameters are nominal (literature values) until the machine is built "
               "and its cutting is calibrated: the times and forces here are the model's\"}");
}

// This is the run's worker thread. Both records are heap-allocated and zeroed. The peak note is
// added and the program saved only when it was optimized. Cleanup runs whatever happened, and
// op_finish comes last, so the run is marked done only after its result or error is written.
void opt_thread(void *arg)
{
    plat_thread_name("mcp optimize");
    ai_run *r = (ai_run *)arg;
    op_work_t *w = (op_work_t *)calloc(1, sizeof(op_work_t));
    opt_outcome_t *o = (opt_outcome_t *)calloc(1, sizeof(opt_outcome_t));
    if (!w || !o) {
        snprintf(r->error, sizeof r->error, "out of memory");
    } else {
        w->r = r;
        op_call_init(&w->a, r, r->machine);
        op_call_init(&w->b, r, r->machine2);
        if (op_work(w, o)) {
            if (o->optimized) {
                if (w->peak_force > 0)
                    verdict_peak_note(o->verdict, sizeof o->verdict, o->verdict_loc, sizeof o->verdict_loc,
                                      w->peak_line, w->peak_force);
                op_save(w, o);
            }
            jb_free(&r->result);
            opt_put_result(&r->result, o);
            op_words(o, r->words, sizeof r->words);
        }
    }
    if (w) {
        opt_result_free(&w->plan);
        free(w->travels);
        json_free(w->profile_before);
        json_free(w->profile_after);
        op_call_free(&w->a);
        op_call_free(&w->b);
    }
    free(w);
    free(o);
    op_finish(r);
}

int t_optimize_gcode(ai_call *c)
{
    const char *gcode = arg_str(c->args, "gcode", nullptr);
    opt_goals_t goals;
    opt_defaults(&goals);
    char err[300];
    // Goals are checked before any slot is taken, so a bad goal costs no twin.
    if (!opt_goal_parse(c->args ? json_get(c->args, "goals") : nullptr, &goals, err, sizeof err))
        return fail(c, "%s", err);
    const char *example = arg_str(c->args, "example", nullptr);
    if (!gcode && !example) return fail(c, "program_optimize wants gcode (or example: its own program)");
    osrc *src = osrc_from_call_as(c, false);
    if (!src) return 0;
    c->hidden = 1;
    // The slots are taken in order. If the second fails, only the first is given back. It is
    // passed alone when c->machine is still a, so a is not given back twice.
    if (!acquire_slot_as(c, "~opt-a", true)) {
        osrc_free(src);
        release_twin(c);
        return 0;
    }
    ai_machine *a = c->machine;
    if (!acquire_slot_as(c, "~opt-b", true)) {
        osrc_free(src);
        op_let_go(c, a, c->machine == a ? nullptr : c->machine);
        return 0;
    }
    ai_machine *b = c->machine;
    ai_run *r = (ai_run *)calloc(1, sizeof(ai_run));
    if (!r) {
        osrc_free(src);
        op_let_go(c, a, b);
        return fail(c, "out of memory");
    }
    // The run owns the source, a copy of the gcode and of the args, and both slots from here on.
    r->stage_kind = 1;
    r->machine = a, r->machine2 = b, r->owner = c->call_no;
    r->source = src;
    r->text = gcode ? strdup(gcode) : nullptr;
    r->args = runs_copy(c->args);
    r->timeout_s = arg_num(c->args, "timeout_s", 3600);
    // The negated test also catches a NaN timeout and falls back to 3600 s.
    if (!(r->timeout_s > 0)) r->timeout_s = 3600;
    snprintf(r->stage, sizeof r->stage, "starting");
    snprintf(r->program, sizeof r->program, "%.95s",
             arg_str(c->args, "name", gcode ? "program.nc" : example ? example : "program"));
    snprintf(r->started, sizeof r->started, "%s", c->started_from);
    // The gcode or args were given but their copies could not be made.
    if ((gcode && !r->text) || (c->args && !r->args)) {
        run_free(r);
        op_let_go(c, a, b);
        return fail(c, "out of memory");
    }
    if (!run_add(c, r, "o")) {
        run_free(r);
        op_let_go(c, a, b);
        return 0;
    }
    c->keep_twin = 1;   // the slots are the run's until it ends
    plat_mutex_lock(pool.lock);
    r->holds++;         // not reclaimed while this call still answers from it
    plat_mutex_unlock(pool.lock);
    // When the thread cannot start, op_finish gives back the slots and marks the run done in its
    // place.
    if (!run_thread_start(r, opt_thread)) op_finish(r);
    // Waits up to the budget. The call then answers from whatever the run holds, and its hold is
    // dropped.
    run_wait(c, r, opt_budget(c->args));
    bool answered = run_answer(c, r);
    run_release(r);
    return answered;
}
