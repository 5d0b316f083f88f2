// The CAM job tools: job_get reads the job program_generate or the window's CAM page kept with a
// program version and numbers its operations, set-up by set-up, so that a client can name them;
// job_edit applies a client's edits by those numbers to a copy and generates the changed job again
// through program_generate, storing nothing when one edit cannot be made.
#include "ai/ai_job_tools.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ai/ai_gen.h"
#include "ai/ai_helpers.h"
#include "cam/cam_job.h"
#include "foundation/json.h"

// JOB_WORDS caps one operation's description, JOB_SUMMARY caps the summary sentence, and
// JOB_LISTED is how many operations that sentence lists.
enum { JOB_WORDS = 160, JOB_SUMMARY = 1000, JOB_LISTED = 12 };

static const char job_note[] =
    "job_edit changes it and generates it again as the next version: {feature: k, set: {...}} a value of operation k "
    "(null removes it), {feature: k, remove: true}, {insert: k, op: {...}} a new one before k, {set: {...}} the job's "
    "own values (tool, tools, material, cutting, safe_z, title ...); setup: s in each for a job in setups";

// "version" as the store numbers them; past its last possible number it names none.
static int job_version_arg(const ai_call *c)
{
    // A negative or NaN version becomes 0, the last version; a fraction is truncated (3.7 is read
    // as 3). Anything above 9999 becomes 10000, which names no stored version.
    double v = arg_num(c->args, "version", 0);
    if (!(v >= 0)) return 0;
    return v > 9999 ? 10000 : (int)v;
}

