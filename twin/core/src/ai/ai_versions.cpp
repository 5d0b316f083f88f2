// The program-versions tool. It only ever writes the program store, never the user's own files,
// and holds no machine: the comparison with runs reads the kept run reports of this process.
#include "ai/ai_versions.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ai/ai_helpers.h"
#include "ai/ai_runs.h"
#include "ai/ai_tools.h"
#include "foundation/json.h"
#include "prog/progstore.h"
#include "prog/progstore_diff.h"

namespace {

// The compared metrics, in their order, and where a kept report holds each.
const char *const VERSIONS_METRICS[][2] = {
    {"simulated_time_s", "simulated_time_s"},
    {"completed", "completed"},
    {"material_removed_mm3", "material_removed_mm3"},
    {"cutting_force_peak_n", "run_peaks.cutting_force_n"},
    {"cutting_power_peak_w", "run_peaks.cutting_power_w"},
    {"chatter_max_margin", "chatter.max_margin"},
    {"air_cut_s", "line_profile.air_cut_s"},
    {"rapid_s", "line_profile.rapid_s"},
    {"issues", "issues"},
    {"alarms", "alarms"},
    {"part_in_tolerance_pct", "part_comparison.in_tolerance_pct"},
};

// Writes program_hash of the whole text as a quoted 16-digit hex string, the same form in the save
// and get answers, so two answers can be matched by hash alone.
void versions_hash_put(jb_buf *b, const char *text)
{
    jb_putf(b, "\"%016llx\"", (unsigned long long)program_hash(text, strlen(text)));
}

// A metric's value: an array as its length; *number says whether it can be subtracted.
void versions_value(jb_buf *b, const json_node *v, double *number, bool *numeric)
{
    *numeric = v && (v->kind == JSON_NUMBER || v->kind == JSON_ARRAY);
    // A metric missing from the report is written as null and is not numeric, so that metric gets
    // no change; an array such as issues counts by its length, so 3 issues against 1 gives a 3, b
    // 1.
    if (!v) jb_puts(b, "null");
    else if (v->kind == JSON_ARRAY) jb_putf(b, "%zu", v->count);
    else jb_json(b, v);
    *number = !v ? 0 : v->kind == JSON_ARRAY ? (double)v->count : v->number;
}

// Builds one object per metric, in the table's order, each holding a and b as found in the two
// kept reports.
void versions_results(jb_buf *b, json_node *ra, json_node *rb)
{
    jb_puts(b, "{");
    // The row count comes from sizeof, so a row added to the table is compared without other
    // edits.
    for (size_t i = 0; i < sizeof VERSIONS_METRICS / sizeof VERSIONS_METRICS[0]; i++) {
        double a = 0, z = 0;
        bool an = false, bn = false;
        // A comma goes before every entry but the first.
        jb_puts(b, i ? "," : "");
        jb_str(b, VERSIONS_METRICS[i][0]);
        jb_puts(b, ":{\"a\":");
        // The table's second column is the path into the kept report, while the first is the key
        // written out.
        versions_value(b, json_path(ra, VERSIONS_METRICS[i][1]), &a, &an);
        jb_puts(b, ",\"b\":");
        versions_value(b, json_path(rb, VERSIONS_METRICS[i][1]), &z, &bn);
        // change is b minus a and is only written when both sides are numeric.
        if (an && bn) {
            jb_puts(b, ",\"change\":");
            jb_num(b, z - a);
            // The percentage divides by |a|, so it keeps the sign of the change even for a
            // negative a: a force of 200 falling to 150 gives change -50 and change_pct -25.00.
            // When a is 0 the percentage is skipped to avoid dividing by zero.
            if (a != 0) jb_putf(b, ",\"change_pct\":%.2f", (z - a) * 100 / fabs(a));
        }
        jb_puts(b, "}");
    }
    jb_puts(b, "}");
}

// Saves gcode under name, which defaults to program.nc. It answers with the version, a hash, the
// difference from the previous version and the store's version list.
int versions_save(ai_call *c)
{
    const char *text = arg_str(c->args, "gcode", nullptr);
    if (!text) return fail(c, "program_versions wants gcode (the program's text)");
    const char *name = arg_str(c->args, "name", "program.nc");
    char folder[200], author[80], path[1400], msg[600] = "";
    progstore_folder_name(name, folder, sizeof folder);
    snprintf(author, sizeof author, "ai:%s", c->client[0] ? c->client : "AI");
    int last = progstore_last(name);
    // The latest stored text is loaded before the save, because it is the baseline for the
    // difference. When last is 0 there is no earlier version and old stays null.
    char *old = last > 0 ? progstore_load(name, last, msg, sizeof msg) : nullptr;
    bool unchanged = false;
    int v = progstore_save(name, text, author, arg_str(c->args, "reason", ""), last, nullptr, &unchanged, path,
                           sizeof path, msg, sizeof msg);
    // A negative version means the save failed; old is freed first so the loaded text does not
    // leak.
    if (v < 0) {
        free(old);
        return fail(c, "not saved: %s", msg);
    }
    jb_buf *b = &c->out;
    jb_puts(b, "{\"name\":");
    jb_str(b, folder);
    jb_putf(b, ",\"version\":%d,\"unchanged\":%s,\"path\":", v, unchanged ? "true" : "false");
    jb_str(b, path);
    jb_puts(b, ",\"hash\":");
    versions_hash_put(b, text);
    // against_version is the version the difference was taken from, and 0 when none was stored.
    jb_putf(b, ",\"against_version\":%d,\"difference\":", last);
    // The difference is null when no earlier text was loaded, when the text is unchanged, or when
    // progstore_diff returns false.
    if (!old || unchanged || !progstore_diff(old, text, 10, b)) jb_puts(b, "null");
    free(old);
    jb_puts(b, ",\"versions\":");
    progstore_list(name, b);
    jb_puts(b, ",\"note\":\"saved in the programs' folder (Documents/Ferrowvale Studio/programs/<name>/vNNNN.nc with a "
               ".json of who, when, why); the user's own files are never written\"}");
    if (unchanged) say(c, "%s: the same text as version %d (not saved again).", folder, v);
    else say(c, "%s saved as version %d.", folder, v);
    return 1;
}

// The whole store list goes into the answer unchanged. The spoken sentence only names the first 8
// programs, with their version counts.
int versions_programs(ai_call *c)
{
    jb_buf list = {};
    int n = progstore_programs(&list);
    // An empty list parses as "[]", so the loop below sees no entries.
    json_node *programs = json_parse(list.text ? list.text : "[]", nullptr, 0);
    std::string names;
    for (size_t i = 0; programs && i < programs->count && i < 8; i++) {
        json_node *p = programs->items[i];
        char one[300];
        snprintf(one, sizeof one, "%s%s (%d)", i ? ", " : "", json_str(json_get(p, "name")),
                 (int)json_num(json_get(p, "versions"), 0));
        // A name that would push the sentence past 600 characters ends the naming early.
        if (names.size() + strlen(one) > 600) break;
        names += one;
    }
    json_free(programs);
    jb_buf *b = &c->out;
    jb_puts(b, "{\"programs\":");
    jb_puts(b, list.text ? list.text : "[]");
    jb_puts(b, ",\"note\":\"name one of them for its versions; program_check, program_simulate, program_run and "
               "program_load take {name, version} instead of the text\"}");
    jb_free(&list);
    // The trailing ", ..." depends only on n > 8, not on whether the 600-character cut stopped the
    // names sooner.
    say(c, "%d program(s) in the working folder%s%s%s.", n, n ? ", the last changed first: " : "", names.c_str(),
        n > 8 ? ", ..." : "");
    return 1;
}

int versions_named(ai_call *c, const char *action, const char *name)
{
    char folder[200], msg[600] = "";
    progstore_folder_name(name, folder, sizeof folder);
    // A program the store lacks is treated as having 0 versions, which fails the same way for both
    // list and get.
    int last = progstore_has(name) ? progstore_last(name) : 0;
    if (last <= 0)
        return fail(c, "no saved versions of %s (program_versions {action: \"save\"} keeps one)", folder);
    jb_buf *b = &c->out;
    if (!strcmp(action, "list")) {
        jb_puts(b, "{\"name\":");
        jb_str(b, folder);
        jb_putf(b, ",\"last\":%d,\"versions\":", last);
        progstore_list(name, b);
        jb_puts(b, "}");
        say(c, "%s: %d version(s), the last is %d.", folder, last, last);
        return 1;
    }
    int version = (int)arg_num(c->args, "version", last);
    // A missing, zero or negative version means the latest.
    if (version <= 0) version = last;
    char *text = progstore_load(name, version, msg, sizeof msg);
    if (!text) return fail(c, "%s version %d: %s", folder, version, msg);
    int lines = 0;
    // Lines are counted as newline characters, so "a\nb" reports 1 line.
    for (const char *p = text; *p; p++) lines += *p == '\n';
    jb_puts(b, "{\"name\":");
    jb_str(b, folder);
    jb_putf(b, ",\"version\":%d,\"last\":%d,\"lines\":%d,\"hash\":", version, last, lines);
    versions_hash_put(b, text);
    jb_puts(b, ",\"gcode\":");
    jb_str(b, text);
    jb_puts(b, "}");
    free(text);
    say(c, "%s version %d (%d lines).", folder, version, lines);
    return 1;
}

// One side of a comparison: the text given, else the stored version; null when neither.
char *versions_side(ai_call *c, const char *text_key, const char *version_key, bool last_by_default, char *msg,
                    size_t size)
{
    // A given text always wins over a stored version.
    const char *text = arg_str(c->args, text_key, nullptr);
    if (text) return strdup(text);
    const char *name = arg_str(c->args, "name", nullptr);
    json_node *v = c->args ? json_get(c->args, version_key) : nullptr;
    bool numbered = v && v->kind == JSON_NUMBER;
    // Without a numeric version, only a side that defaults to the latest loads anything. The a
    // side then returns null, so a diff needs either a text or a_version.
    if (!name || (!numbered && !last_by_default)) return nullptr;
    // When no version was numbered, 0 is passed for the version.
    return progstore_load(name, numbered ? (int)v->number : 0, msg, size);
}

int versions_diff(ai_call *c)
{
    char msg[600] = "";
    char *a = versions_side(c, "a", "a_version", false, msg, sizeof msg);
    // The b side is only tried once a is found, so msg keeps the first side's reason.
    char *z = a ? versions_side(c, "b", "b_version", true, msg, sizeof msg) : nullptr;
    if (!a || !z) {
        free(a);
        free(z);
        return fail(c, "program_versions wants a and b (texts), or name with a_version (and b_version, default the "
                       "last)%s%s", msg[0] ? ": " : "", msg);
    }
    jb_buf d = {};
    bool compared = progstore_diff(a, z, 30, &d);
    json_node *diff = compared ? json_parse(d.text, nullptr, 0) : nullptr;
    // Kept reports are looked up by each text's hash. Results are compared only when both texts
    // have a kept run report, and otherwise the note says to simulate each program first.
    json_node *ra = kept_report(program_hash(a, strlen(a)));
    json_node *rb = kept_report(program_hash(z, strlen(z)));
    bool both = ra && rb;
    jb_buf *b = &c->out;
    jb_puts(b, "{\"text\":");
    jb_puts(b, compared && d.text ? d.text : "null");
    jb_puts(b, ",\"results\":");
    // If the texts could not be compared, "text" is null while the results may still be filled.
    if (both) versions_results(b, ra, rb);
    else jb_puts(b, "null");
    jb_puts(b, ",\"note\":");
    jb_str(b, both ? "results from the runs of both texts in this session (program_simulate); the twin is "
                     "deterministic: the same setup gives the same numbers"
                   : "results: program_simulate each program (same setup) in this session first, then compare again");
    jb_puts(b, "}");
    say(c, "%d line(s) changed, %d added, %d removed (%d change only F/S)%s.",
        (int)json_path_num(diff, "changed"), (int)json_path_num(diff, "added"), (int)json_path_num(diff, "removed"),
        (int)json_path_num(diff, "feed_speed_only"), both ? "; results compared" : "");
    json_free(diff);
    json_free(ra);
    json_free(rb);
    jb_free(&d);
    free(a);
    free(z);
    return 1;
}

}   // namespace

// Routes the call by action, which defaults to list. A list without a name covers every stored
// program; get, or a list with a name, covers one program. Save and diff do not need a name here,
// because each checks its own arguments.
int tool_program_versions(ai_call *c)
{
    const char *action = arg_str(c->args, "action", "list");
    const char *name = arg_str(c->args, "name", nullptr);
    if (!strcmp(action, "save")) return versions_save(c);
    if (!strcmp(action, "diff")) return versions_diff(c);
    if (!strcmp(action, "list") && !name) return versions_programs(c);
    // Any action other than list, get, save or diff is refused before a name is checked.
    if (strcmp(action, "list") != 0 && strcmp(action, "get") != 0)
        return fail(c, "program_versions wants action: list, get, save or diff");
    if (!name) return fail(c, "%s wants name (the program's name, e.g. \"part.nc\")", action);
    return versions_named(c, action, name);
}
