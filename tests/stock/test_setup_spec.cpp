// The set-up command read and written, the fixtures built from it, and the placement checks.
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "setup_util.h"

namespace {

using SetupSpec = SetupTest;
using SetupBuild = SetupTest;
using SetupCheck = SetupTest;

// With an empty object every field takes its default and the op defaults to "place"; these values
// are the baseline that the other tests change one key at a time.
TEST_F(SetupSpec, EmptyCommandGivesTheDefaults)
{
    setup_spec_t s;
    char op[16], msg[300];
    ASSERT_TRUE(setup_parse("{}", &s, op, sizeof op, msg, sizeof msg)) << msg;
    EXPECT_STREQ(op, "place");
    EXPECT_EQ(s.kind, (uint32_t)SETUP_BLOCK);
    EXPECT_EQ(s.size[0], 120); EXPECT_EQ(s.size[1], 80); EXPECT_EQ(s.size[2], 20);
    EXPECT_STREQ(s.material, "6061-T6");
    EXPECT_EQ(s.fixture, SETUP_CLAMPS);
    EXPECT_EQ(s.sides, 'u');
    EXPECT_EQ(s.protrude, 5);
    EXPECT_EQ(s.at[0], 100); EXPECT_EQ(s.at[1], 75);
    // A NaN z means the command gave no height of its own; the formatter writes such a z as null.
    EXPECT_TRUE(std::isnan(s.z));
    // The same record is parsed again, so this call shows that op alone follows the "op" key while
    // the other keys fall back to their defaults.
    ASSERT_TRUE(setup_parse(R"({"op":"remove"})", &s, op, sizeof op, msg, sizeof msg));
    EXPECT_STREQ(op, "remove");
}

TEST_F(SetupSpec, AliasIsKeptAsWritten)
{
    // An alias is normalised to the canonical name in material, and the spelling as given is kept
    // in material_as.
    setup_spec_t s = parse(R"({"material":"AA6061"})");
    EXPECT_STREQ(s.material, "6061-T6");
    EXPECT_STREQ(s.material_as, "AA6061");
    char out[1600];
    setup_format(&s, "place", out, sizeof out);
    // The formatter writes both names next to each other, so reading the text back restores the
    // alias exactly.
    EXPECT_NE(strstr(out, R"("material":"6061-T6","material_as":"AA6061")"), nullptr) << out;
    s = parse(R"({"material":"unobtainium"})");   // refused later by the build
    EXPECT_STREQ(s.material, "unobtainium");
    setup_geom_t g;
    // An unknown material passes the parse unchanged; only setup_build looks it up and refuses it.
    EXPECT_EQ(build(R"({"material":"unobtainium"})", &g), "No such material: unobtainium");
}

TEST_F(SetupSpec, WrittenAndReadBackIsTheSameRecord)
{
    const char *cases[] = {
        R"({"shape":"tube","size":[40,20.5,30],"fixture":"vise","vise":"low","at":[90.12345,60],"angle":12.5,"protrude":3})",
        R"({"shape":"rod","size":[20,100],"fixture":"vblock","material":"Al6061-T6","res":0.25})",
        R"({"fixture":"tape","sacrificial":{"material":"MDF","thickness":12,"size":[200,150]},"sides":"a"})",
        R"({"fixture":"fixed","z":-60,"material":"we \"quote\" \\ it"})",
    };
    // Each case is formatted, parsed and formatted again; identical text on the second pass shows
    // that the written form is a fixed point of the parser.
    for (const char *c : cases) {
        setup_spec_t a = parse(c), b;
        char text[1600], op[16], msg[300];
        setup_format(&a, "move", text, sizeof text);
        // The fourth case carries an escaped quote and backslash in the material, so this parse
        // also checks that the formatter escapes them.
        ASSERT_TRUE(setup_parse(text, &b, op, sizeof op, msg, sizeof msg)) << text << ": " << msg;
        EXPECT_STREQ(op, "move");
        char again[1600];
        setup_format(&b, "move", again, sizeof again);
        EXPECT_STREQ(again, text);
        EXPECT_STREQ(a.material, b.material) << text;
        EXPECT_STREQ(a.material_as, b.material_as) << text;
        EXPECT_EQ(a.fixture, b.fixture); EXPECT_EQ(a.low_vise, b.low_vise); EXPECT_EQ(a.sides, b.sides);
        // Positions and angles are compared within 1e-4 rather than exactly, so the written text
        // may round them (the first case has 90.12345).
        EXPECT_NEAR(a.at[0], b.at[0], 1e-4); EXPECT_NEAR(a.angle, b.angle, 1e-4);
        EXPECT_TRUE(setup_same_piece(&a, &b)) << text;
    }
}

