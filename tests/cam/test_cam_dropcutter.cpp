// The drop-cutter on hand-made triangles and on meshes made by OpenSCAD, against heights worked
// out by hand.
#include <cmath>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_dropcutter.h"
#include "cam/cam_mesh.h"

namespace {
// A mesh of separate triangles, each three (x, y, z) corners.
struct dc_mesh_t {
    std::vector<double> v;
    std::vector<int> t;
    cam_mesh_t m;
    explicit dc_mesh_t(std::vector<std::vector<double>> tris)
    {
        for (auto &tri : tris)
            for (int k = 0; k < 3; k++) {
                t.push_back((int)(v.size() / 3));
                v.insert(v.end(), tri.begin() + 3 * k, tri.begin() + 3 * k + 3);
            }
        m = {};
        m.vertices = v.data(), m.nv = (int)(v.size() / 3), m.triangles = t.data(), m.nt = (int)(t.size() / 3);
    }
};

cam_cutter_t dc_cutter(int kind, double d, double corner = 0, double half = 0)
{
    cam_cutter_t c;
    char err[200];
    EXPECT_TRUE(cam_cutter(&c, kind, err, sizeof err, d, corner, half)) << err;
    return c;
}

// Two triangles on each of n x n squares of side s over the surface z = h(x, y).
template <class H> std::vector<std::vector<double>> dc_grid_tris(H h, int n, double s)
{
    std::vector<std::vector<double>> tris;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            double x = i * s, y = j * s;
            tris.push_back({x, y, h(x, y), x + s, y, h(x + s, y), x + s, y + s, h(x + s, y + s)});
            tris.push_back({x, y, h(x, y), x + s, y + s, h(x + s, y + s), x, y + s, h(x, y + s)});
        }
    return tris;
}
}   // namespace

// The index of a test mesh made at build time; false (and the case skips) without it.
bool dc_load(const char *name, cam_mesh_t *m, cam_dc_t *dc)
{
    std::string path = std::string(KR5_3D_MESHES) + "/" + name;
    if (access(path.c_str(), R_OK) != 0) return false;
    char err[300];
    EXPECT_TRUE(cam_mesh_load(path.c_str(), m, err, sizeof err, 1)) << err;
    EXPECT_TRUE(cam_dc_build(dc, m, err, sizeof err, 0)) << err;
    return true;
}

TEST(CamDropCutter, OneHorizontalTriangle)
{
    dc_mesh_t mesh({{0, 0, 2, 20, 0, 2, 0, 20, 2}});
    cam_dc_t dc;
    char err[200];
    ASSERT_TRUE(cam_dc_build(&dc, &mesh.m, err, sizeof err, 0)) << err;
    cam_cutter_t flat = dc_cutter(CAM_CUT_FLAT, 4), ball = dc_cutter(CAM_CUT_BALL, 4);
    cam_cutter_t bull = dc_cutter(CAM_CUT_BULL, 6, 1);
    struct {
        const cam_cutter_t *c;
        double x, y, z;
    } cases[] = {
        {&flat, 5, 5, 2},
        {&flat, 5, -1.9, 2},                      // an edge in reach
        {&flat, 5, -2.1, -10},                    // nothing: the floor
        {&ball, 5, 5, 2},
        {&ball, 5, -1.2, 2 - (2 - sqrt(2.56))},   // on its edge
        {&ball, -1.2, -1.6, 2 - (2 - sqrt(4 - 4))},   // the corner at distance 2: the rim
        {&bull, 10, -2.5, 2 - (1 - sqrt(0.75))},  // the corner radius on the edge
        {&bull, 10, -1.5, 2},
    };
    for (auto &c : cases) EXPECT_NEAR(cam_dc_drop(&dc, c.c, c.x, c.y, -10), c.z, 1e-9) << c.c->kind << " " << c.x << ", " << c.y;
    int32_t who = 7;
    EXPECT_EQ(cam_dc_drop_who(&dc, &flat, 5, 5, 3, &who), 3);   // a floor above the mesh returns at once
    EXPECT_EQ(who, -1);
    cam_dc_free(&dc);
}

