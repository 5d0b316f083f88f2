// Setup-sheet operations and program scan: writes and reads the operations JSON that program
// generation keeps beside every stored version, and runs the preview interpreter over a program
// for its travel, its estimated times in total and per operation, and each tool's lowest Z.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen.h"
#include "foundation/json.h"
#include "inspect/ssheet.h"
#include "prog/gprev.h"

// Value-initialises the sheet, then marks the heights and every setup's top and Z0 as NaN, so a
// value never set is told apart from a real 0.
void ssheet_init(ssheet_t *s)
{
    *s = ssheet_t{};
    s->tip_top = s->ref_stickout = s->z_travel = NAN;
    for (ssheet_setup_t &u : s->setups) u.top = u.z0 = NAN, u.fixture = "";
}

// ---- the operations JSON ---------------------------------------------------------------------

static void ssops_spans(const gen_info_t *ops, jb_buf *b)
{
    int32_t n = ops->feat_total;
    // One zeroed first/last pair per feature; a feature that no line maps to keeps the span [0,0].
    int32_t(*span)[2] = (int32_t(*)[2])calloc((size_t)n, sizeof *span);
    // On a failed allocation nothing is written, so the JSON then carries no "features" or
    // "feature_spans" keys.
    if (!span) return;
    // Without a line map every span stays [0,0]; with one, lines are walked in order and reported
    // 1-based.
    for (int32_t l = 0; l < ops->lines && ops->map; l++) {
        int32_t f = ops->map[l].feature;
        if (f < 1 || f > n) continue;
        if (!span[f - 1][0]) span[f - 1][0] = l + 1;
        span[f - 1][1] = l + 1;
    }
    jb_putf(b, ",\"features\":%d,\"feature_spans\":[", n);
    for (int32_t f = 0; f < n; f++)
        jb_putf(b, "%s[%d,%d,%d]", f ? "," : "", span[f][0], span[f][1], ops->feat_tools[f]);
    jb_puts(b, "]");
    free(span);
}

void ssheet_ops_json(const gen_info_t *ops, jb_buf *b)
{
    jb_puts(b, "{\"operations\":[");
    // The listed count is clamped to 0..SSHEET_OPS, so a negative count writes an empty list.
    int32_t n_ops = ops->feat_count < 0 ? 0 : ops->feat_count > SSHEET_OPS ? SSHEET_OPS : ops->feat_count;
    for (int32_t i = 0; i < n_ops; i++) {
        const gen_feat_t &o = ops->feats[i];
        jb_puts(b, i ? ",{\"op\":" : "{\"op\":");
        jb_str(b, o.op);
        jb_puts(b, ",\"strategy\":");
        jb_str(b, o.strategy);
        // "%.0f" writes rpm and feed as whole numbers, rounded.
        jb_putf(b, ",\"tool\":%d,\"lines\":[%d,%d],\"rpm\":%.0f,\"feed\":%.0f,\"layers\":%d", o.tool_no, o.first_line,
                o.last_line, o.rpm, o.feed, o.layer_count);
        if (o.entry_kind) {
            // An entry byte read from elsewhere may be a quote or a backslash: escaped as any text.
            jb_puts(b, ",\"entry\":");
            jb_strn(b, &o.entry_kind, 1);
        }
        if (o.fit_class[0]) {
            jb_puts(b, ",\"fit\":");
            jb_str(b, o.fit_class);
            jb_puts(b, ",\"fit_target\":");
            // The target is rounded to six decimals, so 12.0000004 is written as 12.
            jb_num(b, std::round(o.fit_mid * 1e6) / 1e6);
        }
        jb_puts(b, "}");
    }
    jb_puts(b, "]");
    // Spans are written only when features go past the listed operations; ssops_read_spans
    // likewise refuses them otherwise.
    if (ops->feat_total > n_ops && ops->feat_tools) ssops_spans(ops, b);
    jb_puts(b, ",\"notes\":");
    jb_str(b, ops->notes);
    jb_puts(b, "}");
}

