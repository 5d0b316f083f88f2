// The cutting table, tools taken into the generator with their speeds and feeds, the tool table's
// look-ups and the checks of keys, depths and tool kinds the operations share.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen_int.h"
#include "foundation/json.h"
#include "stock/material.h"
#include "stock/stock.h"

// Rows are matched by name prefix in mat_of, and use_tool reads each row's numbers through the vc,
// fd, fz and ap fields of gen_mat_t.
static const gen_mat_t gt_table[17] = {
    {"6061", 250, 0.0035, 0.2, 0.02},   {"7075", 250, 0.0033, 0.2, 0.02},  {"ADC12", 200, 0.003, 0.18, 0.02},
    {"HPb59", 180, 0.003, 0.2, 0.015},  {"H59", 180, 0.003, 0.2, 0.015},   {"T2", 150, 0.0025, 0.15, 0.012},
    {"Q235", 80, 0.002, 0.1, 0.012},    {"45", 70, 0.0018, 0.1, 0.01},     {"304", 50, 0.0015, 0.08, 0.008},
    {"HT200", 90, 0.0025, 0.12, 0.015}, {"POM", 250, 0.008, 0.4, 0.03},    {"PMMA", 200, 0.006, 0.3, 0.02},
    {"PA6", 250, 0.008, 0.4, 0.03},     {"HDPE", 250, 0.01, 0.5, 0.03},    {"MDF", 300, 0.01, 0.5, 0.04},
    {"hardwood", 300, 0.008, 0.4, 0.03}, {"wax", 300, 0.012, 0.6, 0.05},
};

// Finds the cutting row for a material. It uses material_code's code when that gives one, else the
// text as written. The first row whose name is a prefix of that text wins, so a code 6061-T6 takes
// the 6061 row, and an earlier row shadows a later one that starts the same way. Null for a null
// or unmatched material.
const gen_mat_t *mat_of(const char *material)
{
    if (!material) return nullptr;
    const char *code = material_code(material);
    if (!code) code = material;
    for (const gen_mat_t &row : gt_table)
        if (!strncmp(code, row.name, strlen(row.name))) return &row;
    return nullptr;
}

// Makes spec the current tool by copying its parsed geometry into g and deriving spindle speed,
// feeds and cut sizes from the material row. own marks the job's own tool: for it, p's rpm, feed,
// plunge, ap, ae and finish_ap override the derived values, and ref_L is taken. Other tools get
// derived values only. Returns 0 with err filled when the spec does not parse.
int use_tool(gen_state_t *g, const gen_params_t *p, const gen_mat_t *row, const char *spec, int own, char *err,
             size_t err_size)
{
    stock_tool_t t;
    if (!stock_parse_tool(spec, &t, err, err_size)) return 0;
    g->tool_kind = (int32_t)t.kind;
    g->tool_d = t.diameter;
    g->reamer = t.reamer;
    snprintf(g->reamer_class, sizeof g->reamer_class, "%s", t.fit);
    g->tool_angle = t.angle, g->tool_head = t.head_t, g->tool_neck = t.neck;
    g->tool_L = t.stick_out, g->tool_shank = t.shank, g->tool_reach = t.reach;
    g->tool_corner = t.corner;
    // A tool without a flute count is fed as a two-flute cutter.
    g->flutes = t.flutes > 0 ? t.flutes : 2;
    snprintf(g->spec, sizeof g->spec, "%s", t.spec);
    if (own) g->ref_L = t.stick_out;
    g->cut.r = t.diameter / 2;
    // V bits and drills are flagged as not cutting with their side.
    g->cut.no_side = t.kind == GEN_V || t.kind == GEN_DRILL;
    bool drill = t.kind == GEN_DRILL;
    // Reamers run at a quarter of the row's cutting speed, drills at a third.
    g->vc = row->vc / (t.reamer ? 4 : drill ? 3 : 1);
    // A V bit's speed and feed are figured at a diameter of at most 1 mm.
    double d = t.kind == GEN_V ? fmin(t.diameter, 1) : t.diameter;
    // rpm = vc·1000/(π·d), with d at least 0.5 mm. For example vc 250 on a 6 mm cutter gives about
    // 13263, which is then clamped into rpm_min..rpm_max and rounded.
    double rpm = own && p->rpm > 0 ? p->rpm : g->vc * 1000 / (M_PI * fmax(d, 0.5));
    g->rpm = gen_round(fmin(fmax(rpm, p->rpm_min), p->rpm_max));
    // Reamers and drills feed per revolution, reamers at 2.5 × fd·d. End mills feed per tooth:
    // flutes × max(d·fz, 0.002) × rpm. For example 2 flutes, d 6 and fz 0.003 at 13263 rpm give 2
    // × 0.018 × 13263 ≈ 477 mm/min.
    double feed = t.reamer ? 2.5 * row->fd * d * g->rpm
                  : drill  ? row->fd * d * g->rpm
                           : g->flutes * fmax(fmax(d, 0.5) * row->fz, 0.002) * g->rpm;
    if (own && p->feed > 0) feed = p->feed;
    // Drill feed is capped by feed_max_z, every other kind by feed_max.
    g->cut.feed = gen_round(fmin(feed, drill ? g->feed_max_z : g->feed_max));
    // Plunge defaults to the full feed for drills and a third of it for other kinds, and is always
    // capped at feed_max_z.
    double plunge = own && p->plunge > 0 ? p->plunge : drill ? g->cut.feed : g->cut.feed / 3;
    g->cut.plunge = gen_round(fmin(plunge, g->feed_max_z));
    g->cut.feed_ramp = gen_round(0.6 * g->cut.feed);
    // Depth of cut defaults to the row's ap times d, at least 0.05 mm. Stepover defaults to 0.4·d,
    // and a given stepover is capped at d.
    g->cut.ap = own && p->ap > 0 ? p->ap : fmax(row->ap * d, 0.05);
    g->cut.ae = own && p->ae > 0 ? fmin(p->ae, d) : 0.4 * d;
    // Zero means walls are not finished in separate steps; a given finishing step is at least 0.05
    // mm.
    g->cut.finish_ap = own && p->finish_ap > 0 ? fmax(p->finish_ap, 0.05) : 0;
    g->cut.corner_steps = !p->no_corner_steps;
    return 1;
}

