// Services round the generator: the closed outline an existing program cuts at its deepest level
// (a pocket may follow a contour program), how a feature with an ISO 286 fit will be made and
// whether its tool can make it, the metadata of a kept job version, and the stored shapes a job's
// features use.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "cam/cam_gen_int.h"
#include "cam/cam_job.h"
#include "cam/cam_store.h"
#include "cam/insp_text.h"
#include "foundation/cam_math.h"
#include "foundation/json.h"
#include "prog/progstore.h"
#include "stock/stock.h"

// ---- the outline of a program ----------------------------------------------------------------

struct gol_pt_t {
    // One point of a program's path, with coordinates scaled to millimetres. cut is 1 when the
    // move that reached the point was G1, G2 or G3, and 0 for G0.
    double x, y, z;
    uint8_t cut;
};

struct gol_run_t {
    // A growing array of points. Once oom or too_long is set, gol_add adds nothing more, and the
    // caller reports which limit was hit.
    gol_pt_t *p;
    int n, cap;
    bool oom, too_long;
};

// A path longer than this is no outline a pocket follows; it would only cost time and memory.
static const int GOL_MOST = 2000000;

static void gol_add(gol_run_t *r, double x, double y, double z, bool cut)
{
    // Both flags latch, so later calls return at once.
    if (r->oom || r->too_long) return;
    if (r->n == GOL_MOST) {
        r->too_long = true;
        return;
    }
    if (r->n == r->cap) {
        // The capacity doubles, starting from 1024 points.
        int cap = r->cap ? r->cap * 2 : 1024;
        gol_pt_t *grown = (gol_pt_t *)realloc(r->p, (size_t)cap * sizeof *grown);
        // When realloc fails, the old block stays in r->p, and the caller still frees it.
        if (!grown) {
            r->oom = true;
            return;
        }
        r->p = grown, r->cap = cap;
    }
    r->p[r->n++] = {x, y, z, (uint8_t)cut};
}

// The machine as the program leaves it: position, which axes are known, modes.
struct gol_state_t {
    // pos is the last position in millimetres. An axis is known once an absolute value has been
    // read for it, and a G53 move makes it unknown again.
    double pos[3];
    bool known[3];
    // motion holds the modal G0, G1, G2 or G3.
    int motion;   // 0 .. 3
    // scale is 25.4 after G20 and 1 after G21, so every word read is multiplied into millimetres.
    double scale;
    bool incremental;
};

// One line without its comments, blanks and tabs, upper case, at most 599 characters.
static void gol_clean(const char *line, size_t len, char out[600])
{
    size_t o = 0;
    bool paren = false;
    // At most 599 characters are kept, leaving room for the terminating zero.
    for (size_t i = 0; i < len && o < 599; i++) {
        char c = line[i];
        if (paren) {
            // A '(' comment runs to its ')'. An unclosed one swallows the rest of the line.
            paren = c != ')';
            continue;
        }
        if (c == '(') paren = true;
        else if (c == ';') break;
        else if (c != ' ' && c != '\t' && c != '\r') out[o++] = (c >= 'a' && c <= 'z') ? (char)(c - 32) : c;
    }
    out[o] = 0;
}

// An arc's points from the state's position to (x, y, z) about (cx, cy).
static void gol_arc(gol_run_t *r, const double from[3], double x, double y, double z, double cx, double cy, bool cw)
{
    // The radius is taken from the start point. The end's distance from the centre is not checked,
    // because the last point snaps to the end.
    double radius = hypot(from[0] - cx, from[1] - cy);
    double a0 = cam_atan2(from[1] - cy, from[0] - cx), a1 = cam_atan2(y - cy, x - cx);
    double sweep = cw ? a0 - a1 : a1 - a0;
    while (sweep <= 1e-9) sweep += 2 * M_PI;
    // Points fall about 0.2 mm apart along the arc. For example, a quarter arc of radius 10 gives
    // ceil(15.7 / 0.2) = 79 steps; there are always at least 2.
    double want = ceil(radius * sweep / 0.2);
    int steps = want > GOL_MOST ? GOL_MOST : (int)fmax(2, want);
    for (int k = 1; k <= steps && !r->too_long && !r->oom; k++) {
        double t = (double)k / steps, a = a0 + (cw ? -sweep : sweep) * t;
        double s, c;
        cam_sincos(&s, &c, a);
        bool last = k == steps;
        // Z moves linearly with the angle, which makes a helix when it changes. The last point
        // takes the exact end.
        gol_add(r, last ? x : cx + radius * c, last ? y : cy + radius * s, from[2] + (z - from[2]) * t, true);
    }
}

