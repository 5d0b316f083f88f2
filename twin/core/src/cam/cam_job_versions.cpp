// CAM job versions: every generated program's job is kept beside it in the program store as
// "job-v%04d.json", one line of compact JSON each, numbered 1, 2, 3 ... without gaps. A save adds
// a version only when the job changed; it writes the line under a private temporary name and
// claims the version's name with a link, so two writers never share a number and no half-written
// file ever counts as a version. Readers make no folder. An example program without versions
// answers with the example's own job.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cam/cam_job.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "prog/progstore.h"
#include "ui/example.h"

// Readers find the newest version by probing numbers upward until a file is missing, so loading,
// listing and saving all rely on no number being skipped. A save serialises the job once and
// compares that text with the newest stored line. When the two differ, it builds a new line and
// races for the next number, counting again whenever another writer got there first. The set-up
// variant stores each set-up's program version and store hash beside the job, and that list also
// decides whether anything changed. Numbers stop at 9999, so every name keeps four digits.
static const int JV_MOST = 9999;
// At most this many set-ups, each listed with its program, go into one saved version.
static const int JV_SETUPS = 8;
// The number of attempts a save makes when other writers keep claiming the next number first; each
// attempt counts the versions again.
static const int JV_TRIES = 8;
// Room for a full version path; jv_path fails rather than truncate one.
enum { JV_PATH = 1200 };

// The version's path in the program's folder; the folder is made only when `make`.
static bool jv_path(const char *name, int v, bool make, char path[JV_PATH])
{
    // Fails for an empty name, an unknown store root, a folder or file path that would not fit, or
    // a folder that cannot be made; version 3 gives "job-v0003.json".
    if (!name || !*name) return false;
    char root[1100], folder[200], dir[JV_PATH];
    if (!progstore_root(root, sizeof root)) return false;
    progstore_folder_name(name, folder, sizeof folder);
    if (snprintf(dir, sizeof dir, "%s/%s", root, folder) >= (int)sizeof dir) return false;
    if (make && !plat_mkdir(dir)) return false;
    return snprintf(path, JV_PATH, "%s/job-v%04d.json", dir, v) < JV_PATH;
}

// Checks 1, 2, 3 ... for a file and stops at the first missing one, so files 1 to 4 give 4, while
// a missing 3 hides a 4. Any path failure, an empty name included, answers 0; with all 9999
// present it answers JV_MOST.
int cam_job_last(const char *name)
{
    char path[JV_PATH];
    for (int k = 1; k <= JV_MOST; k++)
        if (!jv_path(name, k, false, path) || !plat_file_exists(path)) return k - 1;
    return JV_MOST;
}

// A separate copy of a node: written compactly and read again.
static json_node *jv_copy(const json_node *n)
{
    // Serialising and parsing again gives a tree that no longer belongs to the loaded file, so the
    // caller can free the file and keep the job; a failure at either step answers null.
    jb_buf b = {};
    jb_json(&b, n);
    json_node *copy = b.text ? json_parse(b.text, nullptr, 0) : nullptr;
    jb_free(&b);
    return copy;
}

// When loading fails, the loader's own reason goes into err; when the file loads but holds no
// "job" object, the message says so. The metadata come from the whole line and the job from its
// "job" member; the caller owns the returned copy.
static json_node *jv_read(const char *path, cam_job_meta_t *meta, char *err, size_t errn)
{
    char why[300] = "";
    json_node *file = json_load(path, why, sizeof why);
    json_node *job = json_get(file, "job");
    if (!job || job->kind != JSON_OBJECT) {
        snprintf(err, errn, "%s: %s", path, file ? "no job in it" : why);
        json_free(file);
        return nullptr;
    }
    if (meta) meta_of(file, meta);
    json_node *copy = jv_copy(job);
    json_free(file);
    if (!copy) snprintf(err, errn, "cam_job: out of memory");
    return copy;
}

// The example whose job names this program, read through one of the two asset readers.
static json_node *jv_example_from(const char *name, char *(*asset)(const char *, size_t *))
{
    // An id that is empty or holds a slash, a backslash or ".." is skipped, so the built path
    // stays under /twin/examples. The first job object whose string "name" equals `name` wins;
    // every other parsed job is freed, and the caller owns the one returned.
    char *text = asset("/twin/examples/index.json", nullptr);
    json_node *index = text ? json_parse(text, nullptr, 0) : nullptr;
    free(text);
    json_node *list = json_get(index, "examples");
    json_node *found = nullptr;
    for (size_t i = 0; list && list->kind == JSON_ARRAY && i < list->count && !found; i++) {
        const char *id = json_str(json_get(list->items[i], "id"), "");
        if (!*id || strchr(id, '/') || strchr(id, '\\') || strstr(id, "..")) continue;
        char path[400];
        if (snprintf(path, sizeof path, "/twin/examples/%s/job.json", id) >= (int)sizeof path) continue;
        char *body = asset(path, nullptr);
        json_node *job = body ? json_parse(body, nullptr, 0) : nullptr;
        free(body);
        json_node *own = json_get(job, "name");
        if (job && job->kind == JSON_OBJECT && own && own->kind == JSON_STRING && !strcmp(own->text, name)) found = job;
        else json_free(job);
    }
    json_free(index);
    return found;
}

