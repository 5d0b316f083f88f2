// Offsets and bands: each path gets band polygons of its own (rectangles along straight
// segments, annular sectors along arcs, wedges at corners, half discs at open ends) whose arcs
// carry curve tags; the region machinery unites or subtracts them and rebuilds exact arcs, so a
// square grows corner arcs of exactly the offset radius and an arc offsets to a concentric arc.
#include <cmath>
#include <cstdio>
#include <new>

#include "cam/cam_region.h"
#include "cam/cam_region_work.h"
#include "foundation/cam_math.h"

using Clipper2Lib::Clipper64;
using Clipper2Lib::Path64;
using Clipper2Lib::Paths64;
using Clipper2Lib::PolyTree64;

static const double co_pi = 3.141592653589793;
// How far each band piece is stretched past its ends and sides so that neighbouring pieces
// overlap; after rounding to integer units, pieces that only touched could leave a slit in the
// union.
static const double co_lap = 0.0003;   // how far each piece reaches past its neighbours, mm

// Where band pieces go: arcs are registered in tags, polygons are appended to dst, and d is the
// half-width.
struct co_band_t {
    cam_rg_tags_t *tags;
    Paths64 *dst;
    double d;
    int side;   // 0 both sides, +1 the left of the path only, -1 the right only
};

static void co_arc_points(cam_rg_tags_t &tags, Path64 &poly, double cx, double cy, double r, double start,
                          double sweep)
{
    // The curve id is shifted by one so that tag 0 stays free for points on straight edges, as
    // pushed by co_rect and by a sector's centre.
    int64_t tag = tags.curve(cx, cy, r) + 1;
    int n = cam_arc_steps(r, sweep, 0.0005);
    for (int i = 0; i <= n; i++) {
        double sn, cs;
        // The last point is taken at exactly start + sweep, not at n * sweep / n, so the arc ends
        // where its neighbours expect.
        cam_sincos(&sn, &cs, i == n ? start + sweep : start + i * sweep / n);
        cam_rg_push(poly, cam_rg_unit(cx + r * cs), cam_rg_unit(cy + r * sn), tag);
    }
}

// Annular sector between radii ri and ro, starting at angle a with signed sweep s, widened by o
// radians at both ends. A negative sweep is turned into a positive one starting at a + s, so the
// outer arc always runs counter-clockwise and the inner one runs back. Example: with w = 1, o =
// 0.0003 rad; with w = 0.01, the 0.05 floor gives o = 0.006 rad.
static void co_sector(const co_band_t &b, double cx, double cy, double ri, double ro, double a, double s)
{
    double w = ri > 1e-6 ? fmin(ri, ro) : ro;
    double o = fmin(co_lap / fmax(w, 0.05), 0.01);
    double from = (s < 0 ? a + s : a) - o, span = fabs(s) + 2 * o;
    Path64 poly;
    co_arc_points(*b.tags, poly, cx, cy, ro, from, span);
    // With no usable inner radius, the piece is closed through the centre as a wedge; this also
    // covers arcs narrower than the band, where r - d falls to zero or below.
    if (ri <= 1e-6)
        cam_rg_push(poly, cam_rg_unit(cx), cam_rg_unit(cy), 0);
    else
        co_arc_points(*b.tags, poly, cx, cy, ri, from + span, -span);
    cam_rg_close(*b.dst, poly);
}

