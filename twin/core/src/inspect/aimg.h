// Analysis pictures of workpieces, deviations, toolpaths and runs: one PNG as Base64 text, a
// JSON summary of its key numbers and a paragraph of plain English. Pure: no files, no state.
#pragma once

#include <cstddef>
#include <cstdint>

struct jb_buf;
struct json_node;

struct aimg_opts_t {
    const char *kind;    // "workpiece" ... ; null or "": "workpiece"
    const char *view;    // "iso", "top", "front", "right"
    const char *color;   // the colouring; its words depend on the kind
    int32_t width;       // 0 or less: 960, else 320..1600
    int32_t height;      // 0 or less: 640, else 240..1200
    int32_t top;         // lines of a profile: 0 or less 15, at most 40
    double tol;          // deviation tolerance, mm; 0 or less: 0.02
    bool path;           // the toolpath over a workpiece
};

// One kept path sample of a run; a sample cuts when its force is above 0.01 N.
struct run_sample_t {
    float t, x, y, z;    // s, machine mm
    float feed;          // mm/min
    float force;         // N
    float chip;          // um
    float margin;        // chatter margin, ap/limit
    float tag;           // exec tag as a float; its low 21 bits are the program line
};

// One kept curve row of a run.
struct run_curve_t {
    float t, feed, speed, load, force, power, chip, margin;
};

// What a picture is drawn of; the caller owns everything in it.
struct aimg_src_t {
    const char *name;              // how titles, JSON and words name it
    json_node *scene;              // the twin's scene answer, or null
    const run_sample_t *samples;   // in time order
    int32_t nsamples;
    const run_curve_t *curves;     // in time order
    int32_t ncurves;
    double start;                  // the run's start, s of virtual time
    json_node *profile;            // line statistics: "per_line", "max_line", "total_s"
    json_node *summary;            // run result: "simulated_time_s", "issues", ...
    const char *program;           // program text, lines split at "\n"
};

// Draws a picture of a (b only for "comparison") into png as Base64 text, its key numbers into
// json (may be null) and one paragraph into words; 1 on success, 0 with the reason in err.
int aimg_draw(const aimg_src_t *a, const aimg_src_t *b, const aimg_opts_t *opts, jb_buf *png, jb_buf *json,
              char *words, size_t words_size, char *err, size_t err_size);
