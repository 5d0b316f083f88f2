// The 3D scenes of the selected set-up and of the nest, rebuilt only when what they show changed.
#include "studio_cam/scm_scenes.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/json.h"
#include "prog/progstore.h"
#include "stock/stock.h"
#include "studio_cam/scm_internal.h"

// Shared state for the set-ups scene; scm_view3d rebuilds it in place and returns its address, so
// callers always see the newest contents and never own the buffers in it.
static scm_view3d_t scm_v3;
// Nest scene state; its arrays grow on demand and survive rebuilds, where only their counts are
// reset, until scenes_end frees them.
static scm_nest3d_t scm_n3;

// ---- the set-ups scene ----

static uint64_t scm_v3_mix(uint64_t h, int64_t v) {
    // Folds one value into a running hash; both scenes use the result as a cache key, so a change
    // in any mixed-in field almost surely changes the key and forces a rebuild.
    h ^= static_cast<uint64_t>(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

static int scm_v3_turn(int k) {
    // Set-up 0 has no predecessor to turn from, so it and any out-of-range index count as turn 2,
    // which scm_v3_move treats as a plain shift; stored values outside 0..2 are also read as 2.
    if (k < 1 || k >= scm_c.n_setups) return 2;
    int t = scm_c.setups[k].turn;
    return t >= 0 && t <= 2 ? t : 2;
}

static void scm_v3_forget(void) {
    for (int s = 0; s < 8; s++) {
        free(scm_v3.generated[s]), free(scm_v3.stored[s]);
        scm_v3.generated[s] = scm_v3.stored[s] = nullptr;
        scm_v3.blank_valid[s] = 0;
    }
}

// Empty or missing text becomes nullptr, so a slot without a program reads as absent rather than
// as an empty string.
static char *scm_v3_dup(const char *text) { return text && text[0] ? strdup(text) : nullptr; }

// The programs and blanks the last generation gave each set-up.
static void scm_v3_take_results(void) {
    // Every slot is cleared first, so set-ups missing from the new answer keep no program or blank
    // from an earlier run; this also drops stored programs that were already loaded.
    scm_v3_forget();
    json_node *list = json_path(scm_res.answer, "structuredContent.setups");
    // At most 8 entries are read, and nothing is read when the path is not an array.
    for (size_t k = 0; list && list->kind == JSON_ARRAY && k < list->count && k < 8; k++) {
        json_node *e = json_at(list, k);
        scm_v3.generated[k] = scm_v3_dup(json_str(json_get(e, "gcode"), ""));
        json_node *b = json_get(e, "blank");
        json_node *box = json_get(b, "box_mm");
        scm_blank3_t *B = &scm_v3.generated_blank[k];
        B->x0 = json_num(json_at(box, 0), 0), B->y0 = json_num(json_at(box, 1), 0);
        B->x1 = json_num(json_at(box, 2), 0), B->y1 = json_num(json_at(box, 3), 0);
        B->top = json_num(json_get(b, "top_mm"), 0), B->bottom = json_num(json_get(b, "bottom_mm"), 0);
        // A blank counts only when the box has four numbers and a positive width, depth and
        // height; e.g. box [0,0,100,50] with top 0 and bottom -12 is valid, while equal top and
        // bottom is not, and v3_blank then uses the set-up's nominal size.
        scm_v3.blank_valid[k] = box && box->kind == JSON_ARRAY && box->count >= 4 && B->top > B->bottom && B->x1 > B->x0 && B->y1 > B->y0;
    }
}

static void scm_v3_take_checks(void) {
    // A stored program is loaded only for rewritten set-ups without one yet, so each loads at most
    // once until scm_v3_forget clears it; a failed load leaves null, and the generated program is
    // shown instead.
    for (int s = 0; s < scm_res.n_setups && s < 8; s++) {
        const gen_answer *a = &scm_res.setups[s];
        if (!a->rewritten || scm_v3.stored[s]) continue;
        char msg[200];
        scm_v3.stored[s] = progstore_load(a->name, a->version, msg, sizeof msg);
    }
}

// Fills box as x0,y0,x1,y1 plus the top and bottom heights of set-up k's blank and returns the
// bottom; a valid generated blank wins, otherwise the blank size and set-up document are used.
double v3_blank(int k, double box[4], double *top, double *bottom) {
    if (k >= 0 && k < 8 && scm_v3.blank_valid[k]) {
        const scm_blank3_t *B = &scm_v3.generated_blank[k];
        box[0] = B->x0, box[1] = B->y0, box[2] = B->x1, box[3] = B->y1;
        *top = B->top, *bottom = B->bottom;
        return *bottom;
    }
    double w, d;
    blank_size(&w, &d);
    json_node *doc = json_parse(setup_doc(), nullptr, 0);
    json_node *size = json_get(doc, "size");
    // Height is the third entry of the set-up document's size, 10 when absent; e.g. size
    // [200,100,25] gives top 0 and bottom -25.
    double h = size && size->kind == JSON_ARRAY && size->count >= 3 ? json_num(size->items[2], 10) : 10;
    json_free(doc);
    // Set-ups after 0 whose zero is 1 centre the box on the origin: width 200 and depth 100 give
    // -100,-50,100,50, otherwise 0,0,200,100.
    bool centred = k > 0 && k < scm_c.n_setups && scm_c.setups[k].zero == 1;
    box[0] = centred ? -w / 2 : 0, box[1] = centred ? -d / 2 : 0;
    box[2] = box[0] + w, box[3] = box[1] + d;
    *top = 0, *bottom = -h;
    return *bottom;
}

static scm_blank3_t scm_v3_blank(int k) {
    scm_blank3_t b;
    double box[4];
    v3_blank(k, box, &b.top, &b.bottom);
    b.x0 = box[0], b.y0 = box[1], b.x1 = box[2], b.y1 = box[3];
    return b;
}

// m = t applied after m.
static void scm_v3_after(double m[12], const double t[12]) {
    // Matrices are 3x4 row-major affine transforms with the translation in column 3 and an implied
    // bottom row 0 0 0 1; the product goes to r first because m is both input and output.
    double r[12];
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 4; j++) {
            double v = 0;
            for (int k = 0; k < 3; k++) v += t[i * 4 + k] * m[k * 4 + j];
            r[i * 4 + j] = v + (j == 3 ? t[i * 4 + 3] : 0);
        }
    }
    memcpy(m, r, sizeof r);
}

