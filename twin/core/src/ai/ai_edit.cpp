// Programs changed by intent and put on machines: program_edit checks its edits, applies them in
// order and keeps the result as a new version with the difference; program_load puts a program on
// a practice machine at once or opens it in the user's window with their yes, saying in words how
// it differs from the program loaded there.
#include "ai/ai_edit.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_twin.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/tr_format.h"
#include "prog/progedit.h"
#include "prog/progstore.h"
#include "prog/progstore_diff.h"

// Schema fragment for the "machine" argument, joined into PROGRAM_LOAD_INPUT by string-literal
// concatenation. Its quoted names carry a double escape because the description is itself a JSON
// string inside a C string.
#define EDIT_MACHINE_IN                                                                                              \
    "\"machine\":{\"type\":\"string\",\"description\":\"which machine. Leave it out for the machine the user sees and "   \
    "means - the one in their Ferrowvale Studio window (\\\"window\\\"; needs the window open with its AI switch on). "   \
    "\\\"sandbox\\\" (or \\\"sandbox-<name>\\\") is an invisible practice machine of yours, faster than real time (far "   \
    "faster moving, a few times while cutting), shared by the user's AI clients: the user does not see it - use it "    \
    "only to try something out, and say so when you report. No other names. Left out while the window's AI switch is " \
    "off: \\\"sandbox\\\"\"}"

// JSON Schema for program_edit's arguments. Only "edits" is required, and additionalProperties
// false declares no other keys. The op enum names the same six ops as EDIT_OPS; the per-op keys
// are described in words only, and edit_read checks them.
const char PROGRAM_EDIT_INPUT[] =
    "{\"type\":\"object\",\"properties\":{\"gcode\":{\"type\":\"string\",\"description\":\"the program's text (or name "
    "and version)\"},\"name\":{\"type\":\"string\"},\"version\":{\"type\":\"integer\",\"description\":\"with name, no "
    "gcode: that saved version (0: the last)\"},\"edits\":{\"type\":\"array\",\"items\":{\"type\":\"object\",\"properties"
    "\":{\"op\":{\"type\":\"string\",\"enum\":[\"set_s\",\"set_f\",\"shift_z\",\"scale_z\",\"split\",\"safe_z\"]}},\"requ"
    "ired\":[\"op\"]},\"description\":\"each {op, ...}: set_s {value}; set_f {value | scale}; shift_z {by[, all]}; "
    "scale_z {factor[, all]}; split {from, to, into}; safe_z {z}; any of them with from, to (file lines)\"},\"save\":{"
    "\"type\":\"boolean\",\"default\":true}},\"required\":[\"edits\"],\"additionalProperties\":false}";
// "diff" may be null: t_program_edit writes null when progstore_diff produces nothing.
const char PROGRAM_EDIT_OUTPUT[] =
    "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"gcode\":{\"t"
    "ype\":\"string\"},\"version\":{\"type\":\"integer\"},\"changed_lines\":{\"type\":\"integer\"},\"diff\":{\"type\":[\"ob"
    "ject\",\"array\",\"null\"]}}}";
const char PROGRAM_LOAD_INPUT[] =
    "{\"type\":\"object\",\"properties\":{\"gcode\":{\"type\":\"string\",\"description\":\"the program's text - or leave "
    "it out and give name (and version) of a program in the working folder (program_versions)\"},\"name\":{\"type\":\"s"
    "tring\",\"default\":\"program.nc\"},\"version\":{\"type\":\"integer\",\"description\":\"with name, no gcode: that "
    "saved version's text (0: the last)\"},\"file\":{\"type\":\"string\",\"description\":\"instead of gcode: the "
    "program's path on this computer (a .nc .ngc .gcode .tap ... file, up to 32 MB) - read and kept in the working "
    "folder as a version under its name\"}," EDIT_MACHINE_IN "},\"additionalProperties\":false}";
const char PROGRAM_LOAD_OUTPUT[] =
    "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"lines\":{\"t"
    "ype\":\"integer\"}}}";

