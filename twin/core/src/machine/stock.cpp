// Workpiece model. Stand-in until the workpiece exists: no workpiece is ever on the table, so
// the tool cuts nothing and the probe touches nothing.
#include "machine/stock.h"

#include <cstdio>
#include <cstring>

// Holds the last text given to stock_set_tool so stock_tool_spec can return it; snprintf cuts
// anything longer than 127 characters.
static char g_tool[128] = "flat 6 n2";
static int g_fidelity;

static bool not_built(char *msg, size_t size)
{
    snprintf(msg, size, "the workpiece simulation is not built yet");
    return false;
}

int stock_set_tool(const char *text, char *msg, size_t size)
{
    // msg is cleared only when it has room for the terminator, so a size of 0 leaves msg
    // untouched.
    if (size) msg[0] = 0;
    // A null text stores an empty specification. The return is 1 whatever text is given.
    snprintf(g_tool, sizeof g_tool, "%s", text ? text : "");
    return 1;
}

const char *stock_tool_spec(void) { return g_tool; }
bool stock_restore(const char *, char *msg, size_t size) { return not_built(msg, size); }
bool stock_refine_set(const char *, char *msg, size_t size, double, double, double, double, double)
{
    return not_built(msg, size);
}
bool stock_refine_remove(const char *) { return false; }
void stock_refine_clear(void) {}
bool stock_load_part(const char *, const double *, char *msg, size_t size) { return not_built(msg, size); }
void stock_unload_part(void) {}
// Any value other than 1 stores 0, so the stored fidelity is only ever 0 or 1.
void stock_set_fidelity(int f) { g_fidelity = f == 1; }
int stock_fidelity(void) { return g_fidelity; }
const char *stock_fidelity_name(int f) { return f == 1 ? "live" : "batch"; }
int stock_fidelity_parse(const char *text)
{
    // The match is exact and case-sensitive, so "Live" gives -1. text must not be null, since
    // strcmp reads it.
    return !strcmp(text, "live") ? 1 : !strcmp(text, "batch") ? 0 : -1;
}

void stock_load(json_node *) {}
bool stock_active(void) { return false; }
void stock_move(const double *, const double *, uint64_t, uint64_t) {}
bool stock_probe_mounted(void) { return false; }
// Always reports no touch (0), and sets depth to 0 when a pointer is given.
int stock_probe_touch(const double *, double *depth)
{
    if (depth) *depth = 0;
    return 0;
}
