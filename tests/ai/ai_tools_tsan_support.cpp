// What the dispatcher's ThreadSanitizer program takes from the rest of the tool host, which it
// does not build: a table of two tools, arguments always safe, no program store, no machines,
// and an audit log that wants every call and keeps the last record's data.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ai/ai_bgm.h"
#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_runs.h"
#include "ai/ai_tools.h"
#include "ai/ai_twin.h"
#include "board/ctl.h"
#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "foundation/tr_format.h"
#include "prog/progstore.h"

static int tsan_ok(ai_call *c)
{
    jb_puts(&c->out, "{\"ok\":1,\"token\":\"x\"}");
    say(c, "done on call %u", c->call_no);
    return 1;
}

static int tsan_fails(ai_call *c)
{
    snprintf(c->notice, sizeof c->notice, "a notice");
    return fail(c, "broke on call %u", c->call_no);
}

ai_tool tools[AI_TOOL_COUNT] = {
    {"ok_tool", "Works", "works", "{\"type\":\"object\"}", nullptr, AI_HINT_READ_ONLY, tsan_ok},
    {"failing_tool", "Fails", "fails", "{\"type\":\"object\"}", nullptr, 0, tsan_fails},
};

// Rows the program does not use still need a name the dispatcher can compare.
static struct TsanRows {
    TsanRows()
    {
        for (ai_tool &t : tools)
            if (!t.name) t = {"unused", "", "", "{}", nullptr, 0, tsan_fails};
    }
} tsan_rows;

bool fail(ai_call *c, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(c->error, sizeof c->error, fmt, ap);
    va_end(ap);
    return false;
}

void say(ai_call *c, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(c->text, sizeof c->text, fmt, ap);
    va_end(ap);
}

const char *arg_str(const json_node *args, const char *key, const char *def)
{
    json_node *v = json_get((json_node *)args, key);
    return v && v->kind == JSON_STRING ? v->text : def;
}

bool args_safe(const json_node *, const char *, char *, size_t)
{
    return true;
}

bool path_local(const char *, bool, char *err, size_t size)
{
    snprintf(err, size, "no files here");
    return false;
}

size_t gc_value(const char *, size_t start, size_t)
{
    return start;
}

void release_twin(ai_call *c)
{
    c->released = 1;
}

void slot_let_go(ai_machine *) {}
void gen_ended(const char *, uint32_t, const char *) {}
void kept_init(void) {}
void run_free(ai_run *r)
{
    free(r);
}
void ai_twin_close(ai_twin *) {}

bool progstore_has(const char *)
{
    return false;
}

char *progstore_load(const char *, int, char *msg, size_t size)
{
    snprintf(msg, size, "no store");
    return nullptr;
}

int progstore_save(const char *, const char *, const char *, const char *, int, const char *, bool *, char *, size_t,
                   char *msg, size_t size)
{
    snprintf(msg, size, "no store");
    return 0;
}

const char *ctl_error_doc(int32_t)
{
    return nullptr;
}

const char *ctl_alarm_doc(int32_t)
{
    return nullptr;
}

bool prefs_secret(const char *key)
{
    return key && strstr(key, "token");
}

bool audit_wants(int, const char *)
{
    return true;
}

// Every record's data is read whole, as the writer would.
void audit_emit(const audit_event *ev)
{
    volatile size_t n = ev->data ? strlen(ev->data) : 0;
    (void)n;
}

void audit(int, int, const char *, const char *, const char *, const char *, const char *, ...) {}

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