// Set-up l's move of the blank from set-up l - 1 (A) onto set-up l (B).
static void scm_v3_move(int turn, const scm_blank3_t &A, const scm_blank3_t &B, double t[12]) {
    // Turn 0 negates y and z, turn 1 negates x and z, turn 2 only shifts. Tracing turn 0: y maps
    // to A.y1 + B.y0 - y, so A's far edge lands on B.y0, and z maps to A.bottom + B.top - z, so
    // A's bottom lands on B's top.
    memset(t, 0, 12 * sizeof(double));
    if (turn == 0) {
        t[0] = 1, t[3] = B.x0 - A.x0;
        t[5] = -1, t[7] = A.y1 + B.y0;
        t[10] = -1, t[11] = A.bottom + B.top;
    } else if (turn == 1) {
        t[0] = -1, t[3] = A.x1 + B.x0;
        t[5] = 1, t[7] = B.y0 - A.y0;
        t[10] = -1, t[11] = A.bottom + B.top;
    } else {
        t[0] = 1, t[3] = B.x0 - A.x0;
        t[5] = 1, t[7] = B.y0 - A.y0;
        t[10] = 1, t[11] = B.top - A.top;
    }
}

// Builds the step that draws set-up j's generated program inside set-up k: the matrix starts as
// identity and gets each later set-up's move.
static void scm_v3_step(int j, int k, scm_step3d_t *st) {
    memset(st, 0, sizeof *st);
    st->program = scm_v3.generated[j];
    st->matrix[0] = st->matrix[5] = st->matrix[10] = 1;
    // scm_v3_after puts each new move on the left, so the move into set-up j + 1 acts first and
    // the move into k last.
    for (int l = j + 1; l <= k; l++) {
        double t[12];
        scm_v3_move(scm_v3_turn(l), scm_v3_blank(l - 1), scm_v3_blank(l), t);
        scm_v3_after(st->matrix, t);
    }
    int first = 0;
    while (first < scm_c.n_ops && scm_c.ops[first].setup < j) first++;
    for (int i = first; i < scm_c.n_ops && i < SCM_OPS && scm_c.ops[i].setup == j && st->n_ranges < 64; i++) {
        const op_result *r = &scm_res.ops[i];
        // Operations of kind 3, those without a result and those whose first is not positive give
        // no range; at most 64 ranges are kept.
        if (scm_c.ops[i].kind == 3 || !r->has || r->first <= 0) continue;
        st->ranges[st->n_ranges][0] = r->first;
        st->ranges[st->n_ranges][1] = r->last;
        st->n_ranges++;
    }
}

