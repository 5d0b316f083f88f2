// The job tree: the rows of a plain job, a job in setups and a nest, made again only when stale,
// every text translated and in the user's units so the widgets compute nothing.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/bridge.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/tr_format.h"
#include "stock/stock.h"
#include "studio_cam/scm_internal.h"

// Declared here because rows_setups, inside the namespace below, calls it before its definition.
static void output_line(int s, scm_row_t *p);

namespace {

// op_names and op_keys are indexed by an operation's kind, 0 to 8.
const char *const op_names[] = {"Pocket", "Contour", "Engrave", "Face", "Slot", "Drill", "Bore", "Chamfer", "Thread milling"};
const char *const op_keys[] = {"pocket", "contour", "engrave", "face", "slot", "drill", "bore", "chamfer", "thread"};
// more_keys and more_names run in parallel; op_title consults them only for keywords that op_keys
// lacks.
const char *const more_keys[] = {"ream", "chamfer", "thread", "groove", "perlage", "vcarve", "rough3d", "finish3d"};
const char *const more_names[] = {"Ream", "Chamfer", "Thread milling", "Groove", "Perlage", "V-carving", "3D roughing", "3D finishing"};
// Indexed by a pending shape's source, 0 to 5.
const char *const src_names[] = {"SVG path data", "SVG file", "Formulas in t", "Basic shapes (JSON)", "Single-stroke text", "Polygon points"};
// turn_rows and turn_lines are indexed by a setup's turn, where 2 means held another way without
// turning.
const char *const turn_rows[] = {"Turn over: about U, 180°", "Turn over: about V, 180°", "Not turned over: held another way"};
const char *const turn_lines[] = {"turned over about U", "turned over about V", "not turned over"};
// Indexed by a setup's zero, 0 or 1.
const char *const zero_inline[] = {"the front left top corner", "the centre of the top"};
// The three fixture tables are indexed by fixture number minus 1; fixture 0 means none set.
const char *const fixture_inline[] = {"the vise", "the clamps", "the tape", "the V-blocks", "no fixture", "the table"};
const char *const fixture_names[] = {"Vise", "Clamps", "Double-sided tape", "V-blocks", "No fixture (it lies there)", "Fixed to the table"};
const char *const fixture_keys[] = {"vise", "clamps", "tape", "vblock", "none", "fixed"};
// Indexed by a contour's side, 0 to 2; out-of-range values show as outside.
const char *const side_names[] = {"Outside the outline", "Inside the outline", "On the outline"};

// Marks the tables' texts for the translators; they are looked up when a row is made.
[[maybe_unused]] const char *const scm_rows_marks[] = {
    i18n_mark("cam", "Pocket"), i18n_mark("cam", "Contour"), i18n_mark("cam", "Engrave"), i18n_mark("cam", "Face"),
    i18n_mark("cam", "Slot"), i18n_mark("cam", "Drill"), i18n_mark("cam", "Bore"), i18n_mark("cam", "Chamfer"),
    i18n_mark("cam", "Thread milling"), i18n_mark("cam", "Ream"), i18n_mark("cam", "Groove"),
    i18n_mark("cam", "Perlage"), i18n_mark("cam", "V-carving"), i18n_mark("cam", "3D roughing"),
    i18n_mark("cam", "3D finishing"), i18n_mark("cam", "SVG path data"), i18n_mark("cam", "SVG file"),
    i18n_mark("cam", "Formulas in t"), i18n_mark("cam", "Basic shapes (JSON)"), i18n_mark("cam", "Single-stroke text"),
    i18n_mark("cam", "Polygon points"), i18n_mark("cam", "Turn over: about U, 180°"),
    i18n_mark("cam", "Turn over: about V, 180°"), i18n_mark("cam", "Not turned over: held another way"),
    i18n_mark("cam", "turned over about U"), i18n_mark("cam", "turned over about V"),
    i18n_mark("cam", "not turned over"), i18n_mark("cam-inline", "the front left top corner"),
    i18n_mark("cam-inline", "the centre of the top"), i18n_mark("cam-inline", "the vise"),
    i18n_mark("cam-inline", "the clamps"), i18n_mark("cam-inline", "the tape"), i18n_mark("cam-inline", "the V-blocks"),
    i18n_mark("cam-inline", "no fixture"), i18n_mark("cam-inline", "the table"), i18n_mark("cam", "Vise"),
    i18n_mark("cam", "Clamps"), i18n_mark("cam", "Double-sided tape"), i18n_mark("cam", "V-blocks"),
    i18n_mark("cam", "No fixture (it lies there)"), i18n_mark("cam", "Fixed to the table"),
    i18n_mark("cam", "Outside the outline"), i18n_mark("cam", "Inside the outline"), i18n_mark("cam", "On the outline"),
};

// The count that chooses a plural form, taken as a positive value; widening before the negation
// keeps the most negative int from overflowing, and -3 gives 3.
uint64_t scm_rows_n(int n) { return static_cast<uint64_t>(n < 0 ? -static_cast<int64_t>(n) : n); }

// Formats into dst, cut at a character boundary.
void scm_rows_put(char *dst, size_t n, const char *fmt, ...) {
    // Every formatted text passes through this 1200-byte buffer, so it cannot outgrow it whatever
    // dst's size.
    char line[1200];
    va_list ap;
    va_start(ap, fmt);
    tr_vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    copy(dst, n, line);
}

// Appends text to buf after " · ", or alone when buf is empty. A null or empty text, or a buf with
// no room left, leaves buf as it was.
void join_dot(char *buf, size_t n, const char *text) {
    if (!text || !text[0]) return;
    size_t len = strlen(buf);
    if (len + 1 >= n) return;
    char piece[1200];
    snprintf(piece, sizeof piece, "%s%s", len ? " · " : "", text);
    copy(buf + len, n - len, piece);
}

// The twin's set-up document, parsed; null without one.
json_node *scm_rows_doc_parse(void) {
    // Anything that parses to something other than an object is freed and treated as no document.
    json_node *d = json_parse(setup_doc(), nullptr, 0);
    if (d && d->kind == JSON_OBJECT) return d;
    json_free(d);
    return nullptr;
}

const char *scm_rows_offset_name(void) {
    static const char *const names[] = {"G54", "G55", "G56", "G57", "G58", "G59"};
    // Without a twin, or with a work offset outside 0 to 5, the name shown is G54.
    int w = scm_c.twin ? scm_c.twin->ctl.wcs : 0;
    return names[w >= 0 && w <= 5 ? w : 0];
}

// "40.0 × 30.0 × 10.0 mm": the blank's size, "?" when the document has none.
const char *scm_rows_blank_dims(json_node *d) {
    json_node *size = json_get(d, "size");
    if (!size || size->kind != JSON_ARRAY || size->count < 3) return "?";
    return Qdims(1, json_num(size->items[0], 0), json_num(size->items[1], 0), json_num(size->items[2], 0));
}

// "6061-T6 40.0 × 30.0 × 10.0 mm": the blank's material and size.
void scm_rows_blank_words(json_node *d, char *out, size_t n) { scm_rows_put(out, n, "%s %s", json_str(json_get(d, "material"), ""), scm_rows_blank_dims(d)); }

// Takes the next free row slot. Once all SCM_ROWS are used, it returns the shared spare, which
// each later call overwrites and which is never counted, so surplus rows vanish. Only top-level
// rows start open, and setup and part start at -1 for "none".
scm_row_t *row_new(int kind, int depth, int index) {
    scm_row_t *r = scm_c.n_rows < SCM_ROWS ? &scm_c.rows[scm_c.n_rows++] : &scm_c.spare;
    memset(r, 0, sizeof *r);
    r->kind = kind, r->depth = depth, r->index = index;
    r->setup = r->part = -1;
    r->open = depth == 0;
    return r;
}

}   // namespace

