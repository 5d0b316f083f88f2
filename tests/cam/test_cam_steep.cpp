// Steep and shallow finishing on planes: a 44 degree slope is all shallow and a 46 degree one all
// steep at a 45 degree split, a flat floor gets passes and no waterlines, a mask of zeros nothing;
// and runs on a relief the same on one processor and on all.
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_mesh.h"
#include "cam/cam_steep.h"
#include "on_each_cpu_set.h"

bool dc_load(const char *name, cam_mesh_t *m, cam_dc_t *dc);

namespace {

// The plane z = slope * x over -20..40 in X and Y, as two triangles.
struct steep_plane_t {
    cam_mesh_t m;
    cam_dc_t dc = {};
    explicit steep_plane_t(double slope)
    {
        cam_mesh_init(&m);
        m.nv = 4, m.nt = 2;
        m.vertices = (double *)malloc(sizeof(double) * 12);
        m.triangles = (int *)malloc(sizeof(int) * 6);
        const double v[12] = {-20, -20, -20 * slope, 40, -20, 40 * slope, 40, 40, 40 * slope, -20, 40, -20 * slope};
        const int t[6] = {0, 1, 2, 0, 2, 3};
        memcpy(m.vertices, v, sizeof v), memcpy(m.triangles, t, sizeof t);
        char err[200];
        EXPECT_EQ(cam_dc_build(&dc, &m, err, sizeof err, 0), 1) << err;
    }
    ~steep_plane_t() { cam_dc_free(&dc), cam_mesh_free(&m); }
};

struct steep_result_t {
    int ok = 0;
    int32_t shallow = 0, water = 0;
    std::string err;
};

steep_result_t steep_run(double degrees, bool zero_mask)
{
    double slope = std::tan(degrees * M_PI / 180);
    steep_plane_t plane(slope);
    cam_cutter_t ball;
    char err[300] = "";
    EXPECT_EQ(cam_cutter(&ball, CAM_CUT_BALL, err, sizeof err, 4, 0, 0), 1);
    cam_grid_t g;
    EXPECT_EQ(cam_grid_drop(&g, &plane.dc, &ball, 41, 41, err, 0, 0, 0.5, -100, sizeof err), 1) << err;
    cam_finish_t f = {};
    f.stepover = 1, f.spacing = 0.2, f.tolerance = 0.005, f.floor = -100;
    f.area[0] = 2, f.area[1] = 2, f.area[2] = 18, f.area[3] = 18;
    std::vector<uint8_t> mask(41 * 41, 0);
    cam_lines3_t shallow = {}, water = {};
    steep_result_t r;
    r.ok = cam_steep_shallow(&plane.dc, &ball, &g, &f, zero_mask ? mask.data() : nullptr, nullptr, 45, 1, -50, 50, 0,
                             &shallow, &water, err, sizeof err);
    r.err = err;
    for (int32_t i = 0; i < shallow.count; i++) r.shallow += shallow.lines[i].count > 0;
    for (int32_t i = 0; i < water.count; i++) r.water += water.lines[i].count > 0;
    cam_lines3_free(&shallow), cam_lines3_free(&water);
    cam_grid_free(&g);
    return r;
}
}   // namespace

// The relief's grid under a 1 mm ball, and the figures its runs are asked with.
class CamSteepRelief : public ::testing::Test {
protected:
    cam_mesh_t m = {};
    cam_dc_t dc = {};
    cam_grid_t g = {};
    cam_cutter_t ball = {CAM_CUT_BALL, 1, 1, 0};
    cam_finish_t f = {};
    bool loaded = false, gridded = false;
    char err[300] = "";
    CamSteepRelief()
    {
        if (!(loaded = dc_load("relief.stl", &m, &dc))) return;
        gridded = cam_grid_drop(&g, &dc, &ball, 41, 31, err, 10, 10, 0.5, -1, sizeof err);
        f.stepover = 0.5, f.spacing = 0.2, f.tolerance = 0.005, f.floor = -1;
        f.area[0] = 12, f.area[1] = 12, f.area[2] = 28, f.area[3] = 23;
    }
    ~CamSteepRelief() override
    {
        if (gridded) cam_grid_free(&g);
        if (loaded) cam_dc_free(&dc), cam_mesh_free(&m);
    }
    void SetUp() override
    {
        if (!loaded) GTEST_SKIP() << "openscad and admesh make the meshes (scripts/install-deps.sh)";
        ASSERT_TRUE(gridded) << err;
    }
};

