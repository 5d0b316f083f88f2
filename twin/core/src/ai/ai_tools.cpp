// Stand-in for the tool host: sessions are plain records and no tool exists yet.
#include "ai/ai_tools.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/plat.h"

struct ai_session {
    char via[16];
    bool window_ui;
};

ai_session *ai_session_new(const char *, const char *)
{
    return (ai_session *)calloc(1, sizeof(ai_session));
}

void ai_session_via(ai_session *s, const char *via)
{
    if (s) snprintf(s->via, sizeof s->via, "%s", via && *via ? via : "mcp");
}

void ai_session_window_ui(ai_session *s, bool on)
{
    if (s) s->window_ui = on;
}

void ai_session_free(ai_session *s)
{
    free(s);
}

bool ai_tools_call(ai_session *, const char *name, const json_node *, jb_buf *, ai_progress_fn, const void *,
                   std::atomic<int> *, char *err, size_t size)
{
    if (err && size) snprintf(err, size, "unknown tool: %s", name ? name : "");
    return false;
}

void ai_tools_shutdown(const char *) {}

const char *ai_twin_window_file(void)
{
    static char path[4200];
    const char *dir = plat_state_dir();
    if (!dir || !*dir) return nullptr;
    snprintf(path, sizeof path, "%s/ai.json", dir);
    return path;
}
