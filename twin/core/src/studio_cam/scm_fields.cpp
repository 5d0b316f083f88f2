// The form of the selected row: a list of at most 24 fields built on demand from the job, every
// text already translated and in the user's units, so the window only draws fields by kind.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cam/cam_import.h"
#include "cam/cam_store.h"
#include "cam/cam_summary.h"
#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/tr_format.h"
#include "studio_cam/scm_internal.h"

namespace {

// These are the three built-in outlines, listed after the job's shapes in a Shape field; op shape
// 1..3 picks entry shape-1.
const char *const scm_fields_outlines[] = {"Rectangle (sizes here)", "Circle (sizes here)", "Polygon (corners here)"};
const char *const scm_fields_strategies[] = {"Rings (from the middle out)", "Adaptive (the same width cut all the way)",
                                      "Zigzag (to and fro)"};
const char *const scm_fields_sides[] = {"Outside the outline", "Inside the outline", "On the outline"};
const char *const scm_fields_aligns[] = {"From X (X where it starts)", "Centred on X", "Up to X (X where it ends)"};
const char *const scm_fields_fonts[] = {"Simplex (one stroke)", "Duplex (two strokes)", "Script"};

// These tables are indexed by field origin 1..5; 0 means no origin and has no text. The strings
// are English and are translated only in field_finish.
const char *const scm_fields_tags[] = {nullptr, "By physics", "AI set", "Set by you", "From the material", "Pulled in"};
const char *const scm_fields_tips[] = {nullptr,
                                   "Chosen by the twin's physics model",
                                   "An AI gave it when it asked for the program",
                                   "You gave it",
                                   "The material's and the tool's cutting data, unchanged",
                                   "Lowered: the machine has no more room over the blank"};

// Registers every table string above with its catalogue domain. "AI set" sits under "cam", unlike
// the other tags, and field_finish looks origin 2 up in that same domain.
[[maybe_unused]] const char *const scm_fields_marks[] = {
    i18n_mark("cam", "Rectangle (sizes here)"), i18n_mark("cam", "Circle (sizes here)"),
    i18n_mark("cam", "Polygon (corners here)"), i18n_mark("cam", "Rings (from the middle out)"),
    i18n_mark("cam", "Adaptive (the same width cut all the way)"), i18n_mark("cam", "Zigzag (to and fro)"),
    i18n_mark("cam", "From X (X where it starts)"), i18n_mark("cam", "Centred on X"),
    i18n_mark("cam", "Up to X (X where it ends)"), i18n_mark("cam", "Simplex (one stroke)"),
    i18n_mark("cam", "Duplex (two strokes)"), i18n_mark("cam", "Script"), i18n_mark("cam-tag", "By physics"),
    i18n_mark("cam", "AI set"), i18n_mark("cam-tag", "Set by you"), i18n_mark("cam-tag", "From the material"),
    i18n_mark("cam-tag", "Pulled in"), i18n_mark("cam-tag", "Chosen by the twin's physics model"),
    i18n_mark("cam-tag", "An AI gave it when it asked for the program"), i18n_mark("cam-tag", "You gave it"),
    i18n_mark("cam-tag", "The material's and the tool's cutting data, unchanged"),
    i18n_mark("cam-tag", "Lowered: the machine has no more room over the blank"),
    i18n_mark("cam", "The tool in the spindle"), i18n_mark("cam", "X (where it starts)"),
    i18n_mark("cam", "X (its middle)"), i18n_mark("cam", "X (where it ends)"),
};

const char *scm_fields_cam(const char *english) { return i18n_gettext("cam", english); }

// Formats through tr_vsnprintf into a 1200-byte line, then copies it into dst, truncated to n.
void scm_fields_put(char *dst, size_t n, const char *fmt, ...) {
    char line[1200];
    va_list ap;
    va_start(ap, fmt);
    tr_vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    copy(dst, n, line);
}

// Unlike the edit file's lookup, this does not rebuild the rows; fields_make rebuilds them before
// calling it.
const scm_row_t *selected_row(void) {
    int i = scm_c.selected;
    return i >= 0 && i < scm_c.n_rows ? &scm_c.rows[i] : nullptr;
}

// Optional lengths show their hint instead of a 0.
void empty_at_zero(scm_field_t *f, double mm) {
    // Example: a floor of 0 leaves the value empty, so the field shows "none: the layers cut to
    // the depth".
    if (mm <= 0) f->value_buf[0] = 0;
}

// Kind 4 is a check box. Its state is stored both as chosen and as the text "1" or "0".
scm_field_t *scm_fields_check(const char *key, const char *label, bool on) {
    scm_field_t *f = field_add(4, key, label);
    f->chosen = on ? 1 : 0;
    copy(f->value_buf, sizeof f->value_buf, on ? "1" : "0");
    return f;
}

void verify_box(void) { scm_fields_check("verify", i18n_gettext("cam", "Try it on a twin set up the same way first"), scm_c.verify); }

void area_text(char *out, size_t n, double mm2) {
    // One square inch is 645.16 mm², so 1290.32 mm² is shown as "2.000 in²".
    if (q_imperial()) snprintf(out, n, "%.3f in²", mm2 / 645.16);
    else snprintf(out, n, "%.0f mm²", mm2);
}

bool shape_summary(const char *name, cam_summary_t *sum, char *err, size_t errn) {
    cam_shape_t shape;
    cam_shape_init(&shape);
    // The summary is attempted only when the load returns a positive result. The shape is freed
    // either way, and on failure err holds the reason.
    bool ok = cam_store_load(name, 0, &shape, err, errn) > 0 && cam_shape_summary(&shape, sum, err, errn);
    cam_shape_free(&shape);
    return ok;
}

void form_setup(const scm_row_t *r) {
    field_note(r->line);
    int s = r->index;
    // Setups from 1 up are turn-over steps; setup 0 and a plain job get the note about the
    // machine's own set-up.
    if (s >= 1 && s < scm_c.n_setups)
        field_note(i18n_gettext(nullptr, "How the part is turned over, held and zeroed for this setup: the turn-over step above it."));
    else
        field_note(i18n_gettext(nullptr, "The tool, the blank and G54 are the machine's: change them in the Setup workspace. The program "
                      "is made for them and tried on a twin set up the same way."));
}

void form_output(const scm_row_t *r) {
    int s = r->index;
    if (scm_c.n_setups > 0 && s >= 0 && s < scm_c.n_setups) {
        char stem[200], hint[220];
        name_stem(scm_c.program, stem);
        // Cuts the stem to 95 characters so the hint fits its buffer. For setup index 1 with a
        // stem of bracket, the hint reads bracket-2.nc.
        copy(stem, 96, stem);
        snprintf(hint, sizeof hint, "%s-%d.nc", stem, s + 1);
        field_text("name", i18n_gettext("cam", "Program name"), scm_c.setups[s].name, hint);
        field_note(i18n_gettext(nullptr, "Each setup makes a program of its own; left empty, its name is the job's with the setup's number."));
        return;
    }
    field_text("name", i18n_gettext("cam", "Program name"), scm_c.program, "generated.nc");
    verify_box();
}

void form_total(const scm_row_t *r) {
    field_text("name", i18n_gettext("cam", "Job name"), scm_c.program, "generated.nc");
    verify_box();
    field_note(r->line);
    field_note(i18n_gettext(nullptr, "The twin runs the setups in turn, the workpiece turned over between them, and compares each with the "
                  "design part when it is done."));
}

void form_tools(const scm_row_t *r) {
    if (r->line[0]) field_note(r->line);
    field_note(i18n_gettext(nullptr, "The job's tools come from the machine's tool table: change them in the Setup workspace."));
}

void form_shape(int index) {
    if (index < 0 || index >= scm_c.n_shapes) return;
    const scm_shape_t *s = &scm_c.shapes[index];
    cam_summary_t sum;
    char err[600] = "", line[600];
    // When the summary fails, the load or summary error is shown as the note instead.
    if (shape_summary(s->name, &sum, err, sizeof err)) {
        char area[64];
        area_text(area, sizeof area, sum.area_mm2);
        scm_fields_put(line, sizeof line, i18n_gettext(nullptr, "%s · %d closed outline(s), %d island(s) · area %s"),
            Qdims(3, sum.bbox.xmax - sum.bbox.xmin, sum.bbox.ymax - sum.bbox.ymin, -1), sum.closed_outlines, sum.islands,
            area);
        field_note(line);
        // ngettext picks the singular or plural sentence from the count.
        if (sum.sharp_inner_corners > 0) {
            scm_fields_put(line, sizeof line,
                i18n_ngettext(nullptr, "%d sharp inner corner: a pocket's tool leaves its radius there",
                              "%d sharp inner corners: a pocket's tool leaves its radius there",
                              static_cast<uint64_t>(sum.sharp_inner_corners)),
                sum.sharp_inner_corners);
            field_note(line);
        }
        // The largest tool is shown only when it is finite and positive, in inch sizes or
        // millimetres as the user prefers.
        if (std::isfinite(sum.largest_tool_mm) && sum.largest_tool_mm > 0) {
            scm_fields_put(line, sizeof line, i18n_gettext(nullptr, "The largest tool that fits: Ø%s"),
                q_sizes_inch() ? Qsize(Q_LEN, sum.largest_tool_mm) : Q(Q_LEN, 3, sum.largest_tool_mm));
            field_note(line);
        }
    } else {
        field_note(err);
    }
    scm_fields_put(line, sizeof line, i18n_gettext(nullptr, "Made by %s"), s->author[0] ? s->author : "?");
    field_note(line);
}

void form_pending(void) {
    const scm_pending_t *p = &scm_c.pending;
    field_text("name", i18n_gettext("cam", "Name"), p->name, "");
    // The source set by scm_add_shape picks the input fields. The hints are worked examples of
    // each syntax.
    switch (p->source) {
    case 0:
        field_text("text", i18n_gettext("cam", "SVG path data"), p->text,
                   "M 10,30 A 20,20 0,0,1 50,30 A 20,20 0,0,1 90,30 Q 90,60 50,90 Q 10,60 10,30 z");
        break;
    case 1:
        copy(field_add(5, "file", i18n_gettext("cam", "SVG file"))->value_buf, 1000, p->text);
        break;
    case 2:
        field_text("x", i18n_gettext("cam", "x(t) ="), p->fx, "16*sin(t)^3");
        field_text("y", i18n_gettext("cam", "y(t) ="), p->fy, "13*cos(t)-5*cos(2*t)-2*cos(3*t)-cos(4*t)");
        field_text("t0", i18n_gettext("cam", "t from"), p->t_from, "0");
        field_text("t1", i18n_gettext("cam", "t to"), p->t_to, "2*pi");
        break;
    case 3:
        field_text("text", i18n_gettext("cam", "Basic shapes (JSON)"), p->text,
                   R"([{"type":"rect","x":0,"y":0,"w":40,"h":20,"r":3},{"type":"circle","cx":20,"cy":10,"d":8,"op":"cut"}])");
        break;
    case 4:
        field_text("text", i18n_gettext("cam", "Text"), p->text, "KR-5");
        field_choice("font", i18n_gettext("cam", "Font"), scm_fields_fonts, 3, p->font >= 0 && p->font <= 2 ? p->font : 0);
        field_len("height", i18n_gettext("cam", "Letter height"), "", p->text_height);
        break;
    case 5:
        field_text("text", i18n_gettext("cam", "Points (x,y; x,y ...)"), p->text, "0,0; 40,0; 20,30");
        break;
    default:
        break;
    }
    scm_field_t *w = field_len("width", i18n_gettext("cam", "Width"), i18n_gettext("cam", "as given"), p->width);
    // Width and centre show empty, with their hints, until the user gives them, even though the
    // struct holds numbers.
    if (!p->width_given) w->value_buf[0] = 0;
    scm_field_t *x = field_len("cx", i18n_gettext("cam", "Centre X"), i18n_gettext("cam", "where its numbers put it"), p->cx);
    scm_field_t *y = field_len("cy", i18n_gettext("cam", "Centre Y"), i18n_gettext("cam", "where its numbers put it"), p->cy);
    if (!p->center_given) x->value_buf[0] = y->value_buf[0] = 0;
    field_note(i18n_gettext(nullptr, "Import makes it and keeps it in the programs' folder, as a version; the program's zero is G54."));
}

void form_points(const scm_op_t *o) {
    field_text("points", i18n_gettext("cam", "Centres (x,y; x,y ...)"), o->points, "10,10; 30,10");
}

void form_corners(const scm_op_t *o) {
    field_len("x0", i18n_gettext("cam", "From X"), "", o->x0);
    field_len("y0", i18n_gettext("cam", "From Y"), "", o->y0);
    field_len("x1", i18n_gettext("cam", "To X"), "", o->x1);
    field_len("y1", i18n_gettext("cam", "To Y"), "", o->y1);
}

void form_op(int i) {
    const scm_op_t *o = &scm_c.ops[i];
    switch (o->kind) {
    case 0:
        // An out-of-range strategy, side, font or alignment is shown as the first choice rather
        // than left blank.
        field_choice("strategy", i18n_gettext("cam", "Strategy"), scm_fields_strategies, 3, o->strategy >= 0 && o->strategy <= 2 ? o->strategy : 0);
        outline_fields(o);
        field_tool(o->tool);
        field_len("depth", i18n_gettext("cam", "Depth"), "", o->depth);
        field_len("offset", i18n_gettext("cam", "Grown by"), "0", o->offset);
        empty_at_zero(field_len("floor", i18n_gettext("cam", "Floor allowance"), i18n_gettext("cam", "none: the layers cut to the depth"), o->floor), o->floor);
        // Step-over is offered only with the Adaptive strategy (1).
        if (o->strategy == 1) empty_at_zero(field_len("ae", i18n_gettext("cam", "Step-over"), i18n_gettext("cam", "by physics"), o->ae), o->ae);
        scm_fields_check("rest", i18n_gettext("cam", "Rest machining (only what a larger tool left)"), o->rest);
        break;
    case 1:
        outline_fields(o);
        field_tool(o->tool);
        field_choice("side", i18n_gettext("cam", "Side"), scm_fields_sides, 3, o->side >= 0 && o->side <= 2 ? o->side : 0);
        field_len("depth", i18n_gettext("cam", "Depth"), "", o->depth);
        break;
    case 2: {
        field_tool(o->tool);
        field_text("text", i18n_gettext("cam", "Text"), o->text, "KR-5");
        field_choice("font", i18n_gettext("cam", "Font"), scm_fields_fonts, 3, o->font >= 0 && o->font <= 2 ? o->font : 0);
        int align = o->align >= 0 && o->align <= 2 ? o->align : 0;
        field_choice("align", i18n_gettext("cam", "Alignment"), scm_fields_aligns, 3, align);
        // The X label follows the alignment. It is translated here because the table holds
        // English, marked above.
        static const char *const x_labels[] = {"X (where it starts)", "X (its middle)", "X (where it ends)"};
        field_len("x", scm_fields_cam(x_labels[align]), "", o->x);
        field_len("y", i18n_gettext("cam", "Y"), "", o->y);
        field_len("height", i18n_gettext("cam", "Letter height"), "", o->height);
        field_len("depth", i18n_gettext("cam", "Depth"), "", o->depth);
        break;
    }
    case 3:
        field_tool(o->tool);
        form_corners(o);
        field_len("depth", i18n_gettext("cam", "Depth"), "", o->depth);
        break;
    case 4:
        field_tool(o->tool);
        form_corners(o);
        empty_at_zero(field_len("width", i18n_gettext("cam", "Slot width"), i18n_gettext("cam", "the tool's diameter"), o->width), o->width);
        fit_fields(o, i, false, o->width);
        field_len("depth", i18n_gettext("cam", "Depth"), "", o->depth);
        break;
    case 5:
        field_tool(o->tool);
        form_points(o);
        field_len("depth", i18n_gettext("cam", "Depth"), "", o->depth);
        empty_at_zero(field_len("peck", i18n_gettext("cam", "Peck depth"), i18n_gettext("cam", "none"), o->peck), o->peck);
        break;
    case 6:
        field_tool(o->tool);
        form_points(o);
        field_len("d", i18n_gettext("cam", "Diameter"), "", o->d);
        fit_fields(o, i, true, o->d);
        field_len("depth", i18n_gettext("cam", "Depth"), "", o->depth);
        break;
    case 7:
        field_tool(o->tool);
        outline_fields(o);
        field_len("width", i18n_gettext("cam", "Chamfer width"), "", o->width);
        break;
    case 8:
        field_tool(o->tool);
        form_points(o);
        field_text("thread", i18n_gettext("cam", "Thread"), o->thread, "M8");
        field_len("depth", i18n_gettext("cam", "Depth"), "", o->depth);
        break;
    default:
        // An unknown kind shows its kept settings and returns before the value rows.
        field_note(i18n_gettext(nullptr, "This window has no form for this operation yet: it is kept as the job gives it, and generated "
                      "and checked with the rest. An AI client changes it, or the job's file."));
        kept_box(kept_text(o->kept), i18n_gettext("cam", "Its settings (program_generate's names, mm)"));
        return;
    }
    // Settings kept from the job that have no field appear in a read-only box.
    if (o->kept_values > 0) kept_box(kept_text(o->kept_values), i18n_gettext("cam", "Also in the job, kept as it is"));
    value_rows(i);
}

// A round shape is the same at every quarter turn.
bool round_shape(const cam_summary_t *s) {
    // A part counts as round when it has one outline and no islands, a box square to within 0.1%,
    // and an area within 1% of πw²/4. With w = h = 20 the circle's area is 314.16, so 313 passes.
    double w = s->bbox.xmax - s->bbox.xmin, h = s->bbox.ymax - s->bbox.ymin;
    return s->closed_outlines == 1 && s->islands == 0 && fabs(w - h) < 0.001 * w &&
           fabs(s->area_mm2 - M_PI * w * w / 4) < 0.01 * s->area_mm2;
}

void form_part(int p) {
    if (!scm_c.nest.on || p < 0 || p >= scm_c.nest.n_parts) return;
    const scm_part_t *part = &scm_c.nest.parts[p];
    // A part's shape can only be one of the job's shapes, with no built-in outlines. chosen stays
    // -1 if the name is not found.
    scm_field_t *g = field_add(3, "geometry", i18n_gettext("cam", "Shape"));
    g->n_choices = scm_c.n_shapes;
    for (int i = 0; i < scm_c.n_shapes; i++)
        if (!strcmp(scm_c.shapes[i].name, part->shape)) {
            g->chosen = i;
            break;
        }
    copy(g->value_buf, sizeof g->value_buf, part->shape);
    cam_summary_t sum;
    char err[300];
    bool summed = part->shape[0] && shape_summary(part->shape, &sum, err, sizeof err);
    if (summed) {
        char area[64];
        area_text(area, sizeof area, sum.area_mm2);
        scm_fields_put(g->remark_buf, sizeof g->remark_buf,
            i18n_gettext(nullptr, "Box %s, area %s: the shape is the outline alone, holes are the part's own operations"),
            Qdims(3, sum.bbox.xmax - sum.bbox.xmin, sum.bbox.ymax - sum.bbox.ymin, -1), area);
    }
    scm_field_t *count = field_add(1, "count", i18n_gettext("cam", "Count"));
    snprintf(count->value_buf, sizeof count->value_buf, "%d", part->count);
    scm_field_t *t = field_add(9, "turns", i18n_gettext("cam", "Turns"));
    // Lists each set bit of the mask as degrees: 5 gives "0,180" and 15 gives "0,90,180,270".
    for (int k = 0; k < 4; k++) {
        if (!(part->turns & (1 << k))) continue;
        size_t len = strlen(t->value_buf);
        snprintf(t->value_buf + len, sizeof t->value_buf - len, len ? ",%d" : "%d", k * 90);
    }
    copy(t->remark_buf, sizeof t->remark_buf,
         summed && round_shape(&sum) ? i18n_gettext(nullptr, "A round part is the same at any turn: only 0° is tried")
                                     : i18n_gettext(nullptr, "The quarter turns a copy may be laid out at, counter-clockwise"));
    scm_field_t *ops = field_add(7, "", i18n_gettext("cam", "Operations"));
    // Gathers this part's operations as title · line, one per line, truncated at the end of the
    // buffer.
    for (int i = 0; i < scm_c.n_ops; i++) {
        const scm_op_t *o = &scm_c.ops[i];
        if (o->part != p) continue;
        char line[400], piece[700];
        op_line(o, line, sizeof line);
        snprintf(piece, sizeof piece, "%s%s · %s", ops->value_buf[0] ? "\n" : "", op_title(o), line);
        size_t len = strlen(ops->value_buf);
        copy(ops->value_buf + len, sizeof ops->value_buf - len, piece);
    }
    if (!ops->value_buf[0]) copy(ops->value_buf, sizeof ops->value_buf, i18n_gettext(nullptr, "only cut out"));
    copy(ops->remark_buf, sizeof ops->remark_buf,
         i18n_gettext(nullptr, "Written in the part's own coordinates: they turn and move with each copy placed"));
    // Tabs below 0 mean not set and are shown as the default of 3.
    int tabs = scm_c.nest.tabs < 0 ? 3 : scm_c.nest.tabs;
    char text[600];
    scm_fields_put(text, sizeof text,
        i18n_ngettext(nullptr,
                      "Its own operations are written in its own coordinates; then it is cut out along its outline with %d tab.",
                      "Its own operations are written in its own coordinates; then it is cut out along its outline with %d tabs.",
                      static_cast<uint64_t>(tabs)),
        tabs);
    field_box(i18n_gettext("cam", "This part"), "info", text);
}

void form_cutout(void) {
    if (!scm_c.nest.on) return;
    double h = blank_h();
    // When unset, the depth is the plate's thickness plus 0.2; a 6 mm plate gives 6.2. The unit
    // text explains this default only when the thickness is known.
    double depth = scm_c.nest.depth > 0 ? scm_c.nest.depth : h + 0.2;
    scm_field_t *d = field_mm("depth", i18n_gettext("cam", "Cut through"), true, nullptr, depth);
    if (scm_c.nest.depth <= 0 && h > 0) {
        char size[40];
        scm_fields_put(d->unit_buf, sizeof d->unit_buf, i18n_gettext(nullptr, "%s (the plate %s thick, plus %s)"), q_sym(Q_LEN), size_text(size, h),
            Qdia(Q_LEN, 0.2));
    }
    scm_field_t *t = field_add(1, "tabs", i18n_gettext("cam", "Tabs"));
    snprintf(t->value_buf, sizeof t->value_buf, "%d", scm_c.nest.tabs < 0 ? 3 : scm_c.nest.tabs);
    copy(t->unit_buf, sizeof t->unit_buf, i18n_gettext(nullptr, "per part"));
    field_note(i18n_gettext(nullptr, "Every part is cut out along the outside of its outline with the job's tool, through the plate; the "
                  "tabs keep it in place, spread out along the cut - where they go is decided when the program is made."));
}

// Points the text members at their buffers and fills the tags the builders left to their origin.
void field_finish(scm_field_t *f) {
    // Fields point into their own buffers, so those pointers hold until fields_make rewrites the
    // array. Notes and boxes have an empty key, which becomes nullptr here.
    f->key = f->key_buf[0] ? f->key_buf : nullptr;
    f->label = f->label_buf, f->value = f->value_buf, f->unit = f->unit_buf;
    f->hint = f->hint_buf, f->remark = f->remark_buf;
    if (!f->icon_buf[0]) copy(f->icon_buf, sizeof f->icon_buf, "info");
    f->icon = f->icon_buf;
    int o = f->origin;
    bool known = o >= 1 && o <= 5;
    // An explicit tag from field_mm wins. Otherwise a known origin gives its default tag, except
    // for kind 11 fields.
    f->origin_tip = known ? i18n_gettext("cam-tag", scm_fields_tips[o]) : "";
    if (f->tag_buf[0]) f->origin_tag = f->tag_buf;
    else if (known && f->kind != 11) f->origin_tag = i18n_gettext(o == 2 ? "cam" : "cam-tag", scm_fields_tags[o]);
    else f->origin_tag = "";
}

}   // namespace

