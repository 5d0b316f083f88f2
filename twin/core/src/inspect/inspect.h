// The inspection plan: the items a machined part is inspected by, their checks with general
// tolerances (ISO 2768-1 for sizes, edges and angles; ISO 2768-2 for form), and the probe cycles
// that measure them. Positions are program coordinates; cycle texts are machine coordinates.
#pragma once

#include <cstddef>

#include "foundation/json.h"

enum { INSPECT_ITEMS = 96, INSPECT_CHECKS = 10, INSPECT_CYCLES = 256 };
// General-tolerance tables: ISO 2768-1's linear sizes, broken edges and angles, ISO 2768-2's
// straightness (and flatness), perpendicularity and circularity.
enum { INSPECT_LINEAR, INSPECT_EDGE, INSPECT_ANGLE, INSPECT_STRAIGHT, INSPECT_PERPENDICULAR, INSPECT_CIRCULAR };

struct inspect_check_t {
    char name[16];
    double nominal;
    double tol;              // symmetric tolerance, or a form check's zone; NaN when none
    double measured, predicted;
    int table;
    bool given;              // the tolerance came from the caller
    double length;           // an angle's shorter leg, a form check's length; NaN otherwise
    double tol_lower, tol_upper;   // a fitted size's limit deviations; NaN without a fit
    char fit[8];
    double twin_cell;        // 0: the plan's
    const char *why;         // why the check cannot be measured, or null
};

struct inspect_item_t {
    int feature;             // 1-based position in the features
    int hole;                // 1-based point or section of holes and V grooves, else 0
    char op[16];
    char what[64];
    char why[160];           // not empty: the item is not measured, and why
    int n_checks;
    inspect_check_t checks[INSPECT_CHECKS];
    int main_cycle, floor_cycle;
    int kind;                // 0 rectangular opening, 1 web, 2 round opening, 3 round boss, 4 slot,
                             // 5 faced area, 6 chamfer, 7 V-groove section
    double centre[2];
    double edge[2], normal[2];
    double touch_off[4], touch_z[4];
    int touch_cycle[4];
    double slot_normal[2];
    int form_cycle;
    double lean_dz, lean_h;
    double second[4];
    int straight_cycle[2], straight_check[2];
    char extra[64];          // appended to the main cycle: ",\"core\":..." or ",\"kerf\":..."
    double ring;             // the tool's cut beside the wall when a core or the blank stands round
};

struct inspect_plan_t {
    double origin[2];
    double top_z;
    double top_twin;
    double safe_z;
    double blank[4];         // x0, y0, x1, y1; unset when x1 <= x0 or y1 <= y0
    double height;
    bool env_on;
    double env_min[3], env_max[3];
    char probe_json[400];
    double ball_d;
    double stylus;           // how far above the ball's bottom the probe's body begins; 0: no limit
    double body_d;
    double job_tool_d;
    double job_v_angle;
    json_node *tools;        // the job's numbered tools {"1": spec, ...}, or null
    json_node *features, *current;
    const char *pending_why;
    int n_items;
    inspect_item_t items[INSPECT_ITEMS];
    int n_cycles;
    char *cycles[INSPECT_CYCLES];   // owned by the plan
    bool taken[INSPECT_CYCLES];
    double top_at[2];
    int top_cycle;
    double top_measured, top_predicted;
    double tol_size, tol_depth, tol_position, tol_angle;
    char class1;             // ISO 2768-1 letter
    char class2;             // ISO 2768-2 letter; 0: no form checks
    double lobing;
    int form_touches;
    char reference[200];
    double twin_cell;
};

// ISO 2768-1 (class f, m, c, v; table linear, edge or angle; the size, or an angle's shorter
// leg): the general tolerance, NaN where the standard has none or past 4000 mm.
double inspect_iso2768(char cls, int table, double size);
// ISO 2768-2 (class H, K, L): the general geometrical tolerance; NaN past 3000 mm.
double inspect_iso2768_2(char cls, int table, double length);
// Plans the inspection of the features (a CAM job's features array) into the plan; the options
// choose the features ("features": 1-based numbers) and the tolerances ("tol"). 1, or 0 with a
// sentence; the caller frees the cycles with inspect_free either way.
int inspect_plan(inspect_plan_t *plan, json_node *features, json_node *options, char *msg, size_t size);
// Frees the plan's cycle texts.
void inspect_free(inspect_plan_t *plan);

// A height grid of the twin's stock: the first cell's centre, the cell size, columns and rows,
// and the heights row by row, pointing into the caller's JSON tree.
struct inspect_grid_t {
    double x0, y0;
    double cell;
    int nx, ny;
    json_node *z;
};

// The stock's top at the program point, -inf where the twin has none; writes the answering cell's
// centre (NaN, NaN without one) when centre is given.
typedef double (*inspect_top_fn)(void *context, double *centre, double x, double y);
// The finest cell size at the point (the coarse one where nothing finer covers it).
typedef double (*inspect_cell_fn)(void *context, double x, double y);

struct probe_prb_t;

// Reads {"x0","y0","cell","nx","ny","z":[...]}; false for a cell not above 0, no rows or columns,
// or a "z" that is not an array.
bool inspect_grid_of(json_node *obj, inspect_grid_t *grid);
// The height of the nearest cell; -inf (and centre NaN, NaN) outside the grid.
double inspect_grid_top(const inspect_grid_t *grid, double *centre, double x, double y);
// Every cycle in order: its program into the builder (when given), its reports evaluated and
// taken (when given). 1, or 0 with the failing cycle's message; what was taken stays.
int inspect_cycles(inspect_plan_t *plan, jb_buf *program, const probe_prb_t *reports, int count, char *msg,
                   size_t size);
// Takes one probe result JSON of cycle c into the plan's checks.
void inspect_take(inspect_plan_t *plan, int c, json_node *result);
// Predicts every check from the twin's heights (cell: the finer grids' size, or null).
void inspect_predict_fine(inspect_plan_t *plan, inspect_top_fn top, inspect_cell_fn cell, void *context, double coarse);
void inspect_predict(inspect_plan_t *plan, inspect_top_fn top, void *context, double coarse);
// Appends the inspection result JSON: features with their checks and verdicts, summary, reference.
void inspect_report(const inspect_plan_t *plan, jb_buf *out);