// The number of the first tool-table row marked as the one in the spindle, 0 when none.
int spindle_t(void) {
    // Looks at no more than 16 table rows and stops at the first one the table does not have.
    for (int i = 0; i < 16; i++) {
        int number;
        bool current;
        if (!tool_row(i, &number, &current)) break;
        if (current) return number;
    }
    return 0;
}

// The spec of the first of up to 16 table rows numbered tool, or null when there is none.
static const char *scm_rows_table_spec(int tool) {
    for (int i = 0; i < 16; i++) {
        int number;
        bool current;
        const char *spec = tool_row(i, &number, &current);
        if (!spec) break;
        if (number == tool) return spec;
    }
    return nullptr;
}

// Writes the tool's diameter as "Ø…" in the user's units, using the machine's tool spec when the
// number is not in the table. The text stays empty when there is no spec, when it does not parse,
// or when its diameter is not positive.
void tool_d(int tool, char *out, size_t n) {
    out[0] = 0;
    const char *spec = scm_rows_table_spec(tool);
    if (!spec) spec = tool_spec();
    if (!spec || !spec[0]) return;
    stock_tool_t t = {};
    char msg[200];
    if (stock_parse_tool(spec, &t, msg, sizeof msg) && t.diameter > 0) scm_rows_put(out, n, "Ø%s", Qdia(Q_LEN, t.diameter));
}

namespace {

// One piece for each distinct tool number among the operations, in order of first use. Numbers
// found in the table show as "T<n>" with their label; others, 0 among them, show the machine
// tool's label.
void tools_line(char *out, size_t n) {
    out[0] = 0;
    int seen[SCM_OPS], n_seen = 0;
    for (int i = 0; i < scm_c.n_ops; i++) {
        int t = scm_c.ops[i].tool;
        bool dup = false;
        for (int k = 0; k < n_seen; k++) dup |= seen[k] == t;
        if (dup) continue;
        seen[n_seen++] = t;
        const char *spec = t > 0 ? scm_rows_table_spec(t) : nullptr;
        char piece[200];
        if (spec) scm_rows_put(piece, sizeof piece, "T%d %s", t, tool_label(spec));
        else copy(piece, sizeof piece, tool_label(tool_spec()));
        join_dot(out, n, piece);
    }
}

}   // namespace

// The fixture in force for setup s: the last one set up to it, else the set-up document's.
int fixture_at(int s) {
    // The walk goes back no further than setup 1, so setup 0 always takes the document's fixture.
    for (int k = s; k >= 1; k--)
        if (k < scm_c.n_setups && scm_c.setups[k].fixture > 0) return scm_c.setups[k].fixture;
    json_node *d = scm_rows_doc_parse();
    json_node *f = json_get(d, "fixture");
    // The document's fixture may be a bare keyword or an object holding it under "kind". A match
    // gives its 1-based place in fixture_keys, so "clamps" gives 2; no match gives 0.
    if (f && f->kind == JSON_OBJECT) f = json_get(f, "kind");
    const char *word = json_str(f, "");
    int kind = 0;
    for (int i = 0; i < 6; i++)
        if (!strcmp(word, fixture_keys[i])) kind = i + 1;
    json_free(d);
    return kind;
}

