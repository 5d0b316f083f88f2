// The CAM command line: `kr5sim` options that begin with "--cam-" or "--inspect-" run one
// command, print one JSON line and end the process with the command's exit code.
#pragma once

#include <cstddef>

struct gen_info_t;
struct inspect_plan_t;
struct irep_check_t;
struct irep_opts_t;
struct jb_buf;
struct json_node;
struct probe_prb_t;

// The whole argument vector (the first element skipped); the process exit code.
int cam_cli_main(int argc, char **argv);

// The argument itself when it begins with "{" or "[", else the whole file it names; null when
// the file cannot be read. The caller frees the text.
char *read_text(const char *arg);
// The file's bytes as a text; null when it cannot be opened or sized, or (whole) read to its end.
char *read_file_text(const char *path, bool whole);
// 1 when the text was written to path and the file closed cleanly, else 0.
int put_file(const char *path, const char *text);

// ---- commands (exit codes 0, 1, 2) -------------------------------------------------------------
int import_main(const char *spec, const char *png, const char *save);
int gen_main(const char *job, const char *out);
int rapids_main(const char *program, const char *tool_r);
int sheet_main(const char *job, const char *out, const char *paper, const char *blank);
int probe_main(const char *cycle, const char *out, const char *prb);
int inspect_main(const char *job, const char *frame, const char *out, const char *prb);
int report_main(const char *record, const char *out, const char *format, const char *unit, const char *paper);
int verify_main(const char *file);

// The job's program named `name` (the caller frees it and then the record), or null with the
// reason in err.
char *gen_text(json_node *job, const char *name, gen_info_t *info, char *err, size_t errn);
// Appends "lines" ... "feed" of a generated program; sha gets its SHA-256.
void gen_facts(jb_buf *b, const char *program, const gen_info_t *info, char sha[65]);

// ---- the rapid check ---------------------------------------------------------------------------
enum { RG_TOOLS = 100 };

// The "--tool-r" text, "R" or "T:R" entries joined by ",", into the radii: element 0 the
// default (3 mm unless set), element T tool T's radius or 0.
void rg_radii(const char *spec, double radii[RG_TOOLS]);

// The material left over the program's XY extent: 32-bit heights in work Z, row by row.
struct rg_grid_t {
    float *cells;
    int nx, ny;
    double x0, y0;   // the corner of cell 0, 0
    double cell;
    double r;        // the current tool's radius
    // The last stamp: a stamp at the same height and radius visits only the cells its disc adds.
    double last_x, last_y, last_z, last_r;
    bool has_last;
};

// The rapid moves that run into material (0 or more), -1 when the grid cannot be had; the
// largest one's area and 1-based line (both 0 when none).
int rapids_into(const char *text, const double *radii, int nradii, double *largest_mm2, int *line);
// Reads one line's words up to "(" or ";": the letters' values (kept between calls), their seen
// flags, the modal motion 0 to 3 (kept) and whether the line holds G53.
void rg_words(const char *line, size_t len, double val[26], bool seen[26], int *motion, bool *g53);
// Lowers to z every cell whose centre lies within the grid's tool radius of (x, y).
void rg_stamp(rg_grid_t *g, double x, double y, double z);
// Lowers the grid as stamps every half cell along a move would: motion 0 or 1 straight, 2 and 3
// arcs about from + (ci, cj); samples at or above Z 0 lower nothing.
void rg_cut(rg_grid_t *g, int motion, const double from[3], const double to[3], double ci, double cj);

// ---- probing, inspection and reports -----------------------------------------------------------
// How many of a log's probe reports one cycle and one whole inspection take.
enum { PRB_PROBE = 128, PRB_INSPECT = 256 };

// The controller's reports in the LOG (text or file): the first "[PRB:" of each line that reads,
// at most max of them; a LOG that cannot be read gives none. The count.
int prb_read_log(const char *log, probe_prb_t *reports, int max);
// The same over a text, whose line feeds it overwrites.
int prb_read_text(char *text, probe_prb_t *reports, int max);
// The plan's frame (program zero, blank, top and safe Z, probe, envelope) and the job's cutters;
// false when the top or the safe Z is not a finite number, or the probe will not fit the plan.
bool frame_read(json_node *frame, json_node *job, inspect_plan_t *plan, char *err, size_t errn);
// The report's options for the language tag in use.
void report_opts(const char *tag, bool inch, bool letter, irep_opts_t *opts);
// Prints the verdict on a checked file; the exit code (0 only when found and the chain is whole).
int verify_answer(const char *file, const irep_check_t *check);
