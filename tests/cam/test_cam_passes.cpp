// Parallel passes: the layout, sampling that never gouges, the scallop stepover, cancelling, and
// grids and passes that come out the same on one processor and on all.
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_grid.h"
#include "cam/cam_mesh.h"
#include "cam/cam_passes.h"
#include "on_each_cpu_set.h"

// Tests skip when this returns false; every caller that goes on frees the dc before the mesh.
bool dc_load(const char *name, cam_mesh_t *m, cam_dc_t *dc);

namespace {
// Starts from a zeroed finish so angle, cancel and the other unset fields are 0, fixes sample
// spacing 0.5 and tolerance 0.01, and stores the area as x0, y0, x1, y1.
cam_finish_t passes_params(double x0, double y0, double x1, double y1, double stepover, int level)
{
    cam_finish_t f = {};
    f.stepover = stepover, f.spacing = 0.5, f.tolerance = 0.01, f.floor = -1, f.level = level;
    f.area[0] = x0, f.area[1] = y0, f.area[2] = x1, f.area[3] = y1;
    return f;
}
}   // namespace

// Area y runs 5 to 45. Level 0 puts a line on each edge and every stepover: 40 / 10 + 1 = 5 lines.
// Level 1 puts the 4 lines halfway between those, and level 2 puts 8 lines at the quarter points.
// A stepover past the height keeps only the two edges.
TEST(CamPasses, LineLayout)
{
    struct {
        double h, stepover;
        int level;
        std::vector<double> ys;   // across positions, in order
    } cases[] = {
        {40, 10, 0, {5, 15, 25, 35, 45}},
        {40, 10, 1, {10, 20, 30, 40}},
        {40, 10, 2, {7.5, 12.5, 17.5, 22.5, 27.5, 32.5, 37.5, 42.5}},
        {40, 50, 0, {5, 45}},
    };
    for (auto &c : cases) {
        cam_finish_t f = passes_params(3, 5, 63, 5 + c.h, c.stepover, c.level);
        int32_t n = 0;
        // Prefilled so the test sees that a successful call clears the message.
        char err[200] = "x";
        double(*segs)[4] = cam_pass_lines(&f, &n, err, sizeof err);
        ASSERT_EQ(n, (int32_t)c.ys.size()) << c.stepover << " level " << c.level;
        EXPECT_STREQ(err, "");
        for (int32_t i = 0; i < n; i++) {
            EXPECT_NEAR(segs[i][1], c.ys[i], 1e-9);
            EXPECT_NEAR(segs[i][3], c.ys[i], 1e-9);
            // Even lines run from x0 = 3 to x1 = 63 and odd lines run back, so the cutter zigzags.
            EXPECT_NEAR(segs[i][0], i % 2 ? 63 : 3, 1e-9) << "line " << i << " alternates";
            EXPECT_NEAR(segs[i][2], i % 2 ? 3 : 63, 1e-9) << "line " << i << " alternates";
        }
        free(segs);
    }
}

// Each refusal returns null, resets n from 5 to 0 and writes its message. The reported count is
// height / stepover + 1, for example 40 / 0.0001 + 1 = 400001. With level 12, even stepover 10 and
// 5 passes is refused.
TEST(CamPasses, LayoutRefusals)
{
    struct {
        cam_finish_t f;
        const char *err;
    } cases[] = {
        {passes_params(0, 0, 60, 40, 0, 0), "parallel: a stepover more than 0, and an area"},
        {passes_params(0, 0, 0, 40, 1, 0), "parallel: a stepover more than 0, and an area"},
        {passes_params(0, 0, 60, 40, 0.0001, 0), "parallel: 400001 passes - the stepover 0.0001 mm is too small for the area"},
        {passes_params(0, 0, 60, 40, 0.01, 8), "parallel: 4001 passes - the stepover 0.01 mm is too small for the area"},
        {passes_params(0, 0, 60, 40, 10, 12), "parallel: 5 passes - the stepover 10 mm is too small for the area"},
    };
    for (auto &c : cases) {
        int32_t n = 5;
        char err[200] = "";
        EXPECT_EQ(cam_pass_lines(&c.f, &n, err, sizeof err), nullptr);
        EXPECT_EQ(n, 0);
        EXPECT_STREQ(err, c.err);
    }
    cam_finish_t f = passes_params(0, 0, 60, 40, 10, 0);
    f.tolerance = 0;
    cam_lines3_t out;
    char err[200];
    // The dc and cutter are null here, so the spacing and tolerance check must come before either
    // is used.
    EXPECT_FALSE(cam_parallel(nullptr, nullptr, &f, &out, err, sizeof err));
    EXPECT_STREQ(err, "parallel: a sample spacing and a tolerance more than 0");
}

