// Nesting of a job: copies of parts laid out on a plate by the nester, then the nest expanded into
// a plain job - each copy's own operations moved to where the copy lies, followed by one outside
// contour per copy that cuts it free (copies in other copies' holes first). The trees are built as
// JSON text and read back once, so a failure leaves nothing half made.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cam/cam_job.h"
#include "cam/cam_nest.h"
#include "cam/cam_path.h"
#include "foundation/json.h"
#include "stock/stock.h"

// Validates the nest settings and each part into a jn_work_t, hands the parts' regions to cam_nest
// for placements, then writes the expanded job as JSON text and parses it once. A copy is placed
// by a quarter turn about the part's own origin followed by a shift, which jn_turn applies to
// every coordinate a feature carries. jn_place_one picks which members hold coordinates according
// to the op, and jn_object rewrites just those members while copying the rest.
// cam_job_features_placed offers the same feature rewrite on its own. Each copy's features come in
// placement order, followed by all the cut-outs in the order cam_nest_cut_order gives.
static const int JN_PARTS = 16;
// Most copies of one part; jn_part rejects any count above this.
static const int JN_COPIES = 200;
// The nest example quoted in cam_job_nested's error sentences.
static const char *const JN_EXAMPLE =
    "{\"name\": \"plates.nc\", \"tool\": \"flat 3 n2 L15\", \"nest\": {\"plate\": [0, 0, 100, 80], \"depth\": 3.3, "
    "\"parts\": [{\"geometry\": \"bracket\", \"count\": 4, \"features\": [{\"op\": \"bore\", \"points\": [[5, 32]], "
    "\"d\": 5, \"depth\": 3.3}]}, {\"shapes\": [{\"type\": \"circle\", \"cx\": 0, \"cy\": 0, \"d\": 20}], \"count\": "
    "3}]}}";
// Members any one of which makes a feature a shape source; such a feature is placed by its center
// and rotate, not by its coordinates.
static const char *const JN_SOURCES[] = {"geometry", "svg_path", "svg", "dxf", "file", "curve", "shapes", "text"};

// p turned by q quarter turns counter-clockwise, then moved by (x, y).
static void jn_turn(double px, double py, int q, double x, double y, double out[2])
{
    // Cosine and sine of q quarter turns, so a turn is exact: q = 1, p = (10, 0), moved by (100,
    // 5) gives (100, 15). q must be 0 to 3, which jn_placed ensures by masking.
    static const int c[4] = {1, 0, -1, 0}, s[4] = {0, 1, 0, -1};
    out[0] = c[q] * px - s[q] * py + x;
    out[1] = s[q] * px + c[q] * py + y;
}

// A member to set (text: its JSON) or, with text null, the first of its key to drop.
struct jn_edit_t {
    std::string key, text;
    // When true the first matching member is left out and text is not used.
    bool drop;
};

// The object with its first member of each edited key replaced (or dropped), the rest added at
// its end in the edits' order.
static void jn_object(jb_buf *b, const json_node *f, const std::vector<jn_edit_t> &edits)
{
    // used marks an edit already matched, so if a key repeats in f only its first member is edited
    // and later ones are copied unchanged.
    std::vector<bool> used(edits.size(), false);
    int n = 0;
    jb_puts(b, "{");
    for (size_t i = 0; i < f->count; i++) {
        size_t e = 0;
        while (e < edits.size() && (used[e] || edits[e].key != f->keys[i])) e++;
        if (e < edits.size()) used[e] = true;
        // A drop edit still consumes its match, and the member is then skipped.
        if (e < edits.size() && edits[e].drop) continue;
        // n counts members written, so the comma goes before every member but the first, including
        // members that follow dropped ones.
        jb_puts(b, n++ ? "," : "");
        jb_str(b, f->keys[i]);
        jb_puts(b, ":");
        if (e < edits.size()) jb_puts(b, edits[e].text.c_str());
        else jb_json(b, f->items[i]);
    }
    // Edits that matched nothing are appended, except drops, which have nothing to remove.
    for (size_t e = 0; e < edits.size(); e++) {
        if (used[e] || edits[e].drop) continue;
        jb_puts(b, n++ ? "," : "");
        jb_str(b, edits[e].key.c_str());
        jb_puts(b, ":");
        jb_puts(b, edits[e].text.c_str());
    }
    jb_puts(b, "}");
}

