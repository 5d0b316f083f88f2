// The CAM self-test's shared fixtures. The sampling steps, margins and formulas are those the
// checks were tuned against: changing one changes what the checks measure.
#include "cam_cli/selftest_util.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_cutter.h"
#include "cam/cam_dropcutter.h"
#include "cam/cam_import.h"
#include "cam/cam_mesh.h"
#include "cam/cam_nest.h"
#include "cam/cam_parfor.h"
#include "cam/cam_passes.h"
#include "cam/cam_path.h"
#include "cam/cam_region.h"
#include "cam/cam_tp.h"
#include "foundation/cam_math.h"
#include "foundation/json.h"

namespace {

// Shared by the path walk, the ball stamps and the ridge grid; the 0.1 in ridge_left's slopes is
// two of these cells.
const double su_cell = 0.05;   // grid cells and sampling steps, mm

// A letter starts a word only when a digit, sign or point follows it, so "X-1.5" is read and "XY"
// is not.
bool su_number_start(char c)
{
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.';
}

// The sweep of an arc from angle a0 to a1 in its direction, above 1e-12 (a closed arc: a full turn).
double su_sweep(double a0, double a1, bool cw)
{
    // The loop adds at most four turns, so a NaN angle comes back as NaN. Example: a0 = 0, a1 =
    // pi/2, clockwise gives -pi/2 + 2 pi = 3 pi/2. Equal angles give 0 and so a full turn.
    double sweep = a1 - a0;
    if (cw) sweep = -sweep;
    for (int k = 0; k < 4 && sweep <= 1e-12; k++) sweep += 2 * M_PI;
    return sweep;
}

bool su_push(cam_tp_t *tp, const cam_move_t &m)
{
    // When full, the capacity doubles. Past INT32_MAX, or when realloc fails, the call returns
    // false with the old moves and count as they were.
    if (tp->n == tp->cap) {
        int64_t cap = (int64_t)tp->cap * 2;
        if (cap > INT32_MAX) return false;
        void *p = realloc(tp->moves, sizeof(cam_move_t) * (size_t)cap);
        if (!p) return false;
        tp->moves = (cam_move_t *)p;
        tp->cap = (int32_t)cap;
    }
    tp->moves[tp->n++] = m;
    return true;
}

// An arc from the known start (x, y, z) as feed moves; false when memory runs out.
bool su_flat_arc(cam_tp_t *out, const cam_move_t &m, const double start[3], const double end[3])
{
    // The radius is taken from the start point. A NaN centre or start makes it non-finite, and the
    // arc becomes one straight feed.
    double r = cam_hypot(start[0] - m.cx, start[1] - m.cy);
    cam_move_t piece = m;
    piece.kind = CAM_MOVE_FEED;
    if (!std::isfinite(r)) {   // no centre to turn about: straight to its end
        piece.x = end[0], piece.y = end[1], piece.z = end[2];
        return su_push(out, piece);
    }
    double a0 = cam_atan2(start[1] - m.cy, start[0] - m.cx);
    double sweep = su_sweep(a0, cam_atan2(end[1] - m.cy, end[0] - m.cx), m.cw);
    // A chord c over radius r has sagitta c^2 / (8 r), so c = sqrt(8 r * 1e-4). Example: r = 1
    // gives 0.028 mm, and r = 10 gives 0.089, clamped to 0.05.
    double chord = fmin(fmax(sqrt(8e-4 * r), 1e-4), 0.05);   // a sagitta of about 0.1 um
    // The piece count is capped at a million. Example: r = 1 with a quarter turn gives 1.571 /
    // 0.0283 = 55.5, so 56 pieces.
    double q = fmin(r * sweep / chord, 1e6);
    int n = q >= 1 ? (int)ceil(q) : 1;
    double dir = m.cw ? -1 : 1;
    for (int i = 1; i <= n; i++) {
        double t = (double)i / n;
        // The last piece lands exactly on the stated end rather than on a trig result. A zero
        // radius puts every piece there.
        if (i == n || r == 0) {
            piece.x = end[0], piece.y = end[1];
        } else {
            double s, c;
            cam_sincos(&s, &c, a0 + dir * t * sweep);
            piece.x = m.cx + r * c, piece.y = m.cy + r * s;
        }
        // Z is spread linearly along the arc as a helix. When the start height is unknown, every
        // piece takes the end height.
        piece.z = std::isnan(start[2]) || i == n ? end[2] : start[2] + (end[2] - start[2]) * t;
        if (!su_push(out, piece)) return false;
    }
    return true;
}

// Visits points along each motion move of tp from the first fully known position on: a move of
// length L (capped at 10,000 mm) at t = s / (N + 1), s = 0 .. N + 1, N = ceil(L / 0.05).
template <class Visit>
void su_walk(const cam_tp_t *tp, Visit &&visit)
{
    // Moves with a kind past CAM_MOVE_ARC are skipped. Missing axes carry over from the current
    // point, and moves before all three axes are known only set that point and are never visited.
    double cur[3] = {NAN, NAN, NAN};
    bool known = false;
    for (int32_t k = 0; k < tp->n; k++) {
        const cam_move_t &m = tp->moves[k];
        if (m.kind > CAM_MOVE_ARC) continue;
        double end[3] = {std::isnan(m.x) ? cur[0] : m.x, std::isnan(m.y) ? cur[1] : m.y,
                         std::isnan(m.z) ? cur[2] : m.z};
        if (!known) {
            memcpy(cur, end, sizeof cur);
            known = !std::isnan(cur[0]) && !std::isnan(cur[1]) && !std::isnan(cur[2]);
            continue;
        }
        // Only arcs with a finite radius are walked as arcs. A line gets a NaN radius, and an arc
        // with a NaN centre is walked straight.
        double r = m.kind == CAM_MOVE_ARC ? cam_hypot(cur[0] - m.cx, cur[1] - m.cy) : NAN;
        bool arc = std::isfinite(r);
        double a0 = 0, sweep = 0, len;
        if (arc) {
            a0 = cam_atan2(cur[1] - m.cy, cur[0] - m.cx);
            sweep = su_sweep(a0, cam_atan2(end[1] - m.cy, end[0] - m.cx), m.cw);
            // The length is |dz| plus the flat arc length, not less than the helix length, so
            // steps never exceed 0.05 mm.
            len = fabs(end[2] - cur[2]) + r * sweep;
        } else {
            len = sqrt((end[0] - cur[0]) * (end[0] - cur[0]) + (end[1] - cur[1]) * (end[1] - cur[1]) +
                       (end[2] - cur[2]) * (end[2] - cur[2]));
        }
        // Example: a 1 mm move gives N = 20, so 22 points at t = 0, 1/21 .. 1. The cap holds each
        // move to about 200,000 points.
        int n = len > 0 ? (int)ceil(fmin(len, 10000) / su_cell) : 0;
        for (int s = 0; s <= n + 1; s++) {
            double t = (double)s / (n + 1), p[3];
            if (s == n + 1) {
                memcpy(p, end, sizeof p);
            } else if (arc) {
                double sn, cs;
                cam_sincos(&sn, &cs, a0 + (m.cw ? -1 : 1) * t * sweep);
                p[0] = m.cx + r * cs, p[1] = m.cy + r * sn, p[2] = cur[2] + (end[2] - cur[2]) * t;
            } else {
                for (int a = 0; a < 3; a++) p[a] = cur[a] + (end[a] - cur[a]) * t;
            }
            // Rapids are visited too, with their kind, so the visitor decides what counts.
            visit(m.kind, p[0], p[1], p[2]);
        }
        memcpy(cur, end, sizeof cur);
    }
}

}   // namespace