// Appends to a line already started, cutting it where it is full.
static void job_words_add(char *out, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
static void job_words_add(char *out, size_t size, const char *fmt, ...)
{
    // Does nothing once the line is full; vsnprintf cuts whatever does not fit, at a byte.
    size_t used = strlen(out);
    if (used + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(out + used, size - used, fmt, ap);
    va_end(ap);
}

// At most n bytes of a text, never ending inside a UTF-8 sequence.
static int job_utf8_cut(const char *text, int n)
{
    // strnlen reads at most n+1 bytes, so the text need not end nearby. When the text is longer
    // than n, the cut steps back over continuation bytes (10xxxxxx). Example: "é" is two bytes, so
    // n = 1 gives 0, not half of it.
    int len = (int)strnlen(text, (size_t)n + 1);
    if (len <= n) return len;
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    return n;
}

static bool job_has_num(json_node *f, const char *key, double *v)
{
    json_node *n = json_get(f, key);
    // Only finite numbers count. Otherwise *v is left as it was, so the caller's default stands.
    if (!n || n->kind != JSON_NUMBER || !std::isfinite(n->number)) return false;
    *v = n->number;
    return true;
}

static void job_words_what(json_node *f, char *out, size_t size, bool *circle)
{
    json_node *geometry = json_get(f, "geometry"), *shape = json_get(f, "shape"), *text = json_get(f, "text");
    json_node *points = json_get(f, "points");
    *circle = false;
    // The first present member decides the wording: geometry, then shape, then text, then points.
    // A circle without d prints its diameter as nan, and *circle tells the caller that the
    // diameter is already written.
    if (geometry && geometry->kind == JSON_STRING) {
        job_words_add(out, size, " %.*s", job_utf8_cut(geometry->text, 40), geometry->text);
    } else if (shape && shape->kind == JSON_STRING) {
        double d = NAN, cx = 0, cy = 0, x0 = 0, x1 = 0, y0 = 0, y1 = 0;
        if (!strcmp(shape->text, "circle")) {
            *circle = true;
            job_has_num(f, "d", &d), job_has_num(f, "cx", &cx), job_has_num(f, "cy", &cy);
            job_words_add(out, size, " circle D%g at X%g Y%g", d, cx, cy);
        } else if (!strcmp(shape->text, "rect")) {
            job_has_num(f, "x0", &x0), job_has_num(f, "x1", &x1), job_has_num(f, "y0", &y0), job_has_num(f, "y1", &y1);
            job_words_add(out, size, " rectangle X%g..%g Y%g..%g", x0, x1, y0, y1);
        } else {
            job_words_add(out, size, " %.*s", job_utf8_cut(shape->text, 20), shape->text);
        }
    } else if (text && text->kind == JSON_STRING) {
        job_words_add(out, size, " \"%.*s\"", job_utf8_cut(text->text, 30), text->text);
    } else if (points && points->kind == JSON_ARRAY) {
        job_words_add(out, size, " at %d point(s)", (int)points->count);
    }
}

// Example: {op: "pocket", shape: "rect", x0: 0, x1: 20, y0: 0, y1: 10, depth: 3, tool: "6mm"}
// reads "pocket rectangle X0..20 Y0..10, 3 mm deep (6mm)".
void job_op_words(json_node *f, char *out, size_t size)
{
    if (!size) return;
    if (size > (size_t)JOB_WORDS) size = JOB_WORDS;
    json_node *op = json_get(f, "op");
    snprintf(out, size, "%s", op && op->kind == JSON_STRING ? op->text : "?");
    bool circle;
    job_words_what(f, out, size, &circle);
    json_node *d = json_get(f, "d"), *fit = json_get(f, "fit"), *tool = json_get(f, "tool");
    double v;
    // A circle's d was already given as its diameter, so it is not repeated.
    if (d && !circle) {
        if (d->kind == JSON_NUMBER) job_words_add(out, size, " D%g", d->number);
        else if (d->kind == JSON_STRING) job_words_add(out, size, " D%.*s", job_utf8_cut(d->text, 20), d->text);
    }
    if (job_has_num(f, "depth", &v)) job_words_add(out, size, ", %g mm deep", v);
    if (fit && fit->kind == JSON_STRING) job_words_add(out, size, ", %.*s", job_utf8_cut(fit->text, 10), fit->text);
    if (tool && tool->kind == JSON_STRING) job_words_add(out, size, " (%.*s)", job_utf8_cut(tool->text, 30), tool->text);
    else if (tool && tool->kind == JSON_NUMBER) job_words_add(out, size, " (T%g)", tool->number);
}

// The operations array and the summary of the first twelve; the number of operations.
static int job_operations(jb_buf *b, json_node *job, char *summary, size_t size)
{
    // A job with a setups array is numbered setup by setup, with feature numbers restarting at 1
    // in each. Without one, the job's own features form the only group. These are the numbers
    // job_edit's feature and setup take.
    json_node *setups = json_get(job, "setups");
    bool in_setups = setups && setups->kind == JSON_ARRAY;
    size_t groups = in_setups ? setups->count : 1;
    int n = 0;
    summary[0] = 0;
    jb_puts(b, "[");
    for (size_t s = 0; s < groups; s++) {
        json_node *features = json_get(in_setups ? setups->items[s] : job, "features");
        for (size_t k = 0; features && features->kind == JSON_ARRAY && k < features->count; k++) {
            char words[JOB_WORDS];
            job_op_words(features->items[k], words, sizeof words);
            json_node *op = json_get(features->items[k], "op");
            jb_puts(b, n ? ",{" : "{");
            if (in_setups) jb_putf(b, "\"setup\":%d,", (int)s + 1);
            jb_putf(b, "\"feature\":%d,\"op\":", (int)k + 1);
            jb_str(b, op && op->kind == JSON_STRING ? op->text : "?");
            jb_puts(b, ",\"words\":");
            jb_str(b, words);
            jb_puts(b, "}");
            n++;
            // Every operation goes into the array; only the first JOB_LISTED go into the sentence.
            if (n > JOB_LISTED) continue;
            const char *sep = n > 1 ? "; " : "";
            if (in_setups) job_words_add(summary, size, "%s%d.%d %s", sep, (int)s + 1, (int)k + 1, words);
            else job_words_add(summary, size, "%s%d %s", sep, (int)k + 1, words);
        }
    }
    jb_puts(b, "]");
    // The tail always fits: the summary is cut at a whole character to leave room for it. Example:
    // 20 operations give "; ... (20 in all)", 17 bytes, so at most 983 bytes of the 1001-byte
    // summary remain.
    if (n > JOB_LISTED) {
        char tail[48];
        int len = snprintf(tail, sizeof tail, "; ... (%d in all)", n);
        size_t room = size - 1 - (size_t)len;
        if (strlen(summary) > room) summary[job_utf8_cut(summary, (int)room)] = 0;
        job_words_add(summary, size, "%s", tail);
    }
    return n;
}

int t_job_get(ai_call *c)
{
    const char *name = arg_str(c->args, "name", "");
    if (!name[0])
        return fail(c, "job_get wants name: a program program_generate or the window's CAM page made "
                       "(program_versions lists the programs)");
    if (!file_name_ok(name))
        return fail(c, "name: letters, digits, blanks, . _ - only (at most 100, not beginning with a dot, no \"..\")");
    // An absent version arrives as 0, which asks the store for the last job.
    int version = job_version_arg(c);
    cam_job_meta_t meta;
    char err[700] = "";
    json_node *job = cam_job_load(name, version, &meta, err, sizeof err);
    if (!job)
        return fail(c, "program %s: %s - a program written line by line has no CAM job; program_generate keeps one "
                       "with every version it makes", name, err);
    jb_buf *b = &c->out;
    jb_puts(b, "{\"name\":");
    jb_str(b, name);
    jb_putf(b, ",\"version\":%d,\"program_version\":%d,\"time\":", meta.version, meta.program);
    jb_str(b, meta.time);
    jb_puts(b, ",\"author\":");
    jb_str(b, meta.author);
    jb_puts(b, ",\"versions\":");
    // An empty list from the store is written as [] so the reply stays valid JSON.
    jb_buf list = {};
    cam_job_list(name, &list);
    jb_puts(b, list.len ? list.text : "[]");
    jb_free(&list);
    jb_puts(b, ",\"job\":");
    jb_json(b, job);
    jb_puts(b, ",\"operations\":");
    char summary[JOB_SUMMARY + 1];
    int n = job_operations(b, job, summary, sizeof summary);
    jb_puts(b, ",\"note\":");
    jb_str(b, job_note);
    jb_puts(b, "}");
    json_node *setups = json_get(job, "setups");
    bool in_setups = setups && setups->kind == JSON_ARRAY;
    say(c, "%s: its CAM job%s (version %d, %s%s%s) - %d operation(s): %s. job_edit changes it and generates it again.",
        name, in_setups ? " in setups" : "", meta.version, meta.author[0] ? meta.author : "?", meta.time[0] ? ", " : "",
        meta.time, n, summary);
    json_free(job);
    return 1;
}

// ---- job_edit --------------------------------------------------------------------------------

#define JOB_MACHINE_IN                                                                                              \
    "\"machine\":{\"type\":\"string\",\"description\":\"which machine. Leave it out for the machine the user sees and "   \
    "means - the one in their Ferrowvale Studio window (\\\"window\\\"; needs the window open with its AI switch on). "   \
    "\\\"sandbox\\\" (or \\\"sandbox-<name>\\\") is an invisible practice machine of yours, faster than real time (far "   \
    "faster moving, a few times while cutting), shared by the user's AI clients: the user does not see it - use it "    \
    "only to try something out, and say so when you report. No other names. Left out while the window's AI switch is " \
    "off: \\\"sandbox\\\"\"}"

// The input schema for job_edit. The edit's shape rules are checked by je_check_ops, not by this
// schema.
const char JOB_EDIT_INPUT[] =
    "{\"type\":\"object\",\"properties\":{\"name\":{\"type\":\"string\",\"description\":\"the program's name\"},\"ver"
    "sion\":{\"type\":\"integer\",\"description\":\"the job's version to start from (0: the last)\"},\"edits\":{\"type"
    "\":\"array\",\"items\":{\"type\":\"object\",\"properties\":{\"feature\":{\"type\":\"integer\",\"description\":\"th"
    "e operation (from 1, as job_get numbers them)\"},\"set\":{\"type\":\"object\",\"description\":\"values to change "
    "(null: removed)\"},\"remove\":{\"type\":\"boolean\"},\"move\":{\"type\":\"integer\",\"description\":\"with featur"
    "e: the place it moves to (from 1)\"},\"insert\":{\"type\":\"integer\",\"description\":\"a new operation before th"
    "is one\"},\"op\":{\"type\":\"object\",\"description\":\"the new operation, as program_generate's features\"},\"se"
    "tup\":{\"type\":\"integer\",\"description\":\"a job in setups: which (from 1)\"}},\"additionalProperties\":false}"
    "},\"verify\":{\"type\":\"boolean\",\"default\":true},\"stock\":{\"type\":\"string\",\"enum\":[\"current\",\"fresh"
    "\"],\"default\":\"current\",\"description\":\"current: the machine's workpiece as it is, cuts and all (carry on "
    "with a part already cut); fresh: a new blank (a whole program from the start)\"}," JOB_MACHINE_IN
    "},\"required\":[\"name\",\"edits\"],\"additionalProperties\":false}";

#undef JOB_MACHINE_IN

namespace {

// One edit as given; absent numbers are 0, numbers that are no small integer -1.
struct je_edit {
    // The *_on flags record presence, because an absent number reads as 0. The set and op members
    // point into the call's arguments and are not owned.
    bool feature_on, insert_on, move_on, remove;
    int feature, insert, move, setup;
    json_node *set, *op;
};

// An absent key gives 0 with *present false. A non-number, a fraction, NaN, or a magnitude of 1e6
// or more gives -1, which the range checks then refuse. Example: 2.5 gives -1.
int je_int(json_node *e, const char *key, bool *present)
{
    json_node *v = json_get(e, key);
    if (present) *present = v != nullptr;
    if (!v) return 0;
    if (v->kind != JSON_NUMBER || !(std::fabs(v->number) < 1e6) || v->number != std::floor(v->number)) return -1;
    return (int)v->number;
}

void je_read(json_node *e, je_edit *d)
{
    *d = {};
    d->feature = je_int(e, "feature", &d->feature_on);
    d->insert = je_int(e, "insert", &d->insert_on);
    d->move = je_int(e, "move", &d->move_on);
    d->setup = je_int(e, "setup", nullptr);
    d->remove = json_flag(json_get(e, "remove"), false);
    d->set = json_get(e, "set");
    d->op = json_get(e, "op");
}

bool je_why(char *why, size_t n, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Always returns false, so a caller can write return je_why(...) in one step.
bool je_why(char *why, size_t n, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, n, fmt, ap);
    va_end(ap);
    return false;
}

void je_member(jb_buf *b, bool *first, const char *key, const json_node *value)
{
    jb_puts(b, *first ? "" : ",");
    *first = false;
    jb_str(b, key);
    jb_puts(b, ":");
    jb_json(b, value);
}

// The object's members that set does not name, in their order, then set's members that are not
// null: a null removes the member.
void je_merge(jb_buf *b, json_node *obj, json_node *set)
{
    // set's members come last, in set's order, so a changed member moves to the end. Example:
    // {a:1, b:2, c:3} with {b:5, c:null, d:4} gives {a:1, b:5, d:4}. set must be a non-null
    // object.
    bool first = true;
    jb_puts(b, "{");
    for (size_t k = 0; obj && obj->kind == JSON_OBJECT && k < obj->count; k++)
        if (!json_get(set, obj->keys[k])) je_member(b, &first, obj->keys[k], obj->items[k]);
    for (size_t k = 0; k < set->count; k++)
        if (set->items[k]->kind != JSON_NULL) je_member(b, &first, set->keys[k], set->items[k]);
    jb_puts(b, "}");
}

// The object with one member's value given as JSON text (added at the end when it has none).
void je_replace(jb_buf *b, json_node *obj, const char *key, const char *value)
{
    // The value text is inserted unparsed, and only the first member with that key is replaced.
    bool first = true, done = false;
    jb_puts(b, "{");
    for (size_t k = 0; obj && obj->kind == JSON_OBJECT && k < obj->count; k++) {
        jb_puts(b, first ? "" : ",");
        first = false;
        jb_str(b, obj->keys[k]);
        jb_puts(b, ":");
        if (!done && !strcmp(obj->keys[k], key)) {
            jb_puts(b, value);
            done = true;
        } else {
            jb_json(b, obj->items[k]);
        }
    }
    if (!done) {
        jb_puts(b, first ? "" : ",");
        jb_str(b, key);
        jb_puts(b, ":");
        jb_puts(b, value);
    }
    jb_puts(b, "}");
}

// The operations after one edit naming a feature or an insert, as a JSON array.
bool je_operations(const je_edit *d, json_node *features, int n, jb_buf *out, char *why, size_t wn)
{
    // order is a permutation of the old positions; a move shifts the operations between from and
    // to by one. Example: five operations, feature 2 moved to 4, gives order [0, 2, 3, 1, 4].
    int *order = (int *)malloc(sizeof(int) * (size_t)(n > 0 ? n : 1));
    if (!order) return je_why(why, wn, "out of memory");
    for (int i = 0; i < n; i++) order[i] = i;
    int edited = d->feature_on ? d->feature - 1 : -1;
    if (d->move_on) {
        int from = edited, to = d->move - 1;
        for (int i = from; i < to; i++) order[i] = order[i + 1];
        for (int i = from; i > to; i--) order[i] = order[i - 1];
        order[to] = edited;
    }
    int written = 0;
    jb_puts(out, "[");
    // The loop runs one place past the end so that insert n+1 appends. A removed operation is
    // skipped, and set is merged only into the edited operation.
    for (int place = 0; place <= n; place++) {
        if (d->insert_on && place == d->insert - 1) {
            jb_puts(out, written++ ? "," : "");
            jb_json(out, d->op);
        }
        if (place == n) break;
        json_node *f = features->items[order[place]];
        if (order[place] == edited && d->remove) continue;
        jb_puts(out, written++ ? "," : "");
        if (order[place] == edited && d->set) je_merge(out, f, d->set);
        else jb_json(out, f);
    }
    jb_puts(out, "]");
    free(order);
    // An edit that leaves no operations is refused.
    if (!written) return je_why(why, wn, "the last operation removed: a job has one at least");
    return true;
}

const char *const je_move_why =
    "move: with feature k alone (not remove or insert) - the place it moves to, 1 to %d; the others keep their order";

// What an edit naming a feature or an insert asks for is possible on n operations.
bool je_check_ops(const je_edit *d, int n, bool in_setups, char *why, size_t wn)
{
    // A move needs feature and excludes remove; a feature alone must ask for something. Set and
    // move together are allowed, and both apply. An insert must fall in 1..n+1 and bring an object
    // with an op member.
    if (d->feature_on) {
        if (d->insert_on) return je_why(why, wn, "feature or insert, not both");
        if (d->feature < 1 || d->feature > n)
            return je_why(why, wn, "feature %d: the job has %d operation(s)%s", d->feature, n,
                          in_setups ? " in that setup" : "");
        if (d->move_on && (d->remove || d->move < 1 || d->move > n)) return je_why(why, wn, je_move_why, n);
        if (!d->move_on && !d->remove && !d->set)
            return je_why(why, wn, "feature %d: set: {...} its values to change, remove: true, or move: the place it "
                                   "moves to",
                          d->feature);
        return true;
    }
    if (d->move_on) return je_why(why, wn, je_move_why, n);
    if (d->insert < 1 || d->insert > n + 1 || !d->op || d->op->kind != JSON_OBJECT || !json_get(d->op, "op"))
        return je_why(why, wn, "insert: k from 1 to %d (%d: at the end) and op: the new operation, as program_generate's "
                               "features take it ({op: \"pocket\", ...})",
                      n + 1, n + 1);
    return true;
}

// The set-up's or the job's own values merged with set, its refused keys refused.
bool je_values(const je_edit *d, json_node *container, bool in_setups, jb_buf *out, char *why, size_t wn)
{
    if (!d->set)
        return je_why(why, wn, "an edit without feature or insert sets the job's own values: {set: {...}}");
    // Inside a setup only "features" is refused, since the loop checks the first entry alone; for
    // a job without setups all four keys are refused.
    static const char *const refused[] = {"features", "setups", "name", "nest"};
    for (size_t k = 0; k < d->set->count; k++)
        for (size_t r = 0; r < (in_setups ? 1 : 4); r++)
            if (!strcmp(d->set->keys[k], refused[r]))
                return je_why(why, wn, "\"%s\" is not set here", refused[r]);
    je_merge(out, container, d->set);
    return true;
}

json_node *je_parse(jb_buf *b, const char *what, char *why, size_t wn)
{
    char err[300] = "";
    json_node *n = b->text ? json_parse(b->text, err, sizeof err) : nullptr;
    if (!n) je_why(why, wn, "%s again: %s", what, err[0] ? err : "out of memory");
    jb_free(b);
    return n;
}

// The job after one edit, or null with the reason. The caller frees it.
json_node *je_apply(json_node *job, json_node *e, char *why, size_t wn)
{
    if (!e || e->kind != JSON_OBJECT) {
        je_why(why, wn, "an edit is an object: {feature, set} | {feature, remove: true} | {feature, move} | {insert, "
                        "op} | {set}");
        return nullptr;
    }
    je_edit d;
    je_read(e, &d);
    if (d.set && d.set->kind != JSON_OBJECT) return je_why(why, wn, "set: an object of the values to change"), nullptr;
    json_node *setups = json_get(job, "setups");
    // The mere presence of a setups member counts. If it is not an array, its count is 0 and every
    // setup number is refused.
    bool in_setups = setups != nullptr;
    int count = setups && setups->kind == JSON_ARRAY ? (int)setups->count : 0;
    json_node *container = job;
    if (in_setups) {
        if (d.setup < 1 || d.setup > count)
            return je_why(why, wn, "a job in %d setups: say which one (setup: 1 .. %d)", count, count), nullptr;
        container = setups->items[d.setup - 1];
    } else if (d.setup) {
        return je_why(why, wn, "setup: this job has no setups"), nullptr;
    }
    json_node *features = json_get(container, "features");
    int n = features && features->kind == JSON_ARRAY ? (int)features->count : 0;
    jb_buf part{};
    if (d.feature_on || d.insert_on) {
        if (!je_check_ops(&d, n, in_setups, why, wn)) return nullptr;
        jb_buf ops{};
        if (!je_operations(&d, features, n, &ops, why, wn)) {
            jb_free(&ops);
            return nullptr;
        }
        // Read back before it goes into the job, so that a fault is told as the operations'.
        char err[300] = "";
        // The operations are parsed once here as well, so that a malformed new op is reported as
        // the operations' fault rather than the whole job's.
        json_node *again = ops.text ? json_parse(ops.text, err, sizeof err) : nullptr;
        if (!again) {
            je_why(why, wn, "the operations again: %s", err[0] ? err : "out of memory");
            jb_free(&ops);
            return nullptr;
        }
        json_free(again);
        je_replace(&part, container, "features", ops.text);
        jb_free(&ops);
    } else if (!je_values(&d, container, in_setups, &part, why, wn)) {
        jb_free(&part);
        return nullptr;
    }
    if (!in_setups) return je_parse(&part, "the job", why, wn);
    jb_buf list{}, whole{};
    jb_puts(&list, "[");
    // Only the chosen setup is replaced by the edited text; the others are copied unchanged.
    for (int s = 0; s < count; s++) {
        jb_puts(&list, s ? "," : "");
        if (s == d.setup - 1) jb_puts(&list, part.text);
        else jb_json(&list, setups->items[s]);
    }
    jb_puts(&list, "]");
    jb_free(&part);
    je_replace(&whole, job, "setups", list.text);
    jb_free(&list);
    return je_parse(&whole, "the job", why, wn);
}

bool je_call_gives(const ai_call *c, const char *key)
{
    return c->args && json_get(c->args, key);
}

// program_generate's arguments: the job's members but its name (and those the call gives), then
// the program's name and the call's machine, verify and stock.
json_node *je_generate_args(const ai_call *c, json_node *job, const char *name, char *err, size_t en)
{
    // The call's machine, verify and stock, when given, replace the job's own.
    static const char *const from_call[] = {"machine", "verify", "stock"};
    jb_buf b{};
    bool first = true;
    jb_puts(&b, "{");
    for (size_t k = 0; k < job->count; k++) {
        const char *key = job->keys[k];
        bool skip = !strcmp(key, "name");
        for (const char *own : from_call) skip = skip || (!strcmp(key, own) && je_call_gives(c, own));
        if (!skip) je_member(&b, &first, key, job->items[k]);
    }
    // The program's name is always written after the job's members, replacing the job's name
    // member.
    jb_puts(&b, first ? "\"name\":" : ",\"name\":");
    jb_str(&b, name);
    first = false;
    for (const char *own : from_call)
        if (je_call_gives(c, own)) je_member(&b, &first, own, json_get(c->args, own));
    jb_puts(&b, "}");
    json_node *args = b.text ? json_parse(b.text, err, en) : nullptr;
    jb_free(&b);
    return args;
}

// The generator's sentence after what job_edit did, cut whole characters short of the text's room.
void je_prefix(ai_call *c, const char *name, int version, int edits)
{
    // The name is cut to 100 bytes. The joined sentence is then cut at a whole UTF-8 character so
    // that it fits c->text.
    char before[200];
    snprintf(before, sizeof before, "%.100s version %d's job changed (%d edit(s)) and generated again: ", name, version,
             edits);
    char text[sizeof c->text];
    snprintf(text, sizeof text, "%s%s", before, c->text);
    text[job_utf8_cut(text, (int)sizeof text - 1)] = 0;
    memcpy(c->text, text, sizeof text);
}

}   // namespace

int t_job_edit(ai_call *c)
{
    const char *name = arg_str(c->args, "name", "");
    if (!name[0])
        return fail(c, "job_edit wants name: a program program_generate or the window's CAM page made (job_get shows "
                       "its job)");
    json_node *edits = c->args ? json_get(c->args, "edits") : nullptr;
    if (!edits || edits->kind != JSON_ARRAY || !edits->count)
        return fail(c, "job_edit wants edits: [{feature: 2, set: {depth: 3}}, {feature: 4, remove: true}, {insert: 1, "
                       "op: {op: \"face\", ...}}, {set: {safe_z: 8}}] - feature k as job_get numbers them");
    if (!file_name_ok(name))
        return fail(c, "name: letters, digits, blanks, . _ - only (at most 100, not beginning with a dot, no \"..\")");
    cam_job_meta_t meta;
    char err[700] = "";
    json_node *job = cam_job_load(name, job_version_arg(c), &meta, err, sizeof err);
    if (!job)
        return fail(c, "program %s: %s - a program written line by line has no CAM job (program_edit changes its lines)",
                    name, err);
    // Edits apply in turn, each to the job the previous edit left, so later numbers count the
    // operations after earlier edits. The first failure stops everything, before anything is
    // generated or stored.
    for (size_t k = 0; k < edits->count; k++) {
        json_node *changed = je_apply(job, edits->items[k], err, sizeof err);
        json_free(job);
        if (!changed) return fail(c, "edit %d: %s (nothing changed, nothing generated)", (int)k + 1, err);
        job = changed;
    }
    json_node *args = je_generate_args(c, job, name, err, sizeof err);
    json_free(job);
    if (!args) return fail(c, "the changed job: %s", err);
    // The call's own arguments are swapped back after generating, so their owner still frees them
    // and the built arguments are freed here.
    json_node *own = c->args;
    c->args = args;
    int ok = t_generate_gcode(c);
    c->args = own;
    json_free(args);
    // The prefix is added only when generation succeeded; a failure's text is left as the
    // generator wrote it.
    if (ok) je_prefix(c, name, meta.version, (int)edits->count);
    return ok;
}
