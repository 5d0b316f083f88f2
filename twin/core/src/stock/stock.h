// Workpiece model: the blank on the machine table as a grid of material columns over its
// footprint, kept in tiles that come into being when first cut, with voids inside columns; the
// blank shapes and the STL blank; the cutting defaults the machine archive supplies; the
// cutter in the spindle; placement, turning over and removal; the run summary's member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "stock/setup.h"
#include "stock/wear.h"

struct json_node;
struct spindle_part;
struct zone_snap_t;

enum { STOCK_TILE = 256, STOCK_TILE_CELLS = STOCK_TILE * STOCK_TILE, STOCK_BLOCK = 16 };
enum { STOCK_KIND_BLOCK, STOCK_KIND_CYLINDER, STOCK_KIND_TUBE, STOCK_KIND_HEX, STOCK_KIND_ROD, STOCK_KIND_STL };

// Where the blank's frame goes: machine X, Y of its origin (the footprint's centre), its turn
// about Z (radians, counter-clockwise) and the machine Z of its bottom.
struct stock_pose_t {
    double x, y, angle, z;
};

// The material in use. The workpiece module reads the first seven numbers from the archive.
struct stock_mat_t {
    double ktc, krc, kac;   // N/mm2
    double kte, kre, kae;   // N/mm
    double plunge;          // J/mm3
    double density;         // g/cm3
    char key[24];           // "6061-T6"
    // Oblique cutting data: shear stress (N/mm2), normal shear angle and friction angle (degrees),
    // each c0 + ch*h + cv*v + ca*rake; the chip thickness (mm) and speed (m/min) they refer to.
    uint8_t oblique;
    double tau[4], phin[4], beta[4];
    double h_ref, v_ref;
    double kc11, mc;        // Kienzle; kc11 > 0 selects that model
    double alpha_um_m_k;    // thermal expansion
    double cp_j_kg_k;       // specific heat
    wear_life_t life;
};

// One cut as the force model sees it; the evaluation fills the time, the line and the removal
// rate so far.
struct stock_cut_t {
    double t;        // s
    uint32_t line;   // exec tag of the chunk's last point
    double mrr;      // mm3/s
    double ap, ae, fz, h_max;   // mm
    double feed;                // mm/s
    double rpm;
    double phi_in, phi_out;     // rad
    char milling;               // 'd' down, 'p' plunge, 'r' strip, 's' slot, 'u' up
    double fx, fy, fz_axial;    // N, machine axes
    double edge_peak, peak_n;   // N
    double root_mpa;
    uint8_t tooth;              // forces from the per-tooth kernel
    double rev_n, plough;
    double torque, power;       // N m, W
    double kc;                  // J/mm3
    double vc;                  // m/min
    double ktc_eff;             // N/mm2
    double defl[3], deflection; // mm
    double alim, margin, best_alim, best_rpm, best_cmd_rpm, chat_hz, chat_rpm;
    double tpf_hz, amp_n[8];
    int32_t res_k;
    double res_hz, res_mode_hz;
};

struct stock_t {
    uint8_t active;
    setup_spec_t blank;   // the set-up's head: kind, sizes, STL path
    double x0, y0, angle, z0;
    double hx, hy, height;
    double cell;
    int32_t nx, ny;
    uint8_t flipped;
    double bounds[6];   // x min, x max, y min, y max, top Z, bottom Z
    double volume_mm3;
    double removed_mm3, rapid_mm3, stopped_spindle_mm3, through_bottom_mm3;
    uint32_t rapid_cuts, stopped_cuts, holder_hits, jams;
    int32_t tool_overloads;
    double max_root_mpa;
    uint32_t resonance_chunks;
    char holder_hit[48];
    double max_ap, max_ae, max_mrr, max_force, max_torque, max_power, max_fz;
    stock_cut_t peak_cut;   // the last cut when the removal rate reached a new maximum
    stock_cut_t at_max_stress;
    double max_defl[3];   // mm, machine axes
    // Chatter findings: the largest margin; the two largest surface-location errors (mm); at the
    // worst margin the depth and width of cut, the speed, the limit depth and the frequency; the
    // best speed, its limit depth and the best commanded speed.
    double chat_margin, sle[2], chat_ap, chat_ae, chat_rpm, chat_alim, chat_hz, chat_best_rpm, chat_best_alim,
        chat_best_cmd_rpm;
    double cut_s;
    stock_cut_t last_cut;
    uint8_t cutting;
    double cut_upto;
};

