// Probe input and height map: probing moves against the test board's probe plane, bounces, the
// "$HM" commands with their refusals, the correction, the listing and a grid built from a logged
// probing run.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "kn_probe.h"
#include "test_board_probe.h"
#include "test_board_sys.h"

// The probe input's bit in the board's 64-bit input word, as passed to set_inputs to make or break
// contact.
static const uint64_t PROBE = 1ull << 32;

// ---------------------------------------------------------------------------------------------
// Probing moves

TEST_F(ProbeBoardTest, ContactStopsTheMoveAtTheFirstEdge)
{
    // Contact comes when the descending probe reaches Z -2; with 1000 steps per mm that is step
    // -2000.
    b.plane = true;
    b.plane_z = -2;
    b.line("G38.2 Z-10 F100");
    ASSERT_TRUE(b.settle());
    EXPECT_EQ(b.take(), "[PRB:0.000,0.000,-2.000:1]\r\nok\r\n");
    // The trigger keeps the step count at the first edge, while the axis runs on through
    // confirmation and braking, so the final count lies past it and the reported position comes
    // from the steps, not the trigger.
    EXPECT_EQ(k->probe.trigger[2], -2000);
    EXPECT_LT(k->steps[2], -2000);   // the 3 ms of confirmation and the braking ran on
    EXPECT_GT(k->steps[2], -2100);
    EXPECT_DOUBLE_EQ(k->gc.position[2], k->steps[2] / 1000.0);
    EXPECT_EQ(k->state, (uint32_t)KN_IDLE);
    EXPECT_EQ(k->probe.bounces, 0u);
}

// Each case builds its own board so that one case's alarm or probe state cannot reach the next;
// the take before the line empties the output so only the probing answer is compared.
TEST(ProbeBoard, StartStatesAndMissedContact)
{
    struct {
        double plane_z;        // the plane the probe touches at or below
        const char *line, *answer;
    } cases[] = {
        {0, "G38.2 Z-10 F100", "ALARM:4\r\n"},                            // already touching
        {-20, "G38.2 Z-10 F600", "ALARM:5\r\n"},                          // no contact
        {-20, "G38.3 Z-1 F600", "[PRB:0.000,0.000,-1.000:0]\r\nok\r\n"},   // no contact, no error
        {-20, "G38.4 Z1 F600", "ALARM:4\r\n"},                            // not touching
        {0, "G38.4 Z1 F100", "[PRB:0.000,0.000,0.001:1]\r\nok\r\n"},      // contact lost at once
    };
    for (const auto &c : cases) {
        probe_board b;
        b.fit_pwm();
        b.start();
        b.plain_machine();
        b.plane = true;
        b.plane_z = c.plane_z;
        b.sense();
        b.run_ms(1);
        b.take();
        b.line(c.line);
        b.settle(20000);
        EXPECT_EQ(b.take(), c.answer) << c.line;
    }
}

// Drives kn_probe_confirm by hand on the board clock, where MS is one millisecond of b.now.
TEST_F(ProbeBoardTest, ShortOpeningsStillCountALongOneIsABounce)
{
    kn_probe *p = &k->probe;
    p->on = 1;
    p->start_state = 0;
    k->steps[2] = -123;
    b.set_inputs(PROBE);                 // t = 0: contact
    k->steps[2] = -130;
    b.now += MS / 2;
    b.set_inputs(0);                     // 0.5 ms: open
    kn_probe_confirm(k, b.now);
    b.now += MS / 2;
    b.set_inputs(PROBE);                 // 1 ms: contact again
    kn_probe_confirm(k, b.now);
    // The 0.5 ms opening and its re-close did not restart the window, which runs 3 ms from the
    // first edge: one tick short it is still pending, at 3 ms it confirms with the trigger taken
    // at -123, not -130.
    b.now += 2 * MS - 1;
    kn_probe_confirm(k, b.now);
    EXPECT_TRUE(p->trigger_pending);
    kn_probe_confirm(k, ++b.now);        // 3 ms after the first edge
    EXPECT_FALSE(p->trigger_pending);
    EXPECT_EQ(p->contact, 1);
    EXPECT_EQ(p->on, 0);
    EXPECT_EQ(p->trigger[2], -123);
    EXPECT_EQ(p->bounces, 0u);

    p->on = 1;
    p->contact = 0;
    // Opening first gives the next set_inputs a fresh edge to latch.
    b.set_inputs(0);
    b.set_inputs(PROBE);
    b.now += MS / 2;
    b.set_inputs(0);
    kn_probe_confirm(k, b.now);
    // This time the contact opens and stays open; once it has been open 1 ms the pending trigger
    // is dropped as a bounce.
    b.now += MS - 1;
    kn_probe_confirm(k, b.now);
    EXPECT_TRUE(p->trigger_pending);
    kn_probe_confirm(k, ++b.now);        // open for 1 ms: dropped
    EXPECT_FALSE(p->trigger_pending);
    EXPECT_EQ(p->bounces, 1u);
    EXPECT_EQ(p->contact, 0);
    EXPECT_EQ(p->on, 1);                 // the move goes on; the next edge triggers again
    b.set_inputs(PROBE);
    EXPECT_TRUE(p->trigger_pending);
}