// Rectangle along a straight segment, with its across-extent measured on the left normal (nx, ny).
// Side 1 spans from co_lap on the right to d on the left, side -1 the mirror of that, and side 0
// spans -d to d. Zero-length segments are dropped because they have no direction.
static void co_rect(const co_band_t &b, const cam_seg_t &s)
{
    double len = cam_hypot(s.x1 - s.x0, s.y1 - s.y0);
    if (len < 1e-9) return;
    double ux = (s.x1 - s.x0) / len, uy = (s.y1 - s.y0) / len, nx = -uy, ny = ux;
    double lo = b.side == 1 ? -co_lap : -b.d, hi = b.side == -1 ? co_lap : b.d;
    double x0 = s.x0 - co_lap * ux, y0 = s.y0 - co_lap * uy, x1 = s.x1 + co_lap * ux, y1 = s.y1 + co_lap * uy;
    const double corners[4][2] = {{x0 + lo * nx, y0 + lo * ny}, {x1 + lo * nx, y1 + lo * ny},
                                  {x1 + hi * nx, y1 + hi * ny}, {x0 + hi * nx, y0 + hi * ny}};
    Path64 poly;
    for (const double *c : corners) cam_rg_push(poly, cam_rg_unit(c[0]), cam_rg_unit(c[1]), 0);
    cam_rg_close(*b.dst, poly);
}

static void co_arc_piece(const co_band_t &b, const cam_seg_t &s)
{
    // The left of a counter-clockwise arc is towards its centre. So a left-only band keeps the
    // inner ring and trims the outer edge to r + co_lap, and clockwise arcs swap the two.
    double ri = s.r - b.d, ro = s.r + b.d;
    bool ccw = s.sweep > 0;
    if (b.side == 1) {
        if (ccw) ro = s.r + co_lap; else ri = s.r - co_lap;
    } else if (b.side == -1) {
        if (ccw) ri = s.r - co_lap; else ro = s.r + co_lap;
    }
    co_sector(b, s.cx, s.cy, ri, ro, s.a0, s.sweep);
}

// Angle of a normal of the segment's tangent at one end: left (+1) or right (-1).
static double co_normal(const cam_seg_t &s, int at_end, int left)
{
    double t[2];
    cam_seg_tangent(&s, at_end, t);
    return left > 0 ? cam_atan2(t[0], -t[1]) : cam_atan2(-t[0], t[1]);
}

static void co_corner(const co_band_t &b, const cam_seg_t &prev, const cam_seg_t &next, double x, double y)
{
    // Only the outer side of a turn needs a wedge, since the rectangles already overlap on the
    // inner side. A left turn (t > 0) opens on the right, so a left-only band skips it. The wedge
    // starts at prev's end normal on the outer side and sweeps t, which is negative and clockwise
    // for right turns.
    double t = cam_turn(&prev, &next);
    if (fabs(t) < 1e-12) return;
    if ((b.side == 1 && t > 0) || (b.side == -1 && t < 0)) return;
    co_sector(b, x, y, 0, b.d, co_normal(prev, 1, t < 0 ? 1 : -1), t);
}

static void co_put_band(const co_band_t &b, const cam_path_t *src)
{
    cam_path_t path;
    // The source stays untouched. The guard frees the copy on every return and on exceptions.
    if (!cam_path_copy(&path, src)) throw std::bad_alloc();
    struct co_guard_t {
        cam_path_t *p;
        ~co_guard_t() { cam_path_free(p); }
    } guard = {&path};
    cam_rg_clean(&path, 1e-6);
    if (path.n < 1) return;
    // A point, or a path shorter than 1e-6, becomes a full disc of radius d.
    if (path.n == 1 || cam_path_length(&path) < 1e-6) {
        Path64 poly;
        co_arc_points(*b.tags, poly, path.v[0][0], path.v[0][1], b.d, 0, 2 * co_pi);
        cam_rg_close(*b.dst, poly);
        return;
    }
    int n = cam_path_segs(&path);
    std::vector<cam_seg_t> segs((size_t)n);
    for (int i = 0; i < n; i++) cam_path_seg(&path, i, &segs[(size_t)i]);
    for (const cam_seg_t &s : segs) {
        if (s.arc && s.r > 1e-6)
            co_arc_piece(b, s);
        else
            co_rect(b, s);
    }
    for (int i = path.closed ? 0 : 1; i < n; i++) {   // open paths: inner vertices only
        const cam_seg_t &prev = segs[(size_t)((i + n - 1) % n)], &next = segs[(size_t)i];
        co_corner(b, prev, next, path.v[i][0], path.v[i][1]);
    }
    if (!path.closed) {
        const cam_seg_t &first = segs[0], &last = segs[(size_t)n - 1];
        // End caps are half discs. At the start, the sweep runs counter-clockwise from the left
        // normal through the backward direction. At the end, it runs from the right normal through
        // the forward direction.
        co_sector(b, first.x0, first.y0, 0, b.d, co_normal(first, 0, 1), co_pi);
        co_sector(b, last.x1, last.y1, 0, b.d, co_normal(last, 1, -1), co_pi);
    }
}