// The centre of an R arc, on the side that the direction and R's sign give; false for none.
static bool gol_r_centre(const double from[3], double x, double y, double R, bool cw, double *cx, double *cy)
{
    double dx = x - from[0], dy = y - from[1], d = hypot(dx, dy);
    // There is no centre for a zero chord, or for a chord longer than the diameter.
    if (d < 1e-9 || d > 2 * fabs(R)) return false;
    double h = sqrt(fmax(R * R - d * d / 4, 0));
    // Example: from (0, 0) to (10, 0) with R = 13, counter-clockwise, gives h = 12 and a centre at
    // (5, 12), left of travel: the shorter arc. A negative R moves the centre to the other side.
    double side = (cw ? -1 : 1) * (R < 0 ? -1 : 1);
    *cx = (from[0] + x) / 2 - side * h * dy / d;
    *cy = (from[1] + y) / 2 + side * h * dx / d;
    return true;
}

static void gol_line(gol_state_t *s, gol_run_t *r, const char *text)
{
    // Each letter keeps the last value given for it on the line, and has marks which letters
    // appeared.
    double word[26];
    bool has[26] = {};
    bool g53 = false;
    for (const char *c = text; *c;) {
        char letter = *c++;
        const char *end = c;
        double v = cam_strtod(c, &end);
        // A letter with no number after it is skipped.
        if (!end || end == c || letter < 'A' || letter > 'Z') continue;
        c = end;
        if (letter == 'G') {
            // G numbers are taken times ten and rounded, so G0 to G3, G20, G21, G90, G91 and G53
            // are told apart from other codes. Any other G code is ignored.
            int g = (int)cam_round64(v * 10);
            if (g == 0 || g == 10 || g == 20 || g == 30) s->motion = g / 10;
            else if (g == 200) s->scale = 25.4;
            else if (g == 210) s->scale = 1;
            else if (g == 900) s->incremental = false;
            else if (g == 910) s->incremental = true;
            else if (g == 530) g53 = true;
            continue;
        }
        word[letter - 'A'] = v, has[letter - 'A'] = true;
    }
    const int axis[3] = {'X' - 'A', 'Y' - 'A', 'Z' - 'A'};
    bool moves = has[axis[0]] || has[axis[1]] || has[axis[2]];
    if (!moves) return;
    // A G53 move is in machine coordinates. The axes it names lose their known position, and no
    // point is recorded.
    if (g53) {
        for (int a = 0; a < 3; a++)
            if (has[axis[a]]) s->known[a] = false;
        return;
    }
    // all is taken before the move. So the move that completes the known axes is not recorded,
    // since its start was not known.
    bool all = s->known[0] && s->known[1] && s->known[2];
    double from[3] = {s->pos[0], s->pos[1], s->pos[2]}, to[3];
    for (int a = 0; a < 3; a++) {
        to[a] = s->pos[a];
        if (!has[axis[a]]) continue;
        double v = word[axis[a]] * s->scale;
        // An incremental move adds to the position but never makes an axis known.
        if (s->incremental) to[a] += v;
        else to[a] = v, s->known[a] = true;
    }
    for (int a = 0; a < 3; a++) s->pos[a] = to[a];
    if (!all) return;
    // G0 and G1 record only their end point, flagged as cut for G1.
    if (s->motion <= 1) {
        gol_add(r, to[0], to[1], to[2], s->motion == 1);
        return;
    }
    bool cw = s->motion == 2;
    double cx, cy;
    if (has['R' - 'A']) {
        // When R gives no centre, the arc is dropped, but the position has already moved to its
        // end.
        if (!gol_r_centre(from, to[0], to[1], word['R' - 'A'] * s->scale, cw, &cx, &cy)) return;
    } else {
        cx = from[0] + (has['I' - 'A'] ? word['I' - 'A'] * s->scale : 0);
        cy = from[1] + (has['J' - 'A'] ? word['J' - 'A'] * s->scale : 0);
    }
    gol_arc(r, from, to[0], to[1], to[2], cx, cy, cw);
}

