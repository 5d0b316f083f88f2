// Workpiece model: the cutting defaults the machine archive supplies, and the tool's way
// through the workpiece.
#pragma once

#include <cstdint>

struct json_node;

// Reads the archive's "cutting" keys into the workpiece model's defaults; never fails.
void stock_load(json_node *root);

bool stock_active(void);   // a workpiece is on the table
// The tool tip moved from `from` to `to` (machine mm) between the two ticks.
void stock_move(const double from[3], const double to[3], uint64_t t0, uint64_t t1);
bool stock_probe_mounted(void);   // the mounted tool is the touch probe
// The probe's ball touches the material with the tip there; depth may be null.
int stock_probe_touch(const double tip[3], double *depth);
