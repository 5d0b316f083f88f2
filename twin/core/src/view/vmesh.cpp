// Coloured vertex meshes: growth by half again (a mesh rebuilt every frame stops allocating once
// it has its size), quads, boxes, cylinders and rods on the table, and the colour helpers.
#include "view/vmesh.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>

#include "view/scene.h"

namespace {

// Every rod gets this many wall quads and twice as many cap quads, whatever its size.
const int ROD_SIDES = 32;
// Compared with the sides a cylinder is given: 8 sides or fewer keep one flat normal per wall
// quad, so the faces show.
const int SMOOTH_ABOVE = 8;   // cylinders of more sides get smooth walls
// mesh_room refuses counts above this, so int32 counts and uint32 index values cannot overflow,
// even after half-again growth.
const int64_t MAX_VERTICES = INT32_MAX / 2;   // counts are i32 and indices u32

// Seven stops in sRGB, spaced evenly over 0..1; scene_turbo blends between neighbours and makes
// the result linear.
const float TURBO[7][3] = {{0.188f, 0.071f, 0.231f}, {0.275f, 0.525f, 0.984f}, {0.102f, 0.894f, 0.714f},
                           {0.635f, 0.988f, 0.235f}, {0.980f, 0.733f, 0.224f}, {0.894f, 0.275f, 0.039f},
                           {0.478f, 0.016f, 0.012f}};

// The sRGB decoding curve: straight below 0.04045, a 2.4 power above; for example 0.5 gives
// ((0.555 / 1.055)^2.4) ≈ 0.214.
double to_linear(double c) { return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4); }

// Grows one array to hold `need` items (half again beyond that); false leaves it as it was.
template <typename T> bool vmesh_grow(T **a, int64_t *cap, int64_t need)
{
    // Enough room already means no realloc, so a mesh refilled at the same size each frame reuses
    // its arrays.
    if (*cap >= need) return true;
    // Half again beyond the need: need 100 gives capacity 150, so the next 50 items need no
    // realloc.
    int64_t want = need + need / 2;
    void *p = realloc(*a, (size_t)want * sizeof(T));
    // The pointer and capacity are written only after realloc succeeds, so on failure the old
    // array stays owned and intact.
    if (!p) return false;
    *a = (T *)p;
    *cap = want;
    return true;
}

// Rotates the local corner (sx·hx, sy·hy) by the turn, given as its cosine c and sine s, then adds
// the centre. For example, turn 90° (c 0, s 1), hx 2, hy 1 and corner (1, 1) give (cx − 1, cy +
// 2).
void corner(double out[3], double cx, double cy, double hx, double hy, double c, double s, int sx, int sy, double z)
{
    out[0] = cx + sx * hx * c - sy * hy * s;
    out[1] = cy + sx * hx * s + sy * hy * c;
    out[2] = z;
}

}  // namespace

// Only the counts reset; the arrays and their capacities stay for the next fill.
void vmesh_begin(vmesh_t *m) { m->n_vertices = m->n_indices = 0; }

void vmesh_end(vmesh_t *m)
{
    m->version++;
    m->generation++;
}

// Resetting to the zero state afterwards leaves the mesh ready to fill again from empty.
void vmesh_free(vmesh_t *m)
{
    free(m->vertices);
    free(m->indices);
    *m = vmesh_t{};
}

bool mesh_room(vmesh_t *m, int64_t vertices, int64_t indices)
{
    // Checked before anything is multiplied by VMESH_FLOATS or grown, so negative or huge requests
    // never reach realloc.
    if (vertices < 0 || indices < 0 || vertices > MAX_VERTICES || indices > MAX_VERTICES) return false;
    // The vertex array may have grown when the index array cannot: the old contents stay valid.
    return vmesh_grow(&m->vertices, &m->vcap, VMESH_FLOATS * vertices) && vmesh_grow(&m->indices, &m->icap, indices);
}

