// Cutting the workpiece: the cell writers, the tool envelopes and the row sweep, the cut chunk
// and its driver. The workpiece's own files use these; the rest of the program goes through
// stock.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "stock/stock.h"

// ---- cells (stock_cell.cpp) --------------------------------------------------------------------
// Heights in mm; times the cell's area they are volumes.
double cell_cut(int i, int j, double z);                  // lowers the top to z
double cell_remove(int i, int j, double lo, double hi);   // removes what lies between
double material_in(int i, int j, double lo, double hi);   // material between, less the voids
void blocks_measure(int i0, int i1, int j0, int j1);

// ---- envelopes and the row sweep (stock_sweep.cpp) ---------------------------------------------
// Points are (u, v, z) in the blank's frame; p is (u, v).
double envelope_at(const stock_tool_t *tool, const double p[2], const double a[3], const double b[3], double tv,
                   double e);
double ball_low(const double p[2], const double a[3], const double b[3], double r);
bool capsule_row(const double a[3], const double b[3], double *lo, double *hi, double rho, double v);
double tool_reach(double e, double d);   // the mounted tool's envelope radius d above its tip, + e
bool head_of(const stock_tool_t *tool, const double p[2], const double a[3], const double b[3], double *zlo,
             double *zhi);

enum { SWEEP_MAX_SEG = 511, SWEEP_WORKERS = 32 };

struct sweep_cell {
    int32_t i, seg;
    float z;
};
struct usweep_cell {
    int32_t i, seg;
    double zlo, zhi;
};

// What the rows read: the chunk's points, the tool and its runout envelope.
struct sweep_ctx {
    const double (*pts)[3];
    int n;
    const stock_tool_t *tool;
    double tv, e;
};

// Fills the sweep's record for a chunk of n points over the window; false when its lists
// could not be made (nothing is cut then).
bool sweep_prepare(int n, const double (*pts)[3], int i0, int i1, int j0, int j1, double reach);
float sweep_lowest(void);
void sweep_row(void *ctx, int32_t r, int32_t worker);
const sweep_cell *sweep_list(int r, int *count);   // count -1: the row could not be listed

// The undercut sweep: segment boxes grown by grow on every side.
bool usweep_prepare(int n, const double (*pts)[3], int i0, int i1, int j0, int j1, double grow);
void usweep_row(void *ctx, int32_t r, int32_t worker);
const usweep_cell *usweep_list(int r, int *count);   // count -1: the row could not be listed
void sweep_list_cap(size_t entries);
uint64_t sweep_cells_visited(void);   // cells the row sweeps sought an envelope for, in all   // lists beyond this many entries fail as if memory ran out

// ---- the chunk (stock_cut.cpp) -----------------------------------------------------------------
void stock_admit(const double tip[3], const double start[3], uint64_t t0, uint64_t t1);
void cut_chunk_now(void);
void stand_check(uint64_t arg);
// For tests: the pending chunk's points (its count), merged points, the last curvature.
int stock_chunk_points(double (*out)[3], int cap);
int stock_chunk_merged(void);
double stock_kappa(void);
extern double tool_tv;   // tan of the V or drill tool's half angle, set by the cut driver
extern uint32_t probe_gen;

// ---- motion (stock_move.cpp) -------------------------------------------------------------------
void local_tip(const double machine[3], double blank[3]);
void machine_of(const double blank[3], double machine[3]);
void holder_check(const double tip[3]);
void neck_check(const double tip[3]);
double spindle_rpm(void);
bool spindle_ccw(void);
void stock_move_reset(void);   // the motion state of a new workpiece

// ---- forces (stock_force.cpp) ------------------------------------------------------------------
void oblique_k(const stock_mat_t *m, double k[3], double h, double v);
void stock_shear_scale(const stock_mat_t *m, double s[3], double h, double v);
// out: Fx, Fy, Fz (N), torque (N mm), peak force (N), largest chip thickness (mm); angles in
// radians from the direction a tooth enters a full slot, v in m/min.
void mean_forces(double out[6], double ap, double fz, double phs, double phe, double v);

