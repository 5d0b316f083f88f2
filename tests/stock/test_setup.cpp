// The set-up in force: commands and restores, refusals, slipping in the fixture, the block
// set-up, the clearance notice and the published forms.
#include <cstdio>
#include <cstring>
#include <string>

#include "setup_util.h"
#include "stock/stock_cut.h"

namespace {

using SetupCommand = SetupTest;

// A spindle hook that reports 12000 rpm clockwise, so the set-up sees a turning spindle.
bool spindle_at_12000(double *speed, bool *ccw)
{
    *speed = 12000, *ccw = false;
    return true;
}
// One stub for any boolean hook that should answer yes.
bool yes(void) { return true; }

std::string state(void)
{
    // setup_state_json writes a member fragment, not a whole document; its return value n is used
    // as the length.
    static char buf[8192];
    int n = setup_state_json(buf, sizeof buf);
    return std::string(buf, (size_t)n);
}

// The state member as a JSON document of its own.
json_node *state_tree(void)
{
    std::string doc = "{" + state() + "}";
    char err[200];
    json_node *root = json_parse(doc.c_str(), err, sizeof err);
    EXPECT_NE(root, nullptr) << err << "\n" << doc;
    return root;
}

std::string summary(void)
{
    char *text = nullptr;
    size_t len = 0;
    // open_memstream (POSIX) collects what setup_summary prints. text and len are only complete
    // after fclose, and the buffer is malloc'd, so it is freed once copied.
    FILE *f = open_memstream(&text, &len);
    setup_summary(f);
    fclose(f);
    std::string out(text, len);
    free(text);
    return out;
}

stock_cut_t cut_force(double fx, double fy)
{
    stock_cut_t c = {};
    // The peak is the force's magnitude, so (0, 50000) gives a peak of 50000 N.
    c.fx = fx, c.fy = fy, c.peak_n = hypot(fx, fy);
    return c;
}

TEST_F(SetupCommand, NoSetUpAndARefusedRemove)
{
    json_node *root = state_tree();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(json_num(json_path(root, "setup.on"), -1), 0);
    EXPECT_EQ(json_path(root, "setup.spec")->kind, JSON_NULL);
    // With no set-up the state still reports a zero mass and a zero top.
    EXPECT_NE(state().find("\"mass_g\":0.0,"), std::string::npos) << state();
    EXPECT_NE(state().find("\"z\":{\"top_mm\":0.000,"), std::string::npos) << state();
    json_free(root);

    int32_t before = setup_version();
    char why[300];
    EXPECT_FALSE(setup_command(R"({"op":"remove"})", why, sizeof why));
    EXPECT_STREQ(why, "There is no workpiece on the table");
    EXPECT_STREQ(setup_message(), "Setup refused: There is no workpiece on the table");
    EXPECT_STREQ(setup_refusal_reason_en(), "There is no workpiece on the table");
    // A refused command still bumps the version by one and counts in the summary's "refused".
    EXPECT_EQ(setup_version(), before + 1);
    EXPECT_NE(summary().find("\"refused\": 1, "), std::string::npos) << summary();
    EXPECT_FALSE(setup_command(R"({"op":"spin"})", why, sizeof why));
    EXPECT_STREQ(why, "The setup command must be place, move, flip or remove");
}

TEST_F(SetupCommand, PlaceMoveFlipRemove)
{
    char why[300];
    ASSERT_TRUE(setup_command(R"({"fixture":"vise","size":[120,40,20]})", why, sizeof why)) << why;
    // The default 6061-T6 blank of 120 × 40 × 20 mm is 96 cm³, and at 2.7 g/cm³ that is 259.2 g,
    // shown as 259 g.
    EXPECT_STREQ(setup_message(), "New blank placed: Aluminum alloy 6061-T6, 259 g");
    ASSERT_NE(setup_current(), nullptr);
    EXPECT_TRUE(stock_active());
    // The zone items are the blank plus each part of the vise.
    EXPECT_EQ(plant_cfg.n_zone_items, 1 + setup_current_geom()->n_parts);

    // A refusal keeps the set-up in force.
    EXPECT_FALSE(setup_command(R"({"op":"move","fixture":"vise","size":[120,40,25]})", why, sizeof why));
    EXPECT_EQ(std::string(why).rfind("Move changes only the position and the fixture", 0), 0u) << why;
    EXPECT_EQ(setup_current()->fixture, SETUP_VISE);

    // Moving to fixture "none" with the same size is accepted, and the zone items fall to the
    // blank alone.
    ASSERT_TRUE(setup_command(R"({"op":"move","fixture":"none","size":[120,40,20],"at":[110,80]})", why, sizeof why))
        << why;
    EXPECT_STREQ(setup_message(), "Workpiece moved to X 110.0 Y 80.0 and turned 0.0°, set up again; what was machined "
                                  "stays");
    EXPECT_EQ(plant_cfg.n_zone_items, 1);
    ASSERT_TRUE(setup_command(R"({"op":"flip"})", why, sizeof why)) << why;
    ASSERT_TRUE(setup_command(R"({"op":"remove"})", why, sizeof why)) << why;
    EXPECT_EQ(setup_current(), nullptr);
    EXPECT_FALSE(stock_active());
}

TEST_F(SetupCommand, TurningSpindleRefusesCommandsNotRestores)
{
    setup_hook.firmware = yes;
    stock_hook.spindle = spindle_at_12000;
    char why[300];
    EXPECT_FALSE(setup_command("{}", why, sizeof why));
    EXPECT_STREQ(why, "The spindle is turning: stop it (M5) before setting up");
    EXPECT_EQ(setup_current(), nullptr);
    // A restore goes through while the spindle turns, where the command was refused.
    EXPECT_TRUE(setup_restore("{}", why, sizeof why)) << why;
    EXPECT_NE(setup_current(), nullptr);

    stock_hook.spindle = nullptr;
    setup_hook.motion = yes;
    EXPECT_FALSE(setup_allowed(why, sizeof why));
    setup_hook.stopped = yes;   // in Alarm the set-up may change with motion pending
    EXPECT_TRUE(setup_allowed(why, sizeof why)) << why;
    setup_hook.job_running = yes;
    EXPECT_FALSE(setup_allowed_ui(false, why, sizeof why));
    EXPECT_STREQ(why, "A program is running: stop the job before setting up");
}

TEST_F(SetupCommand, ViseSlipsAlongItsJawsOnly)
{
    char why[300];
    ASSERT_TRUE(setup_command(R"({"fixture":"vise","size":[120,40,20]})", why, sizeof why)) << why;
    // The vise holds 5180 N. The 50000 N force across the jaws leaves x0 where it was.
    EXPECT_NEAR(setup_hold(), 5180, 1e-9);
    double x0 = stock.x0;
    stock_cut_t across = cut_force(0, 50000);
    setup_on_cut(&across);
    EXPECT_EQ(stock.x0, x0);
    stock_cut_t along = cut_force(6000, 0);
    setup_on_cut(&along);
    double smallest;
    setup_margin(&smallest, nullptr);
    // The smallest margin is hold over force, 5180/6000 ≈ 0.863, and the slip moves x0 by 0.5 mm.
    EXPECT_NEAR(smallest, 5180.0 / 6000, 1e-12);
    EXPECT_NEAR(stock.x0 - x0, 0.5, 1e-12);
    EXPECT_STREQ(setup_message(), "The workpiece slipped in its fixture (cutting force 6000 N above the 5180 N it "
                                  "holds): 1 slip so far, 0.5 mm off");
    double total[2];
    uint32_t count;
    setup_slip(total, &count);
    EXPECT_NEAR(total[0], 0.5, 1e-12);
    EXPECT_GE(count, 1u);
}

TEST_F(SetupCommand, TapeComesLooseAfterTheFirstSlip)
{
    char why[300];
    ASSERT_TRUE(setup_command(R"({"fixture":"tape","size":[20,20,10]})", why, sizeof why)) << why;
    double weight = setup_current_geom()->mass / 1000 * 9.81;
    // Tape holds 400 × 0.48 × 0.5 = 96 N at first.
    EXPECT_NEAR(setup_hold(), 400 * 0.48 * 0.5, 1e-9);
    stock_cut_t hard = cut_force(0, 200);
    setup_on_cut(&hard);
    // After the 200 N slip, the hold falls to 0.3 × weight. A 4 cm³ aluminium blank weighs about
    // 10.8 g, or 0.106 N, so the hold is about 0.032 N and even 1 N slips it again.
    EXPECT_NEAR(setup_hold(), 0.3 * weight, 1e-12);
    double y0 = stock.y0;
    stock_cut_t light = cut_force(0, 1);
    setup_on_cut(&light);
    EXPECT_NEAR(stock.y0 - y0, 0.5, 1e-12);
}

TEST_F(SetupCommand, BlockSetUpFromNumbers)
{
    char why[300];
    // The numbers are x0 x1 y0 y1 z_top z_bot: size 100 × 50 × (-60 - -80) = 20, centred at (50,
    // 25), on a fixed base.
    ASSERT_TRUE(setup_stock_spec("0 100 0 50 -60 -80", why, sizeof why)) << why;
    const setup_spec_t *s = setup_current();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->size[0], 100); EXPECT_EQ(s->size[1], 50); EXPECT_EQ(s->size[2], 20);
    EXPECT_EQ(s->at[0], 50); EXPECT_EQ(s->at[1], 25);
    EXPECT_EQ(s->fixture, SETUP_FIXED);
    EXPECT_EQ(setup_current_geom()->bottom, -80);
    // Commas also separate, and an optional seventh number sets the stock resolution.
    ASSERT_TRUE(setup_stock_spec("0,100,0,50,-60,-80,0.5", why, sizeof why)) << why;
    EXPECT_EQ(stock_resolution(), 0.5);
    EXPECT_FALSE(setup_stock_spec("0 100 0 50", why, sizeof why));
    EXPECT_STREQ(why, "stock: expected 'x0 x1 y0 y1 z_top z_bot [res]' (machine mm), got '0 100 0 50'");
    // An empty spec is accepted and clears the stock.
    ASSERT_TRUE(setup_stock_spec("", why, sizeof why)) << why;
    EXPECT_FALSE(stock_active());
}

