// CAM jobs kept beside programs and the feature-to-program generator, as the window calls them.
#pragma once

#include <cstddef>

struct json_node;

struct cam_job_meta_t {
    int version;
    double saved_utc;
};

// The CAM job kept beside that program (version 0: the newest), or null with the reason.
json_node *cam_job_load(const char *program, int version, cam_job_meta_t *meta, char *err, size_t size);

struct gen_tool_t {
    int number;
    char spec[64];
};
struct gen_params_t {
    char material[16];
    char tool[80];
    gen_tool_t tools[16];
    int tool_count;
    double rpm, feed, ap;
};
struct gen_info_t {
    int lines;
};

void gen_defaults(gen_params_t *p);
// The G-code of the features (the caller frees it), or null with the reason.
char *gen_program(const json_node *features, const gen_params_t *p, gen_info_t *info, char *err, size_t size);
void gen_info_free(gen_info_t *info);
