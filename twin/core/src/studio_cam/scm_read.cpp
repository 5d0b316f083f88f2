// Job JSON read into the CAM page's records: features it can show become operations, the rest is
// kept whole (and the members shown beside an operation kept apart) so nothing is lost when the
// job is written back. Also the points text of holes and polygons and its readers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/fits.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "studio_cam/scm_internal.h"

// The kept texts only grow: their numbers stay valid for the model's lifetime.
static struct {
    // Owned, growing array of serialised JSON texts. A kept number is the index plus 1, so 0
    // always means "none".
    char **text;
    int count, cap;
} scm_kept;

// Serialises the node and returns its kept number. An identical text already stored returns the
// existing number, so equal members share one entry. Capacity starts at 64 and doubles. Returns 0
// when serialisation or growth fails, and the new text is then freed.
int kept_add(const json_node *node) {
    jb_buf b = {};
    jb_json(&b, node);
    char *t = b.text ? jb_take(&b) : nullptr;
    if (!t) return 0;
    for (int i = 0; i < scm_kept.count; i++)
        if (!strcmp(scm_kept.text[i], t)) {
            free(t);
            return i + 1;
        }
    if (scm_kept.count == scm_kept.cap) {
        int cap = scm_kept.cap ? scm_kept.cap * 2 : 64;
        // On realloc failure the old array stays valid and unchanged.
        char **grown = static_cast<char **>(realloc(scm_kept.text, sizeof(char *) * static_cast<size_t>(cap)));
        if (!grown) {
            free(t);
            return 0;
        }
        scm_kept.text = grown, scm_kept.cap = cap;
    }
    scm_kept.text[scm_kept.count++] = t;
    return scm_kept.count;
}

// Numbers 0 and above the count give null rather than an out-of-range read.
const char *kept_text(int index) {
    return index >= 1 && index <= scm_kept.count ? scm_kept.text[index - 1] : nullptr;
}

// ---- points ----

static void scm_read_trim(char *s) {
    char *p = s;
    while (*p == ' ' || *p == '\t') p++;
    memmove(s, p, strlen(p) + 1);
    size_t n = strlen(s);
    while (n && (s[n - 1] == ' ' || s[n - 1] == '\t')) s[--n] = 0;
}

// Accepts "x, y", "x y" and "x,y". A comma with a space or tab on either side is the separator,
// and two such commas are refused. Otherwise the first space or tab splits. Otherwise exactly one
// bare comma must be present. For example, "1,5 , 2" splits at the spaced comma into "1,5" and
// "2", and q_parse then decides whether "1,5" is a number. "1,5,2" is refused.
bool scm_point(const char *text, double *x, double *y) {
    char t[200];
    copy(t, sizeof t, text);
    scm_read_trim(t);
    char *split = nullptr;
    int spaced = 0;
    for (char *p = t; *p; p++)
        if (*p == ',' && ((p > t && (p[-1] == ' ' || p[-1] == '\t')) || p[1] == ' ' || p[1] == '\t'))
            spaced++, split = p;
    if (spaced > 1) return false;
    char *rest;
    if (split) {
        *split = 0;
        rest = split + 1;
    } else if ((split = strpbrk(t, " \t"))) {
        *split = 0;
        rest = split + 1;
    } else {
        split = strchr(t, ',');
        if (!split || strchr(split + 1, ',')) return false;
        *split = 0;
        rest = split + 1;
    }
    scm_read_trim(t);
    scm_read_trim(rest);
    return q_parse(Q_LEN, t, x) && q_parse(Q_LEN, rest, y);
}

// On failure, the offending piece is kept in acc->bad for the error message. plain stays true only
// while every point is two plain numbers around a single comma, as judged by loc_number_plain.
// Each point is appended to acc->text as "(x, y)" in the user's unit.
bool point_read(const char *piece, scm_points_acc *acc) {
    double x, y;
    if (!scm_point(piece, &x, &y)) {
        copy(acc->bad, sizeof acc->bad, piece);
        return false;
    }
    const char *comma = strchr(piece, ',');
    if (!comma || strchr(comma + 1, ',')) acc->plain = false;
    else {
        char a[200];
        copy(a, sizeof a, piece);
        a[comma - piece] = 0;
        scm_read_trim(a);
        char bpart[200];
        copy(bpart, sizeof bpart, comma + 1);
        scm_read_trim(bpart);
        if (!loc_number_plain(a) || !loc_number_plain(bpart)) acc->plain = false;
    }
    char xs[64], ys[64], line[480];
    copy(xs, sizeof xs, Qgn(Q_LEN, x));
    copy(ys, sizeof ys, Qgn(Q_LEN, y));
    snprintf(line, sizeof line, "%s%s(%s, %s)", acc->text, acc->text[0] ? ", " : "", xs, ys);
    copy(acc->text, sizeof acc->text, line);
    return true;
}