// ---- program text ------------------------------------------------------------------------------

void words_of(const char *line, size_t len, uint8_t *has_xy, uint8_t *has_z, uint8_t *has_m6, uint8_t *has_g53,
              double *z)
{
    *has_xy = *has_z = *has_m6 = *has_g53 = 0;
    *z = NAN;
    // Words inside parentheses are skipped, nested ones included, and a stray ')' is ignored. A
    // ';' ends the line. Only upper-case letters start words, and when several Z words appear the
    // last one's value is kept.
    if (!line) return;
    int depth = 0;
    for (size_t i = 0; i < len; i++) {
        char c = line[i];
        if (c == '(') {
            depth++;
            continue;
        }
        if (c == ')') {
            if (depth > 0) depth--;
            continue;
        }
        if (depth) continue;
        if (c == ';') return;
        if (c < 'A' || c > 'Z') continue;
        // A letter in the last place has no number after it, so nothing more can be read.
        if (i + 1 >= len) return;
        if (!su_number_start(line[i + 1])) continue;
        // The number is read from a bounded copy: the line need not end in a NUL.
        char num[64];
        // At most 63 characters are copied, more than any number needs.
        size_t n = len - i - 1 < sizeof num - 1 ? len - i - 1 : sizeof num - 1;
        memcpy(num, line + i + 1, n);
        num[n] = 0;
        const char *end = nullptr;
        double v = cam_strtod(num, &end);
        if (c == 'X' || c == 'Y') *has_xy = 1;
        if (c == 'Z') *has_z = 1, *z = v;
        // The value is compared, not the text, so "M06" and "M6.0" both count as M6.
        if (c == 'M' && v == 6) *has_m6 = 1;
        if (c == 'G' && v == 53) *has_g53 = 1;
        // The scan moves past the digits just read. When no end is reported it goes on one
        // character at a time.
        if (end) i += (size_t)(end - num);
    }
}

// Counts the lines that begin with word and then end or go on with a space. Example: for "G0", "G0
// X1" counts, while "G01 X1" and " G0" do not. A final newline adds no empty line.
int count_lines(const char *text, const char *word)
{
    if (!text || !word) return 0;
    size_t wn = strlen(word);
    int count = 0;
    for (const char *p = text; *p;) {
        const char *nl = strchr(p, '\n');
        size_t ln = nl ? (size_t)(nl - p) : strlen(p);
        if (ln >= wn && !memcmp(p, word, wn) && (ln == wn || p[wn] == ' ')) count++;
        if (!nl) break;
        p = nl + 1;
    }
    return count;
}

// ---- toolpaths ---------------------------------------------------------------------------------

void tp_flat(const cam_tp_t *src, cam_tp_t *out)
{
    // Arcs become straight feeds so that later checks walk only lines. Rapids and feeds are copied
    // as they are, and non-motion kinds are dropped.
    cam_tp_init(out);
    // Room for the source plus 64 moves; su_push doubles it as arcs add pieces.
    int64_t cap = (int64_t)(src ? src->n : 0) + 64;
    if (cap > INT32_MAX) return;
    out->moves = (cam_move_t *)malloc(sizeof(cam_move_t) * (size_t)cap);
    if (!out->moves) return;
    out->cap = (int32_t)cap;
    double cur[3] = {NAN, NAN, NAN};
    for (int32_t k = 0; src && k < src->n; k++) {
        const cam_move_t &m = src->moves[k];
        if (m.kind > CAM_MOVE_ARC) continue;
        double end[3] = {std::isnan(m.x) ? cur[0] : m.x, std::isnan(m.y) ? cur[1] : m.y,
                         std::isnan(m.z) ? cur[2] : m.z};
        bool ok;
        if (m.kind != CAM_MOVE_ARC) {
            ok = su_push(out, m);
        } else if (std::isnan(cur[0]) || std::isnan(cur[1])) {
            cam_move_t line = m;
            line.kind = CAM_MOVE_FEED;
            ok = su_push(out, line);
        } else {
            ok = su_flat_arc(out, m, cur, end);
        }
        // On running out of memory the output is freed. Callers tell this case apart by its null
        // moves, as ridge_left does.
        if (!ok) {
            cam_tp_free(out);
            return;
        }
        memcpy(cur, end, sizeof cur);
    }
}

