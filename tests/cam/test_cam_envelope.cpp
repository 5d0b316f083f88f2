// Envelope and reach grids: a sweep's envelope over a tip grid and its window, the reachable
// surface on the step mesh (a face far from walls, an inner corner the ball cannot enter), and the
// envelope of a pass.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_envelope.h"
#include "cam/cam_mesh.h"
#include "cam/cam_parfor.h"

bool dc_load(const char *name, cam_mesh_t *m, cam_dc_t *dc);

namespace {

cam_cutter_t env_cutter(int kind, double d)
{
    cam_cutter_t c;
    char err[200];
    EXPECT_EQ(cam_cutter(&c, kind, err, sizeof err, d, 0, 0), 1) << err;
    return c;
}

// A flat tip grid of nx by ny nodes at height z, step 1 from (0, 0).
struct env_grid_t {
    std::vector<float> z;
    cam_grid_t g = {};
    env_grid_t(int nx, int ny, float height) : z((size_t)nx * ny, height)
    {
        g.nx = nx, g.ny = ny, g.step = 1, g.z = z.data();
    }
};

}   // namespace

TEST(CamEnvelope, SweepOfAFlatTipGridAndItsWindow)
{
    env_grid_t tip(16, 14, 0);
    // One node raised: the ball's body over it stands on its neighbours, one node away.
    tip.z[5 * 16 + 6] = 4;
    cam_cutter_t ball = env_cutter(CAM_CUT_BALL, 6);
    int k = 3;
    std::vector<float> table(k * k + 1);
    for (int i = 0; i <= k * k; i++) table[i] = (float)cam_cutter_h(&ball, std::fmin(std::sqrt((double)i), 3.0));
    std::vector<float> out(16 * 14, INFINITY);
    cam_low_ctx_t ctx = {&tip.g, table.data(), k, 2, 9, 1, 8, out.data()};
    cam_par_for(14, 1, low_rows, &ctx);
    for (int iy = 0; iy < 14; iy++)
        for (int ix = 0; ix < 16; ix++) {
            float v = out[iy * 16 + ix];
            bool in = ix >= 2 && ix <= 9 && iy >= 1 && iy <= 8;
            if (ix == 6 && iy == 5) {
                EXPECT_NEAR(v, cam_cutter_h(&ball, 1), 1e-6);
            } else if (in) {
                EXPECT_EQ(v, 0) << ix << " " << iy;
            } else if (ix > 9 + k || iy > 8 + k) {
                // Up to k nodes outside the window a node still sees the window; beyond, nothing.
                EXPECT_EQ(v, INFINITY) << ix << " " << iy;
            }
        }
    // The window's right edge is column 9: column 11 sees column 9 two nodes away.
    EXPECT_NEAR(out[4 * 16 + 11], cam_cutter_h(&ball, 2), 1e-6);
    // A window of the raised node alone: its own height.
    cam_low_ctx_t one = {&tip.g, table.data(), k, 6, 6, 5, 5, out.data()};
    low_rows(&one, 5, 6);
    EXPECT_EQ(out[5 * 16 + 6], 4);
}