namespace {

// Bits 0 to 3 of turns allow 0°, 90°, 180° and 270°; 0b0101 reads "0/180", and 0 leaves the text
// empty.
void turns_text(int turns, char *out, size_t n) {
    out[0] = 0;
    char piece[16];
    for (int k = 0; k < 4; k++) {
        if (!(turns & (1 << k))) continue;
        snprintf(piece, sizeof piece, out[0] ? "/%d" : "%d", k * 90);
        size_t len = strlen(out);
        copy(out + len, n - len, piece);
    }
}

// p must be a valid part index; a part without a name is shown by its shape's name.
const char *scm_rows_part_name(int p) {
    const scm_part_t *part = &scm_c.nest.parts[p];
    return part->name[0] ? part->name : part->shape;
}

// An exact match against the shapes' names; a null or empty name is never listed.
bool scm_rows_shape_listed(const char *name) {
    for (int i = 0; name && name[0] && i < scm_c.n_shapes; i++)
        if (!strcmp(scm_c.shapes[i].name, name)) return true;
    return false;
}

// In a nest: a bore of the one hole at the centre of its part's shape.
bool op_centred(const scm_op_t *o) {
    if (!scm_c.nest.on || o->kind != 6 || !o->points[0] || strchr(o->points, ';')) return false;
    if (o->part < 0 || o->part >= scm_c.nest.n_parts) return false;
    double box[4], x, y;
    if (!shape_box(scm_c.nest.parts[o->part].shape, box) || !scm_point(o->points, &x, &y)) return false;
    // The box is read as x0, y0, x1, y1. With a box 0,0,40,20 the centre is 20,10, and a point at
    // 20.03,9.98 is within the 0.05 allowed.
    return fabs(x - (box[0] + box[2]) / 2) <= 0.05 && fabs(y - (box[1] + box[3]) / 2) <= 0.05;
}

}   // namespace

// Describes an operation from its own fields, as shown before any result exists. The kinds follow
// op_names: shaped kinds name their shape and depth (Chamfer its width, Contour also its side),
// Engrave quotes its text, and the hole kinds count their points.
void op_line(const scm_op_t *o, char *out, size_t n) {
    char what[120] = "";
    const char *deep = Qsize(Q_LEN, o->depth);
    switch (o->kind) {
    case 0:
    case 1:
    case 7:
        if (o->shape == 1) scm_rows_put(what, sizeof what, i18n_gettext("cam", "Rectangle %s"), Qdims(-1, o->x1 - o->x0, o->y1 - o->y0, -1));
        else if (o->shape == 2) scm_rows_put(what, sizeof what, i18n_gettext("cam", "Circle Ø%s"), Qdia(Q_LEN, o->d));
        else if (o->shape == 3) {
            // A polygon's corners are counted like holes, one per point, with ';' between points.
            int k = op_holes(o->points);
            scm_rows_put(what, sizeof what, i18n_ngettext("cam", "Polygon, %d corner", "Polygon, %d corners", scm_rows_n(k)), k);
        } else copy(what, sizeof what, o->geometry[0] ? o->geometry : i18n_gettext("cam", "(no shape)"));
        if (o->kind == 7) scm_rows_put(out, n, i18n_gettext("cam", "%s · %s wide"), what, Qsize(Q_LEN, o->width));
        else scm_rows_put(out, n, i18n_gettext("cam", "%s · %s deep"), what, deep);
        if (o->kind == 1) join_dot(out, n, i18n_gettext("cam", side_names[o->side >= 0 && o->side <= 2 ? o->side : 0]));
        break;
    case 2:
        scm_rows_put(out, n, i18n_gettext("cam", "“%s” · %s deep"), o->text, deep);
        break;
    case 3:
    case 4:
        scm_rows_put(out, n, i18n_gettext("cam", "%s deep"), deep);
        break;
    case 5:
    case 6:
    case 8: {
        int k = op_holes(o->points);
        char holes[160];
        scm_rows_put(holes, sizeof holes, i18n_ngettext("cam", "%d hole · %s deep", "%d holes · %s deep", scm_rows_n(k)), k, deep);
        if (o->kind == 8) {
            char both[200];
            // The precision limits keep the thread's name and the hole text together within the
            // 200-byte buffer.
            snprintf(both, sizeof both, "%.40s · %.110s", o->thread, holes);
            copy(out, n, both);
        } else copy(out, n, holes);
        break;
    }
    default:
        if (o->depth > 0) scm_rows_put(out, n, i18n_gettext("cam", "%s deep"), deep);
        else copy(out, n, i18n_gettext("cam", "as the job gives it"));
    }
}

