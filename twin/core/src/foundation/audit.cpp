// Audit log. Nothing starts the log yet, and a process that never starts it writes nothing.
// The folder and level are kept for the log; its verifier and search tools are not built yet.
#include "foundation/audit.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/tr_format.h"

static char g_dir[1024];
static int g_level = -1;

void audit_emit(const audit_event *ev)
{
    (void)ev;
}

static void operator_record(int level, const char *via, const char *action, const char *data,
                            const char *format, va_list ap)
{
    char msg[800], loc[2400];
    va_list again;
    va_copy(again, ap);
    vsnprintf(msg, sizeof msg, format, ap);
    tr_vsnprintf(loc, sizeof loc, i18n_gettext("audit", format), again);
    va_end(again);
    audit_event ev = {};
    ev.level = level;
    ev.category = "operator";
    ev.action = action;
    ev.who_kind = "user";
    ev.who_name = "operator";
    ev.via = via;
    ev.machine = "window";
    ev.vt = -1;
    ev.msg = msg;
    ev.msg_loc = loc;
    ev.data = data;
    ev.ok = -1;
    ev.ms = -1;
    audit_emit(&ev);
}

void audit_pad(int level, const char *action, const char *data, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    operator_record(level, "gamepad", action, data, format, ap);
    va_end(ap);
}

void audit_handwheel(int level, const char *action, const char *data, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    operator_record(level, "handwheel", action, data, format, ap);
    va_end(ap);
}

void audit_set_dir(const char *dir) { snprintf(g_dir, sizeof g_dir, "%s", dir ? dir : ""); }

void audit_set_level(int level) { g_level = level; }

int audit_init(const char *component, char *err, size_t errsz)
{
    (void)component;
    if (err && errsz) err[0] = 0;
    return 1;
}

int audit_main(int argc, char **argv)
{
    (void)argc, (void)argv;
    fputs("kr5sim: not built yet: --audit-verify (the audit log)\n", stderr);
    return 2;
}

int audit_search_main(int argc, char **argv)
{
    (void)argc, (void)argv;
    fputs("kr5sim: not built yet: --audit-search (the audit log)\n", stderr);
    return 2;
}