// An integer of the JSON, fractions cut toward zero; missing or not a number: 0.
static int32_t ssops_int(json_node *n)
{
    double v = json_num(n, 0);
    // The negated test also turns NaN into 0, and so it does with any value at or past the int32
    // limits.
    if (!(v > INT_MIN && v < INT_MAX)) return 0;
    return (int32_t)v;
}

// Copies text cut to size - 1 bytes, never inside a UTF-8 character.
static void ssops_copy(char *dst, size_t size, const char *text)
{
    size_t n = text ? strlen(text) : 0;
    // size must be at least 1, or size - 1 wraps around.
    if (n > size - 1) {
        n = size - 1;
        while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    }
    if (n) memcpy(dst, text, n);
    dst[n] = 0;
}

static void ssops_read_op(json_node *e, gen_feat_t *o)
{
    *o = gen_feat_t{};
    // Fields that the operations JSON never carries are set to NaN, not left at 0.
    o->ap = o->ae = o->ap_set = o->feed_set = NAN;
    o->entry_d = o->entry_angle = o->entry_feed = o->leave_wall = o->leave_floor = NAN;
    o->fit_nominal = o->fit_lower = o->fit_upper = NAN;
    o->fit2_nominal = o->fit2_lower = o->fit2_upper = o->fit2_mid = o->runout = NAN;
    ssops_copy(o->op, sizeof o->op, json_str(json_get(e, "op"), ""));
    ssops_copy(o->strategy, sizeof o->strategy, json_str(json_get(e, "strategy"), ""));
    o->tool_no = ssops_int(json_get(e, "tool"));
    json_node *lines = json_get(e, "lines");
    o->first_line = ssops_int(json_at(lines, 0));
    o->last_line = ssops_int(json_at(lines, 1));
    o->layer_count = ssops_int(json_get(e, "layers"));
    o->rpm = json_num(json_get(e, "rpm"), 0);
    o->feed = json_num(json_get(e, "feed"), 0);
    // Only the first byte of "entry" is kept; a missing or empty string gives 0, which the writer
    // treats as no entry.
    o->entry_kind = (uint8_t)json_str(json_get(e, "entry"), "")[0];
    ssops_copy(o->fit_class, sizeof o->fit_class, json_str(json_get(e, "fit"), ""));
    // A missing target reads as NaN, unlike the other numbers, which default to 0.
    o->fit_mid = json_num(json_get(e, "fit_target"), NAN);
}

// The per-feature tool table and, when the spans hold together, the line map they describe.
static void ssops_read_spans(json_node *json, gen_info_t *ops)
{
    json_node *spans = json_get(json, "feature_spans");
    if (!spans || spans->kind != JSON_ARRAY) return;
    int32_t n = ssops_int(json_get(json, "features"));
    // Needs more features than listed operations, at most SSHEET_FEATURES of them, and exactly one
    // span per feature.
    if (n <= ops->feat_count || n > SSHEET_FEATURES || spans->count != (size_t)n) return;
    ops->feat_tools = (int32_t *)calloc((size_t)n, sizeof(int32_t));
    if (!ops->feat_tools) return;
    // The tool table is kept even when the spans turn out unusable below; only the line map then
    // stays absent.
    ops->feat_total = n;
    bool valid = true;
    int32_t last_max = 0;
    for (int32_t k = 0; k < n; k++) {
        json_node *s = json_at(spans, (size_t)k);
        ops->feat_tools[k] = ssops_int(json_at(s, 2));
        int32_t first = ssops_int(json_at(s, 0)), last = ssops_int(json_at(s, 1));
        // A span of [0,0], as ssops_spans writes for a feature without lines, rejects the whole
        // map. The 50,000,000 bound caps the map's size.
        if (!(first > 0 && last >= first && last <= 50000000)) valid = false;
        else if (last > last_max) last_max = last;
    }
    if (!valid || last_max <= 0) return;
    ops->map = (cam_line_tag_t *)calloc((size_t)last_max, sizeof(cam_line_tag_t));
    if (!ops->map) return;
    ops->lines = last_max;
    for (int32_t k = 0; k < n; k++) {
        json_node *s = json_at(spans, (size_t)k);
        int32_t first = ssops_int(json_at(s, 0)), last = ssops_int(json_at(s, 1));
        // Where spans overlap, the later feature wins the line; lines between spans keep feature
        // 0. Line l is stored at index l - 1.
        for (int32_t l = first; l <= last; l++) ops->map[l - 1].feature = (uint16_t)(k + 1);
    }
}

