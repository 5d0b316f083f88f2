// Feed drive configuration as the machine archive gives it, the forced drive model, and the
// drives at run time: power sequence, enabling, the power-up jump, alarms and the ALM chain.
#include <cmath>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "machine/drive.h"
#include "machine/machine.h"
#include "machine_util.h"
#include "drive_util.h"
#include "sim/mcu.h"

TEST(DriveConfig, BuiltIn)
{
    ASSERT_EQ(load(builtin_archive()), "");
    const drive_cfg_t &c = drive_cfg;
    EXPECT_EQ(c.present, 1);
    EXPECT_EQ(c.modelled, 0);    // ideal steps unless --drive asks for a model
    EXPECT_EQ(c.n_pullout, 9);
    EXPECT_EQ(c.pole_pairs, 50);
    EXPECT_DOUBLE_EQ(c.mm_per_full_step, 0.02);
    EXPECT_NEAR(c.detent_n, 78.54, 0.01);
    EXPECT_EQ(c.axes[2].gravity_n, -62.2);
    EXPECT_EQ(c.axes[2].friction_n, 91.1);
    // Z standing with its drive off: gravity is held by detent plus friction, 110 N more is not.
    EXPECT_LT(std::fabs(c.axes[2].gravity_n), c.detent_n + c.axes[2].friction_n);
    // Detent 78.54 N plus friction 91.1 N is 169.64 N; 62.2 N of gravity stays below that, while
    // 62.2 + 110 = 172.2 N exceeds it.
    EXPECT_GT(std::fabs(c.axes[2].gravity_n - 110), c.detent_n + c.axes[2].friction_n);
    EXPECT_NEAR(c.kt_nm_a * c.rated_current_a, 0.8008, 1e-9);
    // The pull-out force at standstill is the curve's first torque, 0.80 Nm, divided by m_per_rad,
    // which turns a torque into a force along the axis.
    EXPECT_NEAR(drive_pullout_force(0), 0.80 / c.m_per_rad, 1e-9);
    EXPECT_EQ(c.l3_valid, 1);
    EXPECT_EQ(c.l2_valid, 1);
    EXPECT_EQ(c.three_masses, 0);
    EXPECT_EQ(c.n_speed, 20);
    EXPECT_EQ(c.n_smooth, 1);
    EXPECT_EQ(c.n_smooth_l2, 10);
    EXPECT_DOUBLE_EQ(c.fe_limit_mm, 4);
    EXPECT_DOUBLE_EQ(c.psu_holdup_s, 0.04);
    // Supply rise and drive boot together take 0.95 s; the power tests below see a drive ready 950
    // ms after mains return.
    EXPECT_DOUBLE_EQ(c.psu_rise_s + c.drive_boot_s, 0.95);
    EXPECT_EQ(c.alm_wired, 1);
    EXPECT_DOUBLE_EQ(c.axes[2].backlash_mm, 0.004);
    EXPECT_EQ(c.axes[1].bearing_at_mm, 170);
    EXPECT_GT(c.axes[0].c_servo_l1, 0);
}

TEST(DriveConfig, PullOutCurveInterpolates)
{
    ASSERT_EQ(load(builtin_archive()), "");
    double per_rad = drive_cfg.m_per_rad;
    // 450 rpm is 7.5 rev/s, and with a 4 mm lead that is 30 mm/s, where the curve gives 0.74 Nm.
    double v_450rpm = 450.0 / 60 * 4;     // mm/s at 450 rpm with a 4 mm lead
    EXPECT_NEAR(drive_pullout_force(v_450rpm) * per_rad, 0.74, 1e-9);
    // A speed of -1e6 mm/s, far beyond the curve's points, yields 0.11 Nm.
    EXPECT_NEAR(drive_pullout_force(-1e6) * per_rad, 0.11, 1e-9);
}