TEST_F(SetupSpec, AZThatIsNoNumberIsWrittenAsNull)
{
    // A null z, a string z and an absent z all leave z without a number, and each is written back
    // as null.
    for (const char *c : {R"({"z":null})", R"({"z":"low"})", "{}"}) {
        setup_spec_t s = parse(c);
        char out[1600];
        setup_format(&s, "place", out, sizeof out);
        EXPECT_NE(strstr(out, "\"z\":null"), nullptr) << c << " -> " << out;
    }
}

TEST_F(SetupSpec, BadCommandsSayWhatIsWrong)
{
    struct {
        const char *json, *msg;
    } cases[] = {
        {R"({"shape":"cone"})", "No such shape: cone"},
        {R"({"fixture":"glue"})", "No such fixture: glue"},
        {R"({"fixture":"vise","vise":"big"})", "No such vise: big (\"precision\" or \"low\")"},
        {R"({"fixture":"vise","sacrificial":{}})",
         "A sacrificial plate goes under double-sided tape or under a blank held by strap clamps (fixture \"tape\" or "
         "\"clamps\")"},
        {R"({"fixture":"tape","sacrificial":{"thickness":2}})", "A sacrificial plate from 3 to 25 mm thick, not 2.0 mm"},
        {R"({"fixture":"tape","sacrificial":{"material":"balsa"}})", "No such material for the sacrificial plate: balsa"},
    };
    // Each bad case must make the parse fail and must leave exactly the expected sentence in msg.
    for (auto &c : cases) {
        setup_spec_t s;
        char op[16], msg[512];
        EXPECT_FALSE(setup_parse(c.json, &s, op, sizeof op, msg, sizeof msg)) << c.json;
        EXPECT_STREQ(msg, c.msg) << c.json;
    }
    setup_spec_t s;
    char op[16], msg[512];
    EXPECT_FALSE(setup_parse("{\"shape\":", &s, op, sizeof op, msg, sizeof msg));
    // rfind with position 0 only matches at the start, so this checks that the message begins with
    // the fixed prefix and leaves the parser's own detail free.
    EXPECT_EQ(std::string(msg).rfind("The setup command is not JSON: ", 0), 0u) << msg;
    // A null sacrificial means no plate, which leaves the plate's material empty; an unknown sides
    // letter is not an error and keeps the default 'u'.
    EXPECT_TRUE(setup_parse(R"({"sacrificial":null,"sides":"x"})", &s, op, sizeof op, msg, sizeof msg)) << msg;
    EXPECT_EQ(s.sac_material[0], 0);
    EXPECT_EQ(s.sides, 'u');
    // A number too large for a double keeps the default rather than turning the blank by infinity.
    ASSERT_TRUE(setup_parse(R"({"angle":1e999,"at":[1e999,20]})", &s, op, sizeof op, msg, sizeof msg)) << msg;
    EXPECT_EQ(s.angle, 0);
    // Only the overflowing coordinate keeps its default of 100, while the finite second coordinate
    // of the same array is still taken.
    EXPECT_EQ(s.at[0], 100);
    EXPECT_EQ(s.at[1], 20);
}