const scm_view3d_t *scm_view3d(void) {
    // k stays -1 when there are no set-ups or the selected row names none.
    int k = -1;
    bool turning = false;
    if (scm_c.n_setups > 0) {
        if (scm_c.rows_stale) rows_make();
        if (scm_c.selected >= 0 && scm_c.selected < scm_c.n_rows) {
            const scm_row_t *r = &scm_c.rows[scm_c.selected];
            // A kind 8 row makes the scene show the previous set-up's program on set-up k's blank.
            if (r->setup >= 0 && r->setup < scm_c.n_setups) k = r->setup, turning = r->kind == 8;
        }
    }
    bool fresh = results_fresh();
    // The scene is rebuilt only when the results sequence, a view revision, the selected set-up,
    // freshness or turning changes; rev counts rebuilds, and rev > 0 makes the first call always
    // build.
    uint64_t key = 1469598103934665603ull;
    key = scm_v3_mix(key, scm_res.seq);
    key = scm_v3_mix(key, scm_c.view.checks_rev);
    key = scm_v3_mix(key, scm_c.view.rows_rev);
    key = scm_v3_mix(key, k);
    key = scm_v3_mix(key, fresh ? 1 : 0);
    key = scm_v3_mix(key, turning ? 1 : 0);
    if (scm_v3.rev > 0 && key == scm_v3.key) return &scm_v3;
    scm_v3.key = key;
    scm_v3.rev++;
    scm_v3.turn = k > 0 ? scm_v3_turn(k) : 2;
    scm_v3.program = nullptr;
    scm_v3.n_steps = 0;
    scm_v3.flipped_before = scm_v3.flipped = 0;
    // Stale results show no set-up, yet freshness is in the key, so the scene is rebuilt once they
    // become fresh.
    scm_v3.setup = fresh ? k : -1;
    scm_v3.turning = fresh && turning;
    if (!fresh || k < 0) return &scm_v3;
    // Programs are copied only when their counters moved, so merely changing the selection reuses
    // what is loaded.
    if (scm_res.seq != scm_v3.results_seen) {
        scm_v3.results_seen = scm_res.seq;
        scm_v3_take_results();
    }
    // checks_seen advances only once check_taken() holds, so a revision seen too early is tried
    // again on a later rebuild.
    if (scm_c.view.checks_rev != scm_v3.checks_seen && check_taken()) {
        scm_v3.checks_seen = scm_c.view.checks_rev;
        scm_v3_take_checks();
    }
    // E.g. a turning row at k = 3 shows set-up 2's program, preferring its stored version over the
    // generated one.
    int shown = turning ? k - 1 : k;
    if (shown >= 0 && shown < 8) scm_v3.program = scm_v3.stored[shown] ? scm_v3.stored[shown] : scm_v3.generated[shown];
    scm_v3.blank = scm_v3_blank(k);
    scm_v3.blank_before = scm_v3_blank(k > 0 ? k - 1 : 0);
    // Set-up 0 has no earlier set-ups, hence no flips and no steps.
    if (k == 0) return &scm_v3;
    int before = 0, through = 0;
    // Counts set-ups 1..k turned over (turn 0 or 1); the parity tells whether the blank is upside
    // down. Turns 0,2,1 with k = 3 give before 1 and through 2, so flipped_before 1 and flipped 0.
    for (int s = 1; s <= k; s++) {
        bool turned = scm_v3_turn(s) != 2;
        if (s < k) before += turned;
        through += turned;
    }
    scm_v3.flipped_before = before % 2;
    scm_v3.flipped = through % 2;
    // One step for each earlier set-up, at most 8, each carried into set-up k's frame.
    for (int j = 0; j < k && j < 8; j++) scm_v3_step(j, k, &scm_v3.steps[scm_v3.n_steps++]);
    return &scm_v3;
}

