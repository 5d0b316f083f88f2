// The generation driver: one job from its features to a stored, checked program. The generator
// writes it; with verify the twin's stability and load models gd_choose speed and depths, the program
// runs on a fresh hidden copy of the set-up within the call, and what the run shows is remedied
// for up to four versions. A program too long for the call goes on behind it as a run of its own.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ai/ai_check.h"
#include "ai/ai_checks.h"
#include "ai/ai_choose.h"
#include "ai/ai_gen.h"
#include "ai/ai_gen_loop.h"
#include "ai/ai_gen_state.h"
#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_osrc.h"
#include "ai/ai_osum.h"
#include "ai/ai_prepare.h"
#include "ai/ai_remedy.h"
#include "ai/ai_runs.h"
#include "ai/ai_tools.h"
#include "ai/ai_twin.h"
#include "cam/cam_gen_int.h"
#include "cam/cam_job.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "inspect/ssheet.h"
#include "prog/progstore.h"
#include "stock/stock.h"

namespace {

// The loop record's parts in the run's gen_loop.
enum { gd_LOOP_FEATURES = GEN_LOOP_FEATURES, gd_LOOP_CUTTING = GEN_LOOP_CUTTING, gd_LOOP_JOB = GEN_LOOP_JOB };
// Local names for the loop record's slot indices: the features, cutting and job slots sit in
// gen_loop's values as parsed JSON, while the program, options and author slots sit in its bufs as
// heap memory, the options one holding a gen_params_t.
enum { gd_LOOP_PROGRAM = GEN_LOOP_PROGRAM, gd_LOOP_OPTIONS = GEN_LOOP_OPTIONS, gd_LOOP_AUTHOR = GEN_LOOP_AUTHOR };

// One generation within the call.
struct gd_drive_t {
    ai_call *c;
    // Options and facts filled by gen_read and gen_values, then changed in place by gd_choose and
    // remedy_step between tries.
    gen_job_t j;
    // The caller's features array; gd_drive_free leaves it alone, unlike kept.
    json_node *features;
    const char *outlines;
    gen_grid_t *grid;
    bool verify;
    // Facts of the last program gen_program wrote; gd_write_program replaces it together with
    // program, so the two always describe the same text.
    gen_info_t info;
    char *program;
    // Why each cutting value was chosen; gd_choose snapshots and restores it along with the
    // options.
    why_rec reasons;
    why_rec feat_reasons[REMEDY_FEATS];
    // The reason shown when no run result is reported: not asked for, not run, failed, or gone on
    // behind the call.
    char why[700];
    // Non-empty once a run took the program behind the call, from gd_go_behind or gd_fallback; the
    // hidden copy is then left open for that run.
    char run_id[16];
    // Plain-text cut check of the last try; empty when the try did not complete or its tops could
    // not be probed.
    char check_text[600];
    jb_buf check_json;
    osum_t osum;
    // Set once a try's run returned success.
    bool ran;
    // Only computed when the run had near misses and the program cuts through.
    bool intended_near;   // the near misses are the tool near the table the program means
    // Tries made within the call; GEN_BEHIND when the program went behind before any try, which
    // picks the estimate wording in gd_behind_why.
    int tries;
    // Features as remedy_step last rewrote them, owned here; null while the caller's features
    // still apply.
    json_node *kept;
    remedy_state_t rem;
    // Snapshot of the set-up the hidden copies are prepared from; owned here until gd_go_behind
    // hands it to a run.
    osrc *src;
    ai_run own;           // the call's own run record for the tries
    double deadline;
    double estimate;
    // Stored program version from progstore_save; below 1 when nothing was stored.
    int version;
    char path[700];
    // Makes gd_save_program act once per drive, however many paths call it.
    bool saved;
    // JSON text of the job save's outcome, put into the result's "saved".
    char job_saved[400];
};

// Appends with a "; " separator, so "rpm lowered" plus "ap halved" gives "rpm lowered; ap halved";
// an empty text, or a buffer within three bytes of full, adds nothing, and a long text is cut off
// by snprintf.
void gd_adjust_add(gd_drive_t *d, const char *text)
{
    size_t n = strlen(d->j.adjust);
    if (!text[0] || n + 3 >= sizeof d->j.adjust) return;
    snprintf(d->j.adjust + n, sizeof d->j.adjust - n, "%s%s", n ? "; " : "", text);
}

// Writes into a fresh gen_info_t and only swaps it in on success, so a failed write keeps the
// previous program and info intact and leaves the reason in err.
bool gd_write_program(gd_drive_t *d, const json_node *features, char *err, size_t size)
{
    gen_info_t info{};
    char *text = gen_program(features, &d->j.p, &info, err, size);
    if (!text) {
        gen_info_free(&info);
        return false;
    }
    free(d->program);
    gen_info_free(&d->info);
    d->program = text;
    d->info = info;
    return true;
}

// Compares the parsed tools' specs rather than the raw strings; an empty, missing or unparsable
// text on either side counts as different.
bool gd_same_tool(const char *a, const char *b)
{
    stock_tool_t ta{}, tb{};
    char msg[200];
    if (!a || !b || !a[0] || !b[0]) return false;
    if (!stock_parse_tool(a, &ta, msg, sizeof msg) || !stock_parse_tool(b, &tb, msg, sizeof msg)) return false;
    return !strcmp(ta.spec, tb.spec);
}

// The hidden twin of a try is closed and its slot given back.
void gd_close_copy(ai_call *c)
{
    // Only a slot whose name starts with '~' (a hidden copy) has its twin detached and closed; the
    // slot is given back only if this call holds it, and the close itself runs after the pool lock
    // is released.
    if (!c->machine) return;
    plat_mutex_lock(pool.lock);
    ai_twin *gone = c->machine->name[0] == '~' ? c->machine->twin : nullptr;
    if (gone) c->machine->twin = nullptr;
    if (c->machine->busy == c->call_no) slot_let_go(c->machine);
    plat_mutex_unlock(pool.lock);
    ai_twin_close(gone);
    c->machine = nullptr;
}

// Marks the call hidden, then takes the "~gen" slot and prepares the source set-up on it; on false
// the call's error says which step failed.
bool gd_take_gen(gd_drive_t *d)
{
    ai_call *c = d->c;
    c->hidden = 1;
    return acquire_slot_as(c, "~gen", true) && prepare(c, d->src);
}

void gd_why_not_run(gd_drive_t *d, const char *message)
{
    // The message is capped at 250 characters so the prefix always fits why.
    snprintf(d->why, sizeof d->why, "not run: %.250s", message);
}

// Speed and depths from the twin's models, each written again or put back.
bool gd_choose(gd_drive_t *d, bool load)
{
    // Snapshots of options and reasons, so a program that cannot be written with the chosen values
    // is restored to what it was.
    gen_params_t before = d->j.p;
    why_rec why_before = d->reasons;
    char note[CHOOSE_NOTE_SIZE] = "";
    const json_node *cut = d->c->args ? json_get(d->c->args, "cutting") : nullptr;
    // load picks the load model, otherwise the stability model, which also looks at the features;
    // both may change options, info and reasons together.
    bool changed = load ? load_choose(d->c, &d->j.p, &d->info, cut, note, &d->reasons)
                        : stab_choose(d->c, &d->j.p, &d->info, d->features, cut, note, &d->reasons);
    // Nothing chosen: the current program already matches the options.
    if (!changed) return true;
    char err[780];
    // The new values take effect only through a rewritten program; the model's note goes into
    // adjust only when that rewrite worked.
    if (gd_write_program(d, d->features, err, sizeof err)) {
        gd_adjust_add(d, note);
        return true;
    }
    // The chosen values could not be written, so the old ones return and the program is written
    // again from them; if even that fails the whole call fails with the error.
    d->j.p = before;
    d->reasons = why_before;
    if (gd_write_program(d, d->features, err, sizeof err)) return true;
    return fail(d->c, "%s", err);
}

// One try on the prepared "~gen"; false when the driver goes on to saving or behind the call.
enum { gd_TRY_DONE, gd_TRY_SAVE, gd_TRY_BEHIND };
// Returns gd_TRY_DONE after a run, gd_TRY_BEHIND when the run failed for lack of time within the
// call, gd_TRY_SAVE for any other run failure with why set; every path closes the hidden copy and
// frees the check points.
int gd_try_once(gd_drive_t *d, json_node **profile)
{
    ai_call *c = d->c;
    int n = 0;
    // Tops at the check points are probed before the run; if the buffer or the probe fails, before
    // stays null and this try gets no cut check.
    ai_shape_pt *pts = gen_check_points(&d->info, &n);
    double *before = pts ? (double *)malloc(sizeof(double) * (size_t)n) : nullptr;
    if (pts && (!before || !probe_tops(c, pts, n, before))) {
        free(before);
        before = nullptr;
    }
    bool ok = gen_try_run(c, &d->own, d->program, &d->osum, profile);
    if (!ok) {
        gd_close_copy(c);
        free(pts);
        free(before);
        // Running out of the call's time is not a failure: the error is cleared and the driver
        // goes behind the call instead.
        if (strstr(c->error, "within the call's time")) {
            c->error[0] = 0;
            return gd_TRY_BEHIND;
        }
        snprintf(d->why, sizeof d->why, "the run failed: %.250s", c->error);
        c->error[0] = 0;
        return gd_TRY_SAVE;
    }
    d->ran = true;
    d->intended_near = false;
    // Near misses in a program that cuts through are asked about: when the twin reports the tool
    // near the table, the misses are the ones the program means.
    if (d->osum.near_misses > 0 && d->info.through > 0) {
        json_node *st = rq(c, "{\"cmd\":\"state\"}", 60);
        d->intended_near = !strcmp(jstr(st, "frame.near_what", ""), "tool/table");
        json_free(st);
    }
    // The previous try's check is dropped, so a try without a check reports none.
    jb_free(&d->check_json);
    d->check_text[0] = 0;
    // Comparing tops before and after only makes sense for a run that completed.
    if (before && d->osum.completed) {
        double *after = (double *)malloc(sizeof(double) * (size_t)n);
        if (after && probe_tops(c, pts, n, after)) {
            jb_buf members{};
            cut_check(pts, n, before, after, &members, d->check_text, d->j.res);
            jb_puts(&d->check_json, "{");
            // cut_check's members begin with a comma; it is skipped so the braces make a valid
            // object.
            if (members.text) jb_puts(&d->check_json, members.text[0] == ',' ? members.text + 1 : members.text);
            jb_puts(&d->check_json, "}");
            jb_free(&members);
        }
        free(after);
    }
    free(pts);
    free(before);
    gd_close_copy(c);
    return gd_TRY_DONE;
}

// The loop record for a run behind the call; false when memory ran out.
bool gd_loop_fill(gd_drive_t *d, ai_run *r)
{
    // The record is attached to the run before it is filled, so when this returns false the slots
    // filled so far are already on the run.
    gen_loop *l = (gen_loop *)calloc(1, sizeof(gen_loop));
    if (!l) return false;
    r->loop = l;
    jb_buf b{};
    // Features are copied by a round trip through JSON text, the remedied ones when there are any,
    // so the loop owns its own tree.
    jb_json(&b, d->kept ? d->kept : d->features);
    l->values[gd_LOOP_FEATURES] = json_parse(b.text, nullptr, 0);
    jb_free(&b);
    const json_node *cut = d->c->args ? json_get(d->c->args, "cutting") : nullptr;
    if (cut) {
        jb_json(&b, cut);
        l->values[gd_LOOP_CUTTING] = json_parse(b.text, nullptr, 0);
        jb_free(&b);
    }
    jb_puts(&b, "{");
    bool first = true;
    // The job is the call's arguments without machine, setup and verify, the same filter
    // gd_save_program uses.
    for (size_t k = 0; d->c->args && k < d->c->args->count; k++) {
        const char *key = d->c->args->keys[k];
        if (!strcmp(key, "machine") || !strcmp(key, "setup") || !strcmp(key, "verify")) continue;
        jb_puts(&b, first ? "" : ",");
        first = false;
        jb_str(&b, key);
        jb_puts(&b, ":");
        jb_json(&b, d->c->args->items[k]);
    }
    jb_puts(&b, "}");
    l->values[gd_LOOP_JOB] = json_parse(b.text, nullptr, 0);
    jb_free(&b);
    l->bufs[gd_LOOP_PROGRAM] = strdup(d->program);
    gen_params_t *p = (gen_params_t *)malloc(sizeof(gen_params_t));
    if (p) {
        *p = d->j.p;
        p->stock_grid = nullptr;   // the grid is the call's; the loop reads the twin's own
        // These point at this call, which has ended by the time the loop's thread reads the
        // options.
        p->progress = nullptr, p->user = nullptr, p->cancel = nullptr;
    }
    l->bufs[gd_LOOP_OPTIONS] = (char *)p;
    char author[100];
    // The window's calls are saved as "operator", others as "ai:" and the client's name, or
    // "ai:AI" without one.
    if (from_window(d->c)) snprintf(author, sizeof author, "operator");
    else snprintf(author, sizeof author, "ai:%.90s", d->c->client[0] ? d->c->client : "AI");
    l->bufs[gd_LOOP_AUTHOR] = strdup(author);
    // The cutting slot is optional; every other slot must have been made.
    return l->values[gd_LOOP_FEATURES] && l->values[gd_LOOP_JOB] && l->bufs[gd_LOOP_PROGRAM] && p && l->bufs[gd_LOOP_AUTHOR];
}

void gd_save_program(gd_drive_t *d);

// The reason of a verification that goes on as run d->run_id.
void gd_behind_why(gd_drive_t *d, const char *suffix)
{
    // Tries of 2 to 4 mean some versions ran within the call, reported as tries-1 (3 gives "tried
    // 2 times"); otherwise the estimate explains it; the suffix opens the parenthesis the final
    // ")" closes.
    if (d->tries > 1 && d->tries < GEN_BEHIND)
        snprintf(d->why, sizeof d->why,
                 "tried %d times within this call (adjusted as said), then out of time: the last version's full check "
                 "runs on as %s%s; result_image then shows it)",
                 d->tries - 1, d->run_id, suffix);
    else
        snprintf(d->why, sizeof d->why,
                 "about %.0f s of machining: too long to try within this call, so its full check runs on as %s%s; "
                 "result_image then shows it)",
                 d->estimate, d->run_id, suffix);
}

// Without a closed loop the program still runs once, as an ordinary run of the call.
void gd_fallback(gd_drive_t *d, const char *reason)
{
    // The "~gen" copy is dropped and a hidden "sim" slot taken for one ordinary run; without a
    // slot or a prepared set-up the reason, or the call's error, becomes why.
    ai_call *c = d->c;
    gd_close_copy(c);
    c->error[0] = 0;
    c->hidden = 1;
    if (!acquire_hidden(c, "sim", 4) || !prepare(c, d->src)) {
        snprintf(d->why, sizeof d->why, "%.690s", c->error[0] ? c->error : reason);
        c->error[0] = 0;
        gd_close_copy(c);
        return;
    }
    int n = 0;
    ai_shape_pt *pts = gen_check_points(&d->info, &n);
    double *tops = pts ? (double *)malloc(sizeof(double) * (size_t)n) : nullptr;
    // The check points and their pre-run tops pass with their ownership into the call's shape
    // fields, for the run to compare against; on any failure they are just freed.
    if (pts && tops && probe_tops(c, pts, n, tops)) {
        free(c->shape_points);
        free(c->shape_heights);
        c->shape_points = pts, c->shape_heights = tops, c->shape_count = n, c->shape_tol = d->j.res;
        pts = nullptr, tops = nullptr;
    }
    free(pts);
    free(tops);
    // The call's output, text, error flag and no_wait are saved, so starting the run leaves the
    // call's own answer untouched; they are put back once the run's answer is read.
    jb_buf out = c->out;
    c->out = jb_buf{};
    char text[sizeof c->text];
    memcpy(text, c->text, sizeof text);
    uint8_t was_error = c->is_error, no_wait = c->no_wait;
    c->text[0] = 0;
    c->is_error = 0;
    // no_wait makes start_program_as answer with a run id instead of waiting for the run.
    c->no_wait = 1;
    bool started = start_program_as(c, d->program, d->j.p.name);
    json_node *a = started && c->out.text ? json_parse(c->out.text, nullptr, 0) : nullptr;
    const char *id = jstr(a, "run", "");
    // Only a started run with an id and no error goes on behind; a started run without one reports
    // its text, a failed start its error.
    if (started && id[0] && !c->is_error) {
        snprintf(d->run_id, sizeof d->run_id, "%s", id);
        char suffix[400];
        snprintf(suffix, sizeof suffix,
                 " (no closed loop: %.120s) - run_status {run: \"%s\"} gives its report (chatter, collisions, the "
                 "workpiece",
                 reason, d->run_id);
        gd_behind_why(d, suffix);
    } else if (started) {
        snprintf(d->why, sizeof d->why, "%.300s", c->text[0] ? c->text : "the check found problems");
    } else {
        snprintf(d->why, sizeof d->why, "%.690s", c->error[0] ? c->error : reason);
    }
    json_free(a);
    jb_free(&c->out);
    c->out = out;
    memcpy(c->text, text, sizeof text);
    c->is_error = was_error;
    c->no_wait = no_wait;
    c->error[0] = 0;
    // Without a run id nothing holds the copy, so it is closed here.
    if (!d->run_id[0]) gd_close_copy(c);
}

// Behind the call: saved now, a run of its own on "~sim1".."~sim4" with the loop record.
void gd_go_behind(gd_drive_t *d)
{
    ai_call *c = d->c;
    // Saved first, so the program is stored whichever way the rest goes.
    gd_save_program(d);
    char reason[200] = "";
    // Any failure below leaves r null with a reason, and gd_fallback runs the program once
    // instead.
    ai_run *r = (ai_run *)calloc(1, sizeof(ai_run));
    if (!r || !gd_loop_fill(d, r)) {
        snprintf(reason, sizeof reason, "out of memory");
        run_free(r);
        r = nullptr;
    }
    if (r) {
        c->hidden = 1;
        if (!acquire_hidden(c, "sim", 4)) {
            snprintf(reason, sizeof reason, "%.190s", c->error);
            run_free(r);
            r = nullptr;
        }
    }
    if (r) {
        r->machine = c->machine;
        r->owner = c->call_no;
        r->on_window = 0;
        // The run's time budget, in seconds.
        r->timeout_s = 3600;
        snprintf(r->program, sizeof r->program, "%.95s", d->j.p.name);
        snprintf(r->started, sizeof r->started, "%s", c->started_from);
        snprintf(r->stage, sizeof r->stage, "starting");
        r->source = d->src;
        // When the run cannot be added, the source is taken off it before run_free, so d->src
        // stays the driver's and gd_drive_free frees it.
        if (!run_add(c, r, "r")) {
            snprintf(reason, sizeof reason, "%.190s", c->error);
            r->source = nullptr;
            run_free(r);
            r = nullptr;
            gd_close_copy(c);
        }
    }
    c->error[0] = 0;
    if (!r) {
        gd_fallback(d, reason);
        return;
    }
    // The source belongs to the run from here on, so gd_drive_free must not free it.
    d->src = nullptr;   // the run's from now on
    // The twin stays for the run after the call ends.
    c->keep_twin = 1;
    note(c, i18n_mark("ai", "running %s"), r->program);
    snprintf(d->run_id, sizeof d->run_id, "%s", r->id);
    // A run whose thread does not start is finished at once.
    if (!run_thread_start(r, gen_thread)) run_finish(r, c);
    char suffix[400];
    snprintf(suffix, sizeof suffix,
             ", as a closed loop: up to %d versions on fresh twins, each one's worst chatter remedied in the next, the "
             "versions saved - run_status {run: \"%s\"} gives the last one's report (chatter, collisions, the workpiece, "
             "closed_loop: what it changed",
             6, r->id);
    gd_behind_why(d, suffix);
}

// The program is stored, its operations kept beside that version, then the job saved against the
// same version; a version below 1 stops after the program save.
void gd_save_program(gd_drive_t *d)
{
    if (d->saved) return;
    d->saved = true;
    ai_call *c = d->c;
    bool unchanged = false;
    char msg[300] = "";
    // Job edits and generation are noted apart in both stores.
    const char *note_text = c->tool && !strcmp(c->tool, "job_edit") ? "job_edit" : "program_generate";
    d->version = progstore_save(d->j.p.name, d->program, "generator", note_text, 0, nullptr, &unchanged, d->path,
                                sizeof d->path, msg, sizeof msg);
    if (d->version < 1) return;
    ops_keep(d->j.p.name, d->version, &d->info);
    // A job can only be made from an object of arguments.
    if (!c->args || c->args->kind != JSON_OBJECT) return;
    jb_buf b{};
    jb_puts(&b, "{");
    bool first = true;
    for (size_t k = 0; k < c->args->count; k++) {
        const char *key = c->args->keys[k];
        if (!strcmp(key, "machine") || !strcmp(key, "setup") || !strcmp(key, "verify")) continue;
        jb_puts(&b, first ? "" : ",");
        first = false;
        jb_str(&b, key);
        jb_puts(&b, ":");
        jb_json(&b, c->args->items[k]);
    }
    jb_puts(&b, "}");
    json_node *job = json_parse(b.text, nullptr, 0);
    jb_free(&b);
    char author[100], err[300] = "";
    if (from_window(c)) snprintf(author, sizeof author, "operator");
    else snprintf(author, sizeof author, "ai:%.90s", c->client[0] ? c->client : "AI");
    bool same = false;
    // The job is tied to the program version just stored; same says whether it matched the last
    // one.
    int jv = job ? cam_job_save(d->j.p.name, job, author, note_text, d->version, &same, err, sizeof err) : -1;
    json_free(job);
    if (jv >= 1) snprintf(d->job_saved, sizeof d->job_saved, "{\"version\":%d,\"same\":%s}", jv, same ? "true" : "false");
    else {
        jb_buf e{};
        jb_puts(&e, "{\"error\":");
        jb_str(&e, err[0] ? err : "not saved");
        jb_puts(&e, "}");
        snprintf(d->job_saved, sizeof d->job_saved, "%s", e.text);
        jb_free(&e);
    }
}

// ---- the result ------------------------------------------------------------------------------------

void gd_put_result(gd_drive_t *d)
{
    // Builds the call's result object in c->out, replacing whatever was there.
    ai_call *c = d->c;
    jb_buf *b = &c->out;
    const gen_info_t &in = d->info;
    jb_free(b);
    jb_puts(b, "{\"gcode\":");
    jb_str(b, d->program);
    // The total feature count, when set, takes the place of feat_count.
    jb_putf(b, ",\"lines\":%d,\"features\":%d,\"tool\":", in.lines, in.feat_total ? in.feat_total : in.feat_count);
    jb_str(b, d->j.p.tool);
    if (d->outlines && d->outlines[0]) {
        jb_puts(b, ",\"outlines_from_programs\":");
        jb_str(b, d->outlines);
    }
    if (in.notes[0]) {
        jb_puts(b, ",\"notes\":");
        jb_str(b, in.notes);
    }
    jb_puts(b, ",\"material\":");
    jb_str(b, d->j.p.material);
    jb_putf(b, ",\"cutting\":{\"rpm\":%.0f,\"feed\":%.0f,\"plunge\":%.0f,\"ap\":%.3f,\"ae\":%.3f", in.rpm, in.feed,
            in.plunge, in.ap, in.ae);
    const json_node *cut = c->args ? json_get(c->args, "cutting") : nullptr;
    // finish_ap is reported only when the request asked for one.
    if (arg_num(cut, "finish_ap", 0) > 0) jb_putf(b, ",\"finish_ap\":%.3f", d->j.p.finish_ap);
    jb_puts(b, "},\"safe_z\":{\"z\":");
    jb_num(b, d->j.p.safe_z);
    jb_puts(b, ",\"asked\":");
    jb_num(b, d->j.asked_safe_z);
    jb_puts(b, ",\"room_mm\":");
    // The room over the blank is rounded to 0.01 mm, so 12.3456 gives 12.35; null when unknown.
    if (std::isfinite(d->j.rise)) jb_num(b, round(d->j.rise * 100) / 100);
    else jb_puts(b, "null");
    // Lowered when the options' safe Z ended below the one asked for by more than 1e-9.
    jb_putf(b, ",\"lowered\":%s}", d->j.p.safe_z < d->j.asked_safe_z - 1e-9 ? "true" : "false");
    jb_puts(b, ",\"operations\":");
    put_operations(b, &in, &d->reasons, d->feat_reasons, d->kept ? d->kept : d->features, cut, &d->j.p, from_window(c),
                   nullptr);
    // Spans are reported only for more than 64 features with a line map: each is [first line, last
    // line, deepest layer, tool], lines counted from 1, and 0 for a feature with no lines; every
    // feature scans every line.
    if (in.feat_total > 64 && in.map) {
        jb_puts(b, ",\"feature_spans\":[");
        for (int32_t f = 1; f <= in.feat_total; f++) {
            int32_t first = 0, last = 0, layers = 0;
            for (int32_t l = 0; l < in.lines; l++)
                if (in.map[l].feature == f) {
                    if (!first) first = l + 1;
                    last = l + 1;
                    if (in.map[l].layer > layers) layers = in.map[l].layer;
                }
            jb_putf(b, "%s[%d,%d,%d,%d]", f > 1 ? "," : "", first, last, layers, in.feat_tools ? in.feat_tools[f - 1] : 0);
        }
        jb_puts(b, "]");
    }
    jb_putf(b, ",\"path_mm\":{\"cut\":%.1f,\"rapid\":%.1f}", in.feed_len, in.rapid_len);
    jb_puts(b, ",\"verification\":");
    // A run report belongs here only when a try ran within the call and nothing went on behind it;
    // otherwise why explains, with the behind run's id when there is one.
    if (d->ran && d->osum.time_s > 0 && !d->run_id[0]) {
        jb_buf s{};
        put_osum(&s, &d->osum);
        s.text[s.len - 1] = 0;   // members follow before its brace
        jb_puts(b, s.text);
        jb_free(&s);
        jb_putf(b, ",\"generated_times\":%d,\"adjusted\":", d->tries);
        jb_str(b, d->j.adjust);
        if (d->check_json.len) {
            jb_puts(b, ",\"cut_check\":");
            jb_puts(b, d->check_json.text);
        }
        jb_puts(b, "}");
    } else {
        jb_puts(b, "{\"ran\":false,\"why\":");
        jb_str(b, d->why[0] ? d->why : "not run");
        if (d->j.adjust[0]) {
            jb_puts(b, ",\"adjusted\":");
            jb_str(b, d->j.adjust);
        }
        if (d->run_id[0]) {
            jb_puts(b, ",\"check_run\":");
            jb_str(b, d->run_id);
        }
        jb_puts(b, "}");
    }
    // The saved block appears only when a program version was stored.
    if (d->version >= 1) {
        jb_putf(b, ",\"saved\":{\"version\":%d,\"path\":", d->version);
        jb_str(b, d->path);
        jb_putf(b, ",\"job\":%s}", d->job_saved[0] ? d->job_saved : "{\"error\":\"not saved\"}");
    }
    jb_puts(b, ",\"zero\":\"the program's X0 Y0 Z0: where G54 is (setup_work_zero; Z0 on the blank's top)\"}");
}

// Says the same outcome as gd_put_result in one sentence for the user.
void gd_put_text(gd_drive_t *d)
{
    ai_call *c = d->c;
    const gen_info_t &in = d->info;
    bool from = d->outlines && d->outlines[0];
    char head[1500];
    // The head names where outlines came from, the feature and line counts, speed, feed, depth and
    // any adjustment.
    snprintf(head, sizeof head, "%s%s%s%d feature(s) as %d lines (S%.0f F%.0f, %.2f mm deep cuts%s%s); ",
             from ? "From " : "", from ? d->outlines : "", from ? ". " : "", in.feat_total ? in.feat_total : in.feat_count,
             in.lines, in.rpm, in.feed, in.ap, d->j.adjust[0] ? "; adjusted: " : "", d->j.adjust);
    char text[1500];
    if (d->ran && d->osum.time_s > 0 && !d->run_id[0]) {
        const osum_t &s = d->osum;
        // Near misses that are not the intended tool-near-table count against a clean result.
        bool other_near = s.near_misses > 0 && !d->intended_near;
        // Clean needs a completed run without rapid cuts, collisions or unintended near misses,
        // and a chatter margin of at most 1.
        bool clean = s.completed && !s.rapid_cuts && !s.collisions && !other_near && s.max_chatter_margin <= 1;
        // Rapid cuts or collisions win over near misses; intended near misses get their own
        // remark.
        const char *remark = s.rapid_cuts || s.collisions ? ", with rapid cuts or collisions: look at the report"
                             : s.near_misses && d->intended_near
                                 ? ", the tool near the table cutting through, as the program means to"
                             : other_near ? ", with rapid cuts or collisions: look at the report"
                                          : "";
        char alarm[300] = "";
        if (s.first_alarm) {
            const char *doc = ai_grbl_alarm(s.first_alarm);
            char words[120];
            size_t n = 0;
            // Only the alarm description's first sentence is kept, up to a period or line end and
            // at most 119 characters.
            for (; doc && doc[n] && doc[n] != '.' && doc[n] != '\n' && n < sizeof words - 1; n++) words[n] = doc[n];
            words[n] = 0;
            snprintf(alarm, sizeof alarm, " (ALARM:%d, %s, at line %d%s)", s.first_alarm, n ? words : "alarm",
                     s.last_line,
                     s.first_alarm == 2 ? ": a move leaves the machine's travel - a feature off the table, or a "
                                          "clearance too high?"
                                        : "");
        }
        snprintf(text, sizeof text, "%son a twin with the same setup it %s%s in %.1f s: force %.1f N, chatter margin %.2f%s%s.",
                 head, s.completed ? "ran" : "did NOT run cleanly", alarm, s.time_s, s.max_force_n,
                 s.max_chatter_margin, remark, clean ? "" : " - check before using it");
    } else {
        snprintf(text, sizeof text, "%s%s.", head, d->why[0] ? d->why : "not run");
    }
    size_t n = strlen(text);
    // Each extra sentence is appended only while the buffer has room, and snprintf cuts it at the
    // end.
    if (d->check_text[0] && n < sizeof text - 1) n += snprintf(text + n, sizeof text - n, " Checked: %.500s.", d->check_text);
    n = strlen(text);
    if (in.notes[0] && n < sizeof text - 1) snprintf(text + n, sizeof text - n, " Note: %.700s.", in.notes);
    say(c, "%s", text);
}

// Frees what the drive owns; features, outlines and the grid are the caller's, and src is null
// here once a run took it.
void gd_drive_free(gd_drive_t *d)
{
    free(d->program);
    gen_info_free(&d->info);
    json_free(d->kept);
    jb_free(&d->check_json);
    remedy_free(&d->rem);
    osrc_free(d->src);
    run_reset(&d->own);
    json_free(d->own.baseline);
}

// The tries within the call, then behind it when time runs short.
void gd_verify_within(gd_drive_t *d)
{
    ai_call *c = d->c;
    // The tries must finish by the call's wait limit.
    d->deadline = plat_now() + wait_max();
    d->own.timeout_s = 3600;
    d->own.deadline = d->deadline;
    snprintf(d->own.program, sizeof d->own.program, "%.95s", d->j.p.name);
    bool prepared = gd_take_gen(d);
    const json_node *cut = c->args ? json_get(c->args, "cutting") : nullptr;
    // A speed asked for in "cutting" is never changed by the remedies.
    bool speed_fixed = arg_num(cut, "rpm", 0) > 0;
    // The models choose only on a prepared copy and for a single-tool program, stability first,
    // then load; a failure ends the drive with the call's error set.
    if (prepared && d->info.tool_changes == 0) {
        double rpm = d->j.p.rpm;
        if (!gd_choose(d, false) || !gd_choose(d, true)) return;
        // A speed the models changed counts as fixed too.
        speed_fixed = speed_fixed || d->j.p.rpm != rpm;
    }
    c->error[0] = 0;
    d->estimate = gen_estimate_s(&d->info);
    // The remedy state starts from the features, the asked cutting, the reasons and the first
    // depth, and writes its notes into adjust.
    remedy_init(&d->rem, d->features, (json_node *)cut, speed_fixed, &d->reasons, d->feat_reasons, d->info.ap,
                d->j.adjust, sizeof d->j.adjust);
    // Example: an estimate of 200 s with 60 s left exceeds 3*60-10 = 170, so no try is made within
    // the call.
    if (gen_goes_behind(d->estimate, d->deadline - plat_now())) {
        gd_close_copy(c);
        d->tries = GEN_BEHIND;
        gd_go_behind(d);
        return;
    }
    // When the first preparation failed it is tried once more; a second failure is the reason
    // nothing ran.
    if (!prepared) {
        gd_close_copy(c);
        c->error[0] = 0;
        if (!gd_take_gen(d)) {
            gd_why_not_run(d, c->error);
            c->error[0] = 0;
            gd_close_copy(c);
            return;
        }
    }
    for (d->tries = 1;; d->tries++) {
        json_node *profile = nullptr;
        // Each iteration runs one version, reads its per-line profile and decides whether another
        // remedied version is worth it.
        int got = gd_try_once(d, &profile);
        if (got == gd_TRY_BEHIND) {
            json_free(profile);
            gd_go_behind(d);
            return;
        }
        if (got == gd_TRY_SAVE) {
            json_free(profile);
            return;
        }
        json_node *rows = json_get(profile, "per_line");
        // The run's per-line rows update the program's deflection facts before the remedy
        // decision.
        fit_defl_set(&d->info, rows);
        // At most GEN_TRIES_MAX versions; a run that needs no remedy ends the loop with the last
        // program kept.
        if (d->tries >= GEN_TRIES_MAX || !remedy_wanted(rows, &d->info)) {
            json_free(profile);
            return;
        }
        // The remedy state is told of the current kept features and program before it steps.
        d->rem.kept = d->kept;
        d->rem.program = d->program;
        json_node *next = nullptr;
        int done = remedy_step(&d->rem, &d->j.p, &d->info, rows, &next);
        json_free(profile);
        // No remedy applied: the last run stands.
        if (done <= 0) {
            json_free(next);
            return;
        }
        char err[780];
        // The next program comes from the features remedy_step returned, else the kept ones, else
        // the caller's.
        const json_node *from = next ? next : d->kept ? d->kept : d->features;
        if (!gd_write_program(d, from, err, sizeof err)) {
            // A remedy that cannot be written is undone on the options, and the last run's program
            // stays.
            remedy_undo(&d->rem, &d->j.p, err);
            json_free(next);
            return;
        }
        if (next) {
            json_free(d->kept);
            d->kept = next;
        }
        // Each version runs on a fresh copy of the set-up.
        if (!gd_take_gen(d)) {
            gd_why_not_run(d, c->error);
            c->error[0] = 0;
            gd_close_copy(c);
            d->tries++;
            return;
        }
    }
}

}   // namespace