bool ssheet_ops_read(json_node *json, gen_info_t *ops)
{
    // Frees what ops held before, so ops must be zeroed or come from an earlier read.
    gen_info_free(ops);
    *ops = gen_info_t{};
    json_node *list = json_get(json && json->kind == JSON_OBJECT ? json : nullptr, "operations");
    if (!list || list->kind != JSON_ARRAY) return false;
    // Entries past SSHEET_OPS are ignored.
    for (size_t i = 0; i < list->count && ops->feat_count < SSHEET_OPS; i++)
        ssops_read_op(json_at(list, i), &ops->feats[ops->feat_count++]);
    ssops_copy(ops->notes, sizeof ops->notes, json_str(json_get(json, "notes"), ""));
    ssops_read_spans(json, ops);
    // Notes and spans are filled even when no operation was read, though false is returned then.
    return ops->feat_count > 0;
}

// ---- machine coordinates and tools -----------------------------------------------------------

bool has_g53(const char *line)
{
    int depth = 0;
    // Scans up to a ';' comment and skips text inside parentheses, nesting counted; a stray ')'
    // does not push depth below 0.
    for (const char *p = line; p && *p && *p != ';'; p++) {
        if (*p == '(') depth++;
        else if (*p == ')') depth = depth ? depth - 1 : 0;
        else if (!depth && (*p == 'G' || *p == 'g')) {
            const char *q = p + 1;
            while (*q == ' ') q++;
            // Spaces after the G are allowed, and G530 or G53.1 do not match: "G 53 X0" is true,
            // "G53.1" and "(G53)" are false.
            if (q[0] == '5' && q[1] == '3' && !(q[2] >= '0' && q[2] <= '9') && q[2] != '.') return true;
        }
    }
    return false;
}

const char *tool_spec_of(const ssheet_t *sheet, const ssheet_setup_t *setup, int32_t tool)
{
    json_node *job = setup ? setup->job : nullptr;
    // A tool number of 0 or below skips the setup's per-number table. Lookup order: that table,
    // the setup job's "tool", the sheet job's "tool", then "?".
    if (tool > 0) {
        char key[16];
        snprintf(key, sizeof key, "%d", tool);
        json_node *t = json_get(json_get(job, "tools"), key);
        if (t && t->kind == JSON_STRING) return t->text;
    }
    json_node *t = json_get(job, "tool");
    if (t && t->kind == JSON_STRING) return t->text;
    t = json_get(sheet ? sheet->job : nullptr, "tool");
    if (t && t->kind == JSON_STRING) return t->text;
    return "?";
}

// ---- the program scan ------------------------------------------------------------------------

// The program as lines for the preview, with which of them command machine coordinates.
struct ssops_lines_t {
    // Owns all the text; each text pointer points into it, with the newlines replaced by NULs.
    char *copy;
    const char **text;
    // The 1-based line number of each entry, passed on to the preview.
    int32_t *number;
    // 1 where the line commands machine coordinates, from has_g53.
    uint8_t *g53;
    int32_t n, cap;
};

static void ssops_lines_free(ssops_lines_t *l)
{
    free(l->copy);
    free(l->text);
    free(l->number);
    free(l->g53);
    *l = ssops_lines_t{};
}