// ---- the nest scene ----

// Room for at least want items; false when it cannot be had.
static bool scm_n3_room(void **array, int32_t *cap, int want, size_t size) {
    if (want <= *cap) return true;
    // Capacity starts at 16 and doubles, e.g. 16 for want 40 becomes 64; on failure the old array
    // and capacity stay.
    int n = *cap > 0 ? *cap : 16;
    while (n < want) n *= 2;
    void *grown = realloc(*array, static_cast<size_t>(n) * size);
    if (!grown) return false;
    *array = grown;
    *cap = n;
    return true;
}

// The loops' two arrays share one room.
static bool scm_n3_loops_room(int want) {
    // Both arrays are grown to the same count so they can be indexed by one loop number under the
    // single cap_loops.
    if (want <= scm_n3.cap_loops) return true;
    int n = scm_n3.cap_loops > 0 ? scm_n3.cap_loops : 16;
    while (n < want) n *= 2;
    void *a = realloc(scm_n3.loop_start, static_cast<size_t>(n) * sizeof(int32_t));
    if (!a) return false;
    scm_n3.loop_start = static_cast<int32_t *>(a);
    void *b = realloc(scm_n3.loop_len, static_cast<size_t>(n) * sizeof(int32_t));
    if (!b) return false;
    scm_n3.loop_len = static_cast<int32_t *>(b);
    scm_n3.cap_loops = n;
    return true;
}

bool n3_loop(json_node *points) {
    // A loop needs an array of at least two points; missing coordinates read as 0.
    if (!points || points->kind != JSON_ARRAY || points->count < 2) return false;
    int count = static_cast<int>(points->count);
    if (!scm_n3_loops_room(scm_n3.n_loops + 1)) return false;
    if (!scm_n3_room(reinterpret_cast<void **>(&scm_n3.points), &scm_n3.cap_points, scm_n3.n_points + count, sizeof *scm_n3.points))
        return false;
    // A loop is a start index and length into the flat points array.
    scm_n3.loop_start[scm_n3.n_loops] = scm_n3.n_points;
    scm_n3.loop_len[scm_n3.n_loops] = count;
    for (int i = 0; i < count; i++) {
        json_node *p = json_at(points, static_cast<size_t>(i));
        scm_n3.points[scm_n3.n_points + i][0] = json_num(json_at(p, 0), 0);
        scm_n3.points[scm_n3.n_points + i][1] = json_num(json_at(p, 1), 0);
    }
    scm_n3.n_points += count;
    scm_n3.n_loops++;
    return true;
}

int n3_outline(json_node *outline) {
    // Returns loops added: 0 without a usable outer loop, else 1 plus each usable hole; they are
    // stored consecutively from the n_loops taken before the call, which callers record as
    // first_loop.
    if (!n3_loop(json_get(outline, "outer"))) return 0;
    int added = 1;
    json_node *holes = json_get(outline, "holes");
    for (size_t i = 0; holes && holes->kind == JSON_ARRAY && i < holes->count; i++) added += n3_loop(json_at(holes, i)) ? 1 : 0;
    return added;
}

