// The checks of the job: the twin's set-up check, each operation's problems and the nest's order.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/tr_format.h"
#include "prog/progstore.h"
#include "studio_cam/scm_internal.h"
#include "cam/cam_job.h"
#include "studio_cam/scm_port.h"

// Checks each operation's inputs, gives the nest's cutting order, reads the twin's set-up check
// and builds the rows of the checks list and the program preview. checks_take parses the check
// text from the port only when its generation matches scm_res.seq and was not taken before; it
// fills per-setup answers and totals in scm_res and marks the views stale. scm_checks then appends
// rows through scm_chk_line, which stops at max: nest rows in nest mode, otherwise trial run,
// setups, simulation, fits and changed values. scm_preview caches the selected setup's program
// text under preview_key, and checks_end releases that cache and forgets the taken check.
static const char *const scm_chk_zeros[] = {"Front left top corner", "Centre of the top"};
// Indexed by a setup's turn after clamping to 0..2; index 2 is the held case, matching held = turn
// == 2 in scm_chk_setups.
static const char *const scm_chk_turns[] = {"About U, 180°", "About V, 180°", "Not turned (held another way)"};

// The twin's set-up check as taken, and the preview text with its key.
static struct {
    // checks_take returns early when the port's sequence equals this, so one check text is parsed
    // once; checks_end sets it back to 0.
    int32_t seq;       // the generation whose check was taken last, 0 none
    // Heap text owned here, freed when replaced in scm_preview or in checks_end.
    char *preview;
    // A cache hit in scm_preview needs this to equal the freshly computed preview_key.
    int32_t preview_key;
} scm_chk = {0, nullptr, 0};

// Writes at most 200 bytes, terminator included, so any msg passed in must hold 200; always
// returns true so callers can report a problem with a single return.
static bool scm_checks_say(char *msg, const char *text) {
    if (msg) snprintf(msg, 200, "%s", text);
    return true;
}

// Case-sensitive exact match against the imported shapes; a null or empty name never matches.
static bool scm_checks_shape_named(const char *name) {
    if (!name || !name[0]) return false;
    for (int i = 0; i < scm_c.n_shapes; i++)
        if (!strcmp(scm_c.shapes[i].name, name)) return true;
    return false;
}

// A polygon needs three corners, so at least two separators, and every corner must read.
static bool scm_checks_polygon(const char *points) {
    // Counting ';' first rejects short lists without parsing: "0,0; 10,0" has one separator and
    // fails, "0,0; 10,0; 5,8" has two and goes on to be read.
    int semis = 0;
    for (const char *p = points; *p; p++) semis += *p == ';';
    if (semis < 2) return false;
    jb_buf b = {};
    // The buffer only serves to learn whether every corner reads, so it is freed at once.
    bool ok = points_json(&b, points);
    jb_free(&b);
    return ok;
}

// Returns true when the outline has a problem (message written), false when it is usable; shape 1
// is a rectangle, 2 a circle, 3 a polygon and any other value needs a named imported shape.
static bool scm_checks_outline(const scm_op_t *o, char *msg) {
    switch (o->shape) {
    case 1:
        // Written as a negated comparison so equal corners and NaN both fail: From 0,0 To 0,5 is
        // rejected.
        if (!(o->x1 > o->x0 && o->y1 > o->y0)) return scm_checks_say(msg, i18n_gettext("cam", "Give the rectangle's corners: From X, Y below To X, Y"));
        return false;
    case 2:
        if (!(o->d > 0)) return scm_checks_say(msg, i18n_gettext("cam", "Give the circle's diameter"));
        return false;
    case 3:
        if (!scm_checks_polygon(o->points)) return scm_checks_say(msg, i18n_gettext("cam", "Give the polygon's corners (x,y; x,y ...), three or more"));
        return false;
    default:
        if (!scm_checks_shape_named(o->geometry)) return scm_checks_say(msg, i18n_gettext("cam", "Pick a shape for it (import one under Shapes)"));
        return false;
    }
}

// Leading spaces and tabs are skipped only for the emptiness test; the whole string goes to
// points_json, and unlike a polygon no minimum count of points applies.
static bool scm_checks_holes(const scm_op_t *o, char *msg) {
    const char *p = o->points;
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) return scm_checks_say(msg, i18n_gettext("cam", "Give the holes' centres (x,y; x,y ...)"));
    jb_buf b = {};
    bool ok = points_json(&b, o->points);
    jb_free(&b);
    if (!ok) return scm_checks_say(msg, i18n_gettext("cam", "The holes' centres must be written x,y; x,y ..."));
    return false;
}

// The negated form rejects zero, negative depths and NaN alike.
static bool scm_checks_depth(const scm_op_t *o, char *msg) {
    if (!(o->depth > 0)) return scm_checks_say(msg, i18n_gettext("cam", "The depth must be more than 0"));
    return false;
}