scm_field_t *field_add(int kind, const char *key, const char *label) {
    // Past SCM_FIELDS, each extra field is written to an uncounted spare slot and never shown.
    // Callers can always write to the pointer they get back.
    scm_field_t *f = scm_c.n_fields < SCM_FIELDS ? &scm_c.fields[scm_c.n_fields++] : &scm_c.field_spare;
    memset(f, 0, sizeof *f);
    f->kind = kind;
    copy(f->key_buf, sizeof f->key_buf, key);
    copy(f->label_buf, sizeof f->label_buf, label);
    // -1 means nothing is chosen; field_choice and the shape lists overwrite it.
    f->chosen = -1;
    return f;
}

scm_field_t *field_choice(const char *key, const char *label, const char *const *choices, int count, int chosen) {
    scm_field_t *f = field_add(0, key, label);
    f->choices = choices, f->n_fixed = count;
    f->n_choices = count, f->chosen = chosen;
    if (chosen >= 0 && chosen < count) copy(f->value_buf, sizeof f->value_buf, scm_fields_cam(choices[chosen]));
    return f;
}

scm_field_t *field_tool(int tool) {
    // Entry 0 is tool number 0, the spindle's tool. Up to 16 tool-table rows follow. The first row
    // whose number equals a non-zero tool is chosen, otherwise entry 0.
    scm_c.tool_numbers[0] = 0;
    copy(scm_c.tool_texts[0], sizeof scm_c.tool_texts[0], "The tool in the spindle");
    int n = 1, chosen = 0;
    for (int row = 0; row < 16; row++) {
        int number;
        bool current;
        const char *spec = tool_row(row, &number, &current);
        if (!spec) break;
        scm_fields_put(scm_c.tool_texts[n], sizeof scm_c.tool_texts[n], "T%d %s", number, tool_label(spec));
        scm_c.tool_numbers[n] = number;
        if (number == tool && tool != 0 && !chosen) chosen = n;
        n++;
    }
    // The choice list lives in scm_c because the field keeps a pointer to it after this returns.
    for (int i = 0; i < n; i++) scm_c.tool_list[i] = scm_c.tool_texts[i];
    return field_choice("tool", i18n_gettext("cam", "Tool"), scm_c.tool_list, n, chosen);
}

