// Workpiece set-up: the material catalogue and workholding kit from the machine archive, and
// the set-up's description of the workpiece.
#pragma once

#include <cstddef>
#include <cstdint>

struct json_node;
struct material_t;

// The set-up's workpiece description. Placement copies its head (kind, sizes, STL path).
struct setup_spec_t {
    uint32_t kind;     // 0 block, 1 cylinder, 2 tube, 3 hex, 4 rod, 5 stl
    double size[3];    // mm; a size the kind does not use is 0
    char path[240];    // the STL file of an "stl" blank
};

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

// A block given as "x0 x1 y0 y1 z_top z_bot [res]" (spaces or commas, machine mm), held as if
// bolted down; false with the reason.
bool setup_stock_spec(const char *text, char *reason, size_t size);

// Set-up commands as the input log brings them. Stand-ins until the set-up exists: changes are
// allowed, but every command and restore is refused.
bool setup_allowed(char *reason, size_t size);
// The same for the views' actions; kind 1 is a tool change. Stand-in: as setup_allowed.
bool setup_allowed_ui(int kind, char *reason, size_t size);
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
// The browser's fixture message; its length. Stand-in: no set-up, so no parts.
int setup_fixture_json(char *buf, size_t size);
void setup_relang(void);   // the set-up's texts again in the current language
