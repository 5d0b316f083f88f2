// The tool specification: its grammar and inch sizes, the texts it normalises to, mounting and
// the runout envelope.
#include <cmath>
#include <string>

#include "machine/machine.h"
#include "machine/plant.h"
#include "machine/zone.h"
#include "stock_util.h"

namespace {

// Parses text that is expected to be accepted. On a refusal, the failure reports the text and the
// message, and the tool returned is whatever the parser left in the zeroed struct.
stock_tool_t parsed(const char *text)
{
    stock_tool_t t = {};
    char msg[400] = "";
    EXPECT_EQ(stock_parse_tool(text, &t, msg, sizeof msg), 1) << text << ": " << msg;
    return t;
}

double envelope(const char *spec)
{
    stock_tool_t t = parsed(spec);
    return stock_runout_envelope(&t);
}

double tir_mm(const char *spec)
{
    stock_tool_t t = parsed(spec);
    return stock_tool_tir_mm(&t);
}

TEST(StockTool, SpecsReadAsTheirTools)
{
    // Each case holds the input, the label (with markers such as r and °), the spec (plain numbers
    // in a fixed order), and the kind, diameter and flute count the parse must yield. Inch sizes
    // become millimetres, for example 1/4in = 6.35 and 1 1/2in = 38.1. "n0" and a missing count
    // both read as two flutes, except for reamers, which default to six.
    struct {
        const char *text, *label, *spec;
        uint32_t kind;
        double d;
        int flutes;
    } cases[] = {
        {"flat 6", "flat 6 n2", "flat 6 n2", TOOL_FLAT, 6, 2},
        {"ball 1/4in", "ball 6.35 n2", "ball 6.35 n2", TOOL_BALL, 6.35, 2},
        {"flat 1 1/2in", "flat 38.1 n2", "flat 38.1 n2", TOOL_FLAT, 38.1, 2},
        {"flat 1-1/2in n3", "flat 38.1 n3", "flat 38.1 n3", TOOL_FLAT, 38.1, 3},
        {"flat 0.25\" n0", "flat 6.35 n2", "flat 6.35 n2", TOOL_FLAT, 6.35, 2},
        {"bull 6 5", "bull 6 r0.75 n2", "bull 6 0.75 n2", TOOL_BULL, 6, 2},
        {"bull 6 1 n4", "bull 6 r1 n4", "bull 6 1 n4", TOOL_BULL, 6, 4},
        {"v 6", "v 6 90° n2", "v 6 90 n2", TOOL_V, 6, 2},
        {"drill 6", "drill 6 118° n2", "drill 6 118 n2", TOOL_DRILL, 6, 2},
        {"reamer 6 H7", "reamer 6 H7 n6", "reamer 6 H7 n6", TOOL_DRILL, 6, 6},
        {"reamer 8 n4", "reamer 8 n4", "reamer 8 n4", TOOL_DRILL, 8, 4},
        {"tslot 20", "tslot 20 x5 d9 n2", "tslot 20 5 d9 n2", TOOL_TSLOT, 20, 2},
        {"dovetail 20 45", "dovetail 20 45° x6 d8 n2", "dovetail 20 45 6 d8 n2", TOOL_DOVETAIL, 20, 2},
        {"lollipop 6 d3", "lollipop 6 d3 n2", "lollipop 6 d3 n2", TOOL_LOLLIPOP, 6, 2},
        {"thread 6 60", "thread 6 60° d3.6 n2", "thread 6 60 d3.6 n2", TOOL_THREAD, 6, 2},
        {"flat 6 s8", "flat 6 n2 s8 l18", "flat 6 n2 s8 l18", TOOL_FLAT, 6, 2},
        {"flat 6 s8 l20 L30 tir5", "flat 6 n2 s8 l20 L30 tir5", "flat 6 n2 s8 l20 L30 tir5", TOOL_FLAT, 6, 2},
        {"flat 6 s5/16in", "flat 6 n2 s7.9375 l18", "flat 6 n2 s7.9375 l18", TOOL_FLAT, 6, 2},
        {"probe 2 typical ideal", "probe 2 typical", "probe 2 typical", TOOL_PROBE, 2, 2},
        {"flat  6   n3", "flat 6 n3", "flat 6 n3", TOOL_FLAT, 6, 3},
    };
    for (auto &c : cases) {
        stock_tool_t t = parsed(c.text);
        EXPECT_STREQ(t.label, c.label) << c.text;
        EXPECT_STREQ(t.spec, c.spec) << c.text;
        EXPECT_EQ(t.kind, c.kind) << c.text;
        EXPECT_DOUBLE_EQ(t.diameter, c.d) << c.text;
        EXPECT_DOUBLE_EQ(t.radius, c.d / 2) << c.text;
        EXPECT_EQ(t.flutes, c.flutes) << c.text;
        // Parsing the spec again must give the identical spec, so the spec text is a fixed point
        // of the parser.
        stock_tool_t again = parsed(t.spec);   // the spec reads back as the same tool
        EXPECT_STREQ(again.spec, t.spec) << c.text;
    }
}

TEST(StockTool, SizesOfEachKind)
{
    // Values the spec leaves out are filled in. "bull 6 5" has corner 0.75, a v cutter has 90°, a
    // drill 118°, a reamer 90° with fit H7, and a T-slot "tslot 20" has head 5 and neck 9. An s8
    // shank gets reach 18.
    EXPECT_DOUBLE_EQ(parsed("bull 6 5").corner, 0.75);
    EXPECT_DOUBLE_EQ(parsed("v 6").angle, 90);
    EXPECT_DOUBLE_EQ(parsed("drill 6").angle, 118);
    stock_tool_t r = parsed("reamer 6 H7");
    EXPECT_EQ(r.reamer, 1);
    EXPECT_DOUBLE_EQ(r.angle, 90);
    EXPECT_STREQ(r.fit, "H7");
    stock_tool_t ts = parsed("tslot 20");
    EXPECT_DOUBLE_EQ(ts.head_t, 5);
    EXPECT_DOUBLE_EQ(ts.neck, 9);
    EXPECT_DOUBLE_EQ(parsed("flat 6 s8").reach, 18);
    // The thread cutter's head thickness is (6 - 3.6) x tan 30°, about 1.386 mm, using the default
    // neck d3.6 shown in the spec table.
    EXPECT_DOUBLE_EQ(parsed("thread 6 60").head_t, (6 - 3.6) * tan(M_PI / 6));
    // NaN and 0 are distinct: NaN leaves runout to the machine archive's TIR, while tir0 asks for
    // none.
    EXPECT_TRUE(std::isnan(parsed("flat 6").tir_um));   // the machine's runout
    EXPECT_EQ(parsed("flat 6 tir0").tir_um, 0);          // none at all
}

TEST(StockTool, RefusalsNameTheRuleAndTheText)
{
    // Each refusal returns 0. The message names the offending token or rule and ends with "got
    // '<text>'", except for an unknown kind, whose message gives only the kind.
    struct {
        const char *text, *msg;
    } cases[] = {
        {"flat 1/4", "tool: '1/4' - a length in inches is written with its unit next to it: 1/4in, 1-1/2in, 0.25in or "
                     "3/16\" (a fraction is never millimetres), got 'flat 1/4'"},
        {"flat 0.25 in", "tool: 'in' - a length in inches is written with its unit next to it: 1/4in, 1-1/2in, 0.25in "
                         "or 3/16\" (a fraction is never millimetres), got 'flat 0.25 in'"},
        {"flat 1/0in", "tool: '1/0in' does not read as inches - e.g. 1/4in, 1-1/2in, 0.25in or 3/16\" (no space before "
                       "in), got 'flat 1/0in'"},
        {"tslot 10 12", "tool: a T-slot disc thicker than wide, got 'tslot 10 12'"},
        {"dovetail 20 45 9", "tool: the dovetail's flank reaches the neck below 6.00 mm, got 'dovetail 20 45 9'"},
        {"flat 6 s6", "tool: a shank sD must be thicker than the cutter (up to 20 mm), got 'flat 6 s6'"},
        {"flat 6 s8 l30 L25",
         "tool: the shank starts at lR, below the stick-out L (outside the collet), got 'flat 6 s8 l30 L25'"},
        {"flat 6 tir150", "tool: its runout tirN must be 0 .. 100 um (TIR), got 'flat 6 tir150'"},
        {"flat 6 L90", "tool: stick-out L must be 0 .. 80 mm, got 'flat 6 L90'"},
        {"flat 6 s8 l0", "tool: the reach below the shank lR must be 0 .. 80 mm, got 'flat 6 s8 l0'"},
        {"probe 2 s3", "tool: a touch probe has no shank sD (its body is the machine archive's), got 'probe 2 s3'"},
        {"tslot 20 5 d25", "tool: the neck (dN) must be thinner than the head, got 'tslot 20 5 d25'"},
        {"lollipop 6 dx", "tool: the neck (dN) must be thinner than the head, got 'lollipop 6 dx'"},
        {"tslot 20 5 s12", "tool: an undercut cutter's shank sD must be thicker than its neck dN, and lR - where it "
                           "starts, the neck's top - above its head (5 mm), got 'tslot 20 5 s12'"},
        {"mill 6", "tool: unknown kind 'mill'"},
        {"flat", "tool: expected 'flat|ball|bull|v|drill D [Rc|angle] [nN]', 'reamer D [H7] [nN]' or 'tslot D T "
                 "[dNECK]', 'dovetail D angle [T] [dNECK]', 'lollipop D [dNECK]', 'thread D angle [dNECK]', got 'flat'"},
        {"flat -2", "tool: expected 'flat|ball|bull|v|drill D [Rc|angle] [nN]', 'reamer D [H7] [nN]' or 'tslot D T "
                    "[dNECK]', 'dovetail D angle [T] [dNECK]', 'lollipop D [dNECK]', 'thread D angle [dNECK]', got "
                    "'flat -2'"},
    };
    for (auto &c : cases) {
        stock_tool_t t = {};
        char msg[400] = "";
        EXPECT_EQ(stock_parse_tool(c.text, &t, msg, sizeof msg), 0) << c.text;
        EXPECT_STREQ(msg, c.msg);
    }
    // The same undercut spec is accepted once l6 puts the shank's start above the 5 mm head.
    EXPECT_TRUE(parsed("tslot 20 5 s12 l6").shank == 12);
}

// ---- mounting -----------------------------------------------------------------------------------

class StockMount : public ::testing::Test {
protected:
    // The plant has a 3 mm tool part from 0 to 40 mm and a 12 mm nut from 40 to 60, two of them
    // base parts. There is probe body geometry and one stylus entry, from which the probe test
    // reads stylus_d 3 and body_from 25.
    void SetUp() override
    {
        plant_cfg = plant_cfg_t{};
        plant_cfg.spindle_parts[0] = spindle_part{"tool", 3, 0, 40};
        plant_cfg.spindle_parts[1] = spindle_part{"nut", 12, 40, 60};
        plant_cfg.n_spindle_parts = plant_cfg.n_spindle_base = 2;
        plant_cfg.stylus_d_mm = 1.5, plant_cfg.body_d_mm = 20, plant_cfg.body_from_mm = 30;
        plant_cfg.styli[0] = stylus_cfg{4, 3, 25};
        plant_cfg.n_styli = 1;
    }
    // Remounting a plain tool and clearing the plant keep one test's mount out of the next.
    void TearDown() override
    {
        char msg[200];
        stock_set_tool("flat 6 n2", msg, sizeof msg);
        plant_cfg = plant_cfg_t{};
    }
};

TEST_F(StockMount, RefusedSpecLeavesTheMountedToolAndThePlant)
{
    char msg[400];
    ASSERT_EQ(stock_set_tool("ball 3 L50", msg, sizeof msg), 1) << msg;
    plant_cfg_t before = plant_cfg;
    // memcmp checks the whole plant struct byte for byte: every refused spec must leave both the
    // plant and the mounted spec ("ball 3 L50" normalised to "ball 3 n2 L50") unchanged.
    for (const char *bad : {"flat 6 s6", "mill 6", "flat 1/4", "flat 6 tir150"}) {
        EXPECT_EQ(stock_set_tool(bad, msg, sizeof msg), 0) << bad;
        EXPECT_STREQ(stock_tool_spec(), "ball 3 n2 L50");
        EXPECT_EQ(memcmp(&plant_cfg, &before, sizeof before), 0) << bad;
    }
}

TEST_F(StockMount, ToolGivesTheSpindleItsRadiusLengthAndParts)
{
    char msg[400];
    // The tool part takes the cutter's radius: 6 / 2 = 3. The 50 mm stick-out minus the tool
    // part's 40 mm top gives tool_extra_mm 10. The s8 shank adds a third part of radius 4, running
    // from l20 up to 40.
    ASSERT_EQ(stock_set_tool("flat 6 s8 l20 L50", msg, sizeof msg), 1) << msg;
    EXPECT_EQ(plant_cfg.spindle_parts[0].r, 3);
    EXPECT_EQ(plant_cfg.tool_extra_mm, 10);   // 50 mm stick-out below a tool part reaching 40
    ASSERT_EQ(plant_cfg.n_spindle_parts, 3);
    const spindle_part &shank = plant_cfg.spindle_parts[2];
    EXPECT_STREQ(shank.name, "tool_shank");
    EXPECT_EQ(shank.r, 4);
    EXPECT_EQ(shank.h0, 20);
    EXPECT_EQ(shank.h1, 40);   // the tool part's top
    // The new tool has no shank, so the stack drops back to the two base parts and the radius
    // becomes 4 / 2 = 2.
    ASSERT_EQ(stock_set_tool("ball 4", msg, sizeof msg), 1) << msg;
    EXPECT_EQ(plant_cfg.n_spindle_parts, 2);   // the shank went with its tool
    EXPECT_EQ(plant_cfg.tool_extra_mm, 10);    // no stick-out: the length stays
    EXPECT_EQ(plant_cfg.spindle_parts[0].r, 2);
}

TEST_F(StockMount, SnapshotTakesTheToolAndLeavesThePlant)
{
    zone_snap_t *snap = plant_zone_snap();
    ASSERT_NE(snap, nullptr);
    stock_tool_t t = parsed("flat 10 s12 l25");
    // The snapshot's copy of the config gets radius 10 / 2 = 5, the given extra length 7 and a
    // shank starting at l25. The plant itself is left as SetUp built it.
    stock_zone_snap_tool(snap, &t, 7);
    EXPECT_EQ(snap->cfg.spindle_parts[0].r, 5);
    EXPECT_EQ(snap->cfg.tool_extra_mm, 7);
    ASSERT_EQ(snap->cfg.n_spindle_parts, 3);
    EXPECT_STREQ(snap->cfg.spindle_parts[2].name, "tool_shank");
    EXPECT_EQ(snap->cfg.spindle_parts[2].h0, 25);
    EXPECT_EQ(plant_cfg.n_spindle_parts, 2);   // the plant's own stack is untouched
    EXPECT_EQ(plant_cfg.spindle_parts[0].r, 3);
    plant_zone_snap_free(snap);
}

TEST_F(StockMount, ProbeTakesItsStylusFromTheArchive)
{
    // Probe 4.5 takes the archive stylus entry, giving stylus_d 3 and body_from 25. Probe 8 finds
    // no entry near its size and falls back to the archive's own stylus_d_mm 1.5.
    stock_tool_t near = parsed("probe 4.5"), far = parsed("probe 8");
    EXPECT_EQ(near.stylus_d, 3);   // the stylus whose ball is within a quarter of D
    EXPECT_EQ(near.body_from, 25);
    EXPECT_EQ(far.stylus_d, 1.5);  // none near: the archive's geometry
    spindle_part parts[2];
    // With a stylus thinner than the ball, only the probe body is returned. Its radius is
    // body_d_mm 20 / 2 = 10 and it starts at body_from_mm 30.
    ASSERT_EQ(stock_tool_parts(&far, parts), 1);   // the stylus is thinner than the ball
    EXPECT_STREQ(parts[0].name, "probe_body");
    EXPECT_EQ(parts[0].r, 10);
    EXPECT_EQ(parts[0].h0, 30);
    char msg[200];
    ASSERT_EQ(stock_set_tool("probe 2", msg, sizeof msg), 1);
    EXPECT_TRUE(stock_probe_mounted());
}

// ---- runout -------------------------------------------------------------------------------------

TEST(StockRunout, EnvelopeOfOneFluteAtHalfATurn)
{
    // With the phase fixed at 180°, one flute's envelope is minus half its TIR: tir20 gives -0.01
    // mm. Two flutes with the machine's 10 um give +0.005. A 0.02 mm cutter is held to -D/4 =
    // -0.005. Zero TIR, a T-slot cutter and a null tool all give 0.
    load_archive(R"({"cutting":{"runout":{"phase_deg":180,"tir_um":10}}})");
    EXPECT_NEAR(envelope("flat 6 n1 tir20"), -0.01, 1e-15);
    EXPECT_NEAR(envelope("flat 0.02 n1 tir20"), -0.005, 1e-15);  // -D/4
    EXPECT_NEAR(envelope("flat 6 n2"), 0.005, 1e-15);  // the machine's TIR
    EXPECT_EQ(envelope("flat 6 tir0"), 0);
    EXPECT_EQ(envelope("tslot 20"), 0);
    EXPECT_EQ(stock_runout_envelope(nullptr), 0);
    load_archive(R"({"cutting":{"runout":{"envelope":false}}})");
    EXPECT_EQ(envelope("flat 6 n1 tir20"), 0);
    // Sets the envelope back on after turning it off above.
    load_archive(R"({"cutting":{"runout":{"envelope":true}}})");
}

TEST(StockRunout, DrawnPhaseFollowsTheToolAndTheSeed)
{
    // Without a phase, the value comes from the tool and the seed. The same seed gives the same
    // value, each value stays within half of the 10 um TIR (0.005 mm), and at least one of seeds
    // 8..15 gives a different value.
    load_archive(R"({"cutting":{"runout":{"tir_um":10}}})");   // no phase given: drawn
    stock_tool_t t = parsed("flat 6 n1");
    double a = stock_runout_envelope_seed(&t, 7), b = stock_runout_envelope_seed(&t, 7);
    EXPECT_EQ(a, b);
    EXPECT_LE(fabs(a), 0.005);
    bool differs = false;
    for (uint64_t seed = 8; seed < 16; seed++) differs |= stock_runout_envelope_seed(&t, seed) != a;
    EXPECT_TRUE(differs);
    // A null tool reports the machine's TIR, 10 um = 0.01 mm, while tir30 gives its own 0.03 mm.
    EXPECT_DOUBLE_EQ(stock_tool_tir_mm(nullptr), 0.01);
    EXPECT_DOUBLE_EQ(tir_mm("flat 6 tir30"), 0.03);
}

}   // namespace
