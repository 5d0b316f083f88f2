// The structure edits: adding, removing and moving operations, setups, nest part kinds and the
// shape being added. Every edit keeps the job's shape: plain, in 2..8 setups, or a nest, never
// both; operations grouped by setup in setup order and, in a nest, by part kind.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "studio_cam/scm_internal.h"

// Rebuilds the row list only when it is marked stale, so a selected index refers to the rows of
// the current job.
static void scm_edit_rows(void) {
    if (scm_c.rows_stale) rows_make();
}

// Returns the selected row, or nullptr when the selection is -1 or lies past the rebuilt list.
static const scm_row_t *scm_edit_selected(void) {
    scm_edit_rows();
    int i = scm_c.selected;
    return i >= 0 && i < scm_c.n_rows ? &scm_c.rows[i] : nullptr;
}

// Rebuilds the rows at once so row_find can locate the edited item, then selects that row; a
// negative kind clears the selection. The three revision counters tell views to redraw, and rows
// and fields are left marked stale so the next reader rebuilds both.
void after_change(int kind, int index) {
    rows_make();
    scm_c.selected = kind < 0 ? -1 : row_find(kind, index);
    scm_c.view.fields_rev++, scm_c.view.rev++, scm_c.view.rows_rev++;
    scm_c.rows_stale = scm_c.fields_stale = 1;
}

// The blank's width and depth from the set-up document; false (and 40 × 30) when unknown.
bool blank_wd(double *w, double *d) {
    *w = 40, *d = 30;
    // The set-up document must hold "size" as an array whose first two entries are positive
    // numbers. json_num's default of 0 makes a missing or non-numeric entry fail the test. For
    // example, "size": [100, 60] gives w = 100 and d = 60.
    json_node *doc = json_parse(setup_doc(), nullptr, 0);
    json_node *size = json_get(doc, "size");
    bool ok = size && size->kind == JSON_ARRAY && size->count >= 2 && json_num(size->items[0], 0) > 0 &&
              json_num(size->items[1], 0) > 0;
    if (ok) *w = json_num(size->items[0], 0), *d = json_num(size->items[1], 0);
    // The parsed tree is freed on both paths; only the two doubles leave the function.
    json_free(doc);
    return ok;
}

void scm_add_shape(int source) {
    // The six sources 0..5 match the six input forms that form_pending offers: SVG path, SVG file,
    // x(t)/y(t), basic shapes as JSON, text, and points.
    if (source < 0 || source > 5) return;
    scm_pending_t *p = &scm_c.pending;
    // Any shape already pending is discarded, not kept beside the new one.
    memset(p, 0, sizeof *p);
    p->on = 1;
    p->source = source;
    // The search for a free name starts one past the shape count and steps up until no shape has
    // that name. With three shapes it tries shape4, then shape5 if shape4 is already taken.
    for (int n = scm_c.n_shapes + 1;; n++) {
        snprintf(p->name, sizeof p->name, "shape%d", n);
        bool taken = false;
        for (int i = 0; i < scm_c.n_shapes && !taken; i++) taken = !strcmp(scm_c.shapes[i].name, p->name);
        if (!taken) break;
    }
    // These defaults run the parametric curve over one full turn, from 0 to 2*pi.
    copy(p->t_from, sizeof p->t_from, "0");
    copy(p->t_to, sizeof p->t_to, "2*pi");
    p->text_height = 6.0;
    scm_c.shapes_open = 1;
    // Index -2 is the pending shape's row; scm_removable and fields_make recognise the same pair.
    after_change(2, -2);
}

