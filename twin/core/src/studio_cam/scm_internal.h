// The CAM job page model's record and the helpers its files share.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "cam/cam_job.h"
#include "studio_cam/scm.h"

struct jb_buf;
struct json_node;

// The one record of the model (window thread only).
struct scm_state_t {
    scm_host_t host;
    char author[64];
    uint8_t live;
    scm_view_t view;
    const bridge_state_t *twin;
    scm_shape_t shapes[SCM_SHAPES];
    int32_t n_shapes;
    double shapes_read_at;
    scm_op_t ops[SCM_OPS];
    int32_t n_ops;
    scm_setup_t setups[SCM_SETUPS];
    int32_t n_setups;
    char program[96];
    uint8_t verify;
    int32_t shapes_open;
    scm_nest_t nest;
    scm_pending_t pending;
    scm_row_t rows[SCM_ROWS];
    int32_t n_rows;
    scm_row_t spare;          // handed out past the last row, never shown
    int32_t selected;
    uint8_t rows_stale, fields_stale;
    scm_field_t fields[SCM_FIELDS];
    int32_t n_fields;
    scm_field_t field_spare;  // handed out past the last field, never shown
    uint8_t value_rows_shown;
    int32_t tool_numbers[17]; // the tool behind each choice of the tool field
    char tool_texts[17][120];
    const char *tool_list[17];
    int32_t i18n_seen, loc_seen;
    int32_t generated_seen;
    int32_t outline_seen;
    char setup_doc[1000];     // the twin's set-up document as last seen
    uint8_t checking_seen;    // the runner was checking set-ups at the last tick
    uint8_t busy_seen;
    struct {
        int32_t number, newest_seen;
        char author[80];
        char time[24];
        char title[328];
        char description[808];
    } version;
    char *version_json;
    double polled_at;
    // Undo keeps a stack: an AI's version must never push the user's own edits out.
    struct {
        scm_job_t job;
        char title[328];
        char description[808];
        uint8_t by_ai;    // the change it takes back came from an AI
        uint8_t ai_job;   // it holds an AI's version unchanged, not the user's edits
    } undo[SCM_UNDO];
    int32_t n_undo;
    uint8_t can_undo;
    uint8_t undo_by_ai;
};

extern scm_state_t scm_c;
extern bool scm_send_t0;   // every operation without a tool of its own says "tool": 0

// ---- state ----
void error(const char *fmt, ...);
void copy(char *dst, size_t n, const char *text);
long long iso_utc_c(const char *text);
void status_make(void);
void job_view(void);
void job_poll(void);
void job_give(const scm_job_t *job);
void job_take(scm_job_t *job);
void job_changed(void);

void after_change(int kind, int index);
bool shape_box(const char *name, double box[4]);
const char *setup_doc(void);
const char *tool_spec(void);
const char *tool_label(const char *spec);
const char *tool_row(int row, int *number, bool *current);

// ---- rows ----
void rows_make(void);
int row_find(int kind, int index);
const char *op_title(const scm_op_t *o);
int op_holes(const char *points);
bool blank_wd(double *w, double *d);
int fixture_at(int s);
// The second line of an operation's row: its outline or holes and depth.
void op_line(const scm_op_t *o, char *out, size_t n);

// ---- shapes, results, generation and checks ----
void shapes_read(void);
// The import specification of the shape being added; false with the model's error set.
bool import_spec(const scm_pending_t *p, jb_buf *b);

// One program's answer: the job's, or one set-up's.
struct gen_answer {
    char name[200];
    int32_t version, lines, check_state;
    double time_s, chatter, over_mm;
    int32_t collisions;
    bool lowered;
    double room_mm, safe_z;
    char summary[480];
    bool rewritten;
};

// What the generator made of one operation.
struct op_result {
    bool has;
    int32_t tool, first, last, layers;
    char strategy[16];
    bool has_time;
    double time_s;
};

// The lines of one operation (-1 a cut-out of one placed copy) in the nest's program.
struct nest_op_line {
    int32_t op, first, last;
};

