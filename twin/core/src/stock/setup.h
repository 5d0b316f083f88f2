// Workpiece set-up: the material catalogue and workholding kit from the machine archive, and
// the set-up's description of the workpiece.
#pragma once

#include <cstddef>
#include <cstdint>

struct json_node;

// The set-up's workpiece description. Placement copies its head (kind, sizes, STL path).
struct setup_spec_t {
    uint32_t kind;     // 0 block, 1 cylinder, 2 tube, 3 hex, 4 rod, 5 stl
    double size[3];    // mm; a size the kind does not use is 0
    char path[240];    // the STL file of an "stl" blank
};

// Reads "cutting.materials", the wear data and "workholding"; never fails.
void setup_load(json_node *root);

// A block given as "x0 x1 y0 y1 z_top z_bot [res]" (spaces or commas, machine mm), held as if
// bolted down; false with the reason.
bool setup_stock_spec(const char *text, char *reason, size_t size);

// Set-up commands as the input log brings them. Stand-ins until the set-up exists: changes are
// allowed, but every command and restore is refused.
bool setup_allowed(char *reason, size_t size);
bool setup_command(const char *text, char *reason, size_t size);
bool setup_restore(const char *text, char *err, size_t size);
const char *setup_message(void);

// The set-up in force, null when no workpiece has been set up. Stand-in until set-ups exist:
// there is none, so the part counts as held in a vise.
struct setup_t {
    char fixture[24];   // "vise", "clamps", "tape", "none", ...
};
const setup_t *setup_current(void);
int32_t setup_version(void);
bool setup_refused(void);
const char *setup_refusal_reason_en(void);   // "" when the last command was not refused
// The set-up's member of the twin's state message, "setup":{...}; its length, 0 when there is none.
int setup_state_json(char *buf, size_t size);
