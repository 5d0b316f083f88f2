// Analysis pictures of workpieces, toolpaths, deviations and runs as PNG files in Base64 text.
#pragma once

#include <cstddef>
#include <cstdint>

struct jb_buf;
struct json_node;

struct aimg_opts_t {
    const char *kind;    // "workpiece" ... ; null or "": "workpiece"
    const char *view;    // "iso", "top", "front", "right"
    const char *color;
    int32_t width, height, top;
    double tol;
    bool path;
};

// Draws a picture of a (and b, or null) into png as Base64 text, its key numbers into json and
// one paragraph into words; 1 on success, 0 with the reason in err.
int aimg_draw(const char *label, json_node *a, json_node *b, const aimg_opts_t *opts, jb_buf *png, jb_buf *json,
              char *words, size_t words_size, char *err, size_t err_size);
