// Shape library: numbered versions of named outlines and meshes in the program store. A version
// is written to a private temporary and published with link(), which fails rather than
// replaces, under a lock on the shape's folder; so concurrent saves, in threads or processes,
// each get a number of their own and none is lost or overwritten.
#include "cam/cam_store.h"
#include "cam/cam_import.h"
#include "cam/cam_mesh.h"
#include "foundation/cam_math.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "prog/progstore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// ST_MAX_VERSION caps both the version scan and any number parsed from a reference; ST_TRIES is
// how many version numbers one save tries before giving up; ST_PATH sizes the path buffers.
enum { ST_MAX_VERSION = 1000000, ST_TRIES = 8, ST_PATH = 1100 };

// Both %s take the shape's name, giving a sample import request that the mesh errors quote.
static const char st_mesh_example[] = "{\"name\": \"%s\", \"file\": \"C:/models/%s.stl\", \"top\": 0}";

// The shapes folder under the program store; it is created on every call, and false means the root
// was unknown, the path did not fit in buf, or the folder could not be made.
bool cam_store_root(char *buf, size_t size)
{
    char root[ST_PATH];
    if (!progstore_root(root, sizeof root)) return false;
    return snprintf(buf, size, "%s/_shapes", root) < (int)size && plat_mkdir(buf);
}

// The shape's folder; made only when `create` (a lookup leaves nothing behind).
static bool st_folder(const char *name, char *dir, size_t size, bool create)
{
    // Root is cut to 880 characters and the leaf to 190 when joined, so the result fits an ST_PATH
    // buffer.
    char root[900], leaf[200];
    if (!cam_store_root(root, sizeof root)) return false;
    progstore_folder_name(name, leaf, sizeof leaf);
    snprintf(dir, size, "%.880s/%.190s", root, leaf);
    return !create || plat_mkdir(dir);
}

static void st_file(char *buf, size_t size, const char *dir, int version, const char *ext)
{
    // %04d pads to four digits but widens past them: version 12 gives v0012.json, version 12345
    // gives v12345.json.
    snprintf(buf, size, "%s/v%04d.%s", dir, version, ext);
}

// Counts versions by probing v0001.json, v0002.json and so on until one is unreadable, so the
// first gap ends the count and a folder without v0001.json reads as 0.
static int st_last_in(const char *dir)
{
    char path[ST_PATH + 16];
    int n = 0;
    while (n < ST_MAX_VERSION) {
        st_file(path, sizeof path, dir, n + 1, "json");
        if (access(path, R_OK) != 0) break;
        n++;
    }
    return n;
}

// Splits "gear@3" or "gear v3" into name "gear" and version 3; "gear 3" has no marker, so the name
// stays "gear 3" with version 0, meaning the newest.
void cam_store_ref(const char *ref, char *name, size_t size, int *version)
{
    size_t len = strlen(ref), cut = len;
    *version = 0;
    size_t d = len;
    while (d > 0 && ref[d - 1] >= '0' && ref[d - 1] <= '9') d--;
    bool at = d < len && d >= 1 && ref[d - 1] == '@';
    bool v = d < len && d >= 2 && (ref[d - 1] == 'v' || ref[d - 1] == 'V') && ref[d - 2] == ' ';
    if (at || v) {
        long n = 0;
        // Clamping each step keeps long digit runs from overflowing: "x@99999999" gives 1000000.
        for (size_t i = d; i < len; i++) n = std::min<long>(n * 10 + (ref[i] - '0'), ST_MAX_VERSION);
        *version = (int)n;
        cut = d - (at ? 1 : 2);
    }
    while (cut > 0 && ref[cut - 1] == ' ') cut--;
    // The name is truncated to fit and nothing is written when size is 0.
    if (size) snprintf(name, size, "%.*s", (int)std::min<size_t>(cut, size - 1), ref);
}

int cam_store_last(const char *name)
{
    char dir[ST_PATH];
    // A lookup without a folder reports 0 versions and makes no folder.
    return st_folder(name, dir, sizeof dir, false) ? st_last_in(dir) : 0;
}

static void st_num(jb_buf *b, int decimals, double x)
{
    char t[48];
    cam_fmt(t, sizeof t, decimals, x);
    jb_puts(b, t);
}