// The longest piece of the run [a, b) that comes back within 0.05 of where it began: *from, *to.
// Each point looks for its partner among the points of its own and the neighbouring 0.05 mm cells
// only, the latest first, so that long runs take time in proportion to their length.
static double gol_closing(const gol_pt_t *p, int a, int b, int *from, int *to)
{
    const double cell = 0.05;
    // along[k] is the XY path length from point a to point a + k.
    std::vector<double> along((size_t)(b - a), 0);
    for (int i = a + 1; i < b; i++) along[(size_t)(i - a)] = along[(size_t)(i - a - 1)] + hypot(p[i].x - p[i - 1].x, p[i].y - p[i - 1].y);
    // A key collision only merges cells. The candidates are still checked by distance, and each
    // list stays in increasing index order.
    auto key = [](int64_t cx, int64_t cy) { return (uint64_t)cx * 0x9E3779B97F4A7C15ull ^ (uint64_t)cy; };
    // Far-out points are skipped, so floor of their cell coordinate still fits in an int64.
    auto in_range = [](const gol_pt_t &q) { return fabs(q.x) < 1e9 && fabs(q.y) < 1e9; };
    std::unordered_map<uint64_t, std::vector<int>> cells;
    for (int k = a; k < b; k++)
        if (in_range(p[k])) cells[key((int64_t)floor(p[k].x / cell), (int64_t)floor(p[k].y / cell))].push_back(k);
    double best = 0;
    for (int i = a; i < b; i++) {
        if (!in_range(p[i])) continue;
        int64_t cx = (int64_t)floor(p[i].x / cell), cy = (int64_t)floor(p[i].y / cell);
        for (int dx = -1; dx <= 1; dx++)
            for (int dy = -1; dy <= 1; dy++) {
                auto it = cells.find(key(cx + dx, cy + dy));
                if (it == cells.end()) continue;
                const std::vector<int> &near = it->second;
                // The latest point comes first, and length only shrinks from there. So once length
                // is no more than best, nothing earlier in this cell can win.
                for (size_t m = near.size(); m-- > 0;) {
                    int j = near[m];
                    double length = along[(size_t)(j - a)] - along[(size_t)(i - a)];
                    // A partner must be at least three points on from i, so a short back-and-forth
                    // does not count as a closing.
                    if (j <= i + 2 || length <= best) break;
                    if (hypot(p[j].x - p[i].x, p[j].y - p[i].y) <= 0.05) {
                        best = length, *from = i, *to = j;
                        break;
                    }
                }
            }
    }
    // Returns 0 when nothing closes; *from and *to are then left as they were.
    return best;
}

// Reads G-code text line by line into a path. Returns malloc'd x, y pairs of the longest closed
// piece at the lowest level, with *count and *z set. On failure it returns nullptr with err set,
// leaving *count at 0 and *z NaN. The caller frees the result.
double *gen_outline_of_program(const char *program, int *count, double *z, char *err, size_t err_size)
{
    *count = 0;
    *z = NAN;
    // The machine starts at the origin with no axis known, in G0, millimetres and absolute mode.
    gol_state_t s = {{0, 0, 0}, {false, false, false}, 0, 1, false};
    gol_run_t r = {};
    for (const char *at = program ? program : ""; *at;) {
        const char *end = strchr(at, '\n');
        size_t len = end ? (size_t)(end - at) : strlen(at);
        char line[600];
        gol_clean(at, len, line);
        gol_line(&s, &r, line);
        // Steps past the newline; the last line may lack one.
        at += len + (end ? 1 : 0);
    }
    if (r.oom || r.too_long) {
        free(r.p);
        if (r.oom) snprintf(err, err_size, "out of memory reading the program's path");
        else snprintf(err, err_size, "the program's path has more than %d points - too long to take an outline from", GOL_MOST);
        return nullptr;
    }
    double level = INFINITY;
    // The level is the lowest Z among cut moves whose two ends share Z within 0.001: a level cut,
    // not a plunge or a helix.
    for (int i = 1; i < r.n; i++)
        if (r.p[i].cut && fabs(r.p[i].z - r.p[i - 1].z) <= 0.001 && r.p[i].z < level) level = r.p[i].z;
    if (!std::isfinite(level)) {
        free(r.p);
        snprintf(err, err_size, "the program cuts no level path (G1, G2, G3 in X and Y) to take an outline from");
        return nullptr;
    }
    int from = -1, to = -1;
    double best = 0;
    // Each run of consecutive points at the level is searched on its own, and the longest closing
    // over all runs wins.
    for (int i = 0; i < r.n;) {
        auto at_level = [&](int k) { return r.p[k].cut && fabs(r.p[k].z - level) <= 0.001; };
        if (!at_level(i)) {
            i++;
            continue;
        }
        int j = i;
        while (j < r.n && at_level(j)) j++;
        int f = -1, t = -1;
        double length = gol_closing(r.p, i, j, &f, &t);
        if (length > best) best = length, from = f, to = t;
        i = j;
    }
    double *xy = from >= 0 ? (double *)malloc((size_t)(to - from) * 2 * sizeof *xy) : nullptr;
    if (!xy) {
        free(r.p);
        if (from >= 0) snprintf(err, err_size, "out of memory reading the program's path");
        else
            snprintf(err, err_size,
                     "the program's cut at its deepest level (Z%s) draws no closed outline (a path that comes back to "
                     "where it began)",
                     gen_f(level, 3).s);
        return nullptr;
    }
    // Copies the points from from up to, but not including, to. Point to lies within 0.05 of the
    // start and would repeat it.
    for (int k = from; k < to; k++) xy[2 * (k - from)] = r.p[k].x, xy[2 * (k - from) + 1] = r.p[k].y;
    *count = to - from;
    *z = level;
    free(r.p);
    return xy;
}

