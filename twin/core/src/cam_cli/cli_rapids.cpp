// The rapid check: a program read as absolute millimetres over a height grid of the stock,
// counting the rapid moves that would run the tool into material not yet cut away.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam_cli/cam_cli.h"

namespace {

const double rg_eps = 1e-9;

struct rg_line_t {
    const char *at;
    size_t len;
};

// The next line of the text from *pos; false at its end.
bool rg_next(const char *text, size_t size, size_t *pos, rg_line_t *line)
{
    if (*pos >= size) return false;
    const char *s = text + *pos;
    const char *nl = (const char *)memchr(s, '\n', size - *pos);
    line->at = s;
    line->len = nl ? (size_t)(nl - s) : size - *pos;
    *pos += line->len + 1;
    return true;
}

bool rg_moves(const bool seen[26])
{
    return seen['X' - 'A'] || seen['Y' - 'A'] || seen['Z' - 'A'];
}

// Pass one: the XY extent of every move, arcs widened by their radius. False when none moved.
bool rg_extent(const char *text, size_t size, double box[4])
{
    double val[26] = {}, x = 0, y = 0;
    bool seen[26];
    int motion = 0;
    bool g53 = false;
    box[0] = box[1] = INFINITY;
    box[2] = box[3] = -INFINITY;
    rg_line_t ln;
    for (size_t pos = 0; rg_next(text, size, &pos, &ln);) {
        rg_words(ln.at, ln.len, val, seen, &motion, &g53);
        if (g53 || !rg_moves(seen)) continue;
        double tx = seen['X' - 'A'] ? val['X' - 'A'] : x, ty = seen['Y' - 'A'] ? val['Y' - 'A'] : y;
        double rho = 0;
        if (motion == 2 || motion == 3)
            rho = hypot(seen['I' - 'A'] ? val['I' - 'A'] : 0, seen['J' - 'A'] ? val['J' - 'A'] : 0);
        box[0] = fmin(box[0], fmin(tx, x - rho));
        box[1] = fmin(box[1], fmin(ty, y - rho));
        box[2] = fmax(box[2], fmax(tx, x + rho));
        box[3] = fmax(box[3], fmax(ty, y + rho));
        x = tx;
        y = ty;
    }
    return box[0] <= box[2];
}

// Whether a cell's centre lies within r of (x, y): the one test every stamp makes.
inline bool rg_within(const rg_grid_t *g, long row, long col, double x, double y, double r)
{
    double dx = g->x0 + (col + 0.5) * g->cell - x, dy = g->y0 + (row + 0.5) * g->cell - y;
    return dx * dx + dy * dy <= r * r;
}

// The columns of a row within r of (x, y), as rg_within finds them cell by cell (they form one
// run, the test growing with the distance along the row); false when there are none in c0..c1.
bool rg_span(const rg_grid_t *g, long row, double x, double y, double r, long c0, long c1, long *lo, long *hi)
{
    double dy = g->y0 + (row + 0.5) * g->cell - y;
    if (dy * dy > r * r) return false;
    double w = sqrt(r * r - dy * dy) / g->cell, mid = (x - g->x0) / g->cell - 0.5;
    long a = (long)ceil(mid - w), b = (long)floor(mid + w);
    a = a < c0 ? c0 : a > c1 ? c1 : a;
    b = b < c0 ? c0 : b > c1 ? c1 : b;
    // The estimate is off by a cell at most where rounding decides: settle both ends by the test.
    while (a > c0 && rg_within(g, row, a - 1, x, y, r)) a--;
    while (a <= b && !rg_within(g, row, a, x, y, r)) a++;
    while (b < c1 && rg_within(g, row, b + 1, x, y, r)) b++;
    while (b >= a && !rg_within(g, row, b, x, y, r)) b--;
    if (a > b) return false;
    *lo = a, *hi = b;
    return true;
}

// The area of uncut material above z within R − cell of the segment (leaving out the disc of R
// round the start of a move that has a length).
double rg_hit_area(const rg_grid_t *g, double ax, double ay, double bx, double by, double z)
{
    if (!std::isfinite(ax + ay + bx + by + z + g->r)) return 0;
    double reach = g->r - g->cell;
    double dx = bx - ax, dy = by - ay, l2 = dx * dx + dy * dy;
    long c0 = (long)floor((fmin(ax, bx) - reach - g->x0) / g->cell), c1 = (long)ceil((fmax(ax, bx) + reach - g->x0) / g->cell);
    long r0 = (long)floor((fmin(ay, by) - reach - g->y0) / g->cell), r1 = (long)ceil((fmax(ay, by) + reach - g->y0) / g->cell);
    if (c0 < 0) c0 = 0;
    if (r0 < 0) r0 = 0;
    if (c1 > g->nx - 1) c1 = g->nx - 1;
    if (r1 > g->ny - 1) r1 = g->ny - 1;
    long count = 0;
    for (long row = r0; row <= r1; row++) {
        double cy = g->y0 + (row + 0.5) * g->cell;
        for (long col = c0; col <= c1; col++) {
            double cx = g->x0 + (col + 0.5) * g->cell;
            double t = l2 > 0 ? ((cx - ax) * dx + (cy - ay) * dy) / l2 : 0;
            t = t < 0 ? 0 : t > 1 ? 1 : t;
            double px = ax + t * dx - cx, py = ay + t * dy - cy;
            if (reach < 0 || px * px + py * py > reach * reach) continue;
            if (l2 > 0 && (cx - ax) * (cx - ax) + (cy - ay) * (cy - ay) <= g->r * g->r) continue;
            if (g->cells[(size_t)row * (size_t)g->nx + (size_t)col] > z + 1e-6) count++;
        }
    }
    return (double)count * g->cell * g->cell;
}

// One move's samples as the stamps place them: a straight segment, or an arc about (cx, cy)
// from angle a0 to a1 at radius rad; n samples from t = 0 to 1.
struct rg_move_t {
    bool arc;
    double fx, fy, tx, ty, cx, cy, a0, a1, rad;
    long n;
};

inline void rg_at(const rg_move_t *m, long i, double *x, double *y)
{
    double t = (double)i / (double)(m->n - 1);
    if (m->arc) {
        double a = m->a0 + t * (m->a1 - m->a0);
        *x = m->cx + m->rad * cos(a), *y = m->cy + m->rad * sin(a);
    } else {
        *x = m->fx + t * (m->tx - m->fx), *y = m->fy + t * (m->ty - m->fy);
    }
}

// Lowers one cell to z: the stamps' own rule, as a minimum of floats.
inline void rg_lower(float *c, float zf)
{
    *c = *c < zf ? *c : zf;
}

// Whether a sample of the move lies within the radius of the cell's centre, by the stamps' own
// test: only the samples next to the nearest by position along the move can (and the two ends).
bool rg_touches(const rg_grid_t *g, const rg_move_t *m, long row, long col)
{
    double px = g->x0 + (col + 0.5) * g->cell, py = g->y0 + (row + 0.5) * g->cell;
    long last = m->n - 1, near[8];
    int k = 0;
    near[k++] = 0, near[k++] = last;
    if (m->arc) {
        double span = m->a1 - m->a0, phi = atan2(py - m->cy, px - m->cx);
        for (int turn = -2; turn <= 2 && k < 8; turn++) {
            double f = (phi + turn * 2 * M_PI - m->a0) / span;
            if (f > -0.01 && f < 1.01) near[k++] = lround(f * (double)last);
        }
    } else {
        double dx = m->tx - m->fx, dy = m->ty - m->fy, l2 = dx * dx + dy * dy;
        near[k++] = l2 > 0 ? lround(((px - m->fx) * dx + (py - m->fy) * dy) / l2 * (double)last) : 0;
    }
    for (int j = 0; j < k; j++)
        for (long i = near[j] - 1; i <= near[j] + 1; i++) {
            if (i < 0 || i > last) continue;
            double x, y;
            rg_at(m, i, &x, &y);
            if (rg_within(g, row, col, x, y, g->r)) return true;
        }
    return false;
}

// The columns whose centres lie in [a, b], clamped to the grid; false when none.
inline bool rg_cols(const rg_grid_t *g, double a, double b, long *lo, long *hi)
{
    double fa = ceil((a - g->x0) / g->cell - 0.5), fb = floor((b - g->x0) / g->cell - 0.5);
    if (!(fa <= fb) || fb < 0 || fa > g->nx - 1) return false;
    *lo = fa < 0 ? 0 : (long)fa;
    *hi = fb > g->nx - 1 ? g->nx - 1 : (long)fb;
    return true;
}

// Where the row at height y crosses the points within R of the segment: one interval, the
// capsule being convex.
bool rg_capsule_row(const rg_move_t *m, double R, double y, double *lo, double *hi)
{
    *lo = INFINITY, *hi = -INFINITY;
    const double ends[2][2] = {{m->fx, m->fy}, {m->tx, m->ty}};
    for (const auto &e : ends) {
        double dy = y - e[1];
        if (dy * dy > R * R) continue;
        double h = sqrt(R * R - dy * dy);
        *lo = fmin(*lo, e[0] - h), *hi = fmax(*hi, e[0] + h);
    }
    double dx = m->tx - m->fx, dy = m->ty - m->fy, len = hypot(dx, dy);
    if (len > 0) {
        // Along the segment in [0, len] and across it in [-R, R], each linear in x.
        double ux = dx / len, uy = dy / len;
        double a = -INFINITY, b = INFINITY;
        const double coef[2] = {ux, -uy}, base[2] = {(y - m->fy) * uy, (y - m->fy) * ux}, from[2] = {0, -R},
                     to[2] = {len, R};
        for (int c = 0; c < 2; c++) {
            double k = coef[c], v = base[c] - k * m->fx;
            if (k == 0) {
                if (v < from[c] || v > to[c]) a = INFINITY;
                continue;
            }
            double p = (from[c] - v) / k, q = (to[c] - v) / k;
            a = fmax(a, fmin(p, q)), b = fmin(b, fmax(p, q));
        }
        if (a <= b) *lo = fmin(*lo, a), *hi = fmax(*hi, b);
    }
    return *lo <= *hi;
}

// Lowers to z every cell some sample of the move at one height reaches, as stamping each sample
// would, but row by row over the move's swept band: the cells well inside it are lowered at once,
// only those near its edge are tried against the samples nearest them.
void rg_sweep(rg_grid_t *g, const rg_move_t *m, double z)
{
    double R = fabs(g->r), len = m->arc ? fabs(m->a1 - m->a0) * m->rad : hypot(m->tx - m->fx, m->ty - m->fy);
    // Every point of the move has a sample within half a step: within R less that, a cell is reached.
    double step = len / (double)(m->n - 1), r_in = R - 0.5 * step - 1e-7, r_out = R + 1e-7;
    float zf = (float)z;
    double box[4];   // the move's own extent in XY
    double sx, sy, ex, ey;
    rg_at(m, 0, &sx, &sy);
    rg_at(m, m->n - 1, &ex, &ey);
    box[0] = fmin(sx, ex), box[1] = fmin(sy, ey), box[2] = fmax(sx, ex), box[3] = fmax(sy, ey);
    bool full = false;
    if (m->arc) {
        full = fabs(m->a1 - m->a0) >= 2 * M_PI - 1e-12;
        // The circle's extreme points that the arc passes.
        for (int q = -6; q <= 6; q++) {
            double a = q * 0.5 * M_PI;
            if (!full && !((a - m->a0) * (a - m->a1) <= 0)) continue;
            double px = m->cx + m->rad * cos(a), py = m->cy + m->rad * sin(a);
            box[0] = fmin(box[0], px), box[1] = fmin(box[1], py), box[2] = fmax(box[2], px), box[3] = fmax(box[3], py);
        }
    }
    double rlo = ceil((box[1] - r_out - g->y0) / g->cell - 0.5), rhi = floor((box[3] + r_out - g->y0) / g->cell - 0.5);
    if (!(rlo <= rhi)) return;
    if (rlo < 0) rlo = 0;
    if (rhi > g->ny - 1) rhi = g->ny - 1;
    long c_box_lo, c_box_hi;
    if (!rg_cols(g, box[0] - r_out, box[2] + r_out, &c_box_lo, &c_box_hi)) return;
    // An arc's sweep, for telling whether a direction from its centre lies within it.
    double s0x = cos(m->a0), s0y = sin(m->a0), s1x = cos(m->a1), s1y = sin(m->a1);
    if (m->a1 < m->a0) std::swap(s0x, s1x), std::swap(s0y, s1y);   // clockwise: the same sector from the end
    bool wide = fabs(m->a1 - m->a0) > M_PI;
    double in_lo = m->rad - r_in, in_hi = m->rad + r_in, out_lo = m->rad - r_out, out_hi = m->rad + r_out;
    double in_lo2 = in_lo > 0 ? in_lo * in_lo : 0, out_lo2 = out_lo > 0 ? out_lo * out_lo : -1;
    for (long row = (long)rlo; row <= (long)rhi; row++) {
        double y = g->y0 + (row + 0.5) * g->cell;
        float *cells = g->cells + (size_t)row * (size_t)g->nx;
        if (!m->arc) {
            double a, b, ia, ib;
            long lo, hi, ilo = 1, ihi = 0;
            if (!rg_capsule_row(m, r_out, y, &a, &b) || !rg_cols(g, a, b, &lo, &hi)) continue;
            if (r_in > 0 && rg_capsule_row(m, r_in, y, &ia, &ib) && rg_cols(g, ia, ib, &ilo, &ihi)) {
                ilo = ilo < lo ? lo : ilo, ihi = ihi > hi ? hi : ihi;
                for (long col = ilo; col <= ihi; col++) rg_lower(cells + col, zf);
            }
            for (long col = lo; col <= hi; col++) {
                if (col >= ilo && col <= ihi) {
                    col = ihi;
                    continue;
                }
                if (cells[col] > zf && rg_touches(g, m, row, col)) cells[col] = zf;
            }
            continue;
        }
        double dy = y - m->cy;
        if (dy * dy > out_hi * out_hi) continue;
        double h = sqrt(out_hi * out_hi - dy * dy);
        long lo, hi;
        if (!rg_cols(g, m->cx - h, m->cx + h, &lo, &hi)) continue;
        lo = lo < c_box_lo ? c_box_lo : lo, hi = hi > c_box_hi ? c_box_hi : hi;
        for (long col = lo; col <= hi; col++) {
            if (cells[col] <= zf) continue;   // lowered already: nothing to learn
            double vx = g->x0 + (col + 0.5) * g->cell - m->cx, q2 = vx * vx + dy * dy;
            bool within = full;
            if (!within) {
                double c0 = s0x * dy - s0y * vx, c1 = vx * s1y - dy * s1x;   // start × v, v × end
                within = wide ? !(c0 < 0 && c1 < 0) : (c0 >= 0 && c1 >= 0);
            }
            // How far the cell lies from the arc, as a square: from the circle within the sweep,
            // else from the nearer end.
            int side;   // 1 reached, 0 to try, -1 out of reach
            if (within) {
                side = r_in > 0 && q2 >= in_lo2 && q2 <= in_hi * in_hi ? 1 : q2 > out_hi * out_hi || q2 < out_lo2 ? -1 : 0;
            } else {
                double ax = vx + m->cx - sx, ay = y - sy, bx = vx + m->cx - ex, by = y - ey;
                double d2 = fmin(ax * ax + ay * ay, bx * bx + by * by);
                side = r_in > 0 && d2 <= r_in * r_in ? 1 : d2 > r_out * r_out ? -1 : 0;
            }
            if (side > 0 || (side == 0 && rg_touches(g, m, row, col))) cells[col] = zf;
        }
    }
}

}   // namespace

