// Workpiece set-up: the material catalogue and workholding kit from the machine archive, and
// the set-up in force on the table with the commands that change it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "stock/setup_build.h"
#include "stock/setup_spec.h"

struct json_node;
struct material_t;

// Reads "cutting.materials", the wear data and "workholding"; never fails.
void setup_load(json_node *root);

// The material catalogue (at most 24 rows, never empty after a load).
int setup_n_materials(void);
const material_t *setup_material_at(int i);
const material_t *setup_material(const char *key);
// The row's colour; grey for an unknown key.
const float *setup_material_color(const char *key);
// The table's Z (machine Z of the tip touching the table); origin gets the table centre's X, Y.
double setup_table_frame(double origin[2], double *z);
// The tapped holes (X, Y from the table origin); their count.
int setup_grid(const double (**points)[2]);

// The workholding kit; lengths mm, forces N.
struct setup_vise_t {
    char name[200];
    double jaw_width, jaw_height, jaw_thickness, step_height, min_opening, max_opening, base_height, body_width,
        body_length, plate_thickness, plate_length, plate_width, clamp_force;
};
struct setup_kit_t {
    setup_vise_t vise, vise_low;
    struct { double thickness, min_height, step, max_height, length; } parallels;
    struct {
        double strap_length, strap_width, strap_thickness, nose_on_part, heel_length, reach_min, reach_max, stud_r,
            washer_r, nut_height, preload;
    } clamp;
    struct { double shear_mpa, share, thickness; } tape;
    struct { double length, width, height, v_width, clamp_force; } vblock;
    struct { double part_on_table, jaw_on_part, strap_on_part, safety; } friction;
    double table_size[2];
    char thread[8];
};
const setup_kit_t *setup_kit(void);

// What the set-up asks of the layers above it, filled at run set-up; a null entry counts as
// "no" (no firmware, no job, no tool table) or, for part names, as the name itself.
struct setup_hooks {
    bool (*firmware)(void);      // the controller firmware runs
    bool (*cycle)(void);         // in a motion cycle: Run, Jog or Home
    bool (*stopped)(void);       // in Alarm or E-stop
    bool (*paused)(void);        // in Hold, Door or Tool
    bool (*motion)(void);        // motion is pending
    bool (*tool_change)(void);   // the controller is in a tool change
    bool (*job_running)(void);   // the twin's own streamer runs a job
    const char *(*tool_table)(int t);                                // the job's tool T, or null
    char *(*part_name)(const char *name, char *buf, size_t size);   // a part's name for the user
};
extern setup_hooks setup_hook;

// Commands: "place", "move", "flip", "remove". The command checks that the machine is at rest
// and where the spindle stands; a restore (world, recordings) checks neither. False with the
// translated reason; a refusal keeps the set-up in force.
bool setup_command(const char *json, char *out, size_t size);
bool setup_restore(const char *json, char *out, size_t size);
// Whether the command would succeed now, with an English reason; changes nothing.
bool setup_check_en(const char *json, char *out, size_t size);
// Whether a tool may be changed now and its spec parses; English reason.
bool setup_tool_check_en(const char *spec, char *out, size_t size);
// Whether the set-up may change now; translated reason. The UI form first refuses while a job runs.
bool setup_allowed(char *out, size_t size);
bool setup_allowed_ui(bool tool_change, char *out, size_t size);
// A block given as "x0 x1 y0 y1 z_top z_bot [res]" (spaces or commas, machine mm), held as if
// bolted down, applied as a restore; an empty text removes the workpiece. False with the reason.
bool setup_stock_spec(const char *text, char *out, size_t size);

// The set-up in force and its geometry, null when there is none.
const setup_spec_t *setup_current(void);
const setup_geom_t *setup_current_geom(void);
int32_t setup_version(void);           // raised by every change, refusal and slip
const char *setup_message(void);       // the last notice or refusal, translated
bool setup_refused(void);
const char *setup_refusal_reason(void);      // "" when the last command was not refused
const char *setup_refusal_reason_en(void);
// A notice: replaces the message and clears the refusal.
void setup_notice(const char *text);

void setup_slip(double total[2], uint32_t *count);
double setup_hold(void);                          // N the blank holds along u now
double setup_margin(double *smallest, double *safety);
// After a language change: the description and warning of the set-up in force again.
void setup_relang(void);

// The state's member "setup":{...}; its length (0 when it does not fit).
int setup_state_json(char *buf, size_t size);
// The fixture message {"type":"fixture",...}; its length.
int setup_fixture_json(char *buf, size_t size);
// The run summary's "setup" line, when a set-up is in force or a command was refused.
void setup_summary(FILE *f);