struct scm_results_t {
    int32_t seq;
    char *started;             // the job as it was when the generation now running started
    int32_t *map;              // the nest's operations per feature of that generation
    int32_t n_map;
    char *json;                // the job the results were made for
    char name[96];
    char sig[1100];            // the twin's set-up and tool they were made with
    int32_t version, lines, check;
    bool lowered;
    double room_mm, safe_z;
    char summary[480];
    gen_answer setups[SCM_SETUPS];
    int32_t n_setups;
    double total_time, total_chatter, total_cut_in, total_in_tol;
    int32_t total_collisions;
    op_result ops[SCM_OPS];
    nest_op_line *nest;
    int32_t n_nest, cut_outs, cut_tool, cut_layers, tabs;
    bool cut_taken;
    json_node *answer;         // the answer taken, kept for its program texts
};
extern scm_results_t scm_res;

bool results_fresh(void);
void results_take(void);
void results_started(char *job, int32_t *map, int n_map);
void results_end(void);
int results_version(void);
const char *results_sig(void);
int check_state(void);
void answer_take(json_node *answer, int first, int count, gen_answer *out);
int job_layout(const char *job, int first[SCM_SETUPS], int count[SCM_SETUPS]);
void res_line(int e, char *out);
// The verification sentence of a run: time, collisions, chatter margin, volume and what went wrong.
void run_sentence(json_node *run, char *out, size_t n);
void dur_text(double seconds, char *out, size_t n);
double nest_time(int op);
int spindle_t(void);
void tool_d(int tool, char *out, size_t n);

char *lay_args(void);
bool lay_fresh(void);
void lay_cycle(void);
void lay_done(void *user, const char *result, const char *error);
int lay_order(int out[SCM_PARTS]);
int lay_placed(int part);
int lay_asked(int part);
double lay_used(void);
int lay_tabs(void);
const char *lay_message(void);
bool lay_waiting(void);
json_node *lay_content(void);
// The plate, gap, depth and margin the layout used (-1 when it gave none).
void lay_plate(double out[4]);
double lay_gap(void);
double lay_depth(void);
double lay_margin(void);
int lay_count(void);
void send_begin(bool on);
// The job's JSON as generation sends it, to compare jobs by.
char *job_json_now(void);
void sim_done(void *user, const char *result, const char *error);
const char *sim_line(void);
const char *sim_json(void);
void gen_end(void);
bool op_bad(const scm_op_t *o, char *msg);
void checks_take(void);
int nest_order(bool use_layout, int out[SCM_PARTS]);
int nest_op_nth(int op);
bool check_taken(void);
int32_t preview_key(int32_t seq, int setup, bool taken);
void checks_end(void);
// The program text the answer gave for setup s (-1 the job's), null when none.
const char *results_gcode(int s);

// ---- fields ----
void fields_make(void);
scm_field_t *field_add(int kind, const char *key, const char *label);
scm_field_t *field_choice(const char *key, const char *label, const char *const *choices, int count, int chosen);
scm_field_t *field_tool(int tool);
scm_field_t *field_text(const char *key, const char *label, const char *value, const char *hint);
scm_field_t *field_len(const char *key, const char *label, const char *hint, double mm);
scm_field_t *field_mm(const char *key, const char *label, bool plain, const char *tag, double mm);
scm_field_t *field_note(const char *text);
scm_field_t *field_box(const char *title, const char *icon, const char *text);
void outline_fields(const scm_op_t *o);
bool parse_len(const char *text, double *mm, bool empty_ok);

// ---- boxes ----
void blank_size(double *w, double *d);
double blank_h(void);
const char *size_text(char *buf, double mm);
void box_step(char *box, int number, const char *text);
void box_line(char *box, const char *label, const char *value);
void sentence(char *buf, size_t size, const char *text);
void setup_box(int s);
void flip_fields(int k);
void kept_box(const char *kept, const char *title);
const char *setup_program(int s, char *out, size_t n);