// A feature's "from_program" (with its "version"): the stored program's outline as a polygon.
int gen_outline_shape(gen_op_t *o, cam_shape_t *shape, int *points)
{
    // The shape is initialised before any check, so the caller can free it on every path.
    cam_shape_init(shape);
    const char *name = json_str(json_get(o->feature, "from_program"), "");
    if (!*name) {
        snprintf(o->err, o->err_size, "%s: from_program is a stored program's name, e.g. \"heart.nc\"", o->op);
        return 0;
    }
    // A missing version is passed on to progstore_load as 0.
    int version = (int)json_num(json_get(o->feature, "version"), 0);
    char why[400] = "";
    char *text = progstore_load(name, version, why, sizeof why);
    if (!text) {
        snprintf(o->err, o->err_size, "%s: from_program %.200s", o->op, why);
        return 0;
    }
    int n = 0;
    double z;
    double *xy = gen_outline_of_program(text, &n, &z, why, sizeof why);
    free(text);
    if (!xy) {
        snprintf(o->err, o->err_size, "%s: from_program %.200s: %s", o->op, name, why);
        return 0;
    }
    cam_path_t *path = cam_paths_add(&shape->paths);
    bool ok = path != nullptr;
    // The outline becomes a single closed polygon, and fill is 0.
    if (path) path->closed = 1;
    for (int k = 0; ok && k < n; k++) ok = cam_path_add(path, xy[2 * k], xy[2 * k + 1], 0);
    free(xy);
    if (!ok) {
        // On out of memory, the partly built shape is freed before returning.
        cam_shape_free(shape);
        snprintf(o->err, o->err_size, "%s: out of memory", o->op);
        return 0;
    }
    shape->fill = 0;
    *points = n;
    return 1;
}

// ---- the fit way -----------------------------------------------------------------------------

static char gfw_kind(const char *op)
{
    // Maps an op name to the letter used by the fit checks; any other op, drill among them, gives
    // 0.
    if (!strcmp(op, "bore")) return 'b';
    if (!strcmp(op, "pocket")) return 'p';
    if (!strcmp(op, "slot")) return 's';
    if (!strcmp(op, "contour")) return 'c';
    if (!strcmp(op, "ream")) return 'r';
    return 0;
}

static int gfw_done(gen_fit_t *fit, int code)
{
    // Code 0 alone means ok, and ok is also the return value.
    fit->code = code;
    fit->ok = code == 0;
    return fit->ok;
}

