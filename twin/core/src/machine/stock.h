// Workpiece model: the cutting defaults the machine archive supplies, and the tool's way
// through the workpiece.
#pragma once

#include <cstddef>
#include <cstdint>

struct json_node;

// Reads the archive's "cutting" keys into the workpiece model's defaults; never fails.
void stock_load(json_node *root);

bool stock_active(void);   // a workpiece is on the table
// The tool tip moved from `from` to `to` (machine mm) between the two ticks.
void stock_move(const double from[3], const double to[3], uint64_t t0, uint64_t t1);
// Refinements, snapshots, the design part, the tool and the fidelity, as the input log uses
// them. Stand-ins: nothing is cut, so each refuses or only remembers what it was given.
int stock_set_tool(const char *text, char *msg, size_t size);   // 1 when mounted
const char *stock_tool_spec(void);   // the mounted tool's specification ("flat 6 n2" at first)
bool stock_restore(const char *path, char *msg, size_t size);
bool stock_refine_set(const char *id, char *msg, size_t size, double x0, double x1, double y0, double y1,
                      double cell);
bool stock_refine_remove(const char *id);
void stock_refine_clear(void);
bool stock_load_part(const char *path, const double origin[3], char *msg, size_t size);
void stock_unload_part(void);
void stock_set_fidelity(int f);      // 1 live, else batch
int stock_fidelity(void);
const char *stock_fidelity_name(int f);
int stock_fidelity_parse(const char *text);   // 1 "live", 0 "batch", -1 otherwise

bool stock_probe_mounted(void);   // the mounted tool is the touch probe
// The probe's ball touches the material with the tip there; depth may be null.
int stock_probe_touch(const double tip[3], double *depth);