static json_node *jv_example(const char *name, cam_job_meta_t *meta)
{
    if (!name || !*name) return nullptr;
    // The shipped reader is asked only when the first reader finds no matching example.
    json_node *job = jv_example_from(name, example_asset);
    if (!job) job = jv_example_from(name, example_asset_shipped);
    // The metadata are reset before the author and note are set, so no other field carries over.
    if (job && meta) {
        *meta = cam_job_meta_t{};
        snprintf(meta->author, sizeof meta->author, "example");
        snprintf(meta->note, sizeof meta->note, "the example's own job (twin/examples)");
    }
    return job;
}

json_node *cam_job_load(const char *name, int version, cam_job_meta_t *meta, char *err, size_t errn)
{
    // The metadata start empty, so every failed load leaves them blank.
    if (meta) *meta = cam_job_meta_t{};
    const char *shown = name ? name : "";
    char path[JV_PATH];
    // An asked-for version must exist exactly; asking for 7 when 5 exist reports "(its last: 5)".
    if (version >= 1) {
        if (version > JV_MOST || !jv_path(name, version, false, path) || !plat_file_exists(path)) {
            snprintf(err, errn, "no job version %d for the program '%.200s' (its last: %d)", version, shown,
                     cam_job_last(name));
            return nullptr;
        }
        return jv_read(path, meta, err, errn);
    }
    // A version of 0 or below asks for the newest.
    int last = cam_job_last(name);
    // With no saved version, an example program answers with its example's job and any other
    // program with an error.
    if (last == 0) {
        if (json_node *job = jv_example(name, meta)) return job;
        snprintf(err, errn, "no job for the program '%.200s' (program_generate saves one with each program)", shown);
        return nullptr;
    }
    if (!jv_path(name, last, false, path)) {
        snprintf(err, errn, "no job for the program '%.200s' (program_generate saves one with each program)", shown);
        return nullptr;
    }
    return jv_read(path, meta, err, errn);
}

// Whether version `last` holds this job text (and, for a job in set-ups, these programs).
static bool jv_same(const char *name, int last, const char *job_text, const char *programs)
{
    // Both sides are compared as compact JSON text, so the stored job is serialised again before
    // strcmp; a file that is missing, unreadable or without a "job" object counts as different.
    // With `programs`, the stored "programs" array must serialise to the same text, and a line
    // without that array also counts as different.
    char path[JV_PATH];
    if (!jv_path(name, last, false, path)) return false;
    json_node *file = json_load(path, nullptr, 0);
    json_node *job = json_get(file, "job");
    bool same = false;
    if (job && job->kind == JSON_OBJECT) {
        jb_buf b = {};
        jb_json(&b, job);
        same = b.text && !strcmp(b.text, job_text);
        jb_free(&b);
    }
    if (same && programs) {
        json_node *kept = json_get(file, "programs");
        jb_buf b = {};
        if (kept && kept->kind == JSON_ARRAY) jb_json(&b, kept);
        same = b.text && !strcmp(b.text, programs);
        jb_free(&b);
    }
    json_free(file);
    return same;
}

// The keys come in a fixed order: version, name, UTC time as ISO 8601 seconds with a Z, author
// ("operator" when none), note, program (negatives become 0), the optional programs list and the
// job. `programs` and `job_text` are copied in as they stand, so both must already be valid JSON.
static void jv_line(jb_buf *b, int v, const char *name, const char *author, const char *note, int program,
                    const char *programs, const char *job_text)
{
    char stamp[32];
    time_t now = (time_t)plat_utc();
    struct tm t;
    gmtime_r(&now, &t);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &t);
    jb_putf(b, "{\"version\":%d,\"name\":", v);
    jb_str(b, name);
    jb_puts(b, ",\"time\":");
    jb_str(b, stamp);
    jb_puts(b, ",\"author\":");
    jb_str(b, author && *author ? author : "operator");
    jb_puts(b, ",\"note\":");
    jb_str(b, note ? note : "");
    jb_putf(b, ",\"program\":%d", program < 0 ? 0 : program);
    if (programs) {
        jb_puts(b, ",\"programs\":");
        jb_puts(b, programs);
    }
    jb_puts(b, ",\"job\":");
    jb_puts(b, job_text);
    jb_puts(b, "}\n");
}