// acc is not reset here, so results accumulate across calls. Blank pieces are skipped and an empty
// text succeeds. The first bad point stops the walk.
bool each_point(const char *text, scm_points_acc *acc) {
    char t[600];
    copy(t, sizeof t, text);
    for (char *piece = t; piece;) {
        char *semi = strchr(piece, ';');
        if (semi) *semi = 0;
        scm_read_trim(piece);
        if (piece[0] && !point_read(piece, acc)) return false;
        piece = semi ? semi + 1 : nullptr;
    }
    return true;
}

// ---- features ----

static const char *const scm_read_ops[] = {"pocket", "contour", "engrave", "face", "slot",
                                           "drill",  "bore",    "chamfer", "thread"};
// Every member the page can show. A feature with any other member is kept whole instead of shown.
static const char *const scm_read_shown[] = {
    "op", "geometry", "side", "offset", "strategy", "ae", "rest", "tool", "text", "font", "align",
    "x", "y", "height", "x0", "y0", "x1", "y1", "width", "points", "d", "peck", "floor", "shape",
    "cx", "cy", "r", "thread", "depth", "fit", "tol", "cutting", "spring", "tabs"};
// Shape names are indexed to match scm_op_t::shape (1 rect, 2 circle, 3 polygon); index 0 means no
// shape.
static const char *const scm_read_shapes[] = {"", "rect", "circle", "polygon"};
static const char *const scm_read_turns[] = {"u", "v", "none"};
// The null terminators let scm_read_index, called with n = 8, stop at the real end of each list.
static const char *const scm_read_sides[] = {"outside", "inside", "on", nullptr};
static const char *const scm_read_strategies[] = {"rings", "adaptive", "zigzag", nullptr};
static const char *const scm_read_fonts[] = {"simplex", "duplex", "script", nullptr};
static const char *const scm_read_aligns[] = {"left", "center", "right", nullptr};

// Returns the index of word in names, or -1 when word is null or not listed.
static int scm_read_index(const char *word, const char *const *names, int n) {
    for (int i = 0; i < n && names[i]; i++)
        if (word && !strcmp(word, names[i])) return i;
    return -1;
}

// An absent member is acceptable; a present one must be a string naming a listed choice.
static bool scm_read_named(json_node *f, const char *key, const char *const *names) {
    json_node *v = json_get(f, key);
    return !v || (v->kind == JSON_STRING && scm_read_index(v->text, names, 8) >= 0);
}

// Absent or unknown names fall back to choice 0.
static int scm_read_choice(json_node *f, const char *key, const char *const *names) {
    int i = scm_read_index(json_str(json_get(f, key), ""), names, 8);
    return i < 0 ? 0 : i;
}

// The points as a text in the user's unit; false when it would not fit in 598 bytes.
static bool scm_read_points(json_node *pts, char *out, size_t n) {
    // A non-array (or absent) "points" member gives empty text and succeeds. Coordinates are
    // converted with q_to into the user's unit; a missing coordinate reads as 0.
    out[0] = 0;
    if (!pts || pts->kind != JSON_ARRAY) return true;
    size_t len = 0;
    for (size_t i = 0; i < pts->count; i++) {
        json_node *p = pts->items[i];
        char one[80];
        int w = snprintf(one, sizeof one, "%s%.6g,%.6g", i ? "; " : "", q_to(Q_LEN, json_num(json_at(p, 0), 0)),
                         q_to(Q_LEN, json_num(json_at(p, 1), 0)));
        // The 598-byte cap keeps the text readable by the 600-byte copies in points_json and
        // each_point. On failure, out ends at the last pair that fit.
        if (w < 0 || len + static_cast<size_t>(w) > 598 || len + static_cast<size_t>(w) >= n) return false;
        memcpy(out + len, one, static_cast<size_t>(w) + 1);
        len += static_cast<size_t>(w);
    }
    return true;
}