// Tests may replace this with a run of their own.
bool (*gen_try_run)(ai_call *c, ai_run *r, const char *program, osum_t *s, json_node **profile) = run_sync;

// Turns the program's probes into check points, negating z for the cut check, so a probe z of 2
// becomes -2; count stays 0 when there are none or memory runs out.
ai_shape_pt *gen_check_points(const gen_info_t *info, int *count)
{
    *count = 0;
    if (!info->probes || info->probe_count <= 0) return nullptr;
    ai_shape_pt *pts = (ai_shape_pt *)malloc(sizeof(ai_shape_pt) * (size_t)info->probe_count);
    if (!pts) return nullptr;
    for (int32_t i = 0; i < info->probe_count; i++) {
        const gen_probe_t &g = info->probes[i];
        pts[i] = ai_shape_pt{g.x, g.y, -g.z, g.tol, g.kind, g.slope, g.tol2};
    }
    *count = info->probe_count;
    return pts;
}

double gen_estimate_s(const gen_info_t *info)
{
    // Cut length over feed plus rapid length at 3000 mm/min, in minutes, times 60: 6000 mm at 1200
    // mm/min (5 min) and 1500 mm rapid (0.5 min) give 330 s; the feed is floored at 1.
    return (info->feed_len / fmax(info->feed, 1) + info->rapid_len / 3000) * 60;
}

