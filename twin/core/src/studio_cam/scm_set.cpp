// Edits of the form: typed texts read back into the job or refused with a reason before anything
// is stored, picks in drop-downs, check boxes and turn toggles, and the hints shown while typing.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cam/fits.h"
#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/tr_format.h"
#include "studio_cam/scm_internal.h"

namespace {

// How scm_set_end treats an edit: END_F always rebuilds the form, END_O only while value rows are
// shown and the results are not fresh, END_J never.
enum { END_J, END_O, END_F };


// Null when nothing is selected (-1) or the selection lies past the rebuilt rows.
const scm_row_t *scm_set_row(void) {
    int i = scm_c.selected;
    return i >= 0 && i < scm_c.n_rows ? &scm_c.rows[i] : nullptr;
}

// The selected row and field i of its form, after both were rebuilt; null when either is missing.
scm_field_t *scm_set_field(int i, const scm_row_t **row) {
    // Rows are rebuilt before fields, and i is checked against the rebuilt field count; a field
    // with an empty key is refused.
    if (scm_c.rows_stale) rows_make();
    if (scm_c.fields_stale) fields_make();
    *row = scm_set_row();
    if (!*row || i < 0 || i >= scm_c.n_fields || !scm_c.fields[i].key_buf[0]) return nullptr;
    return &scm_c.fields[i];
}

// Every edit clears the operation's by_ai mark, marks the rows stale and moves rev and rows_rev;
// the form rebuild depends on how.
void scm_set_end(int how, scm_op_t *o) {
    if (o) o->by_ai = 0;
    scm_c.rows_stale = 1;
    scm_c.view.rev++, scm_c.view.rows_rev++;
    bool form = how == END_F || (how == END_O && scm_c.value_rows_shown && !results_fresh());
    if (form) {
        scm_c.view.fields_rev++;
        scm_c.fields_stale = 1;
    }
}

// A typed text that would be cut is refused: a lost hole or a changed folder is worse than a
// sentence.
bool scm_set_fits(const char *text, size_t most) {
    // A text exactly most bytes long is accepted; scm_set_job_name refuses 96 bytes and takes 95.
    if (strlen(text) <= most) return true;
    // Only the first 40 bytes of the text are quoted in the message.
    char start[41];
    copy(start, sizeof start, text);
    error(i18n_gettext(nullptr, "“%s…” is too long: %d characters at most"), start, static_cast<int>(most));
    return false;
}

bool scm_set_is(const char *key, const char *name) { return !strcmp(key, name); }

// Tabs must be a whole number 0 to 20 and empty stores -1. Gap, margin and depth store -1 when
// empty; depth must be above 0 while gap and margin are raised to 0, so "-3" for the gap stores 0.
// Plate corners need a length. Any other key is refused.
bool scm_set_nest(const char *key, const char *text) {
    scm_nest_t *n = &scm_c.nest;
    if (scm_set_is(key, "tabs")) {
        double v = 0;
        if (!text[0]) n->tabs = -1;
        else if (!loc_number(text, nullptr, &v) || v != floor(v) || v < 0 || v > 20) {
            error("%s", i18n_gettext(nullptr, "Tabs are 0 to 20 a part"));
            return false;
        } else n->tabs = static_cast<int32_t>(v);
        scm_set_end(END_J, nullptr);
        return true;
    }
    double *to = scm_set_is(key, "gap") ? &n->gap : scm_set_is(key, "margin") ? &n->margin : scm_set_is(key, "depth") ? &n->depth : nullptr;
    if (to) {
        double v;
        if (!parse_len(text, &v, true)) return false;
        if (!text[0]) v = -1;
        else if (to == &n->depth && v <= 0) {
            error("%s", i18n_gettext(nullptr, "The parts are cut out deeper than 0"));
            return false;
        } else v = fmax(v, 0);
        *to = v;
        scm_set_end(END_J, nullptr);
        return true;
    }
    static const char *const corners[] = {"plate_x0", "plate_y0", "plate_x1", "plate_y1"};
    for (int k = 0; k < 4; k++)
        if (scm_set_is(key, corners[k])) {
            double v;
            if (!parse_len(text, &v, false)) return false;
            n->plate[k] = v;
            scm_set_end(END_J, nullptr);
            return true;
        }
    return false;
}

// The name also marks the rows stale; every other key moves only rev. "text" and "file" write the
// same buffer.
bool scm_set_pending(const char *key, const char *text) {
    scm_pending_t *p = &scm_c.pending;
    if (scm_set_is(key, "name")) {
        copy(p->name, sizeof p->name, text);
        scm_c.view.rev++, scm_c.view.rows_rev++;
        scm_c.rows_stale = 1;
        return true;
    }
    struct {
        const char *key;
        char *to;
        size_t n;
    } texts[] = {{"text", p->text, sizeof p->text}, {"file", p->text, sizeof p->text}, {"x", p->fx, sizeof p->fx},
                 {"y", p->fy, sizeof p->fy},       {"t0", p->t_from, sizeof p->t_from}, {"t1", p->t_to, sizeof p->t_to}};
    for (auto &t : texts)
        if (scm_set_is(key, t.key)) copy(t.to, t.n, text);
    double v;
    if (scm_set_is(key, "height")) {
        // The text height must be given; width and the centre may be left empty, which clears
        // their given flags.
        if (!parse_len(text, &v, false)) return false;
        p->text_height = v;
    } else if (scm_set_is(key, "width")) {
        if (!parse_len(text, &v, true)) return false;
        p->width = v, p->width_given = text[0] != 0;
    } else if (scm_set_is(key, "cx") || scm_set_is(key, "cy")) {
        if (!parse_len(text, &v, true)) return false;
        *(key[1] == 'x' ? &p->cx : &p->cy) = v;
        p->center_given = text[0] != 0;
    }
    scm_c.view.rev++;
    return true;
}

// An empty name falls back to "generated.nc"; the view's copy of the name is refreshed with it.
bool scm_set_job_name(const char *text) {
    if (!scm_set_fits(text, 95)) return false;
    copy(scm_c.program, sizeof scm_c.program, text[0] ? text : "generated.nc");
    copy(scm_c.view.program_name, sizeof scm_c.view.program_name, scm_c.program);
    scm_set_end(END_J, nullptr);
    return true;
}

// Only the name is edited here: a valid set-up's own name, otherwise the job's program name.
bool scm_set_output(int s, const char *key, const char *text) {
    if (!scm_set_is(key, "name")) return false;
    if (scm_c.n_setups > 0 && s >= 0 && s < scm_c.n_setups) {
        if (!scm_set_fits(text, 95)) return false;
        copy(scm_c.setups[s].name, sizeof scm_c.setups[s].name, text);
        scm_set_end(END_J, nullptr);
        return true;
    }
    return scm_set_job_name(text);
}

// Maps a numeric key to its field; empty_ok tells whether an empty text may stand, and parse_len
// then reads it as 0, e.g. an empty offset.
double *scm_set_number(scm_op_t *o, const char *key, bool *empty_ok) {
    struct {
        const char *key;
        double *to;
        bool empty;
    } keys[] = {{"depth", &o->depth, false}, {"offset", &o->offset, true}, {"x", &o->x, false},
                {"y", &o->y, false},         {"height", &o->height, false}, {"x0", &o->x0, false},
                {"y0", &o->y0, false},       {"x1", &o->x1, false},       {"y1", &o->y1, false},
                {"width", &o->width, true},  {"d", &o->d, false},          {"peck", &o->peck, true},
                {"ae", &o->ae, true},        {"floor", &o->floor, true},   {"cx", &o->cx, false},
                {"cy", &o->cy, false},       {"r", &o->r, true}};
    for (auto &k : keys)
        if (scm_set_is(key, k.key)) {
            *empty_ok = k.empty;
            return k.to;
        }
    return nullptr;
}

// When fit_read finds a fit, its size goes into the field and its name into o->fit; a message from
// it refuses the edit; otherwise the text is read as a plain length and any fit is dropped.
bool scm_set_fit(scm_op_t *o, double *to, bool empty_ok, const char *text) {
    double size = 0;
    char fit[40] = "", msg[600] = "";
    fits_t rec;
    bool has_fit = false;
    bool had = o->fit[0] != 0;
    char old_fit[40];
    copy(old_fit, sizeof old_fit, o->fit);
    double old = *to;
    if (fit_read(text, &size, fit, &rec, &has_fit, msg) && has_fit) {
        *to = size;
        copy(o->fit, sizeof o->fit, fit);
    } else if (msg[0]) {
        error("%s", msg);
        return false;
    } else {
        double v;
        if (!parse_len(text, &v, empty_ok)) return false;
        *to = v;
        o->fit[0] = 0;
    }
    // The form is rebuilt only when a fit was there before or after and the fit or size changed;
    // typing the same size and fit again ends as a plain operation edit.
    bool fitted = had || o->fit[0];
    if (fitted && (strcmp(old_fit, o->fit) || old != *to)) scm_set_end(END_F, o);
    else scm_set_end(END_O, o);
    return true;
}

// Texts are copied as given, the points held to 599 bytes, and a geometry name resets the outline
// to 0. Numbers go through the key table; the d of kind 6 and the width of kind 4 are read with
// fits, that width also allowed empty.
bool scm_set_op(int i, const char *key, const char *text) {
    if (i < 0 || i >= scm_c.n_ops) return false;
    scm_op_t *o = &scm_c.ops[i];
    if (scm_set_is(key, "text")) copy(o->text, sizeof o->text, text);
    else if (scm_set_is(key, "points")) {
        if (!scm_set_fits(text, 599)) return false;
        copy(o->points, sizeof o->points, text);
    } else if (scm_set_is(key, "thread")) copy(o->thread, sizeof o->thread, text);
    else if (scm_set_is(key, "geometry")) {
        copy(o->geometry, sizeof o->geometry, text);
        o->shape = 0;
    } else {
        bool empty_ok = false;
        double *to = scm_set_number(o, key, &empty_ok);
        if (!to) return false;
        if ((o->kind == 6 && scm_set_is(key, "d")) || (o->kind == 4 && scm_set_is(key, "width")))
            return scm_set_fit(o, to, o->kind == 4, text);
        double v;
        if (!parse_len(text, &v, empty_ok)) return false;
        // The floor allowance is 0 to 1 mm.
        if (scm_set_is(key, "floor") && (v < 0 || v > 1)) {
            error("%s", i18n_gettext(nullptr, "The floor allowance is 0 to 1 mm"));
            return false;
        }
        *to = v;
    }
    scm_set_end(END_O, o);
    return true;
}

// Only while nesting is on; the count goes through scm_part_count, and a new geometry rebuilds the
// form.
bool scm_set_part(int p, const char *key, const char *text) {
    if (!scm_c.nest.on || p < 0 || p >= scm_c.nest.n_parts) return false;
    if (scm_set_is(key, "count")) return scm_part_count(p, text);
    if (!scm_set_is(key, "geometry")) return false;
    copy(scm_c.nest.parts[p].shape, sizeof scm_c.nest.parts[p].shape, text);
    scm_set_end(END_F, nullptr);
    return true;
}

// The operation's own outline of kind k, its missing sizes taken from the blank.
void scm_set_outline(scm_op_t *o, int k) {
    // Missing sizes are taken from the blank's width w and depth d.
    double w, d;
    blank_size(&w, &d);
    int before = o->shape;
    o->shape = k;
    // A valid rectangle is kept; otherwise it is inset 5 mm and at least 10 mm at the far corner:
    // a 100 × 60 blank gives 5,5 to 95,55, a 12 × 8 blank 5,5 to 10,10.
    if (k == 1 && (o->x1 <= o->x0 || o->y1 <= o->y0)) {
        o->x0 = o->y0 = 5;
        o->x1 = fmax(w - 5, 10), o->y1 = fmax(d - 5, 10);
    } else if (k == 2) {
        // The centre moves to the blank's middle only when switching from another outline with the
        // centre still at 0,0; the diameter is half the smaller side and at least 2, so 30 on a
        // 100 × 60 blank.
        if (before != 2 && o->cx == 0 && o->cy == 0) o->cx = w / 2, o->cy = d / 2;
        if (o->d <= 0) o->d = fmax(fmin(w, d) / 2, 2);
    } else if (k == 3 && op_holes(o->points) < 3) {
        // Under three points, a triangle from the blank is written in the display length unit: on
        // 100 × 60 mm, 5,5; 95,5; 50,55.
        double x[3] = {5, fmax(w - 5, 10), w / 2}, y[3] = {5, 5, fmax(d - 5, 10)};
        snprintf(o->points, sizeof o->points, "%.4g,%.4g; %.4g,%.4g; %.4g,%.4g", q_to(Q_LEN, x[0]), q_to(Q_LEN, y[0]),
                 q_to(Q_LEN, x[1]), q_to(Q_LEN, y[1]), q_to(Q_LEN, x[2]), q_to(Q_LEN, y[2]));
    }
    o->by_ai = 0;
}

// The tool choice is an index into tool_numbers; an index outside 0..16 gives tool 0. The caller
// has already checked i.
bool scm_set_choose_op(int i, const char *key, int c) {
    scm_op_t *o = &scm_c.ops[i];
    if (scm_set_is(key, "side")) o->side = c;
    else if (scm_set_is(key, "font")) o->font = c;
    else if (scm_set_is(key, "align")) o->align = c;
    else if (scm_set_is(key, "strategy")) o->strategy = c;
    else if (scm_set_is(key, "tool")) o->tool = c >= 0 && c < 17 ? scm_c.tool_numbers[c] : 0;
    o->by_ai = 0;
    return true;
}

// Only set-ups from 1 on have these choices.
bool scm_set_choose_flip(int k, const char *key, int c) {
    if (k < 1 || k >= scm_c.n_setups) return false;
    scm_setup_t *su = &scm_c.setups[k];
    if (scm_set_is(key, "turn")) su->turn = c;
    else if (scm_set_is(key, "zero")) su->zero = c;
    else if (scm_set_is(key, "fixture")) su->fixture = c;
    else return false;
    return true;
}

bool scm_set_choose_plate(int c) {
    scm_nest_t *n = &scm_c.nest;
    // Switching to an own plate from the blank fills it with the blank's size from 0,0; switching
    // back keeps those values.
    if (c == 1 && !n->own_plate) {
        double w, d;
        blank_size(&w, &d);
        n->plate[0] = n->plate[1] = 0;
        n->plate[2] = w, n->plate[3] = d;
    }
    n->own_plate = c == 1;
    return true;
}

// The verify box of rows 5 and 9 only marks the form for rebuild; on an operation row only the
// "rest" box is handled.
bool scm_set_choose_check(const scm_row_t *r, const scm_field_t *f, int c) {
    if (r->kind == 5 || r->kind == 9) {
        scm_c.verify = c != 0;
        scm_c.fields_stale = 1;
        scm_c.view.rev++, scm_c.view.fields_rev++;
        return true;
    }
    if (r->kind != 4 || r->index < 0 || r->index >= scm_c.n_ops || strcmp(f->key_buf, "rest")) return false;
    scm_c.ops[r->index].rest = c != 0;
    scm_c.ops[r->index].by_ai = 0;
    return true;
}

bool scm_set_choose_turns(const scm_row_t *r, int c) {
    int p = r->index;
    if (r->kind != 11 || !scm_c.nest.on || p < 0 || p >= scm_c.nest.n_parts || c < 0 || c > 3) return false;
    // Toggles bit c of the part's turns and refuses a change that would clear all four low bits,
    // so turns 1 with c 0 is refused.
    int turns = scm_c.nest.parts[p].turns ^ (1 << c);
    if (!(turns & 15)) return false;
    scm_c.nest.parts[p].turns = turns;
    return true;
}

// A kind 3 field lists the library's shapes first, taken by name through scm_set, then the
// outlines: with 4 shapes, choice 5 is outline 2. A kind 0 field is held to its fixed choices and
// routed by row kind.
bool scm_set_choose(const scm_row_t *r, scm_field_t *f, int i, int c) {
    bool op = r->kind == 4 && r->index >= 0 && r->index < scm_c.n_ops;
    switch (f->kind) {
    case 3:
        if (c < 0) return false;
        if (c < scm_c.n_shapes) return scm_set(i, scm_c.shapes[c].name);
        if (!op || c >= f->n_choices) return false;
        scm_set_outline(&scm_c.ops[r->index], c - scm_c.n_shapes + 1);
        return true;
    case 4: return scm_set_choose_check(r, f, c);
    case 9: return scm_set_choose_turns(r, c);
    case 0:
        if (c < 0 || c >= f->n_fixed) return false;
        if (r->kind == 10 && scm_c.nest.on && scm_set_is(f->key_buf, "plate")) return scm_set_choose_plate(c);
        if (r->kind == 2 && r->index == -2 && scm_set_is(f->key_buf, "font")) {
            scm_c.pending.font = c;
            return true;
        }
        if (op) return scm_set_choose_op(r->index, f->key_buf, c);
        if (r->kind == 8) return scm_set_choose_flip(r->index, f->key_buf, c);
        return false;
    default: return false;
    }
}

// Zeroes the accumulator and starts it as plain.
void scm_set_point_acc(scm_points_acc *acc) {
    memset(acc, 0, sizeof *acc);
    acc->plain = true;
}

// The same fields that scm_set_op reads with fits.
bool scm_set_fitted(const scm_row_t *r, const scm_field_t *f) {
    if (r->kind != 4 || r->index < 0 || r->index >= scm_c.n_ops) return false;
    int kind = scm_c.ops[r->index].kind;
    return (kind == 6 && !strcmp(f->key_buf, "d")) || (kind == 4 && !strcmp(f->key_buf, "width"));
}

}   // namespace