// A number's JSON text as jb_num writes it, or "0" if the buffer stayed empty.
static std::string jn_num(double v)
{
    jb_buf b = {};
    jb_num(&b, v);
    std::string s = b.text ? b.text : "0";
    jb_free(&b);
    return s;
}

// True, with the value, only when key holds a JSON number; a string such as "5" counts as absent.
static bool jn_number(json_node *f, const char *key, double *v)
{
    json_node *n = json_get(f, key);
    if (!n || n->kind != JSON_NUMBER) return false;
    *v = n->number;
    return true;
}

static bool jn_is_number(json_node *n) { return n && n->kind == JSON_NUMBER; }

// The corners x0, y0, x1, y1 moved (when all four are numbers), ordered when `order`.
static void jn_corners(json_node *f, int q, double x, double y, bool order, std::vector<jn_edit_t> *edits)
{
    double c[4];
    static const char *const keys[4] = {"x0", "y0", "x1", "y1"};
    // Any corner that is missing or not a number leaves the feature unedited, so it keeps its own
    // coordinates.
    for (int k = 0; k < 4; k++)
        if (!jn_number(f, keys[k], &c[k])) return;
    double a[2], b[2];
    jn_turn(c[0], c[1], q, x, y, a);
    jn_turn(c[2], c[3], q, x, y, b);
    // Ordering matters after a turn: rect (0, 0)-(10, 5) turned q = 2 and moved by (50, 50) gives
    // a = (50, 50), b = (40, 45), written as x0 40, y0 45, x1 50, y1 50. slot passes false, so its
    // two ends keep their turned order.
    if (order) {
        if (a[0] > b[0]) std::swap(a[0], b[0]);
        if (a[1] > b[1]) std::swap(a[1], b[1]);
    }
    const double v[4] = {a[0], a[1], b[0], b[1]};
    for (int k = 0; k < 4; k++) edits->push_back({keys[k], jn_num(v[k]), false});
}

static void jn_points(json_node *f, int q, double x, double y, std::vector<jn_edit_t> *edits)
{
    json_node *pts = json_get(f, "points");
    // A missing or non-array points adds no edit.
    if (!pts || pts->kind != JSON_ARRAY) return;
    jb_buf b = {};
    jb_puts(&b, "[");
    for (size_t i = 0; i < pts->count; i++) {
        json_node *p = pts->items[i];
        if (i) jb_puts(&b, ",");
        // Only items that start with two numbers are moved; anything else is copied unchanged, and
        // items past the second follow the moved pair as they were.
        bool pair = p->kind == JSON_ARRAY && p->count >= 2 && jn_is_number(p->items[0]) && jn_is_number(p->items[1]);
        if (!pair) {
            jb_json(&b, p);
            continue;
        }
        double to[2];
        jn_turn(p->items[0]->number, p->items[1]->number, q, x, y, to);
        jb_puts(&b, "[");
        jb_num(&b, to[0]);
        jb_puts(&b, ",");
        jb_num(&b, to[1]);
        for (size_t k = 2; k < p->count; k++) {
            jb_puts(&b, ",");
            jb_json(&b, p->items[k]);
        }
        jb_puts(&b, "]");
    }
    jb_puts(&b, "]");
    // points is rewritten whole, replacing the feature's first points member.
    edits->push_back({"points", b.text ? b.text : "[]", false});
    jb_free(&b);
}

static bool jn_has_source(json_node *f)
{
    // Any value counts, even null; only the key's presence matters.
    for (const char *key : JN_SOURCES)
        if (json_get(f, key)) return true;
    return false;
}

