// The import's way to files: every file that an import names (from the assistant, a CAM job or
// the command line) is opened here, so that only regular files inside the allowed folders are
// read.
#pragma once

#include <cstddef>
#include <cstdio>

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