namespace {

// The program row of a plain job or a nest.
void row_output(void) {
    scm_row_t *r = row_new(5, 0, -1);
    copy(r->title, sizeof r->title, i18n_gettext("cam", "Output"));
    // results_rev counts the times the program has been generated; 0 means never.
    if (scm_c.view.results_rev != 0)
        scm_rows_put(r->line, sizeof r->line,
            i18n_ngettext("cam", "%s · made %d time (the last one is in the program editor)", "%s · made %d times (the last one is in the program editor)", scm_rows_n(scm_c.view.results_rev)),
            scm_c.program, scm_c.view.results_rev);
    else scm_rows_put(r->line, sizeof r->line, i18n_gettext("cam", "%s · not made yet (Generate)"), scm_c.program);
}

void row_tools(void) {
    scm_row_t *r = row_new(6, 0, -1);
    copy(r->title, sizeof r->title, i18n_gettext("cam", "Tools"));
    // The tools row starts open only in a job without setups.
    r->open = scm_c.n_setups == 0;
    tools_line(r->line, sizeof r->line);
}

// The setup row of a plain job or a nest.
void row_blank(void) {
    scm_row_t *r = row_new(0, 0, -1);
    copy(r->title, sizeof r->title, i18n_gettext("cam", "Setup"));
    json_node *d = scm_rows_doc_parse();
    if (d) {
        const char *spec = tool_spec();
        scm_rows_put(r->line, sizeof r->line, i18n_gettext("cam", "%s %s · tool %s · %s"), json_str(json_get(d, "material"), ""), scm_rows_blank_dims(d),
            spec[0] ? tool_label(spec) : i18n_gettext("cam", "none"), scm_rows_offset_name());
        // The row counts as ok only when the formatted line came out non-empty.
        r->ok = r->line[0] != 0;
    } else {
        copy(r->line, sizeof r->line, i18n_gettext("cam", "No blank on the table: set one up in the Setup workspace first"));
        r->bad = 1;
    }
    json_free(d);
}

// Adds the shapes header and, when it is open, one row per shape and one for a pending new shape.
// Without a pending shape, in a job with setups or in a nest, it stays closed until the user opens
// it (see scm_select), and the closed header lists the names instead.
void rows_shapes(void) {
    scm_row_t *h = row_new(1, 0, -1);
    copy(h->title, sizeof h->title, i18n_gettext("cam", "Shapes"));
    bool closed = !scm_c.pending.on && (scm_c.n_setups > 0 || scm_c.nest.on) && scm_c.shapes_open < 1;
    int n = scm_c.n_shapes;
    if (closed) {
        h->open = 0;
        for (int i = 0; i < n; i++) {
            char name[160];
            // Cutting the name to 120 bytes leaves room for the version suffix in the 160-byte
            // buffer.
            copy(name, 120, scm_c.shapes[i].name);
            if (scm_c.nest.on && scm_c.shapes[i].versions > 0) {
                char v[160];
                snprintf(v, sizeof v, "%s v%d", name, scm_c.shapes[i].versions);
                copy(name, sizeof name, v);
            }
            join_dot(h->line, sizeof h->line, name);
        }
        if (!n) scm_rows_put(h->line, sizeof h->line, i18n_ngettext("cam", "%d shape in the programs' folder", "%d shapes in the programs' folder", scm_rows_n(0)), 0);
        return;
    }
    h->open = 1;
    scm_rows_put(h->line, sizeof h->line, i18n_ngettext("cam", "%d shape in the programs' folder", "%d shapes in the programs' folder", scm_rows_n(n)), n);
    // Shape rows stop once 258 rows exist, which leaves room for the rows that follow.
    for (int i = 0; i < n && scm_c.n_rows <= 257; i++) {
        const scm_shape_t *s = &scm_c.shapes[i];
        scm_row_t *r = row_new(2, 1, i);
        scm_rows_put(r->title, sizeof r->title, "%s v%d", s->name, s->versions);
        copy(r->tag, sizeof r->tag, s->name);
        r->value = s->versions;
        copy(r->line, sizeof r->line, Qdims(3, s->w, s->h, -1));
        // A shape is marked as by someone else when its author is neither "operator" nor the
        // current author.
        r->by_other = strcmp(s->author, "operator") && strcmp(s->author, scm_c.author);
    }
    if (scm_c.pending.on) {
        // Index -2 marks the pending shape's row.
        scm_row_t *r = row_new(2, 1, -2);
        scm_rows_put(r->title, sizeof r->title, i18n_gettext("cam", "%s (new)"), scm_c.pending.name);
        int src = scm_c.pending.source;
        copy(r->line, sizeof r->line, src >= 0 && src <= 5 ? i18n_gettext("cam", src_names[src]) : "");
    }
}

// Adds operation i's row; number and count give its place within its group. The line is the error
// when the operation is bad, otherwise the result line when results are fresh and one exists,
// otherwise the operation's own description.
void row_op(int i, int number, int count) {
    const scm_op_t *o = &scm_c.ops[i];
    scm_row_t *r = row_new(4, 1, i);
    if (scm_c.n_setups > 0) r->setup = o->setup;
    r->number = number, r->count = count;
    scm_rows_put(r->title, sizeof r->title, "%d %s", number, op_title(o));
    r->by_other = o->by_ai;
    char msg[200];
    r->bad = op_bad(o, msg);
    bool fresh = results_fresh();
    char result[300] = "";
    if (!r->bad && fresh && i < SCM_OPS && scm_res.ops[i].has) res_line(i, result);
    if (r->bad) copy(r->line, sizeof r->line, msg);
    else if (result[0]) copy(r->line, sizeof r->line, result);
    else op_line(o, r->line, sizeof r->line);
    r->ok = !r->bad;
    // The check mark is set only for fresh results: from the operation's setup in a job with
    // setups, and from the whole job otherwise. With stale results it keeps 0 from row_new.
    if (fresh) r->check = scm_c.n_setups > 0 && o->setup >= 0 && o->setup < SCM_SETUPS ? scm_res.setups[o->setup].check_state : scm_res.check;
}

void rows_plain(void) {
    row_blank();
    rows_shapes();
    scm_row_t *r = row_new(3, 0, -1);
    copy(r->title, sizeof r->title, i18n_gettext("cam", "Operations"));
    scm_rows_put(r->line, sizeof r->line, i18n_ngettext("cam", "%d operation, in this order", "%d operations, in this order", scm_rows_n(scm_c.n_ops)), scm_c.n_ops);
    for (int i = 0; i < scm_c.n_ops; i++) row_op(i, i + 1, scm_c.n_ops);
    row_tools();
    row_output();
}

// Builds, for each setup, a turn-over row (from the second setup on), the setup row, its operation
// rows and its program row, followed by shapes, tools and a total. Operations must be sorted by
// setup: first skips those of earlier setups, and count covers only the consecutive run belonging
// to setup s.
void rows_setups(void) {
    json_node *d = scm_rows_doc_parse();
    int first = 0, flips = 0;
    for (int s = 0; s < scm_c.n_setups; s++) {
        const scm_setup_t *su = &scm_c.setups[s];
        while (first < scm_c.n_ops && scm_c.ops[first].setup < s) first++;
        int count = 0;
        while (first + count < scm_c.n_ops && scm_c.ops[first + count].setup == s) count++;
        // A turn outside 0 to 2 is shown as held another way, and any zero other than 1 as the
        // front left top corner.
        int turn = su->turn >= 0 && su->turn <= 2 ? su->turn : 2;
        int zero = su->zero == 1 ? 1 : 0;
        if (s >= 1) {
            scm_row_t *t = row_new(8, 0, s);
            t->setup = s;
            copy(t->title, sizeof t->title, i18n_gettext("cam", turn_rows[turn]));
            copy(t->tag, sizeof t->tag, turn == 2 ? i18n_gettext("cam", "Held another way") : i18n_gettext("cam", "Turning over"));
            scm_rows_put(t->line, sizeof t->line, i18n_gettext("cam", "zero at %s (set again)"), i18n_gettext("cam-inline", zero_inline[zero]));
            char fix[160];
            if (su->fixture >= 1 && su->fixture <= 6)
                scm_rows_put(fix, sizeof fix, i18n_gettext("cam", "fixture: %s"), i18n_gettext("cam-inline", fixture_inline[su->fixture - 1]));
            else copy(fix, sizeof fix, i18n_gettext("cam", "fixture not changed"));
            join_dot(t->line, sizeof t->line, fix);
            // Only real turns count, and odd counts show the back. A turn at setup 1 gives back;
            // holding setup 2 another way keeps back; a turn at setup 3 gives front again.
            if (turn != 2) flips++;
        }
        scm_row_t *r = row_new(0, 0, s);
        r->setup = s;
        scm_rows_put(r->title, sizeof r->title, flips % 2 ? i18n_gettext("cam", "Setup %d · back") : i18n_gettext("cam", "Setup %d · front"), s + 1);
        int fixture = fixture_at(s);
        if (fixture >= 1 && fixture <= 6) join_dot(r->line, sizeof r->line, i18n_gettext("cam", fixture_names[fixture - 1]));
        bool blank_missing = false;
        char piece[300];
        if (s == 0) {
            if (d) {
                scm_rows_put(piece, sizeof piece, i18n_gettext("cam", "zero %s"), scm_rows_offset_name());
                join_dot(r->line, sizeof r->line, piece);
                scm_rows_blank_words(d, piece, sizeof piece);
                join_dot(r->line, sizeof r->line, piece);
            } else {
                copy(r->line, sizeof r->line, i18n_gettext("cam", "No blank on the table: set one up in the Setup workspace first"));
                r->bad = 1, r->ok = 0;
                blank_missing = true;
            }
        } else {
            scm_rows_put(piece, sizeof piece, i18n_gettext("cam", "zero at %s"), i18n_gettext("cam-inline", zero_inline[zero]));
            join_dot(r->line, sizeof r->line, piece);
            join_dot(r->line, sizeof r->line, i18n_gettext("cam", turn_lines[turn]));
        }
        // A missing blank keeps its own message; otherwise a setup without operations is bad and
        // replaces its line with a prompt.
        if (!blank_missing) {
            if (!count) {
                copy(r->line, sizeof r->line, i18n_gettext("cam", "No operations yet: add one, or remove the setup"));
                r->bad = 1, r->ok = 0;
            } else r->bad = 0, r->ok = 1;
        }
        for (int k = 0; k < count; k++) row_op(first + k, k + 1, count);
        scm_row_t *p = row_new(5, 1, s);
        p->setup = s;
        // An unnamed setup's program is called after the program's stem and its 1-based number, so
        // the stem "bracket" with setup index 1 gives "bracket-2.nc".
        if (su->name[0]) copy(p->title, sizeof p->title, su->name);
        else {
            char stem[200];
            name_stem(scm_c.program, stem);
            copy(stem, 96, stem);
            scm_rows_put(p->title, sizeof p->title, "%s-%d.nc", stem, s + 1);
        }
        output_line(s, p);
    }
    json_free(d);
    rows_shapes();
    row_tools();
    scm_row_t *t = row_new(9, 0, -1);
    copy(t->title, sizeof t->title, i18n_gettext("cam", "Total"));
    scm_rows_put(t->line, sizeof t->line, i18n_ngettext("cam", "%d setup", "%d setups", scm_rows_n(scm_c.n_setups)), scm_c.n_setups);
    join_dot(t->line, sizeof t->line, i18n_gettext("cam", "not made yet"));
    t->open = 0;
}

}   // namespace

