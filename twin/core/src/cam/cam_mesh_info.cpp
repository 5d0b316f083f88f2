// Mesh measures for the user: box, area, volume, whether the mesh is a closed solid (its edges
// sorted as 64-bit keys) and how much faces down above its base; the summaries, the binary STL
// writer through which meshes are stored, and the shaded isometric preview.
#include "cam/cam_mesh.h"
#include "foundation/cam_math.h"
#include "foundation/img.h"
#include "foundation/json.h"
#include "foundation/le.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Triangle count above which the edge check is skipped. The check needs three 8-byte keys per
// triangle, so at this limit that is 12,000,000 keys, or 96,000,000 bytes.
enum { MI_MAX_EDGES_T = 4000000 };

// Points at the x, y, z triple of vertex i, so mi_v(m, i)[k] is one coordinate.
static const double *mi_v(const cam_mesh_t *m, int i) { return m->vertices + 3 * i; }

// The cross product (b - a) x (c - a) of triangle t.
static void mi_normal(const cam_mesh_t *m, int t, double n[3])
{
    const int *c = m->triangles + 3 * t;
    const double *a = mi_v(m, c[0]), *b = mi_v(m, c[1]), *d = mi_v(m, c[2]);
    double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, w[3] = {d[0] - a[0], d[1] - a[1], d[2] - a[2]};
    // The vector follows the corner order by the right-hand rule, so outward corner order gives an
    // outward normal. Its length is twice the triangle's area, which is why callers halve it or
    // divide by it.
    n[0] = u[1] * w[2] - u[2] * w[1];
    n[1] = u[2] * w[0] - u[0] * w[2];
    n[2] = u[0] * w[1] - u[1] * w[0];
}

static double mi_len(const double n[3]) { return sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]); }

static void mi_edges(const cam_mesh_t *m, cam_mesh_info_t *info)
{
    // -1 stays in both counts when the mesh is too large or the key array cannot be allocated, and
    // cam_mesh_info then reports the mesh as not closed.
    info->open_edges = info->bad_edges = -1;
    if (m->nt > MI_MAX_EDGES_T) return;
    size_t n = 3 * (size_t)m->nt;
    // At least one element is requested so a mesh with no triangles still gets a buffer and
    // reports 0 open and 0 bad edges instead of -1.
    uint64_t *keys = (uint64_t *)malloc((n ? n : 1) * sizeof(uint64_t));
    if (!keys) return;
    for (size_t k = 0; k < n; k++) {
        // Edge k runs from corner k to the next corner of the same triangle, wrapping at the
        // third. For triangle 0 this gives edges 0→1, 1→2 and 2→0.
        uint32_t a = (uint32_t)m->triangles[k], b = (uint32_t)m->triangles[k % 3 == 2 ? k - 2 : k + 1];
        uint32_t lo = std::min(a, b), hi = std::max(a, b);
        // Bits 32 to 63 hold the lower index and bits 1 to 32 hold the higher index shifted left
        // once. Indices are non-negative ints below 2^31, so the two fields never overlap. Bit 0
        // is 1 when the edge runs from high to low, so key >> 1 names the undirected edge.
        keys[k] = (uint64_t)lo << 32 | (uint64_t)hi << 1 | (a > b);
    }
    std::sort(keys, keys + n);
    int open = 0, bad = 0;
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && keys[j] >> 1 == keys[i] >> 1) j++;
        if (j - i == 1) open++;
        else if (j - i >= 3 || (keys[i] & 1) == (keys[i + 1] & 1)) bad++;
        i = j;
    }
    free(keys);
    info->open_edges = open, info->bad_edges = bad;
}

void cam_mesh_info(const cam_mesh_t *m, cam_mesh_info_t *info)
{
    // Zeroing first gives an empty mesh a box of zeros and area, volume and down of 0.
    memset(info, 0, sizeof *info);
    for (int i = 0; i < m->nv; i++)
        for (int k = 0; k < 3; k++) {
            double x = mi_v(m, i)[k];
            // The first vertex (i == 0) starts both min and max, and later vertices widen them.
            info->min[k] = i ? std::min(info->min[k], x) : x;
            info->max[k] = i ? std::max(info->max[k], x) : x;
        }
    for (int t = 0; t < m->nt; t++) {
        const int *c = m->triangles + 3 * t;
        const double *a = mi_v(m, c[0]), *b = mi_v(m, c[1]), *d = mi_v(m, c[2]);
        double n[3];
        mi_normal(m, t, n);
        double area = mi_len(n) / 2;
        info->area += area;
        // This is the scalar triple product a·(b×d)/6, the signed volume of the tetrahedron from
        // the origin. Over a closed surface the sum does not depend on the origin, and it is
        // positive for outward corner order.
        info->volume += (a[0] * (b[1] * d[2] - b[2] * d[1]) - a[1] * (b[0] * d[2] - b[2] * d[0]) +
                         a[2] * (b[0] * d[1] - b[1] * d[0])) / 6;
        // min[2] is already the box floor because the vertex loop ran first. A triangle counts as
        // on the base when its highest corner is within 0.001 mm of that floor. Since area is
        // |n|/2, the normal test puts the limit at a unit-normal z of -0.0175.
        double top = std::max({a[2], b[2], d[2]});
        // Turned more than about a degree past vertical toward the floor, and not on the base.
        if (n[2] < -0.035 * area && top > info->min[2] + 0.001) info->down += area;
    }
    mi_edges(m, info);
    // An uncounted check (-1) is never closed.
    info->closed = info->open_edges == 0 && info->bad_edges == 0;
}

