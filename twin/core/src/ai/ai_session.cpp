// The tool host as a whole and its clients: the pool's set-up, one session per client, and what
// the twin host and the window do to the pool from outside (busy, describe, stop a run, close a
// practice machine, record ends, shut down).
#include "ai/ai_session.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ai/ai_bgm.h"
#include "ai/ai_runs.h"
#include "ai/ai_tools.h"
#include "foundation/audit.h"
#include "foundation/plat.h"

ai_pool pool;

void ai_tools_init(const char *drive, const char *window_file)
{
    // Function-local statics are initialised only on the first call (and thread-safely in C++), so
    // the pool's two mutexes are made once however often sessions are opened; `made` is the pool
    // lock itself.
    static plat_mutex *made = pool.lock = plat_mutex_new();
    [[maybe_unused]] static plat_mutex *manual = pool.manual_lock = plat_mutex_new();
    // The kept-report table is made here too, so every path that sets up the pool also makes it.
    kept_init();
    plat_mutex_lock(made);
    // Only the first non-empty drive model and window file stick: once a field is filled, later
    // calls leave it alone.
    if (drive && *drive && !pool.drive_model[0]) snprintf(pool.drive_model, sizeof pool.drive_model, "%s", drive);
    if (window_file && *window_file && !pool.window_file[0])
        snprintf(pool.window_file, sizeof pool.window_file, "%s", window_file);
    plat_mutex_unlock(made);
}

void ai_tools_host(int on)
{
    pool.host = on ? 1 : 0;
}

ai_session *ai_session_new(const char *drive, const char *control_file)
{
    // Each new session sets up the pool first, so pool.lock exists before any session can use it.
    ai_tools_init(drive, control_file);
    ai_session *s = (ai_session *)calloc(1, sizeof(ai_session));
    if (!s) return nullptr;
    // When the session's mutex cannot be made, the half-made session is freed and null returned.
    s->lock = plat_mutex_new();
    if (!s->lock) {
        free(s);
        return nullptr;
    }
    snprintf(s->client, sizeof s->client, "AI");
    snprintf(s->via, sizeof s->via, "mcp");
    return s;
}

void ai_session_via(ai_session *s, const char *via)
{
    if (!s) return;
    plat_mutex_lock(s->lock);
    // A null or empty name restores the default "mcp" rather than leaving the field blank.
    snprintf(s->via, sizeof s->via, "%s", via && *via ? via : "mcp");
    plat_mutex_unlock(s->lock);
}

void ai_session_client(ai_session *s, const char *name)
{
    if (!s) return;
    plat_mutex_lock(s->lock);
    snprintf(s->client, sizeof s->client, "%s", name && *name ? name : "AI");
    plat_mutex_unlock(s->lock);
}

void ai_session_window_ui(ai_session *s, bool on)
{
    if (!s) return;
    plat_mutex_lock(s->lock);
    s->window_ui = on;
    // Turning the window's own interface on also renames the client "user"; turning it off keeps
    // whatever name is there.
    if (on) snprintf(s->client, sizeof s->client, "user");
    plat_mutex_unlock(s->lock);
}

void ai_session_free(ai_session *s)
{
    if (!s) return;
    plat_mutex_free(s->lock);
    free(s->cal_result);
    free(s);
}

bool ai_tools_busy(void)
{
    // Before the pool is set up nothing can be running, so this answers false without locking.
    if (!pool.lock) return false;
    bool busy = false;
    plat_mutex_lock(pool.lock);
    // Busy when any slot is held by a call or any run in the table has not finished.
    for (const ai_machine &m : pool.machines)
        if (m.busy) busy = true;
    for (const ai_run *r : pool.runs)
        if (r && !r->done) busy = true;
    plat_mutex_unlock(pool.lock);
    return busy;
}

static void session_iso(jb_buf *b, const char *key, double utc)
{
    char t[64] = "";
    // A time of 0 or less is written as an empty string.
    if (utc > 0) plat_time_iso(t, sizeof t, utc);
    jb_putf(b, ",\"%s\":", key);
    jb_str(b, t);
}

static long session_age(double now, double then)
{
    // Rounds to whole seconds, e.g. now 100.6 and then 90 give 11; -1 when there is no time.
    return then > 0 ? lround(now - then) : -1;
}