// Clears msg first so an empty message means no problem; a null operation is not bad. Only the
// first problem found is reported, so the order of checks decides which message the user sees.
bool op_bad(const scm_op_t *o, char *msg) {
    if (msg) msg[0] = 0;
    if (!o) return false;
    switch (o->kind) {
    case 0:  // pocket
    case 1:  // contour
    case 7:  // chamfer
        if (scm_checks_outline(o, msg)) return true;
        // For a chamfer the width check takes the place of the depth check: a width above 0
        // returns false without looking at depth, and the message is written only when the width
        // is bad.
        if (o->kind == 7) return !(o->width > 0) && scm_checks_say(msg, i18n_gettext("cam", "Give the chamfer's width"));
        return scm_checks_depth(o, msg);
    case 2:  // engrave
        if (!o->text[0]) return scm_checks_say(msg, i18n_gettext("cam", "Write the text to engrave"));
        return scm_checks_depth(o, msg);
    case 5:  // drill
    case 6:  // bore
        // Short-circuit order: the depth message can only appear once the holes' centres read.
        return scm_checks_holes(o, msg) || scm_checks_depth(o, msg);
    case 8:  // thread milling
        // The thread text is checked before the holes and the depth.
        if (!o->thread[0]) return scm_checks_say(msg, i18n_gettext("cam", "Give the thread (M8, 1/4-20 UNC, G1/4)"));
        return scm_checks_holes(o, msg) || scm_checks_depth(o, msg);
    case 9:  // kept as read: the generator judges it
        return false;
    // Kinds 3, 4 and any kind not listed need only a positive depth.
    default:
        return scm_checks_depth(o, msg);
    }
}


// The parts in cutting order: those the layout placed first, in its order, then the rest by
// index.
int nest_order(bool use_layout, int out[SCM_PARTS]) {
    int n = 0;
    // Marks parts already output, so layout duplicates are skipped and the fill loop adds only the
    // parts the layout left out.
    bool in[SCM_PARTS] = {};
    if (use_layout) {
        int order[SCM_PARTS];
        // lay_order fills order with k part indices in the layout's placing order.
        int k = lay_order(order);
        for (int i = 0; i < k; i++) {
            int p = order[i];
            // Out-of-range and repeated indices are dropped: with 4 parts and layout order 2, 0,
            // 2, 9 the result is 2, 0, then 1, 3, count 4.
            if (p < 0 || p >= scm_c.nest.n_parts || p >= SCM_PARTS || in[p]) continue;
            in[p] = true;
            out[n++] = p;
        }
    }
    // Each part index below both n_parts and SCM_PARTS ends up in out exactly once.
    for (int p = 0; p < scm_c.nest.n_parts && p < SCM_PARTS; p++)
        if (!in[p]) out[n++] = p;
    return n;
}

// Gives operation m's 1-based position when operations are counted part by part in cutting order,
// by operation index within a part; e.g. order 1, 0 with ops 0 and 2 on part 0 and op 1 on part 1
// gives op 1 → 1, op 0 → 2, op 2 → 3.
int nest_op_nth(int m) {
    if (scm_c.nest.n_parts < 1) return 1;
    int order[SCM_PARTS];
    // The layout's order is used only while the layout is fresh; otherwise parts go by index.
    int n = nest_order(lay_fresh(), order);
    int count = 0;
    for (int i = 0; i < n; i++)
        for (int e = 0; e < scm_c.n_ops; e++) {
            if (scm_c.ops[e].part != order[i]) continue;
            count++;
            if (e == m) return count;
        }
    // An operation not counted, such as m = -1 for the cut-out pass, gets the number after the
    // last one, 4 in the example above.
    return count + 1;
}

// ---- the twin's set-up check ----

static bool scm_chk_number(json_node *n) { return n && n->kind == JSON_NUMBER; }

// Builds the setup's one-line summary: time as m:ss and chatter margin first, then the tolerance
// comparison, unfinished run, gouges, collisions, alarms and overcut in that fixed order, copied
// into a->summary at the end.
static void scm_chk_sentence(gen_answer *a, bool completed, int gouges, int alarms, bool compared, double in_tol, bool over) {
    char piece[160], out[480];
    char time[32];
    // Negative or missing times show as 0:00; 125.4 s rounds to 125 and prints as 2:05.
    long t = std::lround(a->time_s > 0 ? a->time_s : 0);
    snprintf(time, sizeof time, "%ld:%02ld", t / 60, t % 60);
    char margin[64];
    copy(margin, sizeof margin, Qmargin(false, a->chatter));
    snprintf(out, sizeof out, i18n_gettext("cam", "%s, chatter margin at most %s"), time, margin);
    // Appends a piece while room remains in out; a full buffer simply drops the rest.
    auto add = [&](const char *text) {
        size_t len = strlen(out);
        if (len + 1 < sizeof out) copy(out + len, sizeof out - len, text);
    };
    if (compared) {
        char over_mm[40];
        // The overcut is printed with three decimals before going into the translated sentence.
        snprintf(over_mm, sizeof over_mm, "%.3f", a->over_mm);
        snprintf(piece, sizeof piece, i18n_gettext("cam", ", the part %.1f %% within tolerance, cut into it %s at most"), in_tol, over_mm);
        add(piece);
    }
    if (!completed) add(i18n_gettext("cam", "; it did not finish"));
    if (gouges > 0) {
        snprintf(piece, sizeof piece, i18n_ngettext("cam", "; %d gouge", "; %d gouges", static_cast<uint64_t>(gouges)), gouges);
        add(piece);
    }
    if (a->collisions > 0) {
        // This translated text has no leading separator, so "; " is appended first on its own.
        snprintf(piece, sizeof piece, i18n_ngettext("cam", "%d collision", "%d collisions", static_cast<uint64_t>(a->collisions)),
                 a->collisions);
        add("; ");
        add(piece);
    }
    if (alarms > 0) {
        snprintf(piece, sizeof piece, i18n_ngettext("cam", "; %d alarm", "; %d alarms", static_cast<uint64_t>(alarms)), alarms);
        add(piece);
    }
    if (over) {
        char over_mm[40];
        snprintf(over_mm, sizeof over_mm, "%.3f", a->over_mm);
        snprintf(piece, sizeof piece, i18n_gettext("cam", "; it cuts %s into the part, beyond its tolerance"), over_mm);
        add(piece);
    }
    copy(a->summary, sizeof a->summary, out);
}