void put_vertex(float *v, const scene_t *s, int64_t i, const float col[3], double x, double y, double z, double nx,
                double ny, double nz)
{
    float *o = v + VMESH_FLOATS * i;
    // Millimetres to metres, with x and y measured from the scene's centre.
    o[0] = (float)((x - s->x_centre) / 1000);
    o[1] = (float)((y - s->y_centre) / 1000);
    // The scene's z_bottom lands at table_top: z equal to z_bottom gives table_top / 1000.
    o[2] = (float)((z - s->z_bottom + s->table_top) / 1000);
    double len = sqrt(nx * nx + ny * ny + nz * nz);
    // A zero normal is kept as zero instead of being divided by zero.
    if (len > 0) nx /= len, ny /= len, nz /= len;
    o[3] = (float)nx, o[4] = (float)ny, o[5] = (float)nz;
    o[6] = col[0], o[7] = col[1], o[8] = col[2];
}

void quad(vmesh_t *m, const scene_t *s, const double p[4][3], const float col[3], double nx, double ny, double nz)
{
    // Room for all four vertices and six indices is made before anything is written, so a quad is
    // appended whole or not at all.
    int64_t n = m->n_vertices;
    if (!mesh_room(m, n + 4, (int64_t)m->n_indices + 6)) return;
    for (int k = 0; k < 4; k++) put_vertex(m->vertices, s, n + k, col, p[k][0], p[k][1], p[k][2], nx, ny, nz);
    uint32_t a = (uint32_t)n, *ix = m->indices + m->n_indices;
    // Two triangles fanned from the first corner, (0, 1, 2) and (0, 2, 3), keep the corners'
    // winding.
    ix[0] = a, ix[1] = a + 1, ix[2] = a + 2, ix[3] = a, ix[4] = a + 2, ix[5] = a + 3;
    m->n_vertices += 4;
    m->n_indices += 6;
}

void vmesh_box(vmesh_t *m, const scene_t *s, const float srgb[3], double cx, double cy, double hx, double hy,
               double turn, double z0, double z1)
{
    // Per face: normal before the turn, then its corners as (sx, sy, top).
    static const struct {
        int n[3];
        int c[4][3];
    } faces[6] = {
        {{0, 0, 1}, {{-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}}},
        {{0, 0, -1}, {{-1, -1, 0}, {-1, 1, 0}, {1, 1, 0}, {1, -1, 0}}},
        {{1, 0, 0}, {{1, -1, 0}, {1, 1, 0}, {1, 1, 1}, {1, -1, 1}}},
        {{-1, 0, 0}, {{-1, 1, 0}, {-1, -1, 0}, {-1, -1, 1}, {-1, 1, 1}}},
        {{0, 1, 0}, {{1, 1, 0}, {-1, 1, 0}, {-1, 1, 1}, {1, 1, 1}}},
        {{0, -1, 0}, {{-1, -1, 0}, {1, -1, 0}, {1, -1, 1}, {-1, -1, 1}}},
    };
    // Converted once per box; all six faces share the colour.
    float col[3];
    vmesh_linear(srgb, col);
    double c = cos(turn), sn = sin(turn);
    for (const auto &f : faces) {
        double p[4][3];
        // A corner's third entry picks the top z1 or the bottom z0.
        for (int k = 0; k < 4; k++) corner(p[k], cx, cy, hx, hy, c, sn, f.c[k][0], f.c[k][1], f.c[k][2] ? z1 : z0);
        // Only the x and y of the face normal turn with the box; the top and bottom normals stay
        // vertical.
        quad(m, s, p, col, f.n[0] * c - f.n[1] * sn, f.n[0] * sn + f.n[1] * c, f.n[2]);
    }
}