void scm_add_op(int kind) {
    // Kinds 0..8 index the depths table below. Nothing is added once the job holds SCM_OPS
    // operations.
    if (kind < 0 || kind > 8 || scm_c.n_ops >= SCM_OPS) return;
    const scm_row_t *sel = scm_edit_selected();
    // A plain job appends the operation. With setups, it goes after the last operation of the
    // selected row's setup, or of the last setup. For example, with setups [0,0,1,1,2] and s = 1,
    // at is 4. A nest inserts by part kind in the same way, so the ops stay grouped.
    int s = 0, p = 0, at = scm_c.n_ops;
    if (scm_c.n_setups > 0) {
        s = sel && sel->setup >= 0 && sel->setup < scm_c.n_setups ? sel->setup : scm_c.n_setups - 1;
        at = 0;
        while (at < scm_c.n_ops && scm_c.ops[at].setup <= s) at++;
    } else if (scm_c.nest.on) {
        p = sel && sel->part >= 0 && sel->part < scm_c.nest.n_parts ? sel->part : scm_c.nest.n_parts - 1;
        at = 0;
        while (at < scm_c.n_ops && scm_c.ops[at].part <= p) at++;
    }
    double x0 = 0, y0 = 0, w, d;
    blank_wd(&w, &d);
    double box[4];
    // In a nest, the part's shape box replaces the blank, so the new operation lands on the part.
    // box holds min x, min y, max x and max y.
    if (scm_c.nest.on && p >= 0 && shape_box(scm_c.nest.parts[p].shape, box))
        x0 = box[0], y0 = box[1], w = box[2] - box[0], d = box[3] - box[1];
    // Shifts the tail up one slot. The capacity check above guarantees room for it.
    memmove(&scm_c.ops[at + 1], &scm_c.ops[at], sizeof scm_c.ops[0] * static_cast<size_t>(scm_c.n_ops - at));
    scm_c.n_ops++;
    scm_op_t *o = &scm_c.ops[at];
    memset(o, 0, sizeof *o);
    o->kind = kind, o->setup = s, o->part = p;
    if (scm_c.n_shapes > 0) copy(o->geometry, sizeof o->geometry, scm_c.shapes[0].name);
    static const double depths[] = {2, 2, 0.3, 0.5, 2, 5, 5, 2, 5};
    o->depth = depths[kind];
    o->x = x0 + 5, o->y = y0 + 5, o->height = 6;
    // A kind 3 operation spans the whole box. The others get a line across the middle, 5 in from
    // each side. On a 40 × 30 blank that line runs from (5,15) to (35,15).
    if (kind == 3) o->x0 = x0, o->y0 = y0, o->x1 = x0 + w, o->y1 = y0 + d;
    else o->x0 = x0 + 5, o->y0 = y0 + d / 2, o->x1 = x0 + w - 5, o->y1 = y0 + d / 2;
    // In a nest the diameter is capped at half the part's smaller side. A 12 × 8 part gives 4.
    o->d = scm_c.nest.on ? fmin(10, fmin(w, d) / 2) : 10;
    if (kind == 2) copy(o->text, sizeof o->text, "KR-5");
    // The points are written as text in the user's length units, at the box centre. A 40 × 30
    // blank in mm gives "20.0,15.0".
    if (kind == 5 || kind == 6 || kind == 8)
        snprintf(o->points, sizeof o->points, "%.1f,%.1f", q_to(Q_LEN, x0 + w / 2), q_to(Q_LEN, y0 + d / 2));
    if (kind == 8) copy(o->thread, sizeof o->thread, "M6");
    if (kind == 7) {
        // Shape 1 is the built-in rectangle outline (see outline_fields), sized to the box.
        o->shape = 1;
        o->x0 = x0, o->y0 = y0, o->x1 = x0 + w, o->y1 = y0 + d;
        o->width = 0.5;
    }
    after_change(4, at);
}

bool scm_add_setup(int turn) {
    scm_c.view.error[0] = 0;
    // Turn is 0..2. Any earlier error is cleared first, so a failure leaves only its own message.
    if (turn < 0 || turn > 2) return false;
    if (scm_c.nest.on) {
        error("%s", i18n_gettext("cam", "A nest cannot be a job in setups as well (not yet): make the setups a job of their own"));
        return false;
    }
    if (scm_c.n_setups >= SCM_SETUPS) {
        error(i18n_gettext("cam", "A job has %d setups at most"), SCM_SETUPS);
        return false;
    }
    // The first added setup turns a plain job into two setups at once. Setup 0 takes every
    // existing operation and turn 2, which is the value scm_edit_remove_setup treats as no turn.
    // This way a job never has exactly one setup.
    if (scm_c.n_setups == 0) {
        memset(&scm_c.setups[0], 0, sizeof scm_c.setups[0]);
        scm_c.setups[0].turn = 2;
        for (int i = 0; i < scm_c.n_ops; i++) scm_c.ops[i].setup = 0;
        scm_c.n_setups = 1;
    }
    scm_setup_t *su = &scm_c.setups[scm_c.n_setups++];
    memset(su, 0, sizeof *su);
    su->turn = turn;
    after_change(8, scm_c.n_setups - 1);
    return true;
}

// Sets depth, gap, margin and tabs to -1, meaning not set; form_cutout reads tabs < 0 as 3 and
// depth <= 0 as the plate plus 0.2. in_holes is -1 only while the nest is on. Every operation goes
// back to part 0.
static void scm_edit_nest_clear(bool on) {
    memset(&scm_c.nest, 0, sizeof scm_c.nest);
    scm_c.nest.on = on;
    scm_c.nest.depth = scm_c.nest.gap = scm_c.nest.margin = -1.0;
    scm_c.nest.tabs = -1;
    if (on) scm_c.nest.in_holes = -1;
    for (int i = 0; i < scm_c.n_ops; i++) scm_c.ops[i].part = 0;
}

