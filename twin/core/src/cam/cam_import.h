// The import specification: one JSON object naming one source (SVG path data, an SVG document,
// a DXF drawing, a file, a formula curve, basic shapes, a text or a point list) and how to place
// it, read into a shape record in millimetres, Y up. Also the import's way to files: every file
// that an import names (from the assistant, a CAM job or the command line) is opened here, so
// that only regular files inside the allowed folders are read.
#pragma once

#include <cstddef>
#include <cstdio>

#include "cam/cam_path.h"

// An imported two-dimensional shape in millimetres; only cam_shape_init and cam_shape_free set
// up and release it.
struct cam_shape_t {
    cam_paths_t paths;
    int fill;          // 0 even-odd, 1 non-zero
    char source[16];   // the source key that made it; empty when not imported
    char notes[600];   // the readers' remarks, "; " between them
};

void cam_shape_init(cam_shape_t *shape);
void cam_shape_free(cam_shape_t *shape);

struct json_node;

// The one source key of the specification: "" when none is present, null when several are.
const char *cam_import_source(json_node *spec);
// The help text of the import specification, for assistants and tools that describe it.
const char *cam_import_doc(void);
// Reads and places the specification's source into shape (initialised here). On failure false
// with one sentence in err and the shape empty; notes may hold text on success.
bool cam_import(json_node *spec, cam_shape_t *shape, char *err, size_t errn);

// Shared with the basic shapes' reader. Appends a note, "; " between notes, cut to what fits.
void cam_shape_note(cam_shape_t *shape, const char *note);
// The example specification written into the messages about `source` (null: "svg_path").
const char *cam_import_example(const char *source);
// The number rule: a finite JSON number, or a formula string with a finite value at t = 0.
bool cam_import_num_node(json_node *n, double *out);
// obj[key] by the number rule; def when absent; "%s: a number, e.g. %s: 10" when it fails.
bool cam_import_num(json_node *obj, const char *key, double def, double *out, char *err, size_t errn);
// An array whose first two elements are finite JSON numbers.
bool cam_import_pair(json_node *n, double out[2]);

// Why cam_file_open gave no file; the caller words the first two in its own terms.
enum { CAM_FILE_CANNOT_OPEN = 1, CAM_FILE_TOO_LARGE, CAM_FILE_OUTSIDE };

// Sets the folders an import may read from (copied; n 0 or null clears the list, and then any
// folder may be read). Folders that do not exist are left out. Applies to every thread.
void cam_import_roots(const char *const *roots, int n);
// Opens a file for binary reading: a regular file only (a pipe would hang the import), its
// symbolic links resolved, and inside the allowed folders when a list is set. *size gets its
// size; a file above `limit` bytes is refused. Null with *why and a sentence in err otherwise
// ("file: %.300s is outside the folders this import may read" for CAM_FILE_OUTSIDE).
FILE *cam_file_open(const char *path, long long limit, long long *size, int *why, char *err,
                    size_t errn);
// True when `path`, with its links resolved, lies within the folder `dir` (itself resolved).
bool cam_path_inside(const char *path, const char *dir);
