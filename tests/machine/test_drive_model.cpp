// Feed drive motion models: the system's own sine, cosine and e^x, rest detection, the unpowered
// motor's detent with gravity and an outside force, open-loop slip, the L2 start in equilibrium,
// torque use and the L3 bus under braking.
#include <cmath>

#include <gtest/gtest.h>

#include "drive_util.h"
#include "machine/drive.h"

TEST(DriveMaths, SineCosineAndExpMatchTheLibrary)
{
    for (double x : {0.0, 0.3, -0.7, 1.5707963267948966, 2.0, -3.0, 3.9, 100.0, -2500.25, 15708.0}) {
        double s, c;
        dsincos(x, &s, &c);
        EXPECT_NEAR(s, std::sin(x), 1e-12) << x;
        EXPECT_NEAR(c, std::cos(x), 1e-12) << x;
    }
    for (double x : {-1.0, 0.0, 0.5, -12.25, 10.0, 300.0}) EXPECT_NEAR(dexp(x) / std::exp(x), 1, 1e-13) << x;
    EXPECT_EQ(dexp(-700.5), 0);
    EXPECT_EQ(dexp(0), 1);
}

// An axis that stands without a change of command stops the physics once the speed window (20
// steps of 0.1 ms) has seen no change.
TEST(DriveModel, StandingAxisStopsThePhysics)
{
    expect_drives(1, builtin_archive(), [](plant_run &c) {
        firmware_started();
        plant_on_enable(7);
        plant_on_step(1, 0);   // one step: the axis follows and settles
        run_until(sim.now + 50 * MS);
        int unchanged = drive[0].unchanged;
        CHECK(c, unchanged >= 20 && unchanged < 100);   // it settled within a few ms
        CHECK(c, drive_at_rest());
        CHECK(c, std::fabs(plant_pos(0) - (100 - 1.0 / 800)) < 0.0005);
        run_until(sim.now + 50 * MS);
        CHECK_EQ(c, drive[0].unchanged, unchanged);   // no physics step since
        // One step up on Z: the motor's pull less the weight stays below friction, so the axis
        // never moves and the physics stops as soon as the window has seen 20 unchanged steps.
        plant_on_step(4, 4);
        run_until(sim.now + 50 * MS);
        CHECK_EQ(c, plant_pos(2), -40.0);
        CHECK_EQ(c, drive[2].unchanged, 20);
        CHECK(c, drive_at_rest());
    });
}

TEST(DriveModel, LuGreTableNeverRests)
{
    std::string text = archive_with("\"masses\": 2", "\"masses\": 3");
    text.replace(text.find("\"friction\": \"karnopp\""), 21, "\"friction\": \"lugre\"");
    expect_drives(2, text, [](plant_run &c) {
        CHECK(c, drive_cfg.three_masses && drive_cfg.lugre);
        firmware_started();
        plant_on_enable(7);
        run_until(sim.now + 10 * MS);
        int before = drive[0].unchanged;
        run_until(sim.now + 10 * MS);
        CHECK_EQ(c, drive[0].unchanged, before + 100);
        CHECK(c, !drive_at_rest());
    });
}

// Z of the built-in machine with its drive off: gravity (-62.2 N) is held by the detent (78.5 N)
// plus friction (91.1 N); 110 N more pulls it down.
TEST(DriveModel, UnpoweredZHoldsUntilPushed)
{
    expect_drives(1, builtin_archive(), [](plant_run &c) {
        plant_wake();
        run_until(sim.now + 20 * MS);
        CHECK_EQ(c, plant_pos(2), -40.0);
        drive_set_force(2, -110);
        run_until(sim.now + 20 * MS);
        CHECK(c, plant_pos(2) < -40.1);
        CHECK_EQ(c, std::string(plant_pos_why(2)), std::string("moved unheld"));
        drive_set_force(2, 0);
        CHECK_EQ(c, drive_outside_max_n[2], 110.0);
    });
}

static double g_force_after_window;
static void read_force(uint64_t) { g_force_after_window = drive[0].force; }

// Open loop, 2.5 full steps behind: the field pulls towards the next electrical period, so the
// rotor slips back to 4 full steps behind the command.
TEST(DriveModel, OpenLoopBeyondTwoFullStepsSlips)
{
    expect_drives(1, archive_with("\"loop\": \"closed\"", "\"loop\": \"open\""), [](plant_run &c) {
        firmware_started();
        plant_on_enable(7);
        uint64_t t0 = sim.now;
        for (int i = 0; i < 40; i++) plant_on_step(1, 1);   // 0.05 mm up against the stop
        sim_schedule(t0 + 20 * 2400 + 1, read_force, 0);    // the first step after the speed window
        run_until(t0 + 100 * MS);
        CHECK(c, g_force_after_window < -400);
        CHECK(c, std::fabs(plant_pos(0) - (209.07 - 0.08)) < 0.003);
        CHECK_EQ(c, drive[0].alarms, 0u);
    }, x_at_max_stop);
}

// The rotating side starts where it carries the axis's weight: the table does not sag.
TEST(DriveModel, L2StartsInEquilibrium)
{
    for (const char *masses : {"\"masses\": 2", "\"masses\": 3"}) {
        expect_drives(2, archive_with("\"masses\": 2", masses), [](plant_run &c) {
            plant_wake();
            run_until(sim.now + 20 * MS);
            CHECK(c, std::fabs(plant_pos(2) + 40) < 1e-9);
            CHECK(c, drive[2].motor_pos > -40);   // lifted by the spring's stretch and half the play
            CHECK(c, drive_at_rest());
        });
    }
}

static double g_use;
static void read_use(uint64_t) { g_use = drive_torque_use(); }

TEST(DriveModel, TorqueUseWhileAccelerating)
{
    expect_drives(1, builtin_archive(), [](plant_run &c) {
        CHECK_EQ(c, drive_torque_use(), 0.0);
        firmware_started();
        plant_on_enable(7);
        for (int i = 0; i < 2000; i++) plant_on_step(1, 0);   // 2.5 mm behind at once
        sim_schedule(sim.now + 2 * MS + 1, read_use, 0);
        run_until(sim.now + 100 * MS);
        CHECK(c, g_use > 0.99);
        CHECK(c, drive_torque_use() < 0.2);
    });
}

// Braking a fast L3 axis pumps energy into the bus capacitor; a low threshold trips on it.
TEST(DriveModel, L3BrakingRaisesTheBus)
{
    expect_drives(3, archive_with("\"overvoltage_v\": 60", "\"overvoltage_v\": 48.3"), [](plant_run &c) {
        firmware_started();
        plant_on_enable(7);
        for (int i = 0; i < 2400; i++) plant_on_step(1, 1);   // 3 mm down at once
        run_until(sim.now + 200 * MS);
        CHECK(c, drive[0].bus_v_max > 48.3);
        CHECK_EQ(c, std::string(drive[0].cause), std::string("overvoltage"));
        CHECK_EQ(c, drive[1].bus_v_max, 48.0);
    });
}