// One feature's edits for the placement; false with the sentence.
static bool jn_place_one(json_node *f, int i, int q, double x, double y, std::vector<jn_edit_t> *edits, char *err,
                         size_t errn)
{
    if (!f || f->kind != JSON_OBJECT) {
        snprintf(err, errn, "feature %d: an object {\"op\": ...}", i);
        return false;
    }
    // op falls back to gen_op_of's answer when the feature has no op string.
    const char *op = json_str(json_get(f, "op"), nullptr);
    if (!op) op = gen_op_of(f);
    // These are rejected at every turn, even 0, because nothing here moves them.
    if (!strcmp(op, "rough3d") || !strcmp(op, "finish3d") || json_get(f, "from_program") || json_get(f, "area")) {
        snprintf(err, errn,
                 "feature %d (%s): a 3D operation, an area or another program's outline is not moved with a nested "
                 "part - give the part 2.5D features (pocket, contour, drill ...)",
                 i, op);
        return false;
    }
    json_node *text = json_get(f, "text");
    // Text strokes are only shifted: x and y move by the copy's offset, and only when both are
    // numbers.
    if (!strcmp(op, "engrave") && text && text->kind == JSON_STRING) {
        if (q != 0) {
            snprintf(err, errn,
                     "feature %d (engrave): single-stroke text is not turned yet - this part may take turn 0 only "
                     "(\"turns\": [0])",
                     i);
            return false;
        }
        double tx, ty;
        if (jn_number(f, "x", &tx) && jn_number(f, "y", &ty)) {
            edits->push_back({"x", jn_num(tx + x), false});
            edits->push_back({"y", jn_num(ty + y), false});
        }
        return true;
    }
    // A shape source is placed by moving the center of its unplaced box from gen_shape_box: the
    // turned center is written as center, at is dropped, and the quarter turns are added to any
    // rotate. E.g. q = 1 with rotate 30 writes rotate 120; q = 0 with no rotate writes none.
    if (jn_has_source(f)) {
        double box[4];
        char why[400] = "";
        if (!gen_shape_box(f, box, why, sizeof why)) {
            snprintf(err, errn, "feature %d (%s): %.250s", i, op, why);
            return false;
        }
        double c[2];
        jn_turn((box[0] + box[2]) / 2, (box[1] + box[3]) / 2, q, x, y, c);
        edits->push_back({"at", "", true});
        edits->push_back({"center", "[" + jn_num(c[0]) + "," + jn_num(c[1]) + "]", false});
        json_node *rot = json_get(f, "rotate");
        double turn = q * 90 + json_num(rot, 0);
        if (turn != 0 || rot) edits->push_back({"rotate", jn_num(turn), false});
        return true;
    }
    static const char *const holes[] = {"drill", "bore", "ream", "thread", "groove"};
    static const char *const outlines[] = {"pocket", "contour", "chamfer", "vcarve", "perlage"};
    // Hole ops carry their positions in points.
    for (const char *h : holes)
        if (!strcmp(op, h)) return jn_points(f, q, x, y, edits), true;
    if (!strcmp(op, "slot")) return jn_corners(f, q, x, y, false, edits), true;
    if (!strcmp(op, "face")) return jn_corners(f, q, x, y, true, edits), true;
    for (const char *o : outlines) {
        if (strcmp(op, o) != 0) continue;
        // An outline's shape defaults to polygon when points is present, else rect; a circle moves
        // cx, cy only when both are numbers, a polygon moves its points, and any other shape its
        // ordered corners.
        const char *shape = json_str(json_get(f, "shape"), json_get(f, "points") ? "polygon" : "rect");
        double cx, cy, c[2];
        if (!strcmp(shape, "circle")) {
            if (jn_number(f, "cx", &cx) && jn_number(f, "cy", &cy)) {
                jn_turn(cx, cy, q, x, y, c);
                edits->push_back({"cx", jn_num(c[0]), false});
                edits->push_back({"cy", jn_num(c[1]), false});
            }
        } else if (!strcmp(shape, "polygon")) {
            jn_points(f, q, x, y, edits);
        } else {
            jn_corners(f, q, x, y, true, edits);
        }
        return true;
    }
    snprintf(err, errn,
             "feature %d: op '%s' is not one a nested part's features take (face, pocket, slot, contour, drill, bore, "
             "ream, engrave, chamfer, thread, groove, perlage, vcarve)",
             i, op);
    return false;
}