// An explicit shape name wins, giving its index or -1 when unknown. Otherwise only pocket, contour
// and chamfer get an outline: geometry means none (0), points means polygon (3), x0 means rect
// (1).
static int scm_read_outline(json_node *f, int op) {
    const char *shape = json_str(json_get(f, "shape"), nullptr);
    if (shape) return scm_read_index(shape, scm_read_shapes, 4);
    if (op != 0 && op != 1 && op != 7) return 0;
    if (json_get(f, "geometry")) return 0;
    if (json_get(f, "points")) return 3;
    if (json_get(f, "x0")) return 1;
    return 0;
}

// Decides whether a feature can become an editable operation. The rule is that writing the op back
// must reproduce its members. An unknown op, a circle member without a shape, a thread without a
// thread text, a non-number tool, an unknown choice name, points too long, or any unlisted key all
// refuse.
static bool scm_read_showable(json_node *f, int op) {
    if (op < 0) return false;
    json_node *shape = json_get(f, "shape");
    if (shape) {
        if (shape->kind != JSON_STRING || scm_read_outline(f, op) <= 0) return false;
        if ((op != 0 && op != 1 && op != 7) || json_get(f, "geometry")) return false;
    } else if (json_get(f, "cx") || json_get(f, "cy") || json_get(f, "r")) {
        return false;
    }
    // For outline ops without a shape or geometry, a "text" member cannot be shown.
    if ((op == 0 || op == 1 || op == 7) && !shape && !json_get(f, "geometry") && json_get(f, "text")) return false;
    if (op == 8 && (json_str(json_get(f, "thread"), nullptr) == nullptr || json_get(f, "d") || shape)) return false;
    json_node *tool = json_get(f, "tool");
    if (tool && tool->kind != JSON_NUMBER) return false;
    if (!scm_read_named(f, "font", scm_read_fonts) || !scm_read_named(f, "side", scm_read_sides) ||
        !scm_read_named(f, "strategy", scm_read_strategies) || !scm_read_named(f, "align", scm_read_aligns))
        return false;
    char pts[600];
    // pts is scratch; only whether the points fit matters here.
    if (!scm_read_points(json_get(f, "points"), pts, sizeof pts)) return false;
    for (size_t i = 0; i < f->count; i++)
        if (scm_read_index(f->keys[i], scm_read_shown, sizeof scm_read_shown / sizeof *scm_read_shown) < 0) return false;
    return true;
}

// A size given with its fit ("Ø8 H7"): the size becomes the number and the fit its text.
static void scm_read_fit(json_node *v, double *size, char *fit, size_t n) {
    // Leaves size and fit untouched when the value is not a string or fits_parse rejects it.
    // Without a class text, the fit becomes the two deviations as "upper/lower".
    if (!v || v->kind != JSON_STRING) return;
    fits_t f;
    char msg[200];
    if (!fits_parse(v->text, &f, msg, sizeof msg)) return;
    *size = f.nominal;
    if (f.class_text[0]) copy(fit, n, f.class_text);
    else {
        char up[32], lo[32], both[80];
        fits_dev(up, sizeof up, f.upper);
        fits_dev(lo, sizeof lo, f.lower);
        snprintf(both, sizeof both, "%s/%s", up, lo);
        copy(fit, n, both);
    }
}

// Gathers the cutting, spring and tabs members into a stack object that borrows f's nodes, and
// stores it through kept_add for scm_json_op to splice back. No such members leaves kept_values 0.
// A failed kept_add returns false, so the feature is then kept whole.
static bool scm_read_values(json_node *f, scm_op_t *o) {
    static const char *const beside[] = {"cutting", "spring", "tabs"};
    json_node obj = {};
    json_node *items[8];
    char *keys[8];
    obj.kind = JSON_OBJECT, obj.items = items, obj.keys = keys;
    for (size_t i = 0; i < f->count && obj.count < 8; i++)
        if (scm_read_index(f->keys[i], beside, 3) >= 0) {
            items[obj.count] = f->items[i];
            keys[obj.count++] = f->keys[i];
        }
    if (!obj.count) return true;
    o->kept_values = kept_add(&obj);
    return o->kept_values > 0;
}