bool gen_goes_behind(double estimate_s, double left_s)
{
    // Example: 40 s left allows estimates up to 3*40-10 = 110 s within the call.
    return estimate_s > 3 * left_s - 10;
}

void gen_progress_call(void *ctx, int index, int count, const char *op)
{
    ai_call *c = (ai_call *)ctx;
    // Without a progress callback, or with an index past the count, nothing is said.
    if (!c || !c->progress || index >= count) return;
    char text[200];
    // Operations are counted from 1 for the user; the name is cut at 40 characters.
    snprintf(text, sizeof text, "planning operation %d of %d: %.40s", index + 1, count, op ? op : "");
    c->progress(c->progress_ctx, text);
}

bool ops_keep(const char *name, int version, const gen_info_t *info)
{
    jb_buf b{};
    ssheet_ops_json(info, &b);
    char msg[200];
    // Nothing is stored when the operations JSON could not be built.
    bool ok = b.text && progstore_put_extra(name, version, "ops", b.text, msg, sizeof msg);
    jb_free(&b);
    return ok;
}

void stage(ai_run *r, const char *text)
{
    // Under the pool lock, since others read the stage; a new stage restarts the line counters.
    plat_mutex_lock(pool.lock);
    snprintf(r->stage, sizeof r->stage, "%.119s", text);
    r->lines_answered = r->lines = 0;
    plat_mutex_unlock(pool.lock);
}

