// Touch probing: a probe job (which cycle, which probe, which feeds, where the feature should be)
// is planned into at most 25 touches and written as a program of G38 moves with its touch map;
// the controller's [PRB:] reports of a run become the measured feature and what it means for
// the work offsets. Everything is in machine coordinates (mm) and feeds in mm/min.
#pragma once

#include <cstddef>

#include "foundation/json.h"

enum { PROBE_TOUCHES = 25, PROBE_MOVES = 100 };
enum { PROBE_EDGE, PROBE_CORNER, PROBE_BORE, PROBE_BOSS, PROBE_SURFACE, PROBE_CALIBRATE, PROBE_POCKET, PROBE_WEB };
enum { PROBE_PROTECT, PROBE_FAST, PROBE_RELEASE, PROBE_SLOW };

struct probe_touch_t {
    double from[3];     // where the ball's centre starts the touch
    double dir[3];      // unit vector toward the surface
    double reach;       // how far the fast touch may go before it counts as meeting nothing
    bool via_safe_z;    // reached by rising to the safe Z, crossing and descending
};

struct probe_job_t {
    int cycle;
    double ball_r;
    double pretravel_xy;
    double lobing_c, lobing_s;   // lobing times cos and sin of three times the phase
    double pretravel_z;
    char source[240];
    probe_touch_t touches[PROBE_TOUCHES];
    int n_touches;
    double search, safe_z;
    double fast, slow, release, protect;
    char side[16];               // an edge's face or a corner's name
    int points;
    int grid_nx, grid_ny;
    int n_axes;                  // pocket and web: the probed axes, X first
    double axes[2][2];
    double size_nominal[2];
    bool inside;
    double d;
    bool env_on;
    double env_min[3], env_max[3];
    bool wcs_on;
    int wcs_p;                   // 1 = G54 .. 6 = G59
    double wcs_off[3], wcs_g92[3];
    double wcs_tlo;
    bool set_on[3];
    double set_val[3];
};

// One report of the controller: where the move triggered or ended, and its flag.
struct probe_prb_t {
    double xyz[3];
    int ok;
};

// The builder's working state: the move list of the first 100 G38 moves with their roles and
// touches, and where the machine stands.
struct probe_build_t {
    jb_buf *prog;
    jb_buf *map;
    int lines;
    int n_g38;
    int role[PROBE_MOVES];
    int touch[PROBE_MOVES];
    double cur[3];
    bool xy_set;
    const probe_job_t *job;
    char *msg;
    size_t msgsz;
    bool failed;
};

const char *probe_cycle_name(int cycle);   // "" outside the table
const char *probe_role_name(int role);

// Reads the job object and plans its touches; 0 with a message, the record then unusable.
int probe_job_read(json_node *obj, probe_job_t *job, char *msg, size_t msgsz);
// The program (one line feed after each line) and the touch map JSON; either builder may be
// null. 0 with a message on a soft-limit breach.
int probe_program(const probe_job_t *job, jb_buf *prog, jb_buf *map, char *msg, size_t msgsz);
// How many [PRB:] reports a full run yields; 0 when the program cannot be built.
int probe_g38_count(const probe_job_t *job);
// Estimated run time (s) at the rapid rate (mm/min).
double probe_seconds(const probe_job_t *job, double rapid);
// Which machine axes (X, Y, Z) the cycle measures.
void probe_found(const probe_job_t *job, bool found[3]);

// 1 when the text begins with a probe report.
int probe_prb_parse(const char *text, probe_prb_t *report);
// Evaluates one run's reports into the probe result JSON; 0 with a message (the builder may then
// hold a partial object, to be discarded).
int probe_eval(const probe_job_t *job, const probe_prb_t *reports, int count, jb_buf *out, char *msg,
               size_t msgsz);
// Least-squares circle through count points (x, y pairs); 0 for fewer than 3 or a failed fit.
int probe_circle(const double (*pts)[2], int count, double centre[2], double *radius, double *max_dev);

// The one builder behind the program, the G38 count and the evaluation.
namespace probe_in {
extern const char *const cycles[8];   // a cycle's number is its index
extern const char *const roles[4];    // likewise a G38 move's role
int build(const probe_job_t *job, jb_buf *prog, jb_buf *map, probe_build_t *st, char *msg, size_t msgsz);
}
