// Geometric and thermal errors: loading the accuracy section, the carriages through the play,
// the tool tip, the thermal tick and the run summary's member.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "machine/drive.h"
#include "machine/geom.h"
#include "machine_util.h"
#include "sim/sim.h"

namespace {

// Loads an archive tree given as JSON text straight into the error model.
std::string geom_text(const char *json)
{
    char err[200], msg[300] = "";
    json_node *root = json_parse(json, err, sizeof err);
    EXPECT_NE(root, nullptr) << err;
    bool ok = geom_load(root, msg, sizeof msg);
    json_free(root);
    EXPECT_EQ(ok, msg[0] == 0);
    return msg;
}

std::string summary(void)
{
    char buf[512];
    geom_summary(buf, sizeof buf);
    return buf;
}

struct GeomTest : ::testing::Test {
    void TearDown() override
    {
        drive_cfg.l2 = 0;
        geom_force(-1);
        EXPECT_EQ(load(builtin_archive()), "");
    }
};

const char *PLAY = R"({"axes": [{"travel": [0, 200]}, {"travel": [0, 150]}, {"travel": [-80, 0]}],
    "accuracy": {"enabled": true, "axes": {"X": {"backlash_um": 10},
                                           "Z": {"backlash_um": 10, "gravity_loaded": true}}}})";

TEST_F(GeomTest, TheBuiltInArchiveLeavesTheTipOnTheAxes)
{
    ASSERT_EQ(load(builtin_archive()), "");
    EXPECT_FALSE(geom_on());
    double q[3] = {12.5, 40, -30}, tip[3];
    geom_tip(q, tip);
    for (int a = 0; a < 3; a++) EXPECT_EQ(tip[a], q[a]);
    EXPECT_EQ(geom_carriage(0, 12.5), 12.5);
    EXPECT_EQ(summary().substr(0, 71), "\"geom\": {\"on\": false, \"tip_err_um\": [0.000, 0.000, 0.000], \"play_um\": [");
}

TEST_F(GeomTest, BadTablesAndAMissingSection)
{
    std::string pairs = "[[0, 0]";
    for (int k = 1; k < 97; k++) pairs += ", [" + std::to_string(k) + ", 0]";
    pairs += "]";
    const std::string lead = "\"lead_um\": [[0, 0], [50, 1.5], [100, 2.5], [150, 3.0], [200, 4.0]]";
    EXPECT_EQ(load(archive_with(lead, "\"lead_um\": " + pairs)),
              "machine archive: accuracy: X lead_um: 2 .. 96 [position, value] pairs");
    EXPECT_EQ(load(archive_with(lead, "\"lead_um\": [[0, 0], [5, 1], [10.5, 2]]")),
              "machine archive: accuracy: X lead_um: positions must be evenly spaced and rising");
    EXPECT_EQ(load(archive_with("\"straight_um\": {\"Y\": [[0, 0], [100, 1.5], [200, 0.5]]",
                                "\"straight_um\": {\"Y\": [[0, 0], [0, 1]]")),
              "machine archive: accuracy: X straight_um Y: positions must be evenly spaced and rising");
    std::string gone = archive_with("\"accuracy\": {", "\"no_accuracy\": {");
    EXPECT_EQ(load(gone), "");   // without --geom on the model just stays off
    EXPECT_FALSE(geom_on());
    geom_force(1);
    EXPECT_EQ(load(gone), "--geom on: the machine archive has no \"accuracy\" section");
    EXPECT_EQ(load(builtin_archive()), "");
    EXPECT_TRUE(geom_on());   // forced on over "enabled": false
}

TEST_F(GeomTest, TablesInterpolateAndClampAtTheirEnds)
{
    ASSERT_EQ(geom_text(R"({"axes": [{"travel": [0, 200]}, {"travel": [0, 150]}, {"travel": [-80, 0]}],
        "accuracy": {"enabled": true, "thermal": {"frame": {"alpha_um_m_k": 0}},
                     "axes": {"X": {"lead_um": [[0, 0], [100, 10], [200, 30]]}}}})"),
              "");
    double zero[3] = {0, 0, 0};
    geom_reset(zero);
    EXPECT_NEAR(geom_carriage(0, 50), 50.005, 1e-12);
    EXPECT_NEAR(geom_carriage(0, 150), 150.020, 1e-12);
    EXPECT_NEAR(geom_carriage(0, 250), 250.030, 1e-12);   // past the last position: the last value
    EXPECT_NEAR(geom_carriage(0, -10), -10, 1e-12);
}