void cam_store_paths_json(jb_buf *b, const cam_shape_t *shape)
{
    // The shape's fill flag picks the fill rule: set means nonzero, clear means even-odd.
    jb_puts(b, shape->fill ? "{\"fill\":\"nonzero\",\"paths\":[" : "{\"fill\":\"evenodd\",\"paths\":[");
    for (int i = 0; i < shape->paths.n; i++) {
        const cam_path_t *p = &shape->paths.p[i];
        jb_puts(b, i ? ",{\"closed\":" : "{\"closed\":");
        jb_puts(b, p->closed ? "true,\"v\":[" : "false,\"v\":[");
        for (int k = 0; k < p->n; k++) {
            jb_puts(b, k ? ",[" : "[");
            // X and y are written with 6 decimals, z with 9.
            st_num(b, 6, p->v[k][0]);
            jb_puts(b, ",");
            st_num(b, 6, p->v[k][1]);
            jb_puts(b, ",");
            st_num(b, 9, p->v[k][2]);
            jb_puts(b, "]");
        }
        jb_puts(b, "]}");
    }
    jb_puts(b, "]}");
}

bool cam_store_paths_parse(json_node *node, cam_shape_t *shape, char *err, size_t errn)
{
    // The shape is initialised first, so a failed parse still leaves something the caller can
    // free.
    cam_shape_init(shape);
    // Any fill other than exactly "nonzero" reads back as even-odd.
    shape->fill = !strcmp(json_str(json_get(node, "fill")), "nonzero");
    json_node *paths = json_get(node, "paths");
    if (!paths || paths->kind != JSON_ARRAY) {
        snprintf(err, errn, "the shape's file has no paths");
        return false;
    }
    for (size_t i = 0; i < paths->count; i++) {
        json_node *p = json_at(paths, i), *v = json_get(p, "v"), *closed = json_get(p, "closed");
        cam_path_t *path = cam_paths_add(&shape->paths);
        if (!path) goto oom;
        cam_path_init(path);
        // A missing or non-boolean "closed" reads as an open path.
        path->closed = closed && closed->kind == JSON_BOOL && closed->flag;
        for (size_t k = 0; v && v->kind == JSON_ARRAY && k < v->count; k++) {
            json_node *xyz = json_at(v, k);
            // Missing or non-numeric coordinates fall back to 0 rather than failing the parse.
            if (!cam_path_add(path, json_num(json_at(xyz, 0), 0), json_num(json_at(xyz, 1), 0), json_num(json_at(xyz, 2), 0)))
                goto oom;
        }
    }
    return true;
oom:
    // On allocation failure everything parsed so far is freed, so the caller never gets a
    // half-built shape.
    cam_shape_free(shape);
    snprintf(err, errn, "out of memory");
    return false;
}

// A 64-bit xor-then-multiply hash over the bytes, written as 16 hex digits; it only serves to tell
// whether a save repeats the newest version.
static void st_hash(const void *bytes, size_t len, char out[17])
{
    uint64_t h = 0x14650fb0739d0383ull;
    for (size_t i = 0; i < len; i++) h = (h ^ ((const uint8_t *)bytes)[i]) * 0x100000001b3ull;
    snprintf(out, 17, "%016llx", (unsigned long long)h);
}

// Null when the version's JSON record is missing or unreadable; the load error text is discarded.
static json_node *st_record(const char *dir, int version)
{
    char path[ST_PATH + 16], err[200];
    st_file(path, sizeof path, dir, version, "json");
    return json_load(path, err, sizeof err);
}

// True when the newest record holds this content; its number in *newest either way.
static bool st_same(const char *dir, const char *hash, int *newest)
{
    *newest = st_last_in(dir);
    // An empty folder has nothing to match, and *newest stays 0, so the next version will be 1.
    if (*newest < 1) return false;
    json_node *rec = st_record(dir, *newest);
    bool same = rec && !strcmp(json_str(json_get(rec, "hash")), hash);
    json_free(rec);
    return same;
}

