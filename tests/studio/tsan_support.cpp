// What the tool runner's ThreadSanitizer program takes from the translation layer, the editor
// model and the tool host, which it does not build: the English texts as written, formatted without positions, and
// an editor that takes no optimised program, and no window's control file.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "ai/ai_session.h"
#include "ai/ai_tools.h"
#include "ai/ai_twin.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "studio_edit/studio_edit.h"

const char *i18n_gettext(const char *, const char *english)
{
    return english;
}

int tr_snprintf(char *buf, size_t cap, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, cap, fmt, ap);
    va_end(ap);
    return n;
}

void sed_optimize_done(const char *, const char *) {}

// A tool host that knows no tool: sessions as plain records, every call refused.
ai_session *ai_session_new(const char *, const char *)
{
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

// The twin connection is not built here: no window's control file.
const char *ai_twin_window_file(void)
{
    return nullptr;
}
