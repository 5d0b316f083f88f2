// Program store. A version's text is written under a temporary name and then linked to its
// final name, which fails when another writer took that number first: two writers never share
// a number and no half-written text ever counts as a version.
#include "prog/progstore.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"

// Set by progstore_set_root; an empty string means no folder was given.
static char g_root[1024];

void progstore_set_root(const char *folder) { snprintf(g_root, sizeof g_root, "%s", folder ? folder : ""); }
const char *progstore_set_root_of(void) { return g_root; }

// The work folder: --workdir, then FERROWVALE_WORKDIR, then the setting; false when none.
static bool work_folder(char *buf, size_t size)
{
    // Each source returns false when its folder does not fit buf, and the later sources are then
    // not tried.
    if (g_root[0]) return snprintf(buf, size, "%s", g_root) < (int)size;
    char v[1024];
    if (plat_env("WORKDIR", v, sizeof v) && v[0]) return snprintf(buf, size, "%s", v) < (int)size;
    char p[1024];
    const char *s = prefs_str("files.workdir", "", p, sizeof p);
    if (s && s[0]) return snprintf(buf, size, "%s", s) < (int)size;
    return false;
}

// The work folder itself holds the program folders; without one they go under "programs" in the
// product's documents folder, made here if missing.
bool progstore_root(char *buf, size_t size)
{
    char dir[1100];
    if (!work_folder(dir, sizeof dir)) {
        const char *docs = plat_product_docs_dir();
        if (!docs) return false;
        if (!plat_mkdir(docs)) return false;
        snprintf(dir, sizeof dir, "%s/programs", docs);
    }
    if (!plat_mkdir(dir)) return false;
    return snprintf(buf, size, "%s", dir) < (int)size;
}

// Reports and Exports sit directly in the work folder, or in the documents folder, not under
// "programs"; with a work folder they share it with program folders, and progstore_programs skips
// any folder without v0001.nc.
static bool sub_dir(const char *leaf, char *buf, size_t size, bool create)
{
    char base[1100];
    if (!work_folder(base, sizeof base)) {
        const char *docs = plat_product_docs_dir();
        if (!docs) return false;
        snprintf(base, sizeof base, "%s", docs);
    }
    if (create && !plat_mkdir(base)) return false;
    if (snprintf(buf, size, "%s/%s", base, leaf) >= (int)size) return false;
    return !create || plat_mkdir(buf);
}

bool progstore_reports_dir(char *buf, size_t size) { return sub_dir("Reports", buf, size, true); }
bool progstore_exports_dir(char *buf, size_t size) { return sub_dir("Exports", buf, size, true); }

bool progstore_reports_where(char *buf, size_t size)
{
    char base[1100];
    if (work_folder(base, sizeof base)) return snprintf(buf, size, "%s/Reports", base) < (int)size;
    // Only names the place; unlike progstore_reports_dir, nothing is created.
    if (!plat_product_docs_default(nullptr, base, sizeof base)) return false;
    return snprintf(buf, size, "%s/Reports", base) < (int)size;
}

static bool alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z'); }