// ---- nests -------------------------------------------------------------------------------------

void nest_check(const cam_nest_part_t *parts, int nparts, const cam_nest_params_t *params, const cam_nest_t *nest,
                double *overlap, double *reach)
{
    *overlap = 0;
    *reach = 0;
    // Both results stay 0 when there is nothing to measure. Overlap is the largest area shared by
    // two grown copies, and reach is the furthest any copy's plain box passes the sheet's edge
    // less the margin.
    if (!parts || !params || !nest || nest->n <= 0) return;
    int n = nest->n;
    cam_paths_t *grown = (cam_paths_t *)calloc((size_t)n, sizeof *grown);
    cam_box_t *gbox = (cam_box_t *)calloc((size_t)n, sizeof *gbox);
    bool *made = (bool *)calloc((size_t)n, sizeof *made);
    if (!grown || !gbox || !made) {   // not measured must not read as "none overlapping"
        *overlap = *reach = INFINITY;
        free(grown), free(gbox), free(made);
        return;
    }
    char err[300];
    double margin = params->margin;
    for (int i = 0; i < n; i++) {
        const cam_nest_place_t *place = &nest->places[i];
        cam_paths_init(&grown[i]);
        // A place naming no known part is not made, so it counts in neither measure.
        if (place->part < 0 || place->part >= nparts || !parts[place->part].shape) continue;
        const cam_paths_t *shape = parts[place->part].shape;
        double m[6];
        cam_nest_matrix(place, m);
        // Each copy grows by half the gap, so two copies closer than the gap share area. Example:
        // gap 2 grows each by 1, and copies 1.5 apart share a strip 0.5 wide.
        if (!cam_offset(shape, &grown[i], err, sizeof err, params->gap / 2)) continue;
        cam_paths_transform(&grown[i], m, 0.001);
        cam_paths_bbox(&grown[i], &gbox[i]);
        cam_paths_t plain;
        cam_box_t box;
        cam_paths_copy(&plain, shape);
        cam_paths_transform(&plain, m, 0.001);
        cam_paths_bbox(&plain, &box);
        cam_paths_free(&plain);
        made[i] = true;
        // The worst of the four sides, positive once the box passes the inset edge. Example: x1 =
        // 100, margin 5, box.xmax 97 gives 2.
        double out = fmax(fmax(box.ymax - (params->y1 - margin), box.xmax - (params->x1 - margin)),
                          fmax(params->y0 + margin - box.ymin, params->x0 + margin - box.xmin));
        if (out > *reach) *reach = out;
    }
    for (int i = 0; i < n; i++) {
        for (int j = i + 1; j < n && made[i]; j++) {
            // Copies whose grown boxes are apart cannot overlap: the pairs stay cheap on big nests.
            if (!made[j] || gbox[i].xmax <= gbox[j].xmin || gbox[j].xmax <= gbox[i].xmin ||
                gbox[i].ymax <= gbox[j].ymin || gbox[j].ymax <= gbox[i].ymin)
                continue;
            cam_paths_t both;
            // The area of the region cam_region builds from the pair. Only its largest value is
            // kept.
            if (cam_region(&grown[i], 1, &grown[j], 1, 1, &both, err, sizeof err)) {
                double a = fabs(cam_paths_area(&both));
                if (a > *overlap) *overlap = a;
            }
            cam_paths_free(&both);
        }
    }
    for (int i = 0; i < n; i++) cam_paths_free(&grown[i]);
    free(grown), free(gbox), free(made);
}

// ---- PDF files ---------------------------------------------------------------------------------

namespace {

// Digits from p into *v (at most `most` of them); the count read.
int su_digits(const char *b, size_t len, size_t p, int most, uint64_t *v)
{
    // Reads no further than len and at most `most` digits. Callers pass 19 or fewer, and 19 digits
    // stay below 2^64.
    int n = 0;
    *v = 0;
    while (p + (size_t)n < len && n < most && b[p + n] >= '0' && b[p + n] <= '9')
        *v = *v * 10 + (uint64_t)(b[p + n++] - '0');
    return n;
}

}   // namespace