static double scm_n3_spec_d(const char *spec) {
    stock_tool_t t = {};
    char why[200];
    // Diameter is 0 when the spec is empty or does not parse.
    return spec && spec[0] && stock_parse_tool(spec, &t, why, sizeof why) ? t.diameter : 0;
}

static void scm_n3_copies(json_node *content) {
    json_node *placed = json_get(content, "placed");
    for (size_t i = 0; placed && placed->kind == JSON_ARRAY && i < placed->count; i++) {
        json_node *e = json_at(placed, i);
        int first = scm_n3.n_loops;
        int loops = n3_outline(json_get(e, "outline"));
        if (loops < 1) continue;
        if (!scm_n3_room(reinterpret_cast<void **>(&scm_n3.copies), &scm_n3.cap_copies, scm_n3.n_copies + 1, sizeof *scm_n3.copies)) return;
        scm_nest3d_copy_t *c = &scm_n3.copies[scm_n3.n_copies++];
        // Part numbers are 1-based in the content and stored 0-based, so a missing part becomes
        // -1.
        c->part = static_cast<int32_t>(json_num(json_get(e, "part"), 0)) - 1;
        c->copy = static_cast<int32_t>(json_num(json_get(e, "copy"), 0));
        c->first_loop = first, c->loops = loops;
        // The centre is the middle of the outer loop's bounding box; an outer loop from (0,0) to
        // (40,20) gives (20,10).
        double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        for (int p = 0; p < scm_n3.loop_len[first]; p++) {
            const double *q = scm_n3.points[scm_n3.loop_start[first] + p];
            x0 = fmin(x0, q[0]), x1 = fmax(x1, q[0]), y0 = fmin(y0, q[1]), y1 = fmax(y1, q[1]);
        }
        c->x = (x0 + x1) / 2, c->y = (y0 + y1) / 2;
        c->first_tab = scm_n3.n_tabs, c->tabs = 0;
        json_node *tabs = json_get(e, "tabs");
        for (size_t t = 0; tabs && tabs->kind == JSON_ARRAY && t < tabs->count; t++) {
            json_node *tb = json_at(tabs, t);
            // Tab entries need four numbers; shorter ones are skipped, and one copy's tabs are
            // contiguous from first_tab.
            if (!tb || tb->kind != JSON_ARRAY || tb->count < 4) continue;
            if (!scm_n3_room(reinterpret_cast<void **>(&scm_n3.tab_boxes), &scm_n3.cap_tabs, scm_n3.n_tabs + 1, sizeof *scm_n3.tab_boxes)) break;
            for (int k = 0; k < 4; k++) scm_n3.tab_boxes[scm_n3.n_tabs][k] = json_num(json_at(tb, static_cast<size_t>(k)), 0);
            scm_n3.n_tabs++, c->tabs++;
        }
    }
}

static void scm_n3_holes(json_node *content) {
    json_node *features = json_get(content, "features");
    for (size_t i = 0; features && features->kind == JSON_ARRAY && i < features->count; i++) {
        json_node *f = json_at(features, i);
        const char *op = json_str(json_get(f, "op"), "");
        // Only drill and bore features give holes.
        if (strcmp(op, "drill") && strcmp(op, "bore")) continue;
        double d = json_num(json_get(f, "d"), 0);
        // Without a positive d, the diameter comes from the matching tool number among the first
        // 16 rows, or the current tool spec when none matches or the number is below 1; if still
        // unknown, the radius is 1.
        if (!(d > 0)) {
            int number = static_cast<int>(json_num(json_get(f, "tool"), 0));
            const char *spec = tool_spec();
            for (int row = 0; number >= 1 && row < 16; row++) {
                int no;
                bool current;
                const char *s = tool_row(row, &no, &current);
                if (!s) break;
                if (no == number) spec = s;
            }
            d = scm_n3_spec_d(spec);
        }
        double r = d > 0 ? d / 2 : 1;
        json_node *points = json_get(f, "points");
        for (size_t p = 0; points && points->kind == JSON_ARRAY && p < points->count; p++) {
            if (!scm_n3_room(reinterpret_cast<void **>(&scm_n3.holes), &scm_n3.cap_holes, scm_n3.n_holes + 1, sizeof *scm_n3.holes)) return;
            json_node *pt = json_at(points, p);
            double *h = scm_n3.holes[scm_n3.n_holes++];
            // Each hole is x, y and radius.
            h[0] = json_num(json_at(pt, 0), 0), h[1] = json_num(json_at(pt, 1), 0), h[2] = r;
        }
    }
}