// The results match 2·sqrt(2rh − h²). For r 3 and h 0.01 that is 2·sqrt(0.0599). For r 2 and h
// 0.005 it is 2·sqrt(0.019975) ≈ 0.28267. For h = r = 2 it is 4. A zero radius or height gives 0.
TEST(CamPasses, ScallopStepover)
{
    EXPECT_NEAR(cam_step_for_scallop(2, 0.005), 0.28267, 1e-5);
    EXPECT_NEAR(cam_step_for_scallop(3, 0.01), 2 * sqrt(5.99 * 0.01), 1e-12);
    EXPECT_EQ(cam_step_for_scallop(2, 2), 4);
    EXPECT_EQ(cam_step_for_scallop(2, 0), 0);
    EXPECT_EQ(cam_step_for_scallop(0, 1), 0);
}

TEST(CamPasses, FollowTheStepWithoutGouging)
{
    cam_mesh_t m;
    cam_dc_t dc;
    if (!dc_load("step.stl", &m, &dc)) GTEST_SKIP() << "openscad and admesh make the meshes (scripts/install-deps.sh)";
    cam_cutter_t ball = {CAM_CUT_BALL, 3, 3, 0}, flat = {CAM_CUT_FLAT, 3, 0, 0};
    // Area y 5 to 35 with stepover 10 gives 4 lines, at y 5, 15, 25 and 35.
    for (const cam_cutter_t *c : {&ball, &flat}) {
        cam_finish_t f = passes_params(5, 5, 55, 35, 10, 0);
        cam_lines3_t out;
        char err[200];
        ASSERT_TRUE(cam_parallel(&dc, c, &f, &out, err, sizeof err)) << err;
        ASSERT_EQ(out.count, 4);
        for (int32_t i = 0; i < out.count; i++) {
            const cam_line3_t &l = out.lines[i];
            ASSERT_GE(l.count, 4) << "the step needs points of its own";
            EXPECT_NEAR(l.pts[0][0], i % 2 ? 55 : 5, 1e-9);
            for (int32_t k = 0; k + 1 < l.count; k++) {
                const double *a = l.pts[k], *b = l.pts[k + 1];
                // Every 0.01 mm along the piece the surface stands at most 0.002 above it.
                int steps = (int)ceil(fabs(b[0] - a[0]) / 0.01);
                for (int s = 1; s < steps; s++) {
                    double u = (double)s / steps, x = a[0] + u * (b[0] - a[0]);
                    double surface = cam_dc_drop(&dc, c, x, a[1], -1), piece = a[2] + u * (b[2] - a[2]);
                    ASSERT_LE(surface - piece, 0.002 + 1e-9) << "cutter " << c->kind << " line " << i << " at x " << x;
                }
            }
        }
        cam_lines3_free(&out);
    }
    // Over the flat lower half alone each line is its two ends.
    cam_finish_t f = passes_params(36, 5, 55, 35, 10, 0);
    cam_lines3_t out;
    char err[200];
    ASSERT_TRUE(cam_parallel(&dc, &ball, &f, &out, err, sizeof err)) << err;
    ASSERT_EQ(out.count, 4);
    // Where the surface is flat, the sampler drops every point between the two ends.
    for (int32_t i = 0; i < out.count; i++) EXPECT_EQ(out.lines[i].count, 2) << "line " << i;
    cam_lines3_free(&out);
    cam_dc_free(&dc);
    cam_mesh_free(&m);
}