// The stored program's line count of one version, 0 when it is not listed.
static int scm_chk_lines(const char *name, int version) {
    jb_buf b = {};
    progstore_list(name, &b);
    char *text = jb_take(&b);
    char err[200];
    // A missing list text or a parse failure leaves list null, and the count stays 0.
    json_node *list = text ? json_parse(text, err, sizeof err) : nullptr;
    free(text);
    int lines = 0;
    // Accepts either an object holding a "versions" array or a bare array.
    json_node *arr = list && list->kind == JSON_OBJECT ? json_get(list, "versions") : list;
    for (size_t i = 0; arr && arr->kind == JSON_ARRAY && i < arr->count; i++) {
        json_node *e = json_at(arr, i);
        // When several entries carry the same version, the last one read gives the count.
        if (json_num(json_get(e, "version"), -1) == version) lines = static_cast<int>(json_num(json_get(e, "lines"), 0));
    }
    json_free(list);
    return lines;
}

// Fills setup s's answer from one entry of the twin's report; first and count locate the setup's
// operations in scm_res.ops, since the report numbers features from 1 within the setup.
static void scm_chk_setup(json_node *e, int s, int first, int count) {
    gen_answer *a = &scm_res.setups[s];
    // A setup the twin did not run gets state 0 and a reason; its other figures are left as they
    // were.
    if (!json_flag(json_get(e, "ran"), false)) {
        a->check_state = 0;
        char why[200];
        copy(why, sizeof why, json_str(json_get(e, "why"), "?"));
        // An empty reason shows as "?".
        snprintf(a->summary, sizeof a->summary, i18n_gettext("cam", "Not checked on the twin: %s"), why[0] ? why : "?");
        return;
    }
    json_node *prog = json_get(e, "program");
    json_node *v = json_get(prog, "version");
    const char *again = json_str(json_get(prog, "written_again"), "");
    // The version and line count change only when the twin reports a program written again with a
    // positive version different from the known one; then the line count is read back from the
    // program store.
    if (scm_chk_number(v) && v->number > 0 && again[0] && static_cast<int>(v->number) != a->version) {
        a->version = static_cast<int32_t>(v->number);
        a->rewritten = true;
        char name[200];
        a->lines = scm_chk_lines(setup_program(s, name, sizeof name), a->version);
    }
    a->time_s = json_num(json_get(e, "time_s"), -1);
    a->chatter = json_num(json_get(e, "chatter_margin"), -1);
    json_node *cmp = json_get(e, "part_comparison");
    // A comparison counts only when part_comparison is an object that has in_tolerance_pct.
    bool compared = cmp && cmp->kind == JSON_OBJECT && json_get(cmp, "in_tolerance_pct");
    bool over = false;
    if (compared) {
        a->over_mm = json_num(json_get(cmp, "max_over_mm"), 0);
        // The 1e-9 slack keeps an overcut equal to the tolerance from being flagged: tol 0.05 and
        // over 0.05 is not over.
        over = a->over_mm > json_num(json_get(cmp, "tol_mm"), 0) + 1e-9;
    } else {
        // -1 marks no comparison; checks_take and scm_chk_figures test over_mm >= 0 for that.
        a->over_mm = -1;
    }
    json_node *hits = json_get(e, "collisions");
    // A missing collision count is stored as -1, which still passes the good test below since it
    // is not above 0.
    a->collisions = scm_chk_number(hits) ? static_cast<int32_t>(hits->number) : -1;
    json_node *ops = json_get(e, "operations");
    for (size_t i = 0; ops && ops->kind == JSON_ARRAY && i < ops->count; i++) {
        json_node *o = json_at(ops, i);
        int f = static_cast<int>(json_num(json_get(o, "feature"), 0));
        json_node *t = json_get(o, "time_s");
        // Feature f maps to op first + f - 1: first 3, f 2 is op 4; features outside the setup or
        // past SCM_OPS, and entries without a number time, are skipped.
        if (f < 1 || f > count || first + f - 1 >= SCM_OPS || !scm_chk_number(t)) continue;
        scm_res.ops[first + f - 1].has_time = true;
        scm_res.ops[first + f - 1].time_s = t->number;
    }
    json_node *done = json_get(e, "completed");
    // Only a JSON true counts as completed; a missing or non-boolean value means unfinished.
    bool completed = done && done->kind == JSON_BOOL && done->flag;
    int gouges = static_cast<int>(json_path_num(e, "cut_check.gouges", 0));
    json_node *alarms = json_get(e, "alarms");
    int n_alarms = alarms && alarms->kind == JSON_ARRAY ? static_cast<int>(alarms->count) : 0;
    // A missing chatter margin (-1) passes the 1.0 limit, as does a missing collision count.
    bool good = completed && gouges == 0 && a->chatter <= 1.0 && a->collisions <= 0 && n_alarms == 0 && !over;
    a->check_state = good ? 1 : -1;
    scm_chk_sentence(a, completed, gouges, n_alarms, compared, json_num(json_get(cmp, "in_tolerance_pct"), 0), over);
}