int pdf_xref_ok(const void *bytes, size_t len, int *objects)
{
    if (objects) *objects = 0;
    const char *b = (const char *)bytes;
    // The file must begin with this exact header and end with "%%EOF" and a newline.
    if (!b || len < 32 || memcmp(b, "%PDF-1.4\n", 9) || memcmp(b + len - 6, "%%EOF\n", 6)) return 0;
    static const char key[] = "startxref\n";
    const size_t kn = sizeof key - 1;
    // The search starts where the key just fits and goes backwards, so the last startxref wins. If
    // nothing matches, at wraps to the largest size_t, which the next test catches.
    size_t at = len - kn + 1;
    while (at-- > 0 && memcmp(b + at, key, kn)) {}
    if (at == (size_t)-1) return 0;
    uint64_t table;
    // The offset must point inside the file at "xref" and a newline.
    if (!su_digits(b, len, at + kn, 19, &table) || table > len || len - table < 5 || memcmp(b + table, "xref\n", 5))
        return 0;
    size_t p = (size_t)table + 5;
    uint64_t first, count;
    int n1 = su_digits(b, len, p, 10, &first);
    // Only one subsection is read, and it must start at object 0.
    if (!n1 || first != 0 || p + n1 >= len || b[p + n1] != ' ') return 0;
    p += (size_t)n1 + 1;
    int n2 = su_digits(b, len, p, 9, &count);
    // At least the free entry 0 and one object.
    if (!n2 || count < 2 || p + n2 >= len || b[p + n2] != '\n') return 0;
    p += (size_t)n2 + 1;
    // Entries are 20 bytes each. Dividing rather than multiplying keeps a huge count from
    // overflowing.
    if ((len - p) / 20 < count) return 0;
    // Entry 0, the free head, is not checked. For the rest only the 10-digit offset, the space
    // after it and the closing newline are read.
    for (uint64_t i = 1; i < count; i++) {
        const char *e = b + p + 20 * i;
        uint64_t off;
        if (su_digits(e, 10, 0, 10, &off) != 10 || e[10] != ' ' || e[19] != '\n') return 0;
        char head[40];
        int hn = snprintf(head, sizeof head, "%llu 0 obj\n", (unsigned long long)i);
        // Object i must start "i 0 obj" and a newline at its offset. Example: count 3 checks
        // objects 1 and 2 in 60 bytes of entries and reports 2.
        if (off > len || len - off < (size_t)hn || memcmp(b + off, head, (size_t)hn)) return 0;
    }
    if (objects) *objects = (int)(count - 1);
    return 1;
}

// ---- the generator's progress ------------------------------------------------------------------

void job_progress(void *user, int index, int count, const char *op)
{
    job_progress_t *p = (job_progress_t *)user;
    if (!p) return;
    // strnlen keeps a text without a NUL inside bounds. Once the text is full, nothing more is
    // appended.
    size_t used = strnlen(p->text, sizeof p->text);
    if (used < sizeof p->text - 1)
        snprintf(p->text + used, sizeof p->text - used, "%s%d/%d %s", p->calls ? ", " : "", index, count,
                 op && *op ? op : "-");
    // Every call is counted, even those whose text no longer fits.
    p->calls++;
    // Cancelling happens at most from the one index named, and only when a flag is given.
    if (index == p->cancel_at && p->cancel) p->cancel->store(1);
}

// ---- made-up parts -----------------------------------------------------------------------------

double ribs_h(double x, double y)
{
    // A pocket 24 by 16 and 6 deep, with ribs 1 wide at x = 2.5 and 7.5 left at the top. Example:
    // (0, 0) gives -6, (2.5, 0) gives 0, and (20, 0) gives 0.
    bool pocket = fabs(x) <= 12 && fabs(y) <= 8;
    bool rib = fabs(x - 2.5) <= 0.5 || fabs(x - 7.5) <= 0.5;
    return pocket && !rib ? -6 : 0;
}

double if_top(double x, double y)
{
    // Outside the 120 by 70 block there is no material at all.
    if (!(x >= 0 && x <= 120 && y >= 0 && y <= 70)) return -INFINITY;
    if (x < 10) return 0;
    if (x <= 50 && y >= 10) {
        // Over x 10 to 50 the pocket floor sits near -6 and rises 0.04 towards x = 30, while its
        // far edge bows in by 0.15 there. Near x = 50 the slope 25 (x - 50) takes over. Example: x
        // = 30 gives a limit of y 39.85 and a floor of -5.96, and x = 49.9 gives -2.5.
        double l = fmin(fmax((x - 30) / 20, -1.0), 1.0);
        if (y <= 40 - 0.15 * (1 - l * l)) return fmax(25 * (x - 50), 0.04 * (1 - fabs(l)) - 6);
    }
    if (x > 50) {
        // An elliptic pocket 4 deep about (80, 25), with radii 10.06 and 9.94.
        double ex = (x - 80) / 10.06, ey = (y - 25) / 9.94;
        if (ex * ex + ey * ey <= 1) return -4;
        double e = x - 105, f = (y - 45) * (y - 45) + e * e - 9;
        // A hole of radius 3 about (105, 45), 0 deep at its rim and capped at 20. Example: the
        // centre gives f = -9 over -0.015, that is 600, so 20. The cutoff keeps e = 3 out of the
        // division, and only y = 45 reaches it.
        if (f <= 0) return e > 2.999999999 ? -20 : -fmin(f / ((e - 3) * 0.005), 20);
    }
    return 0;
}

double fillet_h(double x, double y)
{
    // d is the distance outside a 10 by 6 rectangle rounded out by 3. Inside it, the top stays at
    // 0.
    double dx = fabs(x) - 5, dy = fabs(y) - 3;
    double d = fmin(fmax(dx, dy), 0) + sqrt(fmax(dx, 0) * fmax(dx, 0) + fmax(dy, 0) * fmax(dy, 0)) - 3;
    if (d <= 0) return 0;
    // c is cos 10 degrees, and w puts a fillet of radius 2 centred 3 down, tangent to the wall.
    // Example: t = 0.1763, w = 2.56, and the wall meets the fillet at d = 0.59, z = -3.35.
    double t = cam_tan(10 * M_PI / 180), c = 1 / sqrt(t * t + 1), w = (2 + 3 * t * c) / c;
    // A wall 10 degrees off vertical, falling about 5.7 per mm.
    if (d <= w - 2 * c) return -d / t;
    // The fillet runs into a floor at -5.
    if (d < w) return -3 - sqrt(fmax(4 - (d - w) * (d - w), 0));
    return -5;
}