// The placed features as a JSON array's text into b; false with the sentence.
static bool jn_placed(json_node *features, int q, double x, double y, jb_buf *b, char *err, size_t errn)
{
    // On failure b may hold a partial array; the caller frees it either way.
    if (!features || features->kind != JSON_ARRAY) {
        snprintf(err, errn, "a part's features: a list [{\"op\": ...}, ...]");
        return false;
    }
    // Masks the turn into 0 to 3, so 5 becomes 1 and 4 becomes 0, as jn_turn's tables need.
    q &= 3;
    jb_puts(b, "[");
    for (size_t i = 0; i < features->count; i++) {
        std::vector<jn_edit_t> edits;
        // Stops at the first feature that fails, with err set by jn_place_one; feature numbers in
        // messages count from 1.
        if (!jn_place_one(features->items[i], (int)i + 1, q, x, y, &edits, err, errn)) return false;
        if (i) jb_puts(b, ",");
        jn_object(b, features->items[i], edits);
    }
    jb_puts(b, "]");
    return true;
}

json_node *cam_job_features_placed(json_node *features, int q, double x, double y, char *err, size_t errn)
{
    // The written text is parsed once into a new array; a failed parse is reported as out of
    // memory, and either failure returns null.
    jb_buf b = {};
    json_node *out = nullptr;
    if (jn_placed(features, q, x, y, &b, err, errn)) {
        out = b.text ? json_parse(b.text, nullptr, 0) : nullptr;
        if (!out) snprintf(err, errn, "out of memory");
    }
    jb_free(&b);
    return out;
}

// ---- the nest --------------------------------------------------------------------------------

struct jn_part_t {
    // The part object in the job's own tree; it is not freed here.
    json_node *part;
    // Parsed copy owned by this entry and freed by jn_work_t.
    json_node *shape;   // the part without count, turns, features and name
    // The part's outline from gen_shape_region, freed by jn_work_t.
    cam_paths_t region;
    // count is the number of copies wanted; turns is a bit mask of the allowed quarter turns, with
    // bit q for q * 90 degrees.
    int count, turns;
};

struct jn_work_t {
    std::vector<jn_part_t> parts;
    // In mm, set by jn_settings.
    double gap, margin;
    // Frees each part's region and shape; a part is pushed only after both are made.
    ~jn_work_t()
    {
        for (jn_part_t &p : parts) {
            cam_paths_free(&p.region);
            json_free(p.shape);
        }
    }
};

static bool jn_settings(json_node *job, json_node *nest, double plate[4], jn_work_t *w, char *err, size_t errn)
{
    json_node *pl = json_get(nest, "plate");
    bool ok = pl && pl->kind == JSON_ARRAY && pl->count == 4;
    // A corner that is not a number reads as NAN, and ok goes false, which ends the loop.
    for (int k = 0; ok && k < 4; k++) plate[k] = json_num(pl->items[k], NAN), ok = jn_is_number(pl->items[k]);
    // The negated comparisons also reject NAN corners.
    if (!ok || !(plate[2] > plate[0] && plate[3] > plate[1])) {
        snprintf(err, errn,
                 "nest: plate - [x0, y0, x1, y1], the program's mm, x0 < x1 and y0 < y1 (the blank's top seen from "
                 "above) - e.g. \"plate\": [0, 0, 100, 80]");
        return false;
    }
    json_node *depth = json_get(nest, "depth");
    if (!jn_is_number(depth) || !(depth->number > 0 && depth->number < 1000)) {
        snprintf(err, errn,
                 "nest: depth - how deep the parts are cut out (mm, through the blank and a little more), e.g. "
                 "\"depth\": 3.3 for a 3 mm plate");
        return false;
    }
    json_node *tool = json_get(job, "tool");
    stock_tool_t t;
    char why[200];
    // The default gap is the tool diameter plus 1, e.g. 7 for a 6 mm tool; a tool spec that does
    // not parse also gives 7, and with no tool string flat 6 n3 L20 is parsed.
    double gap = stock_parse_tool(tool && tool->kind == JSON_STRING ? tool->text : "flat 6 n3 L20", &t, why, sizeof why)
                     ? t.diameter + 1
                     : 7;
    // A gap or margin given as anything but a number reads as NAN and fails the check below.
    w->gap = json_get(nest, "gap") ? json_num(json_get(nest, "gap"), NAN) : gap;
    w->margin = json_get(nest, "margin") ? json_num(json_get(nest, "margin"), NAN) : 1;
    if (!(w->gap >= 0 && w->gap < 1000 && w->margin >= 0 && w->margin < 1000)) {
        snprintf(err, errn,
                 "nest: gap (mm between two parts' outlines; default the tool's diameter + 1) and margin (mm from the "
                 "plate's edge to the parts' outlines; default 1) are 0 or more - e.g. \"gap\": 7, \"margin\": 2");
        return false;
    }
    // Only the type is checked here; cam_job_nested reads the value.
    json_node *holes = json_get(nest, "in_holes");
    if (holes && holes->kind != JSON_BOOL) {
        snprintf(err, errn,
                 "nest: in_holes - true (default: a small part may go into a larger one's hole) or false (the holes "
                 "taken as filled), e.g. \"in_holes\": false");
        return false;
    }
    return true;
}