// One tile of 256 x 256 cells; top and bottom are null until the tile is allocated.
struct stock_tile_t {
    float *top;
    float *bottom;
    uint32_t *gaps;    // head of each cell's chain of voids, 0 = none
    uint8_t changed;   // a cell was written since the view took the tile
};

// An empty interval inside a column; record 0 of the pool is never used.
struct stock_gap_t {
    float lo, hi;
    uint32_t next;
};

extern stock_t stock;
extern stock_mat_t stock_mat;

// ---- the cutting defaults ----------------------------------------------------------------------

// Reads the archive's "cutting" keys; never fails; a missing key keeps the value in force.
void stock_load(json_node *root);
double stock_default_res(void);

struct stock_defaults_t {
    char tool[32];
    double cell;
    uint8_t variation;
    double helix_deg, rake_deg;
    double chunk_mm, chunk_ms;
    uint8_t tooth_step;
    double merge_tol_mm;
    uint8_t pyramid, sweep_reach;
};
struct stock_strength_t {
    double trs_mpa, allowable, core_d;
};
struct stock_kern_t {
    uint8_t tooth;   // the per-tooth force model
    double tir_mm, phase_rad, edge_mm, h_min_ratio;
    uint8_t envelope;
};
struct stock_part_th_t {
    double heat_share, g_good_w_k, g_poor_w_k;
};
struct stock_comp_t {
    uint8_t on;
    double tool_e_n_mm2, flute_core, flute_length_d, joint_mm_n, tool_density, flute_area;
    double frame[3][3];
    double drive_at[3][2], drive[3][2];   // per axis two points: distance (mm), compliance (mm/N)
    double portal[3];
    double bk_at[3];
};
struct stock_dyn_t {
    uint8_t on;
    double structure_hz[2], tool_hz;
    double zeta[3];
    double rpm_range[2];
};
extern stock_defaults_t stock_defaults;
extern stock_strength_t stock_strength;
extern stock_kern_t stock_kern;
extern stock_part_th_t stock_part_th;
extern stock_comp_t stock_comp;
extern stock_dyn_t stock_dyn;

// ---- the workpiece -----------------------------------------------------------------------------

bool stock_active(void);
double stock_resolution(void);   // the cell size, 0 without a workpiece
double stock_blank_top(void);    // z0 + height, NaN without a workpiece
void stock_extent(double *hu, double *hv);
uint64_t stock_cut_count(void);
void stock_to_local(double *u, double *v, double x, double y);
void stock_to_machine(double *x, double *y, double u, double v);

// Validates a blank and gives its extents; false with the message.
bool stock_shape_extent(const setup_spec_t *blank, double *hx, double *hy, double *height, char *msg,
                        size_t size);
bool stock_shape_column(const setup_spec_t *blank, float *bottom, float *top, double u, double v);
double stock_shape_volume(const setup_spec_t *blank);

void stock_view_cells(int n);   // view cells along the longer side at the next placement
uint64_t stock_view_version(void);   // raised whenever the view grid changed