// Absent numbers read as 0 and absent choices as index 0. These are the same values scm_json_op
// leaves out, so the op round-trips.
static void scm_read_op(json_node *f, int op, scm_op_t *o) {
    o->kind = op;
    copy(o->geometry, sizeof o->geometry, json_str(json_get(f, "geometry"), ""));
    o->side = scm_read_choice(f, "side", scm_read_sides);
    o->strategy = scm_read_choice(f, "strategy", scm_read_strategies);
    o->font = scm_read_choice(f, "font", scm_read_fonts);
    o->align = scm_read_choice(f, "align", scm_read_aligns);
    struct {
        const char *key;
        double *to;
    } nums[] = {{"offset", &o->offset}, {"floor", &o->floor}, {"ae", &o->ae},       {"cx", &o->cx},
                {"cy", &o->cy},         {"r", &o->r},         {"x", &o->x},         {"y", &o->y},
                {"height", &o->height}, {"x0", &o->x0},       {"y0", &o->y0},       {"x1", &o->x1},
                {"y1", &o->y1},         {"width", &o->width}, {"d", &o->d},         {"peck", &o->peck},
                {"depth", &o->depth}};
    for (auto &n : nums) *n.to = json_num(json_get(f, n.key), 0);
    json_node *rest = json_get(f, "rest");
    if (rest && rest->kind == JSON_BOOL) o->rest = rest->flag;
    // The tool number is truncated to int.
    o->tool = static_cast<int>(json_num(json_get(f, "tool"), 0));
    copy(o->text, sizeof o->text, json_str(json_get(f, "text"), ""));
    copy(o->thread, sizeof o->thread, json_str(json_get(f, "thread"), ""));
    o->shape = scm_read_outline(f, op);
    const char *fit = json_str(json_get(f, "fit"), nullptr);
    copy(o->fit, sizeof o->fit, fit ? fit : json_str(json_get(f, "tol"), ""));
    scm_read_points(json_get(f, "points"), o->points, sizeof o->points);
    // Runs after the fit is copied so that a size string carrying its own fit (d, or width for a
    // slot) replaces both the 0 from json_num and the "fit"/"tol" text.
    scm_read_fit(json_get(f, op == 4 ? "width" : "d"), op == 4 ? &o->width : &o->d, o->fit, sizeof o->fit);
}

// Stores the whole feature as kept text (kind 9). It keeps the op keyword, the depth and whether a
// tool member existed, so scm_json_kept knows whether it may add "tool":0. A non-number tool
// counts as present with number 0.
static bool scm_read_whole(json_node *f, scm_op_t *o) {
    memset(o, 0, sizeof *o);
    o->kind = 9;
    o->kept = kept_add(f);
    copy(o->keyword, sizeof o->keyword, json_str(json_get(f, "op"), ""));
    json_node *tool = json_get(f, "tool");
    o->has_tool = tool != nullptr;
    o->tool_is_text = tool && tool->kind == JSON_STRING;
    o->tool = tool && tool->kind == JSON_NUMBER ? static_cast<int>(tool->number) : 0;
    o->depth = json_num(json_get(f, "depth"), 0);
    return o->kept > 0;
}

static bool scm_read_refuse(json_node *f, char *err, size_t errn) {
    snprintf(err, errn, i18n_gettext("cam", "The job has an operation this window cannot show yet: %s"),
             json_str(json_get(f, "op"), ""));
    return false;
}

// A missing or non-array features member gives zero ops and succeeds. A non-object item or running
// out of room refuses with an error naming the op. On refusal, *count holds only the ops fully
// read so far.
bool ops_from_features(json_node *features, scm_op_t *ops, int room, int *count, char *err, size_t errn) {
    *count = 0;
    if (!features || features->kind != JSON_ARRAY) return true;
    for (size_t i = 0; i < features->count; i++) {
        json_node *f = features->items[i];
        if (*count >= room || f->kind != JSON_OBJECT) return scm_read_refuse(f, err, errn);
        scm_op_t *o = &ops[*count];
        int op = scm_read_index(json_str(json_get(f, "op"), ""), scm_read_ops, 9);
        bool shown = scm_read_showable(f, op);
        if (shown) {
            // Cleared before scm_read_values because that call sets kept_values and scm_read_op
            // does not reset it.
            memset(o, 0, sizeof *o);
            shown = scm_read_values(f, o);
            if (shown) scm_read_op(f, op, o);
        }
        // If the shown path fails, the feature is kept whole instead; scm_read_whole clears o
        // again.
        if (!shown && !scm_read_whole(f, o)) return scm_read_refuse(f, err, errn);
        (*count)++;
    }
    return true;
}