TEST(CamDropCutter, VBitTouchesSteepPlanesWithItsRim)
{
    // Planes z = k x through the origin, wide enough that only the face is in reach.
    for (double deg : {60.0, 30.0}) {
        double k = tan(deg * M_PI / 180);
        dc_mesh_t mesh({{-50, -50, -50 * k, 50, -50, 50 * k, 0, 50, 0}});
        cam_dc_t dc;
        char err[200];
        ASSERT_TRUE(cam_dc_build(&dc, &mesh.m, err, sizeof err, 0)) << err;
        cam_cutter_t v = dc_cutter(CAM_CUT_V, 6, 0, 45);
        // 60 degrees: the rim (3 mm uphill, 3 mm up the cone); 30: the tip on the plane.
        double want = deg > 45 ? k * 13 - 3 : k * 10;
        EXPECT_NEAR(cam_dc_drop(&dc, &v, 10, 0, -100), want, 1e-9) << deg;
        cam_dc_free(&dc);
    }
}

TEST(CamDropCutter, FlatterFaceWinsATie)
{
    // Both carry a flat cutter at x = 0 at height 2; the sloping one sorts first.
    dc_mesh_t mesh({{0, -10, 2, 10, -10, -8, 0, 10, 2}, {-10, -10, 2, 0, -10, 2, 0, 10, 2}});
    cam_dc_t dc;
    char err[200];
    ASSERT_TRUE(cam_dc_build(&dc, &mesh.m, err, sizeof err, 0)) << err;
    cam_cutter_t flat = dc_cutter(CAM_CUT_FLAT, 4);
    int32_t who = -1;
    EXPECT_NEAR(cam_dc_drop_who(&dc, &flat, 0.5, 0, -10, &who), 2, 1e-9);
    ASSERT_GE(who, 0);
    EXPECT_EQ(dc.tris[who].source, 1);
    EXPECT_EQ(dc.tris[0].source, 0);
    cam_dc_free(&dc);
}

TEST(CamDropCutter, Refusals)
{
    dc_mesh_t flat_only({{0, 0, 0, 1, 1, 1, 2, 2, 2}, {0, 0, 0, 0, 0, 5, 1, 0, 0}});
    flat_only.m.triangles[3] = 3, flat_only.m.triangles[4] = 3;   // the second with two equal corners
    dc_mesh_t none({});
    cam_dc_t dc;
    char err[200];
    EXPECT_FALSE(cam_dc_build(&dc, &flat_only.m, err, sizeof err, 0));
    EXPECT_STREQ(err, "drop-cutter: no triangle with an area");
    EXPECT_EQ(dc.tris, nullptr);
    EXPECT_FALSE(cam_dc_build(&dc, &none.m, err, sizeof err, 0));
    EXPECT_STREQ(err, "drop-cutter: no triangles");
    // Thirty triangles, each over all of 4001 x 4001 buckets: past 400 million entries.
    std::vector<std::vector<double>> big;
    for (int i = 0; i < 30; i++) big.push_back({0, 0, (double)i, 4000, 4000, 0, 4000, 0, 0});
    dc_mesh_t many(big);
    EXPECT_FALSE(cam_dc_build(&dc, &many.m, err, sizeof err, 0.001));
    EXPECT_STREQ(err, "drop-cutter: more than 400 million bucket entries (large triangles over 4001 x 4001 buckets)");
}

TEST(CamDropCutter, StepMadeByOpenScad)
{
    cam_mesh_t m;
    cam_dc_t dc;
    if (!dc_load("step.stl", &m, &dc)) GTEST_SKIP() << "openscad and admesh make the meshes (scripts/install-deps.sh)";
    cam_cutter_t flat = dc_cutter(CAM_CUT_FLAT, 6), ball = dc_cutter(CAM_CUT_BALL, 6);
    struct {
        const cam_cutter_t *c;
        double x, z;
    } cases[] = {
        {&flat, 10, 6}, {&flat, 32.9, 6}, {&flat, 33.1, 5}, {&flat, 50, 5},
        {&ball, 32, 6 - (3 - sqrt(5))},   // the step's edge 2 mm from the axis
        {&ball, 34, 5},
    };
    for (auto &c : cases) EXPECT_NEAR(cam_dc_drop(&dc, c.c, c.x, 20, -1), c.z, 1e-9) << c.c->kind << " at " << c.x;
    cam_dc_free(&dc);
    cam_mesh_free(&m);
}