static int gfw_ream(const gen_params_t *p, const stock_tool_t &t, const char *text, gen_fit_t *fit)
{
    // The ream checks, in order: the tool is a reamer (code 9), its diameter matches the size
    // within 0.0005 (code 10), and its class matches (code 11).
    if (!t.reamer) {
        snprintf(fit->text, sizeof fit->text, "%s: a ream wants a reamer - %s is not one (a reamer %s %s after a %s mm drilling)",
                 text, t.spec, gen_g(fit->ream_d).s, fit->ream_class, gen_g(fit->drill_d).s);
        return gfw_done(fit, 9);
    }
    if (fabs(t.diameter - fit->size) > 0.0005) {
        snprintf(fit->text, sizeof fit->text, "%s: a %s mm reamer makes %s mm holes - a reamer of its size", text,
                 gen_g(t.diameter).s, gen_g(t.diameter).s);
        return gfw_done(fit, 10);
    }
    // The class is compared only when the fit named one.
    if (fit->ream_class[0] && strcmp(t.fit, fit->ream_class) != 0) {
        snprintf(fit->text, sizeof fit->text, "%s: an %s reamer makes %s holes - a reamer of its class", text, t.fit,
                 t.fit);
        return gfw_done(fit, 11);
    }
    // Example: vc 100 wants 25 m/min. With a 10 mm reamer that is about 796 rpm. If rpm_min is
    // 1000, the speed becomes 31.4 m/min, under 1.5 × 25, so the reamer is not marked fast.
    if (const gen_mat_t *row = mat_of(p->material)) {
        double want = row->vc / 4;
        double rpm = fmin(fmax(p->rpm_min, 1000 * want / (M_PI * t.diameter)), p->rpm_max);
        fit->ream_speed = M_PI * t.diameter * rpm / 1000;
        fit->ream_speed_want = want;
        // Running too fast is only mentioned in the text; it never refuses the ream. Without a
        // material row, the speeds stay NaN.
        fit->ream_fast = fit->ream_speed > 1.5 * want;
    }
    snprintf(fit->text, sizeof fit->text, "%s: reamed with T%d after a %s mm drilling (in the job before it)%s", text,
             fit->tool_no, gen_g(fit->drill_d).s,
             fit->ream_fast ? "; the spindle's lowest speed runs the reamer faster than it wants - said, not refused" : "");
    return gfw_done(fit, 0);
}

// Decides how a feature's fit is made, and fills fit with a code, ok and a text. Code 0 means the
// tool can make it.
int gen_fit_way(json_node *f, const gen_params_t *p, gen_fit_t *fit)
{
    *fit = gen_fit_t{};
    // Sizes and speeds stay NaN until a fit supplies them.
    fit->size = fit->size2 = fit->ream_d = fit->drill_d = NAN;
    fit->ream_speed = fit->ream_speed_want = NAN;
    const char *op = json_str(json_get(f, "op"), nullptr);
    if (!op) op = gen_op_of(f);
    fit->kind = gfw_kind(op);
    fits_t fits[2];
    char axes[2] = {0, 0}, msg[400] = "";
    int n = fits_sizes(f, fits, axes, msg, sizeof msg);
    // A drill with any fit, or even a fit or tol key, is refused with code 4.
    if (!strcmp(op, "drill") && (n != 0 || json_get(f, "fit") || json_get(f, "tol"))) {
        snprintf(fit->text, sizeof fit->text,
                 "a drilled hole takes no fit (ISO 286): bore it with an end mill, or ream it after a drilling");
        return gfw_done(fit, 4);
    }
    if (n == 0) {
        snprintf(fit->text, sizeof fit->text, "no fit on it");
        return gfw_done(fit, 1);
    }
    if (n < 0) {
        snprintf(fit->text, sizeof fit->text, "%s", msg);
        // Code 3 goes to messages containing that phrase, code 2 to every other fit error.
        return gfw_done(fit, strstr(msg, "class here on a") ? 3 : 2);
    }
    bool ream = fit->kind == 'r';
    double size[2];
    // A cut aims at the middle of the tolerance zone: nominal 10 with lower 0 and upper 0.015
    // gives 10.0075. A reamer uses the nominal.
    for (int k = 0; k < n; k++) size[k] = ream ? fits[k].nominal : fits[k].nominal + (fits[k].lower + fits[k].upper) / 2;
    fit->size = size[0];
    if (n == 2) fit->size2 = size[1];
    const fits_t &a = fits[0];
    if (a.hole && a.class_text[0]) {
        fit->ream_d = a.nominal;
        insp_copy(fit->ream_class, sizeof fit->ream_class, a.class_text);
        // The pilot drill is 0.2 under the nominal up to 6 mm and 0.3 under above that: for
        // example, 8 gives 7.7.
        fit->drill_d = a.nominal - (a.nominal <= 6 ? 0.2 : 0.3);
    }
    char text[64];
    if (axes[0] == 'd') fits_text(&a, text, sizeof text);
    else fits_text_size(&a, text, sizeof text);
    char spec[80], why[400];
    int number = 0;
    json_node *tool = json_get(f, "tool");
    if (tool) {
        // A tool named on the feature is resolved through feature_tool. Otherwise the job's tool
        // is used, with number 0.
        if (!feature_tool(p, tool, 0, &number, spec, sizeof spec, why, sizeof why)) {
            snprintf(fit->text, sizeof fit->text, "%s", why);
            return gfw_done(fit, 5);
        }
    } else {
        snprintf(spec, sizeof spec, "%s", p->tool);
    }
    fit->tool_no = number;
    stock_tool_t t;
    if (!stock_parse_tool(spec, &t, why, sizeof why)) {
        snprintf(fit->text, sizeof fit->text, "tool %.60s: %.300s", spec, why);
        return gfw_done(fit, 5);
    }
    if (ream) return gfw_ream(p, t, text, fit);
    // The smaller size counts; the tool must stand clear of the size it cuts (a slot's tool may fill it).
    // The bounds are told even for a tool that is no end mill.
    double cut = n == 2 ? fmin(size[0], size[1]) : size[0];
    bool outside = fit->kind == 'c' && !a.hole;
    // Example: a bore of 10.0075 allows an end mill of at most 9.9075 and at least 5.00375.
    fit->max_tool = outside ? INFINITY : fit->kind == 's' ? cut : cut - 0.1;
    fit->min_tool = fit->kind == 'b' ? cut / 2 : 0;
    if (!(t.kind == TOOL_FLAT || t.kind == TOOL_BULL || t.kind == TOOL_BALL)) {
        snprintf(fit->text, sizeof fit->text, "%s: %s wants an end mill (flat, bull or ball) - %s is not one", text, op,
                 t.spec);
        return gfw_done(fit, 6);
    }
    // An outside contour has no upper bound on the tool.
    if (!outside && t.diameter > fit->max_tool + 1e-9) {
        snprintf(fit->text, sizeof fit->text,
                 "%s: cut to %s, the middle of its zone - the %s mm end mill is too big (%s mm at most)%s", text,
                 gen_f(cut, 4).s, gen_g(t.diameter).s, gen_f(fit->max_tool, 2).s,
                 fit->kind == 'b' && fit->ream_class[0] ? "; or ream it" : "");
        return gfw_done(fit, 7);
    }
    if (fit->kind == 'b' && t.diameter < fit->min_tool - 1e-9) {
        snprintf(fit->text, sizeof fit->text,
                 "%s: a %s mm end mill's helix leaves a core in a %s mm hole (%s mm at least) - a bigger one, or pocket "
                 "it",
                 text, gen_g(t.diameter).s, gen_f(cut, 4).s, gen_f(fit->min_tool, 2).s);
        return gfw_done(fit, 8);
    }
    snprintf(fit->text, sizeof fit->text, "%s: cut to %s, the middle of its zone, with T%d (%s)", text,
             gen_f(cut, 4).s, number, t.spec);
    return gfw_done(fit, 0);
}