TEST(DriveConfig, IncompleteOrTooLongSmoothingFails)
{
    // Dropping the curve's first points, a zero mass or a step_s of 0.003 leaves the drives
    // incomplete; smoothing of 60 or 52 ms needs more than 511 steps.
    archive_edit cases[] = {
        {"[[0, 0.80], [300, 0.78],", "[[300, 0.78]], \"was\": [", "machine archive: drives: incomplete (pull-out curve, step_s, masses, limit)"},
        {"\"equivalent_mass_kg\": 76", "\"equivalent_mass_kg\": 0", "machine archive: drives: incomplete (pull-out curve, step_s, masses, limit)"},
        {"\"step_s\": 0.0001", "\"step_s\": 0.003", "machine archive: drives: incomplete (pull-out curve, step_s, masses, limit)"},
        {"\"smoothing_ms\": 0,", "\"smoothing_ms\": 60,", "machine archive: drives: smoothing longer than 511 steps"},
        {"\"smoothing_ms\": 1,", "\"smoothing_ms\": 52,", "machine archive: drives: smoothing longer than 511 steps"},
    };
    expect_messages(cases);
    // At step_s 0.0001, 51.1 ms of smoothing is exactly 511 steps, while 52 ms would be 520.
    EXPECT_EQ(load(archive_with("\"smoothing_ms\": 1,", "\"smoothing_ms\": 51.1,")), "");   // 511 steps fit
}

TEST(DriveConfig, NoSectionMeansNoModel)
{
    // Renaming the key hides the section: the archive still loads, but with no drive model.
    ASSERT_EQ(load(archive_with("\"drives\": {", "\"drives_\": {")), "");
    EXPECT_EQ(drive_cfg.present, 0);
    EXPECT_EQ(drive_cfg.modelled, 0);
}

TEST(DriveConfig, ArchiveModelTurnsOnOnlyL1)
{
    // An archive model of L1 turns the model on; L2 from the archive leaves it off.
    ASSERT_EQ(load(archive_with("\"model\": \"L0\"", "\"model\": \"L1\"")), "");
    EXPECT_EQ(drive_cfg.modelled, 1);
    ASSERT_EQ(load(archive_with("\"model\": \"L0\"", "\"model\": \"L2\"")), "");
    EXPECT_EQ(drive_cfg.modelled, 0);
}

TEST(DriveConfig, ForcedModel)
{
    auto forced = [](int n, const std::string &text) {
        return in_child([&] {
            plant_drive_model(n);
            std::string r = load(text);
            // The result is the load message, a bar, and then the modelled, l2 and l3 flags as
            // digits.
            return r + "|" + std::to_string(drive_cfg.modelled) + std::to_string(drive_cfg.l2) + std::to_string(drive_cfg.l3);
        });
    };
    // Forcing 3 sets modelled and l3, forcing 2 sets modelled and l2, and forcing 0 clears all
    // three.
    EXPECT_EQ(forced(3, builtin_archive()), "|101");
    EXPECT_EQ(forced(2, builtin_archive()), "|110");
    EXPECT_EQ(forced(0, builtin_archive()), "|000");
    // When the forced level's data is missing, the load fails with a message naming that level,
    // yet the flags still show the forced level.
    EXPECT_EQ(forced(3, archive_with("\"torque_constant_nm_a\": 0.286", "\"torque_constant_nm_a\": 0")),
              "--drive L3: the machine archive's motor has no electrical data|101");
    EXPECT_EQ(forced(2, archive_with("\"rotating_mass_kg\": 58,", "")),
              "--drive L2: the machine archive's drives have no \"l2\" data|110");
    EXPECT_EQ(forced(1, archive_with("\"drives\": {", "\"drives_\": {")),
              "--drive L1: the machine archive has no \"drives\" section|100");
    EXPECT_EQ(forced(0, archive_with("\"drives\": {", "\"drives_\": {")), "|000");
}

// ---- the drives at run time ----------------------------------------------------------------------
// Each test runs a powered plant in a child with a forced drive model on a variant of the archive.


TEST(DrivePower, MainsWithinTheHoldUpKeepsTheBus)
{
    expect_drives(1, builtin_archive(), [](plant_run &c) {
        uint64_t t = sim.now;
        // Mains stay off for 30 ms, inside the 40 ms hold-up, so the bus stays up and no drive
        // logs a power off.
        plant_control_input(PLANT_IN_MAINS, false);
        run_until(t + 30 * MS);
        plant_control_input(PLANT_IN_MAINS, true);   // the pending bus-off is void now
        run_until(t + 2000 * MS);
        CHECK_EQ(c, states(), std::string("disabled disabled disabled"));
        CHECK(c, !c.mentions("power off"));
    });
}