// ---- views ---------------------------------------------------------------------------------------
// The workpiece as coarse cells for the window and the browser. The arrays belong to the view
// module and stay valid until its next refresh; optional ones are null.
struct stock_view_t {
    int32_t nx, ny;
    double u0, v0;                 // lowest corner, blank frame (mm)
    double cell;                   // mm
    double x, y, angle, z, height; // placement (angle in radians), bottom Z and the blank's height
    uint8_t lying;                 // the bottom is shown too
    const double *top, *bot;       // lowest material top, highest bottom (mm above the bottom)
    const uint8_t *cut;            // bit 0 from above, 1 from below, 2 through
    const uint8_t *cover;          // share of cells holding material, 0 .. 255
    const float *hi;               // highest material top
    const uint8_t *hshare;         // share of tops above the middle of lowest and highest
    const int32_t *line;           // exec tag of the line that last cut the cell
    const float *glo, *ghi;        // two voids a cell (NaN none); null without voids
    uint8_t part;                  // a design part is rastered
    const float *dmin, *dmax;      // deviation from it (mm); null without a part
    uint32_t version;
    double cut_upto;               // s of virtual time the workpiece is cut up to
    double removed_mm3;
    double res;                    // the workpiece's own cell
};
int stock_view(stock_view_t *out);   // 0 without a workpiece
// Cells of the given size from (c0, r0): 0 without a workpiece, for empty sizes, a cell below
// 0.999 x the workpiece's or when memory fails.
int stock_view_detail(int c0, int r0, int cols, int rows, stock_view_t *out, double cell);
bool stock_view_detail_stale(void);   // the workpiece changed under the last detail window
// The aggregate of view cell (c, r) of size s: whether it holds material; cover, hshare and hi
// may be null. Sparse: uncut ranges are sampled every third of their length.
bool coarse_cell(int c, int r, bool sparse, double *top, double *bottom, uint8_t *flags, double s, uint8_t *cover,
                 uint8_t *hshare, float *hi);

// The browser's "stock" message: whether there is something to send ("all" marks everything);
// the JSON text and the binary record (either buffer may be null), 1 when a message was made.
bool stock_ui_dirty(bool all);
int stock_ui_encode(char *json, size_t json_size, size_t *json_len, uint8_t *bin, size_t bin_size, size_t *bin_len,
                    bool all);
int stock_ui_json(char *buf, size_t size, bool all);   // the JSON's length, 0 when nothing

// ---- heights, cut shapes, exports ---------------------------------------------------------------
// The material's top Z at machine X, Y; NaN outside the blank, over no material or without one.
double stock_height(double x, double y);

struct stock_piece_t {
    double area_mm2, volume_mm3, deepest_mm, widest_mm, typical_width_mm;
    double box[4];   // lowest X, lowest Y, highest X, highest Y (machine mm)
    int32_t id, islands;
    double islands_mm2[4];
    uint8_t open_side;
};
struct stock_shape_t {
    double cell_mm, top_mm2, cut_mm2;
    int32_t n, more;
    stock_piece_t pieces[4];
};
// Everything cut so far as pieces, largest first: 1 when measured, 0 without a workpiece or memory.
int stock_cut_shape(stock_shape_t *out);

// Frames of the exports: 0 machine, 1 program (less the origin), 2 blank (its lower corner).
// The STL's triangle count, -1 when it could not be written.
long stock_export_stl(const char *path, int frame, const double origin[3], bool flush, double cell);
bool stock_write_stl(const char *path, double cell);
bool stock_export_png(const char *path, bool flush, double cell, double tol);
bool stock_write_png(const char *path, double cell, double tol);

// Whether a blank can be placed at that cell size (0 or less: the default), changing nothing.
bool stock_place_check(const setup_spec_t *blank, char *msg, size_t size, double cell);
// Places a new blank (the material may be null); any previous workpiece is removed first.
bool stock_place(const setup_spec_t *blank, const stock_pose_t *pose, const stock_mat_t *mat, char *msg,
                 size_t size, double cell);
void stock_set_pose(const stock_pose_t *pose);   // moves it, keeping its cuts
void stock_flip(void);                          // turns it over about its u axis
void stock_remove(void);
int stock_bounds(double lo[3], double hi[3]);   // machine bounding box; 0 without a workpiece

// Tiles and voids. A cell (i, j) of an unallocated tile holds the blank's column at its centre.
stock_tile_t *tile_alloc(int i, int j);   // null when memory ran out (the cell stays uncut)
uint32_t gap_new(uint32_t next, float lo, float hi);   // 0 when memory ran out
// The cell's material column from its tile, or from the blank for an unallocated tile.
void stock_cell(int i, int j, float *bottom, float *top);
uint32_t stock_cell_gaps(int i, int j);   // head of the cell's chain of voids
const stock_gap_t *stock_gap(uint32_t index);
long stock_gap_cells(void);
bool stock_out_of_memory(void);          // a tile or void could not be made (sticky)

// The milling manner of a cut: 'd' "down", 'p' "plunge", 'r' "strip", 's' "slot", 'u' "up", else "".
const char *milling_name(char letter);

