// Workpiece model. Stand-in until the workpiece exists: no workpiece is ever on the table, so
// the tool cuts nothing and the probe touches nothing.
#include "stock.h"

void stock_load(json_node *) {}
bool stock_active(void) { return false; }
void stock_move(const double *, const double *, uint64_t, uint64_t) {}
bool stock_probe_mounted(void) { return false; }
int stock_probe_touch(const double *, double *depth)
{
    if (depth) *depth = 0;
    return 0;
}