TEST(DrivePower, MainsOffPastTheHoldUpBootsAgain)
{
    expect_drives(1, builtin_archive(), [](plant_run &c) {
        uint64_t t = sim.now;
        plant_control_input(PLANT_IN_MAINS, false);
        run_until(t + 60 * MS);
        CHECK_EQ(c, states(), std::string("off off off"));
        // The bus drops at the end of the 40 ms hold-up, and the trace line carries the axis
        // position, 100 for X.
        CHECK(c, c.has(t + 40 * MS, "drive x power off 100.000000"));
        CHECK(c, !drive_alm_closed());
        CHECK_EQ(c, std::string(plant_pos_why(1)), std::string("drive off"));
        plant_control_input(PLANT_IN_MAINS, true);
        // Mains return at t+60 ms and boot is logged 150 ms later; at 949 ms after the return the
        // drives are still booting, and at 951 ms all three are disabled.
        run_until(t + 60 * MS + 949 * MS);
        CHECK(c, c.has(t + 210 * MS, "drive z power on, booting -40.000000"));
        CHECK_EQ(c, states(), std::string("boot boot boot"));
        run_until(t + 60 * MS + 951 * MS);
        CHECK(c, c.has(t + 1010 * MS, "drive y ready 75.000000"));
        CHECK_EQ(c, states(), std::string("disabled disabled disabled"));
        CHECK(c, drive_alm_closed());
    });
}

// Releasing the e-stop: a KM1 that follows the coil closes by itself, a latched one waits for START.
TEST(DrivePower, EstopReleaseAndStart)
{
    for (bool latched : {false, true}) {
        std::string text = latched ? archive_with("\"km1_latched\": false", "\"km1_latched\": true") : builtin_archive();
        // The body is a lambda without captures, so it reads the case from this static.
        static bool s_latched;
        s_latched = latched;
        expect_drives(1, text, [](plant_run &c) {
            uint64_t t = sim.now;
            plant_control_input(PLANT_IN_ESTOP, true);
            CHECK(c, !drive_km1());
            run_until(t + 100 * MS);
            CHECK(c, c.has(t + 55 * MS, "drive x power off 100.000000"));   // KM1's drop time and the hold-up
            plant_control_input(PLANT_IN_ESTOP, false);
            run_until(t + 1200 * MS);
            CHECK_EQ(c, states(), std::string(s_latched ? "off off off" : "disabled disabled disabled"));
            CHECK_EQ(c, drive_km1(), !s_latched);
            // A KM1 that follows the coil is closed by now; only a latched one goes on to the
            // START press.
            if (!s_latched) return;
            uint64_t start = sim.now;
            plant_control_input(PLANT_IN_START, true);
            CHECK(c, drive_km1());
            run_until(start + 1000 * MS);
            CHECK(c, c.has(start + 175 * MS, "drive x power on, booting 100.000000"));   // pick-up and rise
            CHECK_EQ(c, states(), std::string("disabled disabled disabled"));
        });
    }
}

// With 0.02 mm full steps, 100.03 is 1.5 steps from 100.00, and the snap of -0.03 mm brings X back
// to 100.00.
static void x_between_fields(void) { plant_cfg.power_on_pos[0] = 100.03; }   // 1.5 full steps off