TEST_F(SetupCommand, LongerToolRaisesTheClearanceNoticeOnce)
{
    plant_cfg.spindle_parts[0] = spindle_part{"tool", 3, 0, 40};
    plant_cfg.n_spindle_parts = plant_cfg.n_spindle_base = 1;
    char why[300];
    ASSERT_TRUE(setup_command(R"({"fixture":"vise","size":[120,40,20]})", why, sizeof why)) << why;
    state();   // the record follows the set-up
    plant_cfg.tool_extra_mm = 5;   // top 77.7 + 0.5 against a tip at 75
    // Tip height plus extra stick-out stays 80 here (75 + 5, later 72 + 8). The top 77.7 plus 0.5
    // against the tip at 75 leaves 3.2 mm short; with 8 it is 6.2.
    state();
    EXPECT_STREQ(setup_message(), "The tool in the spindle cannot get over the set-up: with Z at its top its tip is "
                                  "75.0 mm over the table, the set-up's top 77.7 mm - 3.2 mm short. A shorter "
                                  "stick-out, or a lower set-up (the low-profile vise or clamps instead of the "
                                  "precision vise)");
    setup_notice("later");
    plant_cfg.tool_extra_mm = 8;
    std::string s = state();
    // The notice is raised once: after setup_notice the deeper shortfall updates short_mm but
    // leaves the message alone.
    EXPECT_STREQ(setup_message(), "later");
    EXPECT_NE(s.find("\"short_mm\":6.200"), std::string::npos) << s;
}