void checks_take(void) {
    scm_port *port = scm_port_get();
    int32_t seq = 0;
    const char *text = port->sgn_last_check ? port->sgn_last_check(&seq) : nullptr;
    // Ports without the hook give no text; a check from another generation, or one already taken,
    // is ignored.
    if (!text || seq != scm_res.seq || seq == scm_chk.seq) return;
    int first[SCM_SETUPS], count[SCM_SETUPS];
    // job_layout gives the setup count and each setup's first operation and operation count in the
    // results.
    int n = job_layout(scm_res.json, first, count);
    // Returning before seq is recorded lets a later call try the same check again.
    if (n < 1) return;
    // Recorded before parsing, so a text that fails to parse is not read again.
    scm_chk.seq = seq;
    char err[200];
    json_node *doc = json_parse(text, err, sizeof err);
    json_node *sc = json_get(doc, "structuredContent");
    json_node *list = json_get(sc, "setups");
    bool listed[SCM_SETUPS] = {};
    for (size_t i = 0; list && list->kind == JSON_ARRAY && i < list->count; i++) {
        json_node *e = json_at(list, i);
        // Setups are numbered from 1 in the report; unknown numbers are skipped, and a setup
        // listed twice takes the later entry.
        int s = static_cast<int>(json_num(json_get(e, "setup"), 0)) - 1;
        if (s < 0 || s >= n) continue;
        scm_chk_setup(e, s, first[s], count[s]);
        listed[s] = true;
    }
    json_node *total = json_get(sc, "total");
    json_node *hits = json_get(total, "collisions");
    scm_res.total_collisions = scm_chk_number(hits) ? static_cast<int32_t>(hits->number) : -1;
    scm_res.total_time = json_num(json_get(total, "time_s"), -1);
    scm_res.total_chatter = json_num(json_get(total, "chatter_margin"), -1);
    // Overall state: any setup at -1 makes it -1; 1 needs every listed setup passed and at least
    // one listed; anything else is 0.
    bool compared = false, any_bad = false, any_listed = false, all_good = true;
    for (int s = 0; s < n; s++) {
        compared |= listed[s] && scm_res.setups[s].over_mm >= 0;
        any_bad |= scm_res.setups[s].check_state == -1;
        any_listed |= listed[s];
        all_good &= !listed[s] || scm_res.setups[s].check_state == 1;
    }
    all_good &= any_listed;
    // The total cut-in is shown only when some listed setup had a part comparison.
    scm_res.total_cut_in = compared ? json_num(json_get(total, "max_cut_in_mm"), -1) : -1;
    json_node *tol = json_get(total, "in_tolerance_pct");
    scm_res.total_in_tol = scm_chk_number(tol) ? tol->number : -1;
    scm_res.check = any_bad ? -1 : all_good ? 1 : 0;
    json_free(doc);
    // Rows and fields are rebuilt and every view revision bumped so the new figures are drawn.
    scm_c.rows_stale = scm_c.fields_stale = 1;
    scm_c.view.checks_rev++, scm_c.view.rev++, scm_c.view.rows_rev++, scm_c.view.fields_rev++;
}

// True only when a check has been taken and it belongs to the current results' generation.
bool check_taken(void) { return scm_chk.seq != 0 && scm_chk.seq == scm_res.seq; }

// ---- the list ----

static scm_check_t *scm_chk_line(scm_check_t *out, int *n, int max, int kind, const char *check) {
    // Returns null once max rows are used; every caller stops or skips on null.
    if (*n >= max) return nullptr;
    scm_check_t *c = &out[(*n)++];
    // Zeroed so text fields start empty and state starts at 0.
    memset(c, 0, sizeof *c);
    c->kind = kind;
    copy(c->check, sizeof c->check, check);
    return c;
}