// ---------------------------------------------------------------------------------------------
// Height map

TEST_F(ProbeBoardTest, HeightMapCorrectsBetweenAndBeyondItsPoints)
{
    // A 3 by 2 grid from 0,0 with 10 mm spacing, each row rising 0, 0.1, 0.2 along X.
    for (const char *line : {"$HM=3,2,0,0,10,10", "$HM:0=0,0.1,0.2", "$HM:1=0,0.1,0.2"})
        ASSERT_EQ(ask(b, 0, line), "ok\r\n") << line;
    // The correction stays 0 until the map is turned on; turning it on raises the change counter
    // by one.
    EXPECT_EQ(kn_hm_dz(k, 5, 5), 0);     // not on yet
    int32_t changes = k->changes;
    ASSERT_EQ(kn_hm_cmd(k, 0, "", "1"), 0u);
    EXPECT_EQ(k->changes, changes + 1);
    EXPECT_TRUE(kn_hm_on(k));
    struct {
        double x, y, dz;
    } points[] = {{5, 5, 0.05}, {30, 0, 0.2}, {20, 10, 0.2}, {-5, -5, 0}, {15, 3, 0.15}};
    for (const auto &pt : points) EXPECT_NEAR(kn_hm_dz(k, pt.x, pt.y), pt.dz, 1e-6) << pt.x << "," << pt.y;
    // Turning the map off also empties the grid, so nx drops to 0.
    ASSERT_EQ(ask(b, 0, "$HM=0"), "ok\r\n");
    EXPECT_FALSE(kn_hm_on(k));
    EXPECT_EQ(k->hm.nx, 0);
    EXPECT_EQ(kn_hm_dz(k, 5, 5), 0);
}

