// Cutter radius compensation: the offset path of outlines under G41 and G42, their corners,
// moves out of the plane, the first and the last move, and refusals that change nothing.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "kn_comp.h"
#include "kn_error.h"
#include "kn_ngc_exec.h"
#include "kn_tick.h"
#include "test_board_spindle.h"

namespace {

struct out_entry {
    int kind, turns;
    double x, y, z, cx, cy;
};

struct CompTest : ::testing::Test {
    test_board board;
    kn_kernel *k = nullptr;
    double at[KN_AXES_MAX] = {};

    void SetUp() override
    {
        board.start();
        k = board.k;
    }
    void on(bool left, float r)
    {
        kn_comp_on(k, at, 0, 1, 2, r, left);
    }
    // A move from where the programmed path is; arcs take their centre and direction (+1 G3).
    int move(double x, double y, double z = NAN, int arc = 0, double cx = 0, double cy = 0)
    {
        kn_comp_seg s;
        memset(&s, 0, sizeof s);
        s.start[0] = at[0];
        s.start[1] = at[1];
        s.end[0] = x;
        s.end[1] = y;
        memcpy(s.target, at, sizeof s.target);
        s.target[0] = x;
        s.target[1] = y;
        if (!isnan(z)) s.target[2] = z;
        if (arc) {
            s.kind = 1;
            s.dir = (int8_t)arc;
            s.turns = 1;
            s.centre[0] = cx;
            s.centre[1] = cy;
        }
        int err = kn_comp_move(k, &s, 0);
        if (!err) memcpy(at, s.target, sizeof at);
        return err;
    }
    // What was listed since the last call.
    std::vector<out_entry> taken()
    {
        std::vector<out_entry> v;
        kn_comp *c = &k->comp;
        for (int i = c->out_next; i < c->out_count; i++) {
            const kn_comp_out &o = c->out[i];
            v.push_back({o.kind, o.turns, o.target[0], o.target[1], o.target[2], o.centre[0], o.centre[1]});
        }
        c->out_count = c->out_next = 0;
        return v;
    }
};

void expect_point(const out_entry &e, double x, double y, int kind = 0)
{
    EXPECT_EQ(e.kind, kind);
    EXPECT_NEAR(e.x, x, 1e-9);
    EXPECT_NEAR(e.y, y, 1e-9);
}

TEST_F(CompTest, InsideCornersEndAtTheIntersectionOfTheOffsetLines)
{
    on(true, 1);
    ASSERT_EQ(move(10, 0), 0);
    EXPECT_TRUE(taken().empty());                 // the entry waits for the second move
    ASSERT_EQ(move(10, 10), 0);
    auto o = taken();
    ASSERT_EQ(o.size(), 1u);
    expect_point(o[0], 9, 0);                     // the second move's offset start
    ASSERT_EQ(move(0, 10), 0);
    ASSERT_EQ(move(0, 0), 0);
    ASSERT_EQ(move(10, 0), 0);
    o = taken();
    ASSERT_EQ(o.size(), 3u);
    expect_point(o[0], 9, 9);
    expect_point(o[1], 1, 9);
    expect_point(o[2], 1, 1);
}

TEST_F(CompTest, OutsideCornersGetAnArcOfTheRadius)
{
    on(false, 2);
    ASSERT_EQ(move(10, 0), 0);
    ASSERT_EQ(move(10, 10), 0);
    ASSERT_EQ(move(0, 10), 0);
    auto o = taken();
    ASSERT_EQ(o.size(), 3u);
    expect_point(o[0], 12, 0);                    // the entry
    expect_point(o[1], 12, 10);
    expect_point(o[2], 10, 12, 1);                // around the corner, counterclockwise
    EXPECT_EQ(o[2].turns, 1);
    EXPECT_NEAR(o[2].cx, 10, 1e-9);
    EXPECT_NEAR(o[2].cy, 10, 1e-9);
}

TEST_F(CompTest, CollinearLinesGetNoArcAndAReversalAHalfCircle)
{
    on(true, 1);
    ASSERT_EQ(move(10, 0), 0);
    ASSERT_EQ(move(20, 0), 0);
    ASSERT_EQ(move(30, 0), 0);
    auto o = taken();
    ASSERT_EQ(o.size(), 2u);
    expect_point(o[0], 10, 1);
    expect_point(o[1], 20, 1);
    ASSERT_EQ(move(20, 0), 0);                    // straight back
    o = taken();
    ASSERT_EQ(o.size(), 2u);
    expect_point(o[0], 30, 1);
    expect_point(o[1], 30, -1, 1);
    EXPECT_EQ(o[1].turns, -1);                    // clockwise under G41
}

TEST_F(CompTest, MovesOutOfThePlaneComeAfterTheCorner)
{
    on(true, 1);
    ASSERT_EQ(move(10, 0), 0);
    ASSERT_EQ(move(10, 10), 0);
    taken();
    ASSERT_EQ(move(10, 10, -1), 0);
    ASSERT_EQ(move(0, 10), 0);
    auto o = taken();
    ASSERT_EQ(o.size(), 2u);
    expect_point(o[0], 9, 9);
    expect_point(o[1], 9, 9);                     // the Z move at the corner point
    EXPECT_EQ(o[1].z, -1);
    for (int i = 0; i < 4; i++) ASSERT_EQ(move(0, 10, -2 - i), 0);
    EXPECT_TRUE(taken().empty());
    ASSERT_EQ(move(0, 10, -6), 0);                // a fifth one flushes the held line
    o = taken();
    ASSERT_EQ(o.size(), 6u);
    expect_point(o[0], 0, 9);
    for (int i = 1; i < 6; i++) {
        expect_point(o[i], 0, 9);
        EXPECT_EQ(o[i].z, -1 - i);
    }
}

TEST_F(CompTest, ArcsWhoseOffsetRadiusVanishesAreRefused)
{
    struct { bool left; int err; } cases[] = {{true, KN_E_BAD_TARGET}, {false, 0}};
    for (const auto &c : cases) {
        memset(at, 0, sizeof at);
        on(c.left, 2);
        ASSERT_EQ(move(10, 0), 0);
        EXPECT_EQ(move(14, 0, NAN, 1, 12, 0), c.err) << c.left;   // G3 of radius 2
    }
}

TEST_F(CompTest, AfterAFlushInsideCornersAreRefusedAndOutsideOnesRounded)
{
    on(true, 1);
    ASSERT_EQ(move(10, 0), 0);
    ASSERT_EQ(move(20, 0), 0);
    kn_comp_flush(k, 0);
    auto o = taken();
    ASSERT_EQ(o.size(), 2u);
    expect_point(o[1], 20, 1);
    kn_comp saved = k->comp;
    EXPECT_EQ(move(20, 10), KN_E_BAD_TARGET);     // a left turn is inside under G41
    EXPECT_EQ(memcmp(&saved, &k->comp, sizeof saved), 0);
    ASSERT_EQ(move(20, -10), 0);
    o = taken();
    ASSERT_EQ(o.size(), 1u);
    expect_point(o[0], 21, 0, 1);
    EXPECT_EQ(o[0].turns, -1);
}

TEST_F(CompTest, RefusedMovesLeaveTheStateAsItWas)
{
    on(true, 1);
    ASSERT_EQ(move(10, 0), 0);
    ASSERT_EQ(move(10, 10), 0);
    kn_comp saved = k->comp;
    EXPECT_EQ(move(10, 12, NAN, 1, 10, 11), KN_E_BAD_TARGET);   // offset radius 0
    EXPECT_EQ(memcmp(&saved, &k->comp, sizeof saved), 0);
    kn_comp_off(k, 0);
    taken();
    EXPECT_EQ(move(20, 20, NAN, -1, 15, 15), KN_E_BAD_COMMAND);   // leaving on an arc
    ASSERT_EQ(move(0, 0), 0);
    auto o = taken();
    ASSERT_EQ(o.size(), 1u);
    expect_point(o[0], 0, 0);                     // leaving goes to the programmed point
    EXPECT_FALSE(kn_comp_active(k));
}

TEST_F(CompTest, AnEntryArcStartsWhereTheToolIs)
{
    on(true, 1);
    // a G3 quarter circle of radius 5 around (0, 5) from the origin; its offset radius is 4
    ASSERT_EQ(move(5, 5, NAN, 1, 0, 5), 0);
    ASSERT_EQ(move(5, 10), 0);
    auto o = taken();
    ASSERT_EQ(o.size(), 1u);
    expect_point(o[0], 4, 5, 1);                  // the programmed arc's offset end
    double r0 = hypot(0 - o[0].cx, 0 - o[0].cy), r1 = hypot(4 - o[0].cx, 5 - o[0].cy);
    EXPECT_NEAR(r0, r1, 1e-9);                    // a true circle from the start point
}

// A plain machine on the PWM board, its start-up output taken.
struct CompBoard {
    spindle_board b;
    CompBoard()
    {
        b.fit_pwm();
        b.start();
        b.plain_machine();
        b.run_ms(1);
        b.take();
    }
    // Each line once the one before is taken, then until the machine rests; what it said.
    std::string run(const std::vector<const char *> &lines)
    {
        auto busy = [&] { return b.k->ch[0].held || b.k->ch[0].job.handler; };
        for (const char *l : lines) {
            b.line(l);
            for (int i = 0; i < 3000 && busy(); i++) b.run_ms(1);
        }
        for (int i = 0; i < 20000 && !(kn_motion_idle(b.k) && b.queued.empty() && !busy()); i++) b.run_ms(1);
        return b.take();
    }
};

// Through the interpreter: a contour under G41.1 left by G40 ends at the last move's point.
TEST(CompRun, ContourEndsWhereTheLastMoveGoes)
{
    CompBoard m;
    std::string out = m.run({"G21 G90 G17 F3000", "G41.1 D4 G1 X10 Y0", "X10 Y10", "X0 Y10", "G3 X0 Y0 R5",
                             "G1 X10", "G40 G1 X20 Y5", "M2"});
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
    EXPECT_EQ(m.b.k->steps[0], 20000);
    EXPECT_EQ(m.b.k->steps[1], 5000);
}

// A work-offset change that waits for motion ($10 bit 8) leaves the held arc held: it ends
// where it was programmed, and the next move, in the new offsets, turns its corner from there.
TEST(CompRun, WorkOffsetChangeKeepsTheHeldMove)
{
    const struct { const char *change; int32_t x_steps; } cases[] = {
        {"G10 L2 P1 X-1", 9000},   // X10 in G54 at X-1 is X9
        {"G92 X0", 13000},         // G92 X0 at X3: X10 is X13
    };
    for (const auto &c : cases) {
        CompBoard m;
        m.b.k->set.status_report |= 0x100;
        std::string out = m.run({"G10 L1 P8 R2", "G21 G90 G17 G42 D8", "G1 X1 Y-1 F500", "G3 X3 Y1 R2",
                                 c.change, "G1 X5 Y5", "G40 G1 X10 Y10", "M2"});
        EXPECT_EQ(out.find("error"), std::string::npos) << c.change << "\n" << out;
        EXPECT_EQ(m.b.k->steps[0], c.x_steps) << c.change;
        EXPECT_EQ(m.b.k->steps[1], 10000) << c.change;
    }
}

// The offset path is what must stay inside the soft limits, not the programmed one.
TEST(CompRun, OffsetPathOutsideTheSoftLimitsStops)
{
    CompBoard m;
    spindle_board &b = m.b;
    b.k->set.soft_limits = 1;
    b.k->homed = 7;
    for (int i = 0; i < 3; i++) {
        b.k->set.max_travel[i] = 100;
        b.k->homing.travel_min[i] = -50;
        b.k->homing.travel_max[i] = 50;
    }
    b.line("G42.1 D4 G1 X50 Y0 F3000");
    b.line("X50 Y10");                            // the entry would end at X52
    b.run_ms(10);
    EXPECT_EQ(b.take(), "ok\r\nALARM:2\r\n[MSG:Reset to continue]\r\n");
    EXPECT_EQ(b.k->steps[0], 0);
}

} // namespace