// The bytes into a new private temporary beside `final`; its name in tmp.
static bool st_temp(const char *final, const void *bytes, size_t len, char *tmp, size_t tmpn)
{
    const char *base = strrchr(final, '/');
    // For ".../v0003.json" the temporary is ".../.v0003.json.tmpXXXXXX": dot-prefixed and in the
    // same folder, so link() and rename() can place it under the final name.
    snprintf(tmp, tmpn, "%.*s/.%s.tmpXXXXXX", (int)(base - final), final, base + 1);
    int fd = mkstemp(tmp);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t at = 0; ok && at < len;) {
        ssize_t w = write(fd, (const char *)bytes + at, len - at);
        // A write cut short by a signal is retried; a short write just continues from where it
        // stopped.
        if (w < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure so the loop cannot spin.
        ok = w > 0;
        at += ok ? (size_t)w : 0;
    }
    // The data is synced before the file can be published, so a published name never points to
    // unwritten bytes.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok) unlink(tmp);
    return ok;
}

// What one publish attempt ended in: the name was ours, another save had it already, or an I/O
// error.
enum { ST_PUBLISHED, ST_TAKEN, ST_FAILED };

// Publishes the bytes as `final` unless that name exists already.
static int st_publish(const char *final, const void *bytes, size_t len)
{
    char tmp[ST_PATH + 64];
    if (!st_temp(final, bytes, len, tmp, sizeof tmp)) return ST_FAILED;
    // link() creates final only if the name is absent; EEXIST means another save holds this
    // number, so the caller moves on to the next one.
    int r = link(tmp, final) == 0 ? ST_PUBLISHED : errno == EEXIST ? ST_TAKEN : ST_FAILED;
    // The temporary name goes either way; after a successful link the data lives on under final.
    unlink(tmp);
    return r;
}

// An STL whose record never arrived (a save that died between the two) is no version: it is
// replaced, which no record's file ever is.
static int st_publish_stl(const char *dir, int version, const void *bytes, size_t len)
{
    char final[ST_PATH + 16], record[ST_PATH + 16], tmp[ST_PATH + 64];
    st_file(final, sizeof final, dir, version, "stl");
    int r = st_publish(final, bytes, len);
    st_file(record, sizeof record, dir, version, "json");
    // An STL name that is taken while its record exists belongs to a real version and is left as
    // it is.
    if (r != ST_TAKEN || plat_file_exists(record)) return r;
    if (!st_temp(final, bytes, len, tmp, sizeof tmp)) return ST_FAILED;
    // rename() overwrites the orphan STL with this save's bytes.
    if (rename(tmp, final) == 0) return ST_PUBLISHED;
    unlink(tmp);
    return ST_FAILED;
}

// One save's inputs: shape is set for an outline, stl and stl_len for a mesh, and hash is filled
// in before committing.
struct st_save_t {
    const char *name, *author, *summary;
    json_node *spec;
    char hash[17];
    const char *shape;   // the outline's paths JSON; null for a mesh
    const uint8_t *stl;
    size_t stl_len;
    int triangles;
};

static void st_time(char *buf, size_t size)
{
    time_t now = time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    // UTC in a fixed-width ISO form, so times sort correctly as plain strings in the listing.
    strftime(buf, size, "%Y-%m-%dT%H:%M:%SZ", &t);
}

static void st_record_text(jb_buf *b, const st_save_t *s, int version)
{
    char when[40];
    st_time(when, sizeof when);
    jb_puts(b, "{\"name\":");
    jb_str(b, s->name);
    jb_putf(b, ",\"version\":%d,\"time\":", version);
    jb_str(b, when);
    jb_puts(b, ",\"author\":");
    jb_str(b, s->author && *s->author ? s->author : "user");
    jb_putf(b, ",\"hash\":\"%s\",\"shape\":", s->hash);
    // The paths JSON and summary are inserted verbatim, so both must already be valid JSON; only
    // strings pass through jb_str.
    if (s->shape) jb_puts(b, s->shape);
    else jb_putf(b, "{\"kind\":\"mesh\",\"file\":\"v%04d.stl\",\"triangles\":%d}", version, s->triangles);
    if (s->spec) {
        jb_puts(b, ",\"source\":");
        jb_json(b, s->spec);
    }
    if (s->summary && *s->summary) {
        jb_puts(b, ",\"summary\":");
        jb_puts(b, s->summary);
    }
    jb_puts(b, "}\n");
}