void rg_cut(rg_grid_t *g, int motion, const double from[3], const double to[3], double ci, double cj)
{
    rg_move_t m = {};
    m.arc = motion == 2 || motion == 3;
    m.fx = from[0], m.fy = from[1], m.tx = to[0], m.ty = to[1];
    double len;
    if (m.arc) {
        m.cx = from[0] + ci, m.cy = from[1] + cj;
        m.a0 = atan2(from[1] - m.cy, from[0] - m.cx);
        m.a1 = atan2(to[1] - m.cy, to[0] - m.cx);
        if (motion == 3 && !(m.a1 > m.a0 + 1e-12)) m.a1 += 2 * M_PI;
        if (motion == 2 && !(m.a1 < m.a0 - 1e-12)) m.a1 -= 2 * M_PI;
        m.rad = hypot(from[0] - m.cx, from[1] - m.cy);
        len = fabs(m.a1 - m.a0) * m.rad;
    } else {
        len = hypot(to[0] - from[0], to[1] - from[1]);
    }
    if (!std::isfinite(len)) return;   // a move of no size or a broken arc cuts nothing we can place
    m.n = (long)ceil(len / (0.5 * g->cell)) + 2;
    // At one height below the top, the samples' discs merge into a band swept at once.
    if (from[2] == to[2] && from[2] < 0 && std::isfinite(g->r) && std::isfinite(m.cx + m.cy)) {
        rg_sweep(g, &m, from[2]);
        double x, y;
        rg_at(&m, m.n - 1, &x, &y);
        g->has_last = true, g->last_x = x, g->last_y = y, g->last_z = from[2], g->last_r = g->r;
        return;
    }
    for (long i = 0; i < m.n; i++) {
        double t = (double)i / (double)(m.n - 1);
        double z = from[2] + t * (to[2] - from[2]);
        if (!(z < 0)) continue;
        double x, y;
        rg_at(&m, i, &x, &y);
        rg_stamp(g, x, y, z);
    }
}

