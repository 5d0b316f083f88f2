// System parameters: the named table from the modal state, the numbered parameters with their
// gaps, work positions, the probe result against its coordinate system, and the "[PARAM:" line.
#include <gtest/gtest.h>

#include <math.h>

#include <string>

#include "kn_expr.h"
#include "kn_ngc_read.h"
#include "kn_probe.h"
#include "kn_sysparam.h"
#include "test_board_probe.h"
#include "test_board_sys.h"

// Exercises the kernel's system parameters through a fixture built on the probe board. Parameters
// are read by number or by underscore name with kn_param_get, printed with kn_param_report, and
// the machine is placed by writing step counts directly. Each test sets kernel state (modal
// values, offsets, homing settings, probe trigger) and then reads parameters that are derived from
// that state when they are read, so the only order needed is to set before reading. Unknown names,
// gaps in the numbered ranges and writes to read-only names all return the same code, 39. The
// report tests check the exact "[PARAM:" text, including N/A for anything unreadable and scaling
// to inches.
struct SysParamTest : ProbeBoardTest {
    double param(uint32_t number, const char *name = "")
    {
        // Starting at NAN means a failed read also fails the value check, not just the return-code
        // check.
        double v = NAN;
        EXPECT_EQ(kn_param_get(k, number, name, &v), 0) << number << name;
        return v;
    }
    std::string report(const char *text)
    {
        // Channel 0 output is drained so each report is compared on its own.
        kn_param_report(k, 0, text);
        return b.drain(0);
    }
    void stand_at(double x, double y, double z)
    {
        // The results below match positions in millimetres at 1000 steps each, so stand_at(20, 10,
        // -5) writes 20000, 10000 and -5000.
        k->steps[0] = (int32_t)lround(x * 1000);
        k->steps[1] = (int32_t)lround(y * 1000);
        k->steps[2] = (int32_t)lround(z * 1000);
    }
};

TEST_F(SysParamTest, NamedParametersFollowTheModalState)
{
    struct {
        void (*set)(kn_modal *g);
        const char *name;
        double value;
    } cases[] = {
        {[](kn_modal *g) { g->coord_system = 6; }, "_coord_system", 591},
        {[](kn_modal *g) { g->coord_system = 1; }, "_coord_system", 550},
        {[](kn_modal *g) { g->coord_system = 8; }, "_coord_system", 593},
        {[](kn_modal *g) { g->motion = NGC_G5_1; }, "_motion_mode", 510},
        {[](kn_modal *g) { g->motion = NGC_G38_2; }, "_motion_mode", 382},
        {[](kn_modal *g) { g->motion = NGC_G80; }, "_motion_mode", 800},
        {[](kn_modal *g) { g->motion = NGC_G33_1; }, "_motion_mode", 3310},
        {[](kn_modal *g) { g->plane = 2; }, "_plane", 190},
        {[](kn_modal *g) { g->cutter_comp = 1; }, "_ccomp", 410},
        {[](kn_modal *g) { g->retract_r = 1; }, "_retract_old_z", 1},
        {[](kn_modal *g) { g->retract_r = 1; }, "_retract_r_plane", 0},
        {[](kn_modal *g) { g->retract_r = 0; }, "_retract_r_plane", 1},
        {[](kn_modal *g) { g->inch = 1; }, "_imperial", 1},
        {[](kn_modal *g) { g->inch = 1; }, "_metric", 0},
        {[](kn_modal *g) { g->feed_mode = 1; }, "_inverse_time", 1},
        {[](kn_modal *g) { g->feed_mode = 2; }, "_units_per_rev", 1},
        {[](kn_modal *g) { g->tlo_mode = 2; }, "_tool_offset", 1},
        {[](kn_modal *g) { g->diameter = 1; }, "_lathe_radius_mode", 0},
        {[](kn_modal *g) { g->spindle = 2; }, "_spindle_on", 1},
        {[](kn_modal *g) { g->spindle = 2; }, "_spindle_cw", 0},
        {[](kn_modal *g) { g->coolant = 2; }, "_mist", 1},
        {[](kn_modal *g) { g->coolant = 2; }, "_flood", 0},
        {[](kn_modal *g) { g->override_disable = 2; }, "_speed_override", 0},
        {[](kn_modal *g) { g->override_disable = 2; }, "_feed_override", 1},
        {[](kn_modal *g) { g->override_disable = 4; }, "_feed_hold", 0},
        {[](kn_modal *g) { g->feed = 1234; }, "_feed", 1234},
        {[](kn_modal *g) { g->current_tool = g->selected_tool = 3; }, "_selected_tool", -1},
        {[](kn_modal *g) { g->current_tool = 3, g->selected_tool = 5; }, "_selected_pocket", 5},
        {[](kn_modal *g) { g->current_tool = 3; }, "_current_tool", 3},
        {[](kn_modal *) {}, "_vminor", 260923},
        {[](kn_modal *) {}, "_tool_table_size", 32},
        {[](kn_modal *) {}, "_toolsetter_state", -1},
        {[](kn_modal *) {}, "_free_memory", -1},
    };
    // Each case starts from the same saved modal state so no setting carries into the next case;
    // for example, the tool cases would otherwise inherit current_tool 3.
    kn_modal saved = k->gc;
    for (const auto &c : cases) {
        k->gc = saved;
        c.set(&k->gc);
        EXPECT_EQ(param(0, c.name), c.value) << c.name;
    }
    // _vmajor is not an integer, so it is compared as a float rather than exactly.
    EXPECT_FLOAT_EQ((float)param(0, "_vmajor"), 1.1f);
}