static void scm_chk_put(char *dst, size_t n, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Formats into a 1000-byte buffer, then copy fits it into dst of n bytes, cutting longer text.
static void scm_chk_put(char *dst, size_t n, const char *fmt, ...) {
    char text[1000];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    copy(dst, n, text);
}

// Translates texts picked at run time; each such text has to appear in scm_chk_marks to be offered
// to translators.
static const char *scm_chk_tr(const char *text) { return i18n_gettext("cam", text); }

// Texts chosen at run time, marked here for the translators.
[[maybe_unused]] static const char *const scm_chk_marks[] = {
    i18n_mark("cam", "Being checked on the twin"), i18n_mark("cam", "Not checked on the twin"),
    i18n_mark("cam", "Held another way"), i18n_mark("cam", "Turning over"),
    i18n_mark("cam", "The twin holds the workpiece another way; setup %d is made for it"),
    i18n_mark("cam", "The twin turns the workpiece over; setup %d is made for it"),
    i18n_mark("cam", "Setup %d · back"), i18n_mark("cam", "Setup %d · front"),
    i18n_mark("cam", "Not made from the job as it is (Generate)"), i18n_mark("cam", "Not made yet (Generate)"),
    i18n_mark("cam", "Check passed"), i18n_mark("cam", "Check found problems"),
    i18n_mark("cam", "Not every setup was checked"), i18n_mark("cam", "The largest: placed first"),
    i18n_mark("cam", "In the room the parts before it left"),
};

static void scm_chk_waiting(char *result, size_t n) {
    scm_port *port = scm_port_get();
    // "Being checked" is shown only when the port has the hook and it reports a check running.
    bool following = port->sgn_checking && port->sgn_checking();
    copy(result, n, scm_chk_tr(following ? "Being checked on the twin" : "Not checked on the twin"));
}

// Each figure stays empty when its value is negative, meaning unknown; the chatter margin is also
// shown when the state is set, even if the margin is unknown.
static void scm_chk_figures(scm_check_t *c, double time_s, int collisions, double chatter, double cut_in, int state) {
    if (time_s >= 0) dur_text(time_s, c->time, sizeof c->time);
    if (collisions >= 0) snprintf(c->collisions, sizeof c->collisions, "%d", collisions);
    if (chatter >= 0 || state != 0) copy(c->chatter, sizeof c->chatter, Qmargin(false, chatter));
    if (cut_in >= 0) copy(c->cut_in, sizeof c->cut_in, Q(Q_LEN, 2, cut_in));
    c->state = state;
}

// Writes a row per setup and, before each setup after the first, a turn row; the turn row is added
// only while two slots remain, so it never takes the setup's own last slot.
static void scm_chk_setups(scm_check_t *out, int *n, int max, bool fresh) {
    int flips = 0;
    char name[200];
    for (int s = 0; s < scm_c.n_setups; s++) {
        const scm_setup_t *su = &scm_c.setups[s];
        bool held = su->turn == 2;
        if (s > 0 && max - *n >= 2) {
            scm_check_t *t = scm_chk_line(out, n, max, 2, scm_chk_tr(held ? "Held another way" : "Turning over"));
            // Turns outside 0..2 and zeros other than 1 fall back to the first text of each table.
            int turn = su->turn >= 0 && su->turn <= 2 ? su->turn : 0;
            int zero = su->zero == 1 ? 1 : 0;
            scm_chk_put(t->program, sizeof t->program, "%s · %s", scm_chk_tr(scm_chk_turns[turn]), scm_chk_tr(scm_chk_zeros[zero]));
            scm_chk_put(t->result, sizeof t->result,
                        scm_chk_tr(held ? "The twin holds the workpiece another way; setup %d is made for it"
                                        : "The twin turns the workpiece over; setup %d is made for it"),
                        s + 1);
        }
        // Only turning over flips the side: turn, turn, held gives setups 1 to 4 as front, back,
        // front, front.
        if (s > 0 && !held) flips++;
        char title[160];
        scm_chk_put(title, sizeof title, scm_chk_tr(flips % 2 ? "Setup %d · back" : "Setup %d · front"), s + 1);
        scm_check_t *c = scm_chk_line(out, n, max, 1, title);
        if (!c) return;
        const gen_answer *a = &scm_res.setups[s];
        // Stale results, or a setup with no program version, show the program name and a hint to
        // generate; a nonzero results_rev means results were made earlier but not from the job as
        // it is.
        if (!fresh || a->version < 1) {
            copy(c->program, sizeof c->program, setup_program(s, name, sizeof name));
            copy(c->result, sizeof c->result,
                 scm_chk_tr(scm_c.view.results_rev ? "Not made from the job as it is (Generate)" : "Not made yet (Generate)"));
            continue;
        }
        scm_chk_put(c->program, sizeof c->program,
                    i18n_ngettext("cam", "%s v%d · %d line", "%s v%d · %d lines", static_cast<uint64_t>(a->lines)), a->name,
                    a->version, a->lines);
        scm_chk_figures(c, a->time_s, a->collisions, a->chatter, a->over_mm, a->check_state);
        // The result is passed, problems with the summary, the summary of an untaken state (such
        // as why it did not run) once the check is taken, or else the waiting text.
        if (a->check_state == 1) copy(c->result, sizeof c->result, i18n_gettext("cam", "Check passed"));
        else if (a->check_state == -1) scm_chk_put(c->result, sizeof c->result, i18n_gettext("cam", "Check found problems: %s"), a->summary);
        else if (check_taken() && a->summary[0]) copy(c->result, sizeof c->result, a->summary);
        else scm_chk_waiting(c->result, sizeof c->result);
    }
    // The Total row; version 1 or more on setup 0 is read as the programs having been made.
    scm_check_t *c = scm_chk_line(out, n, max, 3, i18n_gettext("cam", "Total"));
    if (!c) return;
    if (!fresh || scm_res.setups[0].version < 1) {
        char count[120];
        scm_chk_put(count, sizeof count, i18n_ngettext("cam", "%d setup", "%d setups", static_cast<uint64_t>(scm_c.n_setups)),
                    scm_c.n_setups);
        scm_chk_put(c->result, sizeof c->result, "%s · %s", count, i18n_gettext("cam", "not made yet"));
        return;
    }
    scm_chk_put(c->program, sizeof c->program,
                i18n_ngettext("cam", "%d programs · %d line", "%d programs · %d lines", static_cast<uint64_t>(scm_res.lines)),
                scm_c.n_setups, scm_res.lines);
    scm_chk_figures(c, scm_res.total_time, scm_res.total_collisions, scm_res.total_chatter, scm_res.total_cut_in, scm_res.check);
    // A total in-tolerance percentage takes precedence over the pass or fail text.
    if (scm_res.total_in_tol >= 0)
        scm_chk_put(c->result, sizeof c->result, i18n_gettext("cam", "The finished part against the design part: %.1f %% within tolerance"),
                    scm_res.total_in_tol);
    else if (check_taken())
        copy(c->result, sizeof c->result,
             scm_chk_tr(scm_res.check == 1 ? "Check passed" : scm_res.check == -1 ? "Check found problems" : "Not every setup was checked"));
    else scm_chk_waiting(c->result, sizeof c->result);
}

static const char *scm_chk_part_name(int p) {
    const scm_part_t *part = &scm_c.nest.parts[p];
    // An unnamed part is shown by its shape name.
    return part->name[0] ? part->name : part->shape;
}

// Before the layout is fresh only the asked count from the job is shown; afterwards placed copies
// are counted per quarter turn from the layout's placements.
static void scm_chk_nest_part(scm_check_t *c, int p, bool fresh) {
    int asked = scm_c.nest.parts[p].count;
    if (!fresh) {
        scm_chk_put(c->result, sizeof c->result, i18n_ngettext("cam", "%d copy", "%d copies", static_cast<uint64_t>(asked)), asked);
        return;
    }
    int placed = lay_placed(p);
    asked = lay_asked(p);
    int at[4] = {};
    json_node *list = json_get(lay_content(), "placed");
    for (size_t i = 0; list && list->kind == JSON_ARRAY && i < list->count; i++) {
        json_node *e = json_at(list, i);
        // Placements number parts from 1.
        if (static_cast<int>(json_num(json_get(e, "part"), 0)) != p + 1) continue;
        // Rounded degrees divided by 90 with integer division: 135 gives 1, 45 gives 0, -90 gives
        // -1, which the line below maps to 3, i.e. 270°.
        long q = std::lround(json_num(json_get(e, "turn_deg"), 0)) / 90 % 4;
        at[(q + 4) % 4]++;
    }
    scm_chk_put(c->result, sizeof c->result, i18n_gettext("cam", "%d placed"), placed);
    bool first = true;
    for (int q = 0; q < 4; q++) {
        if (!at[q]) continue;
        char piece[64];
        scm_chk_put(piece, sizeof piece, i18n_gettext("cam", "%d at %d°"), at[q], q * 90);
        size_t len = strlen(c->result);
        scm_chk_put(c->result + len, sizeof c->result - len, "%s%s", first ? ": " : ", ", piece);
        first = false;
    }
    // Passed only when exactly the asked number of copies was placed.
    c->state = placed == asked ? 1 : -1;
    if (placed < asked) {
        char piece[120];
        // With 5 asked and 4 placed this reads copy 5; with 3 placed, copies 4 to 5.
        if (asked - placed == 1) scm_chk_put(piece, sizeof piece, i18n_gettext("cam", "; copy %d does not fit"), asked);
        else scm_chk_put(piece, sizeof piece, i18n_gettext("cam", "; copies %d to %d do not fit"), placed + 1, asked);
        size_t len = strlen(c->result);
        copy(c->result + len, sizeof c->result - len, piece);
        copy(c->means, sizeof c->means, i18n_gettext("cam", "No room is left on the plate after the ones placed: ask for fewer, or give a larger plate"));
    }
}

// Rows in order: the nest summary, one row per part in cutting order, the trial run and, when sim
// is set, the simulation.
static void scm_chk_nest(scm_check_t *out, int *n, int max, bool fresh_results, bool sim) {
    bool fresh = lay_fresh();
    scm_check_t *c = scm_chk_line(out, n, max, 4, i18n_gettext("cam", "Nest"));
    if (!c) return;
    int placed = 0, asked = 0;
    for (int p = 0; p < scm_c.nest.n_parts; p++) placed += lay_placed(p), asked += lay_asked(p);
    if (!fresh) {
        // A message while the layout is not waiting means it refused, shown as a failure;
        // otherwise the layout is still running.
        bool refused = lay_message()[0] && !lay_waiting();
        copy(c->result, sizeof c->result, refused ? lay_message() : i18n_gettext("cam", "Laying the parts out…"));
        c->state = refused ? -1 : 0;
    } else if (placed == asked) {
        scm_chk_put(c->result, sizeof c->result, i18n_gettext("cam", "all %d placed · %.0f %% of the plate used"), asked, lay_used());
        c->state = 1;
    } else {
        scm_chk_put(c->result, sizeof c->result, i18n_gettext("cam", "%d of %d placed · %.0f %% of the plate used"), placed, asked, lay_used());
        c->state = -1;
    }
    copy(c->means, sizeof c->means, i18n_gettext("cam", "The larger parts first; each copy at the turns it may take, as low and then as far left as it fits"));
    int order[SCM_PARTS];
    int k = nest_order(fresh, order);
    for (int i = 0; i < k; i++) {
        int p = order[i];
        char title[160];
        scm_chk_put(title, sizeof title, "%s × %d", scm_chk_part_name(p), scm_c.nest.parts[p].count);
        scm_check_t *l = scm_chk_line(out, n, max, 4, title);
        if (!l) return;
        scm_chk_nest_part(l, p, fresh);
        // Parts without an explanation of copies that did not fit get one about their place in the
        // order.
        if (!l->means[0])
            copy(l->means, sizeof l->means, scm_chk_tr(i == 0 ? "The largest: placed first" : "In the room the parts before it left"));
    }
    scm_check_t *t = scm_chk_line(out, n, max, 4, i18n_gettext("cam", "Trial run"));
    if (!t) return;
    // The trial run needs fresh results with a program version of 1 or more.
    if (!fresh_results || scm_res.version < 1) {
        copy(t->result, sizeof t->result, i18n_gettext("cam", "Not made yet"));
        copy(t->means, sizeof t->means, i18n_gettext("cam", "Generate once it is laid out: the twin cuts the whole plate once"));
    } else {
        char stem[200];
        name_stem(scm_c.program, stem);
        scm_chk_put(t->result, sizeof t->result, "%s v%d · %s", stem, scm_res.version,
                    scm_res.summary[0] ? scm_res.summary : i18n_gettext("cam", "Not checked on the twin"));
        // The trial run's state is the overall check state.
        t->state = scm_res.check;
        scm_chk_put(t->means, sizeof t->means,
                    i18n_ngettext("cam", "From the whole plate: %d part cut out, %d tabs", "From the whole plate: %d parts cut out, %d tabs",
                                  static_cast<uint64_t>(scm_res.cut_outs)),
                    scm_res.cut_outs, scm_res.tabs);
    }
    if (sim) {
        scm_check_t *s = scm_chk_line(out, n, max, 0, i18n_gettext("cam", "Simulation on a copy"));
        if (s) copy(s->result, sizeof s->result, sim_line());
    }
}

// ---- fits and the values the physics changed ----

static void scm_chk_fits(scm_check_t *out, int *n, int max) {
    // fit_check fills c when operation i has a fit row; rows are copied by value until the list is
    // full.
    for (int i = 0; i < scm_c.n_ops && *n < max; i++) {
        scm_check_t c;
        if (fit_check(i, &c)) out[(*n)++] = c;
    }
}

// Finds the operation's part of the answer and sets feature through op_answer, then turns it into
// at most 8 value rows.
static int scm_chk_rows(int op, const scm_op_t *o, int layers, op_value_row rows[8], int *feature) {
    json_node *part = op_answer(json_get(scm_res.answer, "structuredContent"), op, feature);
    return op_value_rows_of(part, *feature, layers, o, rows);
}

// Lists only rows with origin 1 for operations that have results.
static void scm_chk_changed(scm_check_t *out, int *n, int max) {
    for (int i = 0; i < scm_c.n_ops && i < SCM_OPS; i++) {
        if (!scm_res.ops[i].has) continue;
        op_value_row rows[8];
        int feature;
        int k = scm_chk_rows(i, &scm_c.ops[i], scm_res.ops[i].layers, rows, &feature);
        for (int r = 0; r < k; r++) {
            if (rows[r].origin != 1) continue;
            char prefix[80] = "", title[160];
            // With setups the title number is the feature number within the setup, after the setup
            // prefix; without setups it is the operation's 1-based index.
            if (scm_c.n_setups > 0) tr_snprintf(prefix, sizeof prefix, i18n_gettext("cam", "Setup %d · "), scm_c.ops[i].setup + 1);
            tr_snprintf(title, sizeof title, "%s%d %s · %s", prefix, scm_c.n_setups > 0 ? feature : i + 1, op_title(&scm_c.ops[i]),
                        value_label(rows[r].kind));
            scm_check_t *c = scm_chk_line(out, n, max, 0, title);
            if (!c) return;
            tr_snprintf(c->result, sizeof c->result, "%s %s · %s", rows[r].value, rows[r].unit, rows[r].remark);
        }
    }
}

// One row per origin-1 value, all under the same title; number is the operation's place in cutting
// order.
void nest_value_rows(scm_check_t *out, int *n, int max, int number, const char *prefix, const op_value_row *rows, int k) {
    for (int r = 0; r < k; r++) {
        if (rows[r].origin != 1) continue;
        scm_check_t *c = scm_chk_line(out, n, max, 0, i18n_gettext("cam", "Values the physics changed"));
        if (!c) return;
        tr_snprintf(c->result, sizeof c->result, "%d %s · %s %s%s%s", number, prefix, value_label(rows[r].kind), rows[r].value,
                    rows[r].unit[0] ? " " : "", rows[r].unit);
        copy(c->means, sizeof c->means, rows[r].remark);
    }
}

static void scm_chk_nest_values(scm_check_t *out, int *n, int max) {
    op_value_row rows[8];
    int feature;
    for (int i = 0; i < scm_c.n_ops && i < SCM_OPS; i++) {
        if (!scm_res.ops[i].has) continue;
        int k = scm_chk_rows(i, &scm_c.ops[i], scm_res.ops[i].layers, rows, &feature);
        nest_value_rows(out, n, max, nest_op_nth(i), op_title(&scm_c.ops[i]), rows, k);
    }
    // The cut-out pass is listed only when it was taken; it uses a contour built on the spot, asks
    // for operation -1, and is numbered after every operation.
    if (!scm_res.cut_taken) return;
    scm_op_t contour = {};
    contour.kind = 1;
    int k = scm_chk_rows(-1, &contour, scm_res.cut_layers, rows, &feature);
    nest_value_rows(out, n, max, nest_op_nth(-1), i18n_gettext("cam", "Cut out"), rows, k);
}

// Returns the number of rows filled, 0 for a null list or max below 1.
int scm_checks(scm_check_t *out, int max) {
    if (!out || max < 1) return 0;
    bool fresh = results_fresh();
    bool sim = false;
    // The simulation row is shown only when the job the simulation copied is exactly the current
    // job's JSON.
    if (sim_line()[0] && sim_json()) {
        char *now = job_json_now();
        sim = now && !strcmp(now, sim_json());
        free(now);
    }
    int n = 0;
    // Nest mode returns here: no setup, fit or changed-value rows.
    if (scm_c.nest.on) {
        scm_chk_nest(out, &n, max, fresh, sim);
        if (fresh && scm_res.answer) scm_chk_nest_values(out, &n, max);
        return n;
    }
    if (fresh && scm_res.summary[0]) {
        scm_check_t *c = scm_chk_line(out, &n, max, 0, i18n_gettext("cam", "Trial run when generated"));
        if (c) copy(c->result, sizeof c->result, scm_res.summary);
    }
    if (scm_c.n_setups > 0) scm_chk_setups(out, &n, max, fresh);
    if (sim) {
        scm_check_t *c = scm_chk_line(out, &n, max, 0, i18n_gettext("cam", "Simulation on a copy"));
        if (c) copy(c->result, sizeof c->result, sim_line());
    }
    // Fits are listed even when results are stale.
    scm_chk_fits(out, &n, max);
    if (fresh && scm_res.answer) scm_chk_changed(out, &n, max);
    return n;
}

// ---- the preview ----

const char *scm_preview(int32_t *key) {
    // Without setups s stays -1 and the whole job's program is previewed.
    int s = -1;
    if (scm_c.n_setups > 0) {
        // Rows are rebuilt first so the selection maps onto current rows.
        if (scm_c.rows_stale) rows_make();
        s = scm_c.selected >= 0 && scm_c.selected < scm_c.n_rows ? scm_c.rows[scm_c.selected].setup : -1;
        // A selection outside the rows or on no setup falls back to setup 0.
        if (s < 0 || s >= scm_c.n_setups) s = 0;
    }
    *key = 0;
    // Stale or missing results give key 0 and no text.
    if (!results_fresh() || !scm_res.json) return nullptr;
    int32_t k = preview_key(scm_res.seq, s, check_taken());
    *key = k;
    // A cache hit returns the same pointer, valid until the cache is replaced or checks_end runs.
    if (scm_chk.preview && scm_chk.preview_key == k) return scm_chk.preview;
    char *text = nullptr;
    // A program the twin wrote again is loaded from the store at its reported version; otherwise,
    // or if loading fails, the generated G-code is used.
    if (s >= 0 && scm_res.setups[s].rewritten) {
        char msg[200];
        text = progstore_load(scm_res.setups[s].name, scm_res.setups[s].version, msg, sizeof msg);
    }
    if (!text) {
        const char *gcode = results_gcode(s);
        // Duplicated so the cache always owns heap text, even when there is no G-code.
        text = strdup(gcode ? gcode : "");
    }
    free(scm_chk.preview);
    scm_chk.preview = text;
    scm_chk.preview_key = k;
    return text;
}

// The low bit records whether a check is taken, so taking one changes the key and refreshes the
// preview; seq 3, setup 1, taken gives 2 × (27 + 1 + 1) + 1 = 59.
int32_t preview_key(int32_t seq, int setup, bool taken) { return 2 * (9 * seq + setup + 1) + (taken ? 1 : 0); }

// Releases the cached preview and forgets the taken check, so the next checks_take parses again.
void checks_end(void) {
    free(scm_chk.preview);
    scm_chk.preview = nullptr;
    scm_chk.preview_key = 0;
    scm_chk.seq = 0;
}