namespace {

bool rg_grid_make(rg_grid_t *g, const double box[4], double rmax)
{
    double w = (box[2] - box[0]) + 2 * rmax + 2, h = (box[3] - box[1]) + 2 * rmax + 2;
    if (!std::isfinite(w * h)) return false;   // no grid can hold it
    g->cell = 0.1;
    if (w * h / 0.01 > 25000000.0) g->cell = sqrt(w * h / 25000000.0);
    double cols = ceil(w / g->cell), rows = ceil(h / g->cell);
    if (cols * rows > 1e8) return false;   // a hair-thin extent: one row of far too many cells
    g->nx = (int)cols;
    g->ny = (int)rows;
    g->x0 = box[0] - rmax - 1;
    g->y0 = box[1] - rmax - 1;
    g->cells = (float *)calloc((size_t)g->nx * (size_t)g->ny, sizeof(float));
    return g->cells != nullptr;
}

}   // namespace

void rg_radii(const char *spec, double radii[RG_TOOLS])
{
    for (int i = 0; i < RG_TOOLS; i++) radii[i] = 0;
    radii[0] = 3;
    if (!spec) return;
    const char *p = spec;
    for (bool first = true;; first = false) {
        char *end = nullptr;
        double v = strtod(p, &end);
        p = end;
        if (*p == ':') {
            double r = strtod(p + 1, &end);
            p = end;
            if (v >= 1 && v < (double)RG_TOOLS) radii[(int)v] = r;
            if (first) radii[0] = r;
        } else {
            radii[0] = v;
        }
        if (*p != ',') break;
        p++;
    }
}


