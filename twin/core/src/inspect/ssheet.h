// Setup sheets: the request record a caller fills, the operations JSON kept beside every stored
// program version, the scan of a program for its travel, times and lowest Z per tool, and the
// Z clearance check of the probe and every tool against the set-up's heights.
#pragma once

#include <cstddef>
#include <cstdint>

struct json_node;
struct jb_buf;
struct gen_info_t;
struct cam_setup_info_t;
struct cam_box_t;

enum { SSHEET_SETUPS = 8, SSHEET_OPS = 64, SSHEET_FEATURES = 32000, SSHEET_ZROWS = 24 };

// Rates used for an axis whose own rate is not above 0.
inline constexpr double ssheet_rapid_builtin[3] = {3000, 3000, 1500};   // mm/min
inline constexpr double ssheet_accel_builtin[3] = {300, 300, 200};      // mm/s²

struct ssheet_setup_t {
    json_node *job;            // the setup as a job of its own, the machine's tool table merged in
    const char *name;          // the stored program's name
    int32_t version;
    const char *program;       // G-code text
    gen_info_t *ops;           // what each feature became; null when not known
    const char *turn;          // "u" turned about X before this setup, "v" about Y
    const char *fixture;       // "vise", "clamps", "tape", "fixed", other; "" none
    double protrude;           // mm over the jaws; not above 0 when not given
    const char *zero;          // "center..." middle of the blank, else its front-left corner
    bool zero_inherited;
    double top, z0;            // mm over the table top; NaN until ssheet_heights
    const char *fixture_text;  // null until ssheet_heights
};

struct ssheet_t {
    json_node *job;
    const char *name;
    int32_t version;
    ssheet_setup_t setups[SSHEET_SETUPS];
    int32_t n_setups;
    json_node *blank;          // the set-up command's JSON form; null when not known
    const char *probe;         // "probe 2 L30"
    const char *holder;
    const char *machine;
    double rapid[3];           // mm/min; not above 0: built in
    double accel[3];           // mm/s²; not above 0: built in
    double tip_top;            // H: reference tip over the table with Z at the top; NaN unknown
    double ref_stickout;       // R
    double z_travel;           // T
    int32_t paper;             // 0 from the region, 1 A4, 2 Letter
    const char *written_by;
    const char *date;          // "YYYY-MM-DD"
};

struct ssheet_scan_t {
    double *times;             // the caller's n_ops seconds, NaN when not known; may be null
    double total;              // seconds; NaN when not known
    double lo[3], hi[3];       // work coordinates; hi[0] < lo[0]: no moves
    double lowest[100];        // per tool: +inf cuts nothing read, NaN not known
    int32_t stop_line;         // 0 read whole, else the line where the preview stopped
};

struct ssheet_zrow_t {
    int32_t tool;              // -1 the probe, 0 the tool in the spindle, n Tn
    char spec[64];
    bool judged;
    double tip_top, tip_bottom;
    double need_up, need_down;
    double short_top, short_bottom;
    bool unknown;
};

// Zeroes the record with the heights unknown.
void ssheet_init(ssheet_t *s);

// ---- operations and scan ---------------------------------------------------------------------
void ssheet_ops_json(const gen_info_t *ops, jb_buf *b);
// Clears ops (freeing what an earlier read or gen_program left in it) and fills it; true when at
// least one operation was read. Free with gen_info_free.
bool ssheet_ops_read(json_node *json, gen_info_t *ops);
void prog_scan(const char *program, const gen_info_t *ops, const double rapid[3], const double accel[3],
               ssheet_scan_t *scan);
void ssheet_op_times(const char *program, const gen_info_t *ops, const double rapid[3], const double accel[3],
                     double *times, double *total_out);
bool has_g53(const char *line);
const char *tool_spec_of(const ssheet_t *sheet, const ssheet_setup_t *setup, int32_t tool);

// ---- Z clearance -----------------------------------------------------------------------------
// Fills H, R, T from the machine archive (the one in use when given, else the built-in one) and
// each setup's top, z0 and fixture text by building its set-up from the blank; texts holds 8 ×
// 400 bytes. infos (one per setup) is read only when in_setups.
void ssheet_heights(ssheet_t *sheet, json_node *blank, const cam_setup_info_t *infos, bool in_setups, char *texts,
                    json_node *archive = nullptr);
// The rows of one setup and the program's highest Z; -1 when the heights are not known.
int z_rows(const ssheet_t *sheet, const ssheet_setup_t *setup, const ssheet_scan_t *scan,
           ssheet_zrow_t rows[SSHEET_ZROWS], double *prog_top_out);
void z_clearance(jb_buf *b, const ssheet_t *sheet, const ssheet_setup_t *setup, const ssheet_scan_t *scan);
void ssheet_z_json(const ssheet_t *sheet, jb_buf *b);
char *ssheet_z_words(const ssheet_t *sheet, char *buf, size_t size);
char *z_what_en(const ssheet_zrow_t *row, char *buf);   // buf of 120
void z_row(jb_buf *b, const char *label, const char *tip, const char *need, const char *verdict, bool bad);
// HTML text: the double quote, ampersand, less-than and greater-than as entities.
void esc(jb_buf *b, const char *text);

// ---- top view --------------------------------------------------------------------------------
// The setup seen from above as an svg element; nothing when there is nothing to draw.
void top_view(jb_buf *b, const ssheet_t *sheet, const ssheet_setup_t *setup);
// Measuring (draw false) grows box; drawing writes the feature, model (x, y) at (x - ox, oy - y).
void feature_svg(jb_buf *b, json_node *job, json_node *feature, cam_box_t *box, bool draw, double oy, double ox);
// One path segment from a vertex {x, y, bulge} to (x, y).
void seg_svg(jb_buf *b, const double from[3], double x, double y, double oy, double ox);
double feature_d(json_node *feature);   // "d", or NaN

// ---- the document ----------------------------------------------------------------------------
// The page (the caller frees it) and its length; null with the sentence when no setup lists an
// operation.
char *ssheet_html(const ssheet_t *sheet, size_t *len_out, char *err, size_t err_size);
// Writes the page to path, or to the default file in the reports folder when path is null or
// empty; the path used and the SHA-256 (65 bytes) come back.
bool ssheet_write(const char *text, size_t len, const char *job_name, const char *path, char *path_out,
                  size_t path_size, char *sha_out, char *err, size_t err_size);
void ssheet_audit(const ssheet_t *sheet, const char *file, const char *sha, size_t bytes, const char *by,
                  const char *machine);
int ssheet_paper_auto(void);                    // 1 A4, 2 Letter
char *sheet_duration(char *buf, double seconds);   // buf of 64
const char *fixture_name(const char *key);