// Absent gives 15, all four turns; [0, 180] gives 1 | 4 = 5; a lone 90 gives 2; an empty list
// gives 0. Any value other than exactly 0, 90, 180 or 270 fails.
static bool jn_turns(json_node *turns, int *bits)
{
    *bits = 15;
    if (!turns) return true;
    size_t n = turns->kind == JSON_ARRAY ? turns->count : 1;
    if (turns->kind != JSON_ARRAY && turns->kind != JSON_NUMBER) return false;
    *bits = 0;
    for (size_t i = 0; i < n; i++) {
        json_node *v = turns->kind == JSON_ARRAY ? turns->items[i] : turns;
        if (!jn_is_number(v)) return false;
        double d = v->number;
        if (d != 0 && d != 90 && d != 180 && d != 270) return false;
        *bits |= 1 << (int)(d / 90);
    }
    return true;
}

static bool jn_part(json_node *part, int j, jn_work_t *w, char *err, size_t errn)
{
    if (!part || part->kind != JSON_OBJECT) {
        snprintf(err, errn, "nest: part %d - an object, its shape and count - e.g. {\"geometry\": \"bracket\", \"count\": 4}", j);
        return false;
    }
    json_node *count = json_get(part, "count");
    // A missing count means one copy; a non-number becomes NAN, so the range check fails.
    double c = !count ? 1 : jn_is_number(count) ? count->number : NAN;
    // c == floor(c) rejects fractions such as 2.5.
    if (!(c >= 1 && c <= JN_COPIES && c == floor(c))) {
        snprintf(err, errn, "nest: part %d - count, how many of it: 1 to %d - e.g. \"count\": 4", j, JN_COPIES);
        return false;
    }
    jn_part_t p = {part, nullptr, {}, (int)c, 0};
    cam_paths_init(&p.region);
    if (!jn_turns(json_get(part, "turns"), &p.turns)) {
        snprintf(err, errn,
                 "nest: part %d - turns, the quarter turns it may take: a list of 0, 90, 180, 270 (degrees "
                 "counter-clockwise) - e.g. \"turns\": [0, 180]",
                 j);
        return false;
    }
    json_node *features = json_get(part, "features");
    if (features && features->kind != JSON_ARRAY) {
        snprintf(err, errn,
                 "nest: part %d - features, its own operations in its own coordinates (the shape's): a list, e.g. "
                 "[{\"op\": \"bore\", \"points\": [[5, 32]], \"d\": 5, \"depth\": 3.3}]",
                 j);
        return false;
    }
    // The shape is the part without its nest-only members, so gen_shape_region and the cut-out see
    // the geometry alone.
    std::vector<jn_edit_t> drop;
    for (const char *key : {"count", "turns", "features", "name"}) drop.push_back({key, "", true});
    jb_buf b = {};
    jn_object(&b, part, drop);
    p.shape = b.text ? json_parse(b.text, nullptr, 0) : nullptr;
    jb_free(&b);
    char why[500] = "";
    // On failure the shape is freed here, because the part is not yet in w.
    if (!p.shape || !gen_shape_region(p.shape, &p.region, why, sizeof why)) {
        snprintf(err, errn, "nest: part %d - %.380s", j, why[0] ? why : "out of memory");
        json_free(p.shape);
        return false;
    }
    w->parts.push_back(p);
    return true;
}