// Keeps the last path component, drops an extension of 1 to 5 letters or digits, and turns every
// byte but letters, digits, '-', '.' and bytes of 0x80 or above into '_'. "C:\jobs\Part A.nc"
// gives "Part_A", "bracket.v2.gcode" gives "bracket.v2", and a leading dot is never taken as an
// extension. Trailing dots are trimmed, the result is cut to size - 1 bytes, and an empty one
// becomes "program".
void progstore_folder_name(const char *name, char *buf, size_t size)
{
    if (!size) return;
    const char *base = name ? name : "";
    for (const char *p = base; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    size_t n = strlen(base);
    const char *dot = strrchr(base, '.');
    if (dot && dot != base) {
        size_t ext = n - (size_t)(dot + 1 - base);
        bool ok = ext >= 1 && ext <= 5;
        for (const char *p = dot + 1; ok && *p; p++) ok = alnum((unsigned char)*p);
        if (ok) n = (size_t)(dot - base);
    }
    size_t o = 0;
    for (size_t i = 0; i < n && o + 1 < size; i++) {
        unsigned char c = (unsigned char)base[i];
        buf[o++] = (c >= 0x80 || alnum(c) || c == '-' || c == '.') ? (char)c : '_';
    }
    while (o > 0 && (buf[o - 1] == '.' || buf[o - 1] == ' ')) o--;
    buf[o] = 0;
    if (!o) snprintf(buf, size, "program");
}

// Folds each of len bytes in by xor then multiply, so the same bytes always give the same 64-bit
// value; it is stored as the "hash" field of a version's metadata.
uint64_t progstore_hash(const char *text, size_t len)
{
    uint64_t h = 0x14650fb0739d0383ull;
    for (size_t i = 0; i < len; i++) h = (h ^ (unsigned char)text[i]) * 0x100000001b3ull;
    return h;
}

// Counts '\n' plus one for an unterminated last line: "a\nb" and "a\nb\n" both give 2, "" gives 0.
int progstore_lines(const char *text, size_t len)
{
    int n = 0;
    for (size_t i = 0; i < len; i++) n += text[i] == '\n';
    if (len && text[len - 1] != '\n') n++;
    return n;
}

// The program's folder; made when `create`.
static bool prog_dir(const char *name, char *buf, size_t size, bool create)
{
    char root[1100], folder[200];
    if (!progstore_root(root, sizeof root)) return false;
    progstore_folder_name(name, folder, sizeof folder);
    if (snprintf(buf, size, "%s/%s", root, folder) >= (int)size) return false;
    return !create || plat_mkdir(buf);
}

// Versions are named v0001, v0002 and so on; the number is padded to four digits and simply grows
// longer past 9999.
static void version_path(const char *dir, int v, const char *ext, char *buf, size_t size)
{
    snprintf(buf, size, "%s/v%04d%s", dir, v, ext);
}

// Probes v0001.nc upward and stops at the first missing number, so the newest is the end of the
// unbroken run from 1 and a removed file hides every version after it; the cost grows with the
// number of versions.
static int last_in(const char *dir)
{
    char p[1400];
    int n = 0;
    for (;;) {
        version_path(dir, n + 1, ".nc", p, sizeof p);
        if (!plat_file_exists(p)) return n;
        n++;
    }
}

// Looks only for v0001.nc and creates no folder.
bool progstore_has(const char *name)
{
    char dir[1300], p[1400];
    if (!prog_dir(name, dir, sizeof dir, false)) return false;
    version_path(dir, 1, ".nc", p, sizeof p);
    return plat_file_exists(p);
}

int progstore_last(const char *name)
{
    char dir[1300];
    // Unlike progstore_has, this creates the program's folder.
    if (!prog_dir(name, dir, sizeof dir, true)) return 0;
    return last_in(dir);
}

static bool read_all(const char *path, std::string *out)
{
    char *body = nullptr;
    size_t len = 0;
    if (!plat_read_regular(path, false, &body, &len)) return false;
    out->assign(body, len);
    free(body);
    return true;
}

// A file of a name nobody holds yet (never through a link planted there).
static bool write_new(const char *path, const char *bytes, size_t len)
{
    FILE *f = plat_fopen_new(path);
    if (!f) return false;
    bool ok = fwrite(bytes, 1, len, f) == len;
    ok = fclose(f) == 0 && ok;
    // A failed write or close removes the partial file, so the name stays free.
    if (!ok) plat_remove(path);
    return ok;
}

// author falls back to "user"; summary_json is embedded only when it parses and is otherwise left
// out; hash is written as 16 hex digits.
static void metadata(jb_buf *b, int v, const char *name, const char *author, const char *reason, int parent,
                     const char *text, size_t len, const char *summary_json)
{
    char stamp[40];
    time_t now = (time_t)plat_utc();
    struct tm t;
    gmtime_r(&now, &t);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &t);
    jb_putf(b, "{\"version\":%d,\"name\":", v);
    jb_str(b, name ? name : "");
    jb_puts(b, ",\"time\":");
    jb_str(b, stamp);
    jb_puts(b, ",\"author\":");
    jb_str(b, author && author[0] ? author : "user");
    jb_puts(b, ",\"reason\":");
    jb_str(b, reason ? reason : "");
    jb_putf(b, ",\"parent\":%d,\"hash\":\"%016llx\",\"lines\":%d,\"bytes\":%lu", parent,
            (unsigned long long)progstore_hash(text, len), progstore_lines(text, len), (unsigned long)len);
    if (summary_json) {
        char err[64];
        if (json_node *s = json_parse(summary_json, err, sizeof err)) {
            jb_puts(b, ",\"summary\":");
            jb_json(b, s);
            json_free(s);
        }
    }
    jb_puts(b, "}\n");
}