// The canonical text, cut at its stick-out when `cut` is set.
static bool gt_canon(const char *spec, char *out, size_t size, bool *has_l)
{
    stock_tool_t t;
    char msg[200];
    // False for a null or unparsable spec, with the parse message discarded; has_l tells same_tool
    // whether the canonical text carries an " L" part.
    if (!spec || !stock_parse_tool(spec, &t, msg, sizeof msg)) return false;
    snprintf(out, size, "%s", t.spec);
    *has_l = strstr(out, " L") != nullptr;
    return true;
}

// Two specs name one tool when their canonical texts are equal. The L part is compared only when
// both give it, so a spec without L matches the same spec with any L. An unparsable side never
// matches.
bool same_tool(const char *a, const char *b)
{
    char ca[64], cb[64];
    bool la = false, lb = false;
    if (!gt_canon(a, ca, sizeof ca, &la) || !gt_canon(b, cb, sizeof cb, &lb)) return false;
    // Everything from the first " L" on is dropped from both texts.
    if (!la || !lb) {
        char *s = strstr(ca, " L");
        if (s) *s = 0;
        s = strstr(cb, " L");
        if (s) *s = 0;
    }
    return !strcmp(ca, cb);
}

// Resolves a feature's tool reference against p's tool table and writes its number and spec. A
// JSON number must be whole and in 1..999. A string is either a tool number with an optional T or
// t before it, or a spec compared through same_tool. On a miss it returns 0, and err holds an
// example setup and the table's tools.
int table_tool(const gen_params_t *p, const json_node *tool, int *number, char *spec, size_t spec_size, char *err,
               size_t err_size)
{
    long want = -1;
    const char *what = "(a number or a spec)";
    char text[80] = "";
    if (tool && tool->kind == JSON_NUMBER) {
        // A fractional or out-of-range number leaves want at -1, so no table lookup happens.
        if (tool->number >= 1 && tool->number <= 999 && tool->number == floor(tool->number)) want = (long)tool->number;
        else what = "of that number";
    } else if (tool && tool->kind == JSON_STRING) {
        // Only the first 60 characters are kept for the error text.
        snprintf(text, sizeof text, "%.60s", tool->text);
        const char *s = tool->text;
        if (*s == 'T' || *s == 't') s++;
        // A run of more than 7 digits is pinned at 1000000 without parsing, so strtol never sees a
        // value beyond long. A lone "T", empty after its prefix, falls through to spec matching.
        if (*s && strspn(s, "0123456789") == strlen(s)) {
            want = strlen(s) > 7 ? 1000000 : fmin(strtol(s, nullptr, 10), 1000000);
        } else {
            for (int i = 0; i < p->tool_count; i++)
                if (same_tool(tool->text, p->tools[i].spec)) {
                    *number = p->tools[i].number;
                    snprintf(spec, spec_size, "%s", p->tools[i].spec);
                    return 1;
                }
        }
        what = text;
    }
    // Number lookup, reached from a JSON number or from a digit string.
    for (int i = 0; want > 0 && i < p->tool_count; i++)
        if (p->tools[i].number == want) {
            *number = p->tools[i].number;
            snprintf(spec, spec_size, "%s", p->tools[i].spec);
            return 1;
        }
    // A whole in-range JSON number that is absent from the table is also reported as "of that
    // number".
    if (want > 0 && tool->kind == JSON_NUMBER) what = "of that number";
    int n = snprintf(err, err_size,
                     "tool %.60s is not in the machine's tool table - a change of tool (M6) takes one from there: "
                     "first setup_tool {\"tools\": {\"1\": \"flat 6 n2 L15.5\", \"2\": \"flat 3 n2 L15\"}}, then the "
                     "feature {\"op\": \"pocket\", \"tool\": 2, \"shape\": \"rect\", \"x0\": 10, \"y0\": 10, \"x1\": "
                     "30, \"y1\": 20, \"depth\": 2}; its tools:",
                     what);
    // snprintf returns the length it wanted, so once the text is truncated n reaches err_size and
    // the listing stops.
    for (int i = 0; i < p->tool_count && n >= 0 && (size_t)n < err_size; i++)
        n += snprintf(err + n, err_size - (size_t)n, "%s T%d %s", i ? "," : "", p->tools[i].number, p->tools[i].spec);
    // An empty table is listed as " none".
    if (!p->tool_count && n >= 0 && (size_t)n < err_size) snprintf(err + n, err_size - (size_t)n, " none");
    return 0;
}