TEST_F(GeomTest, CarriagesFollowThroughThePlay)
{
    ASSERT_EQ(geom_text(PLAY), "");
    ASSERT_TRUE(geom_on());
    double q[3] = {0, 0, -10};
    geom_reset(q);
    EXPECT_NEAR(geom_carriage(2, -10), -10.005, 1e-12);
    q[0] = 50, q[2] = -40;   // a long move up in X, down in Z
    geom_commit(q);
    EXPECT_NEAR(geom_carriage(0, 50), 49.995, 1e-12);
    EXPECT_NE(summary().find("\"play_um\": [-5.000, 0.000, -5.000]"), std::string::npos) << summary();
    EXPECT_NEAR(geom_last_tip()[0], 49.995, 1e-12);
    q[0] = 49.996;   // back by 4 um: the carriage stays
    geom_commit(q);
    EXPECT_NEAR(geom_carriage(0, q[0]), 49.995, 1e-12);
    q[0] = 49.986;   // back by 14 um: it moves by 4
    geom_commit(q);
    EXPECT_NEAR(geom_carriage(0, q[0]), 49.991, 1e-12);
    q[0] = 10, q[2] = -5;   // a long move back; Z gravity loaded stays below either way
    geom_commit(q);
    EXPECT_NE(summary().find("\"play_um\": [5.000, 0.000, -5.000]"), std::string::npos) << summary();
    EXPECT_NEAR(geom_carriage(2, -5), -5.005, 1e-12);
    drive_cfg.l2 = 1;   // the drive model's nut holds the play
    double tip[3];
    geom_tip(q, tip);
    EXPECT_NEAR(tip[0], 10, 1e-12);
    EXPECT_NEAR(tip[2], -5, 1e-12);
}

TEST_F(GeomTest, TheTipCarriesTiltSquarenessAndGrowth)
{
    ASSERT_EQ(geom_text(R"({"axes": [{"travel": [0, 200], "home_dir": "-"}, {"travel": [0, 150]},
        {"travel": [-80, 0]}],
        "accuracy": {"enabled": true, "square_urad": {"xy": 100},
                     "abbe": {"tip_z0": 100, "X": {"z": 50}},
                     "thermal": {"spindle_growth_um": 7, "frame": {"alpha_um_m_k": 0}},
                     "axes": {"X": {"angle_urad": {"B": [[0, 1000], [200, 1000]]}}}}})"),
              "");
    plant_cfg.tool_extra_mm = 0;
    double q[3] = {0, 50, -10}, tip[3];
    geom_reset(q);
    geom_tip(q, tip);
    // B about Y with the arm z_t - X.z = 100 - 10 - 50 = 40 mm shifts X by 40 um; squareness
    // 100 urad over Y's 100 mm from its home end (150) shifts it by -10 um.
    EXPECT_NEAR(tip[0], 0.040 - 0.010, 1e-9);
    EXPECT_NEAR(tip[1], 50, 1e-9);
    EXPECT_NEAR(tip[2], -10 - 0.007, 1e-9);
    EXPECT_NEAR(geom_thermal_get(3), 7, 1e-12);
}

TEST_F(GeomTest, AnIdleMachineCoolsAndTheFrameSettles)
{
    ASSERT_EQ(geom_text(R"({"axes": [{"travel": [0, 200]}, {"travel": [0, 150]}, {"travel": [-80, 0]}],
        "accuracy": {"enabled": true, "thermal": {"screw_dt_k": [4, 2, 1], "spindle_growth_um": 10,
            "ambient_dt_k": 1, "dynamic": {"enabled": true},
            "frame": {"capacity_j_k": 90, "g_w_k": 9, "motors_w": 18}}}})"),
              "");
    ASSERT_TRUE(geom_thermal_dynamic());
    sim_init(100000);
    sim.powered = 0;   // no firmware: only the machine's events
    double q[3] = {0, 0, 0};
    geom_reset(q);
    geom_thermal_start();
    sim_run(300 * SIM_HZ - 1, nullptr);   // 3000 ticks of 0.1 s
    EXPECT_NEAR(geom_thermal_get(0), 4 * exp(-300.0 / 900), 1e-9);
    EXPECT_NEAR(geom_thermal_get(2), 1 * exp(-300.0 / 900), 1e-9);
    EXPECT_NEAR(geom_thermal_get(3), 10 * exp(-300.0 / 600), 1e-9);
    EXPECT_NEAR(geom_thermal_get(4), 18.0 / 9 + 1, 1e-9);   // 30 time constants on
    geom_thermal_cool(900);   // switched off: the frame falls back to the ambient
    EXPECT_NEAR(geom_thermal_get(0), 4 * exp(-1200.0 / 900), 1e-9);
    EXPECT_NEAR(geom_thermal_get(4), 1, 1e-9);
}

TEST_F(GeomTest, ThermalValuesSetByIndex)
{
    ASSERT_EQ(geom_text(PLAY), "");
    geom_set_thermal(5, 2);   // ambient; without the dynamic model the frame follows
    geom_set_thermal(3, 12);
    geom_set_thermal(9, 1);   // no such state: nothing
    EXPECT_EQ(geom_thermal_get(4), 2);
    EXPECT_EQ(geom_thermal_get(5), 2);
    EXPECT_EQ(geom_thermal_get(9), 0);
    EXPECT_NE(summary().find("\"spindle_growth_um\": 12.000, \"frame_dt_k\": 2.0000, \"ambient_dt_k\": 2.000}"),
              std::string::npos)
        << summary();
    EXPECT_EQ(geom_texp(-800), 0);
    EXPECT_NEAR(geom_texp(1), M_E, 1e-12);
}

} // namespace