TEST(CamPasses, CancelledBeforeTheStart)
{
    cam_mesh_t m;
    cam_dc_t dc;
    if (!dc_load("step.stl", &m, &dc)) GTEST_SKIP() << "openscad and admesh make the meshes (scripts/install-deps.sh)";
    // The flag is already set before the call, so cam_parallel returns "cancelled" and an empty
    // output that needs no free.
    std::atomic<int32_t> cancel(1);
    cam_finish_t f = passes_params(5, 5, 55, 35, 1, 0);
    f.cancel = &cancel;
    cam_cutter_t ball = {CAM_CUT_BALL, 3, 3, 0};
    cam_lines3_t out;
    char err[200];
    EXPECT_FALSE(cam_parallel(&dc, &ball, &f, &out, err, sizeof err));
    EXPECT_STREQ(err, "cancelled");
    EXPECT_EQ(out.count, 0);
    EXPECT_EQ(out.lines, nullptr);
    cam_dc_free(&dc);
    cam_mesh_free(&m);
}

namespace {
// The points vector holds, for each line, its point count followed by its x, y, z triples. The
// count keeps lines that split differently from concatenating to the same values.
struct passes_run_t {
    std::vector<float> grid;
    std::vector<double> points;
};

passes_run_t passes_run(const cam_dc_t *dc)
{
    passes_run_t r;
    cam_cutter_t ball = {CAM_CUT_BALL, 1, 1, 0};
    cam_ring_t ring = {2, 4};
    cam_grid_t g;
    char err[200];
    EXPECT_TRUE(cam_grid_drop_with(&g, dc, &ball, &ring, 1, 41, 10, 10, 0.5, -1, 31, err, sizeof err)) << err;
    // g.z is null when the drop fails. The grid then stays empty, and the caller's assert reports
    // it.
    if (g.z) r.grid.assign(g.z, g.z + (size_t)g.nx * g.ny);
    cam_grid_free(&g);
    cam_finish_t f = passes_params(10, 10, 30, 25, 1.5, 0);
    // A 30 degree angle makes the passes cross the grid obliquely.
    f.angle = 30;
    cam_lines3_t out;
    EXPECT_TRUE(cam_parallel(dc, &ball, &f, &out, err, sizeof err)) << err;
    for (int32_t i = 0; i < out.count; i++) {
        r.points.push_back(out.lines[i].count);
        r.points.insert(r.points.end(), &out.lines[i].pts[0][0], &out.lines[i].pts[0][0] + 3 * out.lines[i].count);
    }
    cam_lines3_free(&out);
    return r;
}
}   // namespace

TEST(CamPasses, SameOnOneProcessorAndOnAll)
{
    cam_mesh_t m;
    cam_dc_t dc;
    if (!dc_load("relief.stl", &m, &dc)) GTEST_SKIP() << "openscad and admesh make the meshes (scripts/install-deps.sh)";
    passes_run_t first = passes_run(&dc);
    ASSERT_FALSE(first.grid.empty());
    ASSERT_GT(first.points.size(), 100u);
    // Each rerun must match the first run bit for bit, not only within a tolerance, so the result
    // must not depend on how the work is split across threads.
    on_one_and_all_processors([&] {
        passes_run_t again = passes_run(&dc);
        EXPECT_EQ(memcmp(again.grid.data(), first.grid.data(), first.grid.size() * sizeof(float)), 0);
        ASSERT_EQ(again.points.size(), first.points.size());
        EXPECT_EQ(memcmp(again.points.data(), first.points.data(), first.points.size() * sizeof(double)), 0);
    });
    cam_dc_free(&dc);
    cam_mesh_free(&m);
}
