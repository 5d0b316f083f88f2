// Stroke following and V-carving: chains joined end to end and cut without lifting, samples under
// a surface, the V's depth along the middle lines with its cap and flat part, and their refusals.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_gen_int.h"
#include "cam/cam_ops.h"
#include "cam/cam_region.h"

namespace {

cam_cut_t str_cut()
{
    cam_cut_t c = {};
    c.r = 0.5, c.feed = 600, c.plunge = 200, c.feed_ramp = 360, c.ap = 1, c.safe_z = 5, c.ramp_slope = 0.0524;
    return c;
}

void str_line(cam_paths_t *set, double x0, double y0, double x1, double y1)
{
    cam_path_t *p = cam_paths_add(set);
    cam_path_add(p, x0, y0, 0), cam_path_add(p, x1, y1, 0);
}

void str_rect(cam_paths_t *set, double x0, double y0, double x1, double y1)
{
    cam_path_t *p = cam_paths_add(set);
    p->closed = 1;
    cam_path_add(p, x0, y0, 0), cam_path_add(p, x1, y0, 0), cam_path_add(p, x1, y1, 0), cam_path_add(p, x0, y1, 0);
}

// Rapids that go up to the given height after the first cut, the hops between chains.
int str_hops(const cam_tp_t &tp, double z)
{
    int n = 0;
    bool cut = false;
    for (int k = 0; k < tp.n; k++) {
        const cam_move_t &m = tp.moves[k];
        cut = cut || (m.kind != 0 && m.z < 0);
        n += cut && m.kind == 0 && std::fabs(m.z - z) < 1e-9 && std::isnan(m.x);
    }
    return n;
}

double str_slope(void *, double x, double) { return 0.1 * x; }
double str_half(void *, double x, double) { return x < 1 ? 0 : NAN; }

}  // namespace

TEST(CamStrokes, ChainsAndHops)
{
    cam_cut_t cut = str_cut();
    cam_paths_t joined, apart;
    cam_paths_init(&joined), cam_paths_init(&apart);
    str_line(&joined, 0, 0, 10, 0);
    str_line(&joined, 10, 5, 10, 0);   // meets the first's end with its own end
    str_line(&apart, 0, 0, 10, 0);
    str_line(&apart, 10.01, 0, 20, 0);
    cam_paths_t chains;
    ASSERT_EQ(chains_of(&joined, &chains), 1);
    ASSERT_EQ(chains.n, 1);
    EXPECT_EQ(chains.p[0].n, 3);
    EXPECT_EQ(chains.p[0].v[0][0], 0);   // the first stroke's direction kept
    EXPECT_EQ(chains.p[0].v[2][1], 5);
    cam_paths_free(&chains);

    cam_tp_t tp;
    cam_op_info_t info;
    char err[300] = "";
    cam_tp_init(&tp);
    ASSERT_EQ(cam_op_follow(&tp, &cut, &joined, "engrave", &info, err, 0.2, sizeof err), 1) << err;
    EXPECT_EQ(info.count_a, 1);
    EXPECT_EQ(str_hops(tp, 1), 1);   // only the last lift
    cam_tp_free(&tp);
    cam_tp_init(&tp);
    ASSERT_EQ(cam_op_follow(&tp, &cut, &apart, "engrave", &info, err, 0.2, sizeof err), 1) << err;
    EXPECT_EQ(info.count_a, 2);
    EXPECT_EQ(str_hops(tp, 1), 2);   // a hop between the chains and the last lift
    EXPECT_NEAR(info.swept, 19.99 * 1, 1e-9);
    cam_tp_free(&tp);

    cam_paths_t none;
    cam_paths_init(&none);
    cam_tp_init(&tp);
    EXPECT_EQ(cam_op_follow(&tp, &cut, &none, "engrave", &info, err, 0.2, sizeof err), 0);
    EXPECT_STREQ(err, "engrave: no path to follow");
    cam_tp_free(&tp);
    cam_paths_free(&joined), cam_paths_free(&apart);
}

TEST(CamStrokes, FollowingUnderASurface)
{
    cam_cut_t cut = str_cut();
    cam_paths_t line;
    cam_paths_init(&line);
    str_line(&line, 0, 0, 2.1, 0);
    cam_tp_t tp;
    cam_op_info_t info;
    char err[300] = "";
    cam_tp_init(&tp);
    ASSERT_EQ(cam_op_follow_on(&tp, &cut, &line, str_slope, nullptr, "engrave", 0.2, 0.5, 3, &info, err, sizeof err), 1)
        << err;
    std::vector<double> xs;
    for (int k = 0; k < tp.n; k++)
        if (tp.moves[k].kind == 1 && !std::isnan(tp.moves[k].x)) {
            xs.push_back(tp.moves[k].x);
            EXPECT_NEAR(tp.moves[k].z, 0.1 * tp.moves[k].x - 0.2, 1e-12);
        }
    ASSERT_EQ(xs.size(), 5u);
    for (int i = 0; i < 5; i++) EXPECT_NEAR(xs[i], 0.42 * (i + 1), 1e-12);
    cam_tp_free(&tp);

    cam_tp_init(&tp);
    EXPECT_EQ(cam_op_follow_on(&tp, &cut, &line, str_half, nullptr, "engrave", 0.2, 0.5, 3, &info, err, sizeof err), 0);
    EXPECT_STREQ(err, "engrave: the surface is not under the stroke at X1.260 Y0.000");
    cam_tp_free(&tp);
    cam_tp_init(&tp);
    EXPECT_EQ(cam_op_follow_on(&tp, &cut, &line, str_slope, nullptr, "engrave", 0.2, 0, 3, &info, err, sizeof err), 0);
    EXPECT_STREQ(err, "engrave: no step along the strokes");
    cam_tp_free(&tp);
    cam_paths_free(&line);
}