void rg_words(const char *line, size_t len, double val[26], bool seen[26], int *motion, bool *g53)
{
    for (int i = 0; i < 26; i++) seen[i] = false;
    *g53 = false;
    char buf[256];
    for (size_t i = 0; i < len;) {
        char c = line[i];
        if (c == '(' || c == ';') break;
        if (c < 'A' || c > 'Z') {
            i++;
            continue;
        }
        // strtod on a bounded copy: the line is not NUL-terminated.
        size_t n = len - i - 1 < sizeof buf - 1 ? len - i - 1 : sizeof buf - 1;
        memcpy(buf, line + i + 1, n);
        buf[n] = 0;
        char *end = nullptr;
        double v = strtod(buf, &end);
        if (end == buf) {
            i++;
            continue;
        }
        val[c - 'A'] = v;
        seen[c - 'A'] = true;
        if (c == 'G') {
            if (v == 0 || v == 1 || v == 2 || v == 3) *motion = (int)v;
            else if (v == 53) *g53 = true;
        }
        i += 1 + (size_t)(end - buf);
    }
}

void rg_stamp(rg_grid_t *g, double x, double y, double z)
{
    double r = g->r;
    if (!std::isfinite(x + y + r)) return;
    long c0 = (long)floor((x - r - g->x0) / g->cell), c1 = (long)ceil((x + r - g->x0) / g->cell);
    long r0 = (long)floor((y - r - g->y0) / g->cell), r1 = (long)ceil((y + r - g->y0) / g->cell);
    if (c0 < 0) c0 = 0;
    if (r0 < 0) r0 = 0;
    if (c1 > g->nx - 1) c1 = g->nx - 1;
    if (r1 > g->ny - 1) r1 = g->ny - 1;
    // Along a move at one height the previous disc's cells are at that height already: only the
    // cells this disc adds can change, which spares the whole disc at every half cell.
    bool after = g->has_last && g->last_z == z && g->last_r == r;
    double px = g->last_x, py = g->last_y;
    g->has_last = true, g->last_x = x, g->last_y = y, g->last_z = z, g->last_r = r;
    if (r0 > r1 || r0 >= g->ny || c0 > c1) return;
    for (long row = r0; row <= r1; row++) {
        long lo, hi;
        if (!rg_span(g, row, x, y, r, c0, c1, &lo, &hi)) continue;
        long plo = 1, phi = 0;   // the previous disc's span in this row, empty unless after
        if (after) rg_span(g, row, px, py, r, c0, c1, &plo, &phi);
        float *cells = g->cells + (size_t)row * (size_t)g->nx;
        for (long col = lo; col <= hi; col++) {
            if (col >= plo && col <= phi) {
                col = phi;
                continue;
            }
            if ((double)cells[col] > z) cells[col] = (float)z;
        }
    }
}