static bool ssops_lines_add(ssops_lines_t *l, char *text)
{
    if (l->n == l->cap) {
        // All three arrays grow together, doubling from 256.
        int32_t cap = l->cap ? l->cap * 2 : 256;
        const char **t = (const char **)realloc(l->text, (size_t)cap * sizeof *t);
        // Each block is stored only on success, so a failed realloc leaves the old block owned by
        // l and ssops_lines_free still releases everything.
        if (t) l->text = t;
        int32_t *n = (int32_t *)realloc(l->number, (size_t)cap * sizeof *n);
        if (n) l->number = n;
        uint8_t *g = (uint8_t *)realloc(l->g53, (size_t)cap);
        if (g) l->g53 = g;
        // On any failure cap stays unchanged, so the next add tries to grow again.
        if (!t || !n || !g) return false;
        l->cap = cap;
    }
    l->text[l->n] = text;
    l->g53[l->n] = has_g53(text);
    l->number[l->n] = l->n + 1;
    l->n++;
    return true;
}

static bool ssops_split(const char *program, ssops_lines_t *l)
{
    l->copy = strdup(program);
    if (!l->copy) return false;
    char *p = l->copy;
    for (;;) {
        char *nl = strchr(p, '\n');
        // An empty program gives one empty line, and a trailing newline gives a final empty line;
        // any '\r' stays in the text.
        if (nl) *nl = 0;
        if (!ssops_lines_add(l, p)) return false;
        if (!nl) return true;
        p = nl + 1;
    }
}

// A point of a cutting or rapid move on a line of the program that is not in machine coordinates.
static bool ssops_counts(const gprev_t *p, int32_t i, const ssops_lines_t *l)
{
    int32_t line = p->line[i];
    // Points whose line lies outside the program are left out as well.
    return (p->kind[i] & 3) && line >= 1 && line <= l->n && !l->g53[line - 1];
}

static void ssops_lower(double *lowest, int32_t tool, double z)
{
    // A NaN entry marks a tool whose lowest Z is unknown; it is never lowered again. Tool numbers
    // outside 0..99 are ignored.
    if (tool < 0 || tool > 99 || std::isnan(lowest[tool])) return;
    if (z < lowest[tool]) lowest[tool] = z;
}

static void ssops_per_op(const gprev_t *p, const ssops_lines_t *l, const gen_info_t *ops, ssheet_scan_t *scan)
{
    for (int32_t i = 0; i < ops->feat_count && i < SSHEET_OPS; i++) {
        const gen_feat_t &o = ops->feats[i];
        // Operations without a valid line range keep the NaN time from ssops_prepare.
        if (!(o.first_line > 0 && o.first_line <= o.last_line)) continue;
        double start = 0, end = NAN, low = INFINITY;
        for (int32_t k = 0; k < p->n; k++) {
            int32_t line = p->line[k];
            if (line < o.first_line) start = p->time[k];
            else if (line <= o.last_line) {
                end = p->time[k];
                if (ssops_counts(p, k, l) && p->xyz[3 * k + 2] < low) low = p->xyz[3 * k + 2];
            }
        }
        // No point inside the range leaves end NaN, and so the time. A negative difference is
        // clamped to 0.
        if (scan->times) scan->times[i] = std::isfinite(end) ? fmax(end - start, 0) : NAN;
        // With no counted point low stays infinite, which changes nothing.
        ssops_lower(scan->lowest, o.tool_no, low);
    }
}

// The tools of features past the listed ones: from the line map, or not known without one.
static void ssops_past_listed(const gprev_t *p, const ssops_lines_t *l, const gen_info_t *ops, ssheet_scan_t *scan)
{
    int32_t n_ops = ops->feat_count, n_features = ops->feat_total;
    if (n_features <= n_ops || !ops->feat_tools) return;
    if (ops->map && ops->lines > 0) {
        for (int32_t k = 0; k < p->n; k++) {
            if (!ssops_counts(p, k, l) || p->line[k] > ops->lines) continue;
            // Lines that no feature maps to give -1 and are skipped, as are features that are
            // listed.
            int32_t f = ops->map[p->line[k] - 1].feature - 1;
            if (f >= n_ops && f < n_features) ssops_lower(scan->lowest, ops->feat_tools[f], p->xyz[3 * k + 2]);
        }
        return;
    }
    // Without a map the lowest Z of these features' tools cannot be known, so they are marked NaN
    // and stay so.
    for (int32_t f = n_ops; f < n_features; f++) {
        int32_t tool = ops->feat_tools[f];
        if (tool >= 0 && tool <= 99) scan->lowest[tool] = NAN;
    }
}