scm_field_t *field_text(const char *key, const char *label, const char *value, const char *hint) {
    scm_field_t *f = field_add(2, key, label);
    copy(f->value_buf, sizeof f->value_buf, value);
    copy(f->hint_buf, sizeof f->hint_buf, hint);
    return f;
}

scm_field_t *field_len(const char *key, const char *label, const char *hint, double mm) {
    scm_field_t *f = field_add(1, key, label);
    // Converts millimetres to the user's length units with three decimals, and sets the matching
    // unit symbol.
    copy(f->value_buf, sizeof f->value_buf, Qn(Q_LEN, 3, mm));
    copy(f->unit_buf, sizeof f->unit_buf, q_sym(Q_LEN));
    copy(f->hint_buf, sizeof f->hint_buf, hint);
    return f;
}

scm_field_t *field_mm(const char *key, const char *label, bool plain, const char *tag, double mm) {
    scm_field_t *f = field_len(key, label, "", mm);
    // A non-plain field with a tag is marked as origin 1 and keeps the given tag text.
    if (!plain && tag && tag[0]) {
        f->origin = 1;
        copy(f->tag_buf, sizeof f->tag_buf, tag);
    }
    return f;
}

scm_field_t *field_note(const char *text) { return field_add(6, "", text); }

scm_field_t *field_box(const char *title, const char *icon, const char *text) {
    scm_field_t *f = field_add(8, "", title);
    copy(f->icon_buf, sizeof f->icon_buf, icon);
    copy(f->value_buf, sizeof f->value_buf, text);
    return f;
}