// ---- whole jobs ----

static bool scm_read_setting(const char *key, char *err, size_t errn) {
    snprintf(err, errn, i18n_gettext("cam", "The job has a setting this window cannot show yet: %s"), key);
    return false;
}

// The first member not in allowed is refused, and its key is named in the message.
static bool scm_read_members(json_node *obj, const char *const *allowed, int n, char *err, size_t errn) {
    for (size_t i = 0; i < obj->count; i++)
        if (scm_read_index(obj->keys[i], allowed, n) < 0) return scm_read_setting(obj->keys[i], err, errn);
    return true;
}

// Reads features as operations of set-up s or part p, after those already in job.
static bool scm_read_more(json_node *features, scm_job_t *job, int setup, int part, char *err, size_t errn) {
    int got = 0;
    if (!ops_from_features(features, job->ops + job->n_ops, SCM_OPS - job->n_ops, &got, err, errn)) return false;
    for (int i = job->n_ops; i < job->n_ops + got; i++) job->ops[i].setup = setup, job->ops[i].part = part;
    job->n_ops += got;
    return true;
}

static bool scm_read_nest(json_node *nest, scm_job_t *job, char *err, size_t errn) {
    static const char *const members[] = {"plate", "depth", "gap", "margin", "tabs", "in_holes", "parts"};
    static const char *const part_members[] = {"geometry", "name", "count", "turns", "features"};
    json_node *parts = json_get(nest, "parts");
    // A nest must be an object with 1 to 16 parts.
    if (nest->kind != JSON_OBJECT || !parts || parts->kind != JSON_ARRAY || parts->count < 1 || parts->count > 16)
        return scm_read_setting("nest", err, errn);
    if (!scm_read_members(nest, members, 7, err, errn)) return false;
    scm_nest_t *n = &job->nest;
    n->on = 1;
    json_node *plate = json_get(nest, "plate");
    if (plate) {
        // A plate must be exactly four numbers; missing entries read as 0.
        if (plate->kind != JSON_ARRAY || plate->count != 4) return scm_read_setting("plate", err, errn);
        n->own_plate = 1;
        for (int k = 0; k < 4; k++) n->plate[k] = json_num(json_at(plate, static_cast<size_t>(k)), 0);
    }
    json_node *holes = json_get(nest, "in_holes");
    if (holes && holes->kind == JSON_BOOL) n->in_holes = holes->flag;
    // Absent members stay -1, the writer's "unset" marker. in_holes stays -1 unless a real boolean
    // is given.
    n->depth = json_num(json_get(nest, "depth"), -1);
    n->gap = json_num(json_get(nest, "gap"), -1);
    n->margin = json_num(json_get(nest, "margin"), -1);
    n->tabs = static_cast<int>(json_num(json_get(nest, "tabs"), -1));
    for (size_t j = 0; j < parts->count; j++) {
        json_node *p = parts->items[j];
        if (p->kind != JSON_OBJECT) return scm_read_setting("parts", err, errn);
        if (!scm_read_members(p, part_members, 5, err, errn)) return false;
        scm_part_t *part = &n->parts[j];
        // Without a turns member, all four quarter turns are allowed.
        part->turns = 15;
        json_node *turns = json_get(p, "turns");
        if (turns) {
            part->turns = 0;
            // turns may be a single number or an array. Only exact 0, 90, 180 and 270 set bits,
            // and other values are ignored. For example, [0, 90, 45] gives 3. If nothing matches,
            // the nest is refused.
            size_t k_n = turns->kind == JSON_ARRAY ? turns->count : 1;
            for (size_t k = 0; k < k_n; k++) {
                double deg = json_num(turns->kind == JSON_ARRAY ? turns->items[k] : turns, -1);
                for (int q = 0; q < 4; q++)
                    if (deg == q * 90) part->turns |= 1 << q;
            }
            if (!part->turns) return scm_read_setting("turns", err, errn);
        }
        const char *geometry = json_str(json_get(p, "geometry"), "");
        if (!geometry[0]) return scm_read_setting("geometry", err, errn);
        // Only whole counts: a fraction would be dropped here and refused by the generator.
        json_node *count = json_get(p, "count");
        double cn = json_num(count, 1);
        // Absent count reads as 1. Otherwise it must be a number and whole, between 1 and 200.
        if ((count && count->kind != JSON_NUMBER) || cn != static_cast<int>(cn) || cn < 1 || cn > 200)
            return scm_read_setting("count", err, errn);
        copy(part->shape, sizeof part->shape, geometry);
        copy(part->name, sizeof part->name, json_str(json_get(p, "name"), ""));
        part->count = static_cast<int>(cn);
        // n_parts grows before the part's features are read, and they are tagged setup 0, part j.
        n->n_parts = static_cast<int>(j) + 1;
        if (!scm_read_more(json_get(p, "features"), job, 0, static_cast<int>(j), err, errn)) return false;
    }
    return true;
}