static void ssops_prepare(const gen_info_t *ops, ssheet_scan_t *scan)
{
    // Runs before the program is checked, so a missing or unsplittable program still leaves NaN
    // times and total and empty bounds.
    if (ops && scan->times)
        for (int32_t i = 0; i < ops->feat_count && i < SSHEET_OPS; i++) scan->times[i] = NAN;
    scan->stop_line = 0;
    scan->total = NAN;
    // Empty bounds and infinite lowest Z values, so the first counted point sets them; an infinite
    // lowest Z stays for a tool with no point.
    for (int a = 0; a < 3; a++) scan->lo[a] = INFINITY, scan->hi[a] = -INFINITY;
    for (double &z : scan->lowest) z = INFINITY;
}

void prog_scan(const char *program, const gen_info_t *ops, const double rapid[3], const double accel[3],
               ssheet_scan_t *scan)
{
    ssops_prepare(ops, scan);
    ssops_lines_t l = {};
    if (!program || !ssops_split(program, &l)) {
        ssops_lines_free(&l);
        return;
    }
    gprev_ctx ctx = {};
    ctx.plane = 17;
    for (int a = 0; a < 3; a++) {
        // Missing or non-positive machine rates fall back per axis to the built-in values.
        ctx.rapid[a] = rapid && rapid[a] > 0 ? rapid[a] : ssheet_rapid_builtin[a];
        ctx.accel[a] = accel && accel[a] > 0 ? accel[a] : ssheet_accel_builtin[a];
    }
    gprev_t p = {};
    gprev_build(&p, l.text, l.number, l.n, &ctx);
    for (int32_t i = 0; i < p.n_issues; i++)
        if (p.issues[i].kind == 0) scan->stop_line = p.n > 0 ? p.line[p.n - 1] : 1;
    // When cut short, the total is the preview's own estimate; otherwise it is the time of the
    // last point, 0 for an empty program.
    if (scan->stop_line) scan->total = p.est_s;
    else scan->total = p.n > 0 ? p.time[p.n - 1] : 0;
    for (int32_t k = 0; k < p.n; k++) {
        // Bounds take only counted points, so G53 moves are left out; with none, lo stays infinite
        // and hi minus infinite.
        if (!ssops_counts(&p, k, &l)) continue;
        for (int a = 0; a < 3; a++) {
            double v = p.xyz[3 * k + a];
            if (v < scan->lo[a]) scan->lo[a] = v;
            if (v > scan->hi[a]) scan->hi[a] = v;
        }
    }
    if (ops) {
        ssops_per_op(&p, &l, ops, scan);
        // Runs after ssops_per_op, so NaN set here for unlisted features' tools is not overwritten
        // by listed operations.
        ssops_past_listed(&p, &l, ops, scan);
        for (int32_t i = 0; scan->stop_line && i < ops->feat_count && i < SSHEET_OPS; i++) {
            const gen_feat_t &o = ops->feats[i];
            if (o.last_line <= scan->stop_line) continue;
            if (scan->times) scan->times[i] = NAN;
            if (o.tool_no >= 0 && o.tool_no <= 99) scan->lowest[o.tool_no] = NAN;
        }
    }
    gprev_free(&p);
    ssops_lines_free(&l);
}

void ssheet_op_times(const char *program, const gen_info_t *ops, const double rapid[3], const double accel[3],
                     double *times, double *total_out)
{
    ssheet_scan_t scan = {};
    // times may be null; per-operation times are then skipped, and total_out may be null as well.
    scan.times = times;
    prog_scan(program, ops, rapid, accel, &scan);
    if (total_out) *total_out = scan.total;
}