void cam_mesh_summary_json(jb_buf *b, const cam_mesh_t *m, const cam_mesh_info_t *info)
{
    jb_putf(b, "\"kind\":\"mesh\",\"triangles\":%d,\"vertices\":%d,\"size_mm\":[", m->nt, m->nv);
    for (int k = 0; k < 3; k++) {
        if (k) jb_puts(b, ",");
        jb_num(b, info->max[k] - info->min[k]);
    }
    jb_puts(b, "],\"box\":[");
    for (int k = 0; k < 6; k++) {
        if (k) jb_puts(b, ",");
        // The box is written as min x, y, z followed by max x, y, z.
        jb_num(b, k < 3 ? info->min[k] : info->max[k - 3]);
    }
    jb_putf(b, "],\"closed\":%s,\"open_edges\":%d,\"bad_edges\":%d,\"area_mm2\":", info->closed ? "true" : "false",
            info->open_edges, info->bad_edges);
    jb_num(b, info->area);
    // Volume is reported only for closed meshes, and as an absolute value so that inward corner
    // order still reports a positive size.
    if (info->closed) {
        jb_puts(b, ",\"volume_mm3\":");
        jb_num(b, fabs(info->volume));
    }
    jb_puts(b, ",\"down_mm2\":");
    jb_num(b, info->down);
}

void cam_mesh_summary_text(const cam_mesh_t *m, const cam_mesh_info_t *info, char *text, size_t size)
{
    // A zero size would make size - 1 wrap below, so nothing is written at all.
    if (!size) return;
    char n[5][40];
    for (int k = 0; k < 3; k++) cam_fmt(n[k], sizeof n[k], 2, info->max[k] - info->min[k]);
    cam_fmt(n[3], sizeof n[3], 2, info->min[2]);
    cam_fmt(n[4], sizeof n[4], 2, info->max[2]);
    int w = snprintf(text, size, "a mesh of %d triangles, %s x %s x %s mm (Z %s to %s); ", m->nt, n[0], n[1], n[2], n[3], n[4]);
    auto more = [&](const char *fmt, auto... args) {
        // w can exceed the buffer after truncation. Clamping to size - 1 makes later appends write
        // only the terminator at the end. A negative w (an snprintf error) gives at == size and a
        // length of 0, so nothing is written.
        size_t at = w < 0 ? size : std::min((size_t)w, size - 1);
        int k = snprintf(text + at, size - at, fmt, args...);
        w = (int)at + (k < 0 ? 0 : k);
    };
    char v[40];
    // -1 marks an edge check that was not made.
    if (info->open_edges < 0) more("%s", "too many triangles to check whether it is closed");
    else if (info->closed) cam_fmt(v, sizeof v, 0, fabs(info->volume)), more("closed (a solid), %s mm3", v);
    else
        more("open: %d edge%s of one triangle only (a surface, or holes in it)%s", info->open_edges,
             info->open_edges == 1 ? "" : "s", info->bad_edges ? ", some edges of three or more" : "");
    // Below 0.5 mm² of downward area nothing is said about it.
    if (info->down > 0.5)
        cam_fmt(v, sizeof v, 0, info->down),
            more("; %s mm2 face down above its base - 3 axes reach only what is seen from above: under it stays", v);
}

static void mi_put_f32(uint8_t *p, double x)
{
    // STL stores 32-bit floats, so the double is narrowed first and its bits are stored
    // little-endian.
    float f = (float)x;
    uint32_t u;
    memcpy(&u, &f, 4);
    le32_put(p, u);
}

uint8_t *cam_mesh_stl(const cam_mesh_t *m, size_t *len)
{
    *len = 0;
    // Each triangle takes 50 bytes: a 12-byte normal, 36 bytes of corners and 2 attribute bytes.
    // Two triangles give 84 + 100 = 184 bytes.
    size_t n = 84 + 50 * (size_t)m->nt;
    // calloc leaves the unused header bytes and every attribute word at zero.
    uint8_t *out = (uint8_t *)calloc(1, n);
    if (!out) return nullptr;
    static const char header[] = "Ferrowvale Studio mesh, mm";
    // The header is copied without its terminator. The rest of the 80 bytes stay zero.
    memcpy(out, header, sizeof header - 1);
    le32_put(out + 80, (uint32_t)m->nt);
    for (int t = 0; t < m->nt; t++) {
        uint8_t *f = out + 84 + 50 * (size_t)t;
        double nv[3];
        mi_normal(m, t, nv);
        double l = mi_len(nv);
        // The stored normal is unit length, or all zeros for a triangle with no area.
        for (int k = 0; k < 3; k++) mi_put_f32(f + 4 * k, l > 0 ? nv[k] / l : 0);
        for (int c = 0; c < 3; c++)
            for (int k = 0; k < 3; k++) mi_put_f32(f + 12 + 12 * c + 4 * k, mi_v(m, m->triangles[3 * t + c])[k]);
    }
    *len = n;
    return out;
}

