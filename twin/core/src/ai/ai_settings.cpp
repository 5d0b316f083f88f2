// The tools on what belongs to the user's window rather than to a machine: six of its settings,
// read freely and changed only with the user's yes, and its machine library. The window changes
// only through its control port after a question there; what needs no window (reading settings,
// adding or renaming machines, the machine the window starts with next) is done on the files.
// Also the example parts that come with the twin, as the assistant lists them.
#include "ai/ai_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_setup.h"
#include "ai/ai_tools.h"
#include "foundation/i18n.h"
#include "foundation/i18n_po.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/prefs.h"
#include "machine/machine.h"
#include "session/machines.h"
#include "ui/example.h"

namespace {

// The settings an AI may touch, in their order: argument, settings key, default.
const char *const SETTINGS_ROWS[][3] = {
    {"language", "ui.language", "auto"}, {"region", "ui.region", "auto"},       {"units", "ui.units", "auto"},
    {"currency", "ui.currency", ""},     {"currency_symbol", "ui.currency_symbol", ""}, {"machine_rate", "cost.rate", "0"},
};
// Must equal the number of rows in SETTINGS_ROWS. Index 5 (machine_rate) is the one numeric row,
// and both settings_check and settings_read single it out by that index.
constexpr int SETTINGS_COUNT = 6;
// Upper bound for machine_rate. The test in settings_check is written as a negated range, so a NaN
// fails it as well as a negative or larger value.
constexpr double SETTINGS_RATE_MAX = 1000000;

// True when a loaded language catalog has exactly this tag. The catalogs are rescanned first, so a
// pack added since the last scan counts. Null catalog entries never match.
bool settings_pack(const char *tag)
{
    i18n_rescan();
    for (int i = 0; i < i18n_count(); i++) {
        const i18n_catalog *k = i18n_lang(i);
        if (k && !strcmp(k->tag, tag)) return true;
    }
    return false;
}

// True only for an exact, case-sensitive match against the region list that loc_regions returns.
bool settings_region(const char *tag)
{
    int32_t n = 0;
    const char *const *regions = loc_regions(&n);
    for (int32_t i = 0; i < n; i++)
        if (!strcmp(regions[i], tag)) return true;
    return false;
}

// True only when the name equals one of the unit systems q_system_at reports, compared exactly.
bool settings_system(const char *name)
{
    for (int32_t i = 0; i < q_systems(); i++)
        if (!strcmp(q_system_at(i), name)) return true;
    return false;
}

// An empty code passes and means the region's currency. Otherwise it must be exactly three letters
// A-Z: "EUR" passes, while "eur", "EU" and "EURO" fail. Nothing checks that the letters form a
// real code.
bool settings_currency(const char *v)
{
    if (!*v) return true;
    if (strlen(v) != 3) return false;
    for (int i = 0; i < 3; i++)
        if (v[i] < 'A' || v[i] > 'Z') return false;
    return true;
}

// The value of row i checked; false with the call failed.
bool settings_check(ai_call *c, int i, const json_node *v, char *value, size_t size)
{
    // The rate is written back with %g: 12.5 becomes "12.5", and 1000000 becomes "1e+06". That
    // text is what goes into the request and into the confirmation wording.
    if (i == 5) {
        if (v->kind != JSON_NUMBER || !(v->number >= 0 && v->number <= SETTINGS_RATE_MAX))
            return fail(c, "machine_rate: a number, 0 .. 1000000 (0: none)");
        snprintf(value, size, "%g", v->number);
        return true;
    }
    // Every other row takes text; a number or boolean given for language, for example, fails here.
    if (v->kind != JSON_STRING) return fail(c, "the settings' values are text (machine_rate a number)");
    const char *t = v->text;
    if (i == 0 && strcmp(t, "auto") != 0 && !settings_pack(t))
        return fail(c, "language: \"auto\" or a language pack's tag (settings without arguments lists them)");
    // Region accepts two words of its own, "auto" and "lang", before the region list is consulted.
    if (i == 1 && strcmp(t, "auto") != 0 && strcmp(t, "lang") != 0 && !settings_region(t))
        return fail(c, "region: \"auto\", \"lang\" or a region such as \"de-DE\" (settings without arguments lists them)");
    if (i == 2 && strcmp(t, "auto") != 0 && !settings_system(t))
        return fail(c, "units: \"auto\" or one of the systems (settings without arguments lists them)");
    if (i == 3 && !settings_currency(t))
        return fail(c, "currency: an ISO 4217 code such as CNY, USD, EUR, or \"\" for the region's");
    // ';' and '=' are the separators of the "key=value;key=value" request that tool_settings
    // builds, so they cannot appear in a value. The limit counts bytes, so a multi-byte symbol
    // uses several of the 8.
    if (i == 4 && (strlen(t) > 8 || strpbrk(t, ";=")))
        return fail(c, "currency_symbol: at most 8 bytes, no ';' or '='");
    // Copied as checked; the caller's buffer is 64 bytes, and a longer value is cut to fit.
    snprintf(value, size, "%s", t);
    return true;
}

// Appends the "choices" member without a leading comma, so the caller has already written the
// separator. Each list starts with the words accepted besides the real entries. Only language,
// region and units get a list; the free-form rows have none.
void settings_choices(jb_buf *b)
{
    jb_puts(b, "\"choices\":{\"language\":[\"auto\"");
    i18n_rescan();
    for (int i = 0; i < i18n_count(); i++)
        if (const i18n_catalog *k = i18n_lang(i)) {
            jb_puts(b, ",");
            jb_str(b, k->tag);
        }
    jb_puts(b, "],\"region\":[\"auto\",\"lang\"");
    int32_t n = 0;
    const char *const *regions = loc_regions(&n);
    for (int32_t i = 0; i < n; i++) {
        jb_puts(b, ",");
        jb_str(b, regions[i]);
    }
    jb_puts(b, "],\"units\":[\"auto\"");
    for (int32_t i = 0; i < q_systems(); i++) {
        jb_puts(b, ",");
        jb_str(b, q_system_at(i));
    }
    jb_puts(b, "]}");
}

// Answers {"settings":{...},"choices":{...}} with every row's current value, using the row's
// default when nothing is stored. The rate is read as a number defaulting to 0, and the others as
// text through a 64-byte buffer. Always returns 1.
int settings_read(ai_call *c)
{
    jb_buf *b = &c->out;
    jb_puts(b, "{\"settings\":{");
    for (int i = 0; i < SETTINGS_COUNT; i++) {
        jb_puts(b, i ? "," : "");
        jb_str(b, SETTINGS_ROWS[i][0]);
        jb_puts(b, ":");
        if (i == 5) {
            jb_num(b, prefs_num(SETTINGS_ROWS[i][1], 0));
            continue;
        }
        char v[64];
        jb_str(b, prefs_str(SETTINGS_ROWS[i][1], SETTINGS_ROWS[i][2], v, sizeof v));
    }
    jb_puts(b, "},");
    settings_choices(b);
    jb_puts(b, "}");
    say(c, "The window's settings an AI may read and change (\"auto\": as the system, \"lang\": the region as the "
           "language; a currency \"\": the region's). To change one, give it - the user says yes in the window. The "
           "others (your own access, privacy, the log, the look) only the user, in Tools > Settings.");
    return 1;
}

// ---- the machine library ---------------------------------------------------------------------

const char *library_model(void) { return plant_cfg.name[0] ? plant_cfg.name : "KR-5"; }

// Writes the "machines" array in library order. Each entry is passed the current machine's id so
// that one can be marked, or "" when no machine is current.
void library_list(jb_buf *b)
{
    const mach_t *now = mach_current();
    jb_puts(b, "\"machines\":[");
    for (int i = 0; i < mach_count(); i++) {
        jb_puts(b, i ? "," : "");
        put_machine(b, mach_at(i), now ? now->id : "");
    }
    jb_puts(b, "]");
}

// Shared answer for every library action: the action, the entry for id when that id is found, and
// the whole list after the change. A null or unknown id only leaves "entry" out. Always returns 1.
int library_answer(ai_call *c, const char *action, const char *id)
{
    jb_buf *b = &c->out;
    jb_puts(b, "{\"action\":");
    jb_str(b, action);
    const mach_t *m = id ? mach_find(id) : nullptr;
    if (m) {
        jb_puts(b, ",\"entry\":");
        const mach_t *now = mach_current();
        put_machine(b, m, now ? now->id : "");
    }
    jb_puts(b, ",");
    library_list(b);
    jb_puts(b, "}");
    return 1;
}

// Handles "new" and "copy". The name is required. A copy also needs an existing id, and takes that
// machine's model and world. A new machine takes the current machine's model, or the configured
// model, or "KR-5" when none is set.
int library_add(ai_call *c, const char *action, const char *id, const char *name)
{
    if (!*name) return fail(c, "machine_library %s wants name: what the user will call it (\"KR-5 · Classroom\")", action);
    bool copy = !strcmp(action, "copy");
    const mach_t *from = copy && *id ? mach_find(id) : nullptr;
    if (copy && !from) return fail(c, "copy wants id: the machine to copy (machine_library list lists them)");
    const mach_t *now = mach_current();
    // Kept in a std::string so mach_add gets text of its own rather than a pointer into a library
    // entry.
    std::string model = copy ? from->model : now ? now->model : library_model();
    const mach_t *added = mach_add(name, model.c_str(), copy ? from->id : nullptr);
    if (!added)
        return fail(c, "the machine was not added (the library holds %d at most, or its folder cannot be made)", MACH_MAX);
    // The new id is copied out of the entry before say and library_answer run further library
    // lookups.
    std::string new_id = added->id;
    say(c, "Machine \"%s\" (%s) added to the library%s; the window starts with it after a switch.", name, new_id.c_str(),
        copy ? " - its world copied from that one: it starts where that one stands" : ", from the factory state");
    return library_answer(c, action, new_id.c_str());
}

// The switch has three outcomes. If the window is open with its AI switch off, the call is
// refused. If no window is open, only the machine the window starts with is written. If the window
// is open with the switch on, the user is asked there, and the window is then told to save and
// restart with the target.
int library_switch(ai_call *c, const char *id)
{
    const mach_t *m = *id ? mach_find(id) : nullptr;
    if (!m) return fail(c, "switch wants id (machine_library list lists them)");
    // Name and id are copied out of the entry before the calls below look into the library again.
    std::string name = m->name, target = m->id;
    const mach_t *now = mach_current();
    // Switching to the machine the window already shows is a failure, not a no-op.
    if (now && !strcmp(now->id, target.c_str())) return fail(c, "\"%s\" is the window's machine already", name.c_str());
    bool open = false, on = false;
    // An empty window_file is passed as null.
    ai_window_presence(pool.window_file[0] ? pool.window_file : nullptr, &open, &on);
    if (open && !on)
        return fail(c, "the window is open with its AI switch off: the user switches machines there (File > Switch "
                       "machine), or turns the AI switch on");
    // With no window, nothing restarts: only the starting choice in machines.json changes.
    if (!open) {
        if (!mach_set_current(target.c_str()))
            return fail(c, "the machine the window starts with was not set (machines.json cannot be written)");
        say(c, "The window is not open: it starts with \"%s\" (%s) next time.", name.c_str(), target.c_str());
        return library_answer(c, "switch", target.c_str());
    }
    if (!use_window(c, nullptr)) return 0;
    if (!confirm(c, "run", i18n_mark("ai", "Switch to the machine \"%s\": this one is saved and Studio starts again with "
                                           "that one"),
                 name.c_str()))
        return 0;
    json_node *a = rq(c, "{\"cmd\":\"machine_switch\",\"id\":\"%s\"}", 30, target.c_str());
    if (!a) return fail(c, "the window did not switch: %s", c->twin_error);
    json_free(a);
    say(c, "The window saves its machine and starts again with \"%s\" (%s): the next call on the window finds that one.",
        name.c_str(), target.c_str());
    return library_answer(c, "switch", target.c_str());
}

}   // namespace

