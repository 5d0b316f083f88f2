// Run prediction in a background twin. The job is taken from the twin on the simulation thread
// when a run starts and belongs to the worker from then on; the status and the two flags are the
// only things both threads touch, always under the prediction's mutex.
#include "ui/predict.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "machine/drive.h"
#include "prog/gprev.h"
#include "session/job.h"
#include "sim/nvs_emu.h"
#include "stock/setup.h"
#include "stock/setup_spec.h"
#include "stock/stock.h"
#include "ui/ui_preview.h"

// The worker reaches the background twin only through these calls: an unset start_nvs makes every
// run fail at once, and an unset time makes twin_time read 0, so a background-time limit is then
// never reached.
predict_twin_hooks predict_hook;

namespace {

// Size of a canonical line buffer with its terminator; predict_canonical keeps at most 159
// characters whatever buffer it is given.
constexpr size_t CANON = 160;

// The machine's state captured on the simulation thread by job_build; from then on only the worker
// reads it, and job_free deletes it with the private files it names.
struct job_t {
    // Two characters of the drive level and the terminator.
    char level[4];
    // Empty when the setup did not fit; no setup command is then sent.
    char setup[1100];
    char tool[64];
    std::string tools;        // {"1":"spec",...}, empty for none
    bool tool_auto;
    // Paths of claimed private files, empty when none was written.
    char snap[1100], nvs[1100];
    gprev_ctx ctx;
};

// The one prediction state. on, once set by predict_set_file, is never cleared here and is read
// without the lock; text and first are the program and its canonical first line.
struct {
    bool on;
    std::string text;
    char first[CANON];
    plat_mutex *mutex;
    plat_thread *worker;
    // busy holds from a run's start until the worker has freed everything; stop is read by the
    // worker at each wait round.
    bool busy, stop;
    predict_status_t st;
    unsigned files;           // names handed out in the private folder
} pred;

// Scope lock on pred.mutex. Every public call tests pred.on first, and on is set only after the
// mutex exists, so the lock is never taken before that.
struct lock_t {
    lock_t() { plat_mutex_lock(pred.mutex); }
    ~lock_t() { plat_mutex_unlock(pred.mutex); }
};

// Callers hold the lock. Comparing canonical forms ignores case, spaces and comments: "g0 x1 (go)"
// becomes "G0X1".
bool is_first(const char *line)
{
    char c[CANON];
    predict_canonical(line, c, sizeof c);
    return !strcmp(c, pred.first);
}

bool stop_asked(void)
{
    lock_t l;
    return pred.stop;
}

// ---- the job --------------------------------------------------------------------------------------

// A new name of ours in the process's private folder, claimed before anything is written to it.
bool private_file(const char *ext, char *path, size_t size)
{
    const char *dir = plat_private_dir();
    // Up to 100 names, each with a new counter value, so a name already on disk is passed over;
    // with no private folder it fails at once.
    for (int tries = 0; dir && tries < 100; tries++) {
        snprintf(path, size, "%s/predict-%u.%s", dir, ++pred.files, ext);
        if (plat_create_new(path)) return true;
    }
    // An empty path is how job_build and job_free know no file was made.
    path[0] = 0;
    return false;
}

// Runs on the simulation thread from predict_run_start. Each part that cannot be had is left empty
// rather than failing the job, and the worker then skips that step.
job_t *job_build(void)
{
    job_t *j = new job_t{};
    const char *level = drive_model_name();
    snprintf(j->level, sizeof j->level, "%.2s", level);   // "L2/3" runs as L2
    // A setup cut at the buffer's end is dropped whole rather than sent truncated.
    if (const setup_spec_t *spec = setup_current())
        if (setup_format(spec, "place", j->setup, sizeof j->setup) >= (int)sizeof j->setup) j->setup[0] = 0;
    snprintf(j->tool, sizeof j->tool, "%s", stock_tool_spec() ? stock_tool_spec() : "");
    jb_buf b = {};
    // Tool slots 1 to 99 with a spec become one JSON object: tools 1 and 3 give {"1":...,"3":...};
    // the first entry opens the brace because b.len is still 0.
    for (int t = 1; t <= 99; t++) {
        const char *spec = job_tool_table_get(t);
        if (!spec || !*spec) continue;
        jb_putf(&b, b.len ? ",\"%d\":" : "{\"%d\":", t);
        jb_str(&b, spec);
    }
    // The closing brace is added only when some entry was written, so no tools leaves the string
    // empty.
    if (b.len) j->tools = std::string(b.text, b.len) + "}";
    jb_free(&b);
    j->tool_auto = job_tool_auto_on();
    stock_snap_info_t info;
    char msg[700];
    // A failed snapshot removes the claimed file and clears the name, so no stock_load is sent.
    if (stock_active() && private_file("snap", j->snap, sizeof j->snap) &&
        !stock_snapshot(j->snap, &info, msg, sizeof msg)) {
        plat_remove(j->snap);
        j->snap[0] = 0;
    }
    // Without an NVS file start_nvs gets nullptr.
    if (private_file("nvs", j->nvs, sizeof j->nvs) && !nvs_emu_save(j->nvs, nullptr, 0)) {
        plat_remove(j->nvs);
        j->nvs[0] = 0;
    }
    ui_preview_ctx(&j->ctx);
    return j;
}

// Called by the worker after a run, or by predict_run_start when the thread could not start.
void job_free(job_t *j)
{
    if (j->snap[0]) plat_remove(j->snap);
    if (j->nvs[0]) plat_remove(j->nvs);
    delete j;
}

// ---- the worker -------------------------------------------------------------------------------------

struct run_t {
    // Made by predict_run_start and owned by the worker, which deletes it.
    job_t *job;
    ai_twin *twin;
    char err[1000];           // the background twin's own words for the last failure
};

// 0 without the hook, which makes wait_for's limit unreachable.
double twin_time(const run_t *r) { return predict_hook.time ? predict_hook.time(r->twin) : 0; }

// Only whether an answer came matters. err is cleared first so a failure message from an earlier
// call is not attached to this one.
bool ask(run_t *r, const std::string &line, double limit_s)
{
    r->err[0] = 0;
    json_node *a = predict_hook.request(r->twin, line.c_str(), r->err, sizeof r->err, limit_s);
    json_free(a);
    return a != nullptr;
}

// Wraps one G-code line in a "line" command with a 30 s limit.
bool send_line(run_t *r, const char *text)
{
    jb_buf b = {};
    jb_puts(&b, "{\"cmd\":\"line\",\"text\":");
    jb_str(&b, text);
    jb_puts(&b, "}");
    bool ok = ask(r, std::string(b.text, b.len), 30);
    jb_free(&b);
    return ok;
}

bool send_linef(run_t *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool send_linef(run_t *r, const char *fmt, ...)
{
    // Formatted lines longer than 199 characters are cut.
    char line[200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    return send_line(r, line);
}

// Rounds of at most 5 s of background time until the condition is met, L seconds of background
// time pass or a stop is asked for.
bool wait_for(run_t *r, const char *what, double limit_s, double progress_from = -1)
{
    // Limits count the twin's own time, not wall time.
    double t0 = twin_time(r);
    r->err[0] = 0;
    for (;;) {
        if (stop_asked()) return false;
        // Checked before each round, so a round begun just under the limit can run past it by up
        // to 5 s of background time.
        if (twin_time(r) - t0 >= limit_s) {
            snprintf(r->err, sizeof r->err, "%s not reached within %.0f s", what, limit_s);
            return false;
        }
        char line[160];
        // Each round asks for at most 5 s of background time and 30 s of wall time; the request
        // itself is given 60 s.
        snprintf(line, sizeof line, "{\"cmd\":\"until\",\"what\":\"%s\",\"timeout\":%.1f,\"wall\":30}", what, 5.0);
        json_node *a = predict_hook.request(r->twin, line, r->err, sizeof r->err, 60);
        // A failed request ends the wait with the twin's own words left in err.
        if (!a) return false;
        json_node *met = json_get(a, "met");
        bool done = met && met->kind == JSON_BOOL && met->flag;
        json_free(a);
        // Only the program's wait reports progress, counted from the program's start.
        if (progress_from >= 0) {
            lock_t l;
            pred.st.progress = twin_time(r) - progress_from;
        }
        if (done) return true;
    }
}

// Order: setup, tool, tool table, stock, the nine work offsets as G10 L2 P1 to P9, the active one,
// the tool length offset, then a move to the machine position; the first failure skips the rest.
bool set_up_like_machine(run_t *r)
{
    const job_t *j = r->job;
    jb_buf b = {};
    bool ok = true;
    if (j->setup[0]) {
        jb_puts(&b, "{\"cmd\":\"setup\",\"json\":");
        jb_str(&b, j->setup);
        jb_puts(&b, "}");
        ok = ask(r, std::string(b.text, b.len), 60);
        // Emptied so the next command reuses the buffer.
        b.len = 0;
    }
    if (ok && j->tool[0]) {
        jb_puts(&b, "{\"cmd\":\"tool\",\"spec\":");
        jb_str(&b, j->tool);
        jb_puts(&b, "}");
        ok = ask(r, std::string(b.text, b.len), 60);
        b.len = 0;
    }
    // tools is already JSON from job_build, so it is joined in as is.
    if (ok && !j->tools.empty())
        ok = ask(r, "{\"cmd\":\"tooltable\",\"tools\":" + j->tools + ",\"auto\":" + (j->tool_auto ? "true" : "false") + "}",
                 60);
    if (ok && j->snap[0]) {
        jb_puts(&b, "{\"cmd\":\"stock_load\",\"file\":");
        jb_str(&b, j->snap);
        jb_puts(&b, "}");
        ok = ask(r, std::string(b.text, b.len), 60);
    }
    jb_free(&b);
    static const char *const WCS[9] = {"G54", "G55", "G56", "G57", "G58", "G59", "G59.1", "G59.2", "G59.3"};
    const gprev_ctx &c = j->ctx;
    for (int p = 0; ok && p < 9; p++)
        ok = send_linef(r, "G10 L2 P%d X%.4f Y%.4f Z%.4f", p + 1, c.wcs[p][0], c.wcs[p][1], c.wcs[p][2]);
    // An active index outside 0 to 8 falls back to G54.
    if (ok) ok = send_line(r, WCS[c.wcs_active >= 0 && c.wcs_active <= 8 ? c.wcs_active : 0]);
    if (ok && c.tlo != 0) ok = send_linef(r, "G43.1 Z%.4f", c.tlo);
    // X and Y are moved before Z, each in machine coordinates.
    if (ok) ok = send_linef(r, "G53 G0 X%.4f Y%.4f", c.mpos[0], c.mpos[1]);
    if (ok) ok = send_linef(r, "G53 G0 Z%.4f", c.mpos[2]);
    return ok && wait_for(r, "idle", 60);
}

// The text is copied under the lock because predict_set_file may replace it meanwhile.
bool start_program(run_t *r)
{
    jb_buf b = {};
    jb_puts(&b, "{\"cmd\":\"job\",\"name\":\"predict\",\"start\":true,\"text\":");
    {
        lock_t l;
        jb_strn(&b, pred.text.data(), pred.text.size());
    }
    jb_puts(&b, "}");
    bool ok = ask(r, std::string(b.text, b.len), 60);
    jb_free(&b);
    return ok;
}

// The twin's words follow the message: "homing the background twin failed: " and the error. A null
// msg keeps the message already there.
void predict_finish(run_t *r, int32_t state, const char *msg)
{
    lock_t l;
    pred.st.state = state;
    if (msg) {
        if (r->err[0]) snprintf(pred.st.msg, sizeof pred.st.msg, "%s: %s", msg, r->err);
        else snprintf(pred.st.msg, sizeof pred.st.msg, "%s", msg);
    }
}

// The state stays preparing through homing and setup and turns running only once both succeed.
void work(run_t *r)
{
    const char *failed = nullptr;
    r->twin = predict_hook.start_nvs ? predict_hook.start_nvs(r->job->level, r->job->nvs[0] ? r->job->nvs : nullptr,
                                                               r->err, sizeof r->err)
                                     : nullptr;
    if (!r->twin) return predict_finish(r, PREDICT_FAILED, i18n_gettext("twin", "the background twin did not start"));
    if (!send_line(r, "$H") || !wait_for(r, "idle", 120))
        failed = i18n_gettext("twin", "homing the background twin failed");
    else if (!set_up_like_machine(r))
        failed = i18n_gettext("twin", "the background twin could not be set up like the machine");
    if (!failed) {
        lock_t l;
        pred.st.state = PREDICT_RUNNING;
    }
    // Taken after setup, so the predicted time counts only the program.
    double t0 = twin_time(r);
    if (!failed && !start_program(r))
        failed = i18n_gettext("twin", "the program did not start on the background twin");
    // Up to 86400 s, one day, of background time for the program to end.
    if (!failed && !wait_for(r, "job", 86400, t0))
        failed = i18n_gettext("twin", "the program did not end on the background twin");
    // Any failure while a stop was asked is reported as stopped, without the twin's words.
    if (failed && stop_asked()) {
        r->err[0] = 0;
        failed = i18n_gettext("twin", "stopped");
    }
    if (failed) return predict_finish(r, PREDICT_FAILED, failed);
    const double *g92 = r->job->ctx.g92;
    lock_t l;
    pred.st.state = PREDICT_DONE;
    pred.st.s = pred.st.progress = twin_time(r) - t0;
    // G92 offsets are never sent to the twin, so the result stays done but carries this note.
    if (g92[0] != 0 || g92[1] != 0 || g92[2] != 0)
        snprintf(pred.st.msg, sizeof pred.st.msg, "%s",
                 i18n_gettext("twin", "the machine had a G92 offset the prediction does not carry"));
}

// Thread body; owns r. busy is cleared last, after the twin is closed and the job's files are
// removed, so a new run cannot begin while they remain.
void worker(void *arg)
{
    plat_thread_name("predict");
    run_t *r = (run_t *)arg;
    work(r);
    if (r->twin && predict_hook.close) predict_hook.close(r->twin);
    job_free(r->job);
    delete r;
    lock_t l;
    pred.busy = false;
}

// Called only from the simulation thread, so pred.worker needs no lock.
void join_worker(void)
{
    if (!pred.worker) return;
    plat_thread_join(pred.worker);
    pred.worker = nullptr;
}

}   // namespace

// ---- the module's calls -------------------------------------------------------------------------------

void predict_canonical(const char *line, char *out, size_t size)
{
    // Reads up to a line end or a ';' comment, skips parenthesised comments with nesting, drops
    // spaces and tabs and uppercases the rest: "  g1 x(a)1 ; z" gives "G1X1". A ')' at depth 0 is
    // kept as a character.
    size_t n = 0;
    int depth = 0;
    for (const char *p = line ? line : ""; *p && *p != '\n' && *p != '\r' && *p != ';'; p++) {
        char c = *p;
        if (c == '(') depth++;
        else if (c == ')' && depth > 0) depth--;
        else if (!depth && c != ' ' && c != '\t' && n + 1 < size && n < CANON - 1)
            out[n++] = (char)toupper((unsigned char)c);
    }
    // A zero size writes nothing at all.
    if (size) out[n] = 0;
}

bool predict_set_file(const char *path, char *err, size_t size)
{
    char *body = nullptr;
    size_t len = 0;
    if (!plat_read_regular(path, false, &body, &len)) {
        tr_snprintf(err, size, i18n_gettext("cli", "cannot read %s"), path);
        return false;
    }
    std::string text(body, len);
    free(body);
    char first[CANON] = "";
    // Takes the first line with a canonical form other than a lone "%": "%", "(header)", "G21"
    // gives "G21". The loop ends as soon as one is found.
    for (size_t at = 0; at < text.size() && !first[0];) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        predict_canonical(text.substr(at, end - at).c_str(), first, sizeof first);
        if (!strcmp(first, "%")) first[0] = 0;
        at = end + 1;
    }
    if (!first[0]) {
        tr_snprintf(err, size, i18n_gettext("cli", "%s has no program line"), path);
        return false;
    }
    // Made once and kept for every later file.
    if (!pred.mutex) pred.mutex = plat_mutex_new();
    if (!pred.mutex) {
        tr_snprintf(err, size, "%s", i18n_gettext("cli", "no lock for the run prediction"));
        return false;
    }
    lock_t l;
    pred.text = text;
    snprintf(pred.first, sizeof pred.first, "%s", first);
    pred.on = true;
    // A new file clears any earlier result and leaves the state idle.
    pred.st = predict_status_t{};
    pred.st.state = PREDICT_IDLE;
    return true;
}

bool predict_on(void) { return pred.on; }

const char *predict_state_name(int32_t state)
{
    static const char *const NAMES[] = {"off", "idle", "preparing", "running", "done", "failed"};
    // The indices match the state numbers of predict_status_t.
    return state >= 0 && state <= 5 ? NAMES[state] : "?";
}

void predict_status(predict_status_t *out)
{
    // Off reads as zeros, state 0 being off.
    if (!pred.on) {
        *out = predict_status_t{};
        return;
    }
    lock_t l;
    *out = pred.st;
}

void predict_fill(bridge_state_t *s)
{
    predict_status_t st;
    predict_status(&st);
    s->predict.state = st.state;
    s->predict.s = st.s;
    s->predict.progress = st.progress;
    s->predict.real = st.real;
    // The message is cut to the bridge's field.
    snprintf(s->predict.msg, sizeof s->predict.msg, "%s", st.msg);
}

// A first line that is not the program's leaves the state idle; a run while a worker is busy is
// ignored. job_build runs outside the lock because it calls other modules.
void predict_run_start(const char *line)
{
    if (!pred.on) return;
    {
        lock_t l;
        if (pred.busy) return;
        if (!is_first(line)) {
            pred.st.state = PREDICT_IDLE;
            return;
        }
    }
    // The previous worker, already finished since busy is false, is joined before pred.worker is
    // overwritten.
    join_worker();
    run_t *r = new run_t{};
    r->job = job_build();
    {
        lock_t l;
        pred.busy = true;
        pred.stop = false;
        pred.st.s = pred.st.progress = pred.st.real = 0;
        pred.st.msg[0] = 0;
        pred.st.state = PREDICT_PREPARING;
    }
    // When no thread starts, the job is freed here and the failure is reported.
    pred.worker = plat_thread_try(worker, r);
    if (pred.worker) return;
    job_free(r->job);
    delete r;
    lock_t l;
    pred.busy = false;
    pred.st.state = PREDICT_FAILED;
    snprintf(pred.st.msg, sizeof pred.st.msg, "%s", i18n_gettext("twin", "the background twin did not start"));
}

// Only an idle prediction with no worker, for a line that is the program's first, gets this
// explanation.
void predict_run_missed(const char *line)
{
    if (!pred.on) return;
    lock_t l;
    if (pred.st.state != PREDICT_IDLE || pred.busy || !is_first(line)) return;
    snprintf(pred.st.msg, sizeof pred.st.msg, "%s",
             i18n_gettext("twin", "the file began before the machine had come to rest after the line before it (or "
                                  "within 0.3 s): no prediction for this run - start the file at a standstill"));
}

void predict_run_end(double real_s)
{
    if (!pred.on) return;
    lock_t l;
    // The real duration is kept only for a run that was prepared, running or done.
    if (pred.st.state == PREDICT_PREPARING || pred.st.state == PREDICT_RUNNING || pred.st.state == PREDICT_DONE)
        pred.st.real = real_s;
}

// Sets stop and then joins, so it returns only after the worker has ended; the worker sees stop at
// its next wait round.
void predict_stop(void)
{
    if (!pred.on) return;
    {
        lock_t l;
        pred.stop = true;
    }
    join_worker();
}
