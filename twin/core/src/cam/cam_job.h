// CAM jobs round the generator: the job versions kept beside each stored program, a job in
// set-ups given one set-up at a time, a nest of parts expanded into a plain job, and a plain job
// generated into its program.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cam/cam_gen.h"

struct jb_buf;
struct json_node;
struct cam_nest_t;

// What a kept job version tells besides its job; missing members give 0 or empty texts.
struct cam_job_meta_t {
    int32_t version;
    char time[24];
    char author[80];
    char note[200];
    int32_t program;
};

// How set-up k holds the blank, as the setup sheet and the assistant need it.
struct cam_setup_info_t {
    char name[200];
    char turn;   // 'u', 'v' or 0
    char fixture[16];
    char sides;
    double protrude;
    char zero[16];
};

// ---- versions ("job-v%04d.json" in the program's folder of the program store) ----------------
// The newest version of the program's jobs, 0 when none, 9999 at most.
int cam_job_last(const char *name);
// That version's job (version 0 or less: the newest, or the example's own job when the program
// has none); null with the sentence. The caller frees the tree.
json_node *cam_job_load(const char *name, int version, cam_job_meta_t *meta, char *err, size_t errn);
// The number of the version stored, or of the newest when it holds the same job (*unchanged set);
// -1 with the sentence.
int cam_job_save(const char *name, const json_node *job, const char *author, const char *note, int program,
                 bool *unchanged, char *err, size_t errn);
// The same for a job in set-ups, kept with each set-up's program name and store version.
int cam_job_save_setups(const char *name, const json_node *job, const char *author, const char *note,
                        const char *const *names, const int32_t *versions, int count, bool *unchanged, char *err,
                        size_t errn);
// The program's versions as a JSON array, oldest first.
void cam_job_list(const char *name, jb_buf *out);
// The stored shapes that the job's features (or its set-ups' features) name, as a JSON array.
void cam_job_shapes(json_node *job, jb_buf *out);
// The top-level members of a version file read into meta (cleared first).
void meta_of(json_node *version, cam_job_meta_t *meta);
// One object per feature with a stored shape, "," between objects across calls through *count;
// set-up 0 or less leaves "setup" out.
void shapes_of(json_node *features, int setup, int *count, jb_buf *out);
// The program name without its extension (folders kept), at most 199 bytes.
void name_stem(const char *name, char out[200]);

// ---- set-ups ---------------------------------------------------------------------------------
// The number of set-ups (1 to 8), 0 without "setups", -1 with the sentence.
int cam_job_setups(json_node *job, char *err, size_t errn);
void cam_job_setup_name(json_node *job, int k, char *out, size_t n);
// Set-up k (from 1) as a job of its own; null with the sentence. The caller frees it.
json_node *cam_job_setup(json_node *job, int k, char *err, size_t errn);
// 1 with info filled when set-up k exists and is an object, else 0.
int cam_job_setup_info(json_node *job, int k, cam_setup_info_t *info);
// The program of a plain job (the caller frees it), or null with the sentence.
char *cam_job_generate(json_node *job, const gen_params_t *params,
                       void (*progress)(void *user, int index, int count, const char *op), void *user,
                       const std::atomic<int32_t> *cancel, gen_info_t *info, char *err, size_t errn);

// ---- nesting ---------------------------------------------------------------------------------
// The nest expanded into a plain job ending with "features"; null with the sentence. nest_out
// (may be null) gets the nester's result, which the caller frees with cam_nest_free.
json_node *cam_job_nested(json_node *job, cam_nest_t *nest_out, char *err, size_t errn);
// A copy of a part's features moved to quarter turn q and position (x, y); null with the sentence.
json_node *cam_job_features_placed(json_node *features, int q, double x, double y, char *err, size_t errn);