TEST(SetupJsonText, CutsBetweenCharactersAndEscapes)
{
    struct {
        const char *in;
        size_t max;
        bool drop;
        const char *out;
    } cases[] = {
        {"\xc3\xa9\xc3\xa9", 3, true, "\xc3\xa9"},   // never half a character
        {"a\"b", 2, true, "a"},                   // never half an escape
        {"a\nb\\", 10, true, "ab\\\\"},
        {"a\nb", 10, false, "a\\u000ab"},
        {"\xc3", 10, true, ""},                   // a sequence cut short at the end
    };
    for (auto &c : cases) {
        char out[32];
        setup_json_text(out, c.max, c.in, c.drop);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

TEST_F(SetupSpec, SamePieceIgnoresPositionAndFixture)
{
    // a differs from the default only in position, angle and fixture, so the two still count as
    // the same piece.
    setup_spec_t a = parse(R"({"at":[80,70],"angle":30,"fixture":"vise"})"), b = parse("{}");
    EXPECT_TRUE(setup_same_piece(&a, &b));
    // One millimetre more height makes a different piece.
    b = parse(R"({"size":[120,80,21]})");
    EXPECT_FALSE(setup_same_piece(&a, &b));
    // The cylinder's third size differs, 5 against 9, and is ignored because only the first two
    // sizes describe a cylinder.
    a = parse(R"({"shape":"cylinder","size":[30,20,5]})"), b = parse(R"({"shape":"cylinder","size":[30,20,9]})");
    EXPECT_TRUE(setup_same_piece(&a, &b));   // a cylinder has two sizes
}

// ---- fixtures ------------------------------------------------------------------------------------

const setup_prim_t *part(const setup_geom_t &g, const char *name)
{
    // A linear search by name that returns nullptr when no part has that name; callers assert
    // non-null before they dereference it.
    for (int i = 0; i < g.n_parts; i++)
        if (!strcmp(g.parts[i].name, name)) return &g.parts[i];
    return nullptr;
}

TEST_F(SetupBuild, ViseOnParallelsOrOnItsStep)
{
    setup_geom_t g;
    // A 20 mm high block on parallels: the 8.45 mm grip and the 11.55 mm standing above the jaws
    // add up to the 20 mm height, with the bottom 57.7 mm above the table.
    ASSERT_EQ(build(R"({"fixture":"vise","size":[120,40,20],"protrude":5})", &g), "");
    const setup_prim_t *jaw = part(g, "vise_jaw_back");
    ASSERT_NE(jaw, nullptr);
    EXPECT_NEAR(jaw->h[0], 45, 1e-9);
    EXPECT_NEAR(g.bottom - table_z(), 57.7, 1e-9);
    EXPECT_NEAR(jaw->h[1] - (g.bottom - table_z()), 8.45, 1e-9);   // the grip
    EXPECT_NEAR(g.top - table_z() - jaw->h[1], 11.55, 1e-9);
    EXPECT_NE(part(g, "parallel_front"), nullptr);
    EXPECT_NE(strstr(g.description, "parallels 12.70 mm"), nullptr) << g.description;
    EXPECT_NEAR(g.hold[0], 5180, 1e-9);
    // The vise's hold is finite (5180) along the first direction and unlimited along the second.
    EXPECT_TRUE(std::isinf(g.hold[1]));

    // At 40 mm height the block sits on the jaws' step with no parallels, and the grip grows to
    // 18.65 mm.
    ASSERT_EQ(build(R"({"fixture":"vise","size":[120,40,40],"protrude":5})", &g), "");
    EXPECT_NEAR(part(g, "vise_jaw_back")->h[1] - (g.bottom - table_z()), 18.65, 1e-9);
    EXPECT_EQ(part(g, "parallel_back"), nullptr);
    EXPECT_NE(strstr(g.description, "sitting on the jaws' step"), nullptr) << g.description;

    // 78 mm across the jaws is more than the precision vise opens, yet the low vise takes the same
    // block.
    EXPECT_EQ(build(R"({"fixture":"vise","size":[120,78,20]})", &g),
              "The workpiece is 78.0 mm wide across the jaws; the vise opens 3.25–77 mm");
    EXPECT_EQ(build(R"({"fixture":"vise","vise":"low","size":[120,78,20]})", &g), "");
    EXPECT_EQ(build(R"({"fixture":"vise","size":[4,40,20]})", &g), "The workpiece is too short (4.0 mm) for the vise to hold");
}

TEST_F(SetupBuild, VBlocksUnderARod)
{
    setup_geom_t g;
    // Only the rod's length differs between these two builds, and it alone changes the part count
    // from 6 to 3.
    ASSERT_EQ(build(R"({"shape":"rod","size":[20,100],"fixture":"vblock"})", &g), "");
    EXPECT_EQ(g.n_parts, 6);
    ASSERT_EQ(build(R"({"shape":"rod","size":[20,90],"fixture":"vblock"})", &g), "");
    EXPECT_EQ(g.n_parts, 3);
    // A 40 mm diameter is just above the 39 mm the V-blocks take.
    EXPECT_EQ(build(R"({"shape":"rod","size":[40,100],"fixture":"vblock"})", &g),
              "V-blocks take round bars 3–39 mm in diameter (this one: 40.0 mm)");
    // The default block shape is refused because V-blocks hold only a rod.
    EXPECT_EQ(build(R"({"fixture":"vblock"})", &g), "V-blocks hold only a round bar lying down");
}

TEST_F(SetupBuild, StrapClampsFindTheirOwnHoles)
{
    setup_geom_t g;
    // With sides "a" four clamps are built; their studs stand at four distinct XY positions, which
    // shows that each clamp found a hole of its own.
    ASSERT_EQ(build(R"({"sides":"a","at":[110,75]})", &g), "");
    EXPECT_EQ(g.n_parts, 16);
    std::set<std::pair<double, double>> holes;
    for (int i = 0; i < g.n_parts; i++)
        if (strstr(g.parts[i].name, "_stud")) holes.insert({g.parts[i].c[0], g.parts[i].c[1]});
    EXPECT_EQ(holes.size(), 4u);
    EXPECT_NE(strstr(g.description, "4 strap clamps"), nullptr) << g.description;
    // The sacrificial plate adds exactly one part, and that part is marked as cuttable.
    ASSERT_EQ(build(R"({"sides":"a","at":[110,75],"sacrificial":{"material":"MDF","thickness":10}})", &g), "");
    EXPECT_EQ(g.n_parts, 17);
    EXPECT_EQ(part(g, "sacrificial_plate")->cuttable, 1);

    EXPECT_EQ(build(R"({"shape":"rod","size":[20,100],"fixture":"clamps"})", &g),
              "Strap clamps cannot hold a round bar lying down firmly: use V-blocks or a vise");
    EXPECT_EQ(build(R"({"shape":"rod","size":[20,100],"fixture":"tape"})", &g),
              "A round bar lying down touches the tape along a line only and does not stick: use V-blocks or a vise");
    // A hole grid with one X column leaves the clamp at the default +u side without a tapped hole
    // at a usable distance, so the default build is refused.
    setup_archive(R"({"workholding":{"grid":{"x":[0]}}})");
    EXPECT_EQ(build("{}", &g),
              "The clamp at the +u end finds no M6 tapped hole (the holes must be 7–35 mm outside the workpiece's "
              "edge, and the strap must bear on material)");
}

TEST_F(SetupBuild, TapeHoldsByItsBondedArea)
{
    setup_geom_t g;
    ASSERT_EQ(build(R"({"shape":"cylinder","size":[40,10],"fixture":"tape"})", &g), "");
    // The expected hold is the area of the 40 mm disc, π·20² mm², times the constant factors the
    // build applies, which shows that the round footprint is used rather than its bounding square.
    EXPECT_NEAR(g.hold[0], M_PI * 400 * 0.48 * 0.5, 1e-6);   // the circular footprint
    // A 100 × 100 mm plate is smaller than the default 120 × 80 mm blank in the 120 mm direction,
    // so the build is refused.
    EXPECT_EQ(build(R"({"fixture":"tape","sacrificial":{"thickness":10,"size":[100,100]}})", &g),
              "The sacrificial plate (100.0 × 100.0 mm) is smaller than the blank on it (120.0 × 80.0 mm)");
    // A fixed placement takes its z as the bottom exactly and builds no fixture parts.
    ASSERT_EQ(build(R"({"fixture":"fixed","z":-60})", &g), "");
    EXPECT_EQ(g.bottom, -60);
    EXPECT_EQ(g.n_parts, 0);
}

// ---- placement checks ----------------------------------------------------------------------------

TEST_F(SetupCheck, TableEdgesTakeTheTurnedExtent)
{
    setup_geom_t g;
    // The table reaches 150 mm right of its centre at X 100: a 120 mm block centred at X 191 ends 1 mm past it.
    EXPECT_EQ(build(R"({"fixture":"none","at":[191,75]})", &g),
              "The workpiece sticks out beyond the table's right edge (+X) by 1.0 mm (table 300 × 220 mm)");
    // At X 190.005 the block ends 0.005 mm past the edge and is still accepted, which shows a
    // small tolerance before a refusal.
    EXPECT_EQ(build(R"({"fixture":"none","at":[190.005,75]})", &g), "");
    // Turned by 90° the block spans only 40 mm in X, so the same centre fits easily.
    EXPECT_EQ(build(R"({"fixture":"none","at":[190.005,75],"angle":90})", &g), "");
    // Turned by 90°, the 120 mm side lies along Y: 150 + 60 = 210 against a back edge at 75 + 110
    // = 185, which gives the 25 mm reported.
    EXPECT_EQ(build(R"({"fixture":"none","at":[100,150],"angle":90})", &g),
              "The workpiece sticks out beyond the table's back edge (+Y) by 25.0 mm (table 300 × 220 mm)");
}

TEST_F(SetupCheck, ItemsAndTheParkedSpindleRefuse)
{
    // Slot 1 of the zone items is filled with a cylinder of radius 10 that reaches 30 mm high; the
    // counts are raised to 2 so that the check sees it, and later reset to 1.
    zone_item &setter = plant_cfg.zone_items[1];
    setter = zone_item{};
    snprintf(setter.name, sizeof setter.name, "setter");
    setter.cx = 0, setter.cy = 0, setter.r = 10, setter.min[2] = 0, setter.max[2] = 30;
    plant_cfg.n_zone_items = plant_cfg.n_zone_base = 2;
    setup_geom_t g;
    EXPECT_EQ(build(R"({"fixture":"none"})", &g), "The workpiece overlaps the setter");
    setter.max[2] = 0.005;   // the blank's bottom just below the item's top
    EXPECT_EQ(build(R"({"fixture":"none"})", &g), "");
    plant_cfg.n_zone_items = plant_cfg.n_zone_base = 1;

    // One spindle part named "tool" is installed so that the check on the parked spindle has
    // something to test against.
    plant_cfg.spindle_parts[0] = spindle_part{"tool", 3, 0, 40};
    plant_cfg.n_spindle_parts = plant_cfg.n_spindle_base = 1;
    setup_spec_t s = parse(R"({"fixture":"none"})");
    // Both contexts put the tool 10 mm above the table over the blank's centre; recording turns
    // off the spindle check and skips the other checks, so the same spec builds there and is
    // refused in window.
    setup_build_ctx_t window = {1, {100, 75, table_z() + 10}, 0, 0}, recording = window;
    recording.check_spindle = 0, recording.skip_checks = 1;
    EXPECT_FALSE(setup_build(&s, &window, &g));
    EXPECT_STREQ(g.refusal, "The tool is parked where the workpiece or the fixture would go: raise it (Z+) or move "
                            "the spindle away first");
    EXPECT_TRUE(setup_build(&s, &recording, &g)) << g.refusal;
    // With its Z at 0 the tool no longer stands where the workpiece or fixture would go, and the
    // build passes.
    window.tool[2] = 0;
    EXPECT_TRUE(setup_build(&s, &window, &g)) << g.refusal;
}

TEST_F(SetupCheck, TallBlankIsWarnedNotRefused)
{
    setup_geom_t g;
    // A 90 mm tall blank builds without a refusal and only fills the warning, which here reports
    // 10 mm above the tool tip's highest position.
    ASSERT_EQ(build(R"({"fixture":"none","size":[50,50,90]})", &g), "");
    EXPECT_STREQ(g.warning, "The workpiece's top is 10.0 mm above the tool tip's highest position: the tool cannot get "
                            "over it");
}

}   // namespace