// The line of setup s's program row: its kept version and what the twin found, once made.
static void output_line(int s, scm_row_t *p) {
    // Reads setup s's answer, shown only when results are fresh and that setup has a kept version.
    const gen_answer *a = &scm_res.setups[s];
    if (!results_fresh() || a->version < 1) {
        copy(p->line, sizeof p->line,
             scm_c.view.results_rev != 0 ? i18n_gettext("cam", "Not made from the job as it is (Generate)") : i18n_gettext("cam", "Not made yet (Generate)"));
        return;
    }
    scm_rows_put(p->line, sizeof p->line, i18n_ngettext("cam", "v%d · %d line", "v%d · %d lines", scm_rows_n(a->lines)), a->version, a->lines);
    char piece[200];
    // The setup named is the one before, shown 1-based, so s = 2 (the third setup) speaks of setup
    // 2.
    if (s >= 1 && a->rewritten) {
        scm_rows_put(piece, sizeof piece, i18n_gettext("cam", "written again for what setup %d left"), s);
        join_dot(p->line, sizeof p->line, piece);
    }
    if (a->time_s >= 0) {
        dur_text(a->time_s, piece, sizeof piece);
        join_dot(p->line, sizeof p->line, piece);
    }
    if (a->check_state > 0) join_dot(p->line, sizeof p->line, i18n_gettext("cam", "Check passed"));
    else if (a->check_state < 0) join_dot(p->line, sizeof p->line, i18n_gettext("cam", "Check found problems"));
    // The program row is ok only when its check passed.
    p->ok = a->check_state > 0;
}

