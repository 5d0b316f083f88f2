// Joining open pieces: separate pieces in any direction chain into closed outlines, copies drawn
// again (reversed, started elsewhere) are dropped, and the join distance is a square of tol.
#include <cmath>
#include <initializer_list>

#include <gtest/gtest.h>

#include "cam/cam_join.h"

namespace {

// Each vertex is {x, y} or {x, y, bulge}. A missing bulge is 0, a straight segment.
void add_open(cam_paths_t *set, std::initializer_list<std::initializer_list<double>> verts, bool closed = false)
{
    cam_path_t *p = cam_paths_add(set);
    cam_path_init(p);
    for (auto &v : verts) cam_path_add(p, v.begin()[0], v.begin()[1], v.size() > 2 ? v.begin()[2] : 0);
    p->closed = closed;
}

void hexagon(cam_paths_t *set, int start, bool reversed)
{
    cam_path_t *p = cam_paths_add(set);
    cam_path_init(p);
    for (int k = 0; k < 6; k++) {
        // Vertex i lies at i*60 degrees on a circle of radius 10. Reversing walks the indices
        // backwards, and the +6 keeps the operand of % non-negative: start 2 reversed at k = 5
        // gives (-5 + 2 + 6) % 6 = 3.
        int i = ((reversed ? -k : k) + start + 6) % 6;
        cam_path_add(p, 10 * cos(i * M_PI / 3), 10 * sin(i * M_PI / 3), 0);
    }
    p->closed = 1;
}

}  // namespace

TEST(CamJoin, TriangleOfLinesInMixedDirectionsCloses)
{
    cam_paths_t set;
    cam_paths_init(&set);
    add_open(&set, {{0, 0}, {10, 0}});
    add_open(&set, {{5, 8}, {10, 0}});   // runs against the chain
    add_open(&set, {{5, 8}, {0, 0}});
    int joined = -1, twice = -1;
    // Three pieces become one outline in two joins. The closed triangle (0,0), (10,0), (5,8) has
    // area 10*8/2 = 40.
    ASSERT_EQ(cam_paths_join(&set, &joined, &twice, 0.01), 1);
    EXPECT_EQ(joined, 2);
    EXPECT_EQ(twice, 0);
    ASSERT_EQ(set.n, 1);
    EXPECT_EQ(set.p[0].closed, 1);
    ASSERT_EQ(set.p[0].n, 3);
    EXPECT_NEAR(fabs(cam_path_area(&set.p[0])), 40, 1e-9);
    cam_paths_free(&set);
}

TEST(CamJoin, HexagonDrawnTwiceKeepsTheFirstCopy)
{
    cam_paths_t set;
    cam_paths_init(&set);
    add_open(&set, {{50, 50}, {60, 50}});
    hexagon(&set, 0, false);
    // The second hexagon is the same outline reversed and started at vertex 2. It is counted in
    // twice and dropped, and the positive area checked below shows that the counter-clockwise
    // first copy is the one kept.
    hexagon(&set, 2, true);
    double first_x = set.p[1].v[1][0];
    int joined = -1, twice = -1;
    ASSERT_EQ(cam_paths_join(&set, &joined, &twice, 0.01), 1);
    EXPECT_EQ(twice, 1);
    EXPECT_EQ(joined, 0);
    ASSERT_EQ(set.n, 2);
    EXPECT_EQ(set.p[0].n, 2);   // the survivors keep their order
    EXPECT_EQ(set.p[1].v[1][0], first_x);
    EXPECT_GT(cam_path_area(&set.p[1]), 0);
    cam_paths_free(&set);
}

