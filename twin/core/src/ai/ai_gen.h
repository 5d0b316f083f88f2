// The program generation tool: its request checked, outlines taken from other programs and fits
// made plain features, what the generation needs read from the machine, the generation options
// filled, and the one job handed to the driver that writes, verifies and saves the program.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ai/ai_setup.h"
#include "cam/cam_gen.h"
#include "foundation/json.h"

struct ai_call;
struct ai_run;
struct osrc;
struct osum_t;

// The blank in the program's G54: x0, y0, x1, y1 in mm, its top and bottom Z.
struct gen_box_t {
    double x0, y0, x1, y1, top, bottom;
};

// The twin's height grid of the workpiece, for features that cut only where material stands.
struct gen_grid_t {
    double x0, y0, cell;
    int32_t nx, ny;
    float *z;   // nx * ny tops, NaN where unknown; heap
};

// What the handler gathers for one job before the driver runs.
struct gen_job_t {
    gen_params_t p;
    bool blank_on;
    double res;                 // the stock's resolution, mm; 0 unknown
    char spindle_tool[80];
    char material[128];
    char material_as[128];
    ai_room room;
    bool room_known;
    gen_box_t box;
    bool box_known;
    double asked_safe_z;
    double rise;                // NaN unknown
    char adjust[1000];
};

extern const char PROGRAM_GENERATE_INPUT[], PROGRAM_GENERATE_OUTPUT[];
int t_generate_gcode(ai_call *c);
// The outlines of "from_program" features resolved, then generate.
int generate_features(ai_call *c, json_node *features, const json_node *setup);
// Fits made plain, then the driver.
int generate(ai_call *c, json_node *features, const char *outlines, const json_node *setup);

// Reads what the generation needs from the machine or the request's "setup"; false with the
// call's error set.
bool gen_read(ai_call *c, const json_node *features, const json_node *setup, gen_job_t *j, gen_grid_t *grid);
// Fills the options from the request and the room; false with the call's error set when there is
// no room over the blank.
bool gen_values(ai_call *c, gen_job_t *j);
// The twin's box (x0, y0, z0, x1, y1, z1) in a set-up's G54 for its zero.
void setup_box(const double twin[6], const char *zero, gen_box_t *out);
// Adds the entries of a tool-table object to the options: keys above 0 with a non-empty spec.
void table_of(gen_params_t *p, const json_node *tools);
// ,"blank":{"box_mm":[...],"top_mm":...,"bottom_mm":...}
void put_blank(jb_buf *b, const gen_box_t *box);
// Whether the call acts for the user's window: its own interface or a session marked as the
// window's. A client's name proves nothing.
bool from_window(const ai_call *c);
// "verify": true when absent, true, a number other than 0, or anything else that is not a
// boolean or a number.
bool verify_asked(const json_node *args);
// A one-line text of at most max characters (UTF-8 sequences counted once); absent passes.
bool gen_line_ok(const json_node *value, int max);
void gen_grid_free(gen_grid_t *g);

// ---- the driver ----------------------------------------------------------------------------------
enum { GEN_TRIES_MAX = 4, GEN_BEHIND = 5 };
// Writes, verifies and saves one job; 1 when a program was written (whether or not it ran), 0
// with the call's error written.
int generate_in(ai_call *c, json_node *features, const char *outlines, gen_grid_t *grid, const json_node *setup);
// How a try runs on the prepared hidden copy: run_sync, unless a test puts its own run here.
extern bool (*gen_try_run)(ai_call *c, ai_run *r, const char *program, osum_t *s, json_node **profile);
// The generator's progress as the call's progress; ctx is the call.
void gen_progress_call(void *ctx, int index, int count, const char *op);
// Keeps the operations JSON beside a stored version.
bool ops_keep(const char *name, int version, const gen_info_t *info);
// The machining time the estimate rule goes by, in seconds.
double gen_estimate_s(const gen_info_t *info);
// Whether a program of that estimate goes behind a call with that many seconds left.
bool gen_goes_behind(double estimate_s, double left_s);
void stage(ai_run *r, const char *text);
void run_reset(ai_run *r);
struct gen_loop;
// Starts one try of the loop behind the call on the run's twin; false with the run's error set.
bool gen_try_start(ai_run *r, ai_call *c, gen_loop *loop, const char *program, const gen_info_t *info);
// Keeps the loop's job with a version the loop saved: its features as the loop left them and the
// values it changed under "cutting".
bool loop_job_save(const ai_run *r, int version);
// The body of the thread "mcp gen loop".
void gen_thread(void *run);
// The check points of a program as the cut check reads them (the caller frees them); null when
// there are none.
struct ai_shape_pt *gen_check_points(const gen_info_t *info, int *count);