// Like table_tool, except that 0, "0", "T0" or "t0" select the job's own tool, with number ref and
// spec p->tool; that choice never fails.
int feature_tool(const gen_params_t *p, const json_node *tool, int ref, int *number, char *spec, size_t spec_size,
                 char *err, size_t err_size)
{
    bool zero = tool && ((tool->kind == JSON_NUMBER && tool->number == 0) ||
                         (tool->kind == JSON_STRING &&
                          (!strcmp(tool->text, "0") || !strcmp(tool->text, "T0") || !strcmp(tool->text, "t0"))));
    if (zero) {
        *number = ref;
        snprintf(spec, spec_size, "%s", p->tool);
        return 1;
    }
    return table_tool(p, tool, number, spec, spec_size, err, err_size);
}

// Writes a comment with the tool's number (only when positive), spec, material, speed, feed and
// plunge. End mills also get depth of cut, stepover and whether walls are finished in steps.
void tool_comment(gen_state_t *g, const gen_params_t *p, int number)
{
    char no[16] = "";
    if (number > 0) snprintf(no, sizeof no, "T%d ", number);
    if (g->tool_kind == GEN_V || g->tool_kind == GEN_DRILL)
        comment(g, "tool %s%s, %s: S%s, F%s, plunge F%s", no, g->spec, p->material, gen_f(g->rpm, 0).s,
                gen_f(g->cut.feed, 0).s, gen_f(g->cut.plunge, 0).s);
    else
        comment(g, "tool %s%s, %s: S%s, F%s, plunge F%s, depth of cut %s mm, stepover %s mm%s", no, g->spec,
                p->material, gen_f(g->rpm, 0).s, gen_f(g->cut.feed, 0).s, gen_f(g->cut.plunge, 0).s,
                gen_f(g->cut.ap, 2).s, gen_f(g->cut.ae, 2).s,
                g->cut.finish_ap > 0 ? ", walls finished in steps" : "");
}

// Reads the feature's number at key. A missing, non-number, NaN or infinite value fails with "<op>
// wants <key> (a number)".
int need(gen_op_t *o, const char *key, double *out)
{
    json_node *v = json_get(o->feature, key);
    if (!v || v->kind != JSON_NUMBER || !std::isfinite(v->number)) {
        snprintf(o->err, o->err_size, "%s wants %s (a number)", o->op, key);
        return 0;
    }
    *out = v->number;
    return 1;
}

