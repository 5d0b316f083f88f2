// The shapes of the job: the library's list as the page shows it, the shape being added imported
// into the library, a stored shape as a picture, and the names of operations, sources and turns.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_import.h"
#include "cam/cam_store.h"
#include "cam/cam_summary.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "studio_cam/scm_internal.h"

namespace {

// Names are looked up by index through scm_shapes_name and translated in the "cam" domain only
// then; the font names are sent untranslated.
const char *const scm_shapes_ops[] = {"Pocket", "Contour", "Engrave", "Face", "Slot", "Drill", "Bore", "Chamfer", "Thread milling"};
const char *const scm_shapes_sources[] = {"SVG path data", "SVG file", "Formulas in t", "Basic shapes (JSON)", "Single-stroke text", "Polygon points"};
const char *const scm_shapes_turns[] = {"About U, 180°", "About V, 180°", "Not turned (held another way)"};
const char *const scm_shapes_fonts[] = {"simplex", "duplex", "script"};

// An index outside the table gives an empty name.
const char *scm_shapes_name(const char *const *table, int n, int i) {
    return i >= 0 && i < n ? i18n_gettext("cam", table[i]) : "";
}

// Polygon points in millimetres: blanks and semicolons between points, a comma in each. On
// failure bad points at the text from the point that does not read.
bool scm_shapes_points(jb_buf *b, const char *text, const char **bad) {
    const char *p = text;
    jb_puts(b, "[");
    bool first = true;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == ';') p++;
        if (!*p) break;
        const char *start = p;
        char *end;
        double x = strtod(p, &end);
        bool ok = end != p;
        p = end;
        while (ok && (*p == ' ' || *p == '\t')) p++;
        // A comma must follow x, with blanks allowed around it.
        ok = ok && *p == ',';
        double y = 0;
        if (ok) {
            p++;
            while (*p == ' ' || *p == '\t') p++;
            y = strtod(p, &end);
            ok = end != p;
            p = end;
        }
        // A point must end at a blank, a semicolon or the end: "0,0; 40, 0" writes
        // [0.000000,0.000000],[40.000000,0.000000], while "0,0x" fails at "0,0x".
        ok = ok && (!*p || *p == ' ' || *p == '\t' || *p == ';');
        if (!ok) {
            *bad = start;
            return false;
        }
        char pt[120];
        snprintf(pt, sizeof pt, "%s[%.6f,%.6f]", first ? "" : ",", x, y);
        jb_puts(b, pt);
        first = false;
    }
    jb_puts(b, "]");
    return true;
}

}   // namespace

// Builds the import object for the pending source into b; on failure b may hold part of it, and
// the caller frees it. Formulas default t to 0 .. 2*pi, a font outside 0..2 takes the first font
// and a height of 0 or less takes 6. Basic shapes go in unquoted and are checked when the caller
// parses.
bool import_spec(const scm_pending_t *p, jb_buf *b) {
    char num[64];
    jb_puts(b, "{");
    switch (p->source) {
    case 0: jb_puts(b, "\"svg_path\":"), jb_str(b, p->text); break;
    case 1: jb_puts(b, "\"file\":"), jb_str(b, p->text); break;
    case 2:
        jb_puts(b, "\"curve\":{\"x\":"), jb_str(b, p->fx);
        jb_puts(b, ",\"y\":"), jb_str(b, p->fy);
        jb_puts(b, ",\"t\":["), jb_str(b, p->t_from[0] ? p->t_from : "0");
        jb_puts(b, ","), jb_str(b, p->t_to[0] ? p->t_to : "2*pi");
        jb_puts(b, "]}");
        break;
    case 3: jb_puts(b, "\"shapes\":"), jb_puts(b, p->text[0] ? p->text : "[]"); break;
    case 4:
        jb_puts(b, "\"text\":"), jb_str(b, p->text);
        jb_puts(b, ",\"font\":"), jb_str(b, scm_shapes_fonts[p->font >= 0 && p->font <= 2 ? p->font : 0]);
        snprintf(num, sizeof num, ",\"text_height\":%.4f", p->text_height > 0 ? p->text_height : 6.0);
        jb_puts(b, num);
        break;
    case 5: {
        const char *bad = nullptr;
        jb_puts(b, "\"points\":");
        if (!scm_shapes_points(b, p->text, &bad)) {
            error(i18n_gettext("cam", "The points must be written x,y; x,y ... (“%s”)"), bad);
            return false;
        }
        break;
    }
    default: return false;
    }
    // Width and centre are sent only when typed.
    if (p->width_given) {
        snprintf(num, sizeof num, ",\"width_mm\":%.6f", p->width);
        jb_puts(b, num);
    }
    if (p->center_given) {
        snprintf(num, sizeof num, ",\"center\":[%.6f,%.6f]", p->cx, p->cy);
        jb_puts(b, num);
    }
    jb_puts(b, "}");
    return true;
}

namespace {

// Saves the imported shape as the next version; the version, or 0 with the model's error set.
int scm_shapes_save(const cam_shape_t *shape, json_node *spec, bool *same) {
    // A failed summary does not stop the save; the shape is then saved with no summary.
    char *summary = nullptr;
    cam_summary_t sum;
    char err[600] = "";
    if (cam_shape_summary(shape, &sum, err, sizeof err)) {
        jb_buf s = {};
        jb_puts(&s, "{");
        cam_summary_json(&s, &sum);
        jb_puts(&s, "}");
        summary = jb_take(&s);
    }
    // Cleared so that only the save's own error is shown.
    err[0] = 0;
    int v = cam_store_save(scm_c.pending.name, shape, spec, summary, scm_c.author, same, nullptr, 0, err, sizeof err);
    free(summary);
    if (v <= 0) {
        error("%s", err);
        return 0;
    }
    return v;
}

}   // namespace