namespace {

// Failure text returned when edits is missing, not an array, or holds fewer than 1 or more than 16
// entries. The cap of 16 matches the intents array in t_program_edit.
const char *const EDIT_WANTS =
    "program_edit wants edits (1 to 16, applied in order), e.g. [{\"op\": \"set_s\", \"value\": 22000}, {\"op\": "
    "\"split\", \"from\": 12, \"to\": 40, \"into\": 3}] - op: set_s value, set_f value or scale, shift_z by, scale_z "
    "factor (the cuts: Z <= 0; all: every Z), split into (from, to: the pass), safe_z z; from/to: file lines, default all";

// One accepted (op, key) pair: the JSON key that holds the edit's number, the intent kind it
// becomes, and the range [lo, hi] that edit_read checks it against.
struct edit_op {
    const char *op, *key;
    uint32_t kind;
    double lo, hi;
    bool lo_open;   // the lower bound itself is out of range
};

// set_f has two rows, and the scale row comes first. edit_read skips it unless the edit has a
// "scale" key, so "value" is the fallback. split's range is unbounded here, so its count is
// limited only by what progedit_apply accepts.
const edit_op EDIT_OPS[] = {
    {"set_s", "value", PROGEDIT_SET_S, 0, 30000, false},
    {"set_f", "scale", PROGEDIT_SCALE_F, 0, 10, true},
    {"set_f", "value", PROGEDIT_SET_F, 0, INFINITY, true},
    {"shift_z", "by", PROGEDIT_SHIFT_Z, -INFINITY, INFINITY, false},
    {"scale_z", "factor", PROGEDIT_SCALE_Z, 0, 10, true},
    {"split", "into", PROGEDIT_SPLIT, -INFINITY, INFINITY, false},
    {"safe_z", "z", PROGEDIT_SAFE_Z, 0, INFINITY, true},
};

// One edit into an intent; false with the call failed.
bool edit_read(ai_call *c, json_node *e, int n, progedit_intent *out)
{
    // A missing op defaults to "", which matches no row and fails with the list of ops.
    const char *op = jstr(e, "op", "");
    const edit_op *row = nullptr;
    for (const edit_op &r : EDIT_OPS) {
        // strcmp is nonzero when the names differ.
        if (strcmp(r.op, op) || (r.kind == PROGEDIT_SCALE_F && !json_get(e, "scale"))) continue;
        row = &r;   // set_f: by scale when one is given, else by value
        break;
    }
    // n is the edit's 1-based position, so messages name edits as the user counted them.
    if (!row) return fail(c, "edit %d: op '%s' (set_s, set_f, shift_z, scale_z, split, safe_z)", n, op);
    *out = progedit_intent{};
    out->kind = row->kind;
    // from and to default to 0; EDIT_WANTS describes that as the whole file. Fractions are
    // truncated by the cast.
    out->from = (int32_t)jnum(e, "from", 0);
    out->to = (int32_t)jnum(e, "to", 0);
    json_node *all = json_get(e, "all");
    // Only a real JSON true sets all; a number or string under "all" counts as false.
    out->all = all && all->kind == JSON_BOOL && json_flag(all, false);
    json_node *v = json_get(e, row->key);
    if (!v || v->kind != JSON_NUMBER) return fail(c, "edit %d (%s): wants %s (a number)", n, op, row->key);
    double x = v->number;
    // Both tests are negated comparisons, so NaN fails either way. lo_open excludes lo itself. For
    // example, scale_z factor 0 fails, 10 passes and 10.5 fails; set_s value 0 passes.
    if (!(row->lo_open ? x > row->lo : x >= row->lo) || !(x <= row->hi))
        return fail(c, "edit %d (%s): %g is out of range", n, op, x);
    // split's count goes into layers, truncated (3.7 becomes 3). It also needs positive from and
    // to, because a split has no whole-file default.
    if (row->kind == PROGEDIT_SPLIT) {
        out->layers = (int32_t)x;
        if (out->from <= 0 || out->to <= 0)
            return fail(c, "edit %d (split): from and to - the file lines of the pass to cut in layers, its plunge or "
                           "ramp included", n);
    } else {
        out->value = x;
    }
    return true;
}

// The text edited: the given one, or a stored version; false with the call failed.
bool edit_source(ai_call *c, std::string *text, std::string *name, int *from_version)
{
    // Text given directly takes precedence over name and version.
    const char *gcode = arg_str(c->args, "gcode", nullptr);
    *from_version = 0;
    if (gcode) {
        *text = gcode;
        *name = arg_str(c->args, "name", "edited.nc");
        return true;
    }
    const char *n = arg_str(c->args, "name", nullptr);
    if (!n) return fail(c, "program_edit wants gcode, or name (and version) of a saved program");
    // Version 0 asks progstore_load for the last saved version.
    int version = (int)arg_num(c->args, "version", 0);
    char msg[400];
    char *stored = progstore_load(n, version, msg, sizeof msg);
    if (!stored)
        return fail(c, "no saved program %s%s (program_versions {action: \"list\"} lists them)", n,
                    version > 0 ? " in that version" : "");
    *text = stored;
    // progstore_load's buffer is released with free once it has been copied into the string.
    free(stored);
    *name = n;
    *from_version = version > 0 ? version : progstore_last(n);
    return true;
}

// Counts line feeds, plus one for a last line without a feed: "a\nb" gives 2, "a\nb\n" gives 2,
// and "" gives 0.
int edit_lines(const char *t)
{
    int n = 0;
    size_t len = strlen(t);
    for (size_t i = 0; i < len; i++) n += t[i] == '\n';
    return n + (len && t[len - 1] != '\n');
}

// Line i (from 0) of a text: its start and length without the line feed.
struct edit_lines_of {
    // Pointers into the constructor's text; that text must outlive this object.
    std::vector<std::pair<const char *, size_t>> lines;
    explicit edit_lines_of(const char *t)
    {
        // A trailing line feed adds no empty entry, so lines.size() equals edit_lines for the same
        // text.
        for (const char *p = t; *p;) {
            const char *e = strchr(p, '\n');
            size_t n = e ? (size_t)(e - p) : strlen(p);
            lines.push_back({p, n});
            p += n + (e ? 1 : 0);
        }
    }
    bool same(size_t i, const edit_lines_of &o, size_t k) const
    {
        // Lengths are compared first, so memcmp never reads past the shorter line.
        return lines[i].second == o.lines[k].second && !memcmp(lines[i].first, o.lines[k].first, lines[i].second);
    }
};

// Both languages of one sentence: the English format and the translated one already chosen for
// the count.
void edit_words(char *en, size_t en_size, char *loc, size_t loc_size, const char *en_fmt, const char *loc_fmt, ...)
{
    va_list ap, again;
    va_start(ap, loc_fmt);
    // A va_list can be consumed only once, so the translated format gets its own copy. Both
    // formats must take the same arguments in the same order.
    va_copy(again, ap);
    vsnprintf(en, en_size, en_fmt, ap);
    tr_vsnprintf(loc, loc_size, loc_fmt, again);
    va_end(again);
    va_end(ap);
}

// The user's answer in the window; false with the call failed (or declined).
bool edit_window_yes(ai_call *c, const char *name, const char *en_diff, const char *loc_diff, bool start)
{
    // fmt serves as the English format; its translation is looked up from the same key at 194.
    const char *fmt = start ? i18n_mark("ai", "Open %s in the window and run it: %s") : i18n_mark("ai", "Open %s in the window: %s");
    char en[600], loc[1400];
    snprintf(en, sizeof en, fmt, name, en_diff);
    tr_snprintf(loc, sizeof loc, i18n_gettext("ai", fmt), name, loc_diff);
    // The function returns confirm_ask's answer as its own result.
    return confirm_ask(c, "program", en, loc, false);
}

}   // namespace