// ---- kept job versions and the shapes of a job -----------------------------------------------

void meta_of(json_node *v, cam_job_meta_t *meta)
{
    *meta = cam_job_meta_t{};
    // Any missing field becomes 0 or an empty string.
    meta->version = (int32_t)json_num(json_get(v, "version"), 0);
    insp_copy(meta->time, sizeof meta->time, json_str(json_get(v, "time"), ""));
    insp_copy(meta->author, sizeof meta->author, json_str(json_get(v, "author"), ""));
    insp_copy(meta->note, sizeof meta->note, json_str(json_get(v, "note"), ""));
    meta->program = (int32_t)json_num(json_get(v, "program"), 0);
}

void shapes_of(json_node *features, int setup, int *count, jb_buf *out)
{
    // Features that are not an array give no entries.
    for (size_t i = 0; features && features->kind == JSON_ARRAY && i < features->count; i++) {
        const char *ref = json_str(json_get(features->items[i], "geometry"), "");
        // Features without geometry are skipped, but the feature number still counts their place
        // in the array.
        if (!*ref) continue;
        char name[200];
        int want = 0;
        cam_store_ref(ref, name, sizeof name, &want);
        int last = cam_store_last(name);
        // Mesh is checked only when the store holds a version: the requested one, or the last when
        // none was requested.
        bool mesh = last > 0 && cam_store_is_mesh(name, want > 0 ? want : last);
        // *count is shared between calls, so the objects from several setups join into one
        // comma-separated list.
        jb_puts(out, (*count)++ ? ",{" : "{");
        // The setup key is written only for a positive setup.
        if (setup > 0) jb_putf(out, "\"setup\":%d,", setup);
        jb_putf(out, "\"feature\":%d,\"geometry\":", (int)i + 1);
        jb_str(out, ref);
        jb_puts(out, ",\"name\":");
        jb_str(out, name);
        jb_putf(out, ",\"version\":%d,\"last\":%d,\"mesh\":%s}", want, last, mesh ? "true" : "false");
    }
}