// An empty text counts as 0 only when empty_ok; otherwise it is read as a length in mm, refused
// with q_why's reason or a general sentence.
bool parse_len(const char *text, double *mm, bool empty_ok) {
    if (empty_ok && !text[0]) {
        *mm = 0;
        return true;
    }
    if (q_parse(Q_LEN, text, mm)) return true;
    const char *why = q_why(Q_LEN, text);
    if (why && why[0]) error("%s", why);
    else error(i18n_gettext(nullptr, "“%s” is not a length"), text);
    return false;
}

// Clears the shown error first, then routes by row kind; nest rows need nesting on, and the
// pending row needs index -2 and an open pending shape.
bool scm_set(int i, const char *text) {
    const scm_row_t *r;
    scm_field_t *f = scm_set_field(i, &r);
    if (!f || !text) return false;
    scm_c.view.error[0] = 0;
    const char *key = f->key_buf;
    bool nested = scm_c.nest.on;
    bool ok = false;
    switch (r->kind) {
    case 10:
    case 12: ok = nested && scm_set_nest(key, text); break;
    case 2: ok = r->index == -2 && scm_c.pending.on && scm_set_pending(key, text); break;
    case 5: ok = scm_set_output(r->index, key, text); break;
    case 9: ok = scm_set_is(key, "name") && scm_set_job_name(text); break;
    case 4: ok = scm_set_op(r->index, key, text); break;
    case 11: ok = scm_set_part(r->index, key, text); break;
    default: break;
    }
    // The typed text stays as typed until the form is rebuilt.
    if (ok) copy(f->value_buf, sizeof f->value_buf, text);
    return ok;
}