double gr_cut(double h, double x, double y, double x0, double y0, double x1, double y1, double depth,
              double half_angle)
{
    double vx = x1 - x0, vy = y1 - y0, l2 = vx * vx + vy * vy;
    // Projects onto the segment and clamps, so the ends round off. A zero-length segment measures
    // from its start.
    double t = l2 > 0 ? fmin(fmax(((x - x0) * vx + (y - y0) * vy) / l2, 0.0), 1.0) : 0;
    double s = cam_hypot(x - (x0 + t * vx), y - (y0 + t * vy));
    // A V groove with its sides at half_angle from vertical. Example: depth 1.5 at 45 degrees is
    // 0.5 deep at s = 1 and 3 wide at the top. Taking the lower value with h joins grooves.
    return fmin(-fmax(depth - s / cam_tan(half_angle * M_PI / 180), 0), h);
}

double gr_top(double x, double y)
{
    if (!(x >= 0 && x <= 120 && y >= 0 && y <= 70)) return -INFINITY;
    double h = 0;
    h = gr_cut(h, x, y, 10, 20, 60, 20, 1.5, 45);
    h = gr_cut(h, x, y, 10, 32, 60, 32, 2.6, 30);
    h = gr_cut(h, x, y, 10, 44.05, 60, 44.05, 1.5, 45);
    h = gr_cut(h, x, y, 10, 56, 60, 56, 1.5, 46);
    h = gr_cut(h, x, y, 70, 30, 110, 30, 0.3, 45);
    // Inside the strip 70..100 by 50..54, the floor sits at minus the distance to the nearest
    // edge: a roof 2 deep along y = 52. Example: (85, 52) gives -2.
    double o = fmin(fmin(54 - y, y - 50), fmin(100 - x, x - 70));
    return o > 0 ? fmin(-o, h) : h;
}

// ---- test geometry -----------------------------------------------------------------------------

void rect(cam_paths_t *paths, double x0, double x1, double h)
{
    cam_path_t *p = cam_paths_add(paths);
    if (!p) return;
    // Four corners counterclockwise when x0 < x1 and h > 0. If no path can be added, nothing is
    // drawn.
    p->closed = 1;
    cam_path_add(p, x0, 0, 0);
    cam_path_add(p, x1, 0, 0);
    cam_path_add(p, x1, h, 0);
    cam_path_add(p, x0, h, 0);
}

namespace {

bool su_mesh_room(cam_mesh_t *m, int64_t nv, int64_t nt)
{
    cam_mesh_init(m);
    // Up to 2^26 entries keeps the byte counts and int indices in range. The counts are the only
    // room there is: su_vertex and su_tri write without checking, so callers reserve exactly.
    if (nv > (1 << 26) || nt > (1 << 26)) return false;
    m->vertices = (double *)malloc(sizeof(double) * 3 * (size_t)nv);
    m->triangles = (int *)malloc(sizeof(int) * 3 * (size_t)nt);
    if (m->vertices && m->triangles) return true;
    cam_mesh_free(m);
    return false;
}

void su_vertex(cam_mesh_t *m, double x, double y, double z)
{
    double *v = m->vertices + 3 * m->nv++;
    v[0] = x, v[1] = y, v[2] = z;
}

void su_tri(cam_mesh_t *m, int a, int b, int c)
{
    int *t = m->triangles + 3 * m->nt++;
    t[0] = a, t[1] = b, t[2] = c;
}

}   // namespace

bool dome_mesh(cam_mesh_t *m, int n, int rings)
{
    cam_mesh_init(m);
    // nv is the apex, the rings and 4 corners. nt covers the cap fan and the bands, 2 n (rings -
    // 1), the n skirt triangles and up to 4 quadrant fillers, which n always covers since n >= 3.
    if (n < 3 || rings < 1 || n > (1 << 16) || rings > (1 << 16)) return false;
    int64_t nv = 1 + (int64_t)n * rings + 4, nt = (int64_t)n * (2 * rings + 1);
    if (!su_mesh_room(m, nv, nt)) return false;
    su_vertex(m, 0, 0, 20);
    for (int j = 1; j <= rings; j++) {
        double st, ct;
        // Ring j lies at polar angle j (pi / 2) / rings on a sphere of radius 20 about the origin.
        // The last ring is set to z = 0 exactly rather than to cos(pi / 2).
        cam_sincos(&st, &ct, j * (M_PI / 2) / rings);
        for (int k = 0; k < n; k++) {
            double sp, cp;
            cam_sincos(&sp, &cp, k * 2 * M_PI / n);
            su_vertex(m, 20 * st * cp, 20 * st * sp, j == rings ? 0 : 20 * ct);
        }
    }
    // The corners of a 60 by 60 floor at z = 0 around the dome.
    const double corner[4][2] = {{30, 30}, {-30, 30}, {-30, -30}, {30, -30}};
    for (auto &c : corner) su_vertex(m, c[0], c[1], 0);
    // Ring j, vertex k has index 1 + (j - 1) n + k; the cap fans from the apex to ring 1.
    for (int k = 0; k < n; k++) su_tri(m, 0, k + 1, (k + 1) % n + 1);
    for (int r = 0; r + 1 < rings; r++) {
        int b = r * n;
        for (int k = 0; k < n; k++) {
            int k1 = (k + 1) % n;
            su_tri(m, b + k + 1, b + n + k + 1, b + n + k1 + 1);
            su_tri(m, b + k + 1, b + n + k1 + 1, b + k1 + 1);
        }
    }
    int last = 1 + (rings - 1) * n, corners = n * rings + 1;
    for (int k = 0; k < n; k++) {
        // Quadrant of vertex k is floor(4k / n). Example: n = 8 puts k = 0 and 1 in quadrant 0,
        // and since k = 1's next vertex is in quadrant 1, a filler closes the floor between the
        // two corners.
        int q = (int)((int64_t)4 * k / n), q1 = (int)((int64_t)4 * (k + 1) / n % 4);
        su_tri(m, last + k, corners + q, last + (k + 1) % n);
        if (q1 != q) su_tri(m, last + (k + 1) % n, corners + q, corners + q1);
    }
    return true;
}