TEST_F(ProbeBoardTest, HeightMapRefusals)
{
    // Before a grid or a probe log exists, both a row and turning the map on are refused with 28.
    EXPECT_EQ(ask(b, 0, "$HM:0=0,0.1,0.2"), "error:28\r\n");   // no grid yet
    EXPECT_EQ(ask(b, 0, "$HM=1"), "error:28\r\n");             // nor a probe log
    ASSERT_EQ(ask(b, 0, "$HM=3,2,0,0,10,10"), "ok\r\n");
    ASSERT_EQ(ask(b, 0, "$HM:0=0,0.1,0.2"), "ok\r\n");
    struct {
        const char *line;
        uint32_t code;
    } cases[] = {
        {"$HM:0=0,0.1", 28},       {"$HM:0=0,0.1,0.2,", 36},  {"$HM:0=3,0,0", 33},
        {"$HM:0=0,,0.2", 2},       {"$HM:0=0;0.1;0.2", 28},   {"$HM:2=0,0,0", 39},
        {"$HM:x=0,0,0", 2},        {"$HM:=0,0,0", 2},         {"$HM:0", 3},
        {"$HM=1", 28},             {"$HM=2.5,2,0,0,1,1", 39}, {"$HM=33,2,0,0,1,1", 39},
        {"$HM=3,2,0,0,0,1", 39},   {"$HM=3,2,0,0,1", 28},     {"$HM=3,2,0,0,1,1,5", 36},
        {"$HM=3,2,0,0,1,x", 2},    {"$HM=3;2,0,0,1,1", 28},   {"$HM=", 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ask(b, 0, c.line), "error:" + std::to_string(c.code) + "\r\n") << c.line;
    // After all the refusals, the one row written earlier still stands with its values.
    EXPECT_EQ(k->hm.rows_set, 1u);              // refusals changed nothing
    EXPECT_FLOAT_EQ(k->hm.z[1], 0.1f);
    EXPECT_EQ(kn_hm_cmd(k, 0, "X", "1"), 3u);

    // Changing the map is refused with 8 while running but accepted in alarm.
    k->state = KN_RUN;
    EXPECT_EQ(kn_hm_cmd(k, 0, "", "0"), 8u);
    k->state = KN_ALARM;
    EXPECT_EQ(kn_hm_cmd(k, 0, "", "0"), 0u);

    // A board with two axes refuses the map with 20.
    test_board two(2);
    two.start();
    EXPECT_EQ(kn_hm_cmd(two.k, 0, "", "0"), 20u);
}

TEST_F(ProbeBoardTest, HeightMapListing)
{
    for (const char *line : {"$HM=3,2,0,-5,10,12.5", "$HM:0=0,0.1,-0.25", "$HM:1=1,2,-2", "$HM=1"})
        ASSERT_EQ(ask(b, 0, line), "ok\r\n") << line;
    // The header gives the column and row counts, origin and spacing to three decimals and the on
    // state; each row gives its heights to four decimals, then the count of logged points.
    EXPECT_EQ(ask(b, 0, "$HM"), "[HM:3,2,0.000,-5.000,10.000,12.500:on]\r\n"
                                "[HM:0=0.0000,0.1000,-0.2500]\r\n"
                                "[HM:1=1.0000,2.0000,-2.0000]\r\n"
                                "[HMLOG:0]\r\nok\r\n");
}

TEST_F(ProbeBoardTest, ALoggedProbingRunBecomesTheMap)
{
    b.plane = true;
    b.plane_z = -3;
    // The plane tilts by 0.01 mm per mm of X and -0.02 per mm of Y, probed on a 3 by 3 grid 10 mm
    // apart between the open and close markers.
    b.slope_x = 0.01;
    b.slope_y = -0.02;
    b.line("(probeopen)");
    for (int y = 0; y <= 20; y += 10) {
        for (int x = 0; x <= 20; x += 10) {
            b.line("G0 Z0");
            b.line("G0 X" + std::to_string(x) + " Y" + std::to_string(y));
            b.line("G38.2 Z-10 F300");
            ASSERT_TRUE(b.settle());
        }
    }
    b.line("G0 Z0");
    b.line("(probeclose)");
    b.line("G38.2 Z-10 F300");   // after the log closed: not logged
    ASSERT_TRUE(b.settle());
    EXPECT_EQ(k->hm.log_count, 9);
    ASSERT_EQ(kn_hm_cmd(k, 0, "", "1"), 0u);
    EXPECT_EQ(k->hm.nx, 3);
    EXPECT_EQ(k->hm.ny, 3);
    // rows_set reads 7 with three rows filled, as it read 1 with only row 0.
    EXPECT_EQ(k->hm.rows_set, 7u);
    EXPECT_DOUBLE_EQ(k->hm.dx, 10);
    EXPECT_DOUBLE_EQ(k->hm.dy, 10);
    EXPECT_EQ(k->hm.z[0], 0);   // heights count from the first point
    // At X20 Y20 the height relative to the first point is 0.01 times 20 minus 0.02 times 20,
    // which is -0.2; rows are KN_HM_CELLS apart in z.
    EXPECT_NEAR(k->hm.z[2 * KN_HM_CELLS + 2], 0.2 - 0.4, 0.002);
    EXPECT_NEAR(kn_hm_dz(k, 5, 15), 0.05 - 0.3, 0.002);
}

// Each log is opened, filled and closed before the map is turned on; a log that forms no regular
// grid is refused with 33 and leaves the map off with no columns.
TEST_F(ProbeBoardTest, ALogThatIsNoRegularGridIsRefused)
{
    struct {
        const char *why;
        std::vector<std::array<double, 3>> points;
    } cases[] = {
        {"three points", {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}}},
        {"a cell twice", {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 10.005, 0}}},
        {"uneven lines", {{0, 0, 0}, {10, 0, 0}, {25, 0, 0}, {0, 5, 0}, {10, 5, 0}, {25, 5, 0}}},
        {"too high", {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {10, 10, 2.5}}},
    };
    for (const auto &c : cases) {
        kn_hm_log_open(k);
        for (const auto &pt : c.points) kn_hm_log_point(k, pt.data());
        kn_hm_log_close(k);
        EXPECT_EQ(kn_hm_cmd(k, 0, "", "1"), 33u) << c.why;
        EXPECT_FALSE(kn_hm_on(k)) << c.why;
        EXPECT_EQ(k->hm.nx, 0) << c.why;
    }
}
