// The background tool runner: one assistant tool call at a time on a thread of its own. The
// thread shares only the done flag, the result, the error and the progress text with the window
// thread, under the runner's mutex; everything else is the window thread's while no thread runs.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/json.h"
#include "foundation/plat.h"
#include "studio/sgn.h"
#include "studio/sgn_dialog.h"
#include "studio_edit/studio_edit.h"

// Runs one assistant tool call at a time on its own thread and hands the result back to the window
// thread through sgn_poll. sgn_start copies the call's name and arguments into R, picks the editor
// or window session and starts sgn_thread. That thread makes the call, follows any run it starts
// with "run_status" and sets R.done under the mutex. sgn_poll joins the thread, logs the call when
// a folder is set and calls the completion. sgn_end cancels the call, waits up to about 30 s and
// frees the sessions and the dialog's features.
sgn_dialog_t sgn_dlg;

static struct {
    plat_mutex *mutex;
    ai_session *sessions[2];   // 0 editor, 1 window
    // The index into sessions used by the running call, set by sgn_start before the thread starts.
    int current;
    plat_thread *thread;
    // Set to 1 by sgn_tool_cancel or sgn_end and cleared at each start; the thread and the tool
    // call read it.
    std::atomic<int> cancel;
    // True from a successful start until sgn_poll hands the result over or sgn_end joins the
    // thread.
    bool busy;
    // The thread sets this under the mutex when the call has ended, and the window thread reads it
    // under the mutex before joining.
    bool done;
    bool abandoned;
    char *name;
    char *args;
    // The thread leaves it here under the mutex; sgn_poll takes it and frees it after the
    // completion returns.
    char *result;
    char error[400];
    char progress[300];
    sgn_done_fn done_fn;
    uintptr_t value;
    void (*line)(const char *text);
    void (*wake)(void);
    ai_tools_call_fn call;
    char folder[700];
} R;

// Copies src into dst cut before the first character that does not fit whole.
static void sgn_cut(char *dst, size_t size, const char *src)
{
    if (!size) return;
    size_t n = src ? strlen(src) : 0;
    // The cut steps back over UTF-8 continuation bytes. For example, "abé" (4 bytes) into size 4
    // would end at the é's second byte, so n drops to 2 and the result is "ab".
    if (n > size - 1) {
        n = size - 1;
        while (n > 0 && ((unsigned char)src[n] & 0xC0) == 0x80) n--;
    }
    if (n) memcpy(dst, src, n);
    dst[n] = 0;
}

static void sgn_lock(void)
{
    plat_mutex_lock(R.mutex);
}

static void sgn_unlock(void)
{
    plat_mutex_unlock(R.mutex);
}

// A null host clears the folder but keeps the line, wake and call set earlier. The mutex is made
// only once.
void sgn_init(const sgn_host_t *host)
{
    if (host) {
        R.line = host->line;
        R.wake = host->wake;
        R.call = host->call;
        sgn_cut(R.folder, sizeof R.folder, host->folder);
    } else {
        R.folder[0] = 0;
    }
    if (!R.mutex) R.mutex = plat_mutex_new();
}

bool sgn_tool_busy(void)
{
    return R.busy;
}

void sgn_tool_cancel(void)
{
    if (R.busy) R.cancel.store(1);
}

bool sgn_abandoned(void)
{
    return R.abandoned;
}

// Every tool call gets this as its progress callback, so it runs on the runner thread. Until a
// mutex exists the text is dropped.
void tc_progress(const void *, const char *text)
{
    if (!R.mutex) return;
    sgn_lock();
    sgn_cut(R.progress, sizeof R.progress, text);
    sgn_unlock();
}

void sgn_tool_progress(char *dst, size_t n)
{
    // dst is emptied first, so it reads empty while no mutex exists yet.
    if (!n || !dst) return;
    dst[0] = 0;
    if (!R.mutex) return;
    sgn_lock();
    sgn_cut(dst, n, R.progress);
    sgn_unlock();
}

// ---- the runner thread -------------------------------------------------------------------------------------------

static bool sgn_call(const char *name, const char *args_text, jb_buf *out, std::atomic<int> *cancel, char *err,
                     size_t size)
{
    char why[300] = "";
    json_node *args = json_parse(args_text, why, sizeof why);
    // Arguments that do not parse fail before any tool runs, with the parser's reason after
    // "arguments: ".
    if (!args) {
        snprintf(err, size, "arguments: %s", why);
        return false;
    }
    // The host's call is used in place of ai_tools_call when it is set.
    ai_tools_call_fn call = R.call ? R.call : ai_tools_call;
    bool ok = call(R.sessions[R.current], name, args, out, tc_progress, nullptr, cancel, err, size);
    json_free(args);
    return ok;
}