int depth_of(gen_op_t *o, double *out)
{
    if (!need(o, "depth", out)) return 0;
    // Written negated, so only depths in (0, 100] pass.
    if (!(*out > 0 && *out <= 100)) {
        snprintf(o->err, o->err_size, "%s: depth %s mm (0 .. 100: how deep under the top)", o->op, gen_g(*out).s);
        return 0;
    }
    // A depth that is in range must still fit the tool's stick-out and reach.
    return reach_ok(o, *out);
}

// Only flat, ball and bull kinds pass; V bits and drills fail with err set.
int end_mill(gen_op_t *o)
{
    int k = o->g->tool_kind;
    if (k == GEN_FLAT || k == GEN_BALL || k == GEN_BULL) return 1;
    snprintf(o->err, o->err_size, "%s wants an end mill (flat, bull or ball)", o->op);
    return 0;
}

// The box a feature works over, from its points, rectangle, circle or shape; false when none.
static bool gt_box(gen_op_t *o, double box[4])
{
    json_node *f = o->feature;
    json_node *pts = json_get(f, "points");
    // Points give their bounding box, each point padded by half of d when d is positive. Malformed
    // or non-finite points are skipped.
    if (pts && pts->kind == JSON_ARRAY) {
        double d = json_num(json_get(f, "d"), 0), h = std::isfinite(d) && d > 0 ? d / 2 : 0;
        box[0] = box[1] = INFINITY, box[2] = box[3] = -INFINITY;
        for (size_t i = 0; i < pts->count; i++) {
            json_node *p = pts->items[i];
            double x = p && p->kind == JSON_ARRAY && p->count >= 2 ? json_num(p->items[0], NAN) : NAN;
            double y = p && p->kind == JSON_ARRAY && p->count >= 2 ? json_num(p->items[1], NAN) : NAN;
            if (!std::isfinite(x) || !std::isfinite(y)) continue;
            box[0] = fmin(box[0], x - h), box[1] = fmin(box[1], y - h);
            box[2] = fmax(box[2], x + h), box[3] = fmax(box[3], y + h);
        }
        // False when no point was usable, since the box then still runs from +inf to -inf.
        return box[0] <= box[2];
    }
    double v[4];
    const char *rect[4] = {"x0", "y0", "x1", "y1"};
    bool all = true;
    // A rectangle is used only when all four corners are finite; the order of its corners does not
    // matter.
    for (int k = 0; k < 4; k++) all = all && std::isfinite(v[k] = json_num(json_get(f, rect[k]), NAN));
    if (all) {
        box[0] = fmin(v[0], v[2]), box[1] = fmin(v[1], v[3]), box[2] = fmax(v[0], v[2]), box[3] = fmax(v[1], v[3]);
        return true;
    }
    double cx = json_num(json_get(f, "cx"), NAN), cy = json_num(json_get(f, "cy"), NAN);
    double d = json_num(json_get(f, "d"), NAN);
    // A circle needs a finite centre and a finite d.
    if (std::isfinite(cx) && std::isfinite(cy) && std::isfinite(d)) {
        box[0] = cx - d / 2, box[1] = cy - d / 2, box[2] = cx + d / 2, box[3] = cy + d / 2;
        return true;
    }
    // Otherwise the box is the extent of a shape, as gen_shape_extent finds it.
    return gen_shape_extent(f, box);
}