// Clears a run's results of the previous try, leaving its identity, machine and loop as they are.
void run_reset(ai_run *r)
{
    jb_free(&r->result);
    jb_free(&r->answers);
    jb_free(&r->preview_issues);
    r->words[0] = r->error[0] = r->why[0] = r->cut_words[0] = 0;
    free(r->profile), r->profile = nullptr;
    free(r->text), r->text = nullptr;
    free(r->scene), r->scene = nullptr;
    free(r->samples), r->samples = nullptr;
    free(r->curves), r->curves = nullptr;
    r->sample_count = r->sample_cap = r->curve_count = r->curve_cap = r->curve_seen = 0;
    free(r->check_points), r->check_points = nullptr;
    free(r->check_data), r->check_data = nullptr;
    r->check_count = 0;
    r->lines_answered = r->lines = 0;
    r->elapsed_s = 0;
}

// The twin seconds one try behind the call may take.
static double gd_try_limit(const gen_info_t *info, const json_node *features)
{
    char buf[40];
    // A positive TRY_TIME_S in the environment overrides the computed limit.
    const char *env = plat_env("TRY_TIME_S", buf, sizeof buf);
    double v = env ? atof(env) : 0;
    if (v > 0) return v;
    double e = info->feed > 0 ? info->feed : 0;
    // Takes the slowest feed among the program's and the first 64 features' cutting.feed.
    for (size_t i = 0; features && features->kind == JSON_ARRAY && i < features->count && i < 64; i++) {
        double f = jnum(features->items[i], "cutting.feed", 0);
        if (f > 0 && (e <= 0 || f < e)) e = f;
    }
    if (e <= 0) return 3600;
    // Twice the estimate plus 900 s, kept between 3600 and 43200: 12000 mm at 1000 mm/min and 3000
    // mm rapid make 13 min, 13*120+900 = 2460, raised to 3600.
    return fmin(fmax((info->feed_len / e + info->rapid_len / 3000) * 120 + 900, 3600), 43200);
}