// The per-tooth kernel's input. kernel_groups clears the contact records and gathers the
// chunk's segments into straight runs; kernel_note then adds one record per cut cell.
struct kern_rec {
    float lat, a, b;   // lateral offset, depths below the two heights
    uint8_t edge;      // beyond the tool's reach less a cell and a half
    uint16_t run;
};
struct kern_run {
    double dir[2], len;
};
void kernel_groups(const double (*pts)[3], int n, const double dir[2]);
void kernel_note(int seg, double u, double v, bool side, const double dir[2], double a, double b);
const kern_rec *kernel_records(int *n);
const kern_run *kernel_runs(int *n);
int kernel_run_of(int seg);
void ap_note(double *largest, double *peripheral, double u, double v, const double (*pts)[3], int n, double d,
             double reach);
// bins: 20 (min, max) pairs by the width's decade, then the largest width.
enum { SPREAD_BINS = 20 };
void spread_note(double *bins, double value, double width);

// ---- fine regions (stock_finecut.cpp) -------------------------------------------------------------
// Cuts the chunk's n points into the region; the volume removed (mm3). reach: the tool's radius
// and its runout envelope; the bounds are the chunk points'.
double fine_cut(stock_fine_t *f, const double (*pts)[3], int n, double reach, double umin, double umax, double vmin,
                double vmax);
void fine_row(void *ctx, int32_t r, int32_t worker);
// For tests: 1 the cell-by-cell method, 0 the row method (else the environment decides); block
// arrays beyond this many blocks fail as if memory ran out.
void fine_cellwise(int on);
void fine_blocks_cap(size_t blocks);

// ---- the cut's evaluation (stock_eval.cpp) -------------------------------------------------------
struct eval_in {
    double V, dt, path;               // removed volume, seconds, path length
    const double (*pts)[3];
    int n;
    uint32_t tag;                     // of the last point
    uint64_t last;                    // the last point's tick
    double band[2];                   // smallest and largest lateral offset of the cut cells
    double ap;                        // the largest depth noted
    double vol, len;                  // volume and length for the depth check, with the history
    double dir[2];                    // travel direction in the blank's frame
    double kappa;                     // curvature at the chunk's end
    double P[3];                      // the last point in machine coordinates
    const uint32_t *tags;
    const double *mm3, *mm;
    int nlines;
    bool rapid;
};
void stock_eval(const eval_in *in);
// The wall error of the deepest side cut: its depth, the force across the travel, heights above
// the tip and the tool's deflection at each (mm).
struct stock_wall_t {
    double ap, force_n, z[11], err[11];
    uint8_t valid;
};
const stock_wall_t *stock_wall(void);
void stock_wall_clear(void);
extern uint8_t stock_resonance_told;   // once per mounted tool and workpiece

// ---- flexibility (stock_dyn.cpp) ---------------------------------------------------------------
double tool_compliance(double ap);   // mm/N at ap/2 above the tip, with the joint
double drive_compliance(int axis);   // mm/N at the axis' position; 0 under L2
void compliance_now(double m[3][3], double ap);
double tool_bend_hz(void);           // 0 without geometry or compliance data
double beam_unit(double a, double b);   // mm/N at height a per newton at height b, no joint
// The tool-tip dynamics: X and Y structure compliance, the two structure modes, the joint's
// compliance, the holder's mode, two dampings, the tool's bending compliance and mode, its damping.
enum { FRF_VALUES = 11 };
void frf_fill(double rec[FRF_VALUES], double ap);
int stock_chatter_frf(double rec[FRF_VALUES], double *rpm_min, double *rpm_max, double ap);
// A harmonic of the tooth frequency within 5 % of a mode; the cut keeps the strongest.
bool resonance_check(stock_cut_t *c, double ref);

// ---- the chatter check (stock_chatter.cpp) ---------------------------------------------------------
enum { CQ_JOBS = 4096, CQ_LINES = 16 };