// Argument keys are checked against the six rows first, so an unknown key fails the call before
// any value is read. The values are then checked and collected in row order. The user is asked
// once for all of them, and the window receives one request.
int tool_settings(ai_call *c)
{
    for (size_t i = 0; c->args && i < c->args->count; i++) {
        bool known = false;
        for (const auto &row : SETTINGS_ROWS) known = known || !strcmp(c->args->keys[i], row[0]);
        if (!known)
            return fail(c, "%s: not a setting an AI may change - language, region, units, currency, currency_symbol, "
                           "machine_rate; the others only the user, in Tools > Settings",
                        c->args->keys[i]);
    }
    std::string request, words;
    // Row order, not argument order, sets the order in the request.
    // {"units":"metric","language":"de"} becomes "ui.language=de;ui.units=metric".
    for (int i = 0; i < SETTINGS_COUNT; i++) {
        json_node *v = c->args ? json_get(c->args, SETTINGS_ROWS[i][0]) : nullptr;
        char value[64];
        if (!v) continue;
        // The first bad value fails the whole call, and nothing is sent.
        if (!settings_check(c, i, v, value, sizeof value)) return 0;
        request += (request.empty() ? "" : ";") + std::string(SETTINGS_ROWS[i][1]) + "=" + value;
        // An empty value reads as "(the default)" in the question: {"currency":""} gives the
        // request "ui.currency=" and the words "currency (the default)".
        words += (words.empty() ? "" : ", ") + std::string(SETTINGS_ROWS[i][0]) + " " + (*value ? value : "(the default)");
    }
    // No arguments at all, or an empty object, reads the settings instead of changing them.
    if (request.empty()) return settings_read(c);
    if (!use_window(c, "No Studio window: the settings are the window's - the user opens Studio, or changes them "
                       "there (Tools > Settings)"))
        return 0;
    if (!confirm(c, "settings", i18n_mark("ai", "Change the window's settings: %s?"), words.c_str())) return 0;
    jb_buf rq_b = {};
    jb_puts(&rq_b, "{\"cmd\":\"settings\",\"set\":");
    // The whole "key=value;..." text travels as one JSON string under "set".
    jb_str(&rq_b, request.c_str());
    jb_puts(&rq_b, "}");
    json_node *a = rqj(c, &rq_b, 10);
    if (!a) return fail(c, "The window did not take them: %s", c->twin_error);
    json_free(a);
    // The answer echoes the request exactly as it was sent.
    jb_puts(&c->out, "{\"set\":true,\"what\":");
    jb_str(&c->out, request.c_str());
    jb_puts(&c->out, "}");
    say(c, "The user allowed it: the window applies %s now, as its own Tools > Settings' Apply does (saved; the "
           "language, the region and the units at once). Its Settings window open: when the user closes it.",
        words.c_str());
    return 1;
}