// The time is stamped even when listing fails, which leaves the shapes as they were. Entries past
// SCM_SHAPES are dropped.
void shapes_read(void) {
    scm_c.shapes_read_at = plat_now();
    jb_buf b = {};
    if (cam_store_list(&b) < 0) {
        jb_free(&b);
        return;
    }
    json_node *list = json_parse(b.text && b.text[0] ? b.text : "[]", nullptr, 0);
    jb_free(&b);
    static scm_shape_t old[SCM_SHAPES];
    int old_n = scm_c.n_shapes;
    // The list is zeroed before filling, so comparing whole arrays with the old copy calls
    // job_changed only when an entry or the count differs.
    memcpy(old, scm_c.shapes, sizeof old);
    memset(scm_c.shapes, 0, sizeof scm_c.shapes);
    int n = 0;
    for (size_t i = 0; list && list->kind == JSON_ARRAY && i < list->count && n < SCM_SHAPES; i++) {
        json_node *e = list->items[i];
        scm_shape_t *s = &scm_c.shapes[n++];
        copy(s->name, sizeof s->name, json_str(json_get(e, "name"), ""));
        copy(s->author, sizeof s->author, json_str(json_get(e, "author"), ""));
        s->versions = static_cast<int32_t>(json_num(json_get(e, "versions"), 0));
        json_node *size = json_get(e, "size_mm");
        if (size && size->kind == JSON_ARRAY && size->count >= 2) {
            s->w = json_num(size->items[0], 0);
            s->h = json_num(size->items[1], 0);
        }
    }
    json_free(list);
    scm_c.n_shapes = n;
    if (n != old_n || memcmp(old, scm_c.shapes, sizeof old)) job_changed();
}

// Needs a name; the spec is built, parsed, imported and saved in order, each failure leaving its
// message. After saving, the list and rows are rebuilt and the new shape's row is selected by
// name.
bool scm_import(void) {
    scm_pending_t *p = &scm_c.pending;
    if (!p->on) return false;
    scm_c.view.error[0] = 0;
    if (!p->name[0]) {
        error("%s", i18n_gettext("cam", "Give the shape a name"));
        return false;
    }
    jb_buf b = {};
    if (!import_spec(p, &b)) {
        jb_free(&b);
        return false;
    }
    char msg[300] = "";
    json_node *spec = json_parse(b.text ? b.text : "", msg, sizeof msg);
    jb_free(&b);
    if (!spec) {
        error(i18n_gettext("cam", "The shapes are not valid JSON: %s"), msg);
        return false;
    }
    cam_shape_t shape;
    char err[600] = "";
    if (!cam_import(spec, &shape, err, sizeof err)) {
        cam_shape_free(&shape);
        json_free(spec);
        error("%s", err);
        return false;
    }
    bool same = false;
    int v = scm_shapes_save(&shape, spec, &same);
    cam_shape_free(&shape);
    json_free(spec);
    if (!v) return false;
    char name[96], line[400];
    copy(name, sizeof name, p->name);
    if (scm_c.host.say) {
        tr_snprintf(line, sizeof line,
                 same ? i18n_gettext("cam", "» Shape %s v%d: the same as before, not saved again")
                      : i18n_gettext("cam", "» Shape %s v%d saved in the programs' folder"),
                 name, v);
        scm_c.host.say(line);
    }
    p->on = 0;
    scm_c.shapes_open = 1;
    shapes_read();
    rows_make();
    scm_c.selected = -1;
    // Rows of kind 2 with index 0 or more are library shapes; the last row with the name is
    // selected, or none.
    for (int i = 0; i < scm_c.n_rows; i++)
        if (scm_c.rows[i].kind == 2 && scm_c.rows[i].index >= 0 && !strcmp(scm_c.shapes[scm_c.rows[i].index].name, name))
            scm_c.selected = i;
    job_changed();
    return true;
}

// The caller frees the picture; size stays 0 and the result null on any failure. A width of 0 or
// less draws 96 pixels.
uint8_t *scm_shape_png(const char *name, int version, int width, size_t *size) {
    if (size) *size = 0;
    if (!name || !name[0]) return nullptr;
    cam_shape_t shape;
    cam_shape_init(&shape);
    char err[300];
    cam_summary_t sum;
    uint8_t *png = nullptr;
    size_t n = 0;
    bool ok = cam_store_load(name, version, &shape, err, sizeof err) > 0 && cam_shape_summary(&shape, &sum, err, sizeof err) &&
              cam_shape_png(&shape, &sum, width > 0 ? width : 96, nullptr, &png, &n);
    cam_shape_free(&shape);
    if (!ok) {
        free(png);
        return nullptr;
    }
    if (size) *size = n;
    return png;
}

// An index outside the table gives an empty name.
const char *scm_op_name(int i) { return scm_shapes_name(scm_shapes_ops, 9, i); }
const char *scm_source_name(int i) { return scm_shapes_name(scm_shapes_sources, 6, i); }
const char *scm_turn_name(int i) { return scm_shapes_name(scm_shapes_turns, 3, i); }
