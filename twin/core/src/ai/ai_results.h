// The run and result tools: runs kept on this host and their reports, the workpiece against its
// design part, pictures of results and the workpiece exported as a file; with the helpers the
// run tools share for profile lines and comparison views.
#pragma once

#include <cstddef>

#include "inspect/aimg.h"

struct ai_call;
struct ai_run;
struct jb_buf;
struct json_node;
struct src;

extern const char RUN_STATUS_DESC[], RUN_STATUS_INPUT[], RUN_STATUS_OUTPUT[];
extern const char RESULT_COMPARE_DESC[], RESULT_COMPARE_INPUT[], RESULT_COMPARE_OUTPUT[];
extern const char RESULT_IMAGE_DESC[], RESULT_IMAGE_INPUT[], RESULT_IMAGE_OUTPUT[];
extern const char RESULT_EXPORT_DESC[], RESULT_EXPORT_INPUT[], RESULT_EXPORT_OUTPUT[];
int t_run_status(ai_call *c);
int t_result_compare(ai_call *c);
int t_result_image(ai_call *c);
int t_result_export(ai_call *c);

// The picture drawer result_image calls: aimg_draw unless a test puts its own in.
typedef int (*result_draw_fn)(const aimg_src_t *a, const aimg_src_t *b, const aimg_opts_t *opts, jb_buf *png,
                              jb_buf *json, char *words, size_t words_size, char *err, size_t err_size);
extern result_draw_fn result_draw;

// A picture source made from a kept run, with what it owns.
struct ai_pic {
    aimg_src_t src;
    char name[200];
    json_node *result, *profile, *scene;
    char cut[400];   // the run's cut in words; empty for none
};
void pic_of(ai_pic *p, ai_run *r);   // the run is held by the caller
void pic_free(ai_pic *p);

// The twin's compare answer as the comparison object (19 numbers, their meanings, the share).
void put_compare_view(jb_buf *b, const json_node *answer);
// At most count of a run's profile lines, each with its program line and its share of total.
void put_profile_lines(jb_buf *b, const json_node *lines, const src *program, int count, double total);
// The order of profile lines for a sort key ("line", "risk", else time): below 0 when a comes first.
int prof_cmp(const json_node *a, const json_node *b, const char *key);
// The same over a row's sort keys read once, for sorting many rows.
struct prof_key {
    const json_node *row;
    double line, t_s, events, margin, force;
    bool margin_is_number;
};
void prof_key_of(const json_node *row, prof_key *k);
int prof_key_cmp(const prof_key *a, const prof_key *b, const char *key);
// b's number at the dotted path minus a's; a missing one counts 0.
double dnum(const json_node *a, const json_node *b, const char *path);
// The export's cell size: res when above 0, else the finest that keeps the block within a
// million cells; never finer than the workpiece's own cells.
double export_res(double res, const json_node *stock);