// The run summary's "stock" member; nothing without a workpiece.
void stock_summary(FILE *f);

// ---- quantity texts ----------------------------------------------------------------------------

// English mode: metric texts in base units, for logs and APIs; nested, per thread.
void stock_en_begin(void);
void stock_en_end(void);
const char *stock_q(unsigned int kind, int decimals, double value);
const char *stock_qn(unsigned int kind, int decimals, double value);
const char *stock_qg(unsigned int kind, double value);
const char *stock_qgn(unsigned int kind, double value);

// ---- straight-cut load ---------------------------------------------------------------------------

struct stock_load_cut_t {
    double ae, ap, fz, rpm;   // mm, mm, mm per tooth, rpm
    char milling;             // 's' slot, 'u' up, anything else down
};
struct stock_load_t {
    double power_w, torque_nm, force_n, defl_mm;
};
// The mounted tool's load in the material in use; 0 with the result zeroed for a tool or cut
// that has none (V, drill, probe, a zero size).
int stock_cut_load(const stock_load_cut_t *cut, stock_load_t *out);

// ---- the tool ----------------------------------------------------------------------------------

enum { TOOL_FLAT, TOOL_BALL, TOOL_BULL, TOOL_V, TOOL_DRILL, TOOL_PROBE, TOOL_TSLOT, TOOL_DOVETAIL,
       TOOL_LOLLIPOP, TOOL_THREAD };

struct stock_tool_t {
    uint32_t kind;
    double diameter, radius, corner;
    double angle;     // degrees
    double head_t;    // tslot disc, dovetail flank or thread tooth height
    double neck;
    double shank;     // 0: the shank is the cutter's diameter
    double reach;
    int32_t flutes;
    double stick_out;   // 0: the archive's tool length
    double tir_um;      // NaN: the machine's default
    uint8_t probe_model;   // 0 archive, 1 ideal, 2 typical
    double stylus_d, body_d, body_from;
    uint8_t reamer;
    char fit[8];
    char label[64];
    char spec[64];
};

extern stock_tool_t stock_tool;

int stock_parse_tool(const char *text, stock_tool_t *out, char *msg, size_t size);
int stock_set_tool(const char *text, char *msg, size_t size);   // 1 when mounted
const char *stock_tool_spec(void);      // the mounted tool's specification
const char *stock_default_tool(void);
double stock_tool_tir_mm(const stock_tool_t *tool);
double stock_runout_envelope_seed(const stock_tool_t *tool, uint64_t seed);
double stock_runout_envelope(const stock_tool_t *tool);
double stock_tool_env(void);
void tool_runout_set(void);
// The tool's parts (at most two): their count.
int stock_tool_parts(const stock_tool_t *tool, spindle_part parts[2]);
// Puts the tool, with its parts, its radius and its length below the archive's tool part, into
// a collision snapshot for checks on another thread.
void stock_zone_snap_tool(zone_snap_t *snap, const stock_tool_t *tool, double length);

// What the workpiece tells the layers above it, filled at run set-up; a null entry is skipped.
struct stock_hooks {
    void (*tool_changing)(void);   // before the mounted tool changes
    // The controller while the simulation runs: its exec tag, whether it moves in rapid, its
    // spindle speed and direction (false without a spindle command).
    int32_t (*exec_tag)(void);
    bool (*rapid)(void);
    bool (*spindle)(double *speed, bool *ccw);
    // A cut chunk for the run statistics: per line tag its removed volume and path length, the
    // cut record (null when nothing was removed), rapid, spindle standing, checks pending.
    void (*chunk_stats)(const uint32_t *tags, const double *mm3, const double *mm, int n, const stock_cut_t *cut,
                        bool rapid, bool standing, bool pending);
    // A check collected from the chatter thread: per line tag its removed volume, the record
    // with its margin, whether the statistics ran when it was cut; nulls only test breakpoints.
    void (*chunk_margin)(const uint32_t *tags, const double *mm3, int n, const stock_cut_t *cut, bool assign);
    bool (*stats_running)(void);
};
extern stock_hooks stock_hook;