// ---- preview -----------------------------------------------------------------------------------

static void mi_project(const double *p, double *u, double *v, double *w)
{
    *u = 0.7071067811865476 * (p[0] - p[1]);
    *v = 0.408248290463863 * (p[0] + p[1]) + 0.816496580927726 * p[2];
    *w = 0.5773502691896257 * (p[0] + p[1] - p[2]);
}

static int32_t mi_shade(const double n[3], double len)
{
    // 1.004987562112089 is the length of (-0.4, -0.6, 0.7), so L is a unit light direction.
    static const double L[3] = {-0.4 / 1.004987562112089, -0.6 / 1.004987562112089, 0.7 / 1.004987562112089};
    // fabs lights back faces like front faces. f ranges from 0.3 to 1.05.
    double f = 0.75 * fabs((n[0] * L[0] + n[1] * L[1] + n[2] * L[2]) / len) + 0.3;
    static const int base[3] = {184, 204, 228};
    int32_t rgb = 0;
    for (int k = 0; k < 3; k++) {
        int64_t c = cam_round64(base[k] * f);
        // Packs red, green and blue as 0xRRGGBB, the first channel in the highest byte. At f =
        // 1.05 the blue channel is 228 × 1.05 = 239.4, which gives 239, and the clamp keeps every
        // channel within 0 to 255.
        rgb = rgb << 8 | (int32_t)std::clamp<int64_t>(c, 0, 255);
    }
    return rgb;
}

int cam_mesh_png(const cam_mesh_t *m, int width, const char *caption, uint8_t **png, size_t *len)
{
    *png = nullptr, *len = 0;
    if (m->nv <= 0) return 0;
    double umin = HUGE_VAL, umax = -HUGE_VAL, vmin = HUGE_VAL, vmax = -HUGE_VAL;
    for (int i = 0; i < m->nv; i++) {
        double u, v, w;
        mi_project(mi_v(m, i), &u, &v, &w);
        umin = std::min(umin, u), umax = std::max(umax, u), vmin = std::min(vmin, v), vmax = std::max(vmax, v);
    }
    double eu = umax - umin, ev = vmax - vmin;
    // The larger projected extent fills the width less 12 px on each side. The 1e-6 floor keeps a
    // single-point mesh from dividing by zero.
    double s = (width - 24) / std::max({eu, ev, 1e-6});
    int top = caption && *caption ? 22 : 8;
    double hd = top + std::ceil(ev * s) + 24;
    // The negated test also replaces a NaN height with 120.
    if (!(hd >= 120)) hd = 120;
    // The negated comparison also refuses a NaN or infinite height before it is cast to int.
    if (width < 1 || width > 4096 || !(hd <= 4096)) return 0;
    int height = (int)hd;
    img_t *im = img_new(width, height, 0xFFFFFF);
    if (!im) return 0;
    img_zbuffer(im);
    if (!im->z) return img_free(im), 0;
    // Work is capped at 64 times the pixel count, measured by triangle bounding boxes. A 400 × 300
    // image allows 7,680,000, and any triangles past the cap are not drawn.
    double budget = (double)width * 64 * height, spent = 0;
    for (int t = 0; t < m->nt && spent < budget; t++) {
        img_pt3 p[3];
        for (int c = 0; c < 3; c++) {
            double u, v, w;
            mi_project(mi_v(m, m->triangles[3 * t + c]), &u, &v, &w);
            // x centres the drawing horizontally within the margins. y is flipped because v grows
            // upward and image rows grow downward. w is kept as the depth for the z buffer.
            p[c] = {(width - 24 - eu * s) / 2 + 12 + (u - umin) * s, top + 12 + (vmax - v) * s, w};
        }
        double bw = std::max({p[0].x, p[1].x, p[2].x}) - std::min({p[0].x, p[1].x, p[2].x});
        double bh = std::max({p[0].y, p[1].y, p[2].y}) - std::min({p[0].y, p[1].y, p[2].y});
        spent += (bw + 1) * (bh + 1);
        double n[3];
        mi_normal(m, t, n);
        double l = mi_len(n);
        // Triangles with no area are skipped because shading divides by the normal's length.
        if (l > 0) img_tri(im, p, mi_shade(n, l));
    }
    // The caption sits in the 22-pixel top band reserved for it.
    if (caption && *caption) img_text(im, 1, 0x303030, 0, caption, 8, 6);
    int ok = img_png(im, png, len);
    img_free(im);
    return ok;
}