namespace {

// Builds the nest's tree: the setup row, a nest row with one child per part, shapes, the
// operations grouped part by part in placing order, one cut-out row, then tools and output.
void rows_nest(void) {
    const scm_nest_t *nest = &scm_c.nest;
    row_blank();
    bool fresh_layout = lay_fresh();
    // Without a fresh layout every wanted copy counts as placed.
    int placed_sum = 0;
    for (int p = 0; p < nest->n_parts; p++) placed_sum += nest->parts[p].count;
    scm_row_t *r = row_new(10, 1, -1);
    copy(r->title, sizeof r->title, i18n_gettext("cam", "Nest"));
    char *args = lay_args();
    // Wanted is the sum of copies asked for; with a fresh layout placed_sum is then replaced by
    // the layout's placed copies.
    int wanted = placed_sum;
    if (fresh_layout) {
        placed_sum = 0;
        for (int p = 0; p < nest->n_parts; p++) placed_sum += lay_placed(p);
    }
    // The nest row says in turn: all placed, some short, hole centres that cannot be read (no
    // layout arguments), the layout's message once it is no longer waiting, or still laying out.
    if (fresh_layout && placed_sum >= wanted) {
        scm_rows_put(r->line, sizeof r->line, i18n_gettext("cam", "all %d placed · %.0f %% of the plate used"), placed_sum, lay_used());
        scm_rows_put(r->tag, sizeof r->tag, i18n_gettext("cam", "All %d placed"), placed_sum);
        r->ok = 1;
    } else if (fresh_layout) {
        scm_rows_put(r->line, sizeof r->line, i18n_gettext("cam", "%d of %d placed · %.0f %% of the plate used"), placed_sum, wanted, lay_used());
        scm_rows_put(r->tag, sizeof r->tag, i18n_ngettext("cam", "%d does not fit", "%d do not fit", scm_rows_n(wanted - placed_sum)),
                     wanted - placed_sum);
        r->short_ = 1;
    } else if (!args) {
        copy(r->line, sizeof r->line, i18n_gettext("cam", "The holes' centres must be written x,y; x,y ..."));
        r->bad = 1;
    } else if (lay_message()[0] && !lay_waiting()) {
        copy(r->line, sizeof r->line, lay_message());
        r->bad = 1;
    } else copy(r->line, sizeof r->line, i18n_gettext("cam", "Laying the parts out…"));
    // lay_args gives an allocated string; only whether it is null is used here.
    free(args);
    r->open = 1;
    for (int p = 0; p < nest->n_parts; p++) {
        const scm_part_t *part = &nest->parts[p];
        scm_row_t *k = row_new(11, 2, p);
        k->part = p, k->number = p + 1, k->count = nest->n_parts;
        scm_rows_put(k->title, sizeof k->title, "%s × %d", scm_rows_part_name(p), part->count);
        int placed = lay_placed(p);
        if (!fresh_layout)
            scm_rows_put(k->line, sizeof k->line, i18n_ngettext("cam", "%d copy", "%d copies", scm_rows_n(part->count)), part->count);
        else if (placed < part->count) {
            int missing = part->count - placed;
            scm_rows_put(k->tag, sizeof k->tag, i18n_ngettext("cam", "%d does not fit", "%d do not fit", scm_rows_n(missing)), missing);
            scm_rows_put(k->line, sizeof k->line, i18n_ngettext("cam", "%d placed, %d does not fit", "%d placed, %d do not fit", scm_rows_n(placed)),
                         placed, missing);
            k->short_ = 1;
        } else scm_rows_put(k->line, sizeof k->line, i18n_gettext("cam", "%d placed"), placed);
        char turns[40], piece[200];
        turns_text(part->turns, turns, sizeof turns);
        scm_rows_put(piece, sizeof piece, i18n_gettext("cam", "turns %s"), turns);
        join_dot(k->line, sizeof k->line, piece);
        char summary[200] = "";
        for (int i = 0; i < scm_c.n_ops; i++) {
            const scm_op_t *o = &scm_c.ops[i];
            if (o->part != p) continue;
            int h = op_holes(o->points);
            if (o->kind == 5) scm_rows_put(piece, sizeof piece, i18n_ngettext("cam", "drill %d hole", "drill %d holes", scm_rows_n(h)), h);
            else if (o->kind == 6 && op_centred(o)) scm_rows_put(piece, sizeof piece, i18n_gettext("cam", "bore the centre hole Ø%s"), Qdia(Q_LEN, o->d));
            else if (o->kind == 6) scm_rows_put(piece, sizeof piece, i18n_ngettext("cam", "bore %d hole Ø%s", "bore %d holes Ø%s", scm_rows_n(h)), h, Qdia(Q_LEN, o->d));
            else copy(piece, 120, op_title(o));
            join_dot(summary, sizeof summary, piece);
        }
        // A part whose operations add nothing to its summary is only cut out.
        if (!summary[0]) copy(summary, sizeof summary, i18n_gettext("cam", "only cut out"));
        join_dot(k->line, sizeof k->line, summary);
        if (!scm_rows_shape_listed(part->shape)) {
            // A missing shape replaces the part's whole line and marks it bad.
            scm_rows_put(k->line, sizeof k->line, i18n_gettext("cam", "No shape %s in the programs' folder: pick one"), part->shape);
            k->bad = 1;
        }
        // A part is ok only with a fresh layout, all its copies placed and its shape present.
        k->ok = fresh_layout && !k->short_ && !k->bad;
    }
    rows_shapes();
    scm_row_t *h = row_new(3, 0, -1);
    copy(h->title, sizeof h->title, i18n_gettext("cam", "Operations"));
    copy(h->line, sizeof h->line, i18n_gettext("cam", "Part by part as they were placed, then every part cut out"));
    int order[SCM_PARTS], n_order = nest_order(fresh_layout, order);
    // first_row marks where the operation rows begin, so that their count can be set once the
    // cut-out's number is known.
    int first_row = scm_c.n_rows, number = 0;
    for (int k = 0; k < n_order; k++) {
        int p = order[k];
        for (int i = 0; i < scm_c.n_ops; i++) {
            const scm_op_t *o = &scm_c.ops[i];
            if (o->part != p) continue;
            scm_row_t *r2 = row_new(4, 1, i);
            r2->number = ++number, r2->part = p;
            scm_rows_put(r2->title, sizeof r2->title, "%d %s", number, op_title(o));
            r2->by_other = o->by_ai;
            char msg[200];
            r2->bad = op_bad(o, msg);
            if (r2->bad) copy(r2->line, sizeof r2->line, msg);
            else {
                scm_rows_put(r2->line, sizeof r2->line, "%s × %d", scm_rows_part_name(p), nest->parts[p].count);
                char detail[200] = "", dia[64];
                int hcount = op_holes(o->points);
                if (o->kind == 6 && op_centred(o)) scm_rows_put(detail, sizeof detail, i18n_gettext("cam", "centre Ø%s"), Qdia(Q_LEN, o->d));
                else if (o->kind == 6)
                    scm_rows_put(detail, sizeof detail, i18n_ngettext("cam", "%d hole Ø%s each", "%d holes Ø%s each", scm_rows_n(hcount)), hcount, Qdia(Q_LEN, o->d));
                else if (o->kind == 5) scm_rows_put(detail, sizeof detail, i18n_ngettext("cam", "%d hole each", "%d holes each", scm_rows_n(hcount)), hcount);
                else op_line(o, detail, 160);
                // The tool shown falls back from the operation's own tool to the twin's current
                // tool, then to the spindle's.
                int tool = o->tool > 0 ? o->tool : scm_c.twin && scm_c.twin->ctl.tool > 0 ? scm_c.twin->ctl.tool : spindle_t();
                if (tool > 0) {
                    tool_d(tool, dia, sizeof dia);
                    char t[120];
                    if (dia[0]) snprintf(t, sizeof t, "T%d %s", tool, dia);
                    else snprintf(t, sizeof t, "T%d", tool);
                    join_dot(detail, sizeof detail, t);
                }
                join_dot(r2->line, sizeof r2->line, detail);
            }
            r2->ok = !r2->bad;
        }
    }
    scm_row_t *c = row_new(12, 1, -1);
    c->number = number + 1;
    scm_rows_put(c->title, sizeof c->title, "%d %s", c->number, i18n_gettext("cam", "Cut out"));
    // The cut-out counts the copies placed when the layout is fresh, and all wanted copies
    // otherwise.
    scm_rows_put(c->line, sizeof c->line, i18n_ngettext("cam", "%d part, outside", "%d parts, outside", scm_rows_n(placed_sum)), placed_sum);
    char piece[120];
    if (nest->depth > 0) {
        scm_rows_put(piece, sizeof piece, i18n_gettext("cam", "%s deep"), Qsize(Q_LEN, nest->depth));
        join_dot(c->line, sizeof c->line, piece);
    }
    // Unset tabs (negative) count as 3.
    int tabs = nest->tabs < 0 ? 3 : nest->tabs;
    scm_rows_put(piece, sizeof piece, i18n_ngettext("cam", "%d tab each", "%d tabs each", scm_rows_n(tabs)), tabs);
    join_dot(c->line, sizeof c->line, piece);
    c->ok = 1;
    // Every operation row and the cut-out row gets the cut-out's number as its count; for example,
    // 5 operations give count 6.
    for (int i = first_row; i < scm_c.n_rows; i++) scm_c.rows[i].count = c->number;
    row_tools();
    row_output();
}

}   // namespace

