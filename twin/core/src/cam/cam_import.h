// The import's way to files: every file that an import names (from the assistant, a CAM job or
// the command line) is opened here, so that only regular files inside the allowed folders are
// read.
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

void cam_shape_init(cam_shape_t *s);
void cam_shape_free(cam_shape_t *s);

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