void ai_diff_summary(const char *now, const char *next, char *en, size_t en_size, char *loc, size_t loc_size)
{
    // Null texts count as empty. The summary is built from the count of equal leading lines (head)
    // and equal trailing lines (tail).
    edit_lines_of a(now ? now : ""), b(next ? next : "");
    int n_old = edit_lines(now ? now : ""), n_new = edit_lines(next ? next : "");
    size_t head = 0;
    while (head < a.lines.size() && head < b.lines.size() && a.same(head, b, head)) head++;
    size_t tail = 0;
    // tail is bounded by each size minus head, so head and tail never overlap. For old "a b a" and
    // new "a a": head is 1, and tail stops at 1.
    while (tail < a.lines.size() - head && tail < b.lines.size() - head &&
           a.same(a.lines.size() - 1 - tail, b, b.lines.size() - 1 - tail))
        tail++;
    // The line count of the new text picks singular or plural, in English by n == 1 and in the
    // user's language by i18n_ngettext.
    uint64_t n = (uint64_t)n_new;
    // Both texts consisting only of their common head means they are line for line the same.
    if ((size_t)n_old == head && (size_t)n_new == head) {
        edit_words(en, en_size, loc, loc_size,
                   n == 1 ? "the same text as the program loaded now (%d line)"
                          : "the same text as the program loaded now (%d lines)",
                   i18n_ngettext("ai", "the same text as the program loaded now (%d line)",
                                 "the same text as the program loaded now (%d lines)", n),
                   n_new);
    } else if (n_old > 0) {
        int first = (int)head + 1, last = n_new - (int)tail > first ? n_new - (int)tail : first;
        int there = n_new - (int)tail - (int)head, before = n_old - (int)tail - (int)head;
        edit_words(en, en_size, loc, loc_size,
                   n == 1 ? "%d line; against the program loaded now: lines %d to %d differ (%d lines there, %d before)"
                          : "%d lines; against the program loaded now: lines %d to %d differ (%d lines there, %d before)",
                   i18n_ngettext("ai", "%d line; against the program loaded now: lines %d to %d differ (%d lines there, %d before)",
                                 "%d lines; against the program loaded now: lines %d to %d differ (%d lines there, %d before)",
                                 n),
                   n_new, first, last, there > 0 ? there : 0, before > 0 ? before : 0);
    } else {
        // Reached when the old text has no lines, which is described as no program loaded.
        edit_words(en, en_size, loc, loc_size,
                   n == 1 ? "%d line (no program is loaded now)" : "%d lines (no program is loaded now)",
                   i18n_ngettext("ai", "%d line (no program is loaded now)", "%d lines (no program is loaded now)", n),
                   n_new);
    }
}

