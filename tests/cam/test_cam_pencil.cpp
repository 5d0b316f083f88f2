// Pencil lines: a 90 degree valley of a 30 and a 60 degree face gives one straight line just off
// the crease on the flatter face's side; the top of a sphere none; only a ball is taken, and a
// grid too large is refused; a groove round a boss gives one closed line.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_mesh.h"
#include "cam/cam_rest_pencil.h"

namespace {

struct pencil_mesh_t {
    cam_mesh_t m;
    cam_dc_t dc = {};
    pencil_mesh_t(const std::vector<double> &v, const std::vector<int> &t)
    {
        cam_mesh_init(&m);
        m.nv = (int)v.size() / 3, m.nt = (int)t.size() / 3;
        m.vertices = (double *)malloc(sizeof(double) * v.size());
        m.triangles = (int *)malloc(sizeof(int) * t.size());
        memcpy(m.vertices, v.data(), sizeof(double) * v.size());
        memcpy(m.triangles, t.data(), sizeof(int) * t.size());
        char err[200];
        EXPECT_EQ(cam_dc_build(&dc, &m, err, sizeof err, 0), 1) << err;
    }
    ~pencil_mesh_t() { cam_dc_free(&dc), cam_mesh_free(&m); }
};

cam_cutter_t pencil_cutter(int kind)
{
    cam_cutter_t c;
    char err[200];
    EXPECT_EQ(cam_cutter(&c, kind, err, sizeof err, 4, 1, 0), 1) << err;
    return c;
}

cam_finish_t pencil_finish(double x0, double y0, double x1, double y1)
{
    cam_finish_t f = {};
    f.spacing = 0.2, f.tolerance = 0.005, f.floor = -100;
    f.area[0] = x0, f.area[1] = y0, f.area[2] = x1, f.area[3] = y1;
    return f;
}

}   // namespace

TEST(CamPencil, OneLineAlongAValleyOnItsFlatterSide)
{
    const double xv = 10.1, t30 = std::tan(M_PI / 6), t60 = std::tan(M_PI / 3);
    pencil_mesh_t valley({-10, -10, (xv + 10) * t30, xv, -10, 0, xv, 30, 0, -10, 30, (xv + 10) * t30,
                          30, -10, (30 - xv) * t60, 30, 30, (30 - xv) * t60},
                         {0, 1, 2, 0, 2, 3, 1, 4, 5, 1, 5, 2});
    cam_cutter_t ball = pencil_cutter(CAM_CUT_BALL);
    cam_finish_t f = pencil_finish(2, 2, 18, 18);
    cam_lines3_t out = {};
    char err[300] = "";
    ASSERT_EQ(cam_pencil(&valley.dc, &ball, &f, &out, err, sizeof err, 0.5, 20), 1) << err;
    ASSERT_EQ(out.count, 1);
    // The ball touches both faces with its axis 0.366 R left of the bottom; the line lies 0.005 mm
    // further left, on the 30 degree face.
    double xc = xv - 0.366025 * 2;
    const cam_line3_t &l = out.lines[0];
    ASSERT_GT(l.count, 10);
    for (int32_t i = 0; i < l.count; i++) EXPECT_NEAR(l.pts[i][0], xc - 0.005, 0.001) << i;
    EXPECT_NEAR(std::fabs(l.pts[l.count - 1][1] - l.pts[0][1]), 16, 0.5);
    cam_lines3_free(&out);
}

TEST(CamPencil, NoneOnASphereAndTheRefusals)
{
    // A sphere of 20 in 48 by 24 facets, its top over the area.
    std::vector<double> v;
    std::vector<int> t;
    for (int j = 0; j <= 24; j++)
        for (int i = 0; i < 48; i++) {
            double th = M_PI * j / 24, ph = 2 * M_PI * i / 48;
            v.insert(v.end(), {10 + 20 * std::sin(th) * std::cos(ph), 10 + 20 * std::sin(th) * std::sin(ph),
                               -10 + 20 * std::cos(th)});
        }
    for (int j = 0; j < 24; j++)
        for (int i = 0; i < 48; i++) {
            int a = j * 48 + i, b = j * 48 + (i + 1) % 48, c = a + 48, d = b + 48;
            t.insert(t.end(), {a, c, b, b, c, d});
        }
    pencil_mesh_t sphere(v, t);
    cam_cutter_t ball = pencil_cutter(CAM_CUT_BALL);
    cam_finish_t f = pencil_finish(5, 5, 15, 15);
    cam_lines3_t out = {};
    char err[300] = "";
    ASSERT_EQ(cam_pencil(&sphere.dc, &ball, &f, &out, err, sizeof err, 0.5, 20), 1) << err;
    EXPECT_EQ(out.count, 0);
    cam_cutter_t bull = pencil_cutter(CAM_CUT_BULL);
    EXPECT_EQ(cam_pencil(&sphere.dc, &bull, &f, &out, err, sizeof err, 0.5, 20), 0);
    EXPECT_STREQ(err, "pencil: a ball end mill (it follows the creases)");
    cam_finish_t wide = pencil_finish(0, 0, 6000, 4000);
    EXPECT_EQ(cam_pencil(&sphere.dc, &ball, &wide, &out, err, sizeof err, 0.5, 20), 0);
    EXPECT_STREQ(err, "pencil: the area is too large for a grid of 0.5 mm (20 million nodes at most) - a smaller "
                      "area, e.g. \"area\": [0, 0, 60, 40]");
}

// A square boss on a plate: the groove the ball rides round its foot is one closed line, its
// first point again at its end, a radius off the walls all round.
TEST(CamPencil, OneClosedLineRoundABossFoot)
{
    pencil_mesh_t boss({-25, -25, 0, 25, -25, 0, 25, 25, 0, -25, 25, 0, -5, -5, 0, 5, -5, 0,
                        5, 5, 0, -5, 5, 0, -5, -5, 5, 5, -5, 5, 5, 5, 5, -5, 5, 5},
                       {0, 1, 2, 0, 2, 3, 4, 6, 5, 4, 7, 6, 8, 9, 10, 8, 10, 11, 4, 5, 9,
                        4, 9, 8, 5, 6, 10, 5, 10, 9, 6, 7, 11, 6, 11, 10, 7, 4, 8, 7, 8, 11});
    cam_cutter_t ball = pencil_cutter(CAM_CUT_BALL);
    cam_finish_t f = pencil_finish(-15, -15, 15, 15);
    cam_lines3_t out = {};
    char err[300] = "";
    ASSERT_EQ(cam_pencil(&boss.dc, &ball, &f, &out, err, sizeof err, 0.25, 20), 1) << err;
    ASSERT_EQ(out.count, 1);
    const cam_line3_t &l = out.lines[0];
    ASSERT_GT(l.count, 8);
    EXPECT_EQ(l.pts[0][0], l.pts[l.count - 1][0]);
    EXPECT_EQ(l.pts[0][1], l.pts[l.count - 1][1]);
    for (int32_t i = 0; i < l.count; i++) {
        // Off the square by the radius (the flatter face: the plate's side), round its corners.
        double dx = std::fmax(std::fabs(l.pts[i][0]) - 5, 0), dy = std::fmax(std::fabs(l.pts[i][1]) - 5, 0);
        EXPECT_NEAR(std::hypot(dx, dy), 2, 0.3) << i;
    }
    cam_lines3_free(&out);
}
