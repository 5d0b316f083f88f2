// Feed drive configuration as the machine archive gives it, and the forced drive model.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "machine/drive.h"
#include "machine/machine.h"
#include "machine_util.h"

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
    EXPECT_GT(std::fabs(c.axes[2].gravity_n - 110), c.detent_n + c.axes[2].friction_n);
    EXPECT_NEAR(c.kt_nm_a * c.rated_current_a, 0.8008, 1e-9);
    EXPECT_NEAR(drive_pullout_force(0), 0.80 / c.m_per_rad, 1e-9);
    EXPECT_EQ(c.l3_valid, 1);
    EXPECT_EQ(c.l2_valid, 1);
    EXPECT_EQ(c.three_masses, 0);
    EXPECT_EQ(c.n_speed, 20);
    EXPECT_EQ(c.n_smooth, 1);
    EXPECT_EQ(c.n_smooth_l2, 10);
    EXPECT_DOUBLE_EQ(c.fe_limit_mm, 4);
    EXPECT_DOUBLE_EQ(c.psu_holdup_s, 0.04);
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
    double v_450rpm = 450.0 / 60 * 4;     // mm/s at 450 rpm with a 4 mm lead
    EXPECT_NEAR(drive_pullout_force(v_450rpm) * per_rad, 0.74, 1e-9);
    EXPECT_NEAR(drive_pullout_force(-1e6) * per_rad, 0.11, 1e-9);
}

TEST(DriveConfig, IncompleteOrTooLongSmoothingFails)
{
    archive_edit cases[] = {
        {"[[0, 0.80], [300, 0.78],", "[[300, 0.78]], \"was\": [", "machine archive: drives: incomplete (pull-out curve, step_s, masses, limit)"},
        {"\"equivalent_mass_kg\": 76", "\"equivalent_mass_kg\": 0", "machine archive: drives: incomplete (pull-out curve, step_s, masses, limit)"},
        {"\"step_s\": 0.0001", "\"step_s\": 0.003", "machine archive: drives: incomplete (pull-out curve, step_s, masses, limit)"},
        {"\"smoothing_ms\": 0,", "\"smoothing_ms\": 60,", "machine archive: drives: smoothing longer than 511 steps"},
    };
    expect_messages(cases);
}

TEST(DriveConfig, NoSectionMeansNoModel)
{
    ASSERT_EQ(load(archive_with("\"drives\": {", "\"drives_\": {")), "");
    EXPECT_EQ(drive_cfg.present, 0);
    EXPECT_EQ(drive_cfg.modelled, 0);
}

TEST(DriveConfig, ArchiveModelTurnsOnOnlyL1)
{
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
            return r + "|" + std::to_string(drive_cfg.modelled) + std::to_string(drive_cfg.l2) + std::to_string(drive_cfg.l3);
        });
    };
    EXPECT_EQ(forced(3, builtin_archive()), "|101");
    EXPECT_EQ(forced(2, builtin_archive()), "|110");
    EXPECT_EQ(forced(0, builtin_archive()), "|000");
    EXPECT_EQ(forced(3, archive_with("\"torque_constant_nm_a\": 0.286", "\"torque_constant_nm_a\": 0")),
              "--drive L3: the machine archive's motor has no electrical data|101");
    EXPECT_EQ(forced(2, archive_with("\"rotating_mass_kg\": 58,", "")),
              "--drive L2: the machine archive's drives have no \"l2\" data|110");
    EXPECT_EQ(forced(1, archive_with("\"drives\": {", "\"drives_\": {")),
              "--drive L1: the machine archive has no \"drives\" section|100");
    EXPECT_EQ(forced(0, archive_with("\"drives\": {", "\"drives_\": {")), "|000");
}