// The verify box marks only the form itself, so the full rebuild below is skipped for it; verify
// is worked out before the choice can change the field.
bool scm_choose(int i, int c) {
    const scm_row_t *r;
    scm_field_t *f = scm_set_field(i, &r);
    if (!f) return false;
    scm_c.view.error[0] = 0;
    bool verify = f->kind == 4 && (r->kind == 5 || r->kind == 9);
    if (!scm_set_choose(r, f, i, c)) return false;
    if (verify) return true;
    scm_c.rows_stale = scm_c.fields_stale = 1;
    scm_c.view.rev++, scm_c.view.rows_rev++, scm_c.view.fields_rev++;
    return true;
}

// Returns a static buffer, empty when there is nothing to show. Points are described only when
// they did not read plainly; tabs and counts only when whole and not already plain; other fields
// get q_reads.
const char *scm_reads(int i, const char *text) {
    static char out[600];
    out[0] = 0;
    const scm_row_t *r;
    scm_field_t *f = scm_set_field(i, &r);
    if (!f || !text) return out;
    if (!strcmp(f->key_buf, "points")) {
        scm_points_acc acc;
        scm_set_point_acc(&acc);
        if (each_point(text, &acc) && acc.text[0] && !acc.plain)
            tr_snprintf(out, sizeof out, i18n_gettext(nullptr, "reads as %s"), acc.text);
        return out;
    }
    if (f->kind != 1) return out;
    if (!strcmp(f->key_buf, "tabs") || !strcmp(f->key_buf, "count")) {
        double v;
        if (loc_number_plain(text) || !loc_number(text, nullptr, &v) || v != floor(v)) return out;
        char n[64];
        snprintf(n, sizeof n, "%.0f", v);
        tr_snprintf(out, sizeof out, i18n_gettext(nullptr, "reads as %s"), n);
        return out;
    }
    copy(out, sizeof out, q_reads(Q_LEN, text));
    return out;
}

