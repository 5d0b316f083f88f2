// The nest's form: the plate, the gap and margin between parts, the depth cut through, the tabs,
// the table of parts with what the layout placed, and how they are laid out and cut out.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/tr_format.h"
#include "stock/stock.h"
#include "studio_cam/scm_internal.h"

namespace {

[[maybe_unused]] const char *const nest_marks[] = {
    i18n_mark("camparts", "Part"), i18n_mark("camparts", "Count"), i18n_mark("camparts", "Placed"),
    i18n_mark("camparts", "Turns"),
};

// The plate's two choices, formatted with the plate's size.
char nest_plate_texts[2][200];
// The entries point into nest_plate_texts, so rewriting those texts relabels the choice without
// rebuilding the list.
const char *nest_plate_list[2] = {nest_plate_texts[0], nest_plate_texts[1]};

// Formats through tr_vsnprintf into a 1200-byte line, then copies the result into dst bounded by
// n.
void nest_put(char *dst, size_t n, const char *fmt, ...) {
    char line[1200];
    va_list ap;
    va_start(ap, fmt);
    tr_vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    copy(dst, n, line);
}

// Returns 0 when there is no tool spec or stock_parse_tool rejects it; callers treat 0 as "no
// tool".
double nest_tool_d(void) {
    stock_tool_t t = {};
    char why[200];
    const char *spec = tool_spec();
    return spec[0] && stock_parse_tool(spec, &t, why, sizeof why) ? t.diameter : 0;
}

// With a fresh layout, the plate size comes from the laid-out rectangle (width p[2]-p[0], depth
// p[3]-p[1]); otherwise it is the blank's size. The four coordinate fields appear only when the
// job has its own plate.
void nest_plate(bool fresh) {
    const scm_nest_t *n = &scm_c.nest;
    double w, d;
    if (fresh) {
        double p[4];
        lay_plate(p);
        w = p[2] - p[0], d = p[3] - p[1];
    } else {
        blank_size(&w, &d);
    }
    char ws[40], ds[40];
    nest_put(nest_plate_texts[0], sizeof nest_plate_texts[0], i18n_gettext(nullptr, "The whole blank (%s × %s)"), size_text(ws, w),
             size_text(ds, d));
    copy(nest_plate_texts[1], sizeof nest_plate_texts[1], i18n_gettext(nullptr, "A rectangle on it"));
    scm_field_t *f = field_choice("plate", i18n_gettext("cam", "Plate"), nest_plate_list, 2, n->own_plate ? 1 : 0);
    copy(f->remark_buf, sizeof f->remark_buf, i18n_gettext(nullptr, "The parts go on the blank; or give a rectangle of it"));
    if (!n->own_plate) return;
    static const char *const keys[] = {"plate_x0", "plate_y0", "plate_x1", "plate_y1"};
    static const char *const labels[] = {i18n_mark("cam", "From X"), i18n_mark("cam", "From Y"), i18n_mark("cam", "To X"),
                                         i18n_mark("cam", "To Y")};
    for (int k = 0; k < 4; k++) field_len(keys[k], i18n_gettext("cam", labels[k]), "", n->plate[k]);
}

void nest_gap(bool fresh) {
    const scm_nest_t *n = &scm_c.nest;
    double tool = nest_tool_d();
    bool automatic = n->gap < 0;
    // A negative stored gap means automatic. The value shown is the fresh layout's gap when it is
    // not negative, else the tool diameter plus 1, else 1. For example, a 6 mm tool gives 7.
    double gap = !automatic ? n->gap : fresh && lay_gap() >= 0 ? lay_gap() : tool > 0 ? tool + 1 : 1;
    scm_field_t *f = field_mm("gap", i18n_gettext("cam", "Gap"), !automatic, i18n_gettext("cam", "By the tool"), gap);
    // The explanation is only given when a tool diameter is known.
    if (tool > 0) {
        char d[40];
        copy(d, sizeof d, Qdia(Q_LEN, tool));
        nest_put(f->remark_buf, sizeof f->remark_buf, i18n_gettext(nullptr, "Between two parts' outlines: the tool's diameter %s plus %s"), d,
                 Qdia(Q_LEN, 1));
    }
    // An unset (negative) margin shows as 1.
    field_len("margin", i18n_gettext("cam", "Margin"), "", n->margin >= 0 ? n->margin : 1);
}

void nest_depth(bool fresh) {
    const scm_nest_t *n = &scm_c.nest;
    double h = blank_h();
    // A stored depth wins, then a fresh layout's, then the blank height plus 0.2. For example, a 6
    // thick blank gives 6.2.
    double depth = n->depth > 0 ? n->depth : fresh && lay_depth() > 0 ? lay_depth() : h + 0.2;
    scm_field_t *d = field_len("depth", i18n_gettext("cam", "Cut through"), "", depth);
    // The unit text explains the automatic value only when it came from a known blank height.
    if (n->depth <= 0 && h > 0) {
        char size[40];
        nest_put(d->unit_buf, sizeof d->unit_buf, i18n_gettext(nullptr, "%s (the plate %s thick, plus %s)"), q_sym(Q_LEN), size_text(size, h),
                 Qdia(Q_LEN, 0.2));
    }
}

int nest_tabs(bool fresh) {
    // A stored count wins, then a fresh layout's, then 3. The count is returned so the cut-out
    // text in nest_boxes uses the same number.
    int tabs = scm_c.nest.tabs >= 0 ? scm_c.nest.tabs : fresh && lay_tabs() >= 0 ? lay_tabs() : 3;
    scm_field_t *t = field_add(1, "tabs", i18n_gettext("cam", "Tabs"));
    snprintf(t->value_buf, sizeof t->value_buf, "%d", tabs);
    copy(t->unit_buf, sizeof t->unit_buf, i18n_gettext(nullptr, "per part"));
    return tabs;
}

// Builds the parts table as tab-separated rows (name, count, placed, turns), with rows joined by
// "\n". A part with no name shows its shape.
void nest_parts(bool fresh) {
    scm_field_t *f = field_add(10, "parts", i18n_gettext("cam", "Parts"));
    for (int p = 0; p < scm_c.nest.n_parts; p++) {
        const scm_part_t *part = &scm_c.nest.parts[p];
        char name[44], placed[24], turns[40], line[200];
        copy(name, sizeof name, part->name[0] ? part->name : part->shape);
        // "!" marks a part placed fewer times than asked, e.g. count 5 with 3 placed shows "!3".
        // Without a fresh layout, "–" is shown instead.
        if (fresh) snprintf(placed, sizeof placed, "%s%d", lay_placed(p) < part->count ? "!" : "", lay_placed(p));
        else copy(placed, sizeof placed, "–");
        part_turns(part->turns, turns, sizeof turns);
        snprintf(line, sizeof line, "%s%s\t%d\t%s\t%s", p ? "\n" : "", name, part->count, placed, turns);
        size_t len = strlen(f->value_buf);
        // Rows that would take the text past 999 characters are dropped along with all later rows.
        if (len + strlen(line) > 999) break;
        memcpy(f->value_buf + len, line, strlen(line) + 1);
    }
}

void nest_boxes(bool fresh, int tabs) {
    char text[1000];
    copy(text, sizeof text,
         i18n_gettext(nullptr, "The larger parts go first; each copy tries the turns it may take and goes as low, then as far left, as it fits."));
    if (fresh) {
        int asked = 0, placed = 0;
        // Sums the requested copies over all parts against what the layout placed, to choose
        // between the "all placed" and the "n of m" sentence.
        for (int p = 0; p < scm_c.nest.n_parts; p++) asked += scm_c.nest.parts[p].count, placed += lay_placed(p);
        // A negative usage figure is shown as 0.
        double used = lay_used() > 0 ? lay_used() : 0;
        char piece[300];
        if (placed >= asked)
            nest_put(piece, sizeof piece,
                     i18n_ngettext(nullptr, " All %d placed: the parts take %.0f %% of the plate.", " All %d placed: the parts take %.0f %% of the plate.",
                                   static_cast<uint64_t>(asked)),
                     asked, used);
        else
            nest_put(piece, sizeof piece,
                     i18n_ngettext(nullptr, " %d of %d placed: the parts take %.0f %% of the plate.", " %d of %d placed: the parts take %.0f %% of the plate.",
                                   static_cast<uint64_t>(asked)),
                     placed, asked, used);
        size_t len = strlen(text);
        copy(text + len, sizeof text - len, piece);
    }
    field_box(i18n_gettext("cam", "How they were laid out"), "info", text);
    nest_put(text, sizeof text,
             i18n_ngettext(nullptr,
                           "Each part's own operations first, in the order they were placed; then every part is cut out along the outside of its "
                           "outline, through, %d tab holding it to the plate. Break the parts out afterwards and trim the tabs.",
                           "Each part's own operations first, in the order they were placed; then every part is cut out along the outside of its "
                           "outline, through, %d tabs holding it to the plate. Break the parts out afterwards and trim the tabs.",
                           static_cast<uint64_t>(tabs)),
             tabs);
    field_box(i18n_gettext("cam", "Cut out"), "op", text);
}

}   // namespace

// The calls run in the order the fields appear on the page. lay_fresh is read once so every field
// reflects the same layout state.
void nest_fields(void) {
    bool fresh = lay_fresh();
    nest_plate(fresh);
    nest_gap(fresh);
    nest_depth(fresh);
    int tabs = nest_tabs(fresh);
    nest_parts(fresh);
    nest_boxes(fresh, tabs);
}
