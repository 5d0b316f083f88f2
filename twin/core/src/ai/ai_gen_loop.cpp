// The closed loop of program generation: versions of a generated program run one after the other
// on fresh twins, each judged by its lines (chatter, spindle load, finishing deflection, spring
// passes due); the best run is put aside and the remedy step writes the next version until a run
// is clean, nothing improves, no remedy is left or the tries are used up. A clean end is followed
// by the optimiser's feeds along the path, kept only when better in every respect.
#include "ai/ai_gen_loop.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ai/ai_collect.h"
#include "ai/ai_gen.h"
#include "ai/ai_gen_state.h"
#include "ai/ai_helpers.h"
#include "ai/ai_optimize.h"
#include "ai/ai_osum.h"
#include "ai/ai_prepare.h"
#include "ai/ai_remedy.h"
#include "ai/ai_runs.h"
#include "ai/ai_tools.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "prog/opt_out.h"
#include "prog/opt_plan.h"
#include "prog/progstore.h"

namespace {

// The position of each code is its index in the per-operation table built by lp_opt_data: group k
// starts at value 2 + 5 * k, so "chipload" (k = 7) uses values 37 to 41.
static const char *const lp_codes[8] = {"chip", "force", "power", "air", "limit", "retract", "lobe", "chipload"};

// The loop's own state.
struct lp_t {
    ai_run *r;
    ai_call *c;
    gen_loop *l;
    gen_params_t *p;
    char *program;
    gen_info_t info;
    // version is the latest version the generator wrote (reported as operations_version),
    // report_version is the version whose run is kept; either is 0 when saving failed.
    int version, report_version;
    json_node *job_features;   // as the loop got them; the kept job is the record's
    // Aliases the loop record's features value, which owns it, so it is never freed through this
    // struct.
    json_node *kept_job;       // null until a remedy changed the features
    remedy_state_t rem;
    why_rec reasons;
    why_rec feat_reasons[REMEDY_FEATS];
    char adjust[ADJUST_SIZE];
    kept_run_t kept;
    // best starts at INFINITY and best_try at -1 until a run is kept; no_progress counts tries in
    // a row that did not beat best by more than 0.02.
    double best;
    int best_try, no_progress, tries;
    // Indexed by try number minus one; the optimiser's runs take the rows after the last try.
    try_row_t rows[LOOP_ROWS];
    char ended[300];
    // the optimisation of the clean version
    bool opt_ran, opt_kept;
    char verdict[600];
    double time_before, time_after;
    int32_t feeds, merged, arcs, retracts, opt_runs;
    // 64 rows, allocated only when the optimised version is kept, and freed at the end of
    // gen_loop_run.
    double (*opt)[OSUM_OPT_VALUES];
};

// Formats the message into 120 bytes, then prefixes the loop record's prefix buffer (none without
// a record), and cuts the whole to 200 bytes before handing it to stage.
void lp_stage(lp_t *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void lp_stage(lp_t *s, const char *fmt, ...)
{
    char msg[120], all[200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    const char *prefix = s->l ? s->l->bufs[GEN_LOOP_PREFIX] : nullptr;
    snprintf(all, sizeof all, "%s%s", prefix ? prefix : "", msg);
    stage(s->r, all);
}

// With TRY_NO_LINES starting with '1', a run's per-line rows are ignored, so loop_disagree sees no
// lines and the loop stops after the first try.
bool lp_no_lines(void)
{
    char buf[16];
    const char *v = plat_env("TRY_NO_LINES", buf, sizeof buf);
    return v && v[0] == '1';
}

// Once a remedy has been written, the record's job is used; before that, the loop's own copy is
// used.
const json_node *lp_features(const lp_t *s)
{
    return s->kept_job ? s->kept_job : s->job_features;
}

// The row of a run from its profile; false when the profile is missing or does not parse.
bool lp_row(lp_t *s, try_row_t *row, json_node **profile, const json_node **rows)
{
    *profile = s->r->profile ? json_parse(s->r->profile, nullptr, 0) : nullptr;
    // The row is still filled when the profile is missing: its rows are null and the measures come
    // from nothing, so only the return value tells the two cases apart.
    const json_node *per = json_get(*profile, "per_line");
    *rows = per && per->kind == JSON_ARRAY && !lp_no_lines() ? per : nullptr;
    row->version = s->version;
    row->margin = worst_of(*rows, &row->worst_line);
    row->time_s = jnum(*profile, "total_s", 0);
    row->load = over_max(*rows);
    row->deflection = defl_feats(*rows, &s->info, nullptr, nullptr, nullptr);
    return *profile != nullptr;
}

// The next version written from what the remedy step returned; false with the loop's ending set.
bool lp_write_next(lp_t *s, json_node *next, size_t adjust_before)
{
    char err[600];
    gen_info_t info{};
    // The remedied features are written when remedy_step gave some, otherwise the current features
    // are written unchanged.
    char *text = gen_program(next ? next : lp_features(s), s->p, &info, err, sizeof err);
    // A failed write is retried at most 4 times, and only for programs with tool changes. The
    // error must name a feature as "feature N" with N from 1 to REMEDY_FEATS that was not already
    // left. That feature's remedy is rolled back, the feature is marked left, and remedy_step is
    // asked again.
    for (int attempt = 0; !text && s->info.tool_changes > 0 && attempt < 4; attempt++) {
        int f = 0;
        if (sscanf(err, "feature %d", &f) != 1 || f < 1 || f > REMEDY_FEATS || s->rem.left[f - 1]) break;
        gen_info_free(&info);
        json_free(next);
        next = nullptr;
        remedy_back(&s->rem, s->p);
        s->rem.left[f - 1] = 1;
        remedy_note(&s->rem, "feature %d: its next remedy cannot be written (%.150s) - left as it was", f, err);
        // remedy_step is pointed at the current job and program again, as lp_try does before its
        // own call.
        s->rem.kept = s->kept_job;
        s->rem.program = s->program;
        if (remedy_step(&s->rem, s->p, &s->info, s->rem.per_line, &next) <= 0) break;
        text = gen_program(next ? next : lp_features(s), s->p, &info, err, sizeof err);
    }
    // When no version could be written, the remedy is undone so the parameters match the last
    // written program, and the loop ends.
    if (!text) {
        gen_info_free(&info);
        json_free(next);
        remedy_undo(&s->rem, s->p, err);
        snprintf(s->ended, sizeof s->ended, "the next remedy could not be written");
        return false;
    }
    // The record takes ownership of next and frees its previous features. kept_job only aliases
    // next, while job_features stays a separate copy.
    if (next) {
        json_free(s->l->values[GEN_LOOP_FEATURES]);
        s->l->values[GEN_LOOP_FEATURES] = next;   // the job saved with the version
        s->kept_job = next;
    }
    // Clearing undo commits the remedy, so a later remedy_undo cannot roll back past this version.
    s->rem.undo.valid = 0;
    free(s->program);
    gen_info_free(&s->info);
    s->program = text;
    s->info = info;
    // Only the text the remedy appended to adjust in this step goes into the note. The offset is
    // clamped to the length, and a leading "; " is dropped: with adjust "a; b" and before = 1, the
    // note gets "b".
    const char *added = s->adjust + (adjust_before < strlen(s->adjust) ? adjust_before : strlen(s->adjust));
    if (!strncmp(added, "; ", 2)) added += 2;
    char note_text[480], path[700], msg[300];
    snprintf(note_text, sizeof note_text, "program_generate's closed loop, try %d: %.400s", s->tries + 1, added);
    bool unchanged = false;
    int v = progstore_save(s->r->program, text, "generator", note_text, s->version, nullptr, &unchanged, path,
                           sizeof path, msg, sizeof msg);
    // A save that returns zero or less leaves version at 0, so this try's row reports null and no
    // operations or job are stored.
    s->version = v > 0 ? v : 0;
    if (s->version > 0) {
        ops_keep(s->r->program, s->version, &s->info);
        loop_job_save(s->r, s->version);
    }
    // The run is cleared so the next try starts on an empty result.
    run_reset(s->r);
    return true;
}

// One try; true when the loop goes on.
bool lp_try(lp_t *s, int k)
{
    ai_run *r = s->r;
    int n = k + 1;
    // The record holds its own copy of the program being tried, replaced on every try.
    if (s->l) {
        free(s->l->bufs[GEN_LOOP_PROGRAM]);
        s->l->bufs[GEN_LOOP_PROGRAM] = strdup(s->program);
    }
    lp_stage(s, "try %d of at most %d: the program on a fresh twin", n, LOOP_TRIES);
    // When the try cannot start, tries is not advanced, so the row for k is neither counted nor
    // reported.
    if (!gen_try_start(r, s->c, s->l, s->program, &s->info)) {
        snprintf(s->ended, sizeof s->ended, "tries used up");
        return false;
    }
    s->tries = n;
    run_collect(r, s->c);
    // The stock is saved into temp slot k before the error check, and loop_stock itself skips when
    // the run failed.
    loop_stock(s->c, r, k);
    if (r->error[0]) {
        snprintf(s->ended, sizeof s->ended, "tries used up");
        return false;
    }
    loop_try_t t{};
    json_node *profile = nullptr;
    const json_node *rows = nullptr;
    // Its return value is not checked: with no profile, rows stays null, t.lines is false and
    // loop_decide stops the loop as disagreeing.
    lp_row(s, &t.row, &profile, &rows);
    s->rows[k] = t.row;
    // The score is the worst of the three measures: margin 1.3, load 0.9 and deflection 0.5 give
    // 1.3.
    double score = loop_score(&t.row);
    t.n = n;
    t.why = r->why;
    t.lines = rows != nullptr;
    t.report_margin = r->worst_margin;
    t.program_lines = r->lines;
    t.spring = spring_due(rows, &s->info);
    // Progress is measured against the best before this run can replace it.
    s->no_progress = loop_progress(s->best_try >= 0, s->best, score, s->no_progress);
    t.no_progress = s->no_progress;
    // Only a run with no failure reason whose report and lines agree is kept. It must also be the
    // first kept run or beat best by more than 0.02: against 1.30, a score of 1.29 is not kept but
    // 1.27 is. After kept_free, run_swap leaves the run empty and the kept copy holds this run.
    if (!r->why[0] && !loop_disagree(&t) && (s->best_try < 0 || score < s->best - 0.02)) {
        kept_free(&s->kept);
        run_swap(r, &s->kept);
        s->report_version = s->version;
        s->best = score;
        s->best_try = k;
    }
    fit_defl_set(&s->info, rows);
    t.stopped = r->stop_requested.load() != 0;
    // loop_decide returns true once it has written an ending, so the loop goes on only when it
    // wrote none.
    bool go_on = !loop_decide(&t, s->ended, sizeof s->ended);
    if (go_on) {
        s->rem.kept = s->kept_job;
        s->rem.program = s->program;
        json_node *next = nullptr;
        size_t before = strlen(s->adjust);
        // per_line is set so the retry in lp_write_next can call remedy_step again. It points into
        // profile, which is freed below, so it is cleared before returning.
        s->rem.per_line = (json_node *)rows;
        if (remedy_step(&s->rem, s->p, &s->info, (json_node *)rows, &next) <= 0) {
            json_free(next);
            // A try that loop_decide let through only because of ALARM:17 ends with the run's
            // failure when no remedy is left.
            if (loop_alarm17(&t)) snprintf(s->ended, sizeof s->ended, "the run did not finish - %.250s", r->why);
            else snprintf(s->ended, sizeof s->ended, "no remedy left");
            go_on = false;
        } else {
            lp_stage(s, "try %d: chatter margin %.2f at line %d - writing the next version", n, t.row.margin,
                     t.row.worst_line);
            go_on = lp_write_next(s, next, before);
        }
    }
    s->rem.per_line = nullptr;
    json_free(profile);
    return go_on;
}

// Clearance heights of the air moves on the run's twin, prepared again; none when it cannot be.
opt_travel_t *lp_travels(lp_t *s, int32_t *count)
{
    // When the program has no air moves, they are returned as they are, without preparing the
    // twin.
    opt_travel_t *t = opt_rapids(s->program, count);
    if (!t || *count <= 0) return t;
    // When the twin cannot be prepared again, the call's error is cleared so this failure does not
    // end the run; the plan then gets no travels.
    if (!prepare(s->c, s->r->source)) {
        free(t);
        *count = 0;
        s->c->error[0] = 0;
        return nullptr;
    }
    opt_clearances(s->c, t, *count);
    return t;
}

void lp_opt_goals(const lp_t *s, opt_goals_t *g)
{
    opt_defaults(g);
    // Speeds, merging and arcs are turned off, so the plan changes feeds and whatever else
    // opt_defaults leaves on, such as retracts.
    g->speeds = g->merge = g->arcs = false;
    g->rpm_min = s->p->rpm_min, g->rpm_max = s->p->rpm_max;
    // The arc acceleration is 0.866 times the job's acceleration (1000 gives about 866), and 0
    // when no acceleration is set.
    g->arc_acc = s->p->accel > 0 ? 0.8660254037844386 * s->p->accel : 0;
}

// Each change of the plan counted under its operation, and each operation's time before and after.
void lp_opt_data(lp_t *s, const opt_result_t *plan, const json_node *clean, const json_node *optimised)
{
    // The rows start zeroed. Values 0 and 1 of a row are the operation's time before and after,
    // followed by one group of five per code in lp_codes.
    s->opt = (double (*)[OSUM_OPT_VALUES])calloc(64, sizeof *s->opt);
    if (!s->opt) return;
    // Operations beyond the 64th are counted nowhere.
    int ops = s->info.feat_count < 64 ? s->info.feat_count : 64;
    for (int32_t i = 0; i < plan->n_changes; i++) {
        const opt_change_t &ch = plan->changes[i];
        int code = -1;
        // A change whose code is not in lp_codes is skipped.
        for (int k = 0; k < 8 && code < 0; k++)
            if (!strcmp(ch.code, lp_codes[k])) code = k;
        // A change is counted only under the first operation whose line range holds its line;
        // operations with first_line 0 are never matched.
        for (int o = 0; code >= 0 && o < ops; o++) {
            const gen_feat_t &f = s->info.feats[o];
            if (!(f.first_line > 0 && ch.line >= f.first_line && ch.line <= f.last_line)) continue;
            // A group holds count, lowest before, highest before, lowest after and highest after:
            // "air" (k = 3) uses values 17 to 21.
            double *c = s->opt[o] + 2 + 5 * code;
            // A zero count marks the first change, so the lowest and highest start from its values
            // rather than from zero.
            bool first = c[0] == 0;
            c[0] += 1;
            c[1] = first ? ch.before : fmin(c[1], ch.before);
            c[2] = first ? ch.before : fmax(c[2], ch.before);
            c[3] = first ? ch.after : fmin(c[3], ch.after);
            c[4] = first ? ch.after : fmax(c[4], ch.after);
            break;
        }
    }
    // The clean profile's times go to value 0 and the optimised profile's to value 1. A line
    // inside several operations' ranges adds its time to each of them.
    const json_node *profiles[2] = {json_get((json_node *)clean, "per_line"), json_get((json_node *)optimised, "per_line")};
    for (int w = 0; w < 2; w++) {
        const json_node *rows = profiles[w];
        for (size_t i = 0; rows && rows->kind == JSON_ARRAY && i < rows->count; i++) {
            const json_node *row = rows->items[i];
            double line = jnum(row, "line", 0), t = jnum(row, "t_s", 0);
            for (int o = 0; o < ops; o++) {
                const gen_feat_t &f = s->info.feats[o];
                if (f.first_line > 0 && line >= f.first_line && line <= f.last_line) s->opt[o][w] += t;
            }
        }
    }
}

// The optimised version's runs on the rows after the last try; the clean run's results are in
// clean meanwhile. False when they ended with the run's error or a stop.
bool lp_opt_runs(lp_t *s, opt_result_t *plan, json_node **last_profile)
{
    ai_run *r = s->r;
    // t numbers the row after the last try, and each correction moves one row further.
    int t = s->tries + 1, corrections = 0;
    for (;;) {
        try_row_t *row = &s->rows[t - 1];
        *row = try_row_t{};
        row->optimised = 1;
        row->version = 0;
        lp_stage(s, "try %d: the clean version's feeds along the path on a fresh twin%s", t,
                 corrections ? " (lines over a limit lowered)" : "");
        // tries is set back before the start, so a run that fails to start leaves this row out of
        // the count.
        s->tries = t - 1;
        if (!gen_try_start(r, s->c, s->l, plan->text, &s->info)) return false;
        s->tries = t;
        run_collect(r, s->c);
        s->opt_runs++;
        loop_stock(s->c, r, t - 1);
        if (r->error[0] || r->stop_requested.load()) return false;
        // Only the last parsed profile is kept; the previous one is freed before the next parse.
        json_free(*last_profile);
        const json_node *rows = nullptr;
        bool parsed = lp_row(s, row, last_profile, &rows);
        row->version = 0;
        // At most two corrections, so at most three runs, and never past the last row or after a
        // profile that did not parse.
        if (corrections == 2 || t == LOOP_ROWS || !parsed) return true;
        // Zero lowered lines means the last run stayed within its limits, so it is the one judged.
        if (opt_correct(plan, *last_profile) == 0) return true;
        corrections++;
        run_reset(r);
        t++;
    }
}

// The feeds along the path of the clean version.
void lp_optimise(lp_t *s)
{
    ai_run *r = s->r;
    osum_t before{};
    // The run in r is the kept clean run that gen_loop_run put back.
    osum_of_run(r, &before);
    json_node *clean_profile = r->profile ? json_parse(r->profile, nullptr, 0) : nullptr;
    if (!before.completed || !clean_profile) {
        snprintf(s->verdict, sizeof s->verdict, "not tried: the clean version did not run to its end");
        json_free(clean_profile);
        return;
    }
    opt_goals_t goals;
    lp_opt_goals(s, &goals);
    lp_stage(s, "the clean version's feeds along the path: planning");
    int32_t n_travels = 0;
    // Air moves are read only when the goals include retracts.
    opt_travel_t *travels = goals.retracts ? lp_travels(s, &n_travels) : nullptr;
    opt_result_t plan{};
    char err[400] = "";
    bool planned = opt_plan(s->program, clean_profile, &goals, travels, n_travels, &plan, err, sizeof err);
    free(travels);
    if (!planned || plan.n_changes == 0) {
        snprintf(s->verdict, sizeof s->verdict, "not tried: %.500s",
                 err[0] ? err : "nothing to change - no cut lighter than this tool's heaviest, no moves in air");
        opt_result_free(&plan);
        json_free(clean_profile);
        return;
    }
    kept_run_t clean{};
    // The clean run is moved aside, so r starts empty for the optimised runs and can be restored
    // if they are not better.
    run_swap(r, &clean);
    s->opt_ran = true;
    json_node *opt_profile = nullptr;
    bool ran = lp_opt_runs(s, &plan, &opt_profile);
    s->feeds = plan.feeds_changed, s->merged = plan.lines_merged, s->arcs = plan.arcs;
    s->retracts = plan.retracts_lowered;
    bool better = false;
    if (!ran) {
        // The error goes into the verdict and is cleared, so the closed loop's report is still
        // written for the clean run.
        snprintf(s->verdict, sizeof s->verdict, "%.590s", r->error[0] ? r->error : "stopped");
        r->error[0] = 0;
    } else {
        osum_t after{};
        osum_of_run(r, &after);
        double peak = 0;
        int32_t peak_line = 0;
        osum_by_plan(&after, clean_profile, opt_profile, &plan, &peak, &peak_line, before.max_force_n);
        char local[1600];
        // The verdict stored for the report is written in English. The second call, in the current
        // language, gives the better-or-not answer and the text used by the peak note.
        i18n_english_begin();
        opt_verdict_text(&before, &after, s->verdict, sizeof s->verdict);
        i18n_english_end();
        better = opt_verdict_text(&before, &after, local, sizeof local) != 0;
        s->time_before = before.time_s, s->time_after = after.time_s;
        if (better) {
            if (peak > 0) verdict_peak_note(s->verdict, sizeof s->verdict, local, sizeof local, peak_line, peak);
            char note_text[160], path[700], msg[300];
            snprintf(note_text, sizeof note_text, "program_generate's closed loop: the feeds along the path, %.2f s -> %.2f s",
                     before.time_s, after.time_s);
            bool unchanged = false;
            int v = progstore_save(r->program, plan.text, "optimizer", note_text, s->report_version, nullptr, &unchanged,
                                   path, sizeof path, msg, sizeof msg);
            // The optimised program is saved on top of the reported version. The last optimised
            // row then carries that version, or 0 when saving failed.
            s->report_version = v > 0 ? v : 0;
            s->rows[s->tries - 1].version = s->report_version;
            s->opt_kept = true;
            lp_opt_data(s, &plan, clean_profile, opt_profile);
        }
    }
    // When the optimised run is not better, it is dropped and the clean run restored. When it is
    // better, clean holds the clean run's data, which kept_free releases.
    if (!better) {
        run_reset(r);
        run_swap(r, &clean);
    }
    kept_free(&clean);
    json_free(opt_profile);
    json_free(clean_profile);
    opt_result_free(&plan);
}

void lp_num(jb_buf *b, double v, double step)
{
    // Rounds to a whole number of steps: 12.345 with step 0.1 becomes 12.3.
    jb_num(b, round(v / step) * step);
}

void lp_report(lp_t *s)
{
    jb_buf *b = &s->r->result;
    // The result must be a JSON object ending in '}'. That brace is removed so closed_loop can be
    // added inside it, and the text written below closes it again with "}}".
    if (!b->text || !b->len || b->text[b->len - 1] != '}') return;
    b->text[--b->len] = 0;
    const json_node *features = lp_features(s);
    jb_putf(b, ",\"closed_loop\":{\"tries\":%d,\"ended\":", s->tries);
    jb_str(b, s->ended);
    jb_puts(b, ",\"adjusted\":");
    jb_str(b, s->adjust);
    jb_putf(b, ",\"report_version\":%d,\"operations_version\":%d,\"operations\":", s->report_version, s->version);
    put_operations(b, &s->info, &s->reasons, s->feat_reasons, features, s->l->values[GEN_LOOP_CUTTING], s->p,
                   from_window(s->c), s->opt_kept ? s->opt : nullptr);
    jb_puts(b, ",\"job\":{\"safe_z\":");
    jb_num(b, s->p->safe_z);
    jb_puts(b, ",\"cutting\":{");
    const char *names[5] = {"rpm", "feed", "ap", "ae", "finish_ap"};
    double values[5] = {s->p->rpm, s->p->feed, s->p->ap, s->p->ae, s->p->finish_ap};
    bool first = true;
    for (int i = 0; i < 5; i++) {
        // Only positive values are written, so unset values and NaN values are left out.
        if (!(values[i] > 0)) continue;
        jb_putf(b, "%s\"%s\":", first ? "" : ",", names[i]);
        jb_num(b, values[i]);
        first = false;
    }
    jb_puts(b, "},\"features\":");
    if (features) jb_json(b, features);
    else jb_puts(b, "[]");
    jb_puts(b, "},\"per_try\":[");
    // No more than LOOP_ROWS rows are written, even when tries counts more.
    for (int i = 0; i < s->tries && i < LOOP_ROWS; i++) {
        const try_row_t &w = s->rows[i];
        jb_puts(b, i ? ",{\"version\":" : "{\"version\":");
        if (w.version >= 1) jb_putf(b, "%d", w.version);
        else jb_puts(b, "null");
        jb_puts(b, ",\"time_s\":");
        lp_num(b, w.time_s, 0.1);
        jb_puts(b, ",\"chatter_margin\":");
        lp_num(b, w.margin, 0.01);
        // The load is kept as a fraction of the rating: 0.87 is written as 87.
        jb_putf(b, ",\"worst_line\":%d,\"spindle_load_pct\":%.0f,\"deflection_mm\":", w.worst_line, w.load * 100);
        // Deflection is kept in hundredths of a millimetre: 1.5 is written as 0.015 mm.
        lp_num(b, w.deflection * 0.01, 0.0001);
        jb_puts(b, w.optimised ? ",\"optimised\":true}" : "}");
    }
    jb_putf(b, "],\"optimised\":{\"kept\":%s,\"verdict\":", s->opt_kept ? "true" : "false");
    jb_str(b, s->verdict[0] ? s->verdict : "not tried: the loop did not end clean");
    if (s->opt_ran) {
        jb_puts(b, ",\"time_s\":[");
        lp_num(b, s->time_before, 0.01);
        jb_puts(b, ",");
        lp_num(b, s->time_after, 0.01);
        jb_putf(b, "],\"feeds\":%d,\"merged\":%d,\"arcs\":%d,\"retracts\":%d,\"runs\":%d", s->feeds, s->merged, s->arcs,
                s->retracts, s->opt_runs);
    }
    if (s->opt_kept) jb_putf(b, ",\"version\":%d", s->report_version);
    jb_puts(b,
            "},\"meaning\":\"program_generate's closed loop (the program too long to try within its call): each try ran "
            "the program's next version on a fresh twin, the lines that chattered or went over the spindle's load or "
            "whose finishing pass bent the tool more than 0.01 mm remedied in the next (adjusted: all of it so far); "
            "per_try: each version (program_versions, program_load {name, version}; null: not saved), its machining "
            "time, its worst chatter and where, its highest spindle load (VFD current or cutting power, % of the "
            "rating), its finishing passes' largest tool deflection (deflection_mm, lines with a cut of their own); "
            "operations: as program_generate gives them, the last version the generator wrote - with the optimisation "
            "kept, each its share (optimised: its lines' time before and after, its lines changed by reason: chip, "
            "force, power - a lighter cut up to the tool's largest chip, force, the spindle's load limit; air - the "
            "axes' top speed; limit - lowered under a limit; retract - lower over what is under the path; from, to: "
            "the values before and after, lowest and highest); optimised: the clean version's feeds along the path "
            "(time_s before and after), run again and kept when faster with no cut heavier than its heaviest. This "
            "report is the last version kept\"}}");
}

void lp_sentence(lp_t *s)
{
    char *w = s->r->words;
    size_t n = strlen(w), size = sizeof s->r->words;
    // Nothing is added when the words buffer has no room left.
    if (n + 1 >= size) return;
    char whose[80];
    if (s->report_version >= 1) snprintf(whose, sizeof whose, "this report is version %d's", s->report_version);
    else snprintf(whose, sizeof whose, "this report's version is not saved");
    // "tr" plus "y" or "ies" gives "try" or "tries". The adjustments are cut to 300 characters.
    snprintf(w + n, size - n, " Closed loop: %d tr%s, %s%s%.300s; %s.", s->tries, s->tries == 1 ? "y" : "ies", s->ended,
             s->adjust[0] ? "; adjusted: " : "", s->adjust, whose);
    n = strlen(w);
    // The sentence about feeds along the path is added only when the optimisation actually ran.
    if (!s->opt_ran || n + 1 >= size) return;
    if (s->opt_kept) snprintf(w + n, size - n, " Feeds along the path: %.1f s -> %.1f s.", s->time_before, s->time_after);
    else snprintf(w + n, size - n, " Feeds along the path not kept: %.200s.", s->verdict);
}

void lp_log(const lp_t *s, loop_log_t *log)
{
    if (!log) return;
    *log = loop_log_t{};
    log->tries = s->tries;
    log->report_version = s->report_version;
    log->operations_version = s->version;
    log->optimised = s->opt_kept;
    memcpy(log->rows, s->rows, sizeof log->rows);
    snprintf(log->ended, sizeof log->ended, "%s", s->ended);
    // No run is named kept when the run failed or produced no result. A kept optimisation is the
    // last row; otherwise best_try is used, which is -1 when no run was kept.
    bool none = s->r->error[0] || !s->r->result.text || !s->r->result.len;
    log->kept_index = none ? -1 : s->opt_kept ? s->tries - 1 : s->best_try;
}

}   // namespace

// Lower is better. Margin and load are 1 at their limit, and a clean run has deflection of at most
// 1.2.
double loop_score(const try_row_t *row)
{
    return fmax(row->margin, fmax(row->load, row->deflection));
}

// The count is reset on an improvement of more than 0.02 and otherwise grows by one. With best
// 1.30, count 1 and score 1.29 the result is 2, which loop_decide ends as "no progress".
int loop_progress(bool have_best, double best, double score, int count)
{
    if (!have_best) return 0;
    return score < best - 0.02 ? 0 : count + 1;
}

bool loop_alarm17(const loop_try_t *t)
{
    // ALARM:17 is let through only when the run's spindle load went over 1 and the try is not the
    // last one, so the loop can remedy the load.
    return t->why && t->why[0] && strstr(t->why, "ALARM:17") && t->n != LOOP_TRIES && t->row.load > 1.0;
}

bool loop_disagree(const loop_try_t *t)
{
    // The two disagree when there are no per-line rows, or when the report puts the chatter margin
    // over 1 while the lines keep it at 1 or below.
    return !t->lines || (t->report_margin > 1.0 && t->row.margin <= 1.0);
}

bool loop_decide(const loop_try_t *t, char *ended, size_t size)
{
    const char *why = t->why ? t->why : "";
    bool disagree = loop_disagree(t);
    // The checks run in a fixed order: stop, failed run, disagreement, clean, no progress, then
    // tries used up. A stop therefore wins over everything else, and a clean run ends the loop
    // even when no progress was made.
    if (t->stopped) snprintf(ended, size, "stopped");
    else if (why[0] && !loop_alarm17(t)) snprintf(ended, size, "the run did not finish - %.250s", why);
    else if (disagree && t->lines)
        snprintf(ended, size, "the run's report and its lines disagree (chatter margin %.2f against %.2f at line %d) - the "
                              "loop stops",
                 t->report_margin, t->row.margin, t->row.worst_line);
    else if (disagree)
        snprintf(ended, size, "the run's lines could not be read (a program of %d lines; its report's worst chatter margin "
                              "%.2f) - the loop stops",
                 t->program_lines, t->report_margin);
    else if (t->row.margin <= 1.0 && t->row.load <= 1.0 && t->row.deflection <= 1.2 && !t->spring)
        snprintf(ended, size, "clean");
    else if (t->no_progress >= 2) snprintf(ended, size, "no progress");
    else if (t->n >= LOOP_TRIES) snprintf(ended, size, "tries used up");
    else return false;
    return true;
}

// Each field is exchanged, not copied, so every buffer keeps exactly one owner: what the run held
// goes to k, and what k held goes to the run.
void run_swap(ai_run *r, kept_run_t *k)
{
    auto swap = [](auto &a, auto &b) {
        auto t = a;
        a = b;
        b = t;
    };
    swap(r->result, k->result);
    swap(r->answers, k->answers);
    swap(r->preview_issues, k->preview_issues);
    swap(r->profile, k->profile);
    swap(r->text, k->text);
    swap(r->scene, k->scene);
    swap(r->samples, k->samples);
    swap(r->sample_count, k->sample_count);
    swap(r->sample_cap, k->sample_cap);
    swap(r->sample_step, k->sample_step);
    swap(r->curves, k->curves);
    swap(r->curve_count, k->curve_count);
    swap(r->curve_cap, k->curve_cap);
    swap(r->curve_stride, k->curve_stride);
    swap(r->curve_seen, k->curve_seen);
    swap(r->baseline, k->baseline);
    swap(r->check_points, k->check_points);
    swap(r->check_data, k->check_data);
    swap(r->check_tol, k->check_tol);
    swap(r->check_count, k->check_count);
    swap(r->start_t, k->start_t);
    char buf[1500];
    // The text buffers are exchanged through a 1500-byte buffer, copying the whole array each
    // time.
    memcpy(buf, r->words, sizeof r->words), memcpy(r->words, k->words, sizeof r->words), memcpy(k->words, buf, sizeof buf);
    memcpy(buf, r->cut_words, sizeof r->cut_words), memcpy(r->cut_words, k->cut_words, sizeof r->cut_words);
    memcpy(k->cut_words, buf, sizeof k->cut_words);
    memcpy(buf, r->check_words, sizeof r->check_words), memcpy(r->check_words, k->check_words, sizeof r->check_words);
    memcpy(k->check_words, buf, sizeof k->check_words);
    plat_mutex_lock(pool.lock);   // run_status reads the progress
    swap(r->lines_answered, k->lines_answered);
    swap(r->lines, k->lines);
    swap(r->elapsed_s, k->elapsed_s);
    plat_mutex_unlock(pool.lock);
}

// Resetting to an empty record makes a second call, or a later run_swap into it, harmless.
void kept_free(kept_run_t *k)
{
    jb_free(&k->result);
    jb_free(&k->answers);
    jb_free(&k->preview_issues);
    free(k->profile);
    free(k->text);
    free(k->scene);
    free(k->samples);
    free(k->curves);
    json_free(k->baseline);
    free(k->check_points);
    free(k->check_data);
    *k = kept_run_t{};
}

// The twin saves its stock after a try into temp slot index; a failed run or an index outside the
// slots saves nothing.
void loop_stock(ai_call *c, ai_run *r, int index)
{
    gen_setups *s = r->setups;
    if (!s || index < 0 || index >= GEN_TEMPS || r->error[0]) return;
    static plat_mutex *counter_lock = plat_mutex_new();
    static unsigned counter;
    const char *dir = plat_private_dir();
    if (!dir) return;
    plat_mutex_lock(counter_lock);
    // The counter is shared by every call and taken under its own lock, so two saves in this
    // process never get the same name.
    unsigned m = ++counter;
    plat_mutex_unlock(counter_lock);
    char *slot = s->temps[index];
    // The slot's previous file is removed, and the slot left empty until the new save succeeds.
    if (slot[0]) plat_remove(slot);
    slot[0] = 0;
    s->temp_mm3[index] = 0;
    char path[sizeof s->temps[0]];
    snprintf(path, sizeof path, "%s/ferrowvale-setup-%lu-%u.bin", dir, (unsigned long)plat_pid(), m);
    // The name is ours before the twin writes it: made new, never through a link.
    if (!plat_create_new(path)) return;
    jb_buf b{};
    jb_puts(&b, "{\"cmd\":\"stock_save\",\"file\":");
    jb_str(&b, path);
    jb_puts(&b, "}");
    json_node *a = rqj(c, &b, 60);
    // When the twin does not answer, the newly created file is removed and the slot stays empty.
    if (!a) {
        plat_remove(path);
        return;
    }
    snprintf(slot, sizeof s->temps[0], "%s", path);
    s->temp_mm3[index] = jnum(a, "removed_mm3", 0);
    json_free(a);
}

void gen_loop_run(ai_run *r, ai_call *c, char *program, gen_info_t *info, int version, loop_log_t *log)
{
    // Ownership of program and info passes to the loop, which frees them on every path, including
    // this early return.
    lp_t *s = (lp_t *)calloc(1, sizeof(lp_t));
    gen_loop *l = r->loop;
    gen_params_t *p = l ? (gen_params_t *)l->bufs[GEN_LOOP_OPTIONS] : nullptr;
    if (!s || !p) {
        if (!r->error[0]) snprintf(r->error, sizeof r->error, "%s", s ? "the closed loop has no job" : "out of memory");
        free(program);
        gen_info_free(info);
        free(s);
        // The log is cleared with kept_index -1 so the caller sees no kept run.
        if (log) *log = loop_log_t{}, log->kept_index = -1;
        return;
    }
    s->r = r, s->c = c, s->l = l, s->p = p;
    s->program = program;
    // info is moved; the caller's copy is cleared so it is not freed twice.
    s->info = *info;
    *info = gen_info_t{};
    s->version = s->report_version = version;
    s->best = INFINITY;
    s->best_try = -1;
    // The loop works on its own copy of the features; the record's value is replaced whenever a
    // remedy is written.
    s->job_features = runs_copy(l->values[GEN_LOOP_FEATURES]);
    const json_node *cut = l->values[GEN_LOOP_CUTTING];
    remedy_init(&s->rem, s->job_features, (json_node *)cut, arg_num(cut, "rpm", 0) > 0, &s->reasons, s->feat_reasons,
                s->info.ap, s->adjust, sizeof s->adjust);
    r->through_expected = s->info.through > 0;
    if (!program) {
        snprintf(s->ended, sizeof s->ended, "tries used up");
    } else {
        // Tries run until lp_try says stop or LOOP_TRIES are done.
        for (int k = 0; k < LOOP_TRIES && lp_try(s, k); k++) {
        }
    }
    // With no kept run, the report describes the last version written. Otherwise, an error from a
    // later try is moved into the ending and cleared, and the best run replaces whatever the run
    // holds.
    if (s->best_try < 0) {
        s->report_version = s->version;
    } else {
        if (r->error[0]) {
            snprintf(s->ended, sizeof s->ended, "the next try failed: %.250s", r->error);
            r->error[0] = 0;
        }
        run_reset(r);
        run_swap(r, &s->kept);
    }
    kept_free(&s->kept);
    // With an error left, neither report nor sentence is written, but the log is still filled and
    // everything is freed.
    if (!r->error[0]) {
        // Only a clean ending that was not stopped goes on to the optimiser.
        if (!strcmp(s->ended, "clean") && !r->stop_requested.load()) lp_optimise(s);
        lp_report(s);
        lp_sentence(s);
    }
    lp_log(s, log);
    remedy_free(&s->rem);
    free(s->opt);
    json_free(s->job_features);
    free(s->program);
    gen_info_free(&s->info);
    free(s);
}
