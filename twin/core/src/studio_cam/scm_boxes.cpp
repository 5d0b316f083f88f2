// The notice boxes of the form: what a setup holds, what the operator does between two setups,
// the values of the job the form has no field for; and the small texts they are made of.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cam/cam_job.h"
#include "foundation/bridge.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/tr_format.h"
#include "studio_cam/scm_internal.h"

namespace {

// Indexed by scm_setup_t's fixture, 0 to 6; the English texts are translated when shown.
const char *const scm_boxes_fixtures[] = {"Not changed", "Vise", "Clamps", "Double-sided tape", "V-blocks",
                                          "No fixture (it lies there)", "Fixed to the table"};
// Inline words for fixtures 1 to 6 only, read at f - 1; scm_boxes_fixture_word handles 0 itself.
const char *const scm_boxes_fixture_words[] = {"the vise", "the clamps", "the tape", "the V-blocks", "no fixture", "the table"};
const char *const scm_boxes_zeros[] = {"Front left top corner", "Centre of the top"};
// Same order as scm_boxes_zeros, worded for use inside sentences.
const char *const scm_boxes_zero_words[] = {"the front left top corner", "the centre of the top"};
// Indexed by scm_setup_t's turn: 0 about U, 1 about V, 2 not turned.
const char *const scm_boxes_turns[] = {"About U, 180°", "About V, 180°", "Not turned (held another way)"};

[[maybe_unused]] const char *const scm_boxes_marks[] = {
    i18n_mark("cam", "Not changed"), i18n_mark("cam", "Front left top corner"), i18n_mark("cam", "Centre of the top"),
    i18n_mark("cam", "About U, 180°"), i18n_mark("cam", "About V, 180°"),
    i18n_mark("cam", "Not turned (held another way)"), i18n_mark("cam-inline", "the part"),
    i18n_mark("cam", "Release %s and turn the part over about U: its left and right ends stay, front and back change places"),
    i18n_mark("cam", "Release %s and turn the part over about V: its front and back stay, left and right change places"),
    i18n_mark("cam", "Release %s; the part is not turned over"),
};

const char *scm_boxes_cam(const char *english) { return i18n_gettext("cam", english); }

void scm_boxes_put(char *dst, size_t n, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Formats into a 1200-byte line with tr_vsnprintf first and only then copies the line into dst,
// bounded by n.
void scm_boxes_put(char *dst, size_t n, const char *fmt, ...) {
    char line[1200];
    va_list ap;
    va_start(ap, fmt);
    tr_vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    copy(dst, n, line);
}

// Appends one line, or nothing once the box is full.
void scm_boxes_append(char *box, const char *line) {
    // Every box this appends to is 1000 bytes long. Once 999 bytes are used nothing more is added,
    // and a longer line is bounded by the room left.
    size_t len = strlen(box);
    if (len + 1 >= 1000) return;
    char piece[1200];
    // A newline goes before every line but the first, so "Fixture\tVise" followed by "Zero\tG54"
    // gives two lines.
    snprintf(piece, sizeof piece, "%s%s", len ? "\n" : "", line);
    copy(box + len, 1000 - len, piece);
}

int scm_boxes_turn(int k) {
    // A setup index out of range, or a turn outside 0..2, reads as 2, not turned.
    int t = k >= 0 && k < scm_c.n_setups ? scm_c.setups[k].turn : 2;
    return t >= 0 && t <= 2 ? t : 2;
}

// Only 1 picks the centre of the top; any other value, or an index out of range, gives the front
// left top corner.
int scm_boxes_zero(int k) { return k >= 0 && k < scm_c.n_setups && scm_c.setups[k].zero == 1 ? 1 : 0; }

// Values outside 0..6 show as "Not changed".
const char *scm_boxes_fixture_name(int f) { return scm_boxes_cam(scm_boxes_fixtures[f >= 0 && f <= 6 ? f : 0]); }

const char *scm_boxes_fixture_word(int f) {
    // Fixture 0 or an unknown value reads as "the part", for sentences such as "Release the part
    // ...".
    return f >= 1 && f <= 6 ? i18n_gettext("cam-inline", scm_boxes_fixture_words[f - 1]) : i18n_gettext("cam-inline", "the part");
}

}   // namespace

void blank_size(double *w, double *d) {
    *w = 40, *d = 30;
    // Each call parses setup_doc afresh. Without a "size" array of at least two entries the blank
    // is 40 × 30 mm, and json_num falls back to these same numbers entry by entry.
    json_node *doc = json_parse(setup_doc(), nullptr, 0);
    json_node *size = json_get(doc, "size");
    if (size && size->kind == JSON_ARRAY && size->count >= 2) {
        *w = json_num(size->items[0], 40);
        *d = json_num(size->items[1], 30);
    }
    json_free(doc);
}

double blank_h(void) {
    json_node *doc = json_parse(setup_doc(), nullptr, 0);
    json_node *size = json_get(doc, "size");
    // The height is the third entry of "size", or 0 when that entry is missing.
    double h = size && size->kind == JSON_ARRAY && size->count >= 3 ? json_num(size->items[2], 0) : 0;
    json_free(doc);
    return h;
}

const char *size_text(char *buf, double mm) {
    // buf must hold 40 bytes. Sizes go through Qsize when q_sizes_inch says so; otherwise Qn
    // formats the length.
    copy(buf, 40, q_sizes_inch() ? Qsize(Q_LEN, mm) : Qn(Q_LEN, 3, mm));
    return buf;
}

void box_step(char *box, int number, const char *text) {
    char line[1200];
    // Number 2 with "Release the vise" gives "2. Release the vise".
    snprintf(line, sizeof line, "%d. %s", number, text);
    scm_boxes_append(box, line);
}

void box_line(char *box, const char *label, const char *value) {
    char line[1200];
    // A tab separates label from value, as in "Zero\tG55".
    snprintf(line, sizeof line, "%s\t%s", label, value);
    scm_boxes_append(box, line);
}

void sentence(char *buf, size_t size, const char *text) {
    // Null or empty text, or a zero size, adds nothing; a full buffer also stays as it is.
    if (!text || !text[0] || !size) return;
    size_t len = strlen(buf);
    if (len + 1 >= size) return;
    static const char full_stop[] = "。";
    size_t fs = sizeof full_stop - 1;
    // The ideographic full stop is three bytes in UTF-8, and no space goes after it; "Done."
    // followed by "Next." gets a space between them.
    bool ideographic = len >= fs && !memcmp(buf + len - fs, full_stop, fs);
    if (len && !ideographic) {
        buf[len++] = ' ';
        buf[len] = 0;
    }
    copy(buf + len, size - len, text);
}

const char *setup_program(int s, char *out, size_t n) {
    // A setup's own name wins; otherwise the name is built from the stem of the program.
    if (s >= 0 && s < scm_c.n_setups && scm_c.setups[s].name[0]) {
        copy(out, n, scm_c.setups[s].name);
        return out;
    }
    char stem[200], name[220];
    name_stem(scm_c.program, stem);
    copy(stem, 96, stem);
    // The stem, held under 96 bytes, gets the 1-based setup number, so setup index 0 of program
    // stem "bracket" gives "bracket-1.nc".
    snprintf(name, sizeof name, "%s-%d.nc", stem, s + 1);
    copy(out, n, name);
    return out;
}

void setup_box(int s) {
    char box[1000] = "", value[600];
    const char *fixture_label = i18n_gettext("cam", "Fixture");
    int fixture = fixture_at(s);
    // own is true only for a later setup that names its fixture itself.
    bool own = s >= 1 && s < scm_c.n_setups && scm_c.setups[s].fixture > 0;
    // A later setup that keeps the fixture gets "(as in setup s)", where s is the previous setup's
    // 1-based number; index 2 says "as in setup 2".
    if (s >= 1 && !own && fixture >= 1 && fixture <= 6)
        scm_boxes_put(value, sizeof value, i18n_gettext("cam", "%s (as in setup %d)"), scm_boxes_fixture_name(fixture), s);
    else copy(value, sizeof value, fixture >= 1 && fixture <= 6 ? scm_boxes_fixture_name(fixture) : i18n_gettext("cam", "not known"));
    box_line(box, fixture_label, value);
    // A later setup's zero is shown as set again on the blank, while the first setup shows the
    // controller's work offset.
    if (s >= 1) {
        int turn = scm_boxes_turn(s);
        scm_boxes_put(value, sizeof value, turn == 2 ? i18n_gettext("cam", "%s, set again") : i18n_gettext("cam", "%s, set again after the turn"),
                      scm_boxes_cam(scm_boxes_zeros[scm_boxes_zero(s)]));
        box_line(box, i18n_gettext("cam", "Zero"), value);
        scm_boxes_put(value, sizeof value, i18n_gettext("cam", "%s (from setup %d)"), scm_boxes_cam(scm_boxes_turns[turn]), s);
        box_line(box, i18n_gettext("cam", "Turned"), value);
    } else {
        static const char *const offsets[] = {"G54", "G55", "G56", "G57", "G58", "G59"};
        // The twin's work offset 0..5 names G54..G59; with no twin, or a value out of range, the
        // box shows G54.
        int w = scm_c.twin ? scm_c.twin->ctl.wcs : 0;
        box_line(box, i18n_gettext("cam", "Zero"), offsets[w >= 0 && w <= 5 ? w : 0]);
    }
    char name[96];
    setup_program(s, name, sizeof name);
    // When the job-tree row of kind 5 for this setup is found and has a line, that line is added
    // after the program name.
    int r = row_find(5, s);
    if (r >= 0 && scm_c.rows[r].line[0]) snprintf(value, sizeof value, "%s · %s", name, scm_c.rows[r].line);
    else copy(value, sizeof value, name);
    box_line(box, i18n_gettext("cam", "Program"), value);
    // The finished box becomes a form field titled "This setup".
    field_box(i18n_gettext("cam", "This setup"), "setup", box);
}

void flip_fields(int k) {
    // Only setups after the first have a previous one to turn from, so index 0 and indices out of
    // range add nothing.
    if (k < 1 || k >= scm_c.n_setups) return;
    const scm_setup_t *su = &scm_c.setups[k];
    int turn = scm_boxes_turn(k), zero = scm_boxes_zero(k);
    scm_field_t *f = field_choice("turn", i18n_gettext("cam", "How it turns"), scm_boxes_turns, 3, turn);
    copy(f->remark_buf, sizeof f->remark_buf,
         i18n_gettext("cam", "About U: the left and right ends stay, front and back and top and bottom change places\n"
                       "About V: the front and back stay, left and right and top and bottom change places\n"
                       "Not turned: only held another way"));
    f = field_choice("zero", i18n_gettext("cam", "Zero"), scm_boxes_zeros, 2, zero);
    copy(f->remark_buf, sizeof f->remark_buf,
         i18n_gettext("cam", "Turned over, the blank's corners are elsewhere: G54 is set again here (the front left top corner "
                       "or the centre of the top)"));
    // The previous setup's fixture is what step 2 releases and what "Not changed" keeps.
    int before = fixture_at(k - 1);
    f = field_choice("fixture", i18n_gettext("cam", "Fixture"), scm_boxes_fixtures, 7,
                     su->fixture >= 0 && su->fixture <= 6 ? su->fixture : 0);
    // When that fixture is known, choice 0 becomes "Not changed (Vise)" and the like. The list and
    // its text are static because the field keeps pointers to them after this returns; each call
    // rewrites them.
    if (before >= 1 && before <= 6) {
        // The first choice names the fixture it keeps; the field's own text says so.
        static char kept[120];
        scm_boxes_put(kept, sizeof kept, i18n_gettext("cam", "Not changed (%s)"), scm_boxes_fixture_name(before));
        static const char *list[7];
        list[0] = kept;
        for (int i = 1; i < 7; i++) list[i] = scm_boxes_fixtures[i];
        f->choices = list;
        // When "Not changed" is selected, the shown value follows the renamed choice.
        if (f->chosen == 0) copy(f->value_buf, sizeof f->value_buf, kept);
    }
    // The operator's box holds four numbered steps: end the previous program, release and turn,
    // hold and re-zero, load this setup's program.
    char box[1000] = "", step[700], prev[96], name[96];
    setup_program(k - 1, prev, sizeof prev);
    setup_program(k, name, sizeof name);
    scm_boxes_put(step, sizeof step, i18n_gettext("cam", "%s ends: the spindle stopped, the coolant off"), prev);
    box_step(box, 1, step);
    static const char *const releases[] = {
        "Release %s and turn the part over about U: its left and right ends stay, front and back change places",
        "Release %s and turn the part over about V: its front and back stay, left and right change places",
        "Release %s; the part is not turned over"};
    // releases uses the same turn index as scm_boxes_turns; its text is translated here, with the
    // previous fixture's word as %s.
    scm_boxes_put(step, sizeof step, scm_boxes_cam(releases[turn]), scm_boxes_fixture_word(before));
    box_step(box, 2, step);
    const char *zero_word = i18n_gettext("cam-inline", scm_boxes_zero_words[zero]);
    // A fixture 1..6 of this setup is named; otherwise, 0 included, the step only says to clamp.
    if (su->fixture >= 1 && su->fixture <= 6)
        scm_boxes_put(step, sizeof step, i18n_gettext("cam", "Hold it in %s; set G54 again at %s with the edge finder"),
                      scm_boxes_fixture_word(su->fixture), zero_word);
    else scm_boxes_put(step, sizeof step, i18n_gettext("cam", "Clamp it; set G54 again at %s with the edge finder"), zero_word);
    box_step(box, 3, step);
    scm_boxes_put(step, sizeof step, i18n_gettext("cam", "Load %s and try its start on a copy first"), name);
    box_step(box, 4, step);
    field_box(i18n_gettext("cam", "What the operator does"), "setup", box);
    // scm_boxes_put overwrites box here. k + 1 is this setup's number and k the previous one's, so
    // k = 1 gives "Setup 2's stock is the workpiece setup 1 leaves".
    scm_boxes_put(box, sizeof box,
                  turn == 2 ? i18n_gettext("cam", "Setup %d's stock is the workpiece setup %d leaves, held another way. Setup %d "
                                            "is generated and checked on it and, when it is done, compared with the design part.")
                            : i18n_gettext("cam", "Setup %d's stock is the workpiece setup %d leaves: turned over, what was cut "
                                            "before is underneath. Setup %d is generated and checked on it and, when it is "
                                            "done, compared with the design part."),
                  k + 1, k, k + 1);
    field_box(i18n_gettext("cam", "In the twin"), "info", box);
}

void kept_box(const char *kept, const char *title) {
    // Null text, text that does not parse, or anything but an object shows no box.
    if (!kept) return;
    json_node *obj = json_parse(kept, nullptr, 0);
    if (!obj || obj->kind != JSON_OBJECT) {
        json_free(obj);
        return;
    }
    char box[1000] = "";
    for (size_t i = 0; i < obj->count; i++) {
        // The "op" member is skipped; every other member becomes one label-tab-value line, in the
        // object's order.
        if (!strcmp(obj->keys[i], "op")) continue;
        json_node *v = obj->items[i];
        char text[96];
        if (v->kind == JSON_STRING) copy(text, sizeof text, v->text);
        else {
            jb_buf b = {};
            // Values other than strings are written back as JSON text, such as a number or an
            // array.
            jb_json(&b, v);
            copy(text, sizeof text, b.text);
            jb_free(&b);
        }
        // Text longer than 60 bytes is cut to 60 and an ellipsis appended; text is 96 bytes, so
        // the result fits.
        if (strlen(text) > 60) {
            char cut[61];
            copy(cut, sizeof cut, text);
            snprintf(text, sizeof text, "%s…", cut);
        }
        box_line(box, obj->keys[i], text);
    }
    json_free(obj);
    // An object holding only "op" leaves the box empty and adds no field.
    if (box[0]) field_box(title, "info", box);
}