// One Clipper pass under the non-zero rule, with the tag callback set before paths are added.
// Union grows and difference shrinks. A failed execute throws cam_rg_range_t, and cam_rg_rebuild
// turns the tree back into paths with arcs.
static void co_unite(cam_rg_tags_t &tags, const Paths64 &subject, const Paths64 &clip, bool subtract,
                     cam_paths_t *out)
{
    Clipper64 c;
    cam_rg_callback(c, tags);
    c.AddSubject(subject);
    c.AddClip(clip);
    PolyTree64 tree;
    auto op = subtract ? Clipper2Lib::ClipType::Difference : Clipper2Lib::ClipType::Union;
    if (!c.Execute(op, Clipper2Lib::FillRule::NonZero, tree)) throw cam_rg_range_t{};
    cam_rg_rebuild(tree, tags, out);
}

static void co_offset(const cam_paths_t *paths, cam_paths_t *out, double d)
{
    // Normalised first, so every loop is oriented as its place in the region says.
    cam_paths_t region;
    cam_rg_region(paths, 1, nullptr, 1, 0, &region);
    struct co_guard_t {
        cam_paths_t *p;
        ~co_guard_t() { cam_paths_free(p); }
    } guard = {&region};
    cam_rg_tags_t tags;
    Paths64 subject, clip;
    // Once loops are normalised, the right side of every loop lies outside the material, for holes
    // as well. Growing therefore unites right-side bands, and shrinking subtracts left-side ones.
    co_band_t b = {&tags, &clip, fabs(d), d > 0 ? -1 : 1};
    for (int i = 0; i < region.n; i++) {
        cam_rg_put_path(tags, &region.p[i], subject);
        co_put_band(b, &region.p[i]);
    }
    co_unite(tags, subject, clip, d < 0, out);
}

int cam_offset(const cam_paths_t *paths, cam_paths_t *out, char *err, size_t errn, double d)
{
    // out is initialised first, so it is valid on every failing return.
    cam_paths_init(out);
    if (!std::isfinite(d)) {
        char num[64];
        cam_fmt(num, sizeof num, 6, d);
        snprintf(err, errn, "offset: %s mm is not a distance", num);
        return 0;
    }
    // Near-zero distances only normalise the region.
    if (fabs(d) < 1e-9) return cam_region(paths, 1, nullptr, 1, 0, out, err, errn);
    return cam_rg_run("offset", out, err, errn, [&] { co_offset(paths, out, d); });
}

int cam_band(const cam_paths_t *paths, cam_paths_t *out, char *err, size_t errn, double r)
{
    cam_paths_init(out);
    // !(r > 0) also rejects NaN.
    if (!(r > 0) || !std::isfinite(r)) {
        char num[64];
        cam_fmt(num, sizeof num, 6, r);
        snprintf(err, errn, "band: %s mm is not a radius", num);
        return 0;
    }
    return cam_rg_run("band", out, err, errn, [&] {
        cam_rg_tags_t tags;
        Paths64 bands;
        co_band_t b = {&tags, &bands, r, 0};
        // Bands on both sides of every path are united with an empty clip. Null paths give an
        // empty result.
        for (int i = 0; paths && i < paths->n; i++) co_put_band(b, &paths->p[i]);
        co_unite(tags, bands, Paths64(), false, out);
    });
}