// The call, then the run it started followed with "run_status" until its status is final.
static bool sgn_follow(jb_buf *out, char *err, size_t size)
{
    if (!sgn_call(R.name, R.args, out, &R.cancel, err, size)) return false;
    for (;;) {
        json_node *res = json_parse(out->text && out->len ? out->text : "{}", nullptr, 0);
        json_node *sc = json_get(res, "structuredContent");
        char run[40];
        sgn_cut(run, sizeof run, json_str(json_get(sc, "run")));
        // A run counts as still running only with status "running" and a run id; any other answer
        // is final and stays in out.
        bool running = !strcmp(json_str(json_get(sc, "status")), "running") && run[0];
        json_free(res);
        if (!running) return true;
        char args[160];
        jb_buf next = {};
        bool ok;
        // On cancel, one last run_status asks the run to stop with wait_s 60. It uses its own
        // never-set flag so that the already-set cancel flag cannot cut this request short, and
        // its answer becomes the result.
        if (R.cancel.load()) {
            std::atomic<int> never(0);
            snprintf(args, sizeof args, "{\"run\":\"%s\",\"stop\":true,\"wait_s\":60}", run);
            ok = sgn_call("run_status", args, &next, &never, err, size);
            jb_free(out);
            *out = next;
            return ok;
        }
        // Otherwise it asks again with wait_s 5 under the shared cancel flag. Each answer replaces
        // out, so out always holds the latest status.
        snprintf(args, sizeof args, "{\"run\":\"%s\",\"wait_s\":5}", run);
        ok = sgn_call("run_status", args, &next, &R.cancel, err, size);
        jb_free(out);
        *out = next;
        if (!ok) return false;
    }
}

static void sgn_thread(void *)
{
    plat_thread_name("studio tool call");
    char err[400] = "";
    jb_buf out = {};
    bool ok = sgn_follow(&out, err, sizeof err);
    char *result = ok ? jb_take(&out) : nullptr;
    jb_free(&out);
    sgn_lock();
    R.result = result;
    if (result) R.error[0] = 0;
    else sgn_cut(R.error, sizeof R.error, err[0] ? err : "the call failed");
    R.done = true;
    // wake is read under the lock and called only after unlocking.
    void (*wake)(void) = R.wake;
    sgn_unlock();
    if (wake) wake();
}

// ---- starting and handing over ------------------------------------------------------------------------------------

static char *sgn_dup(const char *text)
{
    size_t n = strlen(text) + 1;
    char *copy = (char *)malloc(n);
    if (copy) memcpy(copy, text, n);
    return copy;
}

static bool sgn_session(int which)
{
    // Sessions are made once per index and kept until sgn_end. With a folder, the control file is
    // ai.json inside it, joined with a backslash when the folder contains one and a slash
    // otherwise.
    if (R.sessions[which]) return true;
    char file[760];
    const char *control;
    if (R.folder[0]) {
        snprintf(file, sizeof file, "%s%sai.json", R.folder, strchr(R.folder, '\\') ? "\\" : "/");
        control = file;
    } else {
        control = ai_twin_window_file();
    }
    ai_session *s = ai_session_new(nullptr, control);
    if (!s) return false;
    ai_session_via(s, which ? "window" : "editor");
    ai_session_window_ui(s, true);
    R.sessions[which] = s;
    return true;
}

static bool sgn_start(const char *name, const char *args, sgn_done_fn done, uintptr_t value, int which)
{
    // A start while a call is busy is refused, which keeps it to one call at a time.
    if (R.busy || !name) return false;
    if (!R.mutex) R.mutex = plat_mutex_new();
    if (!R.mutex || !sgn_session(which)) return false;
    R.current = which;
    free(R.name);
    free(R.args);
    R.name = sgn_dup(name);
    R.args = sgn_dup(args ? args : "{}");
    // A failed copy leaves the runner idle, since busy is not yet set.
    if (!R.name || !R.args) return false;
    R.done_fn = done;
    R.value = value;
    R.cancel.store(0);
    R.result = nullptr;
    R.error[0] = 0;
    R.progress[0] = 0;
    // busy is set and done cleared before the thread exists, so sgn_poll cannot mistake an old
    // done flag for this call's; a failed thread start clears busy again.
    R.busy = true;
    R.done = false;
    R.thread = plat_thread_try(sgn_thread, nullptr);
    if (!R.thread) R.busy = false;
    return R.thread != nullptr;
}

