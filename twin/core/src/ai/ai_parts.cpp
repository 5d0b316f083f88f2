// The part-library tools. The library itself (records, listing, the trash) and the record a
// machine's workpiece becomes belong to the program store and the twin; this is the tool side:
// arguments, filters, the user's yes for deleting, answers and their words. A tool checks
// everything before it writes anything.
#include "ai/ai_parts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_tools.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "prog/parts.h"
#include "prog/progstore.h"

namespace {

// PARTS_TRASH_DAYS appears only in the answer text after a delete; the confirmation prompt spells
// out 30 on its own, so changing one means changing the other. PARTS_LIST_DEFAULT and
// PARTS_LIST_MAX bound the "limit" argument of part_list.
constexpr int PARTS_TRASH_DAYS = 30, PARTS_LIST_DEFAULT = 50, PARTS_LIST_MAX = 500;

// Defaults to "", so callers test *id rather than null.
const char *parts_id_arg(const ai_call *c) { return arg_str(c->args, "id", ""); }

// Writes one object member as key:value, with a leading comma unless first is true; a null value
// becomes JSON null. The caller opens the object and must pass first for its opening member only.
void parts_member(jb_buf *b, const char *key, const json_node *value, bool first = false)
{
    jb_puts(b, first ? "" : ",");
    jb_str(b, key);
    jb_puts(b, ":");
    if (value) jb_json(b, value);
    else jb_puts(b, "null");
}

// ---- part_export ---------------------------------------------------------------------------------

long parts_file_size(const char *path)
{
    // The size in bytes, or -1 when stat fails; part_export reports it as "bytes" without checking
    // for -1.
    struct stat st;
    return stat(path, &st) == 0 ? (long)st.st_size : -1;
}

// Fails the call when plat_mkdir reports failure; the hint points at a missing parent folder.
bool parts_make_folder(ai_call *c, const char *folder)
{
    if (plat_mkdir(folder)) return true;
    return fail(c, "cannot make the folder %s (is its parent there?)", folder);
}

// "<folder>/<name><ext>", else the first "-2" .. "-99" not taken unless overwriting.
void parts_in_folder(const std::string &folder, const char *name, const char *ext, bool overwrite, std::string *out)
{
    *out = folder + "/" + name + ext;
    // Example: folder "out", name "bracket", ext ".stl" gives "out/bracket.stl"; if that exists,
    // "out/bracket-2.stl" and so on. With every name up to "-99" taken, the "-99" path is left in
    // *out, and part_export then refuses it as already there.
    for (int n = 2; n <= 99 && !overwrite && plat_file_exists(out->c_str()); n++)
        *out = folder + "/" + name + "-" + std::to_string(n) + ext;
}

// The file the export writes; false with the call failed.
bool parts_target(ai_call *c, const char *path, const char *ext, const char *other, const char *format,
                  const char *name, bool overwrite, std::string *target)
{
    // A path ending in the format's own extension names the file itself, and only its parent
    // folder is made. cut > 0 skips a lone leading separator such as "/a.stl".
    if (path[0] && ends_ci(path, ext)) {
        std::string p = path;
        size_t cut = p.find_last_of("/\\");
        if (cut != std::string::npos && cut > 0 && !parts_make_folder(c, p.substr(0, cut).c_str())) return false;
        *target = p;
        return true;
    }
    // A path ending in the other format's extension is refused rather than written with the wrong
    // content.
    if (path[0] && ends_ci(path, other))
        return fail(c, "path %s: format %s writes a %s file", path, format, other);
    // Otherwise the path is a folder; an empty path falls back to the program store's exports
    // folder.
    std::string folder = path;
    if (!path[0]) {
        char exports[1100];
        if (!progstore_exports_dir(exports, sizeof exports))
            return fail(c, "no exports folder (no documents folder): give path");
        folder = exports;
    }
    while (folder.size() > 2 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    if (!parts_make_folder(c, folder.c_str())) return false;
    // A folder target gets a free numbered name unless overwriting.
    parts_in_folder(folder, name, ext, overwrite, target);
    return true;
}

// ---- part_list -----------------------------------------------------------------------------------

struct parts_filter {
    const char *query, *material, *program, *tag, *since;
};

// An empty filter matches anything, even a null text; otherwise a case-insensitive substring test,
// and a null text never matches.
bool parts_has(const char *text, const char *part) { return !*part || (text && strcasestr(text, part)); }

// All given filters must pass. The query passes if it appears in the name, the notes or the
// program name. "since" is a plain string comparison against "created": a record whose text sorts
// before it is dropped.
bool parts_keep(const json_node *r, const parts_filter &f)
{
    // The cast is needed because jstr and json_get take a non-const node.
    json_node *rec = (json_node *)r;
    const char *program = jstr(rec, "program.name", "");
    if (!parts_has(jstr(rec, "material", ""), f.material) || !parts_has(program, f.program)) return false;
    if (*f.since && strcmp(jstr(rec, "created", ""), f.since) < 0) return false;
    if (*f.query && !parts_has(jstr(rec, "name", ""), f.query) && !parts_has(jstr(rec, "notes", ""), f.query) &&
        !parts_has(program, f.query))
        return false;
    // The tag must equal one string element of "tags", ignoring case. A record with no "tags"
    // array fails whenever a tag is asked for.
    if (!*f.tag) return true;
    json_node *tags = json_get(rec, "tags");
    for (size_t i = 0; tags && tags->kind == JSON_ARRAY && i < tags->count; i++)
        if (tags->items[i]->kind == JSON_STRING && !strcasecmp(tags->items[i]->text, f.tag)) return true;
    return false;
}

// Picks the answer text. Example: 120 matches with limit 50 adds "(the first ones only: limit)".
// With no match it tells an empty trash, a filter that excluded records (total > 0) and an empty
// library apart.
void parts_list_text(ai_call *c, bool found, bool trash, int matched, int listed, int total, const char *folder)
{
    if (!found) return say(c, "No part library yet (no documents folder?).");
    if (matched > 0)
        return say(c, "%d record(s)%s%s, the newest first%s; a record's id names it in the other part_ tools.", matched,
                   trash ? " in the trash (part_delete restore: true brings one back)" : "", "",
                   listed < matched ? " (the first ones only: limit)" : "");
    const char *what = trash ? "Nothing in the part library's trash" : total > 0 ? "No record matches"
                                                                                : "No record in the part library yet";
    bool empty = !trash && total <= 0;
    say(c, "%s (%s)%s.", what, folder,
        empty ? ": the user keeps one from the window (Analysis, Last run: Save to the part library…), or part_save" : "");
}

}   // namespace

// Refuses an empty id before reading. A record that is missing, unparsable or not a JSON object
// all give the same failure; an object returned here is the caller's to free.
json_node *part_of(ai_call *c, const char *id)
{
    if (!id || !*id) {
        fail(c, "id wanted: a record's id (part_list gives them)");
        return nullptr;
    }
    char *text = parts_read(id);
    json_node *r = text ? json_parse(text, nullptr, 0) : nullptr;
    free(text);
    if (r && r->kind == JSON_OBJECT) return r;
    json_free(r);
    fail(c, "no record \"%s\" in the part library (part_list gives the records there)", id);
    return nullptr;
}

int tool_part_save(ai_call *c)
{
    // Works from the machine's current workpiece on the twin, so it needs the twin first.
    if (!use_twin(c, false)) return 0;
    jb_buf rq_b = {};
    // made_by is "ai:" plus the client's name, or "ai:AI" when the client is empty.
    jb_puts(&rq_b, "{\"cmd\":\"part_save\",\"made_by\":");
    std::string by = std::string("ai:") + (c->client[0] ? c->client : "AI");
    jb_str(&rq_b, by.c_str());
    // Each pair is an argument name and the JSON kind it must have (s string, a array, o object).
    // An argument of another kind is silently left out of the request instead of failing the call.
    static const char *const keys[][2] = {{"name", "s"}, {"notes", "s"}, {"tags", "a"}, {"inspection", "o"},
                                          {"comparison", "o"}};
    for (const auto &k : keys) {
        json_node *v = c->args ? json_get(c->args, k[0]) : nullptr;
        int want = k[1][0] == 's' ? JSON_STRING : k[1][0] == 'a' ? JSON_ARRAY : JSON_OBJECT;
        if (v && v->kind == want) parts_member(&rq_b, k[0], v);
    }
    jb_puts(&rq_b, "}");
    json_node *a = rqj(c, &rq_b, 300);
    // The reason comes from c->twin_error, which rqj leaves behind on failure.
    if (!a) return fail(c, "the workpiece was not saved: %s", c->twin_error);
    jb_buf *b = &c->out;
    jb_puts(b, "{");
    parts_member(b, "id", json_get(a, "id"), true);
    // The twin's "dir" is renamed "folder" in the tool's answer.
    parts_member(b, "folder", json_get(a, "dir"));
    parts_member(b, "files", json_get(a, "files"));
    parts_member(b, "record", json_get(a, "record"));
    jb_puts(b, "}");
    say(c, "The workpiece on %s is in the part library as \"%s\" (%s): workpiece.stl, top.png and part.json.", who(c),
        jstr(a, "record.name", ""), jstr(a, "dir", ""));
    json_free(a);
    return 1;
}

int tool_part_export(ai_call *c)
{
    // The order of checks below is id, format, path, record, source file, then target; only the
    // last ones make folders or write.
    const char *id = parts_id_arg(c), *format = arg_str(c->args, "format", "stl"), *path = arg_str(c->args, "path", "");
    bool overwrite = arg_bool(c->args, "overwrite", false);
    if (!*id) return fail(c, "part_export wants id (part_list lists the records)");
    bool stl = !strcmp(format, "stl");
    if (!stl && strcmp(format, "png") != 0)
        return fail(c, "format: stl (the machined part, a closed mesh) or png (its picture from above)");
    // The format chooses the file copied out of the record's folder and the extension that decides
    // whether path names a file.
    const char *file = stl ? "workpiece.stl" : "top.png", *ext = stl ? ".stl" : ".png", *other = stl ? ".png" : ".stl";
    char why[800];
    if (*path && !path_local(path, true, why, sizeof why)) return fail(c, "%s", why);
    char *text = parts_read(id);
    json_node *rec = text ? json_parse(text, nullptr, 0) : nullptr;
    free(text);
    if (!rec) return fail(c, "no record %s in the part library (part_list lists them)", id);
    char name[160], source[1400];
    const char *shown = jstr(rec, "name", "");
    // The exported file takes the record's shown name, or the id when the name is empty, passed
    // through progstore_folder_name.
    progstore_folder_name(*shown ? shown : id, name, sizeof name);
    json_free(rec);
    if (!parts_path(id, file, source, sizeof source) || !plat_file_exists(source))
        return fail(c, "record %s has no %s", id, file);
    std::string target;
    if (!parts_target(c, path, ext, other, format, name, overwrite, &target)) return 0;
    // Reached with an existing file when the path named the file directly, or when every numbered
    // name was taken.
    if (plat_file_exists(target.c_str()) && !overwrite)
        return fail(c, "%s is there already: give another path, or overwrite true", target.c_str());
    if (!copy_file(source, target.c_str())) return fail(c, "cannot write %s", target.c_str());
    long bytes = parts_file_size(target.c_str());
    jb_buf *b = &c->out;
    jb_puts(b, "{\"id\":");
    jb_str(b, id);
    jb_puts(b, ",\"path\":");
    jb_str(b, target.c_str());
    jb_putf(b, ",\"bytes\":%ld,\"format\":", bytes);
    jb_str(b, format);
    jb_puts(b, "}");
    say(c, "Part library record %s: %s copied to %s (%ld bytes).", id, file, target.c_str(), bytes);
    return 1;
}

int tool_part_list(ai_call *c)
{
    parts_filter f = {arg_str(c->args, "query", ""), arg_str(c->args, "material", ""),
                      arg_str(c->args, "program", ""), arg_str(c->args, "tag", ""), arg_str(c->args, "since", "")};
    double asked = arg_num(c->args, "limit", PARTS_LIST_DEFAULT);
    // Clamped to 1..500 and truncated: 0 gives 1, 800 gives 500, 12.7 gives 12.
    int limit = asked < 1 ? 1 : asked > PARTS_LIST_MAX ? PARTS_LIST_MAX : (int)asked;
    bool trash = arg_bool(c->args, "deleted", false);
    char folder[1100] = "";
    bool found = parts_root_where(folder, sizeof folder);
    // A missing library leaves folder empty, so the answer's "folder" is "".
    if (!found) folder[0] = 0;
    jb_buf all = {};
    // Reads the trash or the live library; a negative count, taken as a failure, becomes 0
    // records.
    int total = !found ? 0 : trash ? parts_trash_list(&all) : parts_list(0, &all);
    if (total < 0) total = 0;
    json_node *records = found ? json_parse(all.text ? all.text : "[]", nullptr, 0) : nullptr;
    jb_free(&all);
    jb_buf *b = &c->out;
    jb_puts(b, "{\"parts\":[");
    int matched = 0, listed = 0;
    for (size_t i = 0; records && i < records->count; i++) {
        if (!parts_keep(records->items[i], f)) continue;
        // matched still counts records past the limit, so the answer's "matched" can exceed the
        // number of entries written.
        if (matched++ >= limit) continue;
        jb_puts(b, listed++ ? "," : "");
        jb_json(b, records->items[i]);
    }
    json_free(records);
    jb_putf(b, "],\"matched\":%d,\"total\":%d,\"folder\":", matched, total);
    jb_str(b, folder);
    jb_puts(b, "}");
    parts_list_text(c, found, trash, matched, listed, total, folder);
    return 1;
}

int tool_part_get(ai_call *c)
{
    const char *id = parts_id_arg(c);
    json_node *rec = part_of(c, id);
    if (!rec) return 0;
    jb_buf *b = &c->out;
    jb_puts(b, "{\"id\":");
    jb_str(b, id);
    parts_member(b, "record", rec);
    jb_puts(b, ",\"paths\":{");
    int n = 0;
    char p[1400];
    json_node *files = json_get(rec, "files");
    // Lists only the entries of "files" that are non-empty strings resolving to an existing file,
    // under the same keys.
    for (size_t i = 0; files && files->kind == JSON_OBJECT && i < files->count; i++) {
        json_node *f = files->items[i];
        if (f->kind != JSON_STRING || !f->text[0] || !parts_path(id, f->text, p, sizeof p) || !plat_file_exists(p))
            continue;
        jb_puts(b, n++ ? "," : "");
        jb_str(b, files->keys[i]);
        jb_puts(b, ":");
        jb_str(b, p);
    }
    // program.nc is added under "program" when the record's folder holds one.
    if (parts_path(id, "program.nc", p, sizeof p) && plat_file_exists(p)) {
        jb_puts(b, n++ ? ",\"program\":" : "\"program\":");
        jb_str(b, p);
    }
    jb_puts(b, "}}");
    const char *name = jstr(rec, "name", ""), *program = jstr(rec, "program.name", "");
    say(c, "The record \"%s\" (%s): %s%s%s, made %s by %s.", *name ? name : id, id, *program ? "program " : "no program",
        program, "", jstr(rec, "created", "?"), jstr(rec, "made_by", "?"));
    json_free(rec);
    return 1;
}

int tool_part_update(ai_call *c)
{
    const char *id = parts_id_arg(c);
    const char *name = arg_str(c->args, "name", nullptr), *notes = arg_str(c->args, "notes", nullptr);
    json_node *tags = c->args ? json_get(c->args, "tags") : nullptr;
    // The record must exist before the arguments are checked; only its presence is used, so it is
    // freed at once.
    json_node *rec = part_of(c, id);
    if (!rec) return 0;
    json_free(rec);
    if (!name && !tags && !notes) return fail(c, "part_update wants name, tags or notes");
    jb_buf tags_text = {};
    // Tags are passed to parts_update as JSON text; a field that was not given is passed as null.
    if (tags) jb_json(&tags_text, tags);
    char msg[600] = "";
    bool ok = parts_update(id, name, tags ? tags_text.text : nullptr, notes, msg, sizeof msg);
    jb_free(&tags_text);
    if (!ok) return fail(c, "%s", msg);
    jb_puts(&c->out, "{\"id\":");
    jb_str(&c->out, id);
    jb_puts(&c->out, "}");
    say(c, "The record %s changed:%s%s%s.", id, name ? " its name" : "", tags ? " its tags" : "",
        notes ? " its notes" : "");
    return 1;
}

int tool_part_delete(ai_call *c)
{
    const char *id = parts_id_arg(c);
    char msg[600] = "";
    // Restoring skips the window and the user's yes; an empty or unknown id is left for
    // parts_restore to report in msg.
    if (arg_bool(c->args, "restore", false)) {
        if (!parts_restore(id, msg, sizeof msg)) return fail(c, "%s", msg);
        jb_puts(&c->out, "{\"id\":");
        jb_str(&c->out, id);
        jb_puts(&c->out, ",\"restored\":true}");
        say(c, "The record %s is back in the part library.", id);
        return 1;
    }
    json_node *rec = part_of(c, id);
    if (!rec) return 0;
    std::string name = jstr(rec, "name", "");
    json_free(rec);
    // The prompt and the answer fall back to the id when the record has no name.
    if (name.empty()) name = id;
    if (!use_window(c, "Deleting a record needs the user's yes in the Studio window: open it (its AI switch on) and "
                       "ask again, or the user deletes it there (File > Part library…)"))
        return 0;
    if (!confirm_always(c, "part",
                        i18n_mark("ai", "Delete the part \"%s\" from the part library (into its trash: it can be "
                                        "restored for 30 days)"),
                        name.c_str()))
        return 0;
    if (!parts_delete(id, msg, sizeof msg)) return fail(c, "%s", msg);
    jb_puts(&c->out, "{\"id\":");
    jb_str(&c->out, id);
    jb_puts(&c->out, ",\"deleted\":true}");
    say(c, "The record \"%s\" went into the part library's trash (part_delete {id, restore: true} brings it back for %d "
           "days).",
        name.c_str(), PARTS_TRASH_DAYS);
    return 1;
}