TEST(CamStrokes, VCarvingDepthCapAndFlatPart)
{
    cam_cut_t cut = str_cut();
    char err[300] = "";
    cam_op_info_t info;
    cam_tp_t tp;
    cam_paths_t bar;
    cam_paths_init(&bar);
    str_rect(&bar, 0, 0, 30, 4);
    cam_tp_init(&tp);
    ASSERT_EQ(cam_op_vcarve(&tp, &cut, &bar, "vcarve", &info, err, M_PI / 4, 3, sizeof err), 1) << err;
    EXPECT_NEAR(info.vc_depth, 2, 1e-6);
    EXPECT_EQ(info.vc_flat, 0);
    double lowest = 0;
    for (int k = 0; k < tp.n; k++)
        if (!std::isnan(tp.moves[k].z)) lowest = std::fmin(lowest, tp.moves[k].z);
    EXPECT_NEAR(lowest, -2, 1e-6);
    cam_tp_free(&tp);
    cam_paths_free(&bar);

    cam_paths_init(&bar);
    str_rect(&bar, 0, 0, 30, 10);
    cam_tp_init(&tp);
    ASSERT_EQ(cam_op_vcarve(&tp, &cut, &bar, "vcarve", &info, err, M_PI / 4, 3, sizeof err), 1) << err;
    EXPECT_NEAR(info.vc_depth, 3, 1e-9);
    EXPECT_NEAR(info.vc_flat, 24 * 4, 1e-6);
    EXPECT_NEAR(info.swept, 300 - 96, 1e-6);
    // Nothing deeper than the cap; the flat part's outline at it, corner (3, 3) included.
    bool corner = false;
    for (int k = 0; k < tp.n; k++) {
        const cam_move_t &m = tp.moves[k];
        if (!std::isnan(m.z)) {
            EXPECT_GE(m.z, -3 - 1e-9);
        }
        corner = corner || (m.kind == 1 && std::fabs(m.x - 27) < 1e-6 && std::fabs(m.y - 3) < 1e-6);
    }
    EXPECT_TRUE(corner);
    cam_tp_free(&tp);

    for (double a : {0.0, M_PI / 2}) {
        cam_tp_init(&tp);
        EXPECT_EQ(cam_op_vcarve(&tp, &cut, &bar, "vcarve", &info, err, a, 3, sizeof err), 0);
        EXPECT_STREQ(err, "vcarve: V-carving wants a V-bit's angle and a depth more than 0");
        cam_tp_free(&tp);
    }
    cam_tp_init(&tp);
    EXPECT_EQ(cam_op_vcarve(&tp, &cut, &bar, "vcarve", &info, err, M_PI / 4, 0, sizeof err), 0);
    cam_tp_free(&tp);
    cam_paths_free(&bar);
    cam_paths_t none;
    cam_paths_init(&none);
    cam_tp_init(&tp);
    EXPECT_EQ(cam_op_vcarve(&tp, &cut, &none, "vcarve", &info, err, M_PI / 4, 3, sizeof err), 0);
    EXPECT_STREQ(err, "vcarve: nothing to V-carve (no area)");
    cam_tp_free(&tp);
}

TEST(CamStrokes, VCarvingCrossesTheCapAndJoinsRunsThatMeet)
{
    cam_cut_t cut = str_cut();
    char err[300] = "";
    cam_op_info_t info;
    cam_tp_t tp;
    cam_paths_t bar;
    cam_paths_init(&bar);
    str_rect(&bar, 0, 0, 30, 10);
    cam_tp_init(&tp);
    ASSERT_EQ(cam_op_vcarve(&tp, &cut, &bar, "vcarve", &info, err, M_PI / 4, 3, sizeof err), 1) << err;
    // Each corner's middle line reaches the cap 3 mm in: a point of its own there, at the cap.
    const double at_cap[4][2] = {{3, 3}, {27, 3}, {3, 7}, {27, 7}};
    for (const auto &p : at_cap) {
        bool found = false;
        for (int k = 0; k < tp.n; k++) {
            const cam_move_t &m = tp.moves[k];
            found = found || (m.kind == 1 && std::fabs(m.x - p[0]) < 1e-6 && std::fabs(m.y - p[1]) < 1e-6 &&
                              std::fabs(m.z + 3) < 1e-9);
        }
        EXPECT_TRUE(found) << p[0] << " " << p[1];
    }
    cam_tp_free(&tp);
    cam_paths_free(&bar);

    // A 4 mm bar's five runs meet at the middle line's ends: the runs that begin where the last
    // ended follow on without a move, the others are reached by a link or a hop.
    cam_paths_init(&bar);
    str_rect(&bar, 0, 0, 30, 4);
    cam_tp_init(&tp);
    ASSERT_EQ(cam_op_vcarve(&tp, &cut, &bar, "vcarve", &info, err, M_PI / 4, 3, sizeof err), 1) << err;
    EXPECT_EQ(info.count_a, 5);
    int between = str_hops(tp, 1) - 1 + info.count_b;   // the last lift is no hop between runs
    EXPECT_EQ(between, 3);   // the middle line runs on into the corner's line at (28, 2)
    bool joined = false;
    for (int k = 1; k < tp.n; k++) {
        const cam_move_t &a = tp.moves[k - 1], &b = tp.moves[k];
        joined = joined || (a.kind == 1 && b.kind == 1 && std::fabs(a.x - 28) < 1e-6 && std::fabs(a.y - 2) < 1e-6 &&
                            std::fabs(a.z + 2) < 1e-6 && std::fabs(b.x - 30) < 1e-6);
    }
    EXPECT_TRUE(joined);
    cam_tp_free(&tp);
    cam_paths_free(&bar);
}