// The copy's cut-out: the part's shape as an outside contour, placed.
static bool jn_cutout(const jn_part_t &p, json_node *nest, bool tool0, const cam_nest_place_t &at, int j, jb_buf *b,
                      char *err, size_t errn)
{
    // depth was checked by jn_settings, so it is a number here.
    json_node *depth = json_get(nest, "depth"), *tabs = json_get(nest, "tabs");
    jb_buf t = {};
    // tabs is copied from the nest as given, or 3 when absent.
    if (tabs) jb_json(&t, tabs);
    std::vector<jn_edit_t> edits = {{"op", "\"contour\"", false},
                                    {"side", "\"outside\"", false},
                                    {"depth", jn_num(depth->number), false},
                                    {"tabs", tabs && t.text ? t.text : "3", false}};
    jb_free(&t);
    // Set when some part feature names a tool; the cut-out then carries tool 0.
    if (tool0) edits.push_back({"tool", "0", false});
    jb_buf one = {};
    jb_puts(&one, "[");
    jn_object(&one, p.shape, edits);
    jb_puts(&one, "]");
    // The contour is wrapped in a one-item list so that jn_placed moves it exactly as it moves a
    // part's own outline feature.
    json_node *list = one.text ? json_parse(one.text, nullptr, 0) : nullptr;
    jb_free(&one);
    char why[500] = "";
    jb_buf placed = {};
    bool ok = list && jn_placed(list, at.turn, at.x, at.y, &placed, why, sizeof why);
    json_free(list);
    if (!ok) {
        snprintf(err, errn, "nest: part %d's cut-out - %.380s", j, why[0] ? why : "out of memory");
        jb_free(&placed);
        return false;
    }
    // The one feature without its list's brackets.
    jb_put(b, placed.text + 1, placed.len - 2);
    jb_free(&placed);
    return true;
}

static bool jn_expand(json_node *job, json_node *nest, const jn_work_t &w, const cam_nest_t &r, jb_buf *out,
                      char *err, size_t errn)
{
    // True when any feature of any part has a tool member; every cut-out then gets tool 0.
    bool tool0 = false;
    for (const jn_part_t &p : w.parts) {
        json_node *fs = json_get(p.part, "features");
        for (size_t i = 0; fs && i < fs->count; i++) tool0 = tool0 || json_get(fs->items[i], "tool");
    }
    jb_buf features = {};
    std::vector<std::string> cutouts;
    int n = 0;
    // Copies are walked in cam_nest's placement order. Each copy's features are placed at its turn
    // and offset and appended at once, while its cut-out is kept aside.
    for (int c = 0; c < r.n; c++) {
        const cam_nest_place_t &at = r.places[c];
        const jn_part_t &p = w.parts[(size_t)at.part];
        json_node *fs = json_get(p.part, "features");
        if (fs && fs->count) {
            jb_buf placed = {};
            char why[500] = "";
            if (!jn_placed(fs, at.turn, at.x, at.y, &placed, why, sizeof why)) {
                // at.part is 0-based, while messages count parts from 1.
                snprintf(err, errn, "nest: part %d's features - %.380s", at.part + 1, why);
                jb_free(&placed);
                jb_free(&features);
                return false;
            }
            // An empty array "[]" has length 2 and adds nothing.
            if (placed.len > 2) {
                jb_puts(&features, n++ ? "," : "");
                jb_put(&features, placed.text + 1, placed.len - 2);
            }
            jb_free(&placed);
        }
        jb_buf cut = {};
        if (!jn_cutout(p, nest, tool0, at, at.part + 1, &cut, err, errn)) {
            jb_free(&features);
            return false;
        }
        cutouts.push_back(cut.text ? cut.text : "");
        jb_free(&cut);
    }
    std::vector<int> order((size_t)r.n);
    for (int c = 0; c < r.n; c++) order[(size_t)c] = c;
    // With fewer than two copies there is nothing to reorder, and order stays 0, 1, ...
    if (r.n >= 2) cam_nest_cut_order(&r, order.data());
    // Cut-outs follow all the placed features, in the order cam_nest_cut_order wrote into order.
    for (int c : order) {
        jb_puts(&features, n++ ? "," : "");
        jb_puts(&features, cutouts[(size_t)c].c_str());
    }
    // Every job member is copied, nest included, and features comes last; cam_job_nested has
    // already rejected a job that has features, so the key is never repeated.
    jb_puts(out, "{");
    for (size_t i = 0; i < job->count; i++) {
        if (i) jb_puts(out, ",");
        jb_str(out, job->keys[i]);
        jb_puts(out, ":");
        jb_json(out, job->items[i]);
    }
    jb_puts(out, job->count ? ",\"features\":[" : "\"features\":[");
    if (features.text) jb_puts(out, features.text);
    jb_puts(out, "]}");
    jb_free(&features);
    return true;
}

