// Cleaning and arc fitting: circles given as chords become two half turns when the chords lie
// within the tolerance, straight runs become one line, and cleaning never moves a path by the
// tolerance in total nor removes a vertex beside an arc.
#include <array>
#include <cmath>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_path.h"

namespace {

// A closed circle about the origin as n chords, counter-clockwise or clockwise.
void chord_circle(cam_path_t *p, double r, int n, bool ccw)
{
    cam_path_init(p);
    for (int i = 0; i < n; i++) {
        double a = 2 * M_PI * i / n * (ccw ? 1 : -1);
        cam_path_add(p, r * cos(a), r * sin(a), 0);
    }
    p->closed = 1;
}

void open_path(cam_path_t *p, std::initializer_list<std::initializer_list<double>> verts)
{
    cam_path_init(p);
    for (auto &v : verts) {
        auto it = v.begin();
        double x = it[0], y = it[1], b = v.size() > 2 ? it[2] : 0;
        cam_path_add(p, x, y, b);
    }
}

}  // namespace

TEST(CamClean, ChordCirclesBecomeTwoHalfTurns)
{
    struct {
        double r;
        int n;
        bool ccw;
        int fitted_n;   // 0: nothing fitted
        double bulge;
    } cases[] = {
        {20, 256, false, 2, -1},
        {20, 30, false, 0, 0},   // chord sagitta 0.11 mm
        {10, 128, true, 2, 1},
        {10, 64, true, 0, 0},    // chord midpoints 0.012 inside
    };
    for (auto &c : cases) {
        cam_path_t p;
        chord_circle(&p, c.r, c.n, c.ccw);
        double area = fabs(cam_path_area(&p));
        ASSERT_EQ(cam_path_fit_arcs(&p, 0.01), 1);
        EXPECT_EQ(p.closed, 1);
        if (c.fitted_n) {
            ASSERT_EQ(p.n, c.fitted_n) << c.n;
            for (int i = 0; i < p.n; i++) EXPECT_NEAR(p.v[i][2], c.bulge, 1e-6) << c.n;
            EXPECT_NEAR(fabs(cam_path_area(&p)), M_PI * c.r * c.r, 1e-3);
        } else {
            EXPECT_EQ(p.n, c.n);
            for (int i = 0; i < p.n; i++) EXPECT_EQ(p.v[i][2], 0) << c.n;
            EXPECT_EQ(fabs(cam_path_area(&p)), area);
        }
        cam_path_free(&p);
    }
}

TEST(CamClean, FittingLeavesSmallAndFlatPathsAlone)
{
    cam_path_t p;
    open_path(&p, {{0, 0}, {0.001, 0, 0.5}});
    ASSERT_EQ(cam_path_fit_arcs(&p, 0.01), 1);
    EXPECT_EQ(p.n, 2);   // not even cleaned
    EXPECT_EQ(p.v[1][2], 0.5);
    cam_path_free(&p);

    open_path(&p, {});
    for (int i = 0; i < 10; i++) cam_path_add(&p, i * 3, i * 4, 0);
    ASSERT_EQ(cam_path_fit_arcs(&p, 0.01), 1);
    ASSERT_EQ(p.n, 2);
    EXPECT_EQ(p.v[1][0], 27);
    EXPECT_EQ(p.v[0][2], 0);
    cam_path_free(&p);

    // Three chords on a circle of radius 6000 mm stay straight.
    open_path(&p, {});
    for (int i = 0; i < 4; i++) cam_path_add(&p, 6000 * sin(i * 0.001), 6000 * (1 - cos(i * 0.001)), 0);
    ASSERT_EQ(cam_path_fit_arcs(&p, 0.00001), 1);
    for (int i = 0; i < p.n; i++) EXPECT_EQ(p.v[i][2], 0);
    cam_path_free(&p);
}

TEST(CamClean, CleaningSpendsTheToleranceOnce)
{
    struct {
        const char *what;
        std::vector<std::array<double, 3>> in;
        int closed;
        std::vector<std::array<double, 2>> out;
    } cases[] = {
        {"all near the first", {{0, 0, 0}, {0.05, 0, 0}, {0, 0.05, 0}, {0.05, 0.05, 0}}, 0, {{0, 0}}},
        {"a drift stays", {{0, 0, 0}, {0.06, 0, 0}, {0.12, 0, 0}, {0.18, 0, 0.5}}, 0, {{0, 0}, {0.12, 0}}},
        {"collinear", {{0, 0, 0}, {5, 0, 0}, {10, 0, 0}}, 0, {{0, 0}, {10, 0}}},
        {"0.4 tol off the line", {{0, 0, 0}, {5, 0.04, 0}, {10, 0, 0}}, 0, {{0, 0}, {10, 0}}},
        // Two removals spend 0.067 near the first vertex: the third would bring it to 0.107.
        {"zigzag", {{0, 0, 0}, {5, 0.04, 0}, {10, 0, 0}, {15, 0.04, 0}, {20, 0, 0}}, 0, {{0, 0}, {15, 0.04}, {20, 0}}},
        {"beside an arc", {{0, 0, 0.5}, {5, 0, 0}, {10, 0, 0}, {15, 0, 0.3}, {20, 0, 0}}, 0,
         {{0, 0}, {5, 0}, {15, 0}, {20, 0}}},
        {"closing repeat", {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}, {0.05, 0, 0}}, 1,
         {{0, 0}, {10, 0}, {10, 10}, {0, 10}}},
    };
    for (auto &c : cases) {
        cam_path_t p;
        cam_path_init(&p);
        for (auto &v : c.in) cam_path_add(&p, v[0], v[1], v[2]);
        p.closed = (uint8_t)c.closed;
        cam_path_clean(&p, 0.1);
        ASSERT_EQ(p.n, (int)c.out.size()) << c.what;
        for (int i = 0; i < p.n; i++) {
            EXPECT_EQ(p.v[i][0], c.out[i][0]) << c.what << " vertex " << i;
            EXPECT_EQ(p.v[i][1], c.out[i][1]) << c.what << " vertex " << i;
        }
        if (!p.closed) {
            EXPECT_EQ(p.v[p.n - 1][2], 0) << c.what;
        }
        cam_path_free(&p);
    }
}

// Past the on-stack scratch: a long straight run of close vertices still cleans to its ends.
TEST(CamClean, LongPathsCleanAsShortOnes)
{
    cam_path_t p;
    cam_path_init(&p);
    for (int i = 0; i <= 1000; i++) cam_path_add(&p, i, 0, 0);
    cam_path_clean(&p, 0.1);
    ASSERT_EQ(p.n, 2);
    EXPECT_EQ(p.v[1][0], 1000);
    cam_path_free(&p);
}