static void scm_n3_missing(json_node *content) {
    json_node *parts = json_get(content, "parts");
    // At most 16 parts are listed; asked 5 with placed 3 gives missing 2.
    for (size_t i = 0; parts && parts->kind == JSON_ARRAY && i < parts->count && scm_n3.n_missing < 16; i++) {
        json_node *e = json_at(parts, i);
        int asked = static_cast<int>(json_num(json_get(e, "asked"), 0)), placed = static_cast<int>(json_num(json_get(e, "placed"), 0));
        if (placed >= asked) continue;
        int first = scm_n3.n_loops;
        int loops = n3_outline(json_get(e, "outline"));
        if (loops < 1) continue;
        scm_nest3d_missing_t *m = &scm_n3.missing[scm_n3.n_missing++];
        m->part = static_cast<int32_t>(json_num(json_get(e, "part"), 0)) - 1;
        m->missing = asked - placed, m->first_loop = first, m->loops = loops;
    }
}

const scm_nest3d_t *scm_nest3d(void) {
    if (scm_c.rows_stale) rows_make();
    const scm_row_t *r = scm_c.selected >= 0 && scm_c.selected < scm_c.n_rows ? &scm_c.rows[scm_c.selected] : nullptr;
    // Kind 10 and 11 rows select the nest only while it is on; kind 11 also picks a part by row
    // index.
    bool selected = scm_c.nest.on && r && (r->kind == 10 || r->kind == 11);
    json_node *content = lay_content();
    bool shown = selected && content;
    int part = selected && r->kind == 11 ? r->index : -1;
    uint64_t key = 1469598103934665603ull;
    key = scm_v3_mix(key, shown ? 2 : selected ? 1 : 0);
    key = scm_v3_mix(key, part);
    key = scm_v3_mix(key, lay_count());
    if (scm_n3.rev > 0 && key == scm_n3.key) return &scm_n3;
    scm_n3.key = key;
    scm_n3.rev++;
    // Counts are reset while the buffers are kept, so rebuilding reuses memory.
    scm_n3.n_copies = scm_n3.n_loops = scm_n3.n_points = scm_n3.n_holes = scm_n3.n_tabs = scm_n3.n_missing = 0;
    scm_n3.selected = selected, scm_n3.shown = shown, scm_n3.part = part;
    if (!shown) return &scm_n3;
    lay_plate(scm_n3.plate);
    // Negative margin and tabs values become 1 and 3.
    scm_n3.margin = lay_margin() < 0 ? 1 : lay_margin();
    scm_n3.used_pct = lay_used();
    scm_n3.gap = lay_gap();
    scm_n3.tabs = lay_tabs() < 0 ? 3 : lay_tabs();
    scm_n3.tool_d = scm_n3_spec_d(tool_spec());
    scm_n3.gap_auto = scm_c.nest.gap < 0;
    // All three append to the shared loops and points arrays, so the missing parts' outlines
    // follow the copies'.
    scm_n3_copies(content);
    scm_n3_holes(content);
    scm_n3_missing(content);
    return &scm_n3;
}

// Zeroing both scenes resets rev to 0, so the next call rebuilds from empty state.
void scenes_end(void) {
    scm_v3_forget();
    free(scm_n3.copies), free(scm_n3.loop_start), free(scm_n3.loop_len), free(scm_n3.points), free(scm_n3.holes), free(scm_n3.tab_boxes);
    memset(&scm_v3, 0, sizeof scm_v3);
    memset(&scm_n3, 0, sizeof scm_n3);
}