// Holds the shape folder's lock for one save; the fd, or -1 when no lock could be had (link()
// still keeps versions apart then, with fewer tries to spare).
static int st_lock(const char *dir)
{
    char path[ST_PATH + 16];
    snprintf(path, sizeof path, "%s/.lock", dir);
    // O_NOFOLLOW refuses a lock file that is a symlink; the lock lasts until the fd is closed.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int st_commit_locked(const char *dir, const st_save_t *s, bool *same, char *path, size_t pathn, char *err,
                            size_t errn)
{
    char final[ST_PATH + 16] = "";
    // Each try rereads the newest version, so after losing a number to another save the next try
    // takes the number after the winner's.
    for (int attempt = 0; attempt < ST_TRIES; attempt++) {
        int newest;
        // Saving the same content as the newest version adds nothing: that version is reported
        // back with *same set.
        if (st_same(dir, s->hash, &newest)) {
            *same = true;
            if (path && pathn) st_file(path, pathn, dir, newest, "json");
            return newest;
        }
        int version = newest + 1, r = ST_PUBLISHED;
        // For a mesh the STL goes out first and the record last, because only the record's
        // appearance makes a version count in st_last_in.
        if (s->stl) {
            r = st_publish_stl(dir, version, s->stl, s->stl_len);
            st_file(final, sizeof final, dir, version, "stl");
        }
        if (r == ST_PUBLISHED) {
            jb_buf rec = {};
            st_record_text(&rec, s, version);
            st_file(final, sizeof final, dir, version, "json");
            r = rec.text ? st_publish(final, rec.text, rec.len) : ST_FAILED;
            jb_free(&rec);
        }
        // An I/O failure stops at once; only ST_TAKEN goes round again.
        if (r == ST_FAILED) break;
        if (r == ST_PUBLISHED) {
            if (path && pathn) snprintf(path, pathn, "%s", final);
            return version;
        }
    }
    // Names the last file tried, or an empty name when no try got as far as a file.
    snprintf(err, errn, "could not write %.900s", final);
    return -1;
}

static int st_commit(const char *dir, const st_save_t *s, bool *same, char *path, size_t pathn, char *err, size_t errn)
{
    // The save goes ahead even without the lock, since publishing via link() still keeps the
    // numbers apart.
    int lock = st_lock(dir);
    int r = st_commit_locked(dir, s, same, path, pathn, err, errn);
    if (lock >= 0) close(lock);
    return r;
}

static bool st_begin(const char *name, char *dir, size_t size, bool *same, char *path, size_t pathn, char *err,
                     size_t errn)
{
    *same = false;
    // Outputs are reset before anything can fail, so callers see same false and an empty path on
    // every error.
    if (path && pathn) path[0] = 0;
    if (st_folder(name, dir, size, true)) return true;
    snprintf(err, errn, "no folder for the shapes (the programs' working folder: %s)", "--workdir");
    return false;
}

int cam_store_save(const char *name, const cam_shape_t *shape, json_node *spec, const char *summary,
                   const char *author, bool *same, char *path, size_t pathn, char *err, size_t errn)
{
    char dir[ST_PATH];
    if (!st_begin(name, dir, sizeof dir, same, path, pathn, err, errn)) return -1;
    jb_buf paths = {};
    cam_store_paths_json(&paths, shape);
    if (!paths.text) {
        snprintf(err, errn, "out of memory");
        return -1;
    }
    st_save_t s = {name, author, summary, spec, "", paths.text, nullptr, 0, 0};
    // The hash covers the serialised paths, so saving an identical outline again finds the newest
    // version instead of making a new one.
    st_hash(paths.text, paths.len, s.hash);
    int r = st_commit(dir, &s, same, path, pathn, err, errn);
    jb_free(&paths);
    return r;
}