TEST_F(SysParamTest, NamesAreFoldedAndMustBeInTheTable)
{
    float v;
    // Case is folded and a space inside the name still matches. A bare underscore, a name without
    // the underscore and an unlisted name are all rejected.
    EXPECT_TRUE(kn_param_system(k, 0, "_MOTION_mode", &v));
    EXPECT_TRUE(kn_param_system(k, 0, "_abs_ x", &v));
    EXPECT_FALSE(kn_param_system(k, 0, "_", &v));
    EXPECT_FALSE(kn_param_system(k, 0, "x", &v));
    EXPECT_FALSE(kn_param_system(k, 0, "_nosuch", &v));
    EXPECT_FALSE(kn_param_system(k, 100, "", &v));   // a user parameter
    // Table names are read-only: setting _x fails with the same 39 that gaps in the numbered
    // ranges return.
    EXPECT_TRUE(kn_param_read_only(k, 0, "_x"));
    EXPECT_EQ(kn_param_set(k, 0, "_x", 1), 39);
}

TEST_F(SysParamTest, HomedState)
{
    struct {
        uint16_t homing;
        uint8_t cycle0, cycle1, homed;
        double value;
    } cases[] = {
        {1, 4, 3, 7, 1}, {1, 4, 3, 3, 0}, {0, 4, 3, 7, 0},
        {2, 0, 0, 7, 1}, {0x20, 0, 0, 7, 1}, {2, 0, 0, 6, 0}, {1, 0, 0, 7, 0},
    };
    // With homing 1 the cases need the union of the cycle masks, 4|3 = 7, so homed 7 passes and 3
    // fails, and empty cycles read 0. With homing 2 or 0x20 and empty cycles, homed 7 passes and 6
    // fails. Homing 0 reads 0 here.
    for (const auto &c : cases) {
        k->set.homing = c.homing;
        k->set.homing_cycle[0] = c.cycle0;
        k->set.homing_cycle[1] = c.cycle1;
        // Cycle 2 is cleared so a value left by the fixture cannot add axes.
        k->set.homing_cycle[2] = 0;
        k->homed = c.homed;
        EXPECT_EQ(param(0, "_homed_state"), c.value) << c.homing << " " << (int)c.homed;
    }
    // _homed_axes gives the homed mask of the last case, 7.
    EXPECT_EQ(param(0, "_homed_axes"), 7);
}