int progstore_save(const char *name, const char *text, const char *author, const char *reason, int parent,
                   const char *summary_json, bool *unchanged, char *path, size_t path_size, char *msg,
                   size_t msg_size)
{
    if (unchanged) *unchanged = false;
    if (!text) text = "";
    size_t len = strlen(text);
    char dir[1300], p[1400];
    if (!prog_dir(name, dir, sizeof dir, true)) {
        snprintf(msg, msg_size, "cannot make the programs' folder (--workdir, FERROWVALE_WORKDIR or Documents/Ferrowvale "
                                "Studio)");
        return -1;
    }
    // The temporary name joins the process id and a per-process counter, so two saves under way at
    // once do not write the same temporary file.
    static unsigned counter;
    char tmp[1400];
    snprintf(tmp, sizeof tmp, "%s/.v-%d-%u.tmp", dir, plat_pid(), ++counter);
    bool written = false;
    // Each try rereads the newest version: when it already holds this exact text, that number is
    // returned with *unchanged set and nothing new is kept.
    for (int tries = 0; tries < 1000; tries++) {
        int n = last_in(dir);
        if (n > 0) {
            std::string newest;
            version_path(dir, n, ".nc", p, sizeof p);
            if (read_all(p, &newest) && newest.size() == len && !memcmp(newest.data(), text, len)) {
                if (written) plat_remove(tmp);
                if (unchanged) *unchanged = true;
                if (path && path_size) snprintf(path, path_size, "%s", p);
                return n;
            }
        }
        version_path(dir, n + 1, ".nc", p, sizeof p);
        // The temporary file is written on the first try only and reused by later ones.
        if (!written && !(written = write_new(tmp, text, len))) {
            snprintf(msg, msg_size, "cannot write %s", p);
            return -1;
        }
        // Linking fails when v(n+1).nc already exists; the loop then restarts from the new newest,
        // which may now be this very text.
        if (!plat_link_new(tmp, p)) {
            if (plat_file_exists(p)) continue;   // another writer took n + 1 first
            plat_remove(tmp);
            snprintf(msg, msg_size, "cannot write %s", p);
            return -1;
        }
        // Metadata is written after the version file and its failure is not reported;
        // progstore_list shows a version without metadata as just its number.
        plat_remove(tmp);
        jb_buf b = {};
        metadata(&b, n + 1, name, author, reason, parent, text, len, summary_json);
        char mp[1400];
        version_path(dir, n + 1, ".json", mp, sizeof mp);
        if (b.text) plat_write_file(mp, b.text, b.len, nullptr);
        jb_free(&b);
        if (path && path_size) snprintf(path, path_size, "%s", p);
        return n + 1;
    }
    // After 1000 lost races the save gives up.
    plat_remove(tmp);
    snprintf(msg, msg_size, "cannot write %s", p);
    return -1;
}

char *progstore_load(const char *name, int version, char *msg, size_t msg_size)
{
    char dir[1300], p[1400];
    if (!prog_dir(name, dir, sizeof dir, false)) {
        snprintf(msg, msg_size, "no programs' folder");
        return nullptr;
    }
    // version 0 or less picks the newest; a program with no versions gives v = 0 and fails. The
    // caller frees the returned text.
    int v = version <= 0 ? last_in(dir) : version;
    version_path(dir, v, ".nc", p, sizeof p);
    char *body = nullptr;
    size_t len = 0;
    if (v <= 0 || !plat_read_regular(p, false, &body, &len)) {
        snprintf(msg, msg_size, "%s has no version %d", name ? name : "", version);
        return nullptr;
    }
    return body;
}

// Writes a JSON array of the metadata of versions 1 to the newest; a missing or unreadable record
// becomes {"version":v}. An unknown program gives "[]" and no folder is made.
void progstore_list(const char *name, jb_buf *out)
{
    jb_puts(out, "[");
    char dir[1300], p[1400];
    if (prog_dir(name, dir, sizeof dir, false)) {
        int last = last_in(dir);
        for (int v = 1; v <= last; v++) {
            if (v > 1) jb_puts(out, ",");
            version_path(dir, v, ".json", p, sizeof p);
            char err[64];
            json_node *r = plat_file_exists(p) ? json_load(p, err, sizeof err) : nullptr;
            if (r && r->kind == JSON_OBJECT) jb_json(out, r);
            else jb_putf(out, "{\"version\":%d}", v);
            json_free(r);
        }
    }
    jb_puts(out, "]");
}