bool scm_add_part(int shape) {
    scm_c.view.error[0] = 0;
    if (scm_c.n_setups > 0) {
        error("%s", i18n_gettext("cam", "A job in setups cannot be a nest as well (not yet): make the nest a job of its own"));
        return false;
    }
    if (shape < 0 || shape >= scm_c.n_shapes) {
        error("%s", i18n_gettext("cam", "Pick a shape for it (import one under Shapes)"));
        return false;
    }
    if (scm_c.nest.on && scm_c.nest.n_parts >= SCM_PARTS) {
        error(i18n_gettext("cam", "A nest has %d kinds of parts at most"), SCM_PARTS);
        return false;
    }
    // The first part switches the nest on.
    if (!scm_c.nest.on) scm_edit_nest_clear(true);
    scm_part_t *p = &scm_c.nest.parts[scm_c.nest.n_parts++];
    memset(p, 0, sizeof *p);
    copy(p->shape, sizeof p->shape, scm_c.shapes[shape].name);
    p->count = 1;
    // turns is a bit mask of quarter turns, with bit k meaning k × 90° (see form_part). 15 allows
    // all four.
    p->turns = 15;
    after_change(11, scm_c.nest.n_parts - 1);
    return true;
}

bool scm_part_count(int part, const char *text) {
    scm_c.view.error[0] = 0;
    if (!scm_c.nest.on || part < 0 || part >= scm_c.nest.n_parts) return false;
    double v = 0;
    // The text is read with the user's locale and must be a whole number from 1 to 200. "12"
    // passes; "2.5" and "0" fail.
    if (!text || !loc_number(text, nullptr, &v) || v != floor(v) || v < 1 || v > 200) {
        error(i18n_gettext("cam", "A part's count is 1 to %d"), 200);
        return false;
    }
    // The counters change only on a real change. fields_rev is not bumped, so the open form is not
    // rebuilt while it is being typed in.
    if (scm_c.nest.parts[part].count != static_cast<int32_t>(v)) {
        scm_c.nest.parts[part].count = static_cast<int32_t>(v);
        scm_c.rows_stale = 1;
        scm_c.view.rev++, scm_c.view.rows_rev++;
    }
    return true;
}

bool scm_removable(void) {
    const scm_row_t *r = scm_edit_selected();
    if (!r) return false;
    // Kind 0 is a setup row, removable only when no operation uses it. Kind 2 covers only the
    // pending shape. Kind 8 is a turn-over step, which setup 0 never has. Kind 11 is a nest part
    // kind.
    switch (r->kind) {
    case 0:
        if (scm_c.n_setups <= 0 || r->index < 0 || r->index >= scm_c.n_setups) return false;
        for (int i = 0; i < scm_c.n_ops; i++)
            if (scm_c.ops[i].setup == r->index) return false;
        return true;
    case 2:
        return r->index == -2 && scm_c.pending.on;
    case 4:
        return r->index >= 0 && r->index < scm_c.n_ops;
    case 8:
        return r->index >= 1 && r->index < scm_c.n_setups;
    case 11:
        return scm_c.nest.on && r->index >= 0 && r->index < scm_c.nest.n_parts;
    default:
        return false;
    }
}

// Removes setup s; a turn-over row also hands its operations to the setup before it.
static bool scm_edit_remove_setup(int s, bool turn_row) {
    // The turns are merged only for a setup with one after it, so that setup's turn still means
    // the same. 2 is neutral and two equal turns cancel to 2. For example, a = 0 and b = 2 give 0,
    // and a = 1 and b = 1 give 2. Unequal non-neutral turns are refused.
    if (s >= 1 && s + 1 < scm_c.n_setups) {
        scm_setup_t *a = &scm_c.setups[s], *b = &scm_c.setups[s + 1];
        int turn;
        if (a->turn == 2) turn = b->turn;
        else if (b->turn == 2) turn = a->turn;
        else if (a->turn == b->turn) turn = 2;
        else {
            error("%s", i18n_gettext("cam", "Without it, the setup after it would be turned about U and about V at once (the part "
                                            "spun round on the table), which a setup cannot say: change one of the turns first"));
            scm_c.view.fields_rev++;
            scm_c.fields_stale = 1;
            return false;
        }
        b->turn = turn;
        // The following setup inherits the removed one's fixture when it has none of its own.
        if (b->fixture == 0) b->fixture = a->fixture;
    }
    // Later setups' operations shift down by one. For a turn-over row, the removed setup's
    // operations join the setup before it. A plain setup row is removable only when empty, so no
    // operation still names s.
    for (int i = 0; i < scm_c.n_ops; i++) {
        if (scm_c.ops[i].setup > s) scm_c.ops[i].setup--;
        else if (turn_row && scm_c.ops[i].setup == s) scm_c.ops[i].setup = s - 1;
    }
    memmove(&scm_c.setups[s], &scm_c.setups[s + 1], sizeof scm_c.setups[0] * static_cast<size_t>(scm_c.n_setups - s - 1));
    scm_c.n_setups--;
    // Setup 0 is always unturned, unzeroed and has no fixture.
    scm_c.setups[0].turn = 2, scm_c.setups[0].zero = 0, scm_c.setups[0].fixture = 0;
    // A single remaining setup turns the job back into a plain job, keeping the 2..8 rule.
    if (scm_c.n_setups == 1) {
        scm_c.n_setups = 0;
        memset(scm_c.setups, 0, sizeof scm_c.setups);
        for (int i = 0; i < scm_c.n_ops; i++) scm_c.ops[i].setup = 0;
    }
    return true;
}