TEST_F(SysParamTest, NumberedParametersAndTheirGaps)
{
    // Each value set here appears at one number below. Coordinate systems are blocks of 20
    // starting at 5221, so system 1's Y is 5242 and system 8's Z is 5383. 5230 holds system 0's
    // rotation, 5163 and 5181 the G28 Z and G30 X, 5212 the G92 Y and 5403 the Z tool offset.
    kn_modal *g = &k->gc;
    g->coord[0][0] = 1.5;
    g->rotation[0] = 30;
    g->coord[1][1] = -7;
    g->coord[8][2] = -42;
    g->g28[2] = -3;
    g->g30[0] = 12;
    g->g92[1] = 0.25;
    g->tlo[2] = 4;
    g->current_tool = 3;
    // Tool 3's radius of 1.5 reads back at 5410 as 3, twice the radius.
    k->tools.radius[3] = 1.5f;
    struct {
        uint32_t number;
        double value;
    } cases[] = {
        {5001, 0},    {5060, 0},   {5070, 0},  {5163, -3}, {5181, 12}, {5191, 1}, {5194, 0},
        {5210, 1},    {5212, 0.25}, {5220, 1}, {5221, 1.5}, {5230, 30}, {5242, -7}, {5383, -42},
        {5389, 0},    {5399, -2},  {5400, 3},  {5403, 4},   {5410, 3},  {5428, 0}, {5600, 0},
        {5601, 0},
    };
    for (const auto &c : cases) EXPECT_DOUBLE_EQ(param(c.number), c.value) << c.number;
    // Numbers between the ranges and past the end all return 39.
    for (uint32_t gap : {5071u, 5160u, 5170u, 5171u, 5180u, 5190u, 5200u, 5209u, 5231u, 5240u,
                         5391u, 5398u, 5411u, 5419u, 5429u, 5598u, 5602u, 9999u}) {
        double v;
        EXPECT_EQ(kn_param_get(k, gap, "", &v), 39) << gap;
    }
    // Tool 40 lies past the 32-entry tool table, so 5410 reads 0 rather than failing.
    g->current_tool = 40;
    EXPECT_EQ(param(5410), 0);
    // 5220 reports the active system as its index plus one, so index 8 reads 9.
    g->coord_system = 8;
    EXPECT_EQ(param(5220), 9);
}

TEST_F(SysParamTest, WorkPositions)
{
    kn_modal *g = &k->gc;
    // Work X at 5420 is machine 20 minus the offset 5 minus G92 1, giving 14. Work Z at 5422 is -5
    // - (-10) minus tool offset 2, giving 3, and _z agrees.
    stand_at(20, 10, -5);
    g->coord[1][0] = 5;
    g->coord[1][2] = -10;
    g->g92[0] = 1;
    g->tlo[2] = 2;
    g->coord_system = 1;
    EXPECT_DOUBLE_EQ(param(5420), 14);
    EXPECT_DOUBLE_EQ(param(5422), 3);
    EXPECT_DOUBLE_EQ(param(0, "_z"), 3);
    EXPECT_DOUBLE_EQ(param(0, "_abs_x"), 20);
    EXPECT_EQ(param(0, "_a"), 0);   // three axes

    // After these kn_hm_cmd calls, 5601 reads 0.5 and 5600 reads 1. The 0.5 is taken off work Z,
    // so 3 - 0.5 = 2.5.
    ASSERT_EQ(kn_hm_cmd(k, 0, "", "2,2,0,0,100,100"), 0u);
    ASSERT_EQ(kn_hm_cmd(k, 0, ":0", "0.5,0.5"), 0u);
    ASSERT_EQ(kn_hm_cmd(k, 0, ":1", "0.5,0.5"), 0u);
    ASSERT_EQ(kn_hm_cmd(k, 0, "", "1"), 0u);
    EXPECT_FLOAT_EQ((float)param(5601), 0.5f);
    EXPECT_FLOAT_EQ((float)param(5422), 2.5f);
    EXPECT_EQ(param(5600), 1);

    g->rotation[1] = 90;            // work X, Y through the rotated system
    // With 90 degrees in system 1, work X comes out as 10 - 1 = 9 and work Y as -(20 - 5) = -15.
    EXPECT_NEAR(param(5420), 10 - 1, 1e-5);
    EXPECT_NEAR(param(5421), -(20 - 5), 1e-5);

    // Live positions are divided by 25.4 when reporting in inches.
    k->set.report_inches = 1;
    EXPECT_NEAR(param(0, "_abs_x"), 20 / 25.4, 1e-6);
    EXPECT_NEAR(param(5601), 0.5 / 25.4, 1e-6);
    EXPECT_DOUBLE_EQ(param(5163), 0);   // stored positions stay in mm
}