bool gen_try_start(ai_run *r, ai_call *c, gen_loop *loop, const char *program, const gen_info_t *info)
{
    double limit = gd_try_limit(info, loop ? loop->values[gd_LOOP_FEATURES] : nullptr);
    run_reset(r);
    r->timeout_s = limit;
    // Prepares the run's own set-up afresh on the call's machine before each try.
    if (!prepare(c, r->source)) {
        snprintf(r->error, sizeof r->error, "%.600s", c->error);
        return false;
    }
    jb_buf check{};
    bool clean = false, passed = false;
    // The preview issues are kept on the run even when the check fails, so they can be reported.
    bool made = check_into(c, &check, program, r->program, &clean, &passed);
    json_node *tree = check.text ? json_parse(check.text, nullptr, 0) : nullptr;
    json_node *issues = json_path(tree, "preview.issues");
    if (issues) jb_json(&r->preview_issues, issues);
    json_free(tree);
    jb_free(&check);
    if (!made) {
        snprintf(r->error, sizeof r->error, "the check did not run: %.580s", c->error);
        return false;
    }
    if (!passed) {
        snprintf(r->error, sizeof r->error,
                 "the check found problems: the controller refuses lines of the program, or an alarm stopped the check "
                 "(program_check {gcode} on it says which)");
        return false;
    }
    // The copy must be made ready before the program starts.
    if (!ready_did(c, nullptr)) {
        snprintf(r->error, sizeof r->error, "%.600s", c->error);
        return false;
    }
    int n = 0;
    ai_shape_pt *pts = gen_check_points(info, &n);
    double *tops = pts ? (double *)malloc(sizeof(double) * (size_t)n) : nullptr;
    // The pre-run tops go on the run with their ownership, for the cut check after it.
    if (pts && tops && probe_tops(c, pts, n, tops)) {
        r->check_points = pts, r->check_data = tops, r->check_count = n;
        pts = nullptr, tops = nullptr;
    }
    free(pts);
    free(tops);
    // The twin's summary before the run is the baseline the run's results are set against.
    json_node *a = rq(c, "{\"cmd\":\"summary\"}", 60);
    json_free(r->baseline);
    r->baseline = nullptr;
    if (a) {
        jb_buf b{};
        jb_json(&b, json_get(a, "summary"));
        r->baseline = b.text ? json_parse(b.text, nullptr, 0) : nullptr;
        jb_free(&b);
    }
    json_free(a);
    jb_buf b{};
    jb_puts(&b, "{\"cmd\":\"job\",\"name\":");
    jb_str(&b, r->program);
    jb_puts(&b, ",\"text\":");
    jb_str(&b, program);
    jb_puts(&b, ",\"start\":true}");
    // Loads the program under the run's name and starts it.
    json_node *go = rqj(c, &b, 120);
    if (!go) {
        snprintf(r->error, sizeof r->error, "the program did not start: %.600s", c->twin_error);
        return false;
    }
    json_free(go);
    plat_mutex_lock(pool.lock);
    // The start time and counters are set under the pool lock, which others read them under.
    r->start_t = c->machine ? ai_twin_time(c->machine->twin) : 0;
    r->lines_answered = r->lines = 0;
    r->elapsed_s = 0;
    plat_mutex_unlock(pool.lock);
    return true;
}

