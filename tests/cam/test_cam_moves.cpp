// The moves the strategies share: retract, travel, helix and ramp entries, laps, pieces and walks
// of loops, the straight-move test and the reach figures.
#include <cmath>

#include <gtest/gtest.h>

#include "cam/cam_moves.h"
#include "cam/cam_region.h"
#include "tp_record.h"

namespace {

cam_cut_t mv_cut()
{
    cam_cut_t c = {};
    // ramp_slope is depth per mm of XY travel: the ramp test expects a 2 mm descent to take 2 /
    // 0.0524 mm, about 38 mm.
    c.r = 3, c.feed = 600, c.plunge = 200, c.feed_ramp = 360, c.ap = 1, c.safe_z = 5, c.ramp_slope = 0.0524;
    return c;
}

// A closed square of side s from (x, y), counter-clockwise.
void mv_square(cam_path_t *p, double x, double y, double s)
{
    cam_path_init(p);
    cam_path_add(p, x, y, 0);
    cam_path_add(p, x + s, y, 0);
    cam_path_add(p, x + s, y + s, 0);
    cam_path_add(p, x, y + s, 0);
    p->closed = 1;
}

// The same square with a vertex every 0.1 mm, so that a ramp ends close to where it reaches depth.
void mv_fine_square(cam_path_t *p, double s)
{
    cam_path_init(p);
    const double corner[4][2] = {{0, 0}, {s, 0}, {s, s}, {0, s}}, step[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    // s 2.5 gives 25 points per side; each side starts at its own corner and stops short of the
    // next, so no vertex repeats: 100 vertices, 10 mm round.
    int n = (int)std::lround(s / 0.1);
    for (int side = 0; side < 4; side++)
        for (int k = 0; k < n; k++)
            cam_path_add(p, corner[side][0] + step[side][0] * 0.1 * k, corner[side][1] + step[side][1] * 0.1 * k, 0);
    p->closed = 1;
}

// Owns the set and frees it on destruction; copying is deleted so two owners never free it twice.
struct MvSet {
    cam_paths_t set;
    MvSet() { cam_paths_init(&set); }
    ~MvSet() { cam_paths_free(&set); }
    MvSet(const MvSet &) = delete;
    MvSet &operator=(const MvSet &) = delete;
    void square(double x, double y, double s) { mv_square(cam_paths_add(&set), x, y, s); }
};

// The XY length of moves [from, n) (arcs by their sweep).
double mv_xy_length(const cam_tp_t *tp, int from)
{
    // The position starts at the origin and is tracked from move 0 so each counted move knows
    // where it began; only moves from `from` on are added.
    double len = 0, x = 0, y = 0;
    for (int i = 0; i < tp->n; i++) {
        const cam_move_t &m = tp->moves[i];
        // Only lines and arcs move in XY; kinds numbered above CAM_MOVE_ARC are skipped.
        if (m.kind > CAM_MOVE_ARC) continue;
        // A NaN coordinate keeps the axis where it was, as a Z-only move does.
        double nx = std::isnan(m.x) ? x : m.x, ny = std::isnan(m.y) ? y : m.y;
        double d = std::hypot(nx - x, ny - y);
        if (m.kind == CAM_MOVE_ARC) {
            double r = std::hypot(x - m.cx, y - m.cy);
            double a = std::atan2(ny - m.cy, nx - m.cx) - std::atan2(y - m.cy, x - m.cx);
            if (m.cw) a = -a;
            while (a <= 1e-9) a += 2 * M_PI;
            // The sweep is the angle from start to end, negated for clockwise and raised into (0,
            // 2 pi], so an arc ending where it began counts a full turn rather than zero.
            d = r * a;
        }
        if (i >= from) len += d;
        x = nx, y = ny;
    }
    return len;
}

TEST(CamMoves, RetractOnlyWhenBelowTheClearance)
{
    cam_cut_t c = mv_cut();
    TpRecord at, unknown;
    // Half a nanometre below the clearance counts as at it: retract adds nothing.
    cam_tp_rapid(&at.tp, 0, 0, c.safe_z - 0.5e-9);
    cam_op_retract(&at.tp, &c);
    EXPECT_EQ(at.tp.n, 1);
    // With no move yet the position is unknown, so the retract rises to the clearance with X and Y
    // left as NaN.
    cam_op_retract(&unknown.tp, &c);
    ASSERT_EQ(unknown.tp.n, 1);
    EXPECT_EQ(unknown.tp.moves[0].z, c.safe_z);
    EXPECT_TRUE(std::isnan(unknown.tp.moves[0].x));
}

TEST(CamMoves, TravelGoesStraightInsideTheRoomElseOverTheClearance)
{
    cam_cut_t c = mv_cut();
    MvSet room;
    room.square(0, 0, 20);
    TpRecord straight, over;
    cam_tp_rapid(&straight.tp, 2, 2, 1);
    // Inside the room the travel is one straight move that keeps its height, so Z is NaN.
    reach_over(&straight.tp, &c, &room.set, 10, 10, 1, 0);
    ASSERT_EQ(straight.tp.n, 2);
    EXPECT_EQ(straight.tp.moves[1].x, 10);
    EXPECT_TRUE(std::isnan(straight.tp.moves[1].z));

    cam_tp_rapid(&over.tp, 2, 2, 3);   // between the travel height and the clearance
    reach_over(&over.tp, &c, &room.set, 30, 10, 1, 0);
    // The target is outside the room: up to the clearance, across, then down to 1.
    ASSERT_EQ(over.tp.n, 4);
    EXPECT_EQ(over.tp.moves[1].z, c.safe_z);
    EXPECT_EQ(over.tp.moves[2].x, 30);
    EXPECT_EQ(over.tp.moves[3].z, 1);
}

TEST(CamMoves, HelixTurnsAtMostOnePitchThenCutsFlat)
{
    cam_cut_t c = mv_cut();
    TpRecord r;
    cam_tp_rapid(&r.tp, 10, 10, 0.5);
    // A 2.5 mm drop from 0.5 to -2 in turns of at most 1 mm takes three turns of 2.5 / 3 mm each;
    // entry_d 4 is the circle's diameter.
    helix(&r.tp, &c, 10, 10, 2, -2, 1);
    ASSERT_EQ(r.tp.n, 6);   // the rapid, out to the circle, three turns, the flat circle
    for (int k = 0; k < 3; k++) {
        const cam_move_t &m = r.tp.moves[2 + k];
        EXPECT_EQ(m.kind, CAM_MOVE_ARC);
        EXPECT_NEAR(m.z, 0.5 - 2.5 * (k + 1) / 3, 1e-12);
        EXPECT_EQ(m.feed, c.feed_ramp);
    }
    EXPECT_TRUE(std::isnan(r.tp.moves[5].z));
    EXPECT_EQ(r.tp.moves[5].feed, c.feed);
    EXPECT_EQ(r.tp.entry_kind, 'h');
    EXPECT_EQ(r.tp.entry_d, 4);
    // The ramp angle is the drop per turn over the circumference 4 pi: atan(0.833 / 12.57), about
    // 3.8 degrees.
    EXPECT_NEAR(r.tp.entry_angle, std::atan(2.5 / 3 / (4 * M_PI)) * 180 / M_PI, 1e-4);

    TpRecord level;
    cam_tp_rapid(&level.tp, 10, 10, -2);
    helix(&level.tp, &c, 10, 10, 2, -2, 1);
    // Already at depth: no turns, and no helix entry recorded.
    EXPECT_EQ(level.tp.n, 4);
    EXPECT_EQ(level.tp.entry_kind, 0);
}

TEST(CamMoves, RampAlongALoopThenOneLapAtDepth)
{
    cam_cut_t c = mv_cut();
    cam_path_t loop;
    mv_fine_square(&loop, 2.5);
    const double p[2] = {1, 0};
    TpRecord r;
    cam_tp_rapid(&r.tp, 1, 0, 0);
    // The returned index is the segment where the ramp ends; -1 means no ramp was made.
    int k = ramp_loop(&r.tp, &c, &loop, 10, p, -2);   // p starts segment 10
    EXPECT_GE(k, 0);
    int ramp_end = 0;
    // The ramp is the last move carrying Z; the lap at depth that follows keeps Z as NaN.
    for (int i = 0; i < r.tp.n; i++)
        if (!std::isnan(r.tp.moves[i].z)) ramp_end = i + 1;
    EXPECT_NEAR(r.tp.moves[ramp_end - 1].z, -2, 1e-9);
    // The ramp's XY length is 2 / 0.0524, about 38.2 mm, nearly four laps; the 0.1 mm vertices
    // keep its end within 0.1 of that.
    EXPECT_NEAR(mv_xy_length(&r.tp, 1) - mv_xy_length(&r.tp, ramp_end), 2 / 0.0524, 0.1);
    EXPECT_NEAR(mv_xy_length(&r.tp, ramp_end), 10, 1e-9);
    EXPECT_EQ(r.tp.entry_kind, 'r');

    TpRecord level;
    cam_tp_rapid(&level.tp, 1, 0, -2);
    // Already at depth, nothing ramps: -1, no entry kind, and one lap is still cut.
    EXPECT_EQ(ramp_loop(&level.tp, &c, &loop, 10, p, -2), -1);
    EXPECT_EQ(level.tp.entry_kind, 0);
    EXPECT_NEAR(mv_xy_length(&level.tp, 1), 10, 1e-9);

    // A loop the ramp cannot descend along spends its budget, then goes straight down.
    cam_path_t dot;
    cam_path_init(&dot);
    for (int i = 0; i < 3; i++) cam_path_add(&dot, 1, 0, 0);
    dot.closed = 1;
    TpRecord stuck;
    cam_tp_rapid(&stuck.tp, 1, 0, 0);
    ramp_loop(&stuck.tp, &c, &dot, 0, p, -2);
    // The three coincident points give no length to descend along, so after the rapid comes a
    // single plunge at the plunge feed.
    ASSERT_EQ(stuck.tp.n, 2);
    EXPECT_EQ(stuck.tp.moves[1].z, -2);
    EXPECT_EQ(stuck.tp.moves[1].feed, c.plunge);
    cam_path_free(&dot);
    cam_path_free(&loop);
}

TEST(CamMoves, PiecesNearestPointsAndWalks)
{
    cam_path_t circle;
    cam_path_init(&circle);
    // The third value 1 makes each segment a half circle, counter-clockwise from (5, 0) through
    // (0, 5) to (-5, 0).
    cam_path_add(&circle, 5, 0, 1);   // two half circles of radius 5 about the origin
    cam_path_add(&circle, -5, 0, 1);
    circle.closed = 1;
    cam_seg_t seg, piece;
    cam_path_seg(&circle, 0, &seg);
    const double q[2] = {0, 5};
    // With true the piece runs from q to the segment's end, so it starts at pi/2 and sweeps pi/2;
    // with false it runs from the start to q.
    part(&seg, q, true, &piece);
    EXPECT_NEAR(piece.sweep, M_PI / 2, 1e-12);
    EXPECT_NEAR(piece.a0, M_PI / 2, 1e-12);
    part(&seg, q, false, &piece);
    EXPECT_NEAR(piece.sweep, M_PI / 2, 1e-12);
    const double beyond[2] = {1, -5};   // off the sweep, nearer its start round the circle
    // (1, -5) lies off the sweep, nearer its start, so the piece up to it is empty.
    part(&seg, beyond, false, &piece);
    EXPECT_EQ(piece.sweep, 0);

    int i;
    double p[2], dir[2];
    // The point nearest (0, -8) is (0, -5) on the lower half, segment 1, 3 mm away.
    EXPECT_NEAR(loop_nearest(&circle, &i, p, 0, -8), 3, 1e-12);
    EXPECT_EQ(i, 1);
    EXPECT_NEAR(p[1], -5, 1e-12);
    double len = cam_path_length(&circle);
    // Distances wrap round the 10 pi loop: 5 pi / 2 past a full lap is a quarter round, at (0, 5)
    // heading -X.
    loop_way(&circle, len, len + 5 * M_PI / 2, &i, p, dir);
    EXPECT_EQ(i, 0);
    EXPECT_NEAR(p[0], 0, 1e-9);
    EXPECT_NEAR(p[1], 5, 1e-9);
    EXPECT_NEAR(dir[0], -1, 1e-9);
    cam_path_free(&circle);
}

TEST(CamMoves, StraightMovesInsideTheRoom)
{
    MvSet room;
    room.square(0, 0, 10);
    const double a[2] = {2, 0}, b[2] = {2.01, 0}, in0[2] = {1, 1}, in1[2] = {9, 9}, out[2] = {12, 5};
    // A move along the boundary edge counts as inside.
    EXPECT_TRUE(inside_path(&room.set, a, b));   // along the boundary
    EXPECT_TRUE(inside_path(&room.set, in0, in1));
    EXPECT_FALSE(inside_path(&room.set, in0, out));
}

TEST(CamMoves, ReachFiguresCountOnlyPlacesThatMatter)
{
    struct Case {
        double r;
        int unreached;
    } cases[] = {{1, 4}, {0.45, 0}};
    for (const Case &c : cases) {
        MvSet region;
        region.square(0, 0, 10);
        cam_paths_t reach;
        char err[200] = "";
        ASSERT_TRUE(cam_offset(&region.set, &reach, err, sizeof err, -c.r)) << err;
        cam_op_info_t info = {};
        ASSERT_TRUE(reach_info(&region.set, &reach, &info, err, sizeof err, c.r)) << err;
        EXPECT_NEAR(info.area, 100, 1e-9);
        // A tool of radius r leaves r squared (1 - pi / 4) in each of the four corners; r 1 leaves
        // 0.858 mm2, r 0.45 about 0.174.
        EXPECT_NEAR(info.area - info.reached, 4 * c.r * c.r * (1 - M_PI / 4), 1e-3) << c.r;
        // The table expects r 1's corners to count as four unreached places and r 0.45's as none.
        EXPECT_EQ(info.unreached, c.unreached) << c.r;
        if (c.unreached) {
            EXPECT_GT(std::fabs(info.unreached_x - 5), 4);   // in a corner
            EXPECT_GT(std::fabs(info.unreached_y - 5), 4);
        }
        cam_paths_free(&reach);
    }
}

}  // namespace
