// The program optimiser's reading side: the goals, the program read line by line into a model of
// words, modal state, known positions and tool segments, and a run's per-line profile laid onto it.
#pragma once

#include <cstddef>
#include <cstdint>

struct json_node;

struct opt_goals_t {
    bool feeds, speeds, merge, arcs, retracts;
    double chip_mm, force_n, load_pct, load_cap, feed_max, arc_acc, air_feed, finish_ae, min_change, step, f_round,
        merge_tol, arc_tol, clearance, rpm_min, rpm_max;
};

struct opt_line_t {
    char *text;        // without its ending
    char ending[3];    // "", "\n" or "\r\n"
    uint8_t keep, moves, feedmove, cycle, rapid, plunge, g53, mergeable, own_motion, inch, incr, g94, xy, abs_ij, plain;
    int32_t tool, motion;
    uint8_t has_f, has_s, has_z;
    int32_t f_at, f_len, s_at, s_len, z_at, z_len;
    int32_t comment;   // where the first comment starts, -1 without
    double p0[3], p1[3], radius;
    // profile of a run
    uint8_t prof, cuts, air, light;
    double f_axis, force_n, chip_mm, margin, load_pct, ae_mm, ap_mm, best_s, best_alim_mm;
    double feed, speed;   // in effect after the line, mm/min and rpm
    // plan
    double new_f;         // 0: unchanged
    uint8_t follow;       // the feed follows a new spindle speed
    int32_t group;        // merge group, -1: none
    double new_z;         // NaN: unchanged
};

struct opt_group_t {
    int32_t first, last;   // 0-based line indices
    uint8_t arc, ccw;
    double cx, cy;
};

struct opt_seg_t {
    double speed, new_speed;
    uint8_t multi, has_s;
    double chip, force, load, ae, margin;
    int32_t margin_line;
    double lim_chip, lim_force, lim_load;
};

enum { OPT_MAX_SEGS = 64 };

struct opt_model_t {
    opt_line_t *lines;
    int32_t n, cap;
    opt_group_t *groups;
    int32_t ng, gcap;
    opt_seg_t seg[OPT_MAX_SEGS];
    int32_t nseg;
    opt_goals_t goals;
    int32_t *map;          // output line -> 1-based source line
    int32_t nmap, mapcap;
    bool offsets;          // the program sets its own offsets (G10, G92 ...)
};

void opt_defaults(opt_goals_t *g);
// Applies the keys of a JSON object to the goals; null leaves them as they are. False with a
// sentence in err for a value that is not an object or a number out of its range.
bool opt_goal_parse(json_node *v, opt_goals_t *g, char *err, size_t errlen);

// The program read into a new model, or null when memory runs out.
opt_model_t *opt_model_read(const char *text);
void opt_model_free(opt_model_t *m);
// Fills the profile fields of the lines named by the entries of a "per_line" array.
void opt_model_profile(opt_model_t *m, json_node *per_line);
