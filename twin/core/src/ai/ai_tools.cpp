// Stand-in for the tool host until its table and dispatcher are built: the tool pool, sessions
// as plain records, and no tool yet.
#include "ai/ai_tools.h"

#include <cstdio>
#include <cstdlib>

#include "ai/ai_runs.h"
#include "foundation/plat.h"

ai_pool pool;

void ai_tools_init(const char *drive, const char *window_file)
{
    static plat_mutex *made = pool.lock = plat_mutex_new();
    plat_mutex_lock(made);
    if (drive && *drive && !pool.drive_model[0]) snprintf(pool.drive_model, sizeof pool.drive_model, "%s", drive);
    if (window_file && *window_file && !pool.window_file[0])
        snprintf(pool.window_file, sizeof pool.window_file, "%s", window_file);
    plat_mutex_unlock(made);
    kept_init();
}

void ai_tools_host(int on)
{
    pool.host = on ? 1 : 0;
}

ai_session *ai_session_new(const char *drive, const char *control_file)
{
    ai_tools_init(drive, control_file);
    ai_session *s = (ai_session *)calloc(1, sizeof(ai_session));
    if (!s) return nullptr;
    s->lock = plat_mutex_new();
    snprintf(s->client, sizeof s->client, "AI");
    snprintf(s->via, sizeof s->via, "mcp");
    return s;
}

void ai_session_via(ai_session *s, const char *via)
{
    if (s) snprintf(s->via, sizeof s->via, "%s", via && *via ? via : "mcp");
}

void ai_session_window_ui(ai_session *s, bool on)
{
    if (!s) return;
    plat_mutex_lock(s->lock);
    s->window_ui = on;
    if (on) snprintf(s->client, sizeof s->client, "user");
    plat_mutex_unlock(s->lock);
}

void ai_session_free(ai_session *s)
{
    if (!s) return;
    plat_mutex_free(s->lock);
    free(s);
}

bool ai_tools_call(ai_session *, const char *name, const json_node *, jb_buf *, ai_progress_fn, const void *,
                   std::atomic<int> *, char *err, size_t size)
{
    if (err && size) snprintf(err, size, "unknown tool: %s", name ? name : "");
    return false;
}

void ai_tools_shutdown(const char *) {}
