// Drilling cycles: the moves each cycle queues, its dwells, repeats and retract levels, the
// refusals of its checks and the soft-limit stop in the middle of a cycle.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "kn_planner.h"
#include "kn_tick.h"
#include "test_board_spindle.h"

namespace {

struct move_seen {
    double x, y, z;
    bool rapid;
    uint64_t at;          // board tick when it was queued
};

struct CycleTest : PwmBoardTest {
    std::vector<move_seen> moves;
    uint16_t seen = 0;

    void SetUp() override
    {
        PwmBoardTest::SetUp();
        b.plain_machine();
    }
    void record()
    {
        for (; seen != k->mo.head; seen = kn_slot_next(seen)) {
            const kn_block &bl = k->mo.blocks[seen];
            moves.push_back({bl.target_mm[0], bl.target_mm[1], bl.target_mm[2], (bl.flags & KN_MF_RAPID) != 0, b.now});
        }
    }
    // Runs the line until it is answered and motion has stopped; the answer.
    std::string run(const std::string &line, int max_ms = 60000)
    {
        b.line(line);
        record();
        for (int i = 0; i < max_ms; i++) {
            b.run_ms(1);
            record();
            if (kn_motion_idle(k) && b.queued.empty() && !k->ch[0].job.handler && !k->ch[0].held) break;
        }
        return b.take();
    }
    void start_at(const char *line)
    {
        ASSERT_EQ(run(line), "ok\r\n");
        moves.clear();
    }
    // The Z of every move, rapid ones negative-marked by 'r' in a compact text.
    std::string z_path() const
    {
        std::string s;
        char buf[32];
        for (const auto &m : moves) {
            snprintf(buf, sizeof buf, "%s%g ", m.rapid ? "r" : "f", round(m.z * 1000) / 1000);
            s += buf;
        }
        return s;
    }
};

TEST_F(CycleTest, SimpleDrillRetractsToTheStartOrToR)
{
    start_at("G0 Z10");
    ASSERT_EQ(run("G98 G81 X5 Z-5 R2 F600"), "ok\r\n");
    ASSERT_EQ(moves.size(), 4u);
    EXPECT_TRUE(moves[0].rapid);
    EXPECT_EQ(moves[0].x, 5);
    EXPECT_EQ(moves[0].z, 10);                    // to the hole at the start level
    EXPECT_EQ(z_path(), "r10 r2 f-5 r10 ");
    EXPECT_DOUBLE_EQ(k->gc.position[2], 10);
    moves.clear();
    ASSERT_EQ(run("G99 X8"), "ok\r\n");           // the cycle stays modal
    EXPECT_EQ(z_path(), "r10 r2 f-5 r2 ");
    EXPECT_EQ(moves[0].x, 8);
    EXPECT_DOUBLE_EQ(k->gc.position[2], 2);
}

TEST_F(CycleTest, PecksDwellAndRetract)
{
    start_at("G0 Z10");
    ASSERT_EQ(run("G98 G83 Z-10 R1 Q3 F600"), "ok\r\n");
    EXPECT_EQ(z_path(), "r1 f-2 r10 f-5 r10 f-8 r10 f-10 r10 ");
    for (size_t i = 1; i + 1 < moves.size(); i += 2)
        EXPECT_GE(moves[i + 1].at - moves[i].at, 250u * 24000) << i;   // 0.25 s at the bottom
    ASSERT_EQ(run("G80"), "ok\r\n");
    start_at("G0 Z10");
    k->set.g73_retract = 0.5f;
    ASSERT_EQ(run("G98 G73 Z-10 R1 Q3 F600"), "ok\r\n");
    EXPECT_EQ(z_path(), "r1 f-2 r-1.5 f-5 r-4.5 f-8 r-7.5 f-10 r10 ");
}

TEST_F(CycleTest, RepeatsDrillNewHolesOnlyInIncrementalMode)
{
    start_at("G0 Z10");
    ASSERT_EQ(run("G98 G91 G81 X10 Z-5 R2 L3 F600"), "ok\r\n");
    std::vector<double> feeds;
    for (const auto &m : moves)
        if (!m.rapid) feeds.push_back(m.x);
    EXPECT_EQ(feeds, (std::vector<double>{10, 20, 30}));
    for (const auto &m : moves)
        if (!m.rapid) {
            EXPECT_NEAR(m.z, 7, 1e-6);            // R and depth below the start in G91
        }
    ASSERT_EQ(run("G80"), "ok\r\n");
    start_at("G90 G0 X0 Z10");
    ASSERT_EQ(run("G98 G81 X10 Z-5 R2 L3"), "ok\r\n");
    EXPECT_EQ(z_path(), "r10 r2 f-5 r10 r2 f-5 r10 r2 f-5 r10 ");
}

TEST_F(CycleTest, ChecksRefuseBadCycles)
{
    struct { const char *line; const char *answer; } cases[] = {
        {"G82 Z-5 R2", "error:28\r\n"},           // a new G82 needs its dwell
        {"G82 Z-5 R2 P100000000000000000000000000000000000000", "error:39\r\n"},   // one the clock can time
        {"G81 Z-5 R2 P1", "error:36\r\n"},
        {"G81 Z5 R2", "error:54\r\n"},
        {"G81 Z-5", "error:28\r\n"},
        {"G83 Z-5 R2 Q0", "error:4\r\n"},
        {"G81 Z-5 R2 L0", "error:19\r\n"},
        {"G84 Z-5 R2 P1", "error:20\r\n"},        // needs the VFD
    };
    EXPECT_EQ(run("F600"), "ok\r\n");
    for (const auto &c : cases) {
        EXPECT_EQ(run(c.line), c.answer) << c.line;
        run("");                                  // clears the error latch
    }
    EXPECT_EQ(run("G93 G81 Z-5 R2 F1"), "ok\r\n");   // inverse time only from this block on
    EXPECT_EQ(run("G80"), "ok\r\n");
    EXPECT_EQ(run("G81 Z-5 R2 F1"), "error:3\r\n");
}

TEST_F(CycleTest, SoftLimitInACycleStopsAndKeepsThePosition)
{
    k->set.soft_limits = 1;
    k->homed = 7;
    for (int i = 0; i < 3; i++) {
        k->set.max_travel[i] = 100;
        k->homing.travel_min[i] = -50;
        k->homing.travel_max[i] = 50;
    }
    start_at("G0 Z10");
    std::string out = run("G98 G81 Z-60 R2 F600");
    EXPECT_NE(out.find("ALARM:2"), std::string::npos) << out;
    EXPECT_EQ(out.find("ok"), std::string::npos) << out;
    EXPECT_GT(k->steps[2], -50 * 1000);
}

// The check state runs a cycle to its end at once, moving nothing, and still finds the limits.
TEST_F(CycleTest, CheckStateRunsTheStepsWithoutMotion)
{
    start_at("G0 Z10");
    ASSERT_EQ(run("$C"), "[MSG:Enabled]\r\nok\r\n");
    EXPECT_EQ(run("G99 G91 G81 X10 Z-5 R2 L3 F600"), "ok\r\n");
    EXPECT_TRUE(moves.empty());
    EXPECT_NEAR(k->gc.position[0], 30, 1e-9);
    EXPECT_NEAR(k->gc.position[2], 12, 1e-9);     // at R after the last hole
    k->set.soft_limits = 1;
    k->homed = 7;
    for (int i = 0; i < 3; i++) {
        k->set.max_travel[i] = 100;
        k->homing.travel_min[i] = -50;
        k->homing.travel_max[i] = 50;
    }
    std::string out = run("G90 G81 Z-60 R2");
    EXPECT_NE(out.find("ALARM:2"), std::string::npos) << out;
    EXPECT_EQ(k->steps[2], 10000);
}

} // namespace
