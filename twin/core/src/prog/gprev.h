// G-code preview interpreter: follows a program's modal state and motion from the controller's
// present state and turns it into a polyline with kinds, file lines and estimated times.
#pragma once

#include <cstddef>
#include <cstdint>

// The work offsets' names, G54 .. G59.3.
inline constexpr const char *gprev_wcs_names[9] = {"G54", "G55", "G56", "G57", "G58", "G59", "G59.1", "G59.2", "G59.3"};

// Where a preview starts from: the controller's and the twin's state, filled by the caller.
struct gprev_ctx {
    double wcs[9][3];          // G54 .. G59.3: X, Y, Z
    int32_t wcs_active;        // 0..8; 9 or more counts as 0
    double wcs_rot[9];         // rotation of each work offset about Z, degrees
    uint8_t zmap_on;
    double zmap_ext[4];        // X from, X to, Y from, Y to
    double g92[3];
    double tlo;                // tool length offset as the controller applies it to Z
    double g28[3], g30[3];     // machine coordinates
    double home[3];            // after homing; its Z is the safe height of tool changes
    double mpos[3];            // the controller's position
    double disp[3];            // modelled axes minus the controller's; added to every point
    uint8_t inch, incremental;
    int32_t plane;             // 17, 18 or 19
    int32_t motion;            // the modal motion G number
    double feed, speed;        // mm/min, rpm
    uint8_t spindle_on, flood_on;
    uint8_t soft_limits;
    double travel_min[3], travel_max[3];
    double rapid[3];           // mm/min per axis
    double accel[3];           // mm/s² per axis
    double runup, rundown;     // seconds per 1000 rpm of speed
    uint8_t water_cooled;      // the spindle must not turn without flood
    int32_t tool;
    double spindle_min, spindle_max;
    int32_t planner_queue;     // 0: unknown
    double tool_d;             // 0: unknown
    uint8_t blank_known;
    double blank[4];           // X min, Y min, X max, Y max in preview coordinates
    double tool_len_diff;      // tool in the spindle minus the tool the work zero was set with
    int32_t tc_mode;           // $341
    int32_t tc_opts;           // $346: bit 0 return, bit 1 G30 first
};

// Point kinds: bits 0-1 the motion type, then the flags.
enum {
    GPREV_START = 0, GPREV_RAPID = 1, GPREV_FEED = 2,
    GPREV_SPINDLE = 4, GPREV_FLOOD = 8, GPREV_PROBE = 16, GPREV_MACHINE = 32, GPREV_ABS_Z = 64,
};

enum { GPREV_MAX_POINTS = 2000000, GPREV_MAX_ISSUES = 12 };

struct gprev_issue {
    int32_t line;
    double pos[3];
    char text[400];
    int32_t kind;       // 0 too_long, 1 dry_spindle, 2 rapid_cut, 3 stopped_cut, 4 collision, 5 travel
    double value;
    double lower, upper;
    char axis;
    char pair[64];
};

struct gprev_tc {
    int32_t point, tool, cycle;   // cycle: the change cycle ran (1) or the tool was only selected (0)
};

struct gprev_t {
    float *xyz;        // 3 per point, display offset included
    uint8_t *kind;
    int32_t *line;
    float *time;       // seconds from the start
    int32_t n, cap;
    gprev_tc *tc;
    int32_t n_tc, cap_tc;
    double est_s, feed_mm, rapid_mm;
    int32_t end_line;
    int32_t skipped;
    int32_t n_issues;
    gprev_issue issues[GPREV_MAX_ISSUES];
};

// One parsed line.
struct gprev_words {
    double v[26];
    uint8_t has[26];
    int32_t g[12];      // ten times the G number
    int32_t ng;
    int32_t m[8];
    int32_t nm;
};

inline bool gprev_has_g(const gprev_words *w, int32_t g)   // g is ten times the G number
{
    for (int i = 0; i < w->ng; i++)
        if (w->g[i] == g) return true;
    return false;
}
inline bool gprev_has_m(const gprev_words *w, int32_t m)
{
    for (int i = 0; i < w->nm; i++)
        if (w->m[i] == m) return true;
    return false;
}
inline bool gprev_has(const gprev_words *w, char letter) { return w->has[letter - 'A'] != 0; }
inline double gprev_val(const gprev_words *w, char letter) { return w->v[letter - 'A']; }

// The interpreter's state for one run, bound to one preview.
struct gprev_interp {
    const gprev_ctx *ctx;
    gprev_t *p;
    double wcs[9][3], g92[3], tlo, g28[3], g30[3];
    int32_t wcs_active;
    double pos[3];
    double units;                  // 1, or 25.4 under G20
    uint8_t incremental, arc_abs, inverse;
    int32_t plane;                 // 0 XY, 1 ZX, 2 YZ
    int32_t motion;                // G number × 10
    double feed, inv_feed, speed;
    uint8_t spindle_on, flood_on, mist_on, r_return, dir;
    double last_u[3];
    int32_t last_type;
    double cyc_r, cyc_depth;       // work Z
    uint8_t ended;
    int32_t line;
    int32_t selected, last_m6, tool;
    uint8_t tlo_set, g92_used;
    int32_t left;                  // after a change: 0 nowhere special, 1 over the setter, 2 where measured
    double left_z;
    int32_t tc_point;              // a tool change in the current block, -1 none
    int32_t marker;                // 0, 1 absolute Z, 2 machine
    double block_s, block_mm;      // an inverse-time block: its seconds and its length
};

void gprev_build(gprev_t *p, const char *const *lines, const int32_t *file_lines, int32_t count,
                 const gprev_ctx *ctx);
void gprev_clear(gprev_t *p);
void gprev_free(gprev_t *p);

void interp_start(gprev_interp *s, const gprev_ctx *ctx, gprev_t *p);
bool parse(const char *text, gprev_words *w);
void block(gprev_interp *s, const gprev_words *w);