// Returns a static buffer, empty when the text reads. An empty tabs field is allowed while a count
// must be 1 to 200; a field with a fit passes once fit_read finds one and otherwise shows
// fit_read's message or the length reason.
const char *scm_why(int i, const char *text) {
    static char out[600];
    out[0] = 0;
    const scm_row_t *r;
    scm_field_t *f = scm_set_field(i, &r);
    if (!f || !text) return out;
    if (!strcmp(f->key_buf, "points")) {
        scm_points_acc acc;
        scm_set_point_acc(&acc);
        if (!each_point(text, &acc) && acc.bad[0])
            tr_snprintf(out, sizeof out,
                     i18n_gettext(nullptr, "“%s” is not a point: x and y with a comma, or with a space between them; points with a semicolon"),
                     acc.bad);
        return out;
    }
    if (f->kind != 1) return out;
    double v;
    if (!strcmp(f->key_buf, "tabs")) {
        bool whole = loc_number(text, nullptr, &v) && v == floor(v) && v >= 0 && v <= 20;
        if (text[0] && !whole) copy(out, sizeof out, i18n_gettext(nullptr, "Tabs are 0 to 20 a part"));
        return out;
    }
    if (!strcmp(f->key_buf, "count")) {
        bool whole = loc_number(text, nullptr, &v) && v == floor(v) && v >= 1 && v <= 200;
        if (!whole) tr_snprintf(out, sizeof out, i18n_gettext(nullptr, "A part's count is 1 to %d"), 200);
        return out;
    }
    if (scm_set_fitted(r, f)) {
        double size;
        char fit[40], msg[600] = "";
        fits_t rec;
        bool has_fit = false;
        if (fit_read(text, &size, fit, &rec, &has_fit, msg) && has_fit) return out;
        if (msg[0]) {
            copy(out, sizeof out, msg);
            return out;
        }
    }
    copy(out, sizeof out, q_why(Q_LEN, text));
    return out;
}