// The line under a temporary name of this writer's own, then linked to the version's name.
// 1 written, 0 the name was taken meanwhile, -1 failed.
static int jv_claim(const char *path, const jb_buf *line)
{
    // The process id and a counter shared by all threads keep each temporary name distinct between
    // writers.
    static std::atomic<unsigned> jv_serial;
    char tmp[JV_PATH + 40];
    snprintf(tmp, sizeof tmp, "%s.tmp.%d.%u", path, plat_pid(), ++jv_serial);
    FILE *f = plat_fopen_new(tmp);
    if (!f) return -1;
    bool ok = fwrite(line->text, 1, line->len, f) == line->len;
    // Write and close errors both fail the claim; fclose is checked because buffered data may only
    // fail to reach the file at close.
    ok = fclose(f) == 0 && ok;
    int got = -1;
    // If the link fails but the version's file now exists, another writer took the number and the
    // caller may retry; any other failure answers -1.
    if (ok && plat_link_new(tmp, path)) got = 1;
    else if (ok && plat_file_exists(path)) got = 0;
    // The temporary name is removed in every case, so after a success only the version's name
    // remains.
    plat_remove(tmp);
    return got;
}

// Returns the version that holds the job, or -1 with err set. `unchanged` is only ever set to true
// here; both public callers reset it first.
static int jv_save(const char *name, const json_node *job, const char *author, const char *note, int program,
                   const char *programs, bool *unchanged, char *err, size_t errn)
{
    if (!name || !*name || !job || job->kind != JSON_OBJECT) {
        snprintf(err, errn, "cam_job: a program's name and its job (program_generate's arguments, an object)");
        return -1;
    }
    // The job is serialised once; the same text feeds the unchanged test and the new line.
    jb_buf text = {};
    jb_json(&text, job);
    if (!text.text) {
        snprintf(err, errn, "cam_job: out of memory");
        return -1;
    }
    int result = -1;
    char path[JV_PATH] = "";
    for (int attempt = 0; attempt < JV_TRIES && result < 0; attempt++) {
        int last = cam_job_last(name);
        // Only the newest version is compared, so a job equal to an older version still becomes a
        // new one; a job another writer just saved counts as unchanged too.
        if (last >= 1 && jv_same(name, last, text.text, programs)) {
            if (unchanged) *unchanged = true;
            result = last;
            break;
        }
        if (last >= JV_MOST) {
            snprintf(err, errn, "cam_job: the program '%.200s' keeps %d job versions, the most there can be", name,
                     JV_MOST);
            break;
        }
        if (!jv_path(name, last + 1, true, path)) {
            snprintf(err, errn, "cam_job: no programs' folder for '%.200s'", name);
            break;
        }
        jb_buf line = {};
        jv_line(&line, last + 1, name, author, note, program, programs, text.text);
        int got = line.text ? jv_claim(path, &line) : -1;
        jb_free(&line);
        // Example: versions 1 to 3 exist and another writer links 4 first, so got is 0. The next
        // attempt counts 4 and tries 5, or answers 4 as unchanged when that job is the same.
        if (got > 0) result = last + 1;
        else if (got < 0) {
            snprintf(err, errn, "cam_job: cannot write %.300s", path);
            break;
        } else if (attempt + 1 == JV_TRIES) {
            snprintf(err, errn, "cam_job: cannot write %.300s", path);
        }
    }
    jb_free(&text);
    return result;
}

int cam_job_save(const char *name, const json_node *job, const char *author, const char *note, int program,
                 bool *unchanged, char *err, size_t errn)
{
    // A plain save has no programs list, so only the job text decides whether anything changed.
    if (unchanged) *unchanged = false;
    return jv_save(name, job, author, note, program, nullptr, unchanged, err, errn);
}

// The "hash" of a stored program version, "" when the version is 0 or not listed.
static void jv_hash(const char *name, int version, char out[40])
{
    // The store's listing for `name` is searched for an entry whose "version" equals the asked
    // one; a listing that does not parse, or no match, leaves out empty. Entries without a version
    // read as -1 and never match; when several match, the last one's hash stays, cut to 39
    // characters.
    out[0] = 0;
    if (version <= 0) return;
    jb_buf b = {};
    progstore_list(name ? name : "", &b);
    json_node *list = b.text ? json_parse(b.text, nullptr, 0) : nullptr;
    jb_free(&b);
    for (size_t i = 0; list && list->kind == JSON_ARRAY && i < list->count; i++)
        if (json_num(json_get(list->items[i], "version"), -1) == version)
            snprintf(out, 40, "%s", json_str(json_get(list->items[i], "hash"), ""));
    json_free(list);
}