int cam_store_save_mesh(const char *name, const cam_mesh_t *mesh, json_node *spec, const char *summary,
                        const char *author, bool *same, char *path, size_t pathn, char *err, size_t errn)
{
    *same = false;
    if (path && pathn) path[0] = 0;
    size_t len = 0;
    uint8_t *stl = cam_mesh_stl(mesh, &len);
    if (!stl) {
        snprintf(err, errn, "out of memory");
        return -1;
    }
    char dir[ST_PATH];
    int r = -1;
    if (st_begin(name, dir, sizeof dir, same, path, pathn, err, errn)) {
        st_save_t s = {name, author, summary, spec, "", nullptr, stl, len, mesh->nt};
        // The first 80 bytes are the binary STL header; hashing past them makes the match rest on
        // the triangle data alone.
        st_hash(stl + 80, len - 80, s.hash);
        r = st_commit(dir, &s, same, path, pathn, err, errn);
    }
    // The STL buffer is freed on both the success and the failure path.
    free(stl);
    return r;
}

static bool st_is_mesh(json_node *rec) { return !strcmp(json_str(json_path(rec, "shape.kind")), "mesh"); }

int cam_store_load(const char *name, int version, cam_shape_t *shape, char *err, size_t errn)
{
    cam_shape_init(shape);
    char dir[ST_PATH];
    if (!st_folder(name, dir, sizeof dir, false)) {
        snprintf(err, errn, "no folder for the shapes");
        return 0;
    }
    // A version of 0 or below asks for the newest; the return is the version loaded, or 0 with err
    // set.
    int last = st_last_in(dir), n = version > 0 ? version : last;
    if (!last) {
        snprintf(err, errn, "no shape '%s' (geometry_import makes one: {\"name\": \"%s\", \"svg_path\": \"M ... Z\"})", name,
                 name);
        return 0;
    }
    if (n > last) {
        snprintf(err, errn, "shape '%s' has versions 1 to %d, not %d", name, last, n);
        return 0;
    }
    json_node *rec = st_record(dir, n);
    int r = 0;
    if (!rec) snprintf(err, errn, "shape '%s' version %d cannot be read", name, n);
    else if (st_is_mesh(rec))
        snprintf(err, errn,
                 "shape '%s' is a mesh (3D): rough3d and finish3d take it, e.g. {\"op\": \"finish3d\", \"geometry\": \"%s\", "
                 "\"scallop\": 0.01}",
                 name, name);
    else if (cam_store_paths_parse(json_get(rec, "shape"), shape, err, errn)) r = n;
    json_free(rec);
    return r;
}

bool cam_store_is_mesh(const char *name, int version)
{
    char dir[ST_PATH];
    if (!st_folder(name, dir, sizeof dir, false)) return false;
    // A missing folder, an unreadable record or an outline all answer false.
    json_node *rec = st_record(dir, version > 0 ? version : st_last_in(dir));
    bool mesh = rec && st_is_mesh(rec);
    json_free(rec);
    return mesh;
}

static int st_mesh_of(const char *name, const char *dir, int n, json_node *rec, cam_mesh_t *mesh, char *err, size_t errn)
{
    char again[600], own[16];
    snprintf(again, sizeof again, st_mesh_example, name, name);
    if (!st_is_mesh(rec)) {
        snprintf(err, errn,
                 "shape '%s' is an outline (2D), not a mesh: pocket, contour, engrave or vcarve it, e.g. {\"op\": \"pocket\", "
                 "\"geometry\": \"%s\", \"depth\": 2} - or geometry_import a mesh (.stl, .obj, .3mf, .glb) for 3D",
                 name, name);
        return 0;
    }
    const char *file = json_str(json_path(rec, "shape.file"));
    snprintf(own, sizeof own, "v%04d.stl", n);
    // A record may only name its own v%04d.stl, so it cannot lead the load to another version's
    // file.
    if (strcmp(file, own)) {
        snprintf(err, errn, "shape '%s' version %d names a file other than its own (%.60s) - import it again, e.g. %s", name, n,
                 file, again);
        return 0;
    }
    char path[ST_PATH + 16], why[400];
    st_file(path, sizeof path, dir, n, "stl");
    if (cam_mesh_load(path, mesh, why, sizeof why, 1)) return n;
    snprintf(err, errn, "shape '%s' version %d: %.300s - import it again, e.g. %s", name, n, why, again);
    return 0;
}

