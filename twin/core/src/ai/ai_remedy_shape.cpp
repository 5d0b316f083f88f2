// The remedies that change the shape of the machining rather than a cutting value: a narrower
// cut for a chattering pocket, semi-finishing passes over the areas where a 3D finish chattered,
// and a finer 3D roughing before such a finish; with the tool diameter of a feature, the
// semi-finishing pass of a program line and the merging of XY boxes they use.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ai/ai_helpers.h"
#include "ai/ai_remedy.h"
#include "foundation/plat.h"
#include "stock/stock.h"

namespace {

// SEMI_CELLS_MAX caps the cells of the grid in rs_boxes, SEMI_GROUPS the point groups it labels,
// SEMI_BOXES the room in a plan's box array (64 groups plus any areas an earlier plan kept), and
// SEMI_PASSES the semi-finishing passes one plan may write.
enum { SEMI_CELLS_MAX = 4000000, SEMI_GROUPS = 64, SEMI_BOXES = 68, SEMI_PASSES = 32 };

double rs_num(const json_node *row, const char *key)
{
    // Any non-finite value reads as 0, so a NaN or infinite member never reaches the measures or
    // the line checks.
    double v = json_num(json_get((json_node *)row, key), 0);
    return std::isfinite(v) ? v : 0;
}

// Reasons go per feature when the job changes tools, and always for the semi and allowance
// entries; otherwise into the job's one set. With no set, or a feature index past REMEDY_FEATS,
// the caller gets a scratch entry, so why_set can always be called and the write simply goes
// nowhere that is read.
why_t *rs_reason(remedy_state_t *r, const gen_info_t *info, int f, int entry)
{
    static why_t scratch;
    if (info->tool_changes > 0 || entry == WHY_SEMI || entry == WHY_ALLOWANCE)
        return r->feature_reasons && f >= 0 && f < REMEDY_FEATS ? &r->feature_reasons[f].e[entry] : &scratch;
    return r->reasons ? &r->reasons->e[entry] : &scratch;
}

// The debug file FERROWVALE_DEBUG_SEMI names, if any, gets one more line.
void rs_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void rs_debug(const char *fmt, ...)
{
    // Each call opens, appends and closes, so lines from separate calls are never held back in a
    // buffer; an unset or empty variable turns the debug output off.
    const char *path = getenv("FERROWVALE_DEBUG_SEMI");
    if (!path || !*path) return;
    FILE *f = fopen(path, "a");
    if (!f) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
    fclose(f);
}

bool rs_box_meets(const double *a, const double *b)
{
    // Boxes are [xmin, ymin, xmax, ymax]. The tests use <= and >=, so boxes that only touch along
    // an edge or at a corner also meet: [0,0,1,1] and [1,0,2,1] meet.
    return a[0] <= b[2] && a[2] >= b[0] && b[3] >= a[1] && a[3] >= b[1];
}

void rs_box_union(double *a, const double *b)
{
    // Grows a to cover b; b is left as it was.
    a[0] = fmin(a[0], b[0]), a[1] = fmin(a[1], b[1]), a[2] = fmax(a[2], b[2]), a[3] = fmax(a[3], b[3]);
}

double rs_box_area(const double *a)
{
    return (a[2] - a[0]) * (a[3] - a[1]);
}

// Shifts the boxes after j down by one; the caller passes the count before removal and the last
// slot keeps stale values.
void rs_box_remove(double (*boxes)[4], int count, int j)
{
    memmove(boxes[j], boxes[j + 1], (size_t)(count - j - 1) * sizeof boxes[0]);
}

// Reads a box of four finite numbers.
bool rs_box_read(const json_node *a, double *out)
{
    // Members past the fourth are ignored; any missing or non-finite one rejects the box.
    if (!a || a->kind != JSON_ARRAY || a->count < 4) return false;
    for (int k = 0; k < 4; k++) {
        const json_node *v = json_at((json_node *)a, (size_t)k);
        if (!v || v->kind != JSON_NUMBER || !std::isfinite(v->number)) return false;
        out[k] = v->number;
    }
    return true;
}

// The start and end points of the marked lines, walking the program's modal X and Y.
void rs_points(const char *program, int32_t lines, const std::vector<uint8_t> &marked, std::vector<double> &pts,
                 size_t max_points)
{
    // X and Y start as NaN, so no point is taken until both axes have been set by earlier lines.
    double x = NAN, y = NAN;
    const char *p = program;
    for (int32_t n = 1; *p && n <= lines; n++) {
        const char *end = strchr(p, '\n');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        // marked is indexed by the 1-based line number; lines past its size count as unmarked.
        bool mark = (size_t)n < marked.size() && marked[(size_t)n];
        if (mark && std::isfinite(x) && std::isfinite(y) && pts.size() / 2 < max_points) pts.push_back(x), pts.push_back(y);
        bool comment = false;
        for (size_t i = 0; i < len; i++) {
            char ch = p[i];
            // Words inside parentheses are skipped, so an X or Y in a comment does not move the
            // position.
            if (ch == '(') comment = true;
            else if (ch == ')') comment = false;
            else if (!comment && (ch == 'X' || ch == 'x' || ch == 'Y' || ch == 'y')) {
                char *e;
                double v = strtod(p + i + 1, &e);
                // A letter not followed by a number leaves the axis as it was.
                if (e != p + i + 1) (ch == 'X' || ch == 'x' ? x : y) = v;
            }
        }
        if (mark && std::isfinite(x) && std::isfinite(y) && pts.size() / 2 < max_points) pts.push_back(x), pts.push_back(y);
        if (!end) break;
        p = end + 1;
    }
}

// Boxes around the groups of points that lie in neighbouring cells, grown by d and merged.
int rs_boxes(const std::vector<double> &pts, double d, double (*boxes)[4])
{
    size_t n = pts.size() / 2;
    // No points, no boxes.
    if (!n) return 0;
    double bb[4] = {INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (size_t i = 0; i < n; i++) {
        double p[4] = {pts[2 * i], pts[2 * i + 1], pts[2 * i], pts[2 * i + 1]};
        rs_box_union(bb, p);
    }
    // Cells are 2d wide, at least 1 mm, and doubled until the grid has at most SEMI_CELLS_MAX
    // cells. For a 100 by 100 mm spread with d = 3: cell 6, (16+1)*(16+1) = 289 cells.
    double cell = fmax(2 * d, 1), w = bb[2] - bb[0], h = bb[3] - bb[1];
    auto cells = [&](double c) { return (floor(w / c) + 1) * (floor(h / c) + 1); };
    bool span = std::isfinite(w) && std::isfinite(h) && std::isfinite(cell);
    while (span && cells(cell) > (double)SEMI_CELLS_MAX) cell *= 2;
    int64_t nx = span ? (int64_t)floor(w / cell) + 1 : 0, ny = span ? (int64_t)floor(h / cell) + 1 : 0;
    // When the spread is not finite or the grid cannot be allocated, the result is one box around
    // all the points, grown by d.
    int32_t *grid = span ? (int32_t *)calloc((size_t)(nx * ny), sizeof(int32_t)) : nullptr;
    if (!grid) {
        boxes[0][0] = bb[0] - d, boxes[0][1] = bb[1] - d, boxes[0][2] = bb[2] + d, boxes[0][3] = bb[3] + d;
        return 1;
    }
    std::vector<int64_t> at(n);
    for (size_t i = 0; i < n; i++) {
        int64_t cx = (int64_t)floor((pts[2 * i] - bb[0]) / cell), cy = (int64_t)floor((pts[2 * i + 1] - bb[1]) / cell);
        // The clamp keeps points on the far edge (x = bb[2]) inside the last column or row.
        at[i] = std::min(cy, ny - 1) * nx + std::min(cx, nx - 1);
        grid[at[i]] = -1;
    }
    // Groups by 8-neighbourhood; cells hold -1 (points, no group yet) or the group from 1.
    int groups = 0;
    std::vector<int64_t> stack;
    for (size_t i = 0; i < n; i++) {
        if (grid[at[i]] != -1) continue;
        // Groups past SEMI_GROUPS all share the last label, so boxes needs room for SEMI_GROUPS
        // entries.
        int g = groups < SEMI_GROUPS ? ++groups : SEMI_GROUPS;
        grid[at[i]] = g;
        stack.assign(1, at[i]);
        while (!stack.empty()) {
            int64_t c = stack.back();
            stack.pop_back();
            int64_t cx = c % nx, cy = c / nx;
            for (int64_t dy = -1; dy <= 1; dy++)
                for (int64_t dx = -1; dx <= 1; dx++) {
                    int64_t x = cx + dx, y = cy + dy;
                    if (x < 0 || y < 0 || x >= nx || y >= ny) continue;
                    // The fill steps only into cells that hold points. Points therefore share a
                    // group only through a chain of occupied cells that touch, diagonals included.
                    if (grid[y * nx + x] == -1) grid[y * nx + x] = g, stack.push_back(y * nx + x);
                }
        }
    }
    for (int g = 0; g < groups; g++) boxes[g][0] = boxes[g][1] = INFINITY, boxes[g][2] = boxes[g][3] = -INFINITY;
    for (size_t i = 0; i < n; i++) {
        double p[4] = {pts[2 * i], pts[2 * i + 1], pts[2 * i], pts[2 * i + 1]};
        // Labels start at 1, so label g fills boxes[g - 1].
        rs_box_union(boxes[grid[at[i]] - 1], p);
    }
    free(grid);
    for (int g = 0; g < groups; g++) boxes[g][0] -= d, boxes[g][1] -= d, boxes[g][2] += d, boxes[g][3] += d;
    // Merging leaves at most four boxes.
    return boxes_merge(boxes, groups);
}

}   // namespace

double feature_tool_d(const gen_params_t *p, const gen_info_t *info, int f)
{
    // A feature whose tool number matches an entry among the first 16 tools takes that entry's
    // spec, the last match winning; otherwise the job's single tool is used.
    const char *spec = p->tool;
    int32_t no = f >= 0 && f < info->feat_count && f < REMEDY_FEATS ? info->feats[f].tool_no : 0;
    if (no > 0)
        for (int k = 0; k < p->tool_count && k < 16; k++)
            if (p->tools[k].number == no) spec = p->tools[k].spec;
    stock_tool_t t{};
    char msg[200];
    // When the spec cannot be parsed or gives no positive diameter, the diameter is 3.
    return stock_parse_tool(spec, &t, msg, sizeof msg) && t.diameter > 0 ? t.diameter : 3;
}

int semi_pass_of(const char *program, int32_t line)
{
    // A null or empty program, or a line before the first, is in no pass.
    if (!program || !*program || line < 1) return 0;
    int pass = 0;
    const char *p = program;
    for (int32_t n = 1; *p && n <= line; n++) {
        const char *end = strchr(p, '\n');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        // Only lines that start with '(' are looked at. Each one sets the pass afresh, so a later
        // comment without "semi-finish N" puts the lines after it back in no pass. "(semi-finish 2
        // of 3)" gives pass 2.
        if (*p == '(') {
            char head[1000];
            // Only the first 999 characters of a comment line are searched.
            size_t k = len < sizeof head - 1 ? len : sizeof head - 1;
            memcpy(head, p, k);
            head[k] = 0;
            const char *s = strstr(head, "semi-finish ");
            // The 12 skips the text "semi-finish " itself; numbers outside 1..999999 count as no
            // pass.
            long number = s ? strtol(s + 12, nullptr, 10) : 0;
            pass = number > 0 && number < 1000000 ? (int)number : 0;
        }
        if (!end) break;
        p = end + 1;
    }
    return pass > 0 ? pass : 0;
}

int boxes_merge(double (*boxes)[4], int count)
{
    for (bool again = true; again;) {
        again = false;
        // Merging restarts after every union, because the grown box may now meet boxes already
        // passed over. The loop ends only when no two boxes meet.
        for (int i = 0; i < count && !again; i++)
            for (int j = i + 1; j < count && !again; j++)
                if (rs_box_meets(boxes[i], boxes[j])) {
                    rs_box_union(boxes[i], boxes[j]);
                    rs_box_remove(boxes, count--, j);
                    again = true;
                }
    }
    // Past four boxes, the pair whose union adds the least area beyond their own two is merged,
    // until four remain.
    while (count > 4) {
        int bi = 0, bj = 1;
        double best = INFINITY;
        for (int i = 0; i < count; i++)
            for (int j = i + 1; j < count; j++) {
                double u[4] = {boxes[i][0], boxes[i][1], boxes[i][2], boxes[i][3]};
                rs_box_union(u, boxes[j]);
                double extra = rs_box_area(u) - rs_box_area(boxes[i]) - rs_box_area(boxes[j]);
                if (extra < best) best = extra, bi = i, bj = j;
            }
        rs_box_union(boxes[bi], boxes[bj]);
        rs_box_remove(boxes, count--, bj);
    }
    return count;
}

int remedy_narrower(remedy_state_t *r, gen_params_t *p, const gen_info_t *info, int32_t line, bool cheaper,
                    json_node **out, double margin, double ae_row, double factor)
{
    // factor and margin must be above 0; a NaN fails these tests as well.
    if (!info->map || line < 1 || line > info->lines || !(factor > 0) || !(margin > 0)) return 0;
    // map holds one tag per program line, indexed from 0. Its feature number starts at 1, and 0
    // stands for no feature.
    const cam_line_tag_t &t = info->map[line - 1];
    int f = (int)t.feature - 1;
    // Only lines whose tag has cut 0 are taken.
    if (t.cut != 0 || f < 0 || f >= REMEDY_FEATS || f >= info->feat_count) return 0;
    const gen_feat_t &g = info->feats[f];
    if (strcmp(g.op, "pocket")) return 0;
    bool adaptive = !strcmp(g.strategy, "adaptive");
    double d = feature_tool_d(p, info, f), W = g.ae;
    if (!(ae_row > 0.001) || !(W > 0)) return 0;
    if (ae_row > 1.2 * W && ae_row >= 0.95 * d) return 0;   // a full slot there: narrower helps nothing
    if (!adaptive) {
        // A width that the feature's own cutting gives, or in a single-tool job the request's
        // cutting gives, is left alone. For an adaptive pocket, a width set as the request
        // feature's own member is left alone instead.
        if (cutting_gives(feature_cutting(r, f), "ae")) return 0;
        if (info->tool_changes == 0 && cutting_gives(r->cutting, "ae")) return 0;
    } else if (json_get(json_at(r->features, (size_t)f), "ae")) {
        return 0;
    }
    // The first width is kept, so repeated steps stop at a quarter of it. With a first width of 4,
    // factor 0.7 and W 4, n = max(1, 2.8) = 2.8; when W has come down to 1.2, n = max(1, 0.84) =
    // 1.
    if (!(r->feature_first_ae[f] > 0)) r->feature_first_ae[f] = W;
    double n = fmax(0.25 * r->feature_first_ae[f], factor * W);
    // Nothing is written unless the new width is at least 1e-6 below the current one.
    if (!(n < W - 1e-6)) return 0;
    json_node *nj;
    // An adaptive pocket's width is written as the feature's own member; other pockets get it in
    // the feature's cutting.
    if (adaptive) {
        char text[40];
        snprintf(text, sizeof text, "%.6g", n);
        nj = features_with_raw(remedy_base(r), f, "ae", text);
    } else {
        nj = features_with(remedy_base(r), f, "ae", n);
    }
    if (!nj) return 0;
    *out = nj;
    why_set(rs_reason(r, info, f, WHY_AE), "chatter", "\"line\":%d,\"margin\":%.2f,\"from\":%.3f", line, margin, W);
    remedy_note(r, "feature %d: %s %.2f -> %.2f mm (line %d: chatter margin %.2f, %s)", f + 1,
                adaptive ? "the walk's width" : "stepover", W, n, line, margin,
                cheaper ? "a narrower cut costs less time than the layer a shallower step would add"
                        : "the depth of cut at its least");
    return 1;
}

int remedy_rough3d(remedy_state_t *r, const gen_info_t *info, int f, int32_t line, int way, json_node **out,
                   double margin, double ap_row)
{
    // rb is the feature that roughs before f, or negative when there is none. A margin of 1 or
    // less needs no remedy.
    int rb = rough_before(r, info, f);
    if (rb < 0 || !(ap_row > 0) || !(margin > 1)) return 0;
    const gen_feat_t &g = info->feats[rb];
    const json_node *rj = json_at(r->features, (size_t)rb);
    double A = g.leave_wall, D = ap_row, m = margin;
    bool finite = std::isfinite(A);
    // The first way lowers the roughing's allowance, if the request does not set it and it is
    // above 0.1 (a non-finite one counts as 0.3). It removes the finish's depth beyond 0.8 of the
    // stable depth D/m. With A 0.5, D 0.5 and m 2: 0.5 - (0.5 - 0.2) = 0.2, never below 0.1.
    if (!json_get((json_node *)rj, "allowance") && (!finite || A > 0.100001)) {
        if (!finite) A = 0.3;
        double n = fmax(A - (D - 0.8 * D / m), 0.1);
        char text[40];
        snprintf(text, sizeof text, "%.6g", n);
        json_node *nj = features_with_raw(remedy_base(r), rb, "allowance", text);
        if (!nj) return 0;
        *out = nj;
        remedy_note(r, "feature %d: allowance %.2f -> %.2f mm (line %d: feature %d's finish cuts %.2f mm deep there, chatter margin %.2f)",
                    rb + 1, A, n, line, f + 1, D, m);
        why_set(rs_reason(r, info, rb, WHY_ALLOWANCE), "chatter", "\"line\":%d,\"margin\":%.2f,\"finish\":%d", line, m,
                f + 1);
        return 1;
    }
    // Finer layers are tried only for way 1, and only when the allowance could not be lowered.
    if (way != 1) return 0;
    if (!(r->feature_first_ap[rb] > 0)) r->feature_first_ap[rb] = g.ap;
    if (json_get((json_node *)rj, "stepdown")) return 0;
    // Each step halves the layer depth, down to a sixth of the first. With a first depth of 3:
    // 1.5, then 0.75, then 0.5.
    double n = fmax(r->feature_first_ap[rb] / 6, 0.5 * g.ap);
    if (!(n < g.ap - 1e-6)) return 0;
    char text[40];
    snprintf(text, sizeof text, "%.6g", n);
    json_node *nj = features_with_raw(remedy_base(r), rb, "stepdown", text);
    if (!nj) return 0;
    *out = nj;
    remedy_note(r, "feature %d: layers %.2f -> %.2f mm deep (line %d: feature %d's finish cuts %.2f mm deep there, chatter margin %.2f)",
                rb + 1, g.ap, n, line, f + 1, D, m);
    // The reason goes straight into the feature's set, and only when that set exists.
    if (r->feature_reasons && rb < REMEDY_FEATS)
        why_set(&r->feature_reasons[rb].e[WHY_AP], "chatter", "\"line\":%d,\"margin\":%.2f,\"finish\":%d", line, m, f + 1);
    return 1;
}

// ---- semi-finishing ------------------------------------------------------------------------------

namespace {

// boxes and nbox are the areas to semi-finish; points is how many path points made them; material
// is the depth to remove down to the finish allowance; t is the step between passes; n is the
// number of passes; before is how many passes an earlier plan had; s is the scallop; share and
// worth feed the acceptance test.
struct rs_plan {
    double boxes[SEMI_BOXES][4];
    int nbox;
    size_t points;
    double material, t, share, worth, s;
    int n, before;
};

// The share of the feature's own area that the boxes cover, at most 1.
double rs_share(const json_node *feature, const rs_plan &sp)
{
    double a[4];
    // A feature with no readable positive area counts as fully covered. With no boxes nothing is
    // covered, and the cap at 1 keeps overlapping boxes from counting twice.
    if (!rs_box_read(json_get((json_node *)feature, "area"), a) || !(rs_box_area(a) > 0) || a[2] <= a[0]) return 1;
    if (!sp.nbox) return 0;
    double covered = 0;
    for (int i = 0; i < sp.nbox; i++) {
        double w = fmin(a[2], sp.boxes[i][2]) - fmax(a[0], sp.boxes[i][0]);
        double h = fmin(a[3], sp.boxes[i][3]) - fmax(a[1], sp.boxes[i][1]);
        if (w > 0 && h > 0) covered += w * h;
    }
    return fmin(covered / rs_box_area(a), 1);
}

void rs_write(jb_buf *b, const rs_plan &sp, double a0)
{
    jb_puts(b, "{\"allowances\":[");
    // Allowances run from the outermost inward, each t apart, above the finish's own allowance a0.
    // With a0 0.1, t 0.2 and n 3: 0.700, 0.500, 0.300.
    for (int k = sp.n; k >= 1; k--) jb_putf(b, "%s%.3f", k == sp.n ? "" : ",", a0 + k * sp.t);
    // One box is written as "area", several as "areas".
    if (sp.nbox == 1) {
        jb_putf(b, "],\"area\":[%.3f,%.3f,%.3f,%.3f]", sp.boxes[0][0], sp.boxes[0][1], sp.boxes[0][2], sp.boxes[0][3]);
    } else {
        jb_puts(b, "],\"areas\":[");
        for (int i = 0; i < sp.nbox; i++)
            jb_putf(b, "%s[%.3f,%.3f,%.3f,%.3f]", i ? "," : "", sp.boxes[i][0], sp.boxes[i][1], sp.boxes[i][2],
                    sp.boxes[i][3]);
        jb_puts(b, "]");
    }
    jb_putf(b, ",\"scallop\":%.3f}", sp.s);
}

}   // namespace

int remedy_semi(remedy_state_t *r, gen_params_t *p, const gen_info_t *info, int f, int32_t line, json_node **out,
                double margin, double ap_row)
{
    // The feature comes from the job the remedies have left, so an earlier semi plan is seen here.
    // A negative f reads feature 0 only so that the check below can reject it.
    const json_node *feature = json_at((json_node *)remedy_base(r), (size_t)(f < 0 ? 0 : f));
    const json_node *semi = json_get((json_node *)feature, "semi");
    const json_node *allow = json_get((json_node *)semi, "allowances");
    bool had = semi != nullptr;
    // An existing semi member must carry a non-empty allowances array.
    bool semi_ok = !had || (allow && allow->kind == JSON_ARRAY && allow->count > 0);
    double D = ap_row, m = margin;
    if (f < 0 || !feature || !r->program || !info->map || !(D > 0) || !(m > 1) || f >= info->feat_count ||
        f >= REMEDY_FEATS || !semi_ok) {
        rs_debug("semi: feature %d line %d: not for it (text %d, margin %.2f, ap %.2f)\n", f + 1, line,
                   r->program ? 1 : 0, m, D);
        return 0;
    }
    rs_plan *sp = (rs_plan *)calloc(1, sizeof *sp);
    if (!sp) return 0;
    // D/m estimates the depth that would cut without chatter, and passes are spaced at 0.8 of it.
    // With D 0.6 and m 2: stable 0.3, t 0.24.
    double stable = D / m, t = 0.8 * stable;
    double a0 = json_num(json_get((json_node *)feature, "allowance"), 0);
    if (!std::isfinite(a0)) a0 = 0;
    // The lines that chattered on this feature, and the deepest cut among them.
    std::vector<uint8_t> marked((size_t)info->lines + 1, 0);
    size_t nmarked = 0;
    double deepest = D;
    const json_node *rows = r->per_line;
    // Every row of this feature with margin above 1 is marked, and the deepest of their cuts is
    // kept.
    for (size_t i = 0; rows && rows->kind == JSON_ARRAY && i < rows->count; i++) {
        const json_node *row = json_at((json_node *)rows, i);
        double lv = rs_num(row, "line");
        int32_t l = lv >= 1 && lv <= info->lines ? (int32_t)lv : 0;
        if (l < 1 || l > info->lines || info->map[l - 1].feature != f + 1 || !(rs_num(row, "margin") > 1)) continue;
        if (!marked[(size_t)l]) marked[(size_t)l] = 1, nmarked++;
        deepest = fmax(deepest, rs_num(row, "ap_mm"));
    }
    if (line >= 1 && line <= info->lines && !marked[(size_t)line]) marked[(size_t)line] = 1, nmarked++;
    std::vector<double> pts;
    // Each marked line gives at most two points.
    rs_points(r->program, info->lines, marked, pts, 2 * nmarked + 2);
    sp->points = pts.size() / 2;
    double d = feature_tool_d(p, info, f);
    sp->nbox = rs_boxes(pts, d, sp->boxes);
    if (had) {
        double a_first = json_num(json_at((json_node *)allow, 0), 0), a_last = json_num(json_at((json_node *)allow, allow->count - 1), 0);
        int c = (int)allow->count;
        // step is the spacing of the existing passes; a single pass counts as one step above the
        // finish.
        double step = c >= 2 ? (a_first - a_last) / (c - 1) : a_first - a0;
        // If the line lies in the first semi pass, that pass cut too deep, so the material is the
        // first allowance plus the deepest cut. Otherwise the material is one step above the first
        // allowance, and the step is also divided by the margin.
        if (semi_pass_of(r->program, line) == 1) {
            sp->material = a_first + deepest;
            t = fmin(0.8 * step, t);
        } else {
            sp->material = a_first + step;
            t = fmin(0.8 * step / m, t);
        }
        // The earlier plan's areas are kept beside the new ones and merged with them.
        const json_node *areas = json_get((json_node *)semi, "areas");
        double b[4];
        for (size_t i = 0; areas && areas->kind == JSON_ARRAY && i < areas->count && sp->nbox < SEMI_BOXES; i++)
            if (rs_box_read(json_at((json_node *)areas, i), b)) memcpy(sp->boxes[sp->nbox++], b, sizeof b);
        if (!areas && sp->nbox < SEMI_BOXES && rs_box_read(json_get((json_node *)semi, "area"), b))
            memcpy(sp->boxes[sp->nbox++], b, sizeof b);
        sp->nbox = boxes_merge(sp->boxes, sp->nbox);
        sp->before = c;
    } else {
        sp->material = deepest;
    }
    // Passes are counted to reach a0; the 1e-9 keeps an exact multiple from adding one more. The
    // last layer is the finish's own, hence O - 1. With material 0.6, a0 0 and t 0.24: ceil(2.5) =
    // 3, so 2 passes at 0.48 and 0.24.
    int O = t > 0 ? (int)fmax(-1, fmin(ceil((sp->material - a0) / t - 1e-9), 1e6)) : 0;
    sp->n = O - 1;
    // Past 32 passes, the material is split into 33 equal layers: 32 passes plus the finish.
    if (sp->n > SEMI_PASSES) t = (sp->material - a0) / 33, sp->n = SEMI_PASSES;
    sp->t = t;
    double s0 = json_num(json_get((json_node *)feature, "scallop"), 0.01);
    if (!(s0 > 0)) s0 = 0.01;
    // The scallop is five times the finish's, but at most a quarter of the step and never finer
    // than the finish's.
    sp->s = fmax(fmin(5 * s0, 0.25 * t), s0);
    sp->share = rs_share(feature, *sp);
    // With n 2, share 0.5 and s = 5 s0: worth = 2 * 0.5 * 0.447 = 0.447.
    sp->worth = sp->n * sp->share * sqrt(s0 / sp->s);
    // A plan needs an area, passes deeper than 0.01 apart, an outer allowance of at most 5 mm,
    // more passes than an earlier plan had, and a worth of at most 6 finishes.
    bool ok = sp->nbox >= 1 && sp->n > 0 && t > 0.01 && sp->n * t + a0 <= 5 && (!had || sp->before < sp->n) &&
              sp->worth <= 6;
    if (!ok) {
        rs_debug("semi: feature %d line %d: refused - %d area(s) from %d point(s), the material %.3f mm, %d step(s) of %.3f "
                   "(before: %d), %.0f %% of the finish's area, %.1f finishes' worth\n",
                   f + 1, line, sp->nbox, (int)sp->points, sp->material, sp->n, t, sp->before, sp->share * 100, sp->worth);
        free(sp);
        return 0;
    }
    jb_buf b{};
    rs_write(&b, *sp, a0);
    json_node *nj = b.text ? features_with_raw(remedy_base(r), f, "semi", b.text) : nullptr;
    jb_free(&b);
    if (!nj) {
        free(sp);
        return 0;
    }
    *out = nj;
    char more[32] = "";
    // The note names the first box and counts the rest.
    if (sp->nbox > 1) snprintf(more, sizeof more, " and %d more", sp->nbox - 1);
    remedy_note(r,
                "feature %d: semi-finished first in %d step%s %sover X%.1f..%.1f Y%.1f..%.1f%s (line %d: %s cuts %.2f mm "
                "deep there - %.2f the deepest -, stable about %.2f, chatter margin %.2f)",
                f + 1, sp->n, sp->n == 1 ? "" : "s", had ? "now, finer, " : "", sp->boxes[0][0], sp->boxes[0][2],
                sp->boxes[0][1], sp->boxes[0][3], more, line, had ? "it" : "the finish", D, deepest, stable, m);
    if (r->feature_reasons)
        why_set(&r->feature_reasons[f].e[WHY_SEMI], "chatter",
                "\"line\":%d,\"margin\":%.2f,\"steps\":%d,\"leaves_mm\":%.3f,\"areas\":%d", line, m, sp->n, t, sp->nbox);
    free(sp);
    return 1;
}