TEST_F(SetupCommand, PublishedFormsParse)
{
    char why[300];
    // The material alias is kept as given, under material_as, beside the resolved material.
    ASSERT_TRUE(setup_command(R"({"sides":"a","at":[110,75],"material":"AA6061"})", why, sizeof why)) << why;
    json_node *root = state_tree();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(json_str(json_path(root, "setup.spec.material_as"), ""), "AA6061");
    EXPECT_EQ(json_num(json_path(root, "setup.on"), 0), 1);
    json_free(root);
    static char buf[16384];
    int n = setup_fixture_json(buf, sizeof buf);
    char err[200];
    root = json_parse(buf, err, sizeof err);
    ASSERT_NE(root, nullptr) << err << "\n" << buf;
    EXPECT_EQ(json_get(root, "prims")->count, 16u);
    json_free(root);
    // A small buffer takes whole parts only.
    n = setup_fixture_json(buf, 700);
    EXPECT_LT(n, 700);
    root = json_parse(buf, err, sizeof err);
    EXPECT_NE(root, nullptr) << err << "\n" << buf;
    json_free(root);
    std::string line = summary();
    // The summary line ends past its last comma, so the text up to that comma is wrapped in braces
    // to parse.
    std::string doc = "{" + line.substr(0, line.rfind(',')) + "}";
    root = json_parse(doc.c_str(), err, sizeof err);
    EXPECT_NE(root, nullptr) << err << "\n" << doc;
    json_free(root);
}

TEST_F(SetupCommand, CheckingChangesNothing)
{
    char why[300];
    int32_t before = setup_version();
    EXPECT_TRUE(setup_check_en("{}", why, sizeof why)) << why;
    EXPECT_FALSE(setup_check_en(R"({"op":"flip"})", why, sizeof why));
    EXPECT_STREQ(why, "There is no workpiece on the table");
    EXPECT_FALSE(setup_check_en(R"({"fixture":"vise","size":[120,90,20]})", why, sizeof why));
    // Checking reports the same refusals as commanding, but leaves the set-up and the version as
    // they were.
    EXPECT_STREQ(why, "The workpiece is 90.0 mm wide across the jaws; the vise opens 3.25–77 mm");
    EXPECT_EQ(setup_current(), nullptr);
    EXPECT_EQ(setup_version(), before);
    EXPECT_TRUE(setup_tool_check_en("ball 3 n2", why, sizeof why)) << why;
    // A tool check accepts "ball 3 n2" and refuses "mill 6".
    EXPECT_FALSE(setup_tool_check_en("mill 6", why, sizeof why));
}

TEST_F(SetupCommand, RelangKeepsTheWarning)
{
    char why[300];
    // A 90 mm tall blank on a 50 × 50 base with no fixture is accepted with a warning, and
    // setup_relang must leave that text unchanged.
    ASSERT_TRUE(setup_command(R"({"fixture":"none","size":[50,50,90]})", why, sizeof why)) << why;
    std::string warn = setup_current_geom()->warning;
    ASSERT_NE(warn, "");
    setup_relang();
    EXPECT_EQ(setup_current_geom()->warning, warn);
}

}   // namespace
