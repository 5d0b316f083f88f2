// Paths with bulge arcs: arcs made from bulges, flattening counts, measures of a circle of two
// half turns, appending sets with holes, reversing, rotating, mapping and corner angles.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "cam/cam_path.h"

namespace {

const double kPi = 3.141592653589793;

// A closed circle of two half turns about (cx, cy): counter-clockwise for bulge 1, clockwise for -1.
void circle2(cam_path_t *p, double cx, double cy, double r, double bulge)
{
    cam_path_init(p);
    cam_path_add(p, cx - r, cy, bulge);
    cam_path_add(p, cx + r, cy, bulge);
    p->closed = 1;
}

bool same_bits(const cam_path_t &a, const cam_path_t &b)
{
    return a.n == b.n && a.closed == b.closed && a.tag == b.tag &&
           memcmp(a.v, b.v, sizeof(double[3]) * (size_t)a.n) == 0;
}

}  // namespace

TEST(CamPath, BulgesBecomeArcs)
{
    struct {
        double x0, y0, x1, y1, bulge;
        double cx, cy, r, sweep, mid_x, mid_y;
    } cases[] = {
        {0, 0, 4, 0, -1, 2, 0, 2, -kPi, 2, 2},    // clockwise half turn passes above
        {0, 0, 2, 0, 1, 1, 0, 1, kPi, 1, -1},     // counter-clockwise passes below
        {0, 0, 2, 0, tan(kPi / 8), 1, 1, sqrt(2.0), kPi / 2, 1, 1 - sqrt(2.0)},
    };
    for (auto &c : cases) {
        cam_seg_t s;
        cam_arc_of(&s, c.x0, c.y0, c.x1, c.y1, c.bulge);
        ASSERT_EQ(s.arc, 1);
        EXPECT_NEAR(s.cx, c.cx, 1e-12);
        EXPECT_NEAR(s.cy, c.cy, 1e-12);
        EXPECT_NEAR(s.r, c.r, 1e-12);
        EXPECT_NEAR(s.sweep, c.sweep, 1e-12);
        double mid[2];
        cam_seg_at(&s, mid, cam_seg_length(&s) / 2);
        EXPECT_NEAR(mid[0], c.mid_x, 1e-12) << c.bulge;
        EXPECT_NEAR(mid[1], c.mid_y, 1e-12) << c.bulge;
    }
    // Too small a bulge, or ends that coincide, make a straight segment.
    cam_seg_t s;
    cam_arc_of(&s, 0, 0, 3, 4, 1e-13);
    EXPECT_EQ(s.arc, 0);
    EXPECT_EQ(cam_seg_length(&s), 5);
    cam_arc_of(&s, 1, 1, 1, 1, 1);
    EXPECT_EQ(s.arc, 0);
    EXPECT_EQ(s.r, 0);
}

TEST(CamPath, ArcStepsKeepTheChordError)
{
    struct {
        double r, sweep, tol;
        int steps;
    } cases[] = {
        {5, kPi / 2, 0.001, 40}, {1, kPi, 5, 2},    {10, kPi, 0.01, 36}, {10, kPi, 20, 2},
        {0, kPi, 0.01, 1},       {10, 0, 0.01, 1},  {1e6, 6, 1e-12, 100000},
    };
    for (auto &c : cases) EXPECT_EQ(cam_arc_steps(c.r, c.sweep, c.tol), c.steps) << c.r << " " << c.sweep << " " << c.tol;
}

TEST(CamPath, CircleOfTwoHalfTurns)
{
    cam_path_t p;
    circle2(&p, 1, 2, 3, 1);
    EXPECT_NEAR(cam_path_area(&p), kPi * 9, 1e-12);
    EXPECT_NEAR(cam_path_length(&p), 2 * kPi * 3, 1e-12);
    cam_paths_t set = {&p, 1, 1};
    cam_box_t box;
    cam_paths_bbox(&set, &box);
    EXPECT_NEAR(box.xmin, -2, 1e-12);
    EXPECT_NEAR(box.ymin, -1, 1e-12);
    EXPECT_NEAR(box.xmax, 4, 1e-12);
    EXPECT_NEAR(box.ymax, 5, 1e-12);

    int n = 0;
    double(*pts)[2] = cam_path_points(&p, &n, 0.01);
    ASSERT_NE(pts, nullptr);
    EXPECT_EQ(n, 2 * cam_arc_steps(3, kPi, 0.01));   // the closing point goes
    for (int i = 0; i < n; i++) EXPECT_NEAR(hypot(pts[i][0] - 1, pts[i][1] - 2), 3, 1e-12);
    free(pts);

    for (int k = 0; k < 2; k++) p.v[k][2] = -1;
    EXPECT_NEAR(cam_path_area(&p), -kPi * 9, 1e-12);
    cam_path_free(&p);
}

TEST(CamPath, SmallPathsFlattenToTheirVertices)
{
    cam_path_t p;
    cam_path_init(&p);
    int n = -1;
    double(*pts)[2] = cam_path_points(&p, &n, 0.01);
    EXPECT_EQ(n, 0);
    free(pts);
    cam_path_add(&p, 3, 4, 0.5);
    pts = cam_path_points(&p, &n, 0.01);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(pts[0][0], 3);
    EXPECT_EQ(cam_path_segs(&p), 0);
    EXPECT_EQ(cam_path_length(&p), 0);
    EXPECT_EQ(cam_path_area(&p), 0);
    free(pts);
    cam_path_free(&p);
}