// The action defaults to "list". The library is initialised with the configured model on every
// call, before any action runs.
int tool_machine_library(ai_call *c)
{
    const char *action = arg_str(c->args, "action", "list"), *id = arg_str(c->args, "id", "");
    const char *name = arg_str(c->args, "name", "");
    mach_init(library_model());
    if (!strcmp(action, "list")) {
        const mach_t *now = mach_current();
        int n = mach_count();
        jb_puts(&c->out, "{\"action\":\"list\",");
        library_list(&c->out);
        jb_puts(&c->out, "}");
        say(c, "%d machine%s in the library; the window's: %s.", n, n == 1 ? "" : "s", now ? now->name : "-");
        return 1;
    }
    if (!strcmp(action, "new") || !strcmp(action, "copy")) return library_add(c, action, id, name);
    if (!strcmp(action, "rename")) {
        // Rename needs an id that exists and a non-empty name; either missing gives the same
        // message.
        if (!*id || !mach_find(id) || !*name) return fail(c, "rename wants id (machine_library list lists them) and name");
        if (!mach_rename(id, name)) return fail(c, "the machine was not renamed (machines.json cannot be written)");
        say(c, "Machine %s is called \"%s\" now.", id, name);
        return library_answer(c, "rename", id);
    }
    if (!strcmp(action, "switch")) return library_switch(c, id);
    // Any other action word ends here.
    return fail(c, "machine_library wants action: list, new, copy, rename or switch");
}