bool field_mesh(cam_mesh_t *m, double (*h)(double x, double y), int n)
{
    cam_mesh_init(m);
    if (!h || n < 2 || n > 4096) return false;
    if (!su_mesh_room(m, (int64_t)n * n, 2 * (int64_t)(n - 1) * (n - 1))) return false;
    // n x n heights over [-20, 20] squared. Example: n = 401 gives a step of 0.1. The limit 4096
    // keeps the vertices under su_mesh_room's bound.
    double step = 40.0 / (n - 1);
    for (int j = 0; j < n; j++) {
        for (int i = 0; i < n; i++) {
            double x = i * step - 20, y = j * step - 20;
            su_vertex(m, x, y, h(x, y));
        }
    }
    for (int j = 0; j + 1 < n; j++) {
        for (int i = 0; i + 1 < n; i++) {
            int l = j * n + i;
            su_tri(m, l, l + 1, l + n + 1);
            su_tri(m, l, l + n + 1, l + n);
        }
    }
    return true;
}

// ---- what 3D toolpaths left --------------------------------------------------------------------

double dome_into(const cam_tp_t *tp, const double area[4], double *past, double r, double a)
{
    // area is x0, y0, x1, y1. The result is how far any walked point comes within radius 20 plus a
    // of the dome centre, or below a over the 60 by 60 floor.
    double deepest = -1e9;
    *past = 0;
    if (!tp) return deepest;
    su_walk(tp, [&](int kind, double x, double y, double z) {
        if (kind != CAM_MOVE_RAPID) {
            double out = fmax(fmax(x - area[2], area[0] - x), fmax(y - area[3], area[1] - y));
            if (out > *past) *past = out;
        }
        double rho2 = x * x + y * y, d;
        // A positive r is a ball with its centre r above the tip. d is that centre's distance to
        // the origin less r. Example: r = 3 resting on the apex at 20 + a gives reach 0.
        if (r > 0) {
            d = sqrt(rho2 + (z + r) * (z + r)) - r;
        } else {
            // r <= 0 means a flat end of radius -r: d is the distance from the origin to the
            // bottom disc.
            double up = fmax(z, 0), side = fmax(sqrt(rho2) + r, 0);
            d = sqrt(up * up + side * side);
        }
        double reach = 20 + a - d;
        if (fabs(x) <= 30 && fabs(y) <= 30) reach = fmax(reach, a - z);
        if (reach > deepest) deepest = reach;
    });
    return deepest;
}

double boss_into(const cam_lines3_t *lines, double *foot_min, double *foot_max, double *length, double r)
{
    double deepest = -1e9;
    *foot_min = *foot_max = NAN;
    *length = 0;
    for (int32_t l = 0; lines && l < lines->count; l++) {
        const cam_line3_t &line = lines->lines[l];
        for (int32_t k = 1; k < line.count; k++) {
            const double *p = line.pts[k - 1], *q = line.pts[k];
            double len = sqrt((q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1]) +
                              (q[2] - p[2]) * (q[2] - p[2]));
            *length += len;
            // Steps of at most 0.05 mm, as in su_walk.
            int n = len > 0 ? (int)ceil(fmin(len, 10000) / su_cell) : 0;
            for (int s = 0; s <= n + 1; s++) {
                double t = (double)s / (n + 1);
                double x = p[0] + (q[0] - p[0]) * t, y = p[1] + (q[1] - p[1]) * t, z = p[2] + (q[2] - p[2]) * t;
                double hx = fmax(fabs(x) - 5, 0), hy = fmax(fabs(y) - 5, 0), h2 = hx * hx + hy * hy;
                double c = z + r;
                // The distance squared from the ball's centre to a 10 by 10 column 5 high.
                double d2 = c > 5 ? h2 + (c - 5) * (c - 5) : c < 0 ? h2 + c * c : h2;
                // A point below 0 is also into the floor, by -z.
                double reach = fmax(r - sqrt(d2), -z);
                if (reach > deepest) deepest = reach;
                if (z < 0.05) {
                    double h = sqrt(h2);
                    // Written so that the first value replaces the NaN starts. Only points within
                    // 0.05 of the floor set the foot, by their distance from the column's sides.
                    if (!(h >= *foot_min)) *foot_min = h;
                    if (!(h <= *foot_max)) *foot_max = h;
                }
            }
        }
    }
    return deepest;
}

namespace {

// The ball stamped into rows [row0, row1) of the grid only: bands of rows are stamped on the
// parallel loop, each cell taking the least of what reaches it.
void su_ball_rows(float *grid, int cols, int row0, int row1, double x0, double y0, double r, double x, double y,
                  double z)
{
    if (!grid || cols <= 0 || row1 <= row0 || !(r > 0) || !std::isfinite(x) || !std::isfinite(y) ||
        !std::isfinite(z))
        return;
    // Clamped as doubles first: a ball far off the grid must not overflow an int.
    double c0 = fmax(ceil((x - r - x0) / su_cell), 0), c1 = fmin(floor((x + r - x0) / su_cell), cols - 1.0);
    // Rows are clamped to the band, so parallel bands never write the same cell.
    double r0 = fmax(ceil((y - r - y0) / su_cell), row0), r1 = fmin(floor((y + r - y0) / su_cell), row1 - 1.0);
    if (!(c0 <= c1 && r0 <= r1)) return;
    for (int j = (int)r0; j <= (int)r1; j++) {
        double dy = y0 + j * su_cell - y;
        for (int i = (int)c0; i <= (int)c1; i++) {
            double dx = x0 + i * su_cell - x, d2 = dx * dx + dy * dy;
            if (d2 > r * r) continue;
            // The ball's lower surface over the cell, given its tip at z; each cell keeps the
            // lowest.
            float h = (float)(z + r - sqrt(r * r - d2));
            float &cell = grid[(size_t)j * (size_t)cols + (size_t)i];
            if (h < cell) cell = h;
        }
    }
}

}   // namespace