TEST(CamJoin, EndsJoinWithinTheSquareOfTolOnly)
{
    struct {
        double dx, dy;
        int joined;
    } cases[] = {{0.008, 0.008, 1}, {0.011, 0, 0}, {0, -0.011, 0}, {-0.0099, 0.0099, 1}};
    for (auto &c : cases) {
        cam_paths_t set;
        cam_paths_init(&set);
        add_open(&set, {{0, 0}, {5, 0}});
        add_open(&set, {{5 + c.dx, 0 + c.dy}, {5, 7}});
        int joined = -1, twice = -1;
        ASSERT_EQ(cam_paths_join(&set, &joined, &twice, 0.01), 1);
        EXPECT_EQ(joined, c.joined) << c.dx << " " << c.dy;
        EXPECT_EQ(set.n, 2 - c.joined);
        if (c.joined) {
            // The join keeps the earlier piece's end point (5, 0), not the later piece's shifted
            // start.
            EXPECT_EQ(set.p[0].v[1][0], 5);   // the earlier piece's end point stays
        }
        cam_paths_free(&set);
    }
}

TEST(CamJoin, ArcAttachedReversedHasItsBulgesNegated)
{
    cam_paths_t set;
    cam_paths_init(&set);
    add_open(&set, {{0, 0}, {10, 0}});
    // A bulge belongs to the segment leaving its vertex: 0.3 on 20→15 and 0.5 on 15→10. Attached
    // reversed, 10→15 takes -0.5 and 15→20 takes -0.3, and the open end's bulge is 0.
    add_open(&set, {{20, 0, 0.3}, {15, 0, 0.5}, {10, 0}});   // ends where the line ends
    int joined = -1, twice = -1;
    ASSERT_EQ(cam_paths_join(&set, &joined, &twice, 0.01), 1);
    ASSERT_EQ(set.n, 1);
    const cam_path_t &p = set.p[0];
    ASSERT_EQ(p.n, 4);
    EXPECT_EQ(p.closed, 0);
    double want[4][3] = {{0, 0, 0}, {10, 0, -0.5}, {15, 0, -0.3}, {20, 0, 0}};
    for (int i = 0; i < 4; i++)
        for (int c = 0; c < 3; c++) EXPECT_EQ(p.v[i][c], want[i][c]) << i << "," << c;
    cam_paths_free(&set);
}

TEST(CamJoin, OpenPieceWithMeetingEndsClosesButTwoVerticesNever)
{
    cam_paths_t set;
    cam_paths_init(&set);
    // The first piece's ends lie 0.005 apart, so it closes and drops its repeated end, going from
    // 4 vertices to 3. The second piece's two vertices are within tol too, but it stays open. The
    // single vertex is left as it is.
    add_open(&set, {{0, 0}, {10, 0}, {10, 10}, {0.005, 0}});
    add_open(&set, {{50, 0}, {50.001, 0}});
    add_open(&set, {{70, 0}});
    add_open(&set, {{0, 0}, {10, 0}, {10, 10}}, true);   // closed paths are never extended
    int joined = -1, twice = -1;
    ASSERT_EQ(cam_paths_join(&set, &joined, &twice, 0.01), 1);
    EXPECT_EQ(joined, 0);
    ASSERT_EQ(set.n, 3);
    EXPECT_EQ(set.p[0].closed, 1);
    EXPECT_EQ(set.p[0].n, 3);
    EXPECT_EQ(set.p[1].closed, 0);
    EXPECT_EQ(set.p[2].n, 1);
    EXPECT_EQ(twice, 1);   // the closed copy of the same triangle goes after closing
    cam_paths_free(&set);
}

TEST(CamJoin, NoToleranceLeavesTheSetUnchanged)
{
    cam_paths_t set;
    cam_paths_init(&set);
    add_open(&set, {{0, 0}, {10, 0}});
    add_open(&set, {{10, 0}, {0, 0}});
    int joined = -1, twice = -1;
    // With tol 0 the call returns 0 and nothing is joined, even for two pieces whose ends meet
    // exactly. The counters are still written, not left at -1.
    EXPECT_EQ(cam_paths_join(&set, &joined, &twice, 0), 0);
    EXPECT_EQ(set.n, 2);
    EXPECT_EQ(joined + twice, 0);
    cam_paths_free(&set);
}