namespace {

// Reads and parses the bundled example index. The text buffer is freed once parsed, and the result
// is null when the asset is missing or does not parse. The caller frees the tree.
json_node *settings_index(void)
{
    size_t len = 0;
    char *text = example_asset("/twin/examples/index.json", &len);
    json_node *root = text ? json_parse(text, nullptr, 0) : nullptr;
    free(text);
    return root;
}

}   // namespace

// Writes one object per index entry. A missing "examples" member, or one that is not an array,
// gives an empty list. blank_mm is copied as raw JSON, or null when absent. The tree is freed only
// after every string taken from it has been written.
void put_examples(jb_buf *b)
{
    json_node *root = settings_index();
    json_node *list = json_get(root, "examples");
    jb_puts(b, "{\"examples\":[");
    for (size_t i = 0; list && list->kind == JSON_ARRAY && i < list->count; i++) {
        json_node *e = json_at(list, i);
        const char *material = json_str(json_get(e, "material"));
        // The comma goes before every entry after the first.
        jb_puts(b, i ? ",{\"id\":" : "{\"id\":");
        jb_str(b, json_str(json_get(e, "id")));
        jb_puts(b, ",\"title\":");
        jb_str(b, json_str(json_get(e, "title")));
        jb_puts(b, ",\"material\":");
        jb_str(b, material);
        jb_puts(b, ",\"material_name\":");
        jb_str(b, material_name(material));
        jb_puts(b, ",\"blank_mm\":");
        json_node *blank = json_get(e, "blank_mm");
        if (blank) jb_json(b, blank);
        else jb_puts(b, "null");
        jb_puts(b, ",\"summary\":");
        jb_str(b, json_str(json_get(e, "summary")));
        jb_puts(b, "}");
    }
    jb_puts(b, "]}");
    json_free(root);
}

// The index is read again on each call. The search stops at the first entry whose id matches; a
// null id is never found.
bool example_known(const char *id)
{
    json_node *root = settings_index();
    json_node *list = json_get(root, "examples");
    bool found = false;
    for (size_t i = 0; id && list && list->kind == JSON_ARRAY && i < list->count && !found; i++)
        found = !strcmp(json_str(json_get(json_at(list, i), "id")), id);
    json_free(root);
    return found;
}