namespace {
// Its strings are cut to the sizes of progstore_version's fields less one for the terminator.
struct entry {
    std::string name, time, author, reason;
    int versions;
};
}

static void collect(const char *sub, void *user) { static_cast<std::vector<std::string> *>(user)->push_back(sub); }

// Lists each subfolder of the programs' folder that holds versions, with details from its newest
// version's metadata, newest first; returns the number listed.
int progstore_programs(jb_buf *out)
{
    char root[1100];
    std::vector<entry> found;
    if (progstore_root(root, sizeof root)) {
        std::vector<std::string> subs;
        plat_list_subdirs(root, collect, &subs);
        for (const std::string &s : subs) {
            char dir[1300];
            snprintf(dir, sizeof dir, "%s/%s", root, s.c_str());
            int n = last_in(dir);
            // Folders with no v0001.nc are skipped, such as Reports or Exports when they share the
            // folder.
            if (n <= 0) continue;
            entry e = {s.substr(0, 199), "", "", "", n};
            char p[1400], err[64];
            version_path(dir, n, ".json", p, sizeof p);
            if (json_node *r = plat_file_exists(p) ? json_load(p, err, sizeof err) : nullptr) {
                e.time = std::string(json_str(json_get(r, "time"), "")).substr(0, 39);
                e.author = std::string(json_str(json_get(r, "author"), "")).substr(0, 63);
                e.reason = std::string(json_str(json_get(r, "reason"), "")).substr(0, 159);
                json_free(r);
            }
            found.push_back(e);
        }
    }
    // Stamps are "YYYY-MM-DDTHH:MM:SSZ" text, so string order is time order; programs with no time
    // come last, and the stable sort keeps folder order among equal times.
    std::stable_sort(found.begin(), found.end(), [](const entry &a, const entry &b) { return a.time > b.time; });
    jb_puts(out, "[");
    for (size_t i = 0; i < found.size(); i++) {
        const entry &e = found[i];
        jb_puts(out, i ? ",{\"name\":" : "{\"name\":");
        jb_str(out, e.name.c_str());
        jb_putf(out, ",\"versions\":%d,\"time\":", e.versions);
        jb_str(out, e.time.c_str());
        jb_puts(out, ",\"author\":");
        jb_str(out, e.author.c_str());
        jb_puts(out, ",\"reason\":");
        jb_str(out, e.reason.c_str());
        jb_puts(out, "}");
    }
    jb_puts(out, "]");
    return (int)found.size();
}

// A kind names a file beside the version: a plain word only.
static bool kind_ok(const char *kind)
{
    // Letters, digits, '-' and '_' only, 1 to 40 of them: with no '/' or '.' the name cannot lead
    // out of the program's folder.
    if (!kind || !kind[0] || strlen(kind) > 40) return false;
    for (const char *p = kind; *p; p++)
        if (!alnum((unsigned char)*p) && *p != '-' && *p != '_') return false;
    return true;
}

// The version must already exist; the record goes to v0001.<kind>.json and so on beside it,
// replacing any earlier record of that kind.
bool progstore_put_extra(const char *name, int version, const char *kind, const char *json, char *msg,
                         size_t msg_size)
{
    char dir[1300], p[1400];
    // progstore_last here creates the program's folder if it was missing.
    if (version <= 0 || version > progstore_last(name) || !prog_dir(name, dir, sizeof dir, false)) {
        snprintf(msg, msg_size, "no version %d of %s", version, name ? name : "");
        return false;
    }
    char ext[64];
    snprintf(ext, sizeof ext, ".%s.json", kind_ok(kind) ? kind : "");
    version_path(dir, version, ext, p, sizeof p);
    if (!kind_ok(kind) || !plat_write_file(p, json ? json : "", json ? strlen(json) : 0, nullptr)) {
        snprintf(msg, msg_size, "cannot write %s", p);
        return false;
    }
    return true;
}

// Null when the kind is not a plain word, the program has no versions or the file cannot be read;
// the version is not checked against the newest. The caller frees the text.
char *progstore_get_extra(const char *name, int version, const char *kind)
{
    char dir[1300], p[1400], ext[64];
    if (version <= 0 || !kind_ok(kind) || !progstore_has(name) || !prog_dir(name, dir, sizeof dir, false))
        return nullptr;
    snprintf(ext, sizeof ext, ".%s.json", kind);
    version_path(dir, version, ext, p, sizeof p);
    char *body = nullptr;
    size_t len = 0;
    return plat_read_regular(p, false, &body, &len) ? body : nullptr;
}
