// Audit log. Nothing starts the log yet, and a process that never starts it writes nothing.
// The folder and level are kept for the log; its verifier and search tools are not built yet.
#include "audit.h"

#include <cstdio>
#include <cstring>

static char g_dir[1024];
static int g_level = -1;

void audit_emit(const audit_event *ev)
{
    (void)ev;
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