// ---- cutting ------------------------------------------------------------------------------------
// The tool tip moved from `from` to `to` (machine mm) between the two ticks.
void stock_move(const double from[3], const double to[3], uint64_t t0, uint64_t t1);
void stock_flush(void);              // cuts the pending chunk
void stock_force_step(int on);       // chunks of one tooth period (after the pending cut)
void stock_set_fidelity(int f);      // 1 live, else batch
int stock_fidelity(void);
const char *stock_fidelity_name(int f);
int stock_fidelity_parse(const char *text);   // 1 "live", 0 "batch", -1 otherwise
bool stock_probe_mounted(void);      // the mounted tool is the touch probe
int stock_probe_model(void);           // the mounted probe's own model: 0 the archive's, 1 ideal, 2 typical
// The cutting envelope's lowest z over p (u, v) while the tip runs from a to b (blank frame):
// kinds 0 to 4; +inf for the others. The head's z range for the undercut kinds 6 to 9.
double stock_tool_envelope(const stock_tool_t *tool, const double p[2], const double a[3], const double b[3],
                           double e);
bool stock_tool_head(const stock_tool_t *tool, const double p[2], const double a[3], const double b[3], double *zlo,
                     double *zhi);
void stock_cut_reset(void);          // the chunk and its histories, for a new workpiece
// The chunk, the trail and the cuts behind the tool, held in the blank's frame: for a new pose
// or a turn.
void stock_cut_rebase(void);

// ---- part heat ----------------------------------------------------------------------------------
// The part's lumped temperature: it warms with the cutting power and cools through its fixture.
double stock_heat_step(double dt);   // the thermal tick; the decay factor
void stock_part_cool(double t);      // the machine stood off for t seconds
// Whether the part's temperature scales the tool tip (geometric errors on) and by how many K:
// the frame's offset, the part's rise and the imposed offset.
bool stock_part_dt(double *dt);
void stock_set_part_dt(double offset);   // the imposed offset (K)
void stock_part_thermal(double *t, double *offset);
void stock_set_part_thermal(double t, double offset);
// For tests: the fixture kind the conductance follows ("tape", "vise", ...); null: the set-up's.
void stock_heat_fixture(const char *kind);

// ---- fine regions ---------------------------------------------------------------------------------
// Rectangles of the workpiece kept at a finer cell than its own, named by an id.
enum { STOCK_FINE_MAX = 64 };
struct stock_fine_t {
    char id[64];
    float *top;        // nx * ny heights (blank frame), u fastest
    float *blk_max;    // per 16 x 16 block the largest top; null when it could not be made
    uint8_t *blk_flag;
    int32_t bnx, bny;
    double u_min, v_min;
    double cell;
    int32_t nx, ny;
    double removed_mm3;
    double x0, x1, y0, y1;   // the machine rectangle as asked for
};
struct stock_refine_fit_t {
    int32_t code;   // 0 fits; 1 bad id, workpiece, cell or place; 2 too large; 3 all too large; 4 too many
    int32_t nx, ny;
    int64_t cells, room;
    char message[400];
};
extern stock_fine_t fines[STOCK_FINE_MAX];
extern int n_fines;
extern int64_t fine_cells;
int64_t stock_refine_fit(stock_refine_fit_t *out, const char *id, int64_t extra, double x0, double x1, double y0,
                         double y1, double cell);

bool stock_refine_set(const char *id, char *msg, size_t size, double x0, double x1, double y0, double y1,
                      double cell);
bool stock_refine_remove(const char *id);
void stock_refine_clear(void);
int stock_refine_count(void);
int64_t stock_refine_cells(void);
// Any out may be null; box: x min, x max, y min, y max of the region's corners (machine mm).
bool stock_refine_get(int index, const stock_fine_t **rec, double box[4], double asked[4], double *cell, int *nx,
                      int *ny);
double stock_refine_res_over(double x0, double x1, double y0, double y1);
// The refine directive's region "%refine"; a cell of 0 or less removes it.
bool stock_refine(char *msg, size_t size, double x0, double x1, double y0, double y1, double cell);

