// Distances and inside tests on paths with arcs: circles of two half turns in either direction,
// squares with holes, open paths, and straight moves near an arc.
#include <cmath>

#include <gtest/gtest.h>

#include "cam/cam_path.h"

namespace {

void dist_square(cam_path_t *p, double x0, double y0, double side, bool ccw)
{
    cam_path_init(p);
    double xs[4] = {x0, x0 + side, x0 + side, x0}, ys[4] = {y0, y0, y0 + side, y0 + side};
    for (int i = 0; i < 4; i++) {
        int k = ccw ? i : 3 - i;
        cam_path_add(p, xs[k], ys[k], 0);
    }
    p->closed = 1;
}

}  // namespace

TEST(CamDist, CirclesWindAroundTheirCentre)
{
    struct {
        double bulge;
        int winding;
    } dirs[] = {{1, 1}, {-1, -1}};
    for (auto &d : dirs) {
        cam_path_t p;
        cam_path_init(&p);
        cam_path_add(&p, -5, 0, d.bulge);
        cam_path_add(&p, 5, 0, d.bulge);
        p.closed = 1;
        cam_paths_t set = {&p, 1, 1};
        struct {
            double x, y;
            int winding;
        } points[] = {
            {0, 0, d.winding},          {0, 4.999, d.winding}, {0, -4.999, d.winding}, {-20, 5, 0},
            {-20, 4.999, 0},            {0, 5.001, 0},         {4.9, 0.5, d.winding},  {-4.9, -0.5, d.winding},
            {5.1, 0, 0},
            {3, 4, 0},   // on the circle: the half-open rules count the left crossing only
            {-3, 4, d.winding},
        };
        for (auto &pt : points)
            EXPECT_EQ(cam_path_winding(&p, pt.x, pt.y), pt.winding) << d.bulge << " at " << pt.x << ", " << pt.y;
        EXPECT_TRUE(cam_paths_inside(&set, 0, 0, 0)) << d.bulge;
        EXPECT_TRUE(cam_paths_inside(&set, 1, 0, 0)) << d.bulge;
        EXPECT_NEAR(cam_path_dist(&p, 0, 0), 5, 1e-12);
        EXPECT_NEAR(cam_path_dist(&p, 0, 8), 3, 1e-12);
        cam_path_free(&p);
    }
}

TEST(CamDist, HolesCountByTheirDirection)
{
    cam_path_t loops[2];
    struct {
        bool hole_ccw;
        int winding;
        bool nonzero, evenodd;
    } cases[] = {{true, 2, true, false}, {false, 0, false, false}};
    for (auto &c : cases) {
        dist_square(&loops[0], 0, 0, 10, true);
        dist_square(&loops[1], 3, 3, 4, c.hole_ccw);
        cam_paths_t set = {loops, 2, 2};
        EXPECT_EQ(cam_path_winding(&loops[0], 5, 5) + cam_path_winding(&loops[1], 5, 5), c.winding);
        EXPECT_EQ(cam_paths_inside(&set, 0, 5, 5), c.nonzero);
        EXPECT_EQ(cam_paths_inside(&set, 1, 5, 5), c.evenodd);
        EXPECT_TRUE(cam_paths_inside(&set, 1, 1, 1));   // between the loops
        EXPECT_FALSE(cam_paths_inside(&set, 0, 11, 5));
        cam_path_free(&loops[0]);
        cam_path_free(&loops[1]);
    }
}

TEST(CamDist, OpenPathsAreNeverAround)
{
    cam_path_t p;
    dist_square(&p, 0, 0, 10, true);
    cam_path_add(&p, 0, 0.0001, 0);
    p.closed = 0;
    cam_paths_t set = {&p, 1, 1};
    EXPECT_EQ(cam_path_winding(&p, 5, 5), 0);
    EXPECT_FALSE(cam_paths_inside(&set, 0, 5, 5));
    EXPECT_NEAR(cam_paths_dist(&set, 5, 5), 5, 1e-12);   // it still counts for distances
    cam_path_free(&p);
}

TEST(CamDist, PointsToArcs)
{
    // A quarter arc of radius 5 about the origin from (5, 0) to (0, 5).
    cam_seg_t s;
    cam_arc_of(&s, 5, 0, 0, 5, tan(3.141592653589793 / 8));
    struct {
        double x, y, dist;
    } cases[] = {
        {7, 7, 7 * sqrt(2.0) - 5}, {1, 1, 5 - sqrt(2.0)}, {0, 0, 5},
        {5, -3, 3},                 // beside the arc's sweep: the nearer end
        {-5, -5, sqrt(25.0 + 100)}, // opposite the sweep
    };
    for (auto &c : cases) EXPECT_NEAR(cam_seg_dist(&s, c.x, c.y), c.dist, 1e-12) << c.x << ", " << c.y;

    cam_path_t empty;
    cam_path_init(&empty);
    EXPECT_EQ(cam_path_dist(&empty, 0, 0), INFINITY);
    cam_path_add(&empty, 3, 4, 0);
    EXPECT_EQ(cam_path_dist(&empty, 0, 0), 5);
    cam_path_free(&empty);
}

TEST(CamDist, MovesNearAnArc)
{
    // The upper half of a circle of radius 5 about the origin, from (5, 0) to (-5, 0).
    cam_path_t p;
    cam_path_init(&p);
    cam_path_add(&p, 5, 0, 1);
    cam_path_add(&p, -5, 0, 0);
    cam_paths_t set = {&p, 1, 1};
    struct {
        double ax, ay, bx, by, dist;
    } cases[] = {
        {-10, 7, 10, 7, 2},           // passes 7 from the centre within the sweep
        {-10, 4, 10, 4, 0},           // crosses the arc
        {-1, 1, 1, 2, 5 - sqrt(5.0)},  // wholly inside: its far end against the arc
        {0, 10, 0, 10, 5},            // a point
        {4, -3, 10, -3, 3},           // below the end (5, 0), beyond the sweep
    };
    for (auto &c : cases) {
        double a[2] = {c.ax, c.ay}, b[2] = {c.bx, c.by};
        EXPECT_NEAR(cam_paths_line_dist(&set, a, b), c.dist, 1e-12) << c.ax << ", " << c.ay << " - " << c.bx << ", " << c.by;
    }
    cam_paths_t none = {nullptr, 0, 0};
    double a[2] = {0, 0}, b[2] = {1, 1};
    EXPECT_EQ(cam_paths_line_dist(&none, a, b), INFINITY);
    cam_path_free(&p);
}