// A hole's tag names its outer loop in the set it is appended to.
TEST(CamPath, AppendKeepsHolesWithTheirOutlines)
{
    cam_paths_t dst, src;
    cam_paths_init(&dst);
    cam_paths_init(&src);
    for (int i = 0; i < 5; i++) cam_path_add(cam_paths_add(&dst), i, 0, 0);
    cam_path_t *outer = cam_paths_add(&src);
    cam_path_add(outer, 0, 0, 0);
    cam_path_t *hole = cam_paths_add(&src);
    cam_path_add(hole, 1, 1, 0);
    cam_path_add(hole, 2, 1, 0);
    hole->tag = 0;
    ASSERT_EQ(cam_paths_append(&dst, &src), 1);
    ASSERT_EQ(dst.n, 7);
    EXPECT_EQ(dst.p[5].tag, -1);
    EXPECT_EQ(dst.p[6].tag, 5);
    EXPECT_EQ(dst.p[6].n, 2);
    EXPECT_NE(dst.p[6].v, src.p[1].v);   // a deep copy

    cam_paths_t copy;
    ASSERT_EQ(cam_paths_copy(&copy, &src), 1);
    EXPECT_EQ(copy.p[1].tag, 0);
    cam_paths_take(&dst, &copy);
    EXPECT_EQ(dst.n, 2);
    EXPECT_EQ(copy.n, 0);
    EXPECT_EQ(copy.p, nullptr);
    cam_paths_free(&dst);
    cam_paths_free(&src);
}

TEST(CamPath, MirrorKeepsArcsAndOtherMapsFlattenThem)
{
    cam_path_t p;
    circle2(&p, 0, 0, 5, 1);
    const double mirror[6] = {-1, 0, 0, 1, 0, 0};
    ASSERT_EQ(cam_path_transform(&p, mirror, 0.01), 1);
    ASSERT_EQ(p.n, 2);
    EXPECT_EQ(p.v[0][2], -1);
    EXPECT_EQ(p.v[1][2], -1);
    EXPECT_NEAR(cam_path_area(&p), -kPi * 25, 1e-12);

    const double turn[6] = {0, 2, -2, 0, 1, 1};   // a quarter turn and twice the size
    ASSERT_EQ(cam_path_transform(&p, turn, 0.01), 1);
    EXPECT_EQ(p.n, 2);
    EXPECT_NEAR(cam_path_area(&p), -kPi * 100, 1e-9);

    const double stretch[6] = {2, 0, 0, 1, 0, 0};
    ASSERT_EQ(cam_path_transform(&p, stretch, 0.01), 1);
    EXPECT_GT(p.n, 20);
    EXPECT_EQ(p.closed, 1);
    for (int i = 0; i < p.n; i++) EXPECT_EQ(p.v[i][2], 0);
    // An ellipse of semi-axes 20 and 10, its chords within the tolerance inside it.
    EXPECT_NEAR(cam_path_area(&p), -kPi * 200, kPi * 200 * 0.01);
    cam_path_free(&p);
}

TEST(CamPath, ReverseAndRotateKeepTheShape)
{
    cam_path_t p, orig;
    cam_path_init(&p);
    double verts[4][3] = {{0, 0, 0}, {10, 0, 0.4}, {10, 10, -0.3}, {0, 10, 0.2}};
    for (auto &v : verts) cam_path_add(&p, v[0], v[1], v[2]);
    p.closed = 1;
    ASSERT_EQ(cam_path_copy(&orig, &p), 1);
    double area = cam_path_area(&p);
    cam_path_reverse(&p);
    EXPECT_NEAR(cam_path_area(&p), -area, 1e-12);
    EXPECT_NEAR(cam_path_length(&p), cam_path_length(&orig), 1e-12);
    cam_path_reverse(&p);
    EXPECT_TRUE(same_bits(p, orig));

    cam_path_rotate(&p, 3);
    EXPECT_EQ(p.v[0][0], 0);
    EXPECT_EQ(p.v[0][1], 10);
    EXPECT_EQ(p.v[0][2], 0.2);   // bulges travel with their vertices
    EXPECT_NEAR(cam_path_area(&p), area, 1e-12);

    // An open path: the arc keeps its bulge, turned round, and the new last vertex gets 0.
    p.closed = 0;
    p.n = 3;
    cam_path_reverse(&p);
    EXPECT_EQ(p.v[0][2], 0);
    EXPECT_EQ(p.v[1][2], -0.2);
    EXPECT_EQ(p.v[2][2], 0);
    cam_path_free(&p);
    cam_path_free(&orig);
}

TEST(CamPath, TurnsAtNearReversalsFollowTheBend)
{
    cam_seg_t a, b;
    cam_arc_of(&a, 0, 0, 10, 0, 0);
    struct {
        double x1, y1, want;
    } cases[] = {
        {0, 0, kPi},                              // exactly back
        {0, -0.1, -(kPi - atan2(0.1, 10))},       // bends to the right
        {0, 0.1, kPi - atan2(0.1, 10)},           // bends to the left
        {10, 10, kPi / 2},
        {20, -10, -kPi / 4},
    };
    for (auto &c : cases) {
        cam_arc_of(&b, 10, 0, c.x1, c.y1, 0);
        EXPECT_NEAR(cam_turn(&a, &b), c.want, 1e-12) << c.x1 << " " << c.y1;
    }
    // Along an arc: the end tangent of a counter-clockwise half turn points back.
    cam_arc_of(&a, 0, 0, 2, 0, 1);
    double t[2];
    cam_seg_tangent(&a, 1, t);
    EXPECT_NEAR(t[0], 0, 1e-15);
    EXPECT_NEAR(t[1], 1, 1e-15);
}