int t_program_edit(ai_call *c)
{
    json_node *edits = c->args ? json_get(c->args, "edits") : nullptr;
    // Every edit is read before any text is loaded, so one bad edit fails the call before anything
    // is changed.
    if (!edits || edits->kind != JSON_ARRAY || edits->count < 1 || edits->count > 16) return fail(c, "%s", EDIT_WANTS);
    progedit_intent intents[16];
    for (size_t i = 0; i < edits->count; i++)
        if (!edit_read(c, json_at(edits, i), (int)i + 1, &intents[i])) return 0;
    std::string text, name;
    int from_version = 0;
    if (!edit_source(c, &text, &name, &from_version)) return 0;
    int32_t changed = 0;
    char summary[700] = "", err[400] = "";
    // progedit_apply returns a buffer that is freed at 273, the changed-line count and a summary.
    // It returns null with err filled on failure.
    char *edited = progedit_apply(text.c_str(), intents, (int32_t)edits->count, &changed, summary, sizeof summary, err,
                                  sizeof err);
    if (!edited) return fail(c, "%s", err);
    bool save = arg_bool(c->args, "save", true);
    int version = 0;
    char why[400] = "";
    // A version is saved only when saving is on and at least one line changed; the unchanged flag
    // is not read afterwards.
    if (save && changed > 0) {
        char author[80], reason[760], path[1200];
        // The author is "ai:" plus the client's name, or "ai:AI" when the name is empty.
        snprintf(author, sizeof author, "ai:%s", c->client[0] ? c->client : "AI");
        snprintf(reason, sizeof reason, "program_edit: %s", summary);
        bool unchanged = false;
        version = progstore_save(name.c_str(), edited, author, reason, from_version, nullptr, &unchanged, path,
                                 sizeof path, why, sizeof why);
        // A negative result means nothing was saved. version 0 then leads to the final message,
        // which appends why.
        if (version < 0) version = 0;
    }
    jb_puts(&c->out, "{\"gcode\":");
    jb_str(&c->out, edited);
    jb_puts(&c->out, ",\"name\":");
    jb_str(&c->out, name.c_str());
    jb_putf(&c->out, ",\"version\":%d,\"from_version\":%d,\"changed_lines\":%d,\"edits\":", version, from_version,
            changed);
    jb_str(&c->out, summary);
    jb_puts(&c->out, ",\"diff\":");
    // When progstore_diff writes no difference, the diff field is null.
    if (!progstore_diff(text.c_str(), edited, 8, &c->out)) jb_puts(&c->out, "null");
    jb_puts(&c->out, "}");
    free(edited);
    if (version > 0)
        say(c, "%s version %d (from %d): %s - %d line(s) changed. Check it with program_check {name: \"%s\", version: "
               "%d}.", name.c_str(), version, from_version, summary, changed, name.c_str(), version);
    else
        say(c, "%s: %s - %d line(s) changed%s.", name.c_str(), summary, changed,
            changed == 0 ? " (nothing to save)" : !save ? " (not saved: save false)" : why);
    return 1;
}