void ball_at(float *grid, int cols, int rows, double x0, double y0, double r, double x, double y, double z)
{
    su_ball_rows(grid, cols, 0, rows, x0, y0, r, x, y, z);
}

namespace {

// The ball stamped along every feed move of a flattened toolpath, every 0.05 mm or less, into
// rows [row0, row1).
void su_stamp_feeds(const cam_tp_t *flat, float *grid, int cols, int row0, int row1, const double area[4], double R)
{
    double cur[3] = {NAN, NAN, NAN};
    // Moves whose y span misses the band widened by R and one row are not stamped.
    double ylo = area[1] + (row0 - 1) * su_cell - R, yhi = area[1] + row1 * su_cell + R;
    for (int32_t k = 0; k < flat->n; k++) {
        const cam_move_t &m = flat->moves[k];
        double end[3] = {std::isnan(m.x) ? cur[0] : m.x, std::isnan(m.y) ? cur[1] : m.y,
                         std::isnan(m.z) ? cur[2] : m.z};
        bool from = !std::isnan(cur[0]) && !std::isnan(cur[1]) && !std::isnan(cur[2]);
        // Only feeds from a fully known point cut. Rapids leave no mark, and arcs were flattened
        // already.
        if (m.kind == CAM_MOVE_FEED && from && !(fmax(cur[1], end[1]) < ylo || fmin(cur[1], end[1]) > yhi)) {
            double len = sqrt((end[0] - cur[0]) * (end[0] - cur[0]) + (end[1] - cur[1]) * (end[1] - cur[1]) +
                              (end[2] - cur[2]) * (end[2] - cur[2]));
            double q = ceil(len / su_cell);
            // A NaN, zero or huge length gets one step, stamping both ends.
            int n = q >= 1 && q < 1e8 ? (int)q : 1;
            for (int s = 0; s <= n; s++) {
                double t = (double)s / n;
                su_ball_rows(grid, cols, row0, row1, area[0], area[1], R, cur[0] + (end[0] - cur[0]) * t,
                             cur[1] + (end[1] - cur[1]) * t, cur[2] + (end[2] - cur[2]) * t);
            }
        }
        memcpy(cur, end, sizeof cur);
    }
}

// What ridge_left works out, shared by the bands of rows it is split into.
struct su_ridge_t {
    const cam_tp_t *flat;
    const cam_dc_t *dc;
    const cam_cutter_t *ball, *needle;
    const double *area;
    int cols, rows;
    // Z and S are the same array. Z holds the ball's drops until su_ridge_surface writes the
    // needle's heights over it.
    double *Z;   // the ball's tip over each cell
    // L is what the feeds left and B the best a ball can leave. Both start at infinity.
    float *L, *B;
    double *S;
};

void su_ridge_drops(void *ctx, int32_t begin, int32_t end)
{
    const su_ridge_t *w = (const su_ridge_t *)ctx;
    for (int j = begin; j < end; j++)
        for (int i = 0; i < w->cols; i++)
            w->Z[(size_t)j * w->cols + i] =
                cam_dc_drop(w->dc, w->ball, w->area[0] + i * su_cell, w->area[1] + j * su_cell, -INFINITY);
}

// The best the ball can leave and what the feeds left, in this band of rows.
void su_ridge_stamps(void *ctx, int32_t begin, int32_t end)
{
    const su_ridge_t *w = (const su_ridge_t *)ctx;
    double R = w->ball->radius;
    // A ball from up to this many rows away reaches into the band, so those rows' drops are read
    // too. This needs every drop done first.
    int reach = (int)ceil(R / su_cell) + 1;
    for (int j = begin - reach > 0 ? begin - reach : 0; j < end + reach && j < w->rows; j++)
        for (int i = 0; i < w->cols; i++) {
            double z = w->Z[(size_t)j * w->cols + i];
            if (std::isfinite(z))
                su_ball_rows(w->B, w->cols, begin, end, w->area[0], w->area[1], R, w->area[0] + i * su_cell,
                             w->area[1] + j * su_cell, z);
        }
    su_stamp_feeds(w->flat, w->L, w->cols, begin, end, w->area, R);
}

// Where the ball can touch the true surface, the best is the surface itself.
void su_ridge_surface(void *ctx, int32_t begin, int32_t end)
{
    const su_ridge_t *w = (const su_ridge_t *)ctx;
    double R = w->ball->radius;
    for (int j = begin; j < end; j++)
        for (int i = 0; i < w->cols; i++) {
            double x = w->area[0] + i * su_cell, y = w->area[1] + j * su_cell;
            int32_t who = -1;
            size_t k = (size_t)j * w->cols + i;
            w->S[k] = cam_dc_drop_who(w->dc, w->needle, x, y, -INFINITY, &who);
            if (who < 0 || who >= w->dc->count) continue;
            const double *nv = w->dc->tris[who].n;
            // A ball touching at this point along its normal would have its tip at S + R nz - R.
            double tip = w->S[k] + R * nv[2] - R;
            // If the ball dropped at that offset comes down no lower than that tip, plus 0.1 um,
            // it can touch here, so the best finish is the surface itself.
            if (cam_dc_drop(w->dc, w->ball, x + R * nv[0], y + R * nv[1], -INFINITY) <= tip + 0.0001)
                w->B[k] = fminf(w->B[k], (float)w->S[k]);
        }
}

}   // namespace