int cam_job_save_setups(const char *name, const json_node *job, const char *author, const char *note,
                        const char *const *names, const int32_t *versions, int count, bool *unchanged, char *err,
                        size_t errn)
{
    if (unchanged) *unchanged = false;
    // Between 1 and JV_SETUPS set-ups, each given by a name and a version.
    if (!names || !versions || count < 1 || count > JV_SETUPS) {
        snprintf(err, errn, "cam_job: a job in setups is kept with each setup's program (1 to %d)", JV_SETUPS);
        return -1;
    }
    jb_buf b = {};
    jb_puts(&b, "[");
    // Set-ups are numbered from 1 in argument order; a null name is written as "" and a negative
    // version as 0.
    for (int i = 0; i < count; i++) {
        char hash[40];
        jv_hash(names[i], versions[i], hash);
        jb_putf(&b, "%s{\"setup\":%d,\"name\":", i ? "," : "", i + 1);
        jb_str(&b, names[i] ? names[i] : "");
        jb_putf(&b, ",\"version\":%d,\"hash\":", versions[i] < 0 ? 0 : (int)versions[i]);
        jb_str(&b, hash);
        jb_puts(&b, "}");
    }
    jb_puts(&b, "]");
    // The list is parsed and serialised again so its text has exactly the form jv_same gets from a
    // stored "programs" array. Without this, an equal list could differ in spacing or escaping,
    // and every save would add a version. A list that fails this step is reported as out of
    // memory.
    json_node *parsed = b.text ? json_parse(b.text, nullptr, 0) : nullptr;
    jb_free(&b);
    if (parsed) jb_json(&b, parsed);
    json_free(parsed);
    if (!b.text) {
        jb_free(&b);
        snprintf(err, errn, "cam_job: out of memory");
        return -1;
    }
    // The top-level program number is 0 for a job in set-ups; the list carries the programs.
    int v = jv_save(name, job, author, note, 0, b.text, unchanged, err, errn);
    jb_free(&b);
    return v;
}

// Emits one entry per version from 1 to the newest, in order, with its metadata and, when the
// stored line has one, its "programs" array; the job itself is left out.
void cam_job_list(const char *name, jb_buf *out)
{
    int last = cam_job_last(name);
    jb_puts(out, "[");
    for (int v = 1; v <= last; v++) {
        char path[JV_PATH];
        // A version file that fails to load still yields an entry, holding whatever meta_of gives
        // for no file.
        json_node *file = jv_path(name, v, false, path) ? json_load(path, nullptr, 0) : nullptr;
        cam_job_meta_t m;
        meta_of(file, &m);
        jb_putf(out, "%s{\"version\":%d,\"time\":", v > 1 ? "," : "", v);
        jb_str(out, m.time);
        jb_puts(out, ",\"author\":");
        jb_str(out, m.author);
        jb_puts(out, ",\"note\":");
        jb_str(out, m.note);
        jb_putf(out, ",\"program\":%d", (int)m.program);
        json_node *programs = json_get(file, "programs");
        if (programs && programs->kind == JSON_ARRAY) {
            jb_puts(out, ",\"programs\":");
            jb_json(out, programs);
        }
        jb_puts(out, "}");
        json_free(file);
    }
    jb_puts(out, "]");
}

// With a "setups" array, each set-up's features are listed under its number from 1; otherwise the
// top-level features are listed under 0. One counter runs across all set-ups, so shapes_of sees a
// running total rather than a count per set-up.
void cam_job_shapes(json_node *job, jb_buf *out)
{
    int count = 0;
    jb_puts(out, "[");
    json_node *setups = json_get(job, "setups");
    if (setups && setups->kind == JSON_ARRAY) {
        for (size_t k = 0; k < setups->count; k++) shapes_of(json_get(setups->items[k], "features"), (int)k + 1, &count, out);
    } else {
        shapes_of(json_get(job, "features"), 0, &count, out);
    }
    jb_puts(out, "]");
}

// Accepts ASCII digits and letters; OR-ing with 32 folds upper case onto lower case before the
// range test.
static bool jv_alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z'); }

// Strips one extension of 1 to 5 letters or digits from the last path element and keeps any
// directories. "parts/bracket.nc" gives "parts/bracket" and "x.tar.gz" gives "x.tar", while
// ".profile" (dot first in its element) and "job.backup1" (seven characters) stay whole. The
// result is cut to 199 characters plus the terminator.
void name_stem(const char *name, char out[200])
{
    const char *text = name ? name : "";
    const char *base = text;
    for (const char *p = text; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    size_t n = strlen(text);
    const char *dot = strrchr(base, '.');
    if (dot && dot != base) {
        size_t ext = strlen(dot + 1);
        bool ok = ext >= 1 && ext <= 5;
        for (const char *p = dot + 1; ok && *p; p++) ok = jv_alnum((unsigned char)*p);
        if (ok) n = (size_t)(dot - text);
    }
    if (n > 199) n = 199;
    memcpy(out, text, n);
    out[n] = 0;
}
