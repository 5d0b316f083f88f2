// Import dispatcher, so far its file opening: files named in an import are resolved (symbolic
// links followed), must be regular files (a FIFO would hang the read) and, when the caller set
// a list of allowed folders, must lie inside one of them.
#include "cam/cam_import.h"
#include "foundation/plat.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include <sys/stat.h>

void cam_shape_init(cam_shape_t *s)
{
    memset(s, 0, sizeof *s);
    cam_paths_init(&s->paths);
}

void cam_shape_free(cam_shape_t *s)
{
    cam_paths_free(&s->paths);
    cam_shape_init(s);
}

static std::mutex ci_roots_lock;
static std::vector<std::string> ci_roots;   // resolved, without a trailing '/'

static bool ci_resolve(const char *path, std::string *out)
{
    char *r = path && *path ? realpath(path, nullptr) : nullptr;
    if (!r) return false;
    *out = r;
    free(r);
    return true;
}

static bool ci_under(const std::string &path, const std::string &root)
{
    if (root == "/") return path[0] == '/';
    return path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

void cam_import_roots(const char *const *roots, int n)
{
    std::vector<std::string> list;
    for (int i = 0; roots && i < n; i++) {
        std::string r;
        if (ci_resolve(roots[i], &r)) list.push_back(r);
    }
    std::lock_guard<std::mutex> hold(ci_roots_lock);
    ci_roots.swap(list);
    if (n > 0 && ci_roots.empty()) ci_roots.push_back("");   // a list of none: nothing is allowed
}

static bool ci_allowed(const std::string &resolved)
{
    std::lock_guard<std::mutex> hold(ci_roots_lock);
    if (ci_roots.empty()) return true;
    for (const std::string &r : ci_roots)
        if (!r.empty() && ci_under(resolved, r)) return true;
    return false;
}

bool cam_path_inside(const char *path, const char *dir)
{
    std::string p, d;
    return ci_resolve(path, &p) && ci_resolve(dir, &d) && ci_under(p, d);
}

static FILE *ci_fail(int *why, int code, char *err, size_t errn, const char *fmt,
                     const char *path)
{
    *why = code;
    snprintf(err, errn, fmt, path);
    return nullptr;
}

FILE *cam_file_open(const char *path, long long limit, long long *size, int *why, char *err,
                    size_t errn)
{
    *size = 0;
    std::string resolved;
    if (!ci_resolve(path, &resolved))
        return ci_fail(why, CAM_FILE_CANNOT_OPEN, err, errn, "file: cannot open %.300s", path ? path : "");
    if (!ci_allowed(resolved))
        return ci_fail(why, CAM_FILE_OUTSIDE, err, errn,
                       "file: %.300s is outside the folders this import may read", path);
    int code = 0;
    // The resolved name is opened, so a link swapped in after the check is not followed.
    FILE *f = plat_fopen_regular(resolved.c_str(), true, &code);
    if (!f) return ci_fail(why, CAM_FILE_CANNOT_OPEN, err, errn, "file: cannot open %.300s", path);
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        fclose(f);
        return ci_fail(why, CAM_FILE_CANNOT_OPEN, err, errn, "file: cannot open %.300s", path);
    }
    if ((long long)st.st_size > limit) {
        fclose(f);
        return ci_fail(why, CAM_FILE_TOO_LARGE, err, errn, "file: %.300s is too large", path);
    }
    *size = (long long)st.st_size;
    *why = 0;
    return f;
}