json_node *cam_job_nested(json_node *job, cam_nest_t *nest_out, char *err, size_t errn)
{
    // nest_out starts empty, so a failed call leaves no placements in it.
    if (nest_out) *nest_out = cam_nest_t{};
    if (json_get(job, "features") || json_get(job, "setups")) {
        snprintf(err, errn,
                 "nest makes the job's features (and nest with setups is not done yet): give nest alone - e.g. %s",
                 JN_EXAMPLE);
        return nullptr;
    }
    json_node *nest = json_get(job, "nest");
    json_node *parts = json_get(nest, "parts");
    if (!nest || nest->kind != JSON_OBJECT || !parts || parts->kind != JSON_ARRAY || !parts->count ||
        parts->count > (size_t)JN_PARTS) {
        snprintf(err, errn,
                 "nest: {plate: [x0, y0, x1, y1], depth, parts: [1 to %d parts, each a shape (geometry: a name, or "
                 "svg_path, dxf, shapes ...) with count and its features]} - e.g. %s",
                 JN_PARTS, JN_EXAMPLE);
        return nullptr;
    }
    double plate[4];
    jn_work_t w;
    // If any later step fails, w's destructor frees every part already added.
    if (!jn_settings(job, nest, plate, &w, err, errn)) return nullptr;
    for (size_t j = 0; j < parts->count; j++)
        if (!jn_part(parts->items[j], (int)j + 1, &w, err, errn)) return nullptr;
    std::vector<cam_nest_part_t> in;
    for (const jn_part_t &p : w.parts) in.push_back({&p.region, p.count, p.turns});
    // in_holes defaults to true; the last field is 1 only when in_holes is false.
    cam_nest_params_t set = {plate[0], plate[1], plate[2], plate[3], w.gap, w.margin, 0,
                             (uint8_t)!json_flag(json_get(nest, "in_holes"), true)};
    cam_nest_t r = {};
    // cam_nest either fills r with placements or fails, writing its own sentence into err.
    if (!cam_nest(in.data(), (int)in.size(), &set, &r, err, errn)) return nullptr;
    jb_buf out = {};
    json_node *result = nullptr;
    if (jn_expand(job, nest, w, r, &out, err, errn)) {
        result = out.text ? json_parse(out.text, nullptr, 0) : nullptr;
        if (!result) snprintf(err, errn, "out of memory");
    }
    jb_free(&out);
    // r goes to the caller only together with a result; otherwise its placements are freed here.
    if (result && nest_out) *nest_out = r;
    else cam_nest_free(&r);
    return result;
}
