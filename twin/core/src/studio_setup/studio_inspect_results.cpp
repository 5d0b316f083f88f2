// Inspection model, results: a measurement's answer read into marks for the 3D view, one row
// per check, sentences on the checks out of tolerance with their likely cause, and the summary.
// The verdicts are the tool's; this file only words them, and by how much a check is out.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "studio_setup/studio_inspect.h"
#include "studio_setup/studio_inspect_int.h"

// Looks a text up in the "inspect" translation domain at the moment of use. The hole labels table
// below stores its formats through i18n_mark and translates them here, so the table itself never
// holds translated text.
#define SIN_T(text) i18n_gettext("inspect", text)

namespace sin_m {

// One check as the answer gives it.
struct sin_check_t {
    // Holds the check's name as put copies it, at most 23 bytes. Every name compared below, such
    // as "perpendicular" or "chamfer_angle", fits.
    char name[24];
    // Each number is NAN when the answer has no such key or the key is not a number (see num_of).
    // The wording functions turn a NAN into "—".
    double nominal, tol, tol_lower, tol_upper, measured, predicted, deviation, twin_cell;
    // fit is set when the answer has a "fit" key, whatever its value. form marks a form check (a
    // zone's width), either flagged or known by name. given is set when the tolerance basis says
    // the tolerance was given rather than taken from a class.
    uint8_t fit, form, given;
    char fit_text[12];
    // The first letter of the basis class, or '?' when the answer names no class.
    char class_letter;
    // An empty verdict in the answer is stored as "not measured".
    char verdict[24];
    char why[400];
};

// A missing key and a non-number both give NAN. Callers test for NAN with std::isfinite instead of
// using a separate flag.
static double num_of(json_node *n, const char *key)
{
    json_node *x = json_get(n, key);
    return x && x->kind == JSON_NUMBER ? x->number : NAN;
}

// The record is cleared first. rows_of reuses two static records for every check, and clearing
// keeps any value from an earlier check from leaking into this one.
static void chk_read(json_node *c, sin_check_t *k)
{
    *k = sin_check_t{};
    put(k->name, sizeof k->name, json_str(json_get(c, "name"), ""));
    k->nominal = num_of(c, "nominal");
    k->tol = num_of(c, "tol");
    k->tol_lower = num_of(c, "tol_lower");
    k->tol_upper = num_of(c, "tol_upper");
    k->measured = num_of(c, "measured");
    k->predicted = num_of(c, "predicted");
    k->deviation = num_of(c, "deviation");
    k->twin_cell = num_of(c, "twin_cell");
    k->fit = json_get(c, "fit") != nullptr;
    // Four form checks are recognised by name even without a "form" key. Every name beginning with
    // "straight" counts, whatever its axis suffix.
    k->form = json_get(c, "form") || !strcmp(k->name, "flatness") || !strcmp(k->name, "perpendicular") ||
              !strcmp(k->name, "circularity") || !strncmp(k->name, "straight", 8);
    json_node *basis = json_get(c, "tol_basis");
    k->given = json_get(basis, "given") != nullptr;
    put(k->fit_text, sizeof k->fit_text, json_str(json_get(c, "fit"), ""));
    const char *cls = json_str(json_get(basis, "class"), "");
    k->class_letter = *cls ? *cls : '?';
    const char *verdict = json_str(json_get(c, "verdict"), "");
    put(k->verdict, sizeof k->verdict, *verdict ? verdict : "not measured");
    // The tool's reason is put into the user's words through the reasons table. When no row
    // matches, the text is copied unchanged.
    cam_reason(json_str(json_get(c, "why"), ""), k->why, sizeof k->why);
}

// Only these two checks are angles. They are written in degrees with two decimals; every other
// value is written as a length.
static bool is_angle(const sin_check_t &k) { return !strcmp(k.name, "chamfer_angle") || !strcmp(k.name, "groove_angle"); }

// ---- wording values ----------------------------------------------------------------------------

// By how much the check is out, and on which side (+1 over, -1 under).
static double exceed(const sin_check_t &k, int *side)
{
    // With a fit the limits can be uneven. Take tol_upper +0.021, tol_lower 0 and deviation
    // +0.030: the result is side +1 and 0.009 over. A deviation of -0.004 gives side -1 and 0.004
    // under. Inside the limits the amount comes out zero or negative, which cause_of relies on.
    if (k.fit && std::isfinite(k.deviation)) {
        if (k.deviation > k.tol_upper) {
            *side = 1;
            return k.deviation - k.tol_upper;
        }
        *side = -1;
        return k.tol_lower - k.deviation;
    }
    // A form value is already a width that cannot go below zero, so it can only be over. Flatness
    // measured at 0.03 against 0.02 gives 0.01 over.
    if (k.form) {
        *side = 1;   // a form value is a zone's width
        return k.measured - k.tol;
    }
    *side = k.deviation >= 0 ? 1 : -1;
    return fabs(k.deviation) - k.tol;
}

static void num_text(const sin_check_t &k, double value, char *out, size_t size)
{
    // NAN prints as a dash. Angles print with a degree sign. Lengths go through Qn with 3
    // decimals.
    if (!std::isfinite(value)) put(out, size, "—");
    else if (is_angle(k)) snprintf(out, size, "%.2f°", value);
    else put(out, size, Qn(Q_LEN, 3, value));
}

static void dev_text(double value, char *out, size_t size)
{
    // Values under half a millionth print as a bare "0", so a value that rounds to zero never
    // shows a sign. Otherwise the sign is written out, then the magnitude: -0.0123 becomes "-"
    // followed by Qn of 0.0123.
    if (!std::isfinite(value)) put(out, size, "—");
    else if (fabs(value) < 0.0000005) put(out, size, "0");
    else snprintf(out, size, "%s%s", value > 0 ? "+" : "-", Qn(Q_LEN, 3, fabs(value)));
}

static void tol_text(const sin_check_t &k, char *out, size_t size)
{
    // Capped at 96, the width of the tol cell in cells_t and sin_row_t.
    if (size > 96) size = 96;
    // A fit shows its signed limits. Fit "H7" with +0.021 and 0 gives "H7 +0.021/0"; a fit named
    // "given" drops the name and gives "+0.021/0".
    if (k.fit) {
        char up[48], low[48];
        dev_text(k.tol_upper, up, sizeof up);
        dev_text(k.tol_lower, low, sizeof low);
        if (!strcmp(k.fit_text, "given")) snprintf(out, size, "%s/%s", up, low);
        else snprintf(out, size, "%s %s/%s", k.fit_text, up, low);
    } else if (!std::isfinite(k.tol)) {
        put(out, size, "—");
    } else if (k.form) {
        // A form tolerance shows the zone's width with its class letter and no ± sign, for example
        // "0.02 (m)".
        snprintf(out, size, "%s (%c)", Qgn(Q_LEN, k.tol), k.class_letter);
    } else if (is_angle(k)) {
        // Both angle branches share one format. A given tolerance fills in empty strings and a
        // space, and a class tolerance fills in the letter in brackets, for example "±0.5° (m)".
        if (k.given) snprintf(out, size, "±%g°%s%c%s", k.tol, "", ' ', "");
        else snprintf(out, size, "±%g°%s%c%s", k.tol, " (", k.class_letter, ")");
    } else if (k.given) {
        snprintf(out, size, "±%s", Qgn(Q_LEN, k.tol));
    } else {
        snprintf(out, size, "±%s (%c)", Qgn(Q_LEN, k.tol), k.class_letter);
    }
}

// Returns the row's sign: 1 for "ok", -1 for "out", 0 for every other verdict. rows_of and mark_of
// use the same three-way split.
static int verdict_text(const sin_check_t &k, char *out, size_t size)
{
    if (!strcmp(k.verdict, "ok")) {
        put(out, size, "✓");
        return 1;
    }
    // "not judged" and "no tolerance" each get their own text. Any other verdict, including one
    // this code does not know, reads "not measured".
    if (strcmp(k.verdict, "out") != 0) {
        const char *t = !strcmp(k.verdict, "not judged")     ? i18n_gettext("inspect", "not judged in the twin")
                        : !strcmp(k.verdict, "no tolerance") ? i18n_gettext("inspect", "no tolerance")
                                                             : i18n_gettext("inspect", "not measured");
        put(out, size, t);
        return 0;
    }
    int side = 1;
    // The amount and side come from exceed. A ±0.05 check at deviation -0.07 reads "✗ under by"
    // 0.02.
    double amount = exceed(k, &side);
    char num[48];
    if (is_angle(k)) snprintf(num, sizeof num, "%.2f°", amount);
    else put(num, sizeof num, Qn(Q_LEN, 3, amount));
    fmt(out, size, side > 0 ? i18n_gettext("inspect", "✗ over by %s") : i18n_gettext("inspect", "✗ under by %s"), num);
    return -1;
}

// ---- labels ------------------------------------------------------------------------------------

static void row_base(int hole, const char *op, const char *what, int feature, char *out, size_t size)
{
    // Capped at 96, the size of the base buffer in result_of.
    if (size > 96) size = 96;
    const char *t = nullptr;
    // A hole number above zero wins over the op and shape, giving "Hole 3".
    if (hole > 0) {
        fmt(out, size, i18n_gettext("inspect", "Hole %d"), hole);
        return;
    }
    // The shape comes from the start of what. "rect" is a Pocket or an Outline depending on op.
    // "circle" is a Round pocket, a Boss when what contains "outside", and a Round bore otherwise.
    if (!strncmp(what, "rect", 4)) t = !strcmp(op, "pocket") ? i18n_gettext("inspect", "Pocket") : i18n_gettext("inspect", "Outline");
    else if (!strncmp(what, "circle", 6))
        t = !strcmp(op, "pocket")    ? i18n_gettext("inspect", "Round pocket")
            : strstr(what, "outside") ? i18n_gettext("inspect", "Boss")
                                      : i18n_gettext("inspect", "Round bore");
    else if (!strncmp(what, "slot", 4)) t = i18n_gettext("inspect", "Slot");
    else if (!strncmp(what, "faced", 5)) t = i18n_gettext("inspect", "Face");
    else if (!strncmp(what, "chamfer", 7)) t = i18n_gettext("inspect", "Chamfer");
    else if (!strncmp(what, "V groove", 8)) t = i18n_gettext("inspect", "V groove");
    // When no shape matches, the label is the raw op and the feature number, for example "drill
    // 4".
    if (t) put(out, size, t);
    else snprintf(out, size, "%s %d", op, feature);
}

static void row_label(const char *base, int hole, const char *name, bool is_a_hole, char *out, size_t size)
{
    // Capped at 200, the size of the label buffers in rows_of.
    if (size > 200) size = 200;
    if (hole > 0) {
        // Hole-specific formats, keyed by check name. A name missing from this table falls through
        // to the general formats below with base, which is already "Hole N".
        static const char *const by_hole[6][2] = {
            {"diameter", i18n_mark("inspect", "Hole %d diameter")},
            {"center_x", i18n_mark("inspect", "Hole %d position X")},
            {"center_y", i18n_mark("inspect", "Hole %d position Y")},
            {"depth", i18n_mark("inspect", "Hole %d depth")},
            {"perpendicular", i18n_mark("inspect", "Hole %d axis' perpendicularity")},
            {"circularity", i18n_mark("inspect", "Hole %d circularity")},
        };
        for (auto &r : by_hole)
            if (!strcmp(name, r[0])) {
                fmt(out, size, SIN_T(r[1]), hole);
                return;
            }
    }
    auto is = [name](const char *a) { return !strcmp(name, a); };
    const char *f = nullptr;
    // A centre is worded "position" on a hole and "centre" on other features. Every depth-like or
    // width-like name shares one format.
    if (is("diameter")) f = i18n_gettext("inspect", "%s diameter");
    else if (is("center_x")) f = is_a_hole ? i18n_gettext("inspect", "%s position X") : i18n_gettext("inspect", "%s centre X");
    else if (is("center_y")) f = is_a_hole ? i18n_gettext("inspect", "%s position Y") : i18n_gettext("inspect", "%s centre Y");
    else if (is("size_x")) f = i18n_gettext("inspect", "%s length X");
    else if (is("size_y")) f = i18n_gettext("inspect", "%s width Y");
    else if (is("depth") || is("chamfer_depth") || is("groove_depth")) f = i18n_gettext("inspect", "%s depth");
    else if (is("width") || is("chamfer_width") || is("groove_width")) f = i18n_gettext("inspect", "%s width");
    else if (is("flatness")) f = i18n_gettext("inspect", "%s floor's flatness");
    else if (is("perpendicular"))
        f = is_a_hole ? i18n_gettext("inspect", "%s axis' perpendicularity") : i18n_gettext("inspect", "%s walls' perpendicularity");
    else if (is("circularity")) f = i18n_gettext("inspect", "%s circularity");
    else if (!strncmp(name, "straight", 8)) f = i18n_gettext("inspect", "%s straightness");
    else if (is("chamfer_angle") || is("groove_angle")) f = i18n_gettext("inspect", "%s angle");
    else if (is("groove_offset")) f = i18n_gettext("inspect", "%s offset");
    // A name with no format shows as base and the raw name, for example "Pocket groove_foo".
    if (f) fmt(out, size, f, base);
    else snprintf(out, size, "%s %s", base, name);
}

// ---- out lines and the cause -------------------------------------------------------------------

static void out_line(const char *label, const sin_check_t &k)
{
    // At most six lines, the size of out_lines. Checks that are out beyond the sixth still get
    // their rows but no sentence.
    if (v.n_out_lines >= 6) return;
    int i = v.n_out_lines++;
    char measured[48], amount[48], limit[48];
    num_text(k, k.measured, measured, sizeof measured);
    // The measured text is also kept on its own in out_measured, beside the full sentence.
    put(v.out_measured[i], sizeof v.out_measured[i], measured);
    int side = 1;
    put(amount, sizeof amount, Qn(Q_LEN, 3, exceed(k, &side)));
    char *o = v.out_lines[i];
    size_t n = sizeof v.out_lines[i];
    // A fit names the limit that was crossed, as nominal plus that limit. With nominal 10, +0.021
    // and measured 10.030, the sentence reads "upper limit 10.021, over by 0.009".
    if (k.fit && side > 0) {
        put(limit, sizeof limit, Qn(Q_LEN, 3, k.nominal + k.tol_upper));
        fmt(o, n, i18n_gettext("inspect", "%s %s, upper limit %s, over by %s"), label, measured, limit, amount);
    } else if (k.fit) {
        put(limit, sizeof limit, Qn(Q_LEN, 3, k.nominal + k.tol_lower));
        fmt(o, n, i18n_gettext("inspect", "%s %s, lower limit %s, under by %s"), label, measured, limit, amount);
    } else if (k.form) {
        put(limit, sizeof limit, Qgn(Q_LEN, k.tol));
        fmt(o, n, i18n_gettext("inspect", "%s %s, tolerance %s, over by %s"), label, measured, limit, amount);
    } else {
        put(limit, sizeof limit, Qgn(Q_LEN, k.tol));
        fmt(o, n, i18n_gettext("inspect", "%s %s, tolerance ±%s, off by %s"), label, measured, limit, amount);
    }
}

static void cause_of(const sin_check_t &k, const char *label, const char *feature_label, bool hole)
{
    // Callers fill the cause only for the first check that is out (they test v.cause[0]). Without
    // both a measured and a predicted value, d is NAN and no cause is written.
    double d = k.measured - k.predicted;
    if (!std::isfinite(d)) return;
    char *c = v.cause;
    size_t n = sizeof v.cause;
    // the twin's part judged with the same tolerance
    sin_check_t twin = k;
    twin.measured = k.predicted;
    twin.deviation = k.predicted - k.nominal;
    int side = 1;
    if (exceed(twin, &side) > 0.000000001) {
        char predicted[48];
        put(predicted, sizeof predicted, Qn(Q_LEN, 3, k.predicted));
        fmt(c, n,
            i18n_gettext("inspect", "The part the twin cut is out at these touches as well (%s %s): the program cuts it so - "
                                    "change it in CAM."),
            label, predicted);
        return;
    }
    char amount[48];
    put(amount, sizeof amount, Qn(Q_LEN, 3, fabs(d)));
    // For a hole's diameter the sentence says smaller or larger, using the feature's label. Every
    // other check says "off" by |measured - predicted|.
    if (hole && !strcmp(k.name, "diameter"))
        fmt(c, n,
            d < 0 ? i18n_gettext("inspect", "%s measures %s smaller than the part the twin cut, at the same touches.")
                  : i18n_gettext("inspect", "%s measures %s larger than the part the twin cut, at the same touches."),
            feature_label, amount);
    else fmt(c, n, i18n_gettext("inspect", "%s measures %s off the part the twin cut, at the same touches."), label, amount);
    // The following sentences are appended after the text already written, each copy fitted to the
    // room left in the 1000-byte cause.
    size_t used = strlen(c);
    // The twin's cell size is named only when the answer gives a finite twin_cell.
    if (std::isfinite(k.twin_cell)) {
        char cell[48];
        put(cell, sizeof cell, Qn(Q_LEN, 3, k.twin_cell));
        fmt(c + used, n - used,
            i18n_gettext("inspect", " In the twin the two differ only by what it models of the probe - the ball's effective radius "
                                    "and, for a typical probe, its pre-travel, which a calibration in the ring gauge takes out - and "
                                    "by the size of its cells where it touches (%s here)."),
            cell);
    } else {
        put(c + used, n - used,
            i18n_gettext("inspect", " In the twin the two differ only by what it models of the probe - the ball's effective radius "
                                    "and, for a typical probe, its pre-travel, which a calibration in the ring gauge takes out - and "
                                    "by the size of its cells where it touches."));
    }
    used = strlen(c);
    put(c + used, n - used,
        i18n_gettext("inspect", " Calibrate the probe in the ring gauge on the probe card and measure again; the inspection report "
                                "shows the calibration and the compensation this measurement used."));
}

// ---- reading an answer -------------------------------------------------------------------------

static const char *form_symbol(const char *name)
{
    // Form symbols for the design cell. Null for any other name lets cells_of fall back to the
    // nominal value.
    if (!strcmp(name, "flatness")) return "⏥";
    if (!strcmp(name, "perpendicular")) return "⊥";
    if (!strcmp(name, "circularity")) return "○";
    if (!strncmp(name, "straight", 8)) return "⏤";
    return nullptr;
}

// The cell widths match sin_row_t's columns.
struct cells_t {
    char design[64], tol[96], measured[80], deviation[80], twin[80], verdict[160];
    int sign;
};

static void cells_of(const sin_check_t &k, cells_t *c)
{
    // The design cell holds a form symbol, or "Ø" with the nominal for a diameter, or else the
    // nominal as num_text writes it.
    const char *sym = k.form ? form_symbol(k.name) : nullptr;
    if (sym) put(c->design, sizeof c->design, sym);
    else if (!strcmp(k.name, "diameter")) snprintf(c->design, sizeof c->design, "Ø%s", Qgn(Q_LEN, k.nominal));
    else num_text(k, k.nominal, c->design, sizeof c->design);
    tol_text(k, c->tol, sizeof c->tol);
    num_text(k, k.measured, c->measured, sizeof c->measured);
    num_text(k, k.predicted, c->twin, sizeof c->twin);
    c->deviation[0] = 0;
    // A form check leaves the deviation cell empty. Its value is a zone's width, judged against
    // tol alone.
    if (!k.form) dev_text(k.deviation, c->deviation, sizeof c->deviation);
    c->sign = verdict_text(k, c->verdict, sizeof c->verdict);
}

// "a" then a line feed and "b", into a cell.
static void two_lines(char *cell, size_t size, const char *a, const char *b)
{
    char t[400];
    // The two lines are joined first in 400 bytes, then fitted to the cell by put, which never
    // splits a UTF-8 character.
    snprintf(t, sizeof t, "%s\n%s", a, b);
    put(cell, size, t);
}

static void mark_of(json_node *f, const char *base)
{
    json_node *at = json_get(f, "at"), *cs = json_get(f, "checks");
    // A mark needs an "at" array of at least X and Y and a "checks" array, and there must be room
    // among the 24 marks. Otherwise the feature gets rows but no mark.
    if (!at || at->kind != JSON_ARRAY || at->count < 2 || !cs || cs->kind != JSON_ARRAY || v.n_marks >= 24) return;
    sin_mark_t &m = v.marks[v.n_marks++];
    m = sin_mark_t{};
    m.x = json_num(json_at(at, 0), NAN);
    m.y = json_num(json_at(at, 1), NAN);
    const char *what = json_str(json_get(f, "what"), ""), *op = json_str(json_get(f, "op"), "");
    double w = 0, h = 0;
    char *end = nullptr;
    // The outline comes from what. "rect 40 x 20" is a rectangle, "circle d 12" or "hole d 6" is a
    // circle of that diameter, and a bore whose what is a bare number is a circle. Anything else
    // leaves kind 0, a mark without an outline.
    if (sscanf(what, "rect %lf x %lf", &w, &h) == 2) m.kind = 2, m.w = w, m.h = h;
    else if (sscanf(what, "circle d %lf", &w) == 1 || sscanf(what, "hole d %lf", &w) == 1) m.kind = 1, m.w = w;
    else if (!strcmp(op, "bore") && (w = strtod(what, &end), end && end != what && !*end)) m.kind = 1, m.w = w;
    int ok = 0, out = 0, nj = 0;
    double dia = NAN;
    for (size_t i = 0; i < cs->count; i++) {
        json_node *c = json_at(cs, i);
        const char *verdict = json_str(json_get(c, "verdict"), "");
        ok += !strcmp(verdict, "ok");
        out += !strcmp(verdict, "out");
        nj += !strcmp(verdict, "not judged");
        // When more than one check is a diameter, the last one's measured value is shown.
        if (!strcmp(json_str(json_get(c, "name"), ""), "diameter")) dia = num_of(c, "measured");
    }
    // Any check that is out makes the mark -1. It is 1 only when every check is "ok", so one "not
    // judged" or "no tolerance" leaves it at 0.
    m.state = out ? -1 : (ok > 0 && (size_t)ok == cs->count) ? 1 : 0;
    char d[64] = "";
    if (std::isfinite(dia)) snprintf(d, sizeof d, " %s", Qn(Q_LEN, 3, dia));
    char tail[200] = "";
    // The "not judged" note is added only when nothing is out.
    if (!out && nj) snprintf(tail, sizeof tail, " · %s", i18n_gettext("inspect", "not judged in the twin"));
    char label[400];
    // For example "Hole 2 ✓ 6.012", or "Pocket" with nothing added when the state is 0 and there
    // is no diameter.
    snprintf(label, sizeof label, "%s%s%s%s%s", base, m.state ? " " : "", m.state == 1 ? "✓" : m.state == -1 ? "✗" : "", d, tail);
    put(m.label, sizeof m.label, label);
}

static void rows_of(json_node *f, const char *base)
{
    const char *what = json_str(json_get(f, "what"), ""), *op = json_str(json_get(f, "op"), "");
    // is_hole decides between "position" and "centre" in the labels. The hole number picks the
    // hole-specific formats.
    bool hole = is_hole(op, what);
    double hx = json_num(json_get(f, "hole"), 0);
    int hole_no = std::isfinite(hx) && hx > 0 && hx < 1e9 ? (int)hx : 0;
    json_node *cs = json_get(f, "checks");
    // A feature without a checks array gets a single row: its label, "not measured" and the
    // planner's reason.
    if (!cs || cs->kind != JSON_ARRAY) {
        if (v.n_rows >= 96) return;
        sin_row_t &r = v.rows[v.n_rows++];
        r = sin_row_t{};
        put(r.label, sizeof r.label, base);
        put(r.verdict, sizeof r.verdict, i18n_gettext("inspect", "not measured"));
        cam_reason(json_str(json_get(f, "why"), ""), r.why, sizeof r.why);
        return;
    }
    // One row per check, up to the 96 rows of v.rows. Checks past that are dropped.
    for (size_t i = 0; i < cs->count && v.n_rows < 96; i++) {
        static sin_check_t a, b;
        chk_read(json_at(cs, i), &a);
        // A center_x directly followed by center_y shares one two-line row, and i skips past the Y
        // check.
        bool pair = !strcmp(a.name, "center_x") && i + 1 < cs->count &&
                    !strcmp(json_str(json_get(json_at(cs, i + 1), "name"), ""), "center_y");
        if (pair) chk_read(json_at(cs, ++i), &b);
        sin_row_t &r = v.rows[v.n_rows++];
        r = sin_row_t{};
        char label_a[200], label_b[200] = "";
        row_label(base, hole_no, a.name, hole, label_a, sizeof label_a);
        cells_t ca = {}, cb = {};
        cells_of(a, &ca);
        put(r.label, sizeof r.label, label_a);
        put(r.design, sizeof r.design, ca.design);
        put(r.tol, sizeof r.tol, ca.tol);
        put(r.measured, sizeof r.measured, ca.measured);
        put(r.deviation, sizeof r.deviation, ca.deviation);
        put(r.twin, sizeof r.twin, ca.twin);
        put(r.verdict, sizeof r.verdict, ca.verdict);
        r.sign = ca.sign;
        put(r.why, sizeof r.why, a.why);
        if (pair) {
            cells_of(b, &cb);
            // Y's deviation is written even when the check is flagged as form, so the paired cell
            // always has a second line.
            dev_text(b.deviation, cb.deviation, sizeof cb.deviation);
            row_label(base, hole_no, b.name, hole, label_b, sizeof label_b);
            two_lines(r.label, sizeof r.label, label_a, "Y");
            two_lines(r.design, sizeof r.design, ca.design, cb.design);
            two_lines(r.tol, sizeof r.tol, ca.tol, cb.tol);
            two_lines(r.measured, sizeof r.measured, ca.measured, cb.measured);
            two_lines(r.deviation, sizeof r.deviation, ca.deviation, cb.deviation);
            two_lines(r.twin, sizeof r.twin, ca.twin, cb.twin);
            // The row shows Y's verdict when Y is out, or when X is ok and Y is neither ok nor
            // out. X out with Y ok keeps X's verdict and sign -1.
            if (cb.sign == -1 || (cb.sign == 0 && ca.sign == 1)) {
                put(r.verdict, sizeof r.verdict, cb.verdict);
                r.sign = cb.sign;
            }
        }
        // Each check of a pair that is out gets its own out line. The first such check seen,
        // anywhere in the answer, supplies the cause.
        if (ca.sign == -1) {
            out_line(label_a, a);
            if (!v.cause[0]) cause_of(a, label_a, base, hole);
        }
        if (pair && cb.sign == -1) {
            out_line(label_b, b);
            if (!v.cause[0]) cause_of(b, label_b, base, hole);
        }
    }
}

static int whole(json_node *n, const char *key)
{
    // A missing, non-finite or huge value gives 0. Others are truncated toward zero.
    double x = json_num(json_get(n, key), 0);
    return std::isfinite(x) && fabs(x) < 1e9 ? (int)x : 0;
}

static void summary_of(json_node *sc)
{
    json_node *s = json_get(sc, "summary");
    int checks = whole(s, "checks");
    v.n_ok = whole(s, "ok");
    v.n_out = whole(s, "out");
    // "Not judged" is whatever the counts leave over, so twelve checks with nine ok and two out
    // give one. The plural form below is chosen with a negative count held at 0, but the number
    // printed is the raw count.
    v.n_not_judged = checks - v.n_ok - v.n_out;
    fmt(v.ok_text, sizeof v.ok_text, i18n_ngettext("inspect", "%d within tolerance", "%d within tolerance", (uint64_t)v.n_ok), v.n_ok);
    fmt(v.out_text, sizeof v.out_text, i18n_ngettext("inspect", "%d out of tolerance", "%d out of tolerance", (uint64_t)v.n_out),
                v.n_out);
    fmt(v.not_judged_text, sizeof v.not_judged_text,
                i18n_ngettext("inspect", "%d not judged", "%d not judged", (uint64_t)(v.n_not_judged > 0 ? v.n_not_judged : 0)),
                v.n_not_judged);
    char hm[16] = "", today[64], took[32];
    time_t now = time(nullptr);
    struct tm tm;
    // When localtime_r fails, the time stays empty and the line reads "today " with nothing after
    // it.
    if (localtime_r(&now, &tm)) strftime(hm, sizeof hm, "%H:%M", &tm);
    fmt(today, sizeof today, i18n_gettext("inspect", "today %s"), hm);
    double secs = plat_now() - v.started_at;
    // The time since the start is written as minutes and seconds: 125 s gives "2:05". A missing,
    // negative or huge duration gives "0:00".
    int whole_s = std::isfinite(secs) && secs > 0 && secs < 1e8 ? (int)secs : 0;
    snprintf(took, sizeof took, "%d:%02d", whole_s / 60, whole_s % 60);
    fmt(v.summary, sizeof v.summary, i18n_gettext("inspect", "%s · took %s · %s"), today, took, v.program);
}

void result_of(const char *answer)
{
    // Cause, marks, out lines and rows are emptied first. A null or unparsable answer therefore
    // leaves them empty, and the summary counts fall to 0.
    v.cause[0] = 0;
    v.n_marks = v.n_out_lines = v.n_rows = 0;
    json_node *root = answer ? json_parse(answer, nullptr, 0) : nullptr;
    json_node *sc = json_get(root, "structuredContent"), *fs = json_get(sc, "features");
    for (size_t i = 0; fs && fs->kind == JSON_ARRAY && i < fs->count; i++) {
        json_node *f = json_at(fs, i);
        double fx = json_num(json_get(f, "feature"), 0), hx = json_num(json_get(f, "hole"), 0);
        int feature = std::isfinite(fx) && fabs(fx) < 1e9 ? (int)fx : 0;
        // Feature and hole numbers are guarded the same way as in whole. Only a positive hole
        // number counts as a hole.
        int hole = std::isfinite(hx) && hx > 0 && hx < 1e9 ? (int)hx : 0;
        char base[96];
        // Each feature gets its label once. The label names its mark in the 3D view and starts
        // each of its row labels.
        row_base(hole, json_str(json_get(f, "op"), ""), json_str(json_get(f, "what"), ""), feature, base, sizeof base);
        mark_of(f, base);
        rows_of(f, base);
    }
    summary_of(sc);
    json_free(root);
}

// The tool runner's callback for a measurement. The raw answer replaces the previous copy in
// result_text, which is freed here.
void run_done(uintptr_t, const char *answer, const char *error)
{
    free(v.result_text);
    v.result_text = answer ? strdup(answer) : nullptr;
    v.run_busy = 0;
    json_node *root = answer ? json_parse(answer, nullptr, 0) : nullptr;
    // The answer is parsed once just to see whether it carries features. result_of parses it again
    // to read them.
    bool results = json_path(root, "structuredContent.features") != nullptr;
    json_free(root);
    if (results) {
        result_of(answer);
        v.run_error[0] = 0;
        // With features the view goes to "results shown"; otherwise it goes back to idle with the
        // call's error, or a general message when the call gave none.
        v.state = 2;
    } else {
        v.state = 0;
        put(v.run_error, sizeof v.run_error, error && *error ? error : i18n_gettext("inspect", "the inspection gave no answer"));
    }
    // rev is bumped so whatever compares revisions redraws. planned_hash is reset to 0.
    v.rev++;
    v.planned_hash = 0;
}



static char *table_text(void)
{
    // Null without rows. Otherwise the caller owns the buffer from jb_take.
    if (v.n_rows <= 0) return nullptr;
    jb_buf b = {};
    // A translated header, then each row's seven cells joined by tabs.
    jb_puts(&b, i18n_gettext("inspect", "Check\tDesign\tTolerance\tMeasured\tDeviation\tTwin\tVerdict"));
    jb_puts(&b, "\n");
    for (int i = 0; i < v.n_rows; i++) {
        const sin_row_t &r = v.rows[i];
        const char *cells[7] = {r.label, r.design, r.tol, r.measured, r.deviation, r.twin, r.verdict};
        for (int c = 0; c < 7; c++) {
            if (c) jb_puts(&b, "\t");
            for (const char *p = cells[c]; *p; p++) {
                // The line feed inside a two-line cell, as in a paired X/Y row, becomes " / ", so
                // each row stays on one line of the table.
                if (*p == '\n') jb_puts(&b, " / ");
                else jb_put(&b, p, 1);
            }
        }
        jb_puts(&b, "\n");
    }
    return jb_take(&b);
}

static void test_result(const char *answer)
{
    static unsigned char *kept;
    // Only the part of the record up to and including rev is kept. The working state after it is
    // neither saved nor restored.
    const size_t size = offsetof(sin_view_t, rev) + sizeof v.rev;
    if (!answer) {
        if (kept) memcpy((void *)&v, kept, size);
        free(kept);
        kept = nullptr;
        return;
    }
    // The copy is taken only on the first answer, so any number of test answers followed by null
    // brings back the record as it was before the first one. When malloc fails there is nothing to
    // restore.
    if (!kept) {
        kept = (unsigned char *)malloc(size);
        if (kept) memcpy(kept, (const void *)&v, size);
    }
    result_of(answer);
}

}  // namespace sin_m

char *sin_table_text(void) { return sin_m::table_text(); }
void sin_test_result(const char *answer) { sin_m::test_result(answer); }
