// Part library. Records are folders named by their creation second and the slug of their name;
// "part.json" is always replaced through a temporary file, so a failed rewrite keeps the old one.
#include "prog/parts.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/plat.h"
#include "prog/progstore.h"

// The clock used for record ids and trash ages; parts_set_clock swaps it, and a null argument puts
// back plat_utc.
static double (*g_clock)(void) = plat_utc;

void parts_set_clock(double (*now)(void)) { g_clock = now ? now : plat_utc; }

// Accepts ASCII digits, letters, '-' and '_'; OR-ing 32 folds upper case onto lower case, so one
// range test covers both cases.
static bool word_byte(unsigned char c)
{
    return (c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z') || c == '-' || c == '_';
}

// Length of a valid UTF-8 sequence at s, 0 when there is none.
static int utf8_len(const unsigned char *s)
{
    // Lead bytes f0..f4 give 4, e0..ef give 3 and c2..df give 2; anything else gives 0. Each
    // following byte must be 10xxxxxx, and a terminating NUL fails that test, so the check never
    // reads past the end of the string.
    int n = s[0] >= 0xf0 && s[0] <= 0xf4 ? 4 : s[0] >= 0xe0 && s[0] <= 0xef ? 3 : s[0] >= 0xc2 && s[0] <= 0xdf ? 2 : 0;
    for (int i = 1; i < n; i++)
        if ((s[i] & 0xc0) != 0x80) return 0;
    return n;
}

// Keeps word bytes and whole UTF-8 characters, turns each run of other bytes into one '_', trims
// trailing '_' and stops at 40 bytes. For example, "  Bracket v2 (left)" becomes
// "Bracket_v2_left": the leading spaces add nothing because out is still empty, and the last '_'
// from ')' is trimmed.
void parts_slug(const char *name, char *buf, size_t size)
{
    const size_t cap = 40;
    std::string out;
    const unsigned char *s = (const unsigned char *)(name ? name : "");
    while (*s && out.size() < cap) {
        if (word_byte(*s)) {
            out += (char)*s++;
        } else if (int n = *s >= 0x80 ? utf8_len(s) : 0) {
            // A character that would cross the 40-byte cap ends the slug instead of being split,
            // so the slug stays valid UTF-8.
            if (out.size() + n > cap) break;
            out.append((const char *)s, n);
            s += n;
        } else {
            if (!out.empty() && out.back() != '_') out += '_';
            s++;
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    // A name with no usable bytes, such as null, "" or "!!!", still gets a folder-safe slug.
    if (out.empty()) out = "part";
    snprintf(buf, size, "%s", out.c_str());
}

bool parts_id_ok(const char *id)
{
    // Keeps an id to a single folder name directly under the root. The leading-dot ban also keeps
    // out ".", ".." and ".trash", which the listings skip.
    return id && id[0] && id[0] != '.' && !strchr(id, '/') && !strchr(id, '\\') && strlen(id) < 200;
}

bool parts_root_where(char *buf, size_t size)
{
    char r[1100];
    if (!progstore_reports_where(r, sizeof r)) return false;
    size_t n = strlen(r);
    // The library sits beside the Reports folder: "/x/Docs/Reports" gives "/x/Docs/Parts". A
    // reports path that does not end in "Reports" gives no root.
    if (n < 7 || strcmp(r + n - 7, "Reports") != 0) return false;
    r[n - 7] = 0;
    return snprintf(buf, size, "%sParts", r) < (int)size;
}

bool parts_root(char *buf, size_t size)
{
    if (!parts_root_where(buf, size)) return false;
    std::string parent(buf);
    size_t slash = parent.rfind('/');
    // Makes the parent one level up first, ignoring its result, so the library folder can be made
    // even when that parent is missing.
    if (slash != std::string::npos && slash > 0) plat_mkdir(parent.substr(0, slash).c_str());
    return plat_mkdir(buf);
}

bool parts_path(const char *id, const char *file, char *buf, size_t size)
{
    char root[1100];
    if (!parts_id_ok(id) || !parts_root_where(root, sizeof root)) return false;
    // A null file gives the record folder itself. Nothing here checks that the folder exists.
    int n = file ? snprintf(buf, size, "%s/%s/%s", root, id, file) : snprintf(buf, size, "%s/%s", root, id);
    return n >= 0 && n < (int)size;
}

// Same layout as parts_path, but under the ".trash" folder of the root.
static bool trash_path(const char *id, const char *file, char *buf, size_t size)
{
    char root[1100];
    if (!parts_id_ok(id) || !parts_root_where(root, sizeof root)) return false;
    int n = file ? snprintf(buf, size, "%s/.trash/%s/%s", root, id, file)
                 : snprintf(buf, size, "%s/.trash/%s", root, id);
    return n >= 0 && n < (int)size;
}

bool parts_create(const char *name, char *id, size_t id_size, char *dir, size_t dir_size, char *msg,
                  size_t msg_size)
{
    char root[1100];
    if (!parts_root(root, sizeof root)) {
        snprintf(msg, msg_size, "no folder for the part library (no documents folder?)");
        return false;
    }
    char slug[48], iso[64], stamp[20], cand[80], path[1300];
    parts_slug(name, slug, sizeof slug);
    plat_time_iso(iso, sizeof iso, g_clock());
    // Takes the characters at offsets 0, 5, 8, 11, 14 and 17 of the ISO text to get
    // "YYYYMMDD-HHMMSS", so ids sort by creation second.
    snprintf(stamp, sizeof stamp, "%.4s%.2s%.2s-%.2s%.2s%.2s", iso, iso + 5, iso + 8, iso + 11, iso + 14, iso + 17);
    snprintf(cand, sizeof cand, "%s-%s", stamp, slug);
    // The first pass tries the bare stamp-slug name. After each clash k is appended, so suffixes 2
    // to 99 are tried in turn; a clash on "-99" ends with the error below.
    for (int k = 2;; k++) {
        snprintf(path, sizeof path, "%s/%s", root, cand);
        if (!plat_dir_is(path)) {
            if (plat_mkdir(path)) break;
            snprintf(msg, msg_size, "cannot make the folder %s", path);
            return false;
        }
        if (k > 99) {
            snprintf(msg, msg_size, "too many records named %s this second", slug);
            return false;
        }
        snprintf(cand, sizeof cand, "%s-%s-%d", stamp, slug, k);
    }
    snprintf(id, id_size, "%s", cand);
    if (dir && dir_size) snprintf(dir, dir_size, "%s", path);
    return true;
}

// plat_write_file reports in why the step that failed: a PLAT_OUT_RENAME failure names the final
// file, and any other failure names the ".tmp" file.
static bool write_file(const char *path, const char *text, char *msg, size_t msg_size)
{
    int why;
    if (plat_write_file(path, text, strlen(text), &why)) return true;
    if (why == PLAT_OUT_RENAME) snprintf(msg, msg_size, "cannot write %s", path);
    else snprintf(msg, msg_size, "cannot write %s.tmp", path);
    return false;
}

// A null text writes an empty "part.json". The folder must already exist for the write to succeed.
bool parts_write(const char *id, const char *text, char *msg, size_t msg_size)
{
    char p[1400];
    if (!parts_path(id, "part.json", p, sizeof p)) {
        snprintf(msg, msg_size, "no such record: %s", id ? id : "");
        return false;
    }
    return write_file(p, text ? text : "", msg, msg_size);
}

// Returns a NUL-terminated malloc'd copy of at most 1048576 bytes, which the caller frees; longer
// files are cut at that size. Returns null when the file cannot be opened as a regular file or the
// buffer cannot be allocated.
static char *read_record(const char *path)
{
    int why = 0;
    FILE *f = plat_fopen_regular(path, false, &why);
    if (!f) return nullptr;
    const size_t cap = 1048576;
    char *buf = (char *)malloc(cap + 1);
    size_t n = buf ? fread(buf, 1, cap, f) : 0;
    fclose(f);
    if (buf) buf[n] = 0;
    return buf;
}

char *parts_read(const char *id)
{
    char p[1400];
    return parts_path(id, "part.json", p, sizeof p) ? read_record(p) : nullptr;
}

// Removes a record folder only when it exists and holds no "part.json", undoing parts_create
// before the first write; a written record is never removed here.
bool parts_abandon(const char *id)
{
    char dir[1400], p[1400];
    if (!parts_path(id, nullptr, dir, sizeof dir) || !parts_path(id, "part.json", p, sizeof p)) return false;
    if (!plat_dir_is(dir) || plat_file_exists(p)) return false;
    return plat_remove_tree(dir);
}

namespace {
// One member for set_members to replace, add or, with an empty value, remove.
struct change {
    const char *key;
    std::string value;   // JSON text; empty: leave the member out
};
}

// Rewrites "part.json" at `path` with the changed members, one member a line.
static bool set_members(const char *path, const std::vector<change> &changes, char *msg, size_t msg_size,
                        const char *id)
{
    // A record that is missing, unreadable or not a JSON object is reported as "no such record".
    char *text = read_record(path);
    char err[64];
    json_node *r = text ? json_parse(text, err, sizeof err) : nullptr;
    free(text);
    if (!r || r->kind != JSON_OBJECT) {
        json_free(r);
        snprintf(msg, msg_size, "no such record: %s", id);
        return false;
    }
    jb_buf b = {};
    jb_puts(&b, "{");
    bool first = true;
    auto member = [&](const char *key, const char *value) {
        jb_puts(&b, first ? "\n " : ",\n ");
        first = false;
        jb_str(&b, key);
        jb_puts(&b, ": ");
        jb_puts(&b, value);
    };
    // Marks the changes that matched an existing key, so only the unmatched ones are appended
    // after the old members.
    std::vector<bool> used(changes.size());
    for (size_t i = 0; i < r->count; i++) {
        const char *key = r->keys[i];
        size_t c = 0;
        while (c < changes.size() && strcmp(changes[c].key, key)) c++;
        // Changed members keep their old position; every other member is copied through unchanged.
        // A key that appears twice in the record gets the change at each place.
        if (c < changes.size()) {
            used[c] = true;
            if (!changes[c].value.empty()) member(key, changes[c].value.c_str());
            continue;
        }
        jb_buf v = {};
        jb_json(&v, r->items[i]);
        member(key, v.text ? v.text : "null");
        jb_free(&v);
    }
    // New members go at the end, in the order of changes; an empty value for a key the record
    // lacks adds nothing.
    for (size_t c = 0; c < changes.size(); c++)
        if (!used[c] && !changes[c].value.empty()) member(changes[c].key, changes[c].value.c_str());
    jb_puts(&b, "\n}\n");
    json_free(r);
    bool ok = write_file(path, b.text, msg, msg_size);
    jb_free(&b);
    return ok;
}

// Quotes and escapes s as JSON text; if the buffer stays empty, the result is "\"\"".
static std::string json_text(const char *s)
{
    jb_buf b = {};
    jb_str(&b, s);
    std::string out = b.text ? b.text : "\"\"";
    jb_free(&b);
    return out;
}

// Deletes trash folders whose "deleted_s" is more than 2592000 s (30 days) before the clock.
// Folders without a readable record or without a positive number there are kept.
static void purge_trash(const char *root)
{
    std::string trash = std::string(root) + "/.trash";
    std::vector<std::string> subs;
    plat_list_subdirs(trash.c_str(), [](const char *n, void *u) { static_cast<std::vector<std::string> *>(u)->push_back(n); },
                      &subs);
    double now = g_clock();
    for (const std::string &s : subs) {
        std::string dir = trash + "/" + s;
        char *text = read_record((dir + "/part.json").c_str());
        char err[64];
        json_node *r = text ? json_parse(text, err, sizeof err) : nullptr;
        free(text);
        json_node *d = r ? json_get(r, "deleted_s") : nullptr;
        if (d && d->kind == JSON_NUMBER && d->number > 0 && now - d->number > 2592000.0) plat_remove_tree(dir.c_str());
        json_free(r);
    }
}

// Sorting names in descending order puts the newest first, because ids start with the creation
// stamp. The return value counts every readable object record, even past max, and max 0 means no
// limit. A folder that cannot be listed gives "[]" and -1.
static int list_in(const std::string &dir, int max, jb_buf *out)
{
    std::vector<std::string> subs;
    if (plat_list_subdirs(dir.c_str(), [](const char *n, void *u) { static_cast<std::vector<std::string> *>(u)->push_back(n); },
                          &subs) < 0) {
        jb_puts(out, "[]");
        return -1;
    }
    std::sort(subs.begin(), subs.end(), [](const std::string &a, const std::string &b) { return a > b; });
    jb_puts(out, "[");
    int found = 0, written = 0;
    for (const std::string &s : subs) {
        // Skips dot-folders, so ".trash" never shows up as a record of the root.
        if (s[0] == '.') continue;
        std::string folder = dir + "/" + s;
        char *text = read_record((folder + "/part.json").c_str());
        char err[64];
        json_node *r = text ? json_parse(text, err, sizeof err) : nullptr;
        free(text);
        if (r && r->kind == JSON_OBJECT) {
            found++;
            if (max == 0 || written < max) {
                jb_puts(out, written++ ? ",{\"id\":" : "{\"id\":");
                jb_str(out, s.c_str());
                jb_puts(out, ",\"folder\":");
                jb_str(out, folder.c_str());
                for (size_t i = 0; i < r->count; i++) {
                    // The folder name and path always supply "id" and "folder"; the record's own
                    // members of those names are dropped so they cannot override them.
                    if (!strcmp(r->keys[i], "id") || !strcmp(r->keys[i], "folder")) continue;
                    jb_puts(out, ",");
                    jb_str(out, r->keys[i]);
                    jb_puts(out, ":");
                    jb_json(out, r->items[i]);
                }
                jb_puts(out, "}");
            }
        }
        json_free(r);
    }
    jb_puts(out, "]");
    return found;
}

int parts_list(int max, jb_buf *out)
{
    char root[1100];
    if (!parts_root_where(root, sizeof root) || !plat_dir_is(root)) {
        jb_puts(out, "[]");
        return -1;
    }
    // The trash is purged on every listing, so expired records go without a separate call.
    purge_trash(root);
    // A negative max only counts the records; out still receives an empty list.
    if (max < 0) {
        jb_buf none = {};
        int n = list_in(root, 0, &none);
        jb_free(&none);
        jb_puts(out, "[]");
        return n;
    }
    return list_in(root, max, out);
}

int parts_trash_list(jb_buf *out)
{
    char root[1100];
    if (!parts_root_where(root, sizeof root) || !plat_dir_is(root)) {
        jb_puts(out, "[]");
        return -1;
    }
    purge_trash(root);
    std::string trash = std::string(root) + "/.trash";
    if (!plat_dir_is(trash.c_str())) {
        jb_puts(out, "[]");
        return 0;
    }
    // The trash listing has no limit and uses the same record format as the library listing.
    return list_in(trash, 0, out);
}

// A null argument leaves its member untouched. An empty notes string still sets "notes" to "",
// because json_text gives "\"\"", which is not empty.
bool parts_update(const char *id, const char *name, const char *tags_json, const char *notes, char *msg,
                  size_t msg_size)
{
    char p[1400];
    if (!parts_path(id, "part.json", p, sizeof p) || !plat_file_exists(p)) {
        snprintf(msg, msg_size, "no such record: %s", id ? id : "");
        return false;
    }
    std::vector<change> changes;
    if (name) {
        if (!name[0]) {
            snprintf(msg, msg_size, "a record needs a name");
            return false;
        }
        changes.push_back({"name", json_text(name)});
    }
    if (tags_json) {
        char err[64];
        json_node *t = json_parse(tags_json, err, sizeof err);
        bool ok = t && t->kind == JSON_ARRAY;
        // Tags must be a JSON array of strings. The caller's text is stored exactly as given, not
        // re-encoded.
        for (size_t i = 0; ok && i < t->count; i++) ok = t->items[i]->kind == JSON_STRING;
        json_free(t);
        if (!ok) {
            snprintf(msg, msg_size, "tags: a list of words, e.g. [\"customer A\", \"aluminium\"]");
            return false;
        }
        changes.push_back({"tags", tags_json});
    }
    if (notes) changes.push_back({"notes", json_text(notes)});
    // With nothing to change, the file is not rewritten.
    if (changes.empty()) return true;
    return set_members(p, changes, msg, msg_size, id);
}

bool parts_delete(const char *id, char *msg, size_t msg_size)
{
    char dir[1400], root[1100], to[1400];
    if (!parts_path(id, nullptr, dir, sizeof dir) || !plat_dir_is(dir) || !parts_root_where(root, sizeof root)) {
        snprintf(msg, msg_size, "no such record: %s", id ? id : "");
        return false;
    }
    std::string trash = std::string(root) + "/.trash";
    plat_mkdir(trash.c_str());
    trash_path(id, nullptr, to, sizeof to);
    // An older trash copy with the same id is replaced by this one.
    if (plat_dir_is(to)) plat_remove_tree(to);
    if (!plat_dir_move(dir, to)) {
        snprintf(msg, msg_size, "cannot move %s into the trash (a file in it open?)", dir);
        return false;
    }
    double now = g_clock();
    char iso[64], secs[40], m[300];
    plat_time_iso(iso, sizeof iso, now);
    // Whole seconds, which purge_trash compares against the clock. If stamping fails, the record
    // stays in the trash without "deleted_s" and is never purged; the result depends only on the
    // move.
    snprintf(secs, sizeof secs, "%.0f", now);
    std::string p = std::string(to) + "/part.json";
    set_members(p.c_str(), {{"deleted", json_text(iso)}, {"deleted_s", secs}}, m, sizeof m, id);
    return true;
}

bool parts_restore(const char *id, char *msg, size_t msg_size)
{
    char dir[1400], from[1400], m[300];
    if (!parts_path(id, nullptr, dir, sizeof dir) || !trash_path(id, nullptr, from, sizeof from)) {
        snprintf(msg, msg_size, "no such record: %s", id ? id : "");
        return false;
    }
    if (!plat_dir_is(from)) {
        snprintf(msg, msg_size, "no record %s in the trash", id);
        return false;
    }
    // A restore never overwrites a live record with the same id.
    if (plat_dir_is(dir)) {
        snprintf(msg, msg_size, "a record %s is in the library already", id);
        return false;
    }
    if (!plat_dir_move(from, dir)) {
        snprintf(msg, msg_size, "cannot move %s back (a file in it open?)", from);
        return false;
    }
    std::string p = std::string(dir) + "/part.json";
    // Empty values remove both deletion members, so the restored record lists as it did before the
    // delete.
    set_members(p.c_str(), {{"deleted", ""}, {"deleted_s", ""}}, m, sizeof m, id);
    return true;
}
