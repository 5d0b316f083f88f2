// Coloured meshes: boxes, cylinders and rods on the table, their winding and normals, growth that
// fails without breaking the mesh, and the view's colour helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "fail_alloc.h"
#include "view/scene.h"
#include "view/vmesh.h"

namespace {

// An sRGB grey of 0.5; the first box test checks that the mesh stores it linearised and scaled by
// 0.35.
const float GREY[3] = {0.5f, 0.5f, 0.5f};

// Machine millimetres land on the table unchanged but for the scale: no centre, no table top.
scene_t plain_scene()
{
    scene_t s = {};
    return s;
}

// Owns one mesh for a test and frees it on scope exit; v(i) points at vertex i, with its position
// at 0..2, normal at 3..5 and colour from 6.
struct Mesh {
    vmesh_t m = {};
    ~Mesh() { vmesh_free(&m); }
    const float *v(int i) const { return m.vertices + VMESH_FLOATS * i; }
};

// The sRGB-to-linear transfer, linear below 0.04045 and a 2.4 power above; 0.5 gives about 0.214.
double linear(double c) { return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4); }

// Every triangle of area is wound counter-clockwise seen from the side its normals point to.
void expect_winding_follows_normals(const vmesh_t &m)
{
    ASSERT_EQ(m.n_indices % 3, 0);
    for (int t = 0; t < m.n_indices; t += 3) {
        const float *p[3];
        for (int k = 0; k < 3; k++) {
            ASSERT_LT(m.indices[t + k], (uint32_t)m.n_vertices);
            p[k] = m.vertices + VMESH_FLOATS * m.indices[t + k];
        }
        double a[3], b[3];
        for (int k = 0; k < 3; k++) a[k] = p[1][k] - p[0][k], b[k] = p[2][k] - p[0][k];
        double n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
        double len = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (len < 1e-12) continue;   // the caps' centre corners coincide
        double dot = 0;
        for (int k = 0; k < 3; k++) dot += n[k] / len * (p[0][3 + k] + p[1][3 + k] + p[2][3 + k]);
        EXPECT_GT(dot, 0) << "triangle " << t / 3;
    }
}

TEST(Vmesh, BoxHasSixFacesWithTheTopFirst)
{
    scene_t s = plain_scene();
    // With centre (100,75), z_bottom -80 and table top 59, corner (-1,-2,3) mm maps to (-101, -77,
    // 3+80+59) mm, i.e. (-0.101, -0.077, 0.142) m.
    s.x_centre = 100, s.y_centre = 75, s.z_bottom = -80, s.table_top = 59;
    Mesh b;
    vmesh_box(&b.m, &s, GREY, 0, 0, 1, 2, 0, 0, 3);
    // Six faces of four corners and two triangles each make 24 vertices and 36 indices.
    EXPECT_EQ(b.m.n_vertices, 24);
    EXPECT_EQ(b.m.n_indices, 36);
    // (-1, -2, 3) mm on the table.
    EXPECT_FLOAT_EQ(b.v(0)[0], (float)((-1 - 100) / 1000.0));
    EXPECT_FLOAT_EQ(b.v(0)[1], (float)((-2 - 75) / 1000.0));
    EXPECT_FLOAT_EQ(b.v(0)[2], (float)((3 + 80 + 59) / 1000.0));
    // The first face is the top, so its normal's z is 1.
    EXPECT_FLOAT_EQ(b.v(0)[5], 1);
    EXPECT_FLOAT_EQ(b.v(0)[6], (float)(linear(0.5) * 0.35));
    expect_winding_follows_normals(b.m);
}

TEST(Vmesh, BoxTurnsItsCornersAndNormals)
{
    scene_t s = plain_scene();
    Mesh b;
    vmesh_box(&b.m, &s, GREY, 10, 0, 1, 2, M_PI / 2, 0, 3);
    // The +X face (third) now faces +Y; its first corner (+,-) is at (10 + 2, 1).
    const float *v = b.v(8);
    EXPECT_NEAR(v[3], 0, 1e-6);
    EXPECT_NEAR(v[4], 1, 1e-6);
    EXPECT_NEAR(v[0], 0.012, 1e-7);
    EXPECT_NEAR(v[1], 0.001, 1e-7);
    expect_winding_follows_normals(b.m);
}