bool scm_remove(void) {
    if (!scm_removable()) return false;
    // scm_removable has just rebuilt the rows and bounds-checked the selection, so this index is
    // valid.
    const scm_row_t *r = &scm_c.rows[scm_c.selected];
    int kind = r->kind, index = r->index;
    if (kind == 2) {
        scm_c.pending.on = 0;
    } else if (kind == 4) {
        memmove(&scm_c.ops[index], &scm_c.ops[index + 1], sizeof scm_c.ops[0] * static_cast<size_t>(scm_c.n_ops - index - 1));
        scm_c.n_ops--;
    } else if (kind == 11) {
        // Compacts the operations in place. It drops this part's operations and renumbers the
        // later parts. Removing part 1 of three turns the ops of part 2 into part 1.
        int n = 0;
        for (int i = 0; i < scm_c.n_ops; i++) {
            if (scm_c.ops[i].part == index) continue;
            scm_c.ops[n] = scm_c.ops[i];
            if (scm_c.ops[n].part > index) scm_c.ops[n].part--;
            n++;
        }
        scm_c.n_ops = n;
        scm_nest_t *nest = &scm_c.nest;
        memmove(&nest->parts[index], &nest->parts[index + 1], sizeof nest->parts[0] * static_cast<size_t>(nest->n_parts - index - 1));
        nest->n_parts--;
        // Removing the last part kind switches the nest off and resets its settings.
        if (!nest->n_parts) scm_edit_nest_clear(false);
    } else if (!scm_edit_remove_setup(index, kind == 8)) {
        return false;
    }
    scm_c.selected = -1;
    after_change(-1, 0);
    return true;
}

void scm_move(int dir) {
    const scm_row_t *r = scm_edit_selected();
    if (!r || r->kind != 4 || r->index < 0 || r->index >= scm_c.n_ops) return;
    int i = r->index;
    scm_op_t *o = &scm_c.ops[i];
    if (scm_c.n_setups > 0) {
        int s = o->setup;
        // An operation at the edge of its setup group changes setup instead of swapping, and keeps
        // its array index. For example, setups [0,0,1] with op 1 moved down give [0,1,1], so the
        // grouping holds.
        if (dir >= 0 && (i == scm_c.n_ops - 1 || scm_c.ops[i + 1].setup != s)) {
            if (s >= scm_c.n_setups - 1) return;
            o->setup = s + 1;
            after_change(4, i);
            return;
        }
        if (dir < 0 && (i == 0 || scm_c.ops[i - 1].setup != s)) {
            if (s <= 0) return;
            o->setup = s - 1;
            after_change(4, i);
            return;
        }
    }
    // Otherwise it swaps with its neighbour, which by then shares its setup. In a nest, a swap
    // across a part kind's boundary is refused.
    int j = dir < 0 ? i - 1 : i + 1;
    if (j < 0 || j >= scm_c.n_ops) return;
    if (scm_c.nest.on && scm_c.ops[j].part != o->part) return;
    scm_op_t t = scm_c.ops[i];
    scm_c.ops[i] = scm_c.ops[j];
    scm_c.ops[j] = t;
    rows_make();
    // The selection follows the moved operation to its new index.
    scm_c.selected = row_find(4, j);
    scm_c.view.rev++, scm_c.view.rows_rev++;
}

// Returns 0 whenever no nest is on, whatever n_parts holds.
int scm_parts(void) { return scm_c.nest.on ? scm_c.nest.n_parts : 0; }

const char *scm_part_name(int part) {
    if (!scm_c.nest.on || part < 0 || part >= scm_c.nest.n_parts) return "";
    const scm_part_t *p = &scm_c.nest.parts[part];
    // Falls back to the shape's name when the part has no name of its own; out of range gives "".
    return p->name[0] ? p->name : p->shape;
}

int scm_setups(void) { return scm_c.n_setups; }