TEST(CamEnvelope, ReachableSurfaceOnTheStep)
{
    cam_mesh_t m;
    cam_dc_t dc;
    if (!dc_load("step.stl", &m, &dc)) GTEST_SKIP() << "openscad and admesh make the meshes (scripts/install-deps.sh)";
    // Nodes along y = 20 every 0.5 mm from x = 28 to 46 over the 1 mm step at x = 30 (6 high, then 5).
    std::vector<float> z(37 * 3, 0);
    cam_grid_t g = {};
    g.x0 = 28, g.y0 = 19.5, g.step = 0.5, g.nx = 37, g.ny = 3, g.z = z.data();
    cam_cutter_t ball = env_cutter(CAM_CUT_BALL, 6), probe = env_cutter(CAM_CUT_FLAT, 0.002);
    std::vector<float> out(37 * 3, INFINITY);
    cam_surf_ctx_t ctx = {&dc, &ball, &probe, nullptr, &g, 0, 36, 1, out.data()};
    cam_par_for(1, 1, surf_rows, &ctx);
    EXPECT_NEAR(out[37 + 34], 5, 1e-6);        // x 45: the lower face, far from the wall
    EXPECT_NEAR(out[37 + 0], 6, 1e-6);         // x 28: the upper face
    EXPECT_EQ(out[37 + 5], INFINITY);          // x 30.5: the inner corner, tighter than the ball
    EXPECT_EQ(out[0], INFINITY);               // rows outside the window are left alone
    EXPECT_EQ(out[2 * 37 + 34], INFINITY);
    // Given what the passes leave: a node they leave within the allowed ridge of its face is not
    // set (it counts with any best), one they leave higher is set as before, and rest heights
    // under the passes count as what is left.
    std::vector<float> left(37 * 3, 5.5f), rest(37 * 3, INFINITY), lowered(37 * 3, INFINITY);
    left[37 + 0] = 6.01f;                     // x 28: 0.01 over the upper face
    left[37 + 1] = 9, rest[37 + 1] = 6.01f;   // x 28.5: the rest heights are lower
    left[37 + 34] = 5.3f;                     // x 45: 0.3 over the lower face
    cam_surf_ctx_t within = {&dc, &ball, &probe, nullptr, &g, 0, 36, 1, lowered.data(), left.data(), rest.data(), 0.02};
    cam_par_for(1, 1, surf_rows, &within);
    EXPECT_EQ(lowered[37 + 0], INFINITY);
    EXPECT_EQ(lowered[37 + 1], INFINITY);
    EXPECT_EQ(lowered[37 + 34], out[37 + 34]);
    cam_dc_free(&dc);
    cam_mesh_free(&m);
}

TEST(CamEnvelope, EnvelopeOfAPass)
{
    env_grid_t tip(21, 11, 0);
    cam_cutter_t flat = env_cutter(CAM_CUT_FLAT, 4);
    std::vector<float> out(21 * 11, INFINITY);
    out[0] = 3;   // already lower: stays
    double pts[3][3] = {{3, 5, 5}, {10, 5, 5}, {17, 5, 5}};
    cam_line3_t line = {pts, 3, 3};
    cam_lines3_t lines = {&line, 1, 1};
    cam_env_ctx_t ctx = {&tip.g, &flat, out.data()};
    env_lines(&ctx, &lines);
    for (int iy = 0; iy < 11; iy++)
        for (int ix = 0; ix < 21; ix++) {
            double dx = ix < 3 ? 3 - ix : ix > 17 ? ix - 17 : 0, d = std::hypot(dx, iy - 5.0);
            float v = out[iy * 21 + ix];
            if (ix == 0 && iy == 0) {
                EXPECT_EQ(v, 3);
            } else if (d <= 2) {
                EXPECT_EQ(v, 5) << ix << " " << iy;
            } else {
                EXPECT_EQ(v, INFINITY) << ix << " " << iy;
            }
        }
}