// ---- the chatter check ----------------------------------------------------------------------------
// In line, or on its own thread: mode above 0 the thread, 0 in line, below 0 unset (in line).
// Every queued check is collected first.
void stock_chatter_async(int mode);
void stock_chatter_poll(void);   // collects finished checks without waiting
void stock_chatter_sync(void);   // collects every queued check, waiting for them
uint64_t stock_chatter_backlog(void);   // submitted and not collected; 0 without the thread
void stock_chatter_lock(bool on);      // holds the check's inputs still while the thread runs
// Check n (from 1): 1 and its margin (0 without a limit, NaN when gone or not queued), 0 while
// not collected yet.
int stock_chatter_in(int64_t n, double *margin);
int64_t stock_chatter_awaited(void);   // the last chunk's check, 0 when it was not queued

// The tool-tip dynamics of the last chunk whose check found a limit, as twelve pairs: the
// dynamics record (11 numbers), entry and exit angles, Kt, Kr, the feed direction, ap, ae,
// speed, margin, best speed and the speed range. 0 when none yet.
int stock_last_dynamics(double out[12][2]);

// Stability of up to 6 cuts ('s' slot, 'u' up, else down) over speeds: the first is the one
// asked for; per cut and speed the smallest limit depth over the two feed directions (+inf
// when none). 1 when it could compute.
struct stock_stab_cut_t {
    double ae, ap;
    char milling;
};
enum { STOCK_STAB_SPEEDS = 16, STOCK_STAB_CUTS = 6 };
struct stock_stab_t {
    int n;
    double rpm[STOCK_STAB_SPEEDS];
    double alim[STOCK_STAB_CUTS][STOCK_STAB_SPEEDS];
};
int stock_stability(const stock_stab_cut_t *cuts, int n, stock_stab_t *out, double rpm, double lo, double hi,
                    double window);

// ---- snapshots ----------------------------------------------------------------------------------
// The cuts of the workpiece on the table in a file, to put back onto the same blank later.
struct stock_snap_info_t {
    double removed_mm3;
    double deepest_mm;   // below the blank's own top, over the cut cells
    int64_t cells_cut;
    double cut_upto;
};
bool stock_snapshot(const char *path, stock_snap_info_t *info, char *msg, size_t size);
bool stock_restore(const char *path, char *msg, size_t size);

// ---- the design part ------------------------------------------------------------------------------
// The shape the program should make, from an STL whose coordinates are relative to the origin
// (machine mm); rastered onto the workpiece's grid to compare with.
struct stock_cmp_t {
    uint8_t valid;
    double tol_mm;
    int64_t cells, in_tol, over, under, uncovered, walls;
    double max_over_mm, max_under_mm, rms_mm, missing_mm3, left_mm3;
    int64_t walls_measured;
    double wall_median_mm, wall_left_mm, wall_cut_mm, wall_rms_mm;
    double max_over_normal_mm, max_under_normal_mm;
    int64_t in_tol_normal;
};
bool stock_load_part(const char *path, const double origin[3], char *msg, size_t size);
void stock_unload_part(void);
bool stock_have_part(void);        // rastered, or waiting for a workpiece
const char *stock_part_path(void);   // "" without a part
void stock_compare(stock_cmp_t *out, double tol_mm);
// The deviation at (u, v) of the blank frame: NaN off the part or grid, +inf on a wall cell.
float stock_deviation_at(double u, double v);
// Hashes of the material: the grid and the fine regions (cells: nx * ny), or the grid alone.
uint64_t stock_fingerprint(int64_t *cells);
uint64_t stock_fingerprint_grid(void);

// The probe's ball touches the material with the tip there; depth may be null.
int stock_probe_touch(const double tip[3], double *depth);

// ---- for the workpiece's own files -------------------------------------------------------------
extern stock_tile_t *stock_tiles;
extern int stock_tx, stock_ty;
extern float *stock_blk_max;
extern int stock_bnx, stock_bny;
void stock_grid_free(void);          // tiles, voids and block maxima
void stock_set_frame(double angle);  // the cosine and sine the frame conversions use
bool stock_column(const setup_spec_t *blank, bool whole, float *bottom, float *top, double u, double v);
void stock_view_free(void);
void stock_view_size(int *nx, int *ny, double *cell);   // the view grid's columns, rows and cell
void stock_gap_release(uint32_t head);   // a chain of voids back to the free list
void stock_gap_cells_add(long n);