TEST_F(SysParamTest, ProbeResultAgainstItsCoordinateSystem)
{
    // The board's probe plane at machine Z -12 stops the G38.2 move. G55 has a Z offset of -10, so
    // 5063 = -12 - (-10) = -2, and 5070 reads 1.
    b.plane = true;
    b.plane_z = -12;
    b.line("G10 L2 P2 Z-10");
    b.line("G55");
    b.line("G38.2 Z-20 F300");
    ASSERT_TRUE(b.settle());
    EXPECT_DOUBLE_EQ(param(5063), -2);
    EXPECT_EQ(param(5070), 1);
    b.line("G54");
    b.run_ms(2);
    EXPECT_DOUBLE_EQ(param(5063), -2);   // still against G55, where it ran

    // Trigger steps of 20000 and 10000 are machine 20 and 10. Through G55 rotated 90 degrees with
    // an X offset of 10, 5061 reads 10 and 5062 reads -(20 - 10) = -10.
    k->gc.coord[1][0] = 10;
    k->gc.rotation[1] = 90;
    k->probe.trigger[0] = 20000;
    k->probe.trigger[1] = 10000;
    EXPECT_NEAR(param(5061), 10, 1e-5);
    EXPECT_NEAR(param(5062), -10, 1e-5);
    EXPECT_EQ(param(5064), 0);
}

TEST_F(SysParamTest, ParamLine)
{
    stand_at(12.5, 0, 0);
    // User parameter 100 and the new name _mine are writable, unlike table names. Unset parameter
    // 101 reports 0, not N/A.
    ASSERT_EQ(kn_param_set(k, 100, "", 2.25), 0);
    ASSERT_EQ(kn_param_set(k, 0, "_mine", -3), 0);
    // Number 0, negatives and fractions report N/A, while 5220.0 is accepted and echoed as 5220.
    // Names are echoed in the case they were asked in.
    struct {
        const char *text, *line;
    } cases[] = {
        {"5220", "[PARAM:5220=1]\r\n"},         {"0", "[PARAM:0=N/A]\r\n"},
        {"_nosuch", "[PARAM:_nosuch=N/A]\r\n"}, {"_x", "[PARAM:_x=12.5]\r\n"},
        {"5231", "[PARAM:5231=N/A]\r\n"},       {"100", "[PARAM:100=2.25]\r\n"},
        {"101", "[PARAM:101=0]\r\n"},           {"_Vmajor", "[PARAM:_Vmajor=1.1]\r\n"},
        {"_MINE", "[PARAM:_MINE=-3]\r\n"},      {"5.5", "[PARAM:5.5=N/A]\r\n"},
        {"5220.0", "[PARAM:5220=1]\r\n"},       {"-1", "[PARAM:-1=N/A]\r\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(report(c.text), c.line) << c.text;
    // In inches, 12.5 / 25.4 ≈ 0.49213 is printed with four decimals.
    k->set.report_inches = 1;
    EXPECT_EQ(report("_x"), "[PARAM:_x=0.4921]\r\n");
}

TEST_F(SysParamTest, DollarHashAsksOneParameter)
{
    // ask sends a $# line and returns the whole reply: the PARAM line followed by ok.
    EXPECT_EQ(ask(b, 0, "$#=5220"), "[PARAM:5220=1]\r\nok\r\n");
    EXPECT_EQ(ask(b, 0, "$#=0"), "[PARAM:0=N/A]\r\nok\r\n");
    EXPECT_EQ(ask(b, 0, "$#=_nosuch"), "[PARAM:_nosuch=N/A]\r\nok\r\n");
    b.line("G59.1");
    b.run_ms(2);
    // Output from the G59.1 line is discarded so the next reply stands alone.
    b.take();
    EXPECT_EQ(ask(b, 0, "$#=_coord_system"), "[PARAM:_coord_system=591]\r\nok\r\n");
}