void ai_tools_describe(jb_buf *b)
{
    jb_puts(b, "{\"machines\":[");
    // The lock is taken only if it exists, so describing works, with empty lists, before set-up.
    if (pool.lock) plat_mutex_lock(pool.lock);
    double now = plat_utc();
    bool first = true;
    for (const ai_machine &m : pool.machines) {
        // Slots with no name or no open twin are left out.
        if (!m.name[0] || !m.twin) continue;
        jb_puts(b, first ? "{\"name\":" : ",{\"name\":");
        first = false;
        jb_str(b, m.name);
        jb_puts(b, ",\"kind\":");
        // "window" by name, "hidden copy" for names starting with '~', any other slot is a
        // background machine.
        jb_str(b, !strcmp(m.name, "window") ? "window" : m.name[0] == '~' ? "hidden copy" : "background");
        jb_putf(b, ",\"generation\":%u,\"busy\":%s", m.generation, m.busy ? "true" : "false");
        session_iso(b, "started", m.started);
        jb_puts(b, ",\"last_client\":");
        jb_str(b, m.last_client);
        session_iso(b, "last_used", m.last_use);
        jb_puts(b, ",\"drive_model\":");
        // A slot without its own drive model shows the pool's.
        jb_str(b, m.drive_model[0] ? m.drive_model : pool.drive_model);
        jb_puts(b, ",\"status\":");
        jb_str(b, m.status);
        session_iso(b, "status_at", m.status_time);
        jb_putf(b, ",\"status_age_s\":%ld,\"last_tool\":", session_age(now, m.status_time));
        jb_str(b, m.last_tool);
        jb_putf(b, ",\"last_tool_age_s\":%ld}", session_age(now, m.last_tool_time));
    }
    jb_puts(b, "],\"runs\":[");
    first = true;
    for (const ai_run *r : pool.runs) {
        if (!r) continue;
        jb_puts(b, first ? "{\"run\":" : ",{\"run\":");
        first = false;
        jb_str(b, r->id);
        jb_puts(b, ",\"program\":");
        jb_str(b, r->program);
        jb_puts(b, ",\"client\":");
        jb_str(b, r->client);
        jb_puts(b, ",\"machine\":");
        jb_str(b, r->machine_name);
        jb_putf(b, ",\"done\":%s,\"lines_answered\":%d,\"lines\":%d,\"simulated_s\":%.1f,\"stage\":",
                r->done ? "true" : "false", r->lines_answered, r->lines, r->elapsed_s);
        jb_str(b, r->stage);
        jb_puts(b, "}");
    }
    if (pool.lock) plat_mutex_unlock(pool.lock);
    jb_puts(b, "]}");
}

bool ai_tools_stop_run(const char *id)
{
    if (!pool.lock || !id || !*id) return false;
    bool found = false;
    plat_mutex_lock(pool.lock);
    for (ai_run *r : pool.runs) {
        // Finished runs are skipped; every unfinished run with this id is flagged, and its thread
        // acts on the flag.
        if (!r || r->done || strcmp(r->id, id)) continue;
        snprintf(r->stop_reason, sizeof r->stop_reason, "the user, in the AI activity window");
        r->stop_requested.store(1);
        found = true;
    }
    plat_mutex_unlock(pool.lock);
    // The audit line is written after the lock is let go.
    if (found) audit(1, 0, "ai", "ai.run_stopped", nullptr, nullptr, "Run %s stopped in the AI activity window", id);
    return found;
}

// A practice machine's twin ends: recorded (with the audit line), closed and cleared.
static void session_end_twin(ai_machine *m, const char *reason, bool record)
{
    if (record) gen_ended(m->name, m->generation, reason);
    ai_twin_close(m->twin);
    m->twin = nullptr;
}

bool ai_tools_close_machine(const char *name, const char *reason)
{
    // The window's machine is never closed this way.
    if (!pool.lock || !name || !*name || !strcmp(name, "window")) return false;
    ai_machine *m = nullptr;
    plat_mutex_lock(pool.lock);
    for (ai_machine &s : pool.machines)
        if (!strcmp(s.name, name) && s.twin && !s.busy) m = &s;
    // Held by no call: no call can take it while its twin is closed outside the lock.
    if (m) m->busy = UINT32_MAX;
    plat_mutex_unlock(pool.lock);
    if (!m) return false;
    // The twin is closed outside the lock while the UINT32_MAX mark keeps others off the slot.
    session_end_twin(m, reason, true);
    m->own_channel = false;
    m->status[0] = 0;
    m->news[0] = 0;
    plat_mutex_lock(pool.lock);
    // The slot is let go and its design part cleared back under the lock.
    slot_let_go(m);
    m->design_part[0] = 0;
    plat_mutex_unlock(pool.lock);
    return true;
}

static bool session_practice(const ai_machine &m)
{
    // A practice machine has an open twin and is neither the window nor a hidden copy.
    return m.twin && strcmp(m.name, "window") && m.name[0] != '~';
}

void ai_tools_mark_ended(const char *reason)
{
    if (!pool.lock) return;
    // Ends are only recorded here; no twin is closed and no lock is taken.
    for (ai_machine &m : pool.machines)
        if (session_practice(m)) gen_ended(m.name, m.generation, reason);
}

void ai_tools_shutdown(const char *reason)
{
    if (!pool.lock) return;
    // Each run is asked to stop and its thread joined before the run is freed, so no thread still
    // uses a freed run.
    for (ai_run *&r : pool.runs) {
        if (!r) continue;
        // The reason is cut to 100 characters to fit stop_reason.
        snprintf(r->stop_reason, sizeof r->stop_reason, "%.100s", reason && *reason ? reason : "the server ended");
        r->stop_requested.store(1);
        if (r->thread) plat_thread_join(r->thread);
        r->thread = nullptr;
        run_free(r);
        r = nullptr;
    }
    for (ai_machine &m : pool.machines) {
        // Every open twin is closed, but only practice machines get their end recorded.
        if (m.twin)
            session_end_twin(&m, reason && *reason ? reason : "the program that ran it ended", session_practice(m));
        free(m.frame_json);
        m.frame_json = nullptr;
    }
}