bool sgn_tool_start(const char *name, const char *args_json, sgn_done_fn done, uintptr_t value)
{
    return sgn_start(name, args_json, done, value, 0);
}

bool sgn_tool_start_ui(const char *name, const char *args_json, sgn_done_fn done, uintptr_t value)
{
    return sgn_start(name, args_json, done, value, 1);
}

static void optimize_done(uintptr_t, const char *result, const char *error)
{
    sed_optimize_done(result, error);
}

bool sgn_optimize(const char *args_json)
{
    return sgn_tool_start("program_optimize", args_json, optimize_done, 0);
}

// One line of "tools.jsonl": arguments that are not JSON go in as a string, so every line parses.
static void sgn_log_call(const char *result, const char *error)
{
    char path[760];
    snprintf(path, sizeof path, "%s%stools.jsonl", R.folder, strchr(R.folder, '\\') ? "\\" : "/");
    FILE *f = fopen(path, "ab");
    if (!f) return;
    jb_buf b = {};
    jb_puts(&b, "{\"tool\":");
    jb_str(&b, R.name);
    jb_puts(&b, ",\"args\":");
    json_node *args = R.args ? json_parse(R.args, nullptr, 0) : nullptr;
    if (!R.args) jb_puts(&b, "null");
    else if (args) jb_puts(&b, R.args);
    else jb_str(&b, R.args);
    json_free(args);
    jb_puts(&b, ",\"result\":");
    jb_puts(&b, result ? result : "null");
    jb_puts(&b, ",\"err\":");
    // A successful call logs an empty err.
    jb_str(&b, result ? "" : error);
    jb_puts(&b, "}\n");
    fwrite(b.text, 1, b.len, f);
    fclose(f);
    jb_free(&b);
}

void sgn_poll(void)
{
    // The thread is joined only after done is seen, so the window thread never blocks on a running
    // call.
    if (!R.busy) return;
    sgn_lock();
    bool done = R.done;
    sgn_unlock();
    if (!done) return;
    plat_thread_join(R.thread);
    R.thread = nullptr;
    sgn_lock();
    char *result = R.result;
    R.result = nullptr;
    char error[400];
    sgn_cut(error, sizeof error, R.error);
    sgn_unlock();
    if (R.folder[0]) sgn_log_call(result, error);
    // The completion is taken and busy cleared before the call, so the completion may start the
    // next call, as gen_done does for the setups' check. result is freed after it returns.
    sgn_done_fn fn = R.done_fn;
    R.done_fn = nullptr;
    R.busy = false;
    if (fn) fn(R.value, result, result ? nullptr : error);
    free(result);
}

void sgn_end(void)
{
    // Asks the call to stop, then checks done every 20 ms for up to 1501 checks, about 30 s in
    // all. If the thread still runs, abandoned is set and nothing the thread shares is freed.
    if (R.busy) {
        R.cancel.store(1);
        bool done = false;
        for (int i = 0; i <= 1500; i++) {
            sgn_lock();
            done = R.done;
            sgn_unlock();
            if (done || i == 1500) break;
            plat_sleep(0.02);
        }
        if (!done) {
            R.abandoned = true;
            return;
        }
        plat_thread_join(R.thread);
        R.thread = nullptr;
        free(R.result);
        R.result = nullptr;
        R.busy = false;
    }
    // The window session is freed first, then the editor session, and then the tool layer is shut
    // down.
    if (R.sessions[0] || R.sessions[1]) {
        ai_session_free(R.sessions[1]);
        ai_session_free(R.sessions[0]);
        ai_tools_shutdown("the window closed");
        R.sessions[0] = R.sessions[1] = nullptr;
    }
    free(R.name);
    free(R.args);
    R.name = R.args = nullptr;
    // The dialog's owned features are freed and the view is pointed at an empty string.
    free(sgn_dlg.features);
    sgn_dlg.features = nullptr;
    sgn_dlg.features_view = "";
    sgn_dlg.open = 0;
}

void sgn_line(const char *text)
{
    if (R.line && text) R.line(text);
}

bool sgn_has_line(void)
{
    return R.line != nullptr;
}