TEST(CamSteep, SlopeDecidesTheStrategy)
{
    struct row_t {
        double degrees;
        bool zero_mask;
        bool passes, waterlines;
    } rows[] = {
        {0, false, true, false},
        {44, false, true, false},
        {46, false, false, true},
        {46, true, false, false},
        {0, true, false, false},
    };
    for (const row_t &row : rows) {
        steep_result_t r = steep_run(row.degrees, row.zero_mask);
        ASSERT_EQ(r.ok, 1) << r.err;
        EXPECT_EQ(r.shallow > 0, row.passes) << row.degrees << (row.zero_mask ? " masked" : "");
        EXPECT_EQ(r.water > 0, row.waterlines) << row.degrees << (row.zero_mask ? " masked" : "");
    }
    // A flat floor: one pass a line, 17 lines of the 1 mm stepover over 16 mm.
    EXPECT_EQ(steep_run(0, false).shallow, 17);
}

// Runs on the relief are the same, point for point, on one processor and on all.
TEST_F(CamSteepRelief, SameOnOneProcessorAndOnAll)
{
    auto points = [&](std::vector<double> *shallow_pts, std::vector<double> *water_pts) {
        cam_lines3_t shallow = {}, water = {};
        ASSERT_EQ(cam_steep_shallow(&dc, &ball, &g, &f, nullptr, nullptr, 20, 0.5, 5, 14, 0, &shallow, &water, err,
                                    sizeof err),
                  1)
            << err;
        for (auto [set, out] : {std::pair{&shallow, shallow_pts}, std::pair{&water, water_pts}})
            for (int32_t i = 0; i < set->count; i++) {
                out->push_back(set->lines[i].count);
                out->insert(out->end(), &set->lines[i].pts[0][0], &set->lines[i].pts[0][0] + 3 * set->lines[i].count);
            }
        cam_lines3_free(&shallow), cam_lines3_free(&water);
    };
    std::vector<double> shallow, water;
    points(&shallow, &water);
    ASSERT_GT(shallow.size(), 100u);
    ASSERT_GT(water.size(), 100u);
    on_one_and_all_processors([&] {
        std::vector<double> s2, w2;
        points(&s2, &w2);
        EXPECT_TRUE(s2 == shallow);
        EXPECT_TRUE(w2 == water);
    });
}

// Bands kept from a first call on the grid give later masked calls the runs a fresh call gives,
// also when the kept ones were made for another steep angle.
TEST_F(CamSteepRelief, KeptBandsGiveTheRunsOfFreshOnes)
{
    // Only the nodes right of the grid's middle.
    std::vector<uint8_t> mask((size_t)g.nx * g.ny, 0);
    for (int32_t iy = 0; iy < g.ny; iy++)
        for (int32_t ix = g.nx / 2; ix < g.nx; ix++) mask[(size_t)iy * g.nx + ix] = 1;
    auto points = [&](const uint8_t *with, double angle, cam_steep_maps_t *maps) {
        cam_lines3_t shallow = {}, water = {};
        std::vector<double> out;
        EXPECT_EQ(cam_steep_shallow_kept(&dc, &ball, &g, &f, with, nullptr, angle, 0.5, 5, 14, 0, &shallow, &water,
                                         maps, err, sizeof err),
                  1)
            << err;
        for (const cam_lines3_t *set : {&shallow, &water}) {
            out.push_back(-1);
            for (int32_t i = 0; i < set->count; i++) {
                out.push_back(set->lines[i].count);
                out.insert(out.end(), &set->lines[i].pts[0][0], &set->lines[i].pts[0][0] + 3 * set->lines[i].count);
            }
        }
        cam_lines3_free(&shallow), cam_lines3_free(&water);
        return out;
    };
    cam_steep_maps_t maps;
    cam_steep_maps_init(&maps);
    EXPECT_TRUE(points(nullptr, 20, &maps) == points(nullptr, 20, nullptr));
    ASSERT_NE(maps.near_steep, nullptr);
    std::vector<double> fresh = points(mask.data(), 20, nullptr);
    ASSERT_GT(fresh.size(), 100u);
    EXPECT_TRUE(points(mask.data(), 20, &maps) == fresh);
    f.level = 1;
    EXPECT_TRUE(points(mask.data(), 20, &maps) == points(mask.data(), 20, nullptr));
    f.level = 0;
    EXPECT_TRUE(points(mask.data(), 35, &maps) == points(mask.data(), 35, nullptr));
    EXPECT_TRUE(points(mask.data(), 35, &maps) != fresh);
    cam_steep_maps_free(&maps);
}