// Checks two limits. First, the stick-out must exceed depth by at least 1 mm: L15 allows 14 mm,
// and a 14.5 mm depth fails with L18 suggested (the ceiling of depth+3). Second, for cutting ops
// whose shank is wider than the cutter and whose reach is known, the depth below the top the tool
// actually meets must stay within the reach.
int reach_ok(gen_op_t *o, double depth)
{
    gen_state_t *g = o->g;   // a surface is loaded the first time a hole asks for it
    if (g->tool_L > 0 && depth > g->tool_L - 1) {
        snprintf(o->err, o->err_size,
                 "%s: %s mm deep, but the tool sticks out of the collet %s mm - the collet would hit the blank: the "
                 "tool set longer (its spec's L, e.g. L%s) or less depth",
                 o->op, gen_g(depth).s, gen_g(g->tool_L).s, gen_g(ceil(depth + 3)).s);
        return 0;
    }
    static const char *const deep[] = {"pocket", "slot", "contour", "bore", "drill", "engrave", "ream", "thread"};
    bool checked = false;
    for (const char *op : deep) checked = checked || !strcmp(o->op, op);
    // Other ops, tools whose shank is no wider than the cutter, and tools with no reach skip the
    // shank check.
    if (!checked || !(g->tool_shank > g->tool_d) || !(g->tool_reach > 0)) return 1;
    double top = 0;
    const char *word = "faced";
    bool holes = !strcmp(o->op, "drill") || !strcmp(o->op, "ream") || !strcmp(o->op, "thread") ||
                 !strcmp(o->op, "bore");
    json_node *pts = json_get(o->feature, "points");
    // For holes, the highest top over all points counts, each found with the shank's radius. No
    // usable point, or a top above Z0, leaves 0.
    if (holes && pts && pts->kind == JSON_ARRAY) {
        word = "the features leave";
        top = -INFINITY;
        for (size_t i = 0; i < pts->count; i++) {
            json_node *p = pts->items[i];
            double x = p && p->kind == JSON_ARRAY && p->count >= 2 ? json_num(p->items[0], NAN) : NAN;
            double y = p && p->kind == JSON_ARRAY && p->count >= 2 ? json_num(p->items[1], NAN) : NAN;
            if (std::isfinite(x) && std::isfinite(y)) top = fmax(top, hole_top(g, x, y, g->tool_shank / 2));
        }
        top = std::isfinite(top) ? fmin(top, 0) : 0;
    } else if (g->faced_count) {
        double box[4], r = g->cut.r;
        if (gt_box(o, box)) top = faced_top(g, box[0] - r, box[1] - r, box[2] + r, box[3] + r);
    }
    // top is at most 0, so depth + top is the length under the lowered top. For example, 10 mm
    // deep into a top faced to Z-3 needs 7 mm of reach.
    if (depth + top > g->tool_reach + 1e-9) {
        char under[80] = "";
        if (top < 0) snprintf(under, sizeof under, " (%s under the top %s before it)", gen_g(depth + top).s, word);
        snprintf(o->err, o->err_size,
                 "%s: %s mm deep%s, but the cutter reaches %s mm below its %s mm shank - the shank would rub the "
                 "walls: a tool that reaches deeper (its spec's l) or less depth",
                 o->op, gen_g(depth).s, under, gen_g(g->tool_reach).s, gen_g(g->tool_shank).s);
        return 0;
    }
    return 1;
}

int clear_over(gen_op_t *o, double safe_z, double top)
{
    if (top <= safe_z - 1) return 1;
    snprintf(o->err, o->err_size,
             "%s: the blank's top is at Z%s, the clearance height Z%s not over it - the work zero on the blank's top "
             "(setup_work_zero {\"corner\": \"front-left-top\"}), or safe_z over it, e.g. {\"safe_z\": %s, "
             "\"features\": [{\"op\": \"%s\", \"geometry\": \"relief\"}]}",
             o->op, gen_g(top).s, gen_g(safe_z).s, gen_g(ceil(top + 5)).s, o->op);
    return 0;
}

// Builds an uppercase key from at most length characters of text, stopping early at a NUL. Runs of
// spaces, tabs and hyphens collapse to one space, and none is kept at either end, so "m6 - 1"
// gives "M6 1". Returns 0 with out emptied when the key needs size bytes or more, and 0 without
// touching out when size is 0.
int size_key(const char *text, size_t length, char *out, size_t size)
{
    if (!size) return 0;
    size_t n = 0;
    bool gap = false;
    for (size_t i = 0; i < length && text[i]; i++) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '-') {
            gap = n > 0;
            continue;
        }
        // A separator counts only between two parts: none at either end.
        if (gap && n + 1 >= size) return out[0] = 0, 0;
        if (gap) out[n++] = ' ';
        gap = false;
        if (n + 1 >= size) return out[0] = 0, 0;
        out[n++] = c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
    }
    out[n] = 0;
    return 1;
}

// Keys text with its double quotes dropped and the first occurrence of word replaced by a space,
// reading at most 63 characters. For example, text x-y"z with word y gives the part "x- z" and the
// key "X Z", written into out's 48 bytes.
int pipe_key(const char *text, const char *word, char out[48])
{
    char part[64];
    size_t n = 0;
    const char *hit = word && *word ? strstr(text, word) : nullptr;
    for (const char *c = text; *c && n < 63;) {
        if (c == hit) {
            part[n++] = ' ';
            c += strlen(word);
            continue;
        }
        if (*c != '"') part[n++] = *c;
        c++;
    }
    part[n] = 0;
    return size_key(part, n, out, 48);
}
