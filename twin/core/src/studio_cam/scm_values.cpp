// The value rows of an operation: what the generator chose for it (depth of cut, step-over, speed,
// feed, wall step, entry, allowance, safe height), who set each and why, and the closing notes and
// boxes of an operation's form.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cam/cam_import.h"
#include "cam/cam_store.h"
#include "cam/cam_summary.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/tr_format.h"
#include "stock/stock.h"
#include "studio_cam/scm_internal.h"

namespace {

// Indexed by a row's kind, 0 to 7; the marks only record the strings for the "cam" domain, and
// value_label translates them when asked.
const char *const value_labels[] = {i18n_mark("cam", "Depth of cut"), i18n_mark("cam", "Step-over"),
                                    i18n_mark("cam", "Speed"),        i18n_mark("cam", "Feed"),
                                    i18n_mark("cam", "Wall finishing step"), i18n_mark("cam", "Entry"),
                                    i18n_mark("cam", "Allowance"),    i18n_mark("cam", "Safe height")};

// Formats through tr_vsnprintf into a local buffer first, then copies, so dst is cut only at a
// character boundary.
void val_put(char *dst, size_t n, const char *fmt, ...) {
    char line[1200];
    va_list ap;
    va_start(ap, fmt);
    tr_vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    copy(dst, n, line);
}

// Only a number strictly above 0 passes; null and other kinds fail.
bool val_positive(json_node *n) { return n && n->kind == JSON_NUMBER && n->number > 0; }

// The tool the generator used: the answer's own, or the tool-table row it numbers.
bool val_tool(json_node *part, json_node *entry, stock_tool_t *t) {
    const char *spec = json_str(json_get(part, "tool"), "");
    int number = static_cast<int>(json_num(json_get(entry, "tool"), 0));
    for (int row = 0; number > 0 && row < 16; row++) {
        int no;
        bool current;
        const char *s = tool_row(row, &no, &current);
        if (!s) break;
        if (no == number) spec = s;
    }
    char why[200];
    return spec[0] && stock_parse_tool(spec, t, why, sizeof why);
}

// The origin and remark of a value from its "why".
void val_why(json_node *why, op_value_row *r) {
    // set_by wins: origin 3 for "operator", 2 for any other setter. Without it the origin is 1, 4
    // for "material", 0 for an unknown code, and the known codes write a remark.
    const char *by = json_str(json_get(why, "set_by"), "");
    if (by[0]) {
        r->origin = strcmp(by, "operator") ? 2 : 3;
        return;
    }
    const char *code = json_str(json_get(why, "code"), "");
    json_node *from = json_get(why, "from");
    double rpm = json_num(json_get(why, "rpm"), 0);
    r->origin = 1;
    if (!strcmp(code, "material")) r->origin = 4;
    else if (!strcmp(code, "lobe"))
        val_put(r->remark, sizeof r->remark, i18n_gettext("cam", "the stable zone on the stability chart nearest to %s"),
                Qn(Q_SPEED, 0, json_num(from, 0)));
    else if (!strcmp(code, "chatter") && from)
        val_put(r->remark, sizeof r->remark, i18n_gettext("cam", "chatter at line %d (margin %s): from S%s"),
                static_cast<int>(json_num(json_get(why, "line"), 0)), Qmargin(false, json_num(json_get(why, "margin"), 0)),
                Qn(Q_SPEED, 0, json_num(from, 0)));
    else if (!strcmp(code, "chatter"))
        val_put(r->remark, sizeof r->remark, i18n_gettext("cam", "chatter at line %d (margin %s)"),
                static_cast<int>(json_num(json_get(why, "line"), 0)), Qmargin(false, json_num(json_get(why, "margin"), 0)));
    else if (!strcmp(code, "chipload")) {
        char s[40];
        // The speed is printed as a whole number.
        snprintf(s, sizeof s, "%.0f", rpm);
        val_put(r->remark, sizeof r->remark, i18n_gettext("cam", "the same chip per tooth at S%s"), s);
    } else if (!strcmp(code, "stability")) {
        char s[40], lim[60];
        snprintf(s, sizeof s, "%.0f", rpm);
        copy(lim, sizeof lim, Q(Q_LEN, 2, json_num(json_get(why, "a_lim"), 0)));
        // frac is a share, shown as a percentage: 0.4 prints as 40 %.
        val_put(r->remark, sizeof r->remark, i18n_gettext("cam", "at S%s stable to %s, %.0f %% of it taken"), s, lim,
                json_num(json_get(why, "frac"), 0) * 100);
        // The key's presence is enough; its value is not read.
        if (json_get(why, "held")) {
            // Appends after the remark just written, within the room left.
            size_t len = strlen(r->remark);
            copy(r->remark + len, sizeof r->remark - len,
                 i18n_gettext("cam", "; held at a quarter of the material's step: it may still chatter"));
        }
    } else if (!strcmp(code, "power")) {
        char w[60];
        copy(w, sizeof w, Q(Q_POWER, 0, json_num(json_get(why, "w"), 0)));
        val_put(r->remark, sizeof r->remark, i18n_gettext("cam", "the cut needed %s of the spindle's %s"), w,
                Q(Q_POWER, 0, json_num(json_get(why, "rated_w"), 0)));
    } else if (!strcmp(code, "fixture")) {
        char f[60];
        copy(f, sizeof f, Q(Q_FORCE, 0, json_num(json_get(why, "n"), 0)));
        val_put(r->remark, sizeof r->remark, i18n_gettext("cam", "a cutting force of %s, the fixture holds %s"), f,
                Q(Q_FORCE, 0, json_num(json_get(why, "hold_n"), 0)));
    } else if (!strcmp(code, "deflection"))
        val_put(r->remark, sizeof r->remark, i18n_gettext("cam", "the tool's give kept under %s"),
                Q(Q_FINE, 0, json_num(json_get(why, "limit_mm"), 0) * 1000));
    else r->origin = 0;
}

// At most 8 rows; when full it returns nullptr and n is left as is, otherwise it zeroes the next
// row, sets its kind and moves n on.
op_value_row *val_add(op_value_row *rows, int *n, int kind) {
    if (*n >= 8) return nullptr;
    op_value_row *r = &rows[(*n)++];
    memset(r, 0, sizeof *r);
    r->kind = kind;
    return r;
}

// Depth of cut, step-over, speed and feed, each with its unit and where it came from.
void val_cutting(json_node *entry, int layers, const stock_tool_t *t, bool tool, op_value_row *rows, int *n) {
    // Key index k doubles as the row kind, 0 to 3, matching the first four labels.
    static const char *const keys[] = {"ap", "ae", "rpm", "feed"};
    static const unsigned kinds[] = {Q_LEN, Q_LEN, Q_SPEED, Q_FEED};
    // Values that are missing or not positive are skipped; once the rows are full the rest are
    // dropped.
    for (int k = 0; k < 4; k++) {
        json_node *v = json_get(entry, keys[k]);
        if (!val_positive(v)) continue;
        op_value_row *r = val_add(rows, n, k);
        if (!r) return;
        // Depth and step-over show 2 decimals, speed and feed none.
        copy(r->value, sizeof r->value, Qn(kinds[k], k < 2 ? 2 : 0, v->number));
        copy(r->unit, sizeof r->unit, q_sym(kinds[k]));
        // With 2 or more layers the depth's unit names the layer count.
        if (k == 0 && layers >= 2) {
            char count[60];
            val_put(count, sizeof count, i18n_ngettext(nullptr, "%d layer", "%d layers", static_cast<uint64_t>(layers)), layers);
            val_put(r->unit, sizeof r->unit, i18n_gettext(nullptr, "%s × %s"), q_sym(Q_LEN), count);
        } else if (k == 1 && tool && t->diameter > 0) {
            // Step-over as a share of the tool's diameter: 3 on a 10 diameter tool reads 30 %.
            val_put(r->unit, sizeof r->unit, i18n_gettext(nullptr, "%s (%.0f %% of the tool's diameter)"), q_sym(Q_LEN),
                    v->number * 100 / t->diameter);
        } else if (k == 3 && tool && t->flutes > 0) {
            double rpm = json_num(json_get(entry, "rpm"), 0);
            if (rpm > 0)
                val_put(r->unit, sizeof r->unit, i18n_gettext(nullptr, "%s · %s a tooth"), q_sym(Q_FEED),
                        Q(Q_FINE, 0, v->number * 1000 / (t->flutes * rpm)));
        }
        // Each value's reason sits under entry.why with the same key.
        val_why(json_get(json_get(entry, "why"), keys[k]), r);
    }
}

void val_entry(json_node *entry, op_value_row *rows, int *n) {
    json_node *e = json_get(entry, "entry");
    const char *kind = json_str(json_get(e, "kind"), "");
    // No row when the entry kind is missing or "none"; any kind other than helix or ramp shows as
    // a plunge.
    if (!kind[0] || !strcmp(kind, "none")) return;
    op_value_row *r = val_add(rows, n, 5);
    if (!r) return;
    bool helix = !strcmp(kind, "helix"), ramp = !strcmp(kind, "ramp");
    copy(r->value, sizeof r->value, i18n_gettext("cam", helix ? "Helix" : ramp ? "Ramp" : "Plunge"));
    char feed[60];
    snprintf(feed, sizeof feed, "F%s", Qn(Q_FEED, 0, json_num(json_get(e, "feed"), 0)));
    double angle = json_num(json_get(e, "angle_deg"), 0);
    if (helix) {
        char d[40];
        copy(d, sizeof d, Qgn(Q_LEN, json_num(json_get(e, "d"), 0)));
        // Helix shows its diameter, angle and feed; ramp its angle and feed; plunge the feed
        // alone.
        val_put(r->unit, sizeof r->unit, "Ø%s · %.1f° · %s", d, angle, feed);
    } else if (ramp) val_put(r->unit, sizeof r->unit, "%.1f° · %s", angle, feed);
    else copy(r->unit, sizeof r->unit, feed);
}

// Marks the three entry names for the "cam" domain, since val_entry passes them to i18n_gettext
// through a chosen expression.
[[maybe_unused]] const char *const val_marks[] = {i18n_mark("cam", "Helix"), i18n_mark("cam", "Ramp"), i18n_mark("cam", "Plunge")};

}   // namespace