static bool scm_read_setups(json_node *setups, scm_job_t *job, char *err, size_t errn) {
    static const char *const members[] = {"features", "name", "turn", "zero", "fixture"};
    static const char *const fixtures[] = {"", "vise", "clamps", "tape", "vblock", "none", "fixed"};
    // A setups list must hold 1 to 8 objects, and a fixture must be null or a string.
    if (setups->kind != JSON_ARRAY || setups->count < 1 || setups->count > 8) return scm_read_setting("setups", err, errn);
    for (size_t k = 0; k < setups->count; k++) {
        json_node *s = setups->items[k];
        if (s->kind != JSON_OBJECT) return scm_read_setting("setups", err, errn);
        if (!scm_read_members(s, members, 5, err, errn)) return false;
        json_node *fixture = json_get(s, "fixture");
        if (fixture && fixture->kind != JSON_NULL && fixture->kind != JSON_STRING)
            return scm_read_setting("fixture", err, errn);
        scm_setup_t *st = &job->setups[k];
        copy(st->name, sizeof st->name, json_str(json_get(s, "name"), ""));
        int turn = scm_read_index(json_str(json_get(s, "turn"), ""), scm_read_turns, 3);
        // The first setup's turn is always "none" (2), matching the writer, which never writes it.
        // An unknown turn name also reads as "none".
        st->turn = k == 0 || turn < 0 ? 2 : turn;
        st->zero = !strcmp(json_str(json_get(s, "zero"), ""), "center-top") ? 1 : 0;
        int fx = scm_read_index(json_str(fixture, ""), fixtures, 7);
        st->fixture = fx > 0 ? fx : 0;
        // A later setup with no zero, no turn and no fixture is refused rather than read as empty.
        if (k > 0 && !json_get(s, "zero") && st->turn == 2 && !st->fixture) return scm_read_setting("zero", err, errn);
        job->n_setups = static_cast<int>(k) + 1;
        if (!scm_read_more(json_get(s, "features"), job, static_cast<int>(k), 0, err, errn)) return false;
    }
    // A single setup collapses to zero setups, so job_json_of writes the plain features form.
    if (job->n_setups == 1) job->n_setups = 0;
    return true;
}

// Clears the job and marks the nest numbers unset (-1). texts, when given, receives the title at
// offset 0 (328 bytes) and the description at offset 328 (808 bytes), so it needs 1136 bytes. Nest
// takes precedence over setups, and setups over plain features, as in the writer.
bool job_read(json_node *doc, scm_job_t *job, char *texts, char *err, size_t errn) {
    memset(job, 0, sizeof *job);
    job->nest.depth = job->nest.gap = job->nest.margin = -1;
    job->nest.tabs = job->nest.in_holes = -1;
    if (texts) {
        copy(texts, 328, json_str(json_get(doc, "title"), ""));
        copy(texts + 328, 808, json_str(json_get(doc, "description"), ""));
    }
    if (json_node *nest = json_get(doc, "nest")) return scm_read_nest(nest, job, err, errn);
    if (json_node *setups = json_get(doc, "setups")) return scm_read_setups(setups, job, err, errn);
    return scm_read_more(json_get(doc, "features"), job, 0, 0, err, errn);
}

// err must hold 200 bytes. The loaded document is freed whether or not reading succeeds.
bool version_read(int version, scm_job_t *job, cam_job_meta_t *meta, char *texts, char *err) {
    json_node *doc = cam_job_load(scm_c.program, version, meta, err, 200);
    if (!doc) return false;
    bool ok = job_read(doc, job, texts, err, 200);
    json_free(doc);
    return ok;
}