int t_open_in_window(ai_call *c)
{
    // gcode defaults to "", so an absent text is offered as an empty program.
    const char *gcode = arg_str(c->args, "gcode", "");
    const char *name = arg_str(c->args, "name", "program.nc");
    json_node *s = c->args ? json_get(c->args, "start") : nullptr;
    // start accepts a nonzero number or a JSON flag.
    bool start = s && (s->kind == JSON_NUMBER ? s->number != 0 : json_flag(s, false));
    // The window's slot is taken before anything is asked of it, and the machine is held with
    // machine_block for the rest of the call.
    if (!acquire_slot_as(c, "window", false) || !ensure_twin(c, false)) return 0;
    machine_block(c, c->machine);
    // The window's current program is fetched first, so the user is shown how the new text differs
    // from it.
    json_node *loaded = rq(c, "{\"cmd\":\"program\"}", 30);
    if (!loaded) return fail(c, "%s", c->twin_error);
    char en[300], loc[900], replaced[100];
    ai_diff_summary(jstr(loaded, "text", ""), gcode, en, sizeof en, loc, sizeof loc);
    // The replaced name is copied (up to 99 bytes) because loaded is freed two lines below.
    snprintf(replaced, sizeof replaced, "%s", jstr(loaded, "name", ""));
    bool running = jflag(loaded, "running");
    json_free(loaded);
    // A running program refuses the call before the user is asked, so no yes is sought for
    // something that cannot happen.
    if (running) return fail(c, "a program is running in the window: it can be replaced once it has ended or been stopped");
    // A refusal or failure has already been recorded by edit_window_yes and confirm_ask.
    if (!edit_window_yes(c, name, en, loc, start)) return 0;
    jb_buf q = {};
    jb_puts(&q, "{\"cmd\":\"job\",\"name\":");
    jb_str(&q, name);
    jb_puts(&q, ",\"text\":");
    jb_str(&q, gcode);
    jb_putf(&q, ",\"start\":%s}", start ? "true" : "false");
    json_node *a = rqj(c, &q, 60);
    if (!a) return fail(c, "the window did not take the program: %s", c->twin_error);
    int lines = (int)jnum(a, "lines", 0);
    json_free(a);
    if (start) note(c, i18n_mark("ai", "opened %s and started it"), name);
    else note(c, i18n_mark("ai", "opened %s"), name);
    jb_putf(&c->out, "{\"opened\":true,\"name\":");
    jb_str(&c->out, name);
    jb_putf(&c->out, ",\"lines\":%d,\"started\":%s,\"replaced\":", lines, start ? "true" : "false");
    jb_str(&c->out, replaced);
    jb_puts(&c->out, ",\"difference\":");
    jb_str(&c->out, en);
    jb_puts(&c->out, "}");
    say(c, "The window has %s now (%d lines)%s; %s.", name, lines, start ? " and runs it" : "", en);
    return 1;
}

int t_program_load(ai_call *c)
{
    const char *gcode = arg_str(c->args, "gcode", nullptr);
    // Only given text is loaded here; name, version and file are not read by this function.
    if (!gcode)
        return fail(c, "program_load wants gcode (the program's text) and a name, or name and version of a saved program");
    if (!use_twin(c, true)) return 0;
    if (ai_twin_is_window(c->machine->twin)) {
        release_twin(c);   // the window's own way takes its slot again
        return t_open_in_window(c);
    }
    const char *name = arg_str(c->args, "name", "program.nc");
    jb_buf q = {};
    jb_puts(&q, "{\"cmd\":\"job\",\"name\":");
    jb_str(&q, name);
    jb_puts(&q, ",\"text\":");
    jb_str(&q, gcode);
    jb_puts(&q, "}");
    // The job is sent without "start", so the program stays loaded and not started.
    json_node *a = rqj(c, &q, 60);
    if (!a) return fail(c, "the program was not taken: %s", c->twin_error);
    int lines = (int)jnum(a, "lines", 0);
    json_free(a);
    jb_puts(&c->out, "{\"loaded\":true,\"name\":");
    jb_str(&c->out, name);
    jb_putf(&c->out, ",\"lines\":%d,\"started\":false}", lines);
    say(c, "%s is loaded on %s (%d lines), not started (program_run starts it).", name, who(c), lines);
    return 1;
}