TEST(Vmesh, CylinderWallsAreFacetedUpToEightSidesAndSmoothAbove)
{
    scene_t s = plain_scene();
    // Six sides get flat walls with each side's normal at its mid-angle; 24 sides get each
    // corner's own radial direction.
    for (int sides : {6, 24}) {
        Mesh c;
        vmesh_cyl(&c.m, &s, GREY, sides, 0, 0, 5, 0, 0, 10, 0);
        // Per side a wall and two caps, no bore.
        ASSERT_EQ(c.m.n_vertices, sides * 3 * 4) << sides;
        expect_winding_follows_normals(c.m);
        for (int i = 0; i < sides; i++) {
            const float *w = c.v(i * 12);   // the side's wall quad comes first
            for (int k = 0; k < 4; k++) {
                const float *q = w + VMESH_FLOATS * k;
                double ang = atan2(q[1], q[0]), mid = 2 * M_PI * (i + 0.5) / sides;
                double want = sides <= 8 ? mid : ang;
                EXPECT_NEAR(q[3], cos(want), 1e-5) << sides << " side " << i << " corner " << k;
                EXPECT_NEAR(q[4], sin(want), 1e-5) << sides << " side " << i << " corner " << k;
            }
        }
    }
}

TEST(Vmesh, TubeHasABoreFacingInward)
{
    scene_t s = plain_scene();
    Mesh c;
    // A 3 mm bore adds a fourth quad per side, giving 12 × 4 × 4 vertices; the bore's normals
    // point at the axis, so position·normal is negative.
    vmesh_cyl(&c.m, &s, GREY, 12, 0, 0, 5, 3, 0, 10, 0.3);
    ASSERT_EQ(c.m.n_vertices, 12 * 4 * 4);
    expect_winding_follows_normals(c.m);
    const float *bore = c.v(4);   // after the first side's outer wall
    EXPECT_NEAR(hypot(bore[0], bore[1]), 0.003, 1e-7);
    EXPECT_LT(bore[0] * bore[3] + bore[1] * bore[4], 0);
    Mesh none;
    // Zero sides yield an empty mesh.
    vmesh_cyl(&none.m, &s, GREY, 0, 0, 0, 5, 3, 0, 10, 0);
    EXPECT_EQ(none.m.n_vertices, 0);
}

TEST(Vmesh, RodLiesOnItsLowestLine)
{
    scene_t s = plain_scene();
    Mesh r;
    // Built from 32 sides, judging by the vertex count; the lowest point lands at 5 mm and the
    // highest 4 mm above, at 9 mm.
    vmesh_rod(&r.m, &s, GREY, 0, 0, M_PI / 4, 20, 2, 5);
    ASSERT_EQ(r.m.n_vertices, 32 * 3 * 4);
    expect_winding_follows_normals(r.m);
    float lo = 1e9f, hi = -1e9f;
    for (int i = 0; i < r.m.n_vertices; i++) lo = fminf(lo, r.v(i)[2]), hi = fmaxf(hi, r.v(i)[2]);
    EXPECT_NEAR(lo, 0.005, 1e-6);
    EXPECT_NEAR(hi, 0.009, 1e-6);
}

// vmesh_begin resets the counts but keeps the arrays, so refilling reuses the same buffer; each
// vmesh_end bumps both counters, which reach 2 after two ends.
TEST(Vmesh, BeginKeepsTheArraysAndEndBumpsBothCounters)
{
    scene_t s = plain_scene();
    Mesh b;
    vmesh_box(&b.m, &s, GREY, 0, 0, 1, 1, 0, 0, 1);
    vmesh_end(&b.m);
    float *kept = b.m.vertices;
    vmesh_begin(&b.m);
    EXPECT_EQ(b.m.n_vertices, 0);
    vmesh_box(&b.m, &s, GREY, 0, 0, 1, 1, 0, 0, 1);
    vmesh_end(&b.m);
    EXPECT_EQ(b.m.vertices, kept);
    EXPECT_EQ(b.m.version, 2u);
    EXPECT_EQ(b.m.generation, 2u);
}