// Sloping, crossing and bending lines over a grid of a fine step, for each kind of cutter: the
// envelope is what every sample does to every node within R, however the nodes are skipped.
TEST(CamEnvelope, EnvelopeOfLinesAsEverySampleOnEveryNode)
{
    cam_cutter_t bull, vbit;
    char err[200];
    ASSERT_EQ(cam_cutter(&bull, CAM_CUT_BULL, err, sizeof err, 4, 0.5, 0), 1) << err;
    ASSERT_EQ(cam_cutter(&vbit, CAM_CUT_V, err, sizeof err, 4, 0, 30), 1) << err;
    const cam_cutter_t cutters[] = {env_cutter(CAM_CUT_BALL, 3), bull, env_cutter(CAM_CUT_FLAT, 2.5), vbit};
    double a[4][3] = {{0.3, 0.4, 2}, {9.7, 6.1, 0.5}, {2.2, 8.9, 1.25}, {9.9, 0.2, 3}};
    double b[3][3] = {{5, 5, 1}, {5.01, 5, 1.0000001}, {5, 9.5, -0.7}};
    cam_line3_t lines_[2] = {{a, 4, 4}, {b, 3, 3}};
    cam_lines3_t lines = {lines_, 2, 2};
    for (const cam_cutter_t &c : cutters) {
        env_grid_t tip(53, 49, 0);
        tip.g.x0 = -0.4, tip.g.y0 = -0.3, tip.g.step = 0.23;
        std::vector<float> out(53 * 49, INFINITY), want(out);
        out[7] = want[7] = 0.9f;
        cam_env_ctx_t ctx = {&tip.g, &c, out.data()};
        env_lines(&ctx, &lines);
        auto stamp = [&](double x, double y, double z) {
            for (int iy = 0; iy < 49; iy++)
                for (int ix = 0; ix < 53; ix++) {
                    double d = std::hypot(tip.g.x0 + ix * 0.23 - x, tip.g.y0 + iy * 0.23 - y);
                    if (d > c.radius) continue;
                    float v = (float)(z + cam_cutter_h(&c, d));
                    if (v < want[iy * 53 + ix]) want[iy * 53 + ix] = v;
                }
        };
        for (const cam_line3_t &l : lines_)
            for (int i = 0; i < l.count; i++) {
                const double *p = l.pts[i];
                if (i + 1 == l.count) {
                    stamp(p[0], p[1], p[2]);
                    break;
                }
                const double *q = l.pts[i + 1];
                int n = std::max(1, (int)std::ceil(std::hypot(q[0] - p[0], q[1] - p[1]) / (0.5 * 0.23) - 1e-9));
                for (int k = 0; k < n; k++) {
                    double t = (double)k / n;
                    stamp(p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1]), p[2] + t * (q[2] - p[2]));
                }
            }
        for (int i = 0; i < 53 * 49; i++) ASSERT_EQ(out[i], want[i]) << c.kind << " node " << i;
    }
}

// With each row's live columns given, the nodes inside them end as without, and the others as
// they were (rows with none included).
TEST(CamEnvelope, LiveColumnsEndAsTheWholeGridAndLeaveTheRest)
{
    cam_cutter_t ball = env_cutter(CAM_CUT_BALL, 3);
    double a[4][3] = {{0.3, 0.4, 2}, {9.7, 6.1, 0.5}, {2.2, 8.9, 1.25}, {9.9, 0.2, 3}};
    cam_line3_t line = {a, 4, 4};
    cam_lines3_t lines = {&line, 1, 1};
    env_grid_t tip(53, 49, 0);
    tip.g.x0 = -0.4, tip.g.y0 = -0.3, tip.g.step = 0.23;
    std::vector<float> whole(53 * 49, INFINITY), part(whole);
    cam_env_ctx_t ctx = {&tip.g, &ball, whole.data()};
    env_lines(&ctx, &lines);
    std::vector<int32_t> live(2 * 49);
    for (int iy = 0; iy < 49; iy++) {
        live[2 * iy] = iy % 7 == 3 ? 1 : iy;   // a row of none every seventh
        live[2 * iy + 1] = iy % 7 == 3 ? 0 : std::min(iy + 20, 52);
    }
    cam_env_ctx_t some = {&tip.g, &ball, part.data(), (const int32_t(*)[2])live.data()};
    env_lines(&some, &lines);
    int changed = 0;
    for (int iy = 0; iy < 49; iy++)
        for (int ix = 0; ix < 53; ix++) {
            bool in = ix >= live[2 * iy] && ix <= live[2 * iy + 1];
            EXPECT_EQ(part[iy * 53 + ix], in ? whole[iy * 53 + ix] : INFINITY) << ix << " " << iy;
            changed += in && part[iy * 53 + ix] != INFINITY;
        }
    EXPECT_GT(changed, 200);
}
