// The run table of the tool pool and the run records in it: starting a run on the call's
// machine, waiting for it with progress, its answer, its end and its release; what a run keeps
// of the twin's output (thinned as it arrives); running to a pause; the loaded program by lines;
// the kept run reports; the window view parts and the machine limits.
#include "ai/ai_runs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ai/ai_checks.h"
#include "ai/ai_collect.h"
#include "ai/ai_fnv.h"
#include "ai/ai_gen_state.h"
#include "ai/ai_helpers.h"
#include "ai/ai_tools.h"
#include "board/ctl.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"

// This is a ring of report texts keyed by program hash; kept_next counts every store and picks the
// next slot.
kept_entry kept[KEPT_REPORTS];
uint32_t kept_next;
// The lock stays null until kept_init makes it, and until then kept_store and kept_report do
// nothing.
std::atomic<plat_mutex *> kept_lock;
// run_start starts this body on the run's thread; it can be replaced.
void (*run_body)(void *run) = run_thread;

namespace {

// This is the first capacity of the sample and curve arrays; runs_grow doubles it from there.
const int RUNS_START_CAP = 4096;

// The cancel flag is optional; with none, a call is never cancelled.
bool runs_cancelled(const ai_call *c) { return c->cancel && c->cancel->load() != 0; }

// Frees an earlier run in slot i for a new one; false when none is done and free. Called and
// returns under the pool's mutex, which it lets go of while it joins the old run's thread.
bool runs_reclaim(ai_run *r, int *slot)
{
    // Only a run that is done and held by no call may be reclaimed.
    for (int i = 0; i < AI_RUNS; i++) {
        ai_run *old = pool.runs[i];
        if (!old->done || old->holds > 0) continue;
        // Putting the new run in the slot before unlocking keeps another run_add from seeing the
        // slot free.
        pool.runs[i] = r;   // reserved for the new run while the old one is joined
        plat_mutex_unlock(pool.lock);
        // The join happens without the pool lock, so other callers can use the pool while the old
        // thread is waited for.
        if (old->thread) plat_thread_join(old->thread);
        run_free(old);
        plat_mutex_lock(pool.lock);
        *slot = i;
        return true;
    }
    return false;
}

template <typename T> bool runs_grow(T **items, int32_t *cap, int32_t count, int32_t most)
{
    // Callers halve their arrays as soon as count reaches most, so count is below most whenever
    // growth is asked for.
    if (count < *cap) return true;
    // Capacity goes 4096, 8192, ... and is capped at most. A failed realloc leaves the old array
    // and cap in place.
    int32_t want = *cap ? *cap * 2 : RUNS_START_CAP;
    if (want > most) want = most;
    T *bigger = (T *)realloc(*items, (size_t)want * sizeof(T));
    if (!bigger) return false;
    *items = bigger;
    *cap = want;
    return true;
}

// Every second row kept: the first half of the array holds rows 0, 2, 4, ...
template <typename T> void runs_halve(T *items, int32_t *count)
{
    int32_t n = *count / 2;
    // Row 0 stays where it is and even rows move down. 10 rows keep 0, 2, 4, 6 and 8; 7 rows keep
    // 0, 2 and 4, which drops row 6.
    for (int32_t i = 1; i < n; i++) memcpy(items[i], items[2 * i], sizeof items[0]);
    *count = n;
}

// The numbers of one row into out; false when it is no array of at least `need` numbers.
bool runs_row(const json_node *row, float *out, const int *columns, int count, size_t need)
{
    // need can be larger than the highest column read, so short rows are rejected as a whole.
    if (!row || row->kind != JSON_ARRAY || row->count < need) return false;
    for (int k = 0; k < count; k++) {
        const json_node *v = row->items[columns[k]];
        // A non-number entry becomes 0 rather than rejecting the row.
        out[k] = v->kind == JSON_NUMBER ? (float)v->number : 0.0f;
    }
    return true;
}

bool runs_sample_dropped(const float *last, const float *s, double step)
{
    double dx = s[1] - last[1], dy = s[2] - last[2], dz = s[3] - last[3];
    bool same_line = ((uint32_t)s[8] & 0x1FFFFF) == ((uint32_t)last[8] & 0x1FFFFF);
    bool same_side = (s[5] > 0.01f) == (last[5] > 0.01f);
    // A sample is dropped only when all of these hold: it lies within step of the last kept one in
    // columns 1-3, it is less than 0.1 later in column 0, it has the same low 21 bits in column 8,
    // and it is on the same side of 0.01 in column 5. With step 0.05, a move of 0.03 is dropped.
    return dx * dx + dy * dy + dz * dz < step * step && s[0] - last[0] < 0.1 && same_line && same_side;
}

void runs_keep_samples(ai_run *r, const json_node *list)
{
    static const int cols[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    // A zero step starts at 0.05; later halvings double it.
    if (r->sample_step <= 0) r->sample_step = 0.05;
    for (size_t i = 0; i < list->count; i++) {
        float s[9];
        if (!runs_row(list->items[i], s, cols, 9, 9)) continue;
        // Each sample is compared with the last one kept, not the last one seen, so slow creeping
        // adds up until it passes step.
        if (r->sample_count && runs_sample_dropped(r->samples[r->sample_count - 1], s, r->sample_step)) continue;
        // If growth fails, the rest of this batch is lost.
        if (!runs_grow(&r->samples, &r->sample_cap, r->sample_count, RUN_SAMPLES_MAX)) return;
        memcpy(r->samples[r->sample_count++], s, sizeof s);
        // Reaching the cap halves the kept samples and doubles the step, so later samples are
        // thinned as coarsely as the kept ones now are.
        if (r->sample_count >= RUN_SAMPLES_MAX) {
            runs_halve(r->samples, &r->sample_count);
            r->sample_step *= 2;
        }
    }
}

void runs_keep_curves(ai_run *r, const json_node *list)
{
    // Eight of the first ten columns are read, skipping 2 and 6, so rows need ten entries.
    static const int cols[8] = {0, 1, 3, 4, 5, 7, 8, 9};
    if (r->curve_stride <= 0) r->curve_stride = 1;
    for (size_t i = 0; i < list->count; i++) {
        // curve_seen counts across batches and before the row check, so invalid rows still use up
        // places. Stride 2 keeps rows 0, 2, 4, ... of the whole stream.
        if (r->curve_seen++ % r->curve_stride) continue;
        float row[8];
        if (!runs_row(list->items[i], row, cols, 8, 10)) continue;
        if (!runs_grow(&r->curves, &r->curve_cap, r->curve_count, RUN_CURVES_MAX)) return;
        memcpy(r->curves[r->curve_count++], row, sizeof row);
        // At the cap, half the rows go and the stride doubles, which keeps the stream evenly
        // thinned.
        if (r->curve_count >= RUN_CURVES_MAX) {
            runs_halve(r->curves, &r->curve_count);
            r->curve_stride *= 2;
        }
    }
}

// Adds {"code":n,"text":...} to a list; false when the line is not "<mark><number>".
bool runs_coded(jb_buf *list, int32_t *count, const char *line, const char *mark, int skip,
                const char *(*doc)(int32_t), const char *unknown)
{
    size_t n = strlen(mark);
    // A digit must follow the mark directly, so the parsed code is never negative and a skip of -1
    // matches nothing.
    if (strncmp(line, mark, n) || line[n] < '0' || line[n] > '9') return false;
    long code = strtol(line + n, nullptr, 10);
    // A skipped code counts as handled but is not listed.
    if (code == skip) return true;
    const char *text = doc((int32_t)code);
    jb_putf(list, "%s{\"code\":%ld,\"text\":", (*count)++ ? "," : "", code);
    // A missing or empty documentation text gives the unknown text instead.
    jb_str(list, text && *text ? text : unknown);
    jb_puts(list, "}");
    return true;
}

void runs_progress(ai_call *c, ai_run *r)
{
    plat_mutex_lock(pool.lock);
    // Fields are copied under the pool lock, and the callback runs after it is let go.
    char stage[130] = "";
    if (r->stage_kind == 1) snprintf(stage, sizeof stage, "%s: ", r->stage);
    int32_t answered = r->lines_answered, lines = r->lines;
    double sim = r->elapsed_s;
    plat_mutex_unlock(pool.lock);
    char text[300];
    snprintf(text, sizeof text, "%sline %d of %d, %.0f s simulated", stage, answered, lines, sim);
    c->progress(c->progress_ctx, text);
}

bool runs_done(ai_run *r)
{
    plat_mutex_lock(pool.lock);
    bool done = r->done != 0;
    plat_mutex_unlock(pool.lock);
    return done;
}

void runs_copy_checks(ai_run *r, const ai_call *c)
{
    // The call's shape points are copied so the run owns them after the call ends. Without them
    // the run has no checks, and its count stays 0 from calloc.
    if (c->shape_count <= 0 || !c->shape_points || !c->shape_heights) return;
    size_t n = (size_t)c->shape_count;
    r->check_points = (ai_shape_pt *)malloc(n * sizeof(ai_shape_pt));
    r->check_data = (double *)malloc(n * sizeof(double));
    // If either allocation fails, both are freed and the run goes without checks.
    if (!r->check_points || !r->check_data) {
        free(r->check_points);
        free(r->check_data);
        r->check_points = nullptr;
        r->check_data = nullptr;
        return;
    }
    memcpy(r->check_points, c->shape_points, n * sizeof(ai_shape_pt));
    memcpy(r->check_data, c->shape_heights, n * sizeof(double));
    r->check_count = c->shape_count;
    r->check_tol = c->shape_tol;
    snprintf(r->check_source, sizeof r->check_source, "%s", c->shape_source);
}

// The run as the call made it, its baseline read; null with the call failed.
ai_run *runs_make(ai_call *c, const char *program, double budget_s)
{
    // A run needs a twin taken by this call.
    if (!c->machine || !c->machine->twin) {
        fail(c, "no machine taken for this call");
        return nullptr;
    }
    ai_run *r = (ai_run *)calloc(1, sizeof(ai_run));
    if (!r) {
        fail(c, "out of memory for a run");
        return nullptr;
    }
    r->machine = c->machine;
    r->owner = c->call_no;
    r->on_window = ai_twin_is_window(c->machine->twin);
    // A budget of 0 or below means 3600 s of machine time.
    r->timeout_s = budget_s > 0 ? budget_s : 3600;
    snprintf(r->program, sizeof r->program, "%s", program ? program : "");
    snprintf(r->started, sizeof r->started, "%s", c->started_from);
    snprintf(r->fits, sizeof r->fits, "%s", c->fit);
    // The baseline summary is read before the run starts, so every dnum later counts only what the
    // run added.
    json_node *a = rq(c, "{\"cmd\":\"summary\"}", 60);
    if (!a) {
        // run_free copes with the calloc'd run's null fields.
        run_free(r);
        fail(c, "%s", c->twin_error);
        return nullptr;
    }
    r->baseline = runs_copy(json_get(a, "summary"));
    json_free(a);
    r->start_t = ai_twin_time(c->machine->twin);
    // On the window twin, sample and curve collection is switched on here; run_finish switches it
    // off again.
    if (r->on_window) json_free(rq(c, "{\"cmd\":\"collect\",\"samples\":true,\"curves\":true}", 30));
    if (c->issues.text) jb_puts(&r->preview_issues, c->issues.text);
    runs_copy_checks(r, c);
    return r;
}

// Both line arrays doubled, from 1,024 entries.
bool src_grow(src *s, int32_t *cap)
{
    // Both arrays start at 1024 entries and then double. cap moves only when both reallocs
    // succeed.
    int32_t want = *cap ? *cap * 2 : 1024;
    const char **starts = (const char **)realloc(s->starts, (size_t)want * sizeof *starts);
    if (!starts) return false;
    s->starts = starts;
    int32_t *lengths = (int32_t *)realloc(s->lengths, (size_t)want * sizeof *lengths);
    if (!lengths) return false;
    s->lengths = lengths;
    *cap = want;
    return true;
}

}   // namespace

// Starts the run's thread; false, with the run's error said, when none can start.
bool run_thread_start(ai_run *r, void (*body)(void *))
{
    // The thread is stored under the pool lock, since runs_reclaim reads it from other threads.
    plat_thread *t = plat_thread_try(body, r);
    plat_mutex_lock(pool.lock);
    r->thread = t;
    plat_mutex_unlock(pool.lock);
    if (!t) snprintf(r->error, sizeof r->error, "no thread could be started for the run");
    return t != nullptr;
}

// A copy of a JSON value as a tree of its own; null for none.
json_node *runs_copy(const json_node *v)
{
    // Serialising and reparsing gives a tree that shares no nodes with the original, so the source
    // answer can be freed right away, as runs_make does.
    if (!v) return nullptr;
    jb_buf b = {};
    jb_json(&b, v);
    json_node *out = b.text ? json_parse(b.text, nullptr, 0) : nullptr;
    jb_free(&b);
    return out;
}

bool run_add(ai_call *c, ai_run *r, const char *prefix)
{
    plat_mutex_lock(pool.lock);
    int slot = -1;
    // The first empty slot is taken; when there is none, the oldest finished and unheld run found
    // is reclaimed.
    for (int i = 0; i < AI_RUNS && slot < 0; i++)
        if (!pool.runs[i]) slot = i;
    if (slot < 0 && !runs_reclaim(r, &slot)) {
        plat_mutex_unlock(pool.lock);
        return fail(c, "too many runs at once (%d): wait for one (run_status) or stop one", AI_RUNS);
    }
    // The counter moves only when a slot was found, giving ids such as "r1", "r2" with the "r"
    // prefix.
    pool.run_counter++;
    snprintf(r->id, sizeof r->id, "%s%u", prefix, pool.run_counter);
    snprintf(r->client, sizeof r->client, "%s", c->client);
    // The window flag comes from the call, or else from its session, read under the session's
    // lock.
    bool ui = c->window_ui;
    if (!ui && c->session) {
        plat_mutex_lock(c->session->lock);
        ui = c->session->window_ui;
        plat_mutex_unlock(c->session->lock);
    }
    r->from_window = ui;
    // The name comes from the call, else from the machine, else stays empty.
    snprintf(r->machine_name, sizeof r->machine_name, "%s",
             c->machine_name[0] ? c->machine_name : c->machine ? c->machine->name : "");
    r->started_utc = plat_utc();
    pool.runs[slot] = r;
    plat_mutex_unlock(pool.lock);
    return true;
}

bool run_start(ai_call *c, const char *program, double budget_s)
{
    ai_run *r = runs_make(c, program, budget_s);
    if (!r) return false;
    if (!run_add(c, r, "r")) {
        run_free(r);
        return false;
    }
    // The machine is kept past this call; run_finish lets go of it.
    c->keep_twin = 1;   // the run's end lets go of the machine
    note(c, i18n_mark("ai", "running %s"), r->program);
    plat_mutex_lock(pool.lock);
    r->holds++;   // not reclaimed by another start while this call still answers from it
    plat_mutex_unlock(pool.lock);
    // If no thread can start, run_finish marks the run done with its error set, so run_answer
    // below reports the failure.
    if (!run_thread_start(r, run_body)) run_finish(r, c);
    if (!c->no_wait) {
        // The wait comes from the budget_s argument (default 40), is at least 1 s, and is capped
        // by wait_max. For example, 0.5 waits 1 s.
        double budget = arg_num(c->args, "budget_s", 40);
        run_wait(c, r, fmin(wait_max(), budget < 1 ? 1 : budget));
    }
    bool answered = run_answer(c, r);
    // The hold taken above ends only after the answer has been read from the run.
    run_release(r);
    return answered;
}

void run_wait(ai_call *c, ai_run *r, double seconds)
{
    double t0 = plat_now(), next = 0;
    bool reported = false;
    // The loop ends on completion, when the time is used, or on cancel, polling every 20 ms.
    while (!runs_done(r)) {
        double now = plat_now();
        if (now - t0 >= seconds || runs_cancelled(c)) return;
        if (c->progress) {
            plat_mutex_lock(pool.lock);
            bool known = r->lines > 0;
            plat_mutex_unlock(pool.lock);
            // The first progress report comes once the line count is known, or after 2 s; after
            // that it repeats every second.
            if (reported ? now >= next : known || now - t0 >= 2) {
                runs_progress(c, r);
                reported = true;
                next = now + 1;
            }
        }
        plat_sleep(0.02);
    }
}

bool run_answer(ai_call *c, ai_run *r)
{
    // Fields are copied under the lock because the run's thread keeps changing them.
    plat_mutex_lock(pool.lock);
    bool done = r->done != 0, optimising = r->stage_kind == 1, staged = optimising || r->loop || r->setups;
    int32_t answered = r->lines_answered, lines = r->lines;
    double sim = r->elapsed_s;
    std::string stage = r->stage;
    plat_mutex_unlock(pool.lock);
    // A finished run with an error fails the call instead of answering.
    if (done && r->error[0]) return fail(c, "the simulation run %s failed: %s", r->id, r->error);
    jb_free(&c->out);
    if (done) {
        // A finished run answers its stored result, or "{}" when there is none.
        jb_puts(&c->out, r->result.text && r->result.len ? r->result.text : "{}");
        say(c, "%s", r->words);
        return true;
    }
    jb_puts(&c->out, "{\"status\":\"running\",\"run\":");
    jb_str(&c->out, r->id);
    jb_puts(&c->out, ",\"program\":");
    jb_str(&c->out, r->program);
    // The stage is shown for optimising, looping and multi-setup runs; only optimising changes the
    // note.
    if (staged) {
        jb_puts(&c->out, ",\"stage\":");
        jb_str(&c->out, stage.c_str());
    }
    jb_putf(&c->out, ",\"lines_answered\":%d,\"lines\":%d,\"simulated_time_s\":", answered, lines);
    // Simulated time is rounded to 0.1 s.
    jb_num(&c->out, round(sim * 10) / 10);
    jb_puts(&c->out, ",\"note\":");
    if (optimising) {
        jb_str(&c->out, "still optimizing (the original runs, then the optimized one, maybe corrected and run again); "
                        "call run_status with this run (stop: true ends it)");
        say(c, "Still optimizing after this call's time: run %s, %s (line %d of %d, %.1f s simulated). Call run_status "
               "with run \"%s\".",
            r->id, stage.c_str(), answered, lines, sim, r->id);
    } else {
        jb_str(&c->out, "still running; call run_status with this run (it waits for the end; stop: true ends it early)");
        say(c, "Still running after this call's time: run %s, line %d of %d, %.1f s simulated. Call run_status with "
               "run \"%s\".",
            r->id, answered, lines, sim, r->id);
    }
    jb_puts(&c->out, "}");
    return true;
}

void run_finish(ai_run *r, ai_call *c)
{
    // This switches off the collection turned on by runs_make on the window twin.
    if (r->on_window) json_free(rq(c, "{\"cmd\":\"collect\",\"samples\":false,\"curves\":false}", 30));
    ai_machine *m = r->machine;
    ai_twin *gone = nullptr;
    plat_mutex_lock(pool.lock);
    // The twin is detached under the lock and closed after it, so closing never holds the pool
    // lock.
    if (m && m->name[0] == '~') {   // a hidden copy ends with its run
        gone = m->twin;
        m->twin = nullptr;
    }
    // The machine is let go only if this run's call still holds it.
    if (m && m->busy == r->owner) slot_let_go(m);
    // done is set last, under the lock; after this, runs_reclaim may join and free the run.
    r->done = 1;
    plat_mutex_unlock(pool.lock);
    ai_twin_close(gone);
}

void run_free(ai_run *r)
{
    // A null run is ignored.
    if (!r) return;
    json_free(r->baseline);
    jb_free(&r->answers);
    jb_free(&r->result);
    jb_free(&r->preview_issues);
    free(r->samples);
    free(r->curves);
    free(r->check_points);
    free(r->check_data);
    free(r->profile);
    free(r->text);
    free(r->scene);
    json_free(r->args);
    osrc_free(r->source);
    gen_loop_free(r->loop);
    gen_setups_free(r->setups);
    free(r);
}

ai_run *run_find(const char *id)
{
    ai_run *found = nullptr;
    plat_mutex_lock(pool.lock);
    for (ai_run *r : pool.runs) {
        if (!r) continue;
        // With an id, a run matches exactly. Without one, the most recently started finished run
        // with a profile is picked.
        if (id ? !strcmp(r->id, id) : r->done && r->profile && (!found || r->started_utc > found->started_utc))
            found = r;
    }
    plat_mutex_unlock(pool.lock);
    return found;
}

ai_run *run_hold(const char *id, const char *machine)
{
    ai_run *found = nullptr;
    plat_mutex_lock(pool.lock);
    for (ai_run *r : pool.runs) {
        if (!r) continue;
        // With an id, any matching run is held, even one still running or failed. Without one, the
        // latest finished, error-free run not in stage kind 1 is held, on the named machine when
        // one is given.
        bool fits = id ? !strcmp(r->id, id)
                       : r->done && r->stage_kind != 1 && !r->error[0] &&
                             (!machine || !strcmp(r->machine_name, machine)) &&
                             (!found || r->started_utc > found->started_utc);
        if (fits) found = r;
    }
    // The caller must pair this hold with run_release.
    if (found) found->holds++;
    plat_mutex_unlock(pool.lock);
    return found;
}

void run_release(ai_run *r)
{
    if (!r) return;
    plat_mutex_lock(pool.lock);
    // Holds never go below 0.
    if (r->holds > 0) r->holds--;
    plat_mutex_unlock(pool.lock);
}

void run_keep_lines(ai_run *r, const json_node *answer)
{
    const json_node *lines = answer ? json_get(const_cast<json_node *>(answer), "lines") : nullptr;
    if (!lines || lines->kind != JSON_ARRAY) return;
    // The size limit is checked before each line, so the stored text can pass it by one line.
    for (size_t i = 0; i < lines->count && r->answers.len < RUN_OUTPUT_MAX; i++) {
        const json_node *l = lines->items[i];
        // Empty lines, "ok" and lines starting with '<' are not kept.
        if (l->kind != JSON_STRING || !l->text[0] || !strcmp(l->text, "ok") || l->text[0] == '<') continue;
        jb_puts(&r->answers, l->text);
        jb_puts(&r->answers, "\n");
    }
}

void run_keep_data(ai_run *r, const json_node *answer)
{
    json_node *a = const_cast<json_node *>(answer);
    const json_node *samples = a ? json_get(a, "samples") : nullptr;
    const json_node *curves = a ? json_get(a, "curves") : nullptr;
    // Either part may be missing; only arrays are taken.
    if (samples && samples->kind == JSON_ARRAY) runs_keep_samples(r, samples);
    if (curves && curves->kind == JSON_ARRAY) runs_keep_curves(r, curves);
}

void scan_line(scan_lists *l, const char *line, bool skip_alarm_11)
{
    // Lines starting with "::" are ignored.
    if (!line || !strncmp(line, "::", 2)) return;
    // Alarm 11 counts as handled but is not listed when skip_alarm_11 is set.
    if (runs_coded(&l->alarms, &l->alarm_count, line, "ALARM:", skip_alarm_11 ? 11 : -1, ctl_alarm_doc,
                   "unknown alarm"))
        return;
    if (runs_coded(&l->errors, &l->error_count, line, "error:", -1, ctl_error_doc, "unknown error")) return;
    // Other lines count only as "[MSG:" messages. A closing ']' is dropped, so "[MSG:abc]" lists
    // "abc".
    if (strncmp(line, "[MSG:", 5)) return;
    size_t n = strlen(line + 5);
    if (n && line[5 + n - 1] == ']') n--;
    if (l->message_count++) jb_puts(&l->messages, ",");
    jb_strn(&l->messages, line + 5, n);
}

// The result is 1 at a pause (copied into *pause), 0 when the job ends, stops running or uses its
// budget, -1 on cancel or wall time, and -2 when the twin gives no answer.
int run_to_pause(ai_call *c, json_node **pause, double sim_budget_s, double wall_budget_s)
{
    *pause = nullptr;
    bool window = c->machine && ai_twin_is_window(c->machine->twin);
    // The window twin is unpaused first so the job can move.
    if (window) json_free(rq(c, "{\"cmd\":\"pause\",\"on\":false}", 10));
    double wall_end = plat_now() + wall_budget_s, left = sim_budget_s;
    while (left > 1e-6) {
        if (runs_cancelled(c)) return -1;
        // Away from the window, time runs in slices of at most 20 s, each allowed 900 s of
        // waiting. The window asks for all that is left, but with 1 s of wall time per request.
        double slice = window ? left : fmin(left, 20);
        json_node *a = window ? rq(c, "{\"cmd\":\"until\",\"what\":\"job\",\"timeout\":%.3f,\"wall\":%.2f}", 31, left, 1.0)
                              : rq(c, "{\"cmd\":\"until\",\"what\":\"job\",\"timeout\":%.3f}", 900, slice);
        if (!a) return -2;
        const json_node *p = json_get(a, "pause");
        bool met = json_flag(json_get(a, "met"), false);
        if (p) *pause = runs_copy(p);
        json_free(a);
        if (p) return 1;
        if (met) return 0;
        if (window) {
            json_node *st = rq(c, "{\"cmd\":\"state\"}", 60);
            json_node *frame = st ? json_get(st, "frame") : nullptr;
            if (frame) note_status(c, frame);
            bool running = frame && jnum(frame, "job.running", 0) != 0;
            json_free(st);
            if (!running) return 0;
            // Each window round counts as 1 s of the budget, so a 30 s budget allows at most 30
            // rounds.
            left -= 1;
        } else {
            left -= slice;
        }
        // Wall time is checked after every round.
        if (plat_now() > wall_end) return -1;
    }
    return 0;
}

bool src_load(ai_call *c, src *s)
{
    *s = src{};
    json_node *a = rq(c, "{\"cmd\":\"program\"}", 60);
    if (!a) return false;
    // The text's ownership passes to the src; if strdup fails, src_split returns false.
    char *text = strdup(json_str(json_get(a, "text"), ""));
    json_free(a);
    return src_split(s, text);
}

bool src_split(src *s, char *text)
{
    *s = src{};
    s->text = text;
    if (!s->text) return false;
    int32_t cap = 0;
    // The text is not modified; lines are kept as starts and lengths. A trailing newline adds no
    // empty line, so "a\nb\n" gives two lines.
    for (char *p = s->text; *p;) {
        char *end = strchr(p, '\n');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (s->count == cap && !src_grow(s, &cap)) {
            // On failure the text is freed with the rest.
            src_free(s);
            return false;
        }
        s->starts[s->count] = p;
        // A '\r' before the newline is left out of the length.
        s->lengths[s->count++] = (int32_t)(len && p[len - 1] == '\r' ? len - 1 : len);
        p = end ? end + 1 : p + len;
    }
    return true;
}

void src_put(jb_buf *b, const src *s, int32_t line)
{
    // Lines are numbered from 1; an out-of-range line or a null src gives an empty string.
    if (!s || line < 1 || line > s->count) return jb_str(b, "");
    size_t n = (size_t)s->lengths[line - 1];
    const char *text = s->starts[line - 1];
    // Long lines are cut at 160 bytes, then moved back past UTF-8 continuation bytes.
    if (n > 160) {
        n = 160;
        while (n && ((unsigned char)text[n] & 0xC0) == 0x80) n--;   // never half a character
    }
    jb_strn(b, text, n);
}

void src_free(src *s)
{
    if (!s) return;
    free(s->text);
    free(s->starts);
    free(s->lengths);
    *s = src{};
}

void kept_init(void)
{
    // A function-local static is initialised once, even with concurrent callers, so only one mutex
    // is made.
    static bool made = [] {
        kept_lock.store(plat_mutex_new());
        return true;
    }();
    (void)made;
}

uint64_t program_hash(const char *text, size_t len)
{
    return ai_fnv(text, len);
}

void kept_store(uint64_t key, const char *report)
{
    plat_mutex *lock = kept_lock.load();
    if (!lock) return;
    char *copy = strdup(report ? report : "");
    if (!copy) return;
    plat_mutex_lock(lock);
    kept_entry *e = nullptr;
    // An entry with the same key is replaced. Otherwise the ring slot at kept_next overwrites
    // whatever was there.
    for (kept_entry &k : kept)
        if (k.text && k.key == key) e = &k;
    if (!e) e = &kept[kept_next % KEPT_REPORTS];
    // kept_next advances even when an entry was replaced.
    kept_next++;
    free(e->text);
    e->key = key;
    e->text = copy;
    plat_mutex_unlock(lock);
}

json_node *kept_report(uint64_t key)
{
    plat_mutex *lock = kept_lock.load();
    if (!lock) return nullptr;
    json_node *out = nullptr;
    plat_mutex_lock(lock);
    for (kept_entry &k : kept)
        if (!out && k.text && k.key == key) out = json_parse(k.text, nullptr, 0);
    plat_mutex_unlock(lock);
    return out;
}

bool show_add(ai_call *c, jb_buf *b, const char *key, const char *const *choices, const char *prefix, bool as_step)
{
    const char *value = arg_str(c->args, key, nullptr);
    // A missing argument adds nothing and is not an error.
    if (!value) return true;
    std::string all;
    // choices is null-terminated. A match appends a ";"-separated item: either "setup.step=" with
    // its index, or the prefix with the value.
    for (int i = 0; choices[i]; i++) {
        if (!strcmp(value, choices[i])) {
            const char *comma = b->len ? ";" : "";
            if (as_step) jb_putf(b, "%ssetup.step=%d", comma, i);
            else jb_putf(b, "%s%s%s", comma, prefix ? prefix : "", value);
            return true;
        }
        all += (i ? ", " : "") + std::string(choices[i]);
    }
    // No match writes the allowed choices to twin_error and returns false.
    snprintf(c->twin_error, sizeof c->twin_error, "%s: one of %s", key, all.c_str());
    return false;
}

void limits_from(const json_node *summary, ai_limits *l)
{
    *l = ai_limits{};
    double lo = jnum(summary, "controller.rpm_min", 0), hi = jnum(summary, "controller.rpm_max", 0);
    // RPM limits are taken only when hi > lo ≥ 0.
    if (hi > 0 && lo >= 0 && hi > lo) l->rpm_min = lo, l->rpm_max = hi;
    double r0 = jnum(summary, "controller.rate.0", 0), r1 = jnum(summary, "controller.rate.1", 0);
    // The XY feed is the lower of the X and Y rates when both are positive: 5000 and 4000 give
    // 4000.
    if (r0 > 0 && r1 > 0) l->xy_feed = fmin(r0, r1);
    // A negative Z rate reads as 0.
    l->z_rate = fmax(jnum(summary, "controller.rate.2", 0), 0);
    double a0 = jnum(summary, "controller.accel.0", 0), a1 = jnum(summary, "controller.accel.1", 0);
    // The XY acceleration is the lower of the X and Y values when both are positive.
    if (a0 > 0 && a1 > 0) l->xy_accel = fmin(a0, a1);
}