TEST(CamDropCutter, RingClearsAWall)
{
    cam_mesh_t m;
    cam_dc_t dc;
    if (!dc_load("wall.stl", &m, &dc)) GTEST_SKIP() << "openscad and admesh make the meshes (scripts/install-deps.sh)";
    cam_cutter_t flat = dc_cutter(CAM_CUT_FLAT, 4);
    cam_ring_t ring = {10, 20};
    uint8_t hit = 9;
    // 8 mm from the 25 mm wall: the cutter rests on the plate at 1, the ring on the wall's top.
    EXPECT_NEAR(cam_dc_drop_with(&dc, &flat, nullptr, 0, &hit, 13, 20, -1), 1, 1e-9);
    EXPECT_EQ(hit, 0);
    EXPECT_NEAR(cam_dc_drop_with(&dc, &flat, &ring, 1, &hit, 13, 20, -1), 5, 1e-9);
    EXPECT_EQ(hit, 1);
    EXPECT_NEAR(cam_dc_drop_with(&dc, &flat, &ring, 1, &hit, 16, 20, -1), 1, 1e-9);   // 11 mm off
    EXPECT_EQ(hit, 0);
    cam_dc_free(&dc);
    cam_mesh_free(&m);
}

TEST(CamDropCutter, IndexAnswersAsEveryTriangleTried)
{
    // Terraces of a few heights (many equal tops), a sliver, a zero-area triangle and one triangle
    // over the whole patch: the bucket lists and their shortcuts must give the plain maximum.
    std::vector<std::vector<double>> tris;
    auto h = [](int i, int j) { return (double)(((i * 7 + j * 3) % 5) / 2); };
    for (int i = 0; i < 10; i++)
        for (int j = 0; j < 10; j++) {
            double x = i, y = j;
            tris.push_back({x, y, h(i, j), x + 1, y, h(i + 1, j), x + 1, y + 1, h(i + 1, j + 1)});
            tris.push_back({x, y, h(i, j), x + 1, y + 1, h(i + 1, j + 1), x, y + 1, h(i, j + 1)});
        }
    tris.push_back({2, 2, 3, 8, 2.001, 3, 5, 2.0005, 3});
    tris.push_back({1, 1, 5, 2, 2, 5, 3, 3, 5});
    tris.push_back({-1, -1, 0.5, 11, -1, 0.5, 5, 11, 2.5});
    dc_mesh_t mesh(tris);
    cam_dc_t dc;
    char err[200];
    ASSERT_TRUE(cam_dc_build(&dc, &mesh.m, err, sizeof err, 0.7)) << err;
    const cam_cutter_t cutters[] = {dc_cutter(CAM_CUT_FLAT, 3), dc_cutter(CAM_CUT_BALL, 3),
                                    dc_cutter(CAM_CUT_BULL, 4, 0.5), dc_cutter(CAM_CUT_V, 4, 0, 45)};
    for (const cam_cutter_t &c : cutters)
        for (double floor : {-5.0, 1.0})
            for (double y = -2.3; y < 12; y += 0.61) {
                int32_t carried = -1;   // the guess passed along the row, as the grid and the passes do
                for (double x = -2.1; x < 12; x += 0.53) {
                    double want = floor;
                    for (int32_t i = 0; i < dc.count; i++) want = std::fmax(want, cam_dc_tri(&dc.tris[i], &c, x, y));
                    ASSERT_EQ(cam_dc_drop(&dc, &c, x, y, floor), want) << c.kind << " at " << x << ", " << y;
                    // A first guess, right, far off, none or out of range, never changes the height.
                    int32_t before = carried;
                    ASSERT_EQ(cam_dc_drop_near(&dc, &c, x, y, floor, &carried), want) << c.kind << " at " << x << ", " << y;
                    if (want > floor) EXPECT_EQ(cam_dc_tri(&dc.tris[carried], &c, x, y), want);
                    else EXPECT_EQ(carried, before);
                    for (int32_t guess : {-1, 0, dc.count - 1, dc.count + 5}) {
                        int32_t g = guess;
                        ASSERT_EQ(cam_dc_drop_near(&dc, &c, x, y, floor, &g), want) << guess << " at " << x << ", " << y;
                    }
                    int32_t who = -2;
                    double z = cam_dc_drop_who(&dc, &c, x, y, floor, &who);
                    ASSERT_NEAR(z, want, 1e-9) << c.kind << " at " << x << ", " << y;
                    if (who >= 0) EXPECT_NEAR(cam_dc_tri(&dc.tris[who], &c, x, y), z, 1e-9);
                    else EXPECT_EQ(z, floor);
                }
            }
    cam_dc_free(&dc);
}