// Nothing is saved for a version below 1, a missing job object, or a job without "features".
bool loop_job_save(const ai_run *r, int version)
{
    const gen_loop *l = r->loop;
    const json_node *job = l ? l->values[gd_LOOP_JOB] : nullptr;
    if (version < 1 || !job || job->kind != JSON_OBJECT || !json_get((json_node *)job, "features")) return false;
    const gen_params_t *p = (const gen_params_t *)l->bufs[gd_LOOP_OPTIONS];
    const json_node *asked = l->values[gd_LOOP_CUTTING];
    double rpm = arg_num(asked, "rpm", 0), ap = arg_num(asked, "ap", 0), fap = arg_num(asked, "finish_ap", 0);
    // A value counts as changed by the loop when it differs from the asked one by more than 0.5
    // rpm or 1e-6 mm: asked 18000 rpm and options at 16000 rpm write 16000.
    bool new_rpm = p && p->rpm > 0 && fabs(p->rpm - rpm) > 0.5, new_ap = p && p->ap > 0 && fabs(p->ap - ap) > 1e-6;
    bool new_fap = p && p->finish_ap > 0 && fabs(p->finish_ap - fap) > 1e-6;
    jb_buf b{};
    jb_puts(&b, "{");
    bool first = true;
    for (size_t k = 0; k < job->count; k++) {
        const char *key = job->keys[k];
        // "cutting" is rebuilt below from the asked values and the loop's changes.
        if (!strcmp(key, "cutting")) continue;
        jb_puts(&b, first ? "" : ",");
        first = false;
        jb_str(&b, key);
        jb_puts(&b, ":");
        // The features key takes the loop's features; every other key is copied as it stands.
        jb_json(&b, strcmp(key, "features") ? job->items[k] : l->values[gd_LOOP_FEATURES]);
    }
    if (asked || new_rpm || new_ap || new_fap) {
        jb_puts(&b, ",\"cutting\":{");
        bool one = false;
        for (size_t k = 0; asked && asked->kind == JSON_OBJECT && k < asked->count; k++) {
            const char *key = asked->keys[k];
            // Asked values the loop changed are left out here and written again with the new
            // numbers.
            if ((new_rpm && !strcmp(key, "rpm")) || (new_ap && !strcmp(key, "ap")) || (new_fap && !strcmp(key, "finish_ap")))
                continue;
            jb_puts(&b, one ? "," : "");
            one = true;
            jb_str(&b, key);
            jb_puts(&b, ":");
            jb_json(&b, asked->items[k]);
        }
        if (new_rpm) jb_putf(&b, "%s\"rpm\":%.0f", one ? "," : "", p->rpm), one = true;
        if (new_ap) jb_putf(&b, "%s\"ap\":%.4f", one ? "," : "", p->ap), one = true;
        if (new_fap) jb_putf(&b, "%s\"finish_ap\":%.4f", one ? "," : "", p->finish_ap);
        jb_puts(&b, "}");
    }
    jb_puts(&b, "}");
    json_node *again = json_parse(b.text, nullptr, 0);
    jb_free(&b);
    bool same = false;
    char err[300];
    const char *author = l->bufs[gd_LOOP_AUTHOR] ? l->bufs[gd_LOOP_AUTHOR] : "AI";
    int v = again ? cam_job_save(r->program, again, author, "program_generate's closed loop", version, &same, err,
                                 sizeof err)
                  : -1;
    json_free(again);
    return v >= 1;
}