void outline_fields(const scm_op_t *o) {
    scm_field_t *g = field_add(3, "geometry", i18n_gettext("cam", "Shape"));
    // The choices are the job's shapes followed by the three built-in outlines. With four shapes,
    // a circle (shape 2) is choice 5. A named shape keeps its name as the value even if it is not
    // found.
    g->n_choices = scm_c.n_shapes + 3;
    if (o->shape >= 1 && o->shape <= 3) {
        g->chosen = scm_c.n_shapes + o->shape - 1;
    } else {
        for (int i = 0; i < scm_c.n_shapes; i++)
            if (!strcmp(scm_c.shapes[i].name, o->geometry)) {
                g->chosen = i;
                break;
            }
        copy(g->value_buf, sizeof g->value_buf, o->geometry);
    }
    if (o->shape == 1) {
        form_corners(o);
        empty_at_zero(field_len("r", i18n_gettext("cam", "Corner radius"), i18n_gettext("cam", "sharp"), o->r), o->r);
    } else if (o->shape == 2) {
        field_len("cx", i18n_gettext("cam", "Centre X"), "", o->cx);
        field_len("cy", i18n_gettext("cam", "Centre Y"), "", o->cy);
        field_len("d", i18n_gettext("cam", "Diameter"), "", o->d);
    } else if (o->shape == 3) {
        field_text("points", i18n_gettext("cam", "Corners (x,y; x,y ...)"), o->points, "0,0; 40,0; 20,30");
    }
}