double ridge_left(const cam_tp_t *tp, const cam_dc_t *dc, const cam_cutter_t *ball, const double area[4],
                  double *gouge, double where[3])
{
    *gouge = 99;
    where[0] = where[1] = where[2] = 0;
    double R = ball->radius;
    double wide = (area[2] - area[0]) / su_cell, high = (area[3] - area[1]) / su_cell;
    // At most 20,000 cells a side, 1000 mm at 0.05.
    if (!(wide >= 0 && high >= 0 && wide < 20000 && high < 20000)) return 99;
    // The 1e-6 guards a quotient like 199.9999999 from losing its last column.
    int cols = (int)(wide + 1e-6) + 1, rows = (int)(high + 1e-6) + 1;
    size_t cells = (size_t)cols * (size_t)rows;
    float *L = (float *)malloc(sizeof(float) * cells), *B = (float *)malloc(sizeof(float) * cells);
    double *S = (double *)malloc(sizeof(double) * cells);
    cam_tp_t flat;
    tp_flat(tp, &flat);
    cam_cutter_t needle;
    char err[200];
    if (!L || !B || !S || !flat.moves || !cam_cutter(&needle, CAM_CUT_FLAT, err, sizeof err, 0.002, 0, 0)) {
        free(L), free(B), free(S);
        cam_tp_free(&flat);
        return 99;
    }
    for (size_t k = 0; k < cells; k++) L[k] = B[k] = INFINITY;
    // The ball's tips over the cells (in S first), its stamps and the feeds' in bands of rows, then
    // the surface where the ball reaches it.
    su_ridge_t w = {&flat, dc, ball, &needle, area, cols, rows, S, L, B, S};
    // The order matters: stamps read drops across band edges, and the surface pass then overwrites
    // those drops in S.
    cam_par_for(rows, 8, su_ridge_drops, &w);
    cam_par_for(rows, 32, su_ridge_stamps, &w);
    cam_par_for(rows, 8, su_ridge_surface, &w);
    // Border cells miss stamps from balls outside the area, so they are not judged.
    int edge = (int)ceil(R / su_cell) + 1;
    double most = 0;
    bool any_left = false, any_gouge = false;
    for (int j = edge; j < rows - edge; j++) {
        for (int i = edge; i < cols - edge; i++) {
            size_t k = (size_t)j * cols + i;
            // Central differences over two cells, 0.1 mm.
            double sx = ((double)B[k + 1] - B[k - 1]) / 0.1, sy = ((double)B[k + cols] - B[k - cols]) / 0.1;
            double norm = sqrt(1 + sx * sx + sy * sy);
            // Vertical gaps become normal distances. Example: a 45 degree slope gives a norm of
            // sqrt 2, so 0.1 becomes 0.071. "under" is positive where the feeds went below the
            // surface.
            double left = ((double)L[k] - B[k]) / norm, under = (S[k] - L[k]) / norm;
            // Self-comparison drops NaN cells, such as infinity less infinity where nothing
            // reached. The first valid cell replaces the start even when negative. where[2]
            // records the slope there.
            if (left == left && (!any_left || left > most)) {
                most = left, any_left = true;
                where[0] = area[0] + i * su_cell, where[1] = area[1] + j * su_cell, where[2] = sqrt(sx * sx + sy * sy);
            }
            if (under == under && (!any_gouge || under > *gouge)) *gouge = under, any_gouge = true;
        }
    }
    free(L), free(B), free(S);
    cam_tp_free(&flat);
    return most;
}

// ---- shapes ------------------------------------------------------------------------------------

int shape_of(const char *json, cam_shape_t *shape, char *err, size_t errn)
{
    char why[160] = "";
    json_node *spec = json ? json_parse(json, why, sizeof why) : nullptr;
    if (!spec) {
        // A null or unparsed text leaves an empty shape and the parser's reason, or "no text".
        snprintf(err, errn, "json: %s", why[0] ? why : "no text");
        cam_shape_init(shape);
        return 0;
    }
    bool ok = cam_import(spec, shape, err, errn);
    json_free(spec);
    return ok ? 1 : 0;
}

void st_clause(st_bad_t *bad, const char *format, ...)
{
    // A clause needs 3 bytes for its space, ';' and NUL. len must stay below the buffer's size.
    size_t room = sizeof bad->text - bad->len;
    if (room < 3) return;
    char *at = bad->text + bad->len;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(at + 1, room - 2, format, ap);
    va_end(ap);
    if (n < 0) return;
    // Long text is cut to fit. Example: room 10 with a 10-character clause writes " abcdefg;" and
    // adds 9 to len.
    size_t put = (size_t)n < room - 3 ? (size_t)n : room - 3;
    at[0] = ' ';
    at[1 + put] = ';';
    at[2 + put] = 0;
    bad->len += put + 2;
}

st_text_t st_text(size_t most)
{
    // A most of 0, or one past the buffer, means the whole buffer less its NUL.
    st_text_t t = {};
    t.most = most;
    return t;
}

void st_add(st_text_t *t, const char *format, ...)
{
    // Marks the text bad even when nothing more fits.
    t->bad = true;
    size_t most = t->most && t->most < sizeof t->text ? t->most : sizeof t->text - 1;
    if (t->len >= most) return;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(t->text + t->len, most + 1 - t->len, format, ap);
    va_end(ap);
    // vsnprintf's count can exceed what was written, so len is capped at most. Example: most 5
    // with "abcdefg" keeps "abcde" and len 5.
    if (n > 0) t->len = t->len + (size_t)n > most ? most : t->len + (size_t)n;
}