void gen_thread(void *arg)
{
    ai_run *r = (ai_run *)arg;
    // A call of its own for the thread, made from the run's machine, owner and client.
    ai_call c{};
    c.machine = r->machine;
    c.call_no = r->owner;
    snprintf(c.client, sizeof c.client, "%s", r->client);
    c.window_ui = r->from_window;
    gen_loop *l = r->loop;
    const gen_params_t *p = l ? (const gen_params_t *)l->bufs[gd_LOOP_OPTIONS] : nullptr;
    int version = 0;
    if (p && l->values[gd_LOOP_FEATURES]) {
        gen_info_t info{};
        char err[600];
        stage(r, "writing the program again");
        // The program is written again from the kept features and options, since the call's grid
        // and callbacks are gone.
        char *text = gen_program(l->values[gd_LOOP_FEATURES], p, &info, err, sizeof err);
        if (!text) {
            snprintf(r->error, sizeof r->error, "the program could not be written again: %.500s", err);
        } else {
            // Versions continue from the last one stored under the program's name.
            version = progstore_last(r->program);
            // A text that differs from the call's program is stored as a new version with its
            // operations and job.
            if (!l->bufs[gd_LOOP_PROGRAM] || strcmp(text, l->bufs[gd_LOOP_PROGRAM])) {
                bool unchanged = false;
                char path[700], msg[300];
                int v = progstore_save(r->program, text, "generator",
                                       "program_generate's closed loop: the call's program written again", version,
                                       nullptr, &unchanged, path, sizeof path, msg, sizeof msg);
                if (v >= 1) {
                    version = v;
                    ops_keep(r->program, v, &info);
                    loop_job_save(r, v);
                }
            }
            stage(r, "closed loop");
            // The loop takes the text from here on.
            gen_loop_run(r, &c, text, &info, version, nullptr);
            text = nullptr;   // the loop's now
        }
        free(text);
        gen_info_free(&info);
    } else {
        snprintf(r->error, sizeof r->error, "the program could not be written again: no job kept for it");
    }
    // The run is finished on every path, with its error set when nothing ran.
    run_finish(r, &c);
}