TEST(DrivePower, PowerUpJumpAtTheFirstEnableOnly)
{
    std::string text = archive_with("\"power_up_jump\": false", "\"power_up_jump\": true");
    expect_drives(1, text, [](plant_run &c) {
        firmware_started();
        uint64_t t = sim.now;
        plant_on_enable(7);   // ready since the plant's power-on: nothing to snap
        CHECK(c, !c.mentions("snaps"));
        // Enable off, then mains off past the hold-up and back on, so the drives boot again and
        // the next enable is their first.
        plant_on_enable(0);
        plant_control_input(PLANT_IN_MAINS, false);
        run_until(t + 60 * MS);
        plant_control_input(PLANT_IN_MAINS, true);
        run_until(t + 1100 * MS);
        plant_on_enable(7);
        CHECK(c, c.mentions("drive x snaps -0.030000 mm at power-up"));
        CHECK(c, std::fabs(plant_pos_jump(0) + 0.03) < 1e-9);
        CHECK_EQ(c, std::string(plant_pos_why(0)), std::string("power-up jump"));
        run_until(t + 1200 * MS);
        CHECK(c, std::fabs(plant_pos(0) - 100.0) < 0.002);   // the rotor has followed the field
        size_t snaps = c.lines().find("snaps");
        plant_on_enable(0);
        plant_on_enable(7);
        // find and rfind agreeing means a single snap line in all: a second enable without a power
        // cycle adds no snap.
        CHECK_EQ(c, c.lines().rfind("drive x snaps"), c.lines().find("drive x snaps"));
        CHECK_EQ(c, c.lines().find("snaps"), snaps);
    }, x_between_fields);
}

TEST(DriveAlarm, InjectedLatchesOnAReadyDriveUntilThePowerCycles)
{
    expect_drives(1, builtin_archive(), [](plant_run &c) {
        firmware_started();
        uint64_t t = sim.now;
        CHECK(c, drive_alm_closed());
        // An alarm on a ready drive opens the ALM chain, which shows as mcu_gpio_get(2, 0x100)
        // reading 0x100.
        CHECK(c, plant_set_fault("x_drive", "alarm"));   // ready, not enabled
        CHECK_EQ(c, states(), std::string("alarm disabled disabled"));
        CHECK(c, !drive_alm_closed());
        CHECK_EQ(c, mcu_gpio_get(2, 0x100), 0x100);
        CHECK_EQ(c, std::string(plant_pos_why(0)), std::string("drive alarm"));
        plant_on_enable(7);
        plant_on_step(1, 0);                          // an alarmed drive drops the pulse
        // plant.ignored counts the pulses each axis dropped.
        CHECK_EQ(c, plant.ignored[0], 1);
        CHECK_EQ(c, drive[0].steps, 0);
        CHECK_EQ(c, std::string(drive_state_name(0)), std::string("alarm"));
        plant_control_input(PLANT_IN_MAINS, false);
        run_until(t + 60 * MS);
        CHECK(c, plant_set_fault("y_drive", "alarm"));   // off: nothing happens
        plant_on_step(2, 0);
        CHECK_EQ(c, plant.ignored[1], 1);
        plant_control_input(PLANT_IN_MAINS, true);
        run_until(t + 300 * MS);
        CHECK(c, plant_set_fault("z_drive", "alarm"));   // booting: nothing happens
        plant_on_step(4, 0);
        CHECK_EQ(c, plant.ignored[2], 1);
        // After the power cycle all three are ready and the chain closes; only X counts an alarm,
        // because the faults set on the off and booting drives did not take.
        run_until(t + 1100 * MS);
        CHECK_EQ(c, states(), std::string("ready ready ready"));
        CHECK(c, drive_alm_closed());
        CHECK_EQ(c, mcu_gpio_get(2, 0x100), 0);
        CHECK_EQ(c, drive[0].alarms, 1u);
        CHECK_EQ(c, drive[1].alarms + drive[2].alarms, 0u);
        CHECK_EQ(c, std::string(drive[0].cause), std::string("injected"));
    });
}

TEST(DriveAlarm, ResetByEnableWhenTheArchiveSaysSo)
{
    // With alarm_reset set to ena, taking Y's enable away (mask 5) and giving it back (mask 7)
    // clears the alarm without a power cycle.
    expect_drives(1, archive_with("\"alarm_reset\": \"power\"", "\"alarm_reset\": \"ena\""), [](plant_run &c) {
        firmware_started();
        plant_on_enable(7);
        CHECK(c, plant_set_fault("y_drive", "alarm"));
        CHECK(c, !drive_alm_closed());
        plant_on_enable(5);
        CHECK(c, !drive_alm_closed());
        plant_on_step(2, 0);   // a disabled drive drops the pulse too
        CHECK_EQ(c, plant.ignored[1], 1);
        plant_on_enable(7);
        CHECK_EQ(c, states(), std::string("ready ready ready"));
        CHECK(c, drive_alm_closed());
    });
}