int rapids_into(const char *text, const double *radii, int nradii, double *largest_mm2, int *line)
{
    *largest_mm2 = 0;
    *line = 0;
    if (!text || !*text || nradii < 1) return 0;
    size_t size = strlen(text);
    double rmax = 0;
    for (int i = 0; i < nradii; i++) rmax = fmax(rmax, radii[i]);
    double box[4];
    if (!rg_extent(text, size, box)) return 0;
    rg_grid_t g = {};
    if (!rg_grid_make(&g, box, rmax)) return -1;
    g.r = radii[0];
    double val[26] = {}, cur[3] = {0, 0, 50};
    bool seen[26], g53 = false;
    int motion = 0, count = 0, n = 0;
    rg_line_t ln;
    for (size_t pos = 0; rg_next(text, size, &pos, &ln);) {
        n++;
        rg_words(ln.at, ln.len, val, seen, &motion, &g53);
        if (seen['T' - 'A']) {
            double t = val['T' - 'A'];
            g.r = t >= 1 && t < nradii && radii[(int)t] > 0 ? radii[(int)t] : radii[0];
        }
        if (g53 || !rg_moves(seen)) continue;
        double to[3];
        for (int a = 0; a < 3; a++) to[a] = seen['X' - 'A' + a] ? val['X' - 'A' + a] : cur[a];
        double z = fmin(to[2], cur[2]);
        bool down = cur[2] - rg_eps > to[2], side = fabs(to[0] - cur[0]) + fabs(to[1] - cur[1]) > rg_eps;
        if (motion == 0 && z < -rg_eps && (down || side)) {
            double area = rg_hit_area(&g, cur[0], cur[1], to[0], to[1], z);
            if (area > 0.001) {
                count++;
                if (area > *largest_mm2) {
                    *largest_mm2 = area;
                    *line = n;
                }
            }
        }
        rg_cut(&g, motion, cur, to, seen['I' - 'A'] ? val['I' - 'A'] : 0, seen['J' - 'A'] ? val['J' - 'A'] : 0);
        for (int a = 0; a < 3; a++) cur[a] = to[a];
    }
    free(g.cells);
    return count;
}

int rapids_main(const char *program, const char *tool_r)
{
    double radii[RG_TOOLS];
    rg_radii(tool_r, radii);
    char *text = read_file_text(program, true);
    if (!text) {
        fprintf(stderr, "cannot read %s\n", program);
        return 2;
    }
    double largest = 0;
    int line = 0;
    int count = rapids_into(text, radii, RG_TOOLS, &largest, &line);
    free(text);
    printf("{\"rapids_into_material\":%d,\"largest_mm2\":%.4f,\"line\":%d}\n", count, largest, line);
    fflush(stdout);
    return count == 0 ? 0 : count > 0 ? 1 : 2;
}