// ---- neighbours of the form ----
struct fits_t;
struct gen_params_t;
struct gen_fit_t;
bool fit_read(const char *text, double *size, char fit[40], fits_t *rec, bool *has_fit, char msg[600]);
bool signed_num(const char *text, double *out);
void fit_json(jb_buf *b, const char *fit);
int fit_places(const fits_t *rec);
void dev_shown(char *out, size_t n, double dev);
void fit_kept_shown(const char *fit, char out[48]);
void fit_limits(const fits_t *rec, char out[80]);
void fit_says(const char *fit, const fits_t *rec, bool bore, char *out, size_t n, double size);
// What to do when the tool table cannot make a fit.
struct fit_advice {
    bool ok;
    char message[600];
    char advice[2][500];
    int32_t n_advice;
};
bool fit_ask(const scm_op_t *o, const gen_params_t *p, gen_fit_t *way);
void fit_way(const scm_op_t *o, const fits_t *rec, fit_advice *a);
void tool_name(int number, const char *spec, char *out, size_t n);
// The "fit" object the fresh answer gave the operation, inside the held answer; null when none.
json_node *fit_answer(int op);
void fit_fields(const scm_op_t *o, int op, bool bore, double size);
// The checks list's line of a bore's or slot's fit; false when it gets none.
bool fit_check(int op, scm_check_t *c);

// One value the generator chose for an operation.
struct op_value_row {
    int32_t kind;   // 0 depth of cut .. 7 safe height
    char value[60];
    char unit[120];
    char remark[300];
    int32_t origin;
};
const char *value_label(int kind);
json_node *op_answer(json_node *answer, int op, int *feature);
int op_value_rows_of(json_node *part, int feature, int layers, const scm_op_t *o, op_value_row rows[8]);
void value_rows(int op);
// A checks-list line for each value row of a nest's operation that the physics changed.
void nest_value_rows(scm_check_t *out, int *n, int max, int number, const char *prefix, const op_value_row *rows, int k);
void nest_fields(void);
// ---- 3D scenes ----
// The blank of set-up k: its box, top and bottom; returns the bottom.
double v3_blank(int k, double box[4], double *top, double *bottom);
// Appends an outline's loops (outer first, then its holes) to the nest scene: the loops added.
int n3_outline(json_node *outline);
bool n3_loop(json_node *points);
void scenes_end(void);
// A part's allowed turns as the job tree writes them ("0/90").
void part_turns(int turns, char *out, size_t n);

// ---- JSON ----
char *features_json_of(const scm_op_t *ops, int n);
char *setups_json_of(const scm_op_t *ops, int n, const scm_setup_t *setups, int count);
char *nest_json_of(const scm_op_t *ops, int n, const scm_nest_t *nest);
bool points_json(jb_buf *b, const char *points);
char *job_json_of(const scm_op_t *ops, int n, const scm_setup_t *setups, int count, const scm_nest_t *nest);

// ---- reading ----
struct scm_points_acc {
    char text[480];
    bool plain;
    char bad[200];
};
int kept_add(const json_node *node);
const char *kept_text(int index);
bool ops_from_features(json_node *features, scm_op_t *ops, int room, int *count, char *err, size_t errn);
// The job document read into job (the reading of a version without the store).
bool job_read(json_node *doc, scm_job_t *job, char *texts, char *err, size_t errn);
bool version_read(int version, scm_job_t *job, cam_job_meta_t *meta, char *texts, char *err);
bool each_point(const char *text, scm_points_acc *acc);
bool point_read(const char *piece, scm_points_acc *acc);

// The writer and reader the kept-values check goes through (tests hand it faulty ones).
extern char *(*kept_writer)(const scm_op_t *ops, int n);
extern bool (*kept_reader)(json_node *features, scm_op_t *ops, int room, int *count, char *err, size_t errn);

// ---- versions ----
void who_words(const char *author, char *out, size_t n);
void undo_push(bool by_ai);