int generate_in(ai_call *c, json_node *features, const char *outlines, gen_grid_t *grid, const json_node *setup)
{
    gd_drive_t *d = (gd_drive_t *)calloc(1, sizeof(gd_drive_t));
    if (!d) return fail(c, "out of memory");
    d->c = c;
    d->features = features;
    d->outlines = outlines;
    d->grid = grid;
    // Verification happens only outside a set-up and when the request asks for it.
    d->verify = !setup && verify_asked(c->args);
    gen_defaults(&d->j.p);
    // Spindle speed bounds and the Z feed cap for every generated program.
    d->j.p.rpm_min = 6000, d->j.p.rpm_max = 24000, d->j.p.feed_max_z = 1500;
    d->j.p.progress = gen_progress_call;
    d->j.p.user = c;
    // The generator reads the call's cancel flag through this pointer.
    d->j.p.cancel = (const std::atomic<int32_t> *)c->cancel;
    int ok = 0;
    char err[780];
    if (!features || features->kind != JSON_ARRAY) {
        fail(c,
             "program_generate wants features: [{\"op\":\"pocket\",...}, ...] - or, for a part machined from two sides "
             "or more, setups: [{features: [...]}, {turn: \"u\", features: [...]}]. %s",
             gen_features_doc());
    } else if (gen_read(c, features, setup, &d->j, grid) && gen_values(c, &d->j)) {
        // The stock grid is used only when it has heights.
        if (grid && grid->z) {
            static_assert(sizeof(gen_hgrid_t) == sizeof(gen_grid_t), "the two grid records match");
            d->j.p.stock_grid = grid;
        }
        if (!gd_write_program(d, features, err, sizeof err)) {
            fail(c, "%s", err);
        } else {
            ok = 1;
        }
    }
    if (ok) {
        // How the machine is named in the reasons below.
        const char *machine = c->args && json_get(c->args, "setup") ? "the setup given" : machine_arg(c);
        if (!d->verify) {
            snprintf(d->why, sizeof d->why, "not asked for (verify false)");
        } else if (!d->j.blank_on) {
            snprintf(d->why, sizeof d->why, "not run: no blank on '%s' (setup_workpiece, setup_tool, setup_work_zero first)",
                     machine);
        } else if (!gd_same_tool(d->j.p.tool, d->j.spindle_tool)) {
            snprintf(d->why, sizeof d->why,
                     "not run: '%s' has %.60s in the spindle; setup_tool %.60s and setup_work_zero there, then generate "
                     "again",
                     machine, d->j.spindle_tool[0] ? d->j.spindle_tool : "no tool", d->j.p.tool);
        } else if (!(d->src = osrc_from_call_as(c, false))) {
            gd_why_not_run(d, c->error);
            c->error[0] = 0;
        } else {
            gd_verify_within(d);
            // The call fails only when verification ended with an error and left nothing to
            // report: no run, no run behind, nothing saved, no try and no reason.
            if (c->error[0] && !d->ran && !d->run_id[0] && !d->saved && d->tries == 0 && d->why[0] == 0) ok = 0;
        }
    }
    if (ok) {
        c->error[0] = 0;
        if (!setup) gd_save_program(d);   // a set-up's program is saved with its job's others
        gd_put_result(d);
        gd_put_text(d);
    }
    // A copy taken over by a run behind the call stays open for it.
    if (!d->run_id[0]) gd_close_copy(c);
    gd_drive_free(d);
    free(d);
    return ok;
}