TEST(Vmesh, RoomThatCannotBeMadeLeavesTheMeshWhole)
{
    scene_t s = plain_scene();
    Mesh b;
    vmesh_box(&b.m, &s, GREY, 0, 0, 1, 1, 0, 0, 1);
    float *v = b.m.vertices;
    int64_t vcap = b.m.vcap;
    // Asking for 2^40 more vertices fails and leaves both the array and its capacity as they were.
    EXPECT_FALSE(mesh_room(&b.m, (int64_t)1 << 40, 0));
    EXPECT_EQ(b.m.vertices, v);
    EXPECT_EQ(b.m.vcap, vcap);

    // Counts near the index range: the quad is skipped, not written past the arrays.
    b.m.n_vertices = INT32_MAX - 2;
    double p[4][3] = {};
    quad(&b.m, &s, p, GREY, 0, 0, 1);
    EXPECT_EQ(b.m.n_vertices, INT32_MAX - 2);
    EXPECT_EQ(b.m.n_indices, 36);
    // Restored to the box's real count of 24.
    b.m.n_vertices = 24;

    // No memory at all: every face is skipped and the counts still match the arrays.
    Mesh f;
    // Allocations fail while this is set; 0 ends the failing, after which the same box is built in
    // full.
    fail_alloc_from(1);
    vmesh_box(&f.m, &s, GREY, 0, 0, 1, 1, 0, 0, 1);
    fail_alloc_from(0);
    EXPECT_EQ(f.m.n_vertices, 0);
    EXPECT_EQ(f.m.n_indices, 0);
    vmesh_box(&f.m, &s, GREY, 0, 0, 1, 1, 0, 0, 1);
    EXPECT_EQ(f.m.n_vertices, 24);
    expect_winding_follows_normals(f.m);
}

TEST(Colour, SrgbToLinear)
{
    const float white[3] = {1, 1, 1};
    float out[3];
    vmesh_linear(white, out);
    // vmesh_linear linearises and scales by 0.35, so white becomes 0.35 in each channel.
    for (float c : out) EXPECT_FLOAT_EQ(c, 0.35f);
    // 0.04045 sits exactly on the threshold and takes the linear branch, c/12.92.
    srgb3(out, 0.04045, 0.5, 0);
    EXPECT_FLOAT_EQ(out[0], (float)(0.04045 / 12.92));
    EXPECT_FLOAT_EQ(out[1], (float)pow(0.555 / 1.055, 2.4));
    EXPECT_FLOAT_EQ(out[2], 0);
}

TEST(Colour, TurboStopsAndBlends)
{
    // Seven sRGB stops spaced every 1/6. Inputs below 0, NaN included, clamp to the first stop and
    // inputs above 1 to the last; 0.5 hits stop 3 exactly, and 0.25 lies halfway between stops 1
    // and 2.
    const double stops[7][3] = {{0.188, 0.071, 0.231}, {0.275, 0.525, 0.984}, {0.102, 0.894, 0.714},
                                {0.635, 0.988, 0.235}, {0.980, 0.733, 0.224}, {0.894, 0.275, 0.039},
                                {0.478, 0.016, 0.012}};
    struct {
        double x;
        double srgb[3];
    } cases[] = {
        {-1, {stops[0][0], stops[0][1], stops[0][2]}},
        {NAN, {stops[0][0], stops[0][1], stops[0][2]}},
        {0, {stops[0][0], stops[0][1], stops[0][2]}},
        {2, {stops[6][0], stops[6][1], stops[6][2]}},
        {1, {stops[6][0], stops[6][1], stops[6][2]}},
        {0.5, {stops[3][0], stops[3][1], stops[3][2]}},
        {0.25, {(stops[1][0] + stops[2][0]) / 2, (stops[1][1] + stops[2][1]) / 2, (stops[1][2] + stops[2][2]) / 2}},
    };
    for (auto &c : cases) {
        float out[3];
        scene_turbo(out, c.x);
        for (int k = 0; k < 3; k++) EXPECT_NEAR(out[k], linear(c.srgb[k]), 1e-6) << c.x << " channel " << k;
    }
}

TEST(Colour, LineColoursFollowTheGoldenRatio)
{
    float out[3];
    scene_line_color(0, out);
    EXPECT_NEAR(out[0], linear(0.7912), 1e-6);
    EXPECT_NEAR(out[1], linear(0.1288), 1e-6);
    EXPECT_NEAR(out[2], linear(0.1288), 1e-6);
    // Line 1: hue 0.618; red at 0.951, green at 0.618 (falling), blue at 0.285.
    scene_line_color(1, out);
    EXPECT_NEAR(out[0], linear(0.1288), 1e-6);
    // Green falls along a ramp of slope 3.9744 from hue 2/3 down to 0.618.
    EXPECT_NEAR(out[1], linear(0.1288 + 3.9744 * (2.0 / 3 - 0.6180339887)), 1e-5);
    EXPECT_NEAR(out[2], linear(0.7912), 1e-6);
}

}  // namespace