TEST(CamDropCutter, TrianglesOfOneSlopeTieWithTheirPlane)
{
    // Every triangle lies in one tilted plane, so the plane each is judged by carries the cutter
    // exactly as high as the triangle does where it holds the contact: only those out of it may
    // be passed over, and the heights stay the plain maximum.
    dc_mesh_t mesh(dc_grid_tris([](double x, double y) { return 0.45 * x - 0.2 * y + 1; }, 24, 0.3));
    cam_dc_t dc;
    char err[200];
    ASSERT_TRUE(cam_dc_build(&dc, &mesh.m, err, sizeof err, 0.1)) << err;
    const cam_cutter_t cutters[] = {dc_cutter(CAM_CUT_BALL, 3), dc_cutter(CAM_CUT_BULL, 4, 0.5),
                                    dc_cutter(CAM_CUT_FLAT, 2), dc_cutter(CAM_CUT_V, 4, 0, 45)};
    for (const cam_cutter_t &c : cutters)
        for (double y = -0.9; y < 8; y += 0.61)
            for (double x = -0.7; x < 8; x += 0.53) {
                double want = -10;
                for (int32_t i = 0; i < dc.count; i++) want = std::fmax(want, cam_dc_tri(&dc.tris[i], &c, x, y));
                ASSERT_EQ(cam_dc_drop(&dc, &c, x, y, -10), want) << c.kind << " at " << x << ", " << y;
                int32_t who = -2;
                ASSERT_NEAR(cam_dc_drop_who(&dc, &c, x, y, -10, &who), want, 1e-9) << c.kind << " at " << x << ", " << y;
            }
    cam_dc_free(&dc);
}

TEST(CamDropCutter, IndexAnswersAsEveryTriangleTriedOnAFineWavySurface)
{
    // Many small triangles over buckets smaller than they are, and a long sliver across many
    // buckets: whole buckets and a ball's far corners and edges are passed over only where they
    // cannot carry the cutter, so the heights stay the plain maximum, bit for bit.
    auto tris = dc_grid_tris([](double x, double y) { return 2 * sin(0.9 * x) * cos(0.7 * y) + 0.3 * x; }, 30, 0.4);
    tris.push_back({0.1, 6.05, 4.2, 11.9, 6.1, 3.1, 6, 6.08, 4.0});
    dc_mesh_t mesh(tris);
    cam_dc_t dc;
    char err[200];
    ASSERT_TRUE(cam_dc_build(&dc, &mesh.m, err, sizeof err, 0.15)) << err;
    const cam_cutter_t cutters[] = {dc_cutter(CAM_CUT_BALL, 6), dc_cutter(CAM_CUT_BALL, 1.5), dc_cutter(CAM_CUT_BULL, 5, 1),
                                    dc_cutter(CAM_CUT_FLAT, 4), dc_cutter(CAM_CUT_V, 4, 0, 30)};
    for (const cam_cutter_t &c : cutters)
        for (double y = -1.7; y < 13.5; y += 0.83) {
            int32_t carried = -1;
            for (double x = -1.9; x < 13.5; x += 0.77) {
                double want = -10;
                for (int32_t i = 0; i < dc.count; i++) want = std::fmax(want, cam_dc_tri(&dc.tris[i], &c, x, y));
                ASSERT_EQ(cam_dc_drop(&dc, &c, x, y, -10), want) << c.kind << " at " << x << ", " << y;
                ASSERT_EQ(cam_dc_drop_near(&dc, &c, x, y, -10, &carried), want) << c.kind << " at " << x << ", " << y;
                int32_t who = -2;
                ASSERT_NEAR(cam_dc_drop_who(&dc, &c, x, y, -10, &who), want, 1e-9) << c.kind << " at " << x << ", " << y;
            }
        }
    cam_dc_free(&dc);
}