// Kinds outside 0 to 7 give an empty label.
const char *value_label(int kind) { return kind >= 0 && kind < 8 ? i18n_gettext("cam", value_labels[kind]) : ""; }

// Gives the answer part and the 1-based feature number of an operation, three ways: with nesting,
// the whole answer and the position of the nest entry for op, 0 when none; with setups, the
// setup's entry and op's place within it; otherwise the whole answer and op + 1.
json_node *op_answer(json_node *answer, int op, int *feature) {
    *feature = 0;
    if (scm_c.nest.on) {
        for (int i = 0; i < scm_res.n_nest; i++)
            if (scm_res.nest[i].op == op) {
                *feature = i + 1;
                break;
            }
        return answer;
    }
    if (scm_c.n_setups > 0 && op >= 0 && op < scm_c.n_ops && scm_c.ops[op].setup >= 0) {
        int s = scm_c.ops[op].setup, first = 0;
        while (first < scm_c.n_ops && scm_c.ops[first].setup < s) first++;
        *feature = op - first + 1;
        return json_at(json_get(answer, "setups"), static_cast<size_t>(s));
    }
    *feature = op + 1;
    return answer;
}

int op_value_rows_of(json_node *part, int feature, int layers, const scm_op_t *o, op_value_row rows[8]) {
    json_node *entry = nullptr;
    json_node *ops = json_get(part, "operations");
    // When several entries carry the same feature number, the last one wins.
    for (size_t i = 0; ops && ops->kind == JSON_ARRAY && i < ops->count; i++) {
        json_node *e = json_at(ops, i);
        if (static_cast<int>(json_num(json_get(e, "feature"), 0)) == feature) entry = e;
    }
    if (!entry) return 0;
    int n = 0;
    stock_tool_t t = {};
    bool tool = val_tool(part, entry, &t);
    val_cutting(entry, layers, &t, tool, rows, &n);
    json_node *finish = json_path(part, "cutting.finish_ap");
    // A finish step row is added only for op kinds 0 and 1, never with a null o, and only when the
    // part's cutting.finish_ap is positive.
    if (o && (o->kind == 0 || o->kind == 1) && val_positive(finish)) {
        if (op_value_row *r = val_add(rows, &n, 4)) {
            copy(r->value, sizeof r->value, Qn(Q_LEN, 2, finish->number));
            copy(r->unit, sizeof r->unit, q_sym(Q_LEN));
            val_why(json_path(entry, "why.finish_ap"), r);
        }
    }
    val_entry(entry, rows, &n);
    json_node *allow = json_get(entry, "allowance");
    // The row appears only when a side allowance exists; a missing floor reads as 0.
    if (json_get(allow, "side")) {
        if (op_value_row *r = val_add(rows, &n, 6)) {
            char side[40];
            copy(side, sizeof side, Qn(Q_LEN, 2, json_num(json_get(allow, "side"), 0)));
            val_put(r->value, sizeof r->value, i18n_gettext("cam", "side %s · floor %s"), side,
                    Qn(Q_LEN, 2, json_num(json_get(allow, "floor"), 0)));
            copy(r->unit, sizeof r->unit, q_sym(Q_LEN));
        }
    }
    json_node *safe = json_get(part, "safe_z");
    if (json_get(safe, "z")) {
        if (op_value_row *r = val_add(rows, &n, 7)) {
            copy(r->value, sizeof r->value, Qn(Q_LEN, 1, json_num(json_get(safe, "z"), 0)));
            copy(r->unit, sizeof r->unit, q_sym(Q_LEN));
            // A lowered safe height gets origin 5, with a remark on the room above the blank when
            // that number is given.
            if (json_flag(json_get(safe, "lowered"), false)) {
                r->origin = 5;
                json_node *room = json_get(safe, "room_mm");
                if (room && room->kind == JSON_NUMBER)
                    val_put(r->remark, sizeof r->remark, i18n_gettext("cam", "only %s above the blank's top"), Q(Q_LEN, 2, room->number));
            }
        }
    }
    // Rows come in kind order 0 to 7, with absent ones left out, at most 8.
    return n;
}