// Points are separated by ';', so "1,2;3,4;5,6" gives 3; a null or empty string gives 0.
int op_holes(const char *points) {
    if (!points || !points[0]) return 0;
    int n = 1;
    for (const char *p = points; *p; p++) n += *p == ';';
    return n;
}

// Kinds 0 to 8 take their name from op_names; otherwise the keyword is looked up in op_keys and
// then in more_keys. An unknown keyword is shown as it stands, and an empty one as "?".
const char *op_title(const scm_op_t *o) {
    if (o->kind >= 0 && o->kind <= 8) return i18n_gettext("cam", op_names[o->kind]);
    for (int i = 0; i < 9; i++)
        if (!strcmp(o->keyword, op_keys[i])) return i18n_gettext("cam", op_names[i]);
    for (int i = 0; i < 8; i++)
        if (!strcmp(o->keyword, more_keys[i])) return i18n_gettext("cam", more_names[i]);
    return o->keyword[0] ? o->keyword : "?";
}

// The first row of that kind and index, or -1.
int row_find(int kind, int index) {
    for (int i = 0; i < scm_c.n_rows; i++)
        if (scm_c.rows[i].kind == kind && scm_c.rows[i].index == index) return i;
    return -1;
}

// Rebuilds every row and keeps the selection on the row of the same kind and index, or none when
// that row is gone. A selection that pointed past the old rows moves to the new last row. Setups
// take precedence over a nest, and a nest over a plain job.
void rows_make(void) {
    int old = scm_c.selected;
    bool remembered = old >= 0 && old < scm_c.n_rows;
    int kind = remembered ? scm_c.rows[old].kind : -1, index = remembered ? scm_c.rows[old].index : 0;
    scm_c.n_rows = 0;
    if (scm_c.n_setups > 0) rows_setups();
    else if (scm_c.nest.on) rows_nest();
    else rows_plain();
    if (remembered) scm_c.selected = row_find(kind, index);
    else if (old >= scm_c.n_rows) scm_c.selected = scm_c.n_rows - 1;
    scm_c.rows_stale = 0;
}