// One wall quad of a cylinder between angles a0 and a1 at radius r; a bore faces inward.
static void cyl_wall(vmesh_t *m, const scene_t *s, const float col[3], int sides, double cx, double cy, double r,
                     double z0, double z1, double a0, double a1, bool bore)
{
    double mid = (a0 + a1) / 2, sign = bore ? -1 : 1;
    double p[4][3] = {{cx + r * cos(a0), cy + r * sin(a0), z0},
                      {cx + r * cos(a1), cy + r * sin(a1), z0},
                      {cx + r * cos(a1), cy + r * sin(a1), z1},
                      {cx + r * cos(a0), cy + r * sin(a0), z1}};
    // Swapping corners 0↔3 and 1↔2 exchanges only z, so each corner keeps its angle.
    double ang[4] = {a0, a1, a1, a0};   // the same when the corners are reversed
    // Swapping z between the corner pairs reverses the winding, so the bore's quad faces the axis.
    if (bore)
        for (int k = 0; k < 2; k++)
            for (int d = 0; d < 3; d++) {
                double t = p[k][d];
                p[k][d] = p[3 - k][d], p[3 - k][d] = t;
            }
    int32_t first = m->n_vertices;
    quad(m, s, p, col, sign * cos(mid), sign * sin(mid), 0);
    // No vertices added means quad could not make room; then there are no normals to rewrite.
    if (m->n_vertices == first || sides <= SMOOTH_ABOVE) return;
    // With many sides, each corner gets the radial normal at its own angle, so lighting blends
    // across the wall.
    for (int k = 0; k < 4; k++) {
        float *n = m->vertices + VMESH_FLOATS * (first + k) + 3;
        n[0] = (float)(sign * cos(ang[k])), n[1] = (float)(sign * sin(ang[k])), n[2] = 0;
    }
}

void vmesh_cyl(vmesh_t *m, const scene_t *s, const float srgb[3], int sides, double cx, double cy, double r_out,
               double r_in, double z0, double z1, double start)
{
    // Zero or negative sides would divide by zero in the angle step.
    if (sides <= 0) return;
    float col[3];
    vmesh_linear(srgb, col);
    // A solid cylinder (r_in ≤ 0) runs its end quads to the centre, where two corners meet and
    // each becomes a triangle.
    double r0 = fmax(r_in, 0.0);
    for (int i = 1; i <= sides; i++) {
        // Side i spans from the (i−1)-th to the i-th of `sides` equal steps after `start`; with 4
        // sides and start 0, side 1 runs 0..90°.
        double a0 = start + 2 * std::numbers::pi * (i - 1) / sides, a1 = start + 2 * std::numbers::pi * i / sides;
        cyl_wall(m, s, col, sides, cx, cy, r_out, z0, z1, a0, a1, false);
        if (r_in > 0) cyl_wall(m, s, col, sides, cx, cy, r_in, z0, z1, a0, a1, true);
        double c0 = cos(a0), s0 = sin(a0), c1 = cos(a1), s1 = sin(a1);
        double top[4][3] = {{cx + r0 * c0, cy + r0 * s0, z1},
                            {cx + r_out * c0, cy + r_out * s0, z1},
                            {cx + r_out * c1, cy + r_out * s1, z1},
                            {cx + r0 * c1, cy + r0 * s1, z1}};
        // The bottom corners run in reverse order to the top corners, so this quad faces downward.
        double bottom[4][3] = {{cx + r0 * c0, cy + r0 * s0, z0},
                               {cx + r0 * c1, cy + r0 * s1, z0},
                               {cx + r_out * c1, cy + r_out * s1, z0},
                               {cx + r_out * c0, cy + r_out * s0, z0}};
        quad(m, s, top, col, 0, 0, 1);
        quad(m, s, bottom, col, 0, 0, -1);
    }
}