namespace {

// The answer part and rows of an operation with a fresh result; 0 rows otherwise.
int val_rows_now(int op, op_value_row rows[8]) {
    // Rows come only for an operation in range with its own result, an answer present and results
    // fresh; anything else gives 0.
    if (op < 0 || op >= SCM_OPS || op >= scm_c.n_ops || !scm_res.ops[op].has || !scm_res.answer || !results_fresh()) return 0;
    int feature;
    json_node *part = op_answer(json_get(scm_res.answer, "structuredContent"), op, &feature);
    return op_value_rows_of(part, feature, scm_res.ops[op].layers, &scm_c.ops[op], rows);
}

void val_strategy(const scm_op_t *o, char *why, size_t n) {
    // Only kind 0 operations get a strategy sentence: strategy 1 and 2 have their own, any other
    // value the rings-from-the-middle one.
    if (o->kind != 0) return;
    const char *s = o->strategy == 1   ? i18n_gettext("cam", "The same width cut all the way round: the tool's load stays even.")
                    : o->strategy == 2 ? i18n_gettext("cam", "To and fro across the pocket.")
                                       : i18n_gettext("cam", "Rings from the middle out: the chips leave through the middle.");
    sentence(why, n, s);
}

void val_row_says(const op_value_row *r, char *why, size_t n) {
    char line[700];
    // Only depth and step-over rows add a sentence; depth uses its remark when origin is 1, a
    // cutting-data sentence when origin is 4, else "as given".
    if (r->kind == 0) {
        if (r->origin == 1 && r->remark[0]) val_put(line, sizeof line, i18n_gettext("cam", "Depth of cut: %s."), r->remark);
        else if (r->origin == 4) copy(line, sizeof line, i18n_gettext("cam", "Depth of cut from the material's and the tool's cutting data."));
        else copy(line, sizeof line, i18n_gettext("cam", "Depth of cut as given."));
    } else if (r->kind == 1) {
        val_put(line, sizeof line, i18n_gettext("cam", "Step-over %s %s."), r->value, r->unit);
    } else {
        return;
    }
    sentence(why, n, line);
}

void val_trial(json_node *part, char *why, size_t n) {
    json_node *v = json_get(part, "verification");
    json_node *load = json_get(v, "max_load_pct"), *margin = json_get(v, "max_chatter_margin");
    // Needs both numbers and a completed flag that is true.
    if (!load || !margin || !json_flag(json_get(v, "completed"), false)) return;
    char line[400];
    double m = json_num(margin, 0);
    // A margin above 1.0 is read as the trial having chattered; otherwise the load and margin are
    // reported.
    if (m > 1.0) val_put(line, sizeof line, i18n_gettext("cam", "The trial run chattered (margin %.2f): see the check results."), m);
    else
        val_put(line, sizeof line, i18n_gettext("cam", "In the trial run the spindle's load stayed at %.0f %% at most and the chatter margin at %s."),
                json_num(load, 0), Qmargin(false, m));
    sentence(why, n, line);
}

void val_corners(const scm_op_t *o, int op, char *why, size_t n) {
    // Only kinds 0 and 1 with shape 0 and a named geometry are examined.
    if ((o->kind != 0 && o->kind != 1) || o->shape != 0 || !o->geometry[0]) return;
    cam_shape_t shape;
    cam_shape_init(&shape);
    cam_summary_t sum;
    char err[300];
    bool ok = cam_store_load(o->geometry, 0, &shape, err, sizeof err) > 0 && cam_shape_summary(&shape, &sum, err, sizeof err);
    cam_shape_free(&shape);
    if (!ok) return;
    // Inner corners count for kind 0 or side 1, outer corners otherwise.
    int count = o->kind == 0 || o->side == 1 ? sum.sharp_inner_corners : sum.sharp_outer_corners;
    char dia[64];
    // The tool from the result, when above 0, takes precedence over the operation's own.
    tool_d(scm_res.ops[op].tool > 0 ? scm_res.ops[op].tool : o->tool, dia, sizeof dia);
    if (count <= 0 || !dia[0]) return;
    char line[300];
    val_put(line, sizeof line,
            i18n_ngettext(nullptr, "%d sharp corner: the %s tool leaves its radius there.", "%d sharp corners: the %s tool leaves its radius there.",
                          static_cast<uint64_t>(count)),
            count, dia);
    sentence(why, n, line);
}

}   // namespace