TEST(DriveAlarm, ReversedAlmOpensTheChainWhileThatDriveIsReady)
{
    expect_drives(1, builtin_archive(), [](plant_run &c) {
        CHECK(c, plant_set_fault("y_drive", "alm_reversed"));
        CHECK(c, !drive_alm_closed());
        CHECK_EQ(c, mcu_gpio_get(2, 0x100), 0x100);
        // Forced into off or booting, the reversed Y no longer opens the chain; it opens it only
        // while that drive is ready.
        for (int state : {DRIVE_OFF, DRIVE_BOOTING}) {
            drive[1].state = state;   // the other two stay ready
            CHECK(c, drive_alm_closed());
        }
        drive[1].state = DRIVE_READY;
        CHECK(c, plant_set_fault("y_drive", "ok"));
        CHECK(c, drive_alm_closed());
        CHECK_EQ(c, mcu_gpio_get(2, 0x100), 0);
    });
}

TEST(DriveAlarm, FollowingErrorBeyondTheLimit)
{
    expect_drives(1, builtin_archive(), [](plant_run &c) {
        firmware_started();
        plant_on_enable(7);
        for (int i = 0; i < 4000; i++) plant_on_step(1, 0);   // 5 mm at once, the limit is 4 mm
        run_until(sim.now + 20 * MS);
        CHECK_EQ(c, std::string(drive_state_name(0)), std::string("alarm"));
        CHECK_EQ(c, std::string(drive[0].cause), std::string("following error"));
        // ferr_max records the largest following error seen, here past the 4 mm limit.
        CHECK(c, drive[0].ferr_max > 4);
        CHECK(c, c.mentions("drive x following error "));
    });
    // Open-loop drives lose steps silently.
    expect_drives(1, archive_with("\"loop\": \"closed\"", "\"loop\": \"open\""), [](plant_run &c) {
        firmware_started();
        plant_on_enable(7);
        for (int i = 0; i < 4000; i++) plant_on_step(1, 0);
        run_until(sim.now + 20 * MS);
        // The same 5 mm jump on open-loop drives gives just as large an error but raises no alarm.
        CHECK_EQ(c, std::string(drive_state_name(0)), std::string("ready"));
        CHECK(c, drive[0].ferr_max > 4);
    });
}

TEST(DriveSummary, LinesByModel)
{
    // drive_summary writes into a memory stream, which is closed before its text is copied out and
    // the buffer is freed.
    auto summary = [] {
        char *text = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&text, &len);
        drive_summary(f);
        fclose(f);
        std::string s(text, len);
        free(text);
        return s;
    };
    static std::string (*s_summary)(void);
    // The unary plus turns the capture-less lambda into a function pointer, which the capture-less
    // body calls through this static.
    s_summary = +summary;
    expect_drives(2, archive_with("\"masses\": 2", "\"masses\": 3"), [](plant_run &c) {
        std::string s = s_summary();
        // rfind from position 0 checks that the summary begins with this text; masses 3 under L2
        // shows as L2/3.
        CHECK_EQ(c, s.rfind("  \"drive_model\": \"L2/3\", \"drive_bus\": true, \"drive_states\": "
                            "[\"disabled\", \"disabled\", \"disabled\"],\n  \"drive_alarms\": [0, 0, 0], ", 0), 0u);
        CHECK(c, s.find("\n  \"cutting_force_max_n\": [0.00, 0.00, 0.00],\n  \"l2_motor_mm\": [100.000000, ") != std::string::npos);
        CHECK(c, s.find("\n  \"l2_screw_mm\": [100.000000, 75.000000, -39.99") != std::string::npos);
        // The L2 summary has no l3_ fields, and the L3 summary below has no l2_ fields.
        CHECK(c, s.find("l3_") == std::string::npos);
    });
    expect_drives(3, builtin_archive(), [](plant_run &c) {
        std::string s = s_summary();
        CHECK(c, s.find("\"drive_model\": \"L3\"") != std::string::npos);
        CHECK(c, s.find("\n  \"l3_current_a\": [0.000, 0.000, 0.000], \"l3_bus_v_max\": [48.00, 48.00, 48.00],\n") != std::string::npos);
        CHECK(c, s.find("l2_") == std::string::npos);
    });
}
