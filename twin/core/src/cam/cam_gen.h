// CAM jobs kept beside programs and the feature-to-program generator, as the window calls them.
#pragma once

#include <cstddef>
#include <cstdint>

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
// The cutting data handed to the strategies: lengths in mm, feeds in mm/min, Z 0 on the blank.
struct cam_cut_t {
    double r;          // tool radius
    uint8_t no_side;   // a V-bit or a drill: no cutting on its side
    double feed, plunge;
    double feed_ramp;   // ramps and helixes
    double ap, ae;
    double finish_ap;   // 0: walls in one step
    double clear;       // left on walls by clearing for the finishing lap
    double safe_z;
    double ramp_slope;   // Z drop per mm along a ramp
    double top;          // the stock's top over the feature
    double feed_link;    // links through cleared room
    double floor;        // floor allowance
    int32_t spring;      // extra laps at size
    int32_t corner_steps;
};

struct gen_info_t {
    int lines;
};

void gen_defaults(gen_params_t *p);
// The G-code of the features (the caller frees it), or null with the reason.
char *gen_program(const json_node *features, const gen_params_t *p, gen_info_t *info, char *err, size_t size);
void gen_info_free(gen_info_t *info);
