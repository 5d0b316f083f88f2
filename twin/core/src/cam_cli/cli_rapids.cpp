// The rapid check: a program read as absolute millimetres over a height grid of the stock,
// counting the rapid moves that would run the tool into material not yet cut away.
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

// Lowers the grid along a straight move or an arc about (cx, cy), sampled every half cell.
void rg_cut(rg_grid_t *g, int motion, const double from[3], const double to[3], double ci, double cj)
{
    double cx = from[0] + ci, cy = from[1] + cj, a0 = 0, a1 = 0, rad = 0, len;
    bool arc = motion == 2 || motion == 3;
    if (arc) {
        a0 = atan2(from[1] - cy, from[0] - cx);
        a1 = atan2(to[1] - cy, to[0] - cx);
        if (motion == 3 && !(a1 > a0 + 1e-12)) a1 += 2 * M_PI;
        if (motion == 2 && !(a1 < a0 - 1e-12)) a1 -= 2 * M_PI;
        rad = hypot(from[0] - cx, from[1] - cy);
        len = fabs(a1 - a0) * rad;
    } else {
        len = hypot(to[0] - from[0], to[1] - from[1]);
    }
    if (!std::isfinite(len)) return;   // a move of no size or a broken arc cuts nothing we can place
    long n = (long)ceil(len / (0.5 * g->cell)) + 2;
    for (long i = 0; i < n; i++) {
        double t = (double)i / (double)(n - 1);
        double z = from[2] + t * (to[2] - from[2]);
        if (!(z < 0)) continue;
        if (arc) {
            double a = a0 + t * (a1 - a0);
            rg_stamp(g, cx + rad * cos(a), cy + rad * sin(a), z);
        } else {
            rg_stamp(g, from[0] + t * (to[0] - from[0]), from[1] + t * (to[1] - from[1]), z);
        }
    }
}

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
