// Workpiece set-up. For now the entry the machine archive loader calls and stand-ins of the
// set-up commands.
#include "machine/setup.h"

#include <cstdio>

void setup_load(json_node *) {}

static bool not_built(char *reason, size_t size)
{
    snprintf(reason, size, "the workpiece set-up is not built yet");
    return false;
}

bool setup_allowed(char *reason, size_t size)
{
    if (size) reason[0] = 0;
    return true;
}

bool setup_command(const char *, char *reason, size_t size) { return not_built(reason, size); }
bool setup_restore(const char *, char *err, size_t size) { return not_built(err, size); }
const char *setup_message(void) { return ""; }