void value_rows(int op) {
    if (op < 0 || op >= scm_c.n_ops) return;
    const scm_op_t *o = &scm_c.ops[op];
    char why[600] = "";
    op_value_row rows[8];
    // The block runs for an operation with a fresh result even when it yields no rows, so the why
    // sentences still get built.
    int n = val_rows_now(op, rows);
    if (n > 0 || (op < SCM_OPS && scm_res.ops[op].has && results_fresh())) {
        for (int i = 0; i < n; i++) {
            const op_value_row *r = &rows[i];
            // For kind 0 with strategy 1, the step-over does not get its own row: its value goes
            // as a hint onto any field keyed "ae".
            if (r->kind == 1 && o->kind == 0 && o->strategy == 1) {
                for (int k = 0; k < scm_c.n_fields; k++)
                    if (!strcmp(scm_c.fields[k].key_buf, "ae"))
                        val_put(scm_c.fields[k].hint_buf, sizeof scm_c.fields[k].hint_buf, "%s · %s %s", i18n_gettext("cam", "by physics"),
                                r->value, q_sym(Q_LEN));
                continue;
            }
            scm_field_t *f = field_add(7, "", value_label(r->kind));
            copy(f->value_buf, sizeof f->value_buf, r->value);
            copy(f->unit_buf, sizeof f->unit_buf, r->unit);
            copy(f->remark_buf, sizeof f->remark_buf, r->remark);
            f->origin = r->origin;
            // Once set, the general note below is left out.
            scm_c.value_rows_shown = 1;
        }
        val_strategy(o, why, sizeof why);
        for (int i = 0; i < n; i++) val_row_says(&rows[i], why, sizeof why);
        int feature;
        val_trial(op_answer(json_get(scm_res.answer, "structuredContent"), op, &feature), why, sizeof why);
        val_corners(o, op, why, sizeof why);
    }
    if (!scm_c.value_rows_shown)
        field_note(i18n_gettext(nullptr, "Speeds, feeds and depths of cut come from the blank's material and the tool, the twin's stability "
                                         "model and the spindle's power: Generate says which and why."));
    // The setup box comes before the why box, so it appears above it.
    if (scm_c.n_setups > 0) setup_box(o->setup);
    if (why[0]) {
        char text[700] = "";
        int s = o->setup;
        // The sentence on where the stock came from is added only for setups from 1 up; turn 2
        // reads as held another way, any other value as turned over.
        if (scm_c.n_setups > 0 && s >= 1 && s < scm_c.n_setups)
            val_put(text, sizeof text,
                    scm_c.setups[s].turn == 2 ? i18n_gettext("cam", "The stock is the workpiece setup %d left, held another way.")
                                              : i18n_gettext("cam", "The stock is the workpiece setup %d left, turned over."),
                    s);
        sentence(text, sizeof text, why);
        field_box(i18n_gettext("cam", "Why it is cut this way"), "info", text);
    }
    // Added last, after the why box, when nesting is on.
    if (scm_c.nest.on) field_note(i18n_gettext(nullptr, "Written in the part's own coordinates: they turn and move with each copy placed"));
}