void vmesh_rod(vmesh_t *m, const scene_t *s, const float srgb[3], double cx, double cy, double dir, double length,
               double radius, double z)
{
    float col[3];
    vmesh_linear(srgb, col);
    // e runs along the rod, and u lies across it in the horizontal plane.
    double e[3] = {cos(dir), sin(dir), 0}, u[3] = {-sin(dir), cos(dir), 0};
    // The axis sits `radius` above z, so the rod rests on that height. Its ends are half a length
    // either side of (cx, cy).
    double a[3] = {cx - length / 2 * e[0], cy - length / 2 * e[1], z + radius};
    double b[3] = {cx + length / 2 * e[0], cy + length / 2 * e[1], z + radius};
    for (int j = 0; j < ROD_SIDES; j++) {
        double f0 = 2 * std::numbers::pi * j / ROD_SIDES, f1 = 2 * std::numbers::pi * (j + 1) / ROD_SIDES;
        // Ring directions combine u and straight up, so the rod is round in the plane across its
        // axis.
        double d0[3] = {cos(f0) * u[0], cos(f0) * u[1], sin(f0)}, d1[3] = {cos(f1) * u[0], cos(f1) * u[1], sin(f1)};
        double pa0[3], pa1[3], pb0[3], pb1[3];
        for (int k = 0; k < 3; k++) {
            pa0[k] = a[k] + radius * d0[k], pa1[k] = a[k] + radius * d1[k];
            pb0[k] = b[k] + radius * d0[k], pb1[k] = b[k] + radius * d1[k];
        }
        double side[4][3] = {{pa0[0], pa0[1], pa0[2]}, {pa1[0], pa1[1], pa1[2]}, {pb1[0], pb1[1], pb1[2]},
                             {pb0[0], pb0[1], pb0[2]}};
        int32_t first = m->n_vertices;
        quad(m, s, side, col, d0[0], d0[1], d0[2]);
        // As for cylinder walls, each corner gets its own radial normal (d0 or d1), so the rod
        // shades round.
        if (m->n_vertices > first) {
            const double *nd[4] = {d0, d1, d1, d0};
            for (int k = 0; k < 4; k++) {
                float *n = m->vertices + VMESH_FLOATS * (first + k) + 3;
                n[0] = (float)nd[k][0], n[1] = (float)nd[k][1], n[2] = (float)nd[k][2];
            }
        }
        // Each cap quad repeats the end centre as its first and last corner, making a triangle fan
        // over the end.
        double cap_a[4][3] = {{a[0], a[1], a[2]}, {pa1[0], pa1[1], pa1[2]}, {pa0[0], pa0[1], pa0[2]}, {a[0], a[1], a[2]}};
        double cap_b[4][3] = {{b[0], b[1], b[2]}, {pb0[0], pb0[1], pb0[2]}, {pb1[0], pb1[1], pb1[2]}, {b[0], b[1], b[2]}};
        // The first end faces back along −e and the other forward along +e.
        quad(m, s, cap_a, col, -e[0], -e[1], 0);
        quad(m, s, cap_b, col, e[0], e[1], 0);
    }
}

void vmesh_linear(const float srgb[3], float out[3])
{
    for (int k = 0; k < 3; k++) out[k] = (float)(to_linear(srgb[k]) * 0.35);
}

void srgb3(float out[3], double r, double g, double b)
{
    out[0] = (float)to_linear(r), out[1] = (float)to_linear(g), out[2] = (float)to_linear(b);
}

void scene_turbo(float out[3], double x)
{
    // `!(x > 0)` catches NaN as well as zero and negatives, giving the first stop.
    if (!(x > 0)) return srgb3(out, TURBO[0][0], TURBO[0][1], TURBO[0][2]);
    if (x > 1) return srgb3(out, TURBO[6][0], TURBO[6][1], TURBO[6][2]);
    // x = 0.5 gives f = 3, k = 3 and t = 0, which is exactly stop 3.
    double f = 6 * x;
    int k = (int)floor(f);
    double t = f - k;
    // Only x = 1 reaches here (f = 6); it is treated as the end of the last segment rather than
    // read past the table.
    if (k >= 6) k = 5, t = 1;
    double c[3];
    // Blending is done in sRGB, then srgb3 makes the result linear.
    for (int i = 0; i < 3; i++) c[i] = TURBO[k][i] + (TURBO[k + 1][i] - TURBO[k][i]) * t;
    srgb3(out, c[0], c[1], c[2]);
}

// One channel of the HSL colour with saturation 0.72 and lightness 0.46 at channel hue t.
static double hsl_channel(double t)
{
    // Wrapped into [0, 1), so the offsets of ±1/3 passed in may run past either end.
    t -= floor(t);
    // Chroma 0.6624 puts the floor at 0.46 − 0.3312 = 0.1288 and the peak at 0.7912. The ramp of 6
    // × 0.6624 = 3.9744 climbs from floor to peak over a sixth of the hue circle.
    if (t < 1.0 / 6) return 0.1288 + 3.9744 * t;
    if (t < 0.5) return 0.7912;
    if (t < 2.0 / 3) return 0.1288 + 3.9744 * (2.0 / 3 - t);
    return 0.1288;
}

void scene_line_color(uint32_t line, float out[3])
{
    double h = line * 0.6180339887;
    h -= floor(h);
    // Red, green and blue read the hue a third apart, as HSL does.
    srgb3(out, hsl_channel(h + 1.0 / 3), hsl_channel(h), hsl_channel(h - 1.0 / 3));
}
