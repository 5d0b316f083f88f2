// Splines: control points from the words and the previous tangent, the adaptive pieces staying
// within 0.1 mm of the curve, the move reaching its target, and the refused blocks.
#include <gtest/gtest.h>

#include <math.h>

#include "kn_spline.h"
#include "kn_tick.h"
#include "test_board_spindle.h"

namespace {

// Each test drives the PWM board fixture and then reads the kernel's kept spline back out of
// k->spline.
struct SplineTest : PwmBoardTest {
    // Runs the board one millisecond at a time, up to max_ms (20 s by default). It returns true
    // once motion is idle, the board queue is empty, and channel 0 has no job handler and is not
    // held. It returns false on timeout, which the tests turn into an assert.
    bool settle(int max_ms = 20000)
    {
        for (int i = 0; i < max_ms; i++) {
            b.run_ms(1);
            if (kn_motion_idle(k) && b.queued.empty() && !k->ch[0].job.handler && !k->ch[0].held) return true;
        }
        return false;
    }
    // Walks a copy of the spline: every piece's chord midpoint against the curve at its middle.
    void check_pieces(const char *what)
    {
        // The walk runs on a copy, so the kernel's own spline is left untouched. Resetting t, dt
        // and last restarts it from the first control point.
        kn_spline s = k->spline;
        s.t = 0;
        s.dt = 0.1f;
        s.last[0] = s.ctrl[0][0];
        s.last[1] = s.ctrl[0][1];
        float t, p[2];
        int pieces = 0;
        while (true) {
            // The piece's start is captured before spline_next moves the walk on to the piece's
            // end.
            float t0 = s.t, from[2] = {s.last[0], s.last[1]};
            if (!spline_next(&s, &t, p)) break;
            pieces++;
            float tm = (t0 + t) / 2;
            // The chord midpoint is measured against the curve at the midpoint parameter as
            // |dx|+|dy|. The extra 1e-4 allows for float rounding.
            EXPECT_LE(fabsf(bez_eval(s.ctrl, 0, tm) - (from[0] + p[0]) / 2) +
                          fabsf(bez_eval(s.ctrl, 1, tm) - (from[1] + p[1]) / 2),
                      0.1f + 1e-4f)
                << what << " at t " << t;
            // Every control point of these curves has y = 0, so every piece end must stay on the X
            // axis.
            EXPECT_NEAR(p[1], 0, 1e-4) << what;
        }
        EXPECT_GT(pieces, 2) << what;
        // The last piece must land exactly on the final control point.
        EXPECT_FLOAT_EQ(p[0], s.ctrl[3][0]) << what;
    }
};

TEST_F(SplineTest, CubicAndItsSmoothContinuation)
{
    // Worked example: ctrl1 = start + (I,J) = (10,0) and ctrl2 = end + (P,Q) = (20-10,0) = (10,0).
    b.line("G5 I10 J0 P-10 Q0 X20 Y0 F3000");
    ASSERT_TRUE(settle());
    EXPECT_EQ(b.take(), "ok\r\n");
    const kn_spline &s = k->spline;
    EXPECT_FLOAT_EQ(s.ctrl[1][0], 10);   // both end tangents along X
    EXPECT_FLOAT_EQ(s.ctrl[1][1], 0);
    EXPECT_FLOAT_EQ(s.ctrl[2][0], 10);
    EXPECT_FLOAT_EQ(s.ctrl[2][1], 0);
    check_pieces("first");
    // Dividing steps by steps_per_mm gives the travelled distance in mm.
    EXPECT_NEAR(k->steps[0] / (double)k->set.steps_per_mm[0], 20, 0.01);

    b.line("G5 P-10 Q0 X40 Y0");
    ASSERT_TRUE(settle());
    EXPECT_EQ(b.take(), "ok\r\n");
    EXPECT_FLOAT_EQ(s.ctrl[1][0], 30);   // the start less the previous end tangent
    EXPECT_FLOAT_EQ(s.ctrl[2][0], 30);
    check_pieces("second");
    EXPECT_NEAR(k->steps[0] / (double)k->set.steps_per_mm[0], 40, 0.01);
    EXPECT_EQ(k->steps[1], 0);
}

TEST_F(SplineTest, BentCurveTakesShortPieces)
{
    // The control points (0,0),(0,30),(10,30),(10,0) make a tall loop, so the chord tolerance
    // forces more than ten pieces.
    b.line("G5 I0 J30 P0 Q30 X10 Y0 F3000");
    ASSERT_TRUE(settle());
    EXPECT_EQ(b.take(), "ok\r\n");
    kn_spline s = k->spline;
    s.t = 0;
    s.dt = 0.1f;
    // The move started at the origin, so the walk does too, and from is tracked by hand.
    s.last[0] = s.last[1] = 0;
    float t, p[2], from[2] = {0, 0}, t0 = 0;
    int pieces = 0;
    while (spline_next(&s, &t, p)) {
        float tm = (t0 + t) / 2;
        EXPECT_LE(fabsf(bez_eval(s.ctrl, 0, tm) - (from[0] + p[0]) / 2) + fabsf(bez_eval(s.ctrl, 1, tm) - (from[1] + p[1]) / 2),
                  0.1f + 1e-4f);
        from[0] = p[0];
        from[1] = p[1];
        t0 = t;
        pieces++;
    }
    EXPECT_GT(pieces, 10);
    EXPECT_NEAR(k->steps[0] / (double)k->set.steps_per_mm[0], 10, 0.01);
    EXPECT_EQ(k->steps[1], 0);
}

TEST_F(SplineTest, RefusedBlocks)
{
    const struct { const char *line; const char *answer; } cases[] = {
        {"G5.1 X20 Y0 F100", "error:28\r\n"},     {"G5.1 I0 J0 X20 F100", "error:39\r\n"},
        {"G5 P1 X2 F100", "error:28\r\n"},        {"G5 I1 J1 X2 F100", "error:28\r\n"},
        {"G5 P1 Q1 X2 F100", "error:28\r\n"},     // a new spline needs I and J
    };
    for (const auto &c : cases) {
        // Cleared before each case so that no earlier answer carries into the next one.
        k->last_answer = 0;
        b.line(c.line);
        b.run_ms(2);
        EXPECT_EQ(b.take(), c.answer) << c.line;
    }
}

TEST_F(SplineTest, QuadraticReachesItsTarget)
{
    b.line("G5.1 I5 J5 X10 Y0 F3000");
    ASSERT_TRUE(settle());
    EXPECT_EQ(b.take(), "ok\r\n");
    // Raising the quadratic to a cubic gives ctrl1 = start + 2/3·((5,5) - start) = (10/3, 10/3).
    EXPECT_NEAR(k->spline.ctrl[1][0], 10.0 / 3, 1e-4);
    EXPECT_NEAR(k->spline.ctrl[1][1], 10.0 / 3, 1e-4);
    EXPECT_NEAR(k->steps[0] / (double)k->set.steps_per_mm[0], 10, 0.01);
    EXPECT_EQ(k->steps[1], 0);
}

}  // namespace