int cam_store_load_mesh(const char *name, int version, cam_mesh_t *mesh, char *err, size_t errn)
{
    cam_mesh_init(mesh);
    char dir[ST_PATH], again[600];
    bool folder = st_folder(name, dir, sizeof dir, false);
    int last = folder ? st_last_in(dir) : 0, n = version > 0 ? version : last;
    // The record is read only for numbers in 1..last; otherwise the error below picks the reason,
    // so with versions 1 to 3, asking for 5 suggests "name@3".
    json_node *rec = folder && n >= 1 && n <= last ? st_record(dir, n) : nullptr;
    if (rec) {
        int r = st_mesh_of(name, dir, n, rec, mesh, err, errn);
        json_free(rec);
        return r;
    }
    snprintf(again, sizeof again, st_mesh_example, name, name);
    if (!last)
        snprintf(err, errn, "no shape '%s' (geometry_import makes one from a mesh: %s)", name, again);
    else if (n > last)
        snprintf(err, errn, "shape '%s' has versions 1 to %d, not %d - e.g. \"geometry\": \"%s@%d\"", name, last, n, name, last);
    else
        snprintf(err, errn, "shape '%s' version %d cannot be read (its JSON) - import it again, e.g. %s", name, n, again);
    return 0;
}

struct st_entry_t {
    std::string name, time, author;
    int versions;
    double w, h;
    bool mesh;
};

struct st_listing_t {
    const char *root;
    std::vector<st_entry_t> entries;
};

static void st_list_one(const char *leaf, void *user)
{
    st_listing_t *l = (st_listing_t *)user;
    char dir[ST_PATH];
    snprintf(dir, sizeof dir, "%.880s/%.190s", l->root, leaf);
    int last = st_last_in(dir);
    // Folders without a readable v0001.json are not shapes and are skipped.
    if (!last) return;
    // If the newest record cannot be read, the entry keeps the folder name with no time, author or
    // size.
    st_entry_t e = {leaf, "", "", last, 0, 0, false};
    if (json_node *rec = st_record(dir, last)) {
        // Fields are cut to bounded lengths; the record's name wins, and the folder leaf is the
        // fallback.
        e.name = std::string(json_str(json_get(rec, "name"), leaf)).substr(0, 199);
        e.time = std::string(json_str(json_get(rec, "time"))).substr(0, 47);
        e.author = std::string(json_str(json_get(rec, "author"))).substr(0, 63);
        json_node *size = json_path(rec, "summary.size_mm");
        // Size comes from the record's summary.size_mm and is 0 by 0 when absent.
        e.w = json_num(json_at(size, 0), 0), e.h = json_num(json_at(size, 1), 0);
        e.mesh = st_is_mesh(rec);
        json_free(rec);
    }
    l->entries.push_back(e);
}

int cam_store_list(jb_buf *b)
{
    char root[900];
    st_listing_t l = {root, {}};
    // When the root is unavailable, the listing is an empty array and the count is 0.
    if (cam_store_root(root, sizeof root)) plat_list_subdirs(root, st_list_one, &l);
    std::sort(l.entries.begin(), l.entries.end(), [](const st_entry_t &a, const st_entry_t &c) {
        // Newest first by the ISO time string, then by name; entries without a time sort after all
        // timed ones.
        return a.time != c.time ? a.time > c.time : a.name < c.name;
    });
    jb_puts(b, "[");
    for (size_t i = 0; i < l.entries.size(); i++) {
        const st_entry_t &e = l.entries[i];
        jb_puts(b, i ? ",{\"name\":" : "{\"name\":");
        jb_str(b, e.name.c_str());
        jb_putf(b, ",\"versions\":%d,\"time\":", e.versions);
        jb_str(b, e.time.c_str());
        jb_puts(b, ",\"author\":");
        jb_str(b, e.author.c_str());
        jb_puts(b, ",\"size_mm\":[");
        st_num(b, 2, e.w);
        jb_puts(b, ",");
        st_num(b, 2, e.h);
        jb_puts(b, e.mesh ? "],\"kind\":\"mesh\"}" : "]}");
    }
    jb_puts(b, "]");
    return (int)l.entries.size();
}