// Rows are rebuilt lazily, only when they are stale, before being counted or read.
int scm_rows(void) {
    if (scm_c.rows_stale) rows_make();
    return scm_c.n_rows;
}

bool scm_row(int i, scm_row_t *out) {
    if (scm_c.rows_stale) rows_make();
    if (i < 0 || i >= scm_c.n_rows || !out) return false;
    *out = scm_c.rows[i];
    return true;
}

// Selects row i, or none when i is out of range, and always marks the fields stale and clears the
// error. A kind 7 row gives way to the nearest setup row above it for the same setup, and the
// shapes header toggles open or closed whenever rows_shapes would otherwise keep it closed.
void scm_select(int i) {
    if (scm_c.rows_stale) rows_make();
    if (i < 0 || i >= scm_c.n_rows) i = -1;
    if (i >= 0 && scm_c.rows[i].kind == 7) {
        for (int k = i - 1; k >= 0; k--)
            if (scm_c.rows[k].kind == 0 && scm_c.rows[k].index == scm_c.rows[i].setup) {
                i = k;
                break;
            }
    }
    if (i >= 0 && scm_c.rows[i].kind == 1 && !scm_c.pending.on && (scm_c.n_setups > 0 || scm_c.nest.on)) {
        // 0 or less opens it and 1 closes it, so the choice the user makes overrides the default
        // in rows_shapes.
        scm_c.shapes_open = scm_c.shapes_open <= 0 ? 1 : 0;
        scm_c.rows_stale = 1;
        scm_c.view.rows_rev++, scm_c.view.rev++;
    }
    scm_c.selected = i;
    scm_c.view.fields_rev++, scm_c.view.rev++;
    scm_c.view.error[0] = 0;
    scm_c.fields_stale = 1;
}

int scm_selected(void) { return scm_c.selected; }

// Gives other files the same turn text that the nest's part rows show.
void part_turns(int turns, char *out, size_t n) { turns_text(turns, out, n); }