// One chunk's check: its input (the tool-tip dynamics at ap, then the cut), its answer, and
// what the simulation thread needs when it collects it.
struct chatter_in_t {
    double frf[FRF_VALUES];
    double rpm, phi_in, phi_out, kt, kr, dir[2], ap, ae, fz, cmd_rpm, t, rpm_range[2];
    int32_t flutes;
};
struct chatter_res_t {
    uint8_t found;   // a limit was found
    double alim, margin, hz, best_rpm, best_alim;
};
struct chatter_job {
    chatter_in_t in;
    chatter_res_t res;
    std::atomic<uint32_t> done;            // set last, by the thread that checked it
    uint32_t gen;                          // the tool generation it was made for
    uint8_t report, flush, has_lines, stats_running;
    stock_cut_t cut;                       // the chunk's record, for the report and the statistics
    char label[64];
    int32_t nlines;
    uint32_t tags_in[CQ_LINES], *tags;
    double mm3_in[CQ_LINES], *mm3;
};

void chatter_answer(chatter_job *job, double largest);
void chatter_fill(stock_cut_t *cut, const chatter_job *job);
void chatter_told(const stock_cut_t *cut, const char *label, uint32_t gen);
void cq_take(bool wait);
bool cq_running(void);        // the background thread runs
// Checks one chunk: in line, or queued for the background thread when that is selected; the
// queued job (null when checked in line) takes the record's copy and the lines later.
chatter_job *chatter_check(const chatter_in_t *in, stock_cut_t *cut);
void chatter_pending_flush(void);   // collecting the newest queued job flushes the statistics
bool chatter_pending(void);          // queued checks wait to be collected
void chatter_job_lines(chatter_job *job, const uint32_t *tags, const double *mm3, int n);
void chatter_sle_max(double out[2]);   // mm, the largest surface-location errors
void chatter_reset(void);              // a workpiece goes: its maxima and awaited job
void chatter_awaited_clear(void);      // a new chunk waits for no check yet
void cq_fail_start(bool on);           // the next start fails as if memory or a thread ran out
uint32_t stock_tool_gen(void);         // raised whenever a tool is mounted
double stock_tool_phase(void);         // the mounted tool's runout phase (rad)

// ---- neighbours not built yet ------------------------------------------------------------------
// The set-up's hold check after a cut; nothing until built.
void setup_on_cut(const stock_cut_t *cut);
// The view's line map: the view cell holding grid cell (i, j) gets the tag.
void stock_view_line(int i, int j, uint32_t tag);
void stock_note_oom(void);   // sets the sticky out-of-memory flag, reported once
stock_gap_t *stock_gap_rec(uint32_t index);
void stock_cut_counted(void);   // one more chunk removed material
uint64_t stock_tool_env_seed(void);   // the plant seed the runout was drawn with

// ---- the workpiece's files and the design part (stock.cpp, stock_part.cpp, stock_fine.cpp) --------
bool stock_read_stl(const char *path, float **tris, uint64_t *n);   // nine floats a triangle
const char *stock_shape_name(uint32_t kind);
void stock_blank_cell(int i, int j, float *bottom, float *top);   // as an unallocated tile holds it
void fine_blocks_build(stock_fine_t &f);
// The placement's calls: a part asked for earlier is loaded (false with its message) or the
// loaded one rastered again; moving by the old pose; turning over; the raster goes with the blank.
bool part_placed(char *msg, size_t size);
void part_follow(const stock_pose_t *old);
void part_turn(void);
void part_drop_raster(void);
// The design part's height over cell (i, j), NaN where it has none; whether it is rastered.
float part_height_at(int i, int j);
bool part_raster_valid(void);
// The view grid (stock_view.cpp): made for a blank before placement takes it (null when memory
// ran out), dropped or installed; the workpiece moved, turned over or went.
struct view_grid;
view_grid *view_new(double hx, double hy, double cell);
void view_drop(view_grid *v);
void view_install(view_grid *v);
void view_moved(void);
void view_turned(void);
void view_gone(void);
// The view grid: stale and changed everywhere; its line map cleared; the line map (n cells).
void stock_view_refresh(void);
void stock_view_lines_clear(void);
const int32_t *stock_view_lines(size_t *n);
void stock_pose_apply(const stock_pose_t *p);   // the pose alone, as placement sets it