void fields_make(void) {
    if (scm_c.rows_stale) rows_make();
    // Resets the count, then fills the form for the selected row's kind; with no selection the
    // form is empty. Every field is then finished so its text pointers are set.
    scm_c.n_fields = 0;
    scm_c.value_rows_shown = 0;
    const scm_row_t *r = selected_row();
    if (r) {
        switch (r->kind) {
        case 0: form_setup(r); break;
        case 2:
            if (r->index == -2 && scm_c.pending.on) form_pending();
            else form_shape(r->index);
            break;
        case 4:
            if (r->index >= 0 && r->index < scm_c.n_ops) form_op(r->index);
            break;
        case 5: form_output(r); break;
        case 6: form_tools(r); break;
        case 8: flip_fields(r->index); break;
        case 9: form_total(r); break;
        case 10:
            if (scm_c.nest.on) nest_fields();
            break;
        case 11: form_part(r->index); break;
        case 12: form_cutout(); break;
        default: break;
        }
    }
    for (int i = 0; i < scm_c.n_fields; i++) field_finish(&scm_c.fields[i]);
    scm_c.fields_stale = 0;
}

// Fields are rebuilt lazily. Rows come first because the form depends on the selected row.
int scm_fields(void) {
    if (scm_c.rows_stale) rows_make();
    if (scm_c.fields_stale) fields_make();
    return scm_c.n_fields;
}

const scm_field_t *scm_field(int i) {
    scm_fields();
    return i >= 0 && i < scm_c.n_fields ? &scm_c.fields[i] : nullptr;
}

// For a Shape field, indices below the shape count name shapes and the next three are the
// translated built-ins. With two shapes, c = 3 gives Circle. Other fields use their fixed choices,
// and anything out of range gives "".
const char *scm_choice(int i, int c) {
    const scm_field_t *f = scm_field(i);
    if (!f || c < 0) return "";
    if (f->kind == 3) {
        if (c < scm_c.n_shapes) return scm_c.shapes[c].name;
        int k = c - scm_c.n_shapes;
        return c < f->n_choices && k < 3 ? scm_fields_cam(scm_fields_outlines[k]) : "";
    }
    return c < f->n_fixed && f->choices ? scm_fields_cam(f->choices[c]) : "";
}
