// The set-up functions and tools: the set-up view, the spindle's tool against the one asked for,
// a blank's work zero, the Z room's words and when no set-up may change, all from built frames;
// and on real twins a refused placing, setup_tool on the user's window (a real-time kr5sim with
// its control port) and on a practice machine, and setup_part with a copy of the user's STL.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <sys/stat.h>

#include "ai/ai_helpers.h"
#include "ai/ai_setup.h"
#include "ai_results_fixture.h"
#include "foundation/json.h"
#include "foundation/plat.h"

namespace {

// The helper parses the frame, writes its set-up view into a fresh buffer and copies the text out.
// Both the buffer and the parse tree are freed before returning.
std::string su_view(const char *frame)
{
    json_node *f = json_parse(frame, nullptr, 0);
    jb_buf b = {};
    put_setup_view(&b, f);
    std::string v = b.text;
    jb_free(&b);
    json_free(f);
    return v;
}

}   // namespace

TEST(AiSetupView, WrittenFromTheFrame)
{
    // With no setup, or a setup whose on is 0, the view is only on_table false, even when a spec
    // is given.
    EXPECT_EQ(su_view("{}"), "{\"on_table\":false}");
    EXPECT_EQ(su_view("{\"setup\":{\"on\":0,\"spec\":{\"shape\":\"block\"}}}"), "{\"on_table\":false}");
    // With on set, the spec's keys come out renamed with their units (size_mm, at_mm, angle_deg).
    // material_name is added from the material code, warn becomes warning, and slips appears as 0
    // although the frame has none.
    EXPECT_EQ(su_view("{\"setup\":{\"on\":1,\"mass_g\":12.5,\"warn\":\"tall\",\"spec\":{\"shape\":\"block\",\"size\":[60,"
                      "40,10],\"material\":\"6061-T6\",\"material_as\":\"6061\",\"fixture\":\"clamps\",\"sides\":\"all\","
                      "\"at\":[100,75],\"angle\":90}}}"),
              "{\"on_table\":true,\"shape\":\"block\",\"size_mm\":[60,40,10],\"material\":\"6061-T6\",\"material_name\":"
              "\"aluminium 6061-T6\",\"material_as\":\"6061\",\"fixture\":\"clamps\",\"sides\":\"all\",\"at_mm\":[100,75],"
              "\"angle_deg\":90,\"mass_g\":12.5,\"slips\":0,\"warning\":\"tall\"}");
    // Each row is a partial spec with on 1 and a piece the view must contain. Clamps default sides
    // to "u". A vise defaults to precision with 5 mm protruding and at null. An unknown material
    // keeps its code as its name. material_as is absent whenever it is not given.
    struct {
        const char *spec, *has;
    } cases[] = {
        {"{\"fixture\":\"clamps\"}", "\"sides\":\"u\""},
        {"{\"fixture\":\"clamps\",\"sides\":\"v\"}", "\"sides\":\"v\""},
        {"{\"fixture\":\"vise\"}", "\"vise\":\"precision\",\"protrude_mm\":5,\"at_mm\":null"},
        {"{\"fixture\":\"vise\",\"vise\":\"low\",\"protrude\":12}", "\"vise\":\"low\",\"protrude_mm\":12"},
        {"{\"material\":\"wax\"}", "\"material_name\":\"machining wax\",\"fixture\":\"\""},
        {"{\"material\":\"unobtainium\"}", "\"material_name\":\"unobtainium\""},
    };
    for (auto &k : cases) {
        std::string v = su_view(("{\"setup\":{\"on\":1,\"spec\":" + std::string(k.spec) + "}}").c_str());
        EXPECT_NE(v.find(k.has), std::string::npos) << v;
        EXPECT_EQ(v.find("material_as"), std::string::npos) << v;
    }
    // A null material gives an empty name, not a null pointer.
    EXPECT_STREQ(material_name(nullptr), "");
}

TEST(AiToolTook, TheSpindlesToolAgainstTheSpec)
{
    // Each row gives the spindle's spec, its stick-out, the spec asked for, and the expected
    // verdict and reason. 16.0015 still matches L16 but 16.004 does not, so the allowed gap lies
    // between those two. An asked spec without L takes any stick-out.
    struct {
        const char *held;
        double out;
        const char *asked;
        bool took;
        const char *reason;
    } cases[] = {
        {"ball 2 n2 L16", 16.0015, "ball 2 L16", true, ""},
        {"ball 2 n2 L16", 16.004, "ball 2 L16", false,
         "the spindle holds 'ball 2 n2 L16' sticking out 16.004 mm, not 16.000 mm"},
        {"ball 2 n2 L20", 20.0, "ball 2 L16", false,
         "the spindle holds 'ball 2 n2 L20' sticking out 20.000 mm, not 16.000 mm"},
        {"flat 6 n3 L20", 20.0, "flat 6 n3", true, ""},
        {"flat 6 n3 L20", 20.0, "flat 4 n3", false, "the spindle holds 'flat 6 n3 L20'"},
        {"flat 6 n3 L20", 20.0, "wobble 6", false, "the spec does not read (the spindle holds 'flat 6 n3 L20')"},
    };
    for (auto &k : cases) {
        char frame[200], reason[400] = "";
        // The stick-out is printed to four decimals, so 16.0015 reaches tool_took unrounded.
        snprintf(frame, sizeof frame, "{\"tool_spec\":\"%s\",\"tool_stickout\":%.4f}", k.held, k.out);
        json_node *f = json_parse(frame, nullptr, 0);
        EXPECT_EQ(tool_took(f, k.asked, reason, sizeof reason), k.took) << k.asked << " in " << k.held;
        // The reason is only compared when the tool did not match.
        if (!k.took) {
            EXPECT_STREQ(reason, k.reason);
        }
        json_free(f);
    }
    // spec_no_stickout drops the L token, including a fractional one: "v 6 60 L.5 n2" becomes "v 6
    // 60 n2". "Lx" stays because it carries no number.
    struct {
        const char *spec, *without;
    } specs[] = {
        {"flat 6 n3 L20 tir3", "flat 6 n3 tir3"}, {"ball 2 L16", "ball 2"}, {"v 6 60 L.5 n2", "v 6 60 n2"},
        {"flat 6 Lx", "flat 6 Lx"},
    };
    for (auto &k : specs) {
        char out[160];
        spec_no_stickout(k.spec, out, sizeof out);
        EXPECT_STREQ(out, k.without) << k.spec;
    }
}

TEST(AiZeroMpos, TheCornerOfATurnedBlank)
{
    // A 60 x 40 blank centred at 100, 75 with its top at 10; the machine sits 200, 150, 40 below the table.
    json_node *frame = json_parse("{\"pos\":[10,20,30],\"mpos\":[-190,-130,-10.0004],\"tool_offset\":1.5}", nullptr, 0);
    // From pos and mpos, machine = table - (200, 150, 40). At 0 degrees the front-left corner is
    // (100 - 30, 75 - 20) = (70, 55), giving X -130 and Y -95. Z is 10 - 40 + 1.5 (tool_offset) =
    // -28.5. The expected values are at whole thousandths under a 1e-9 tolerance, so the results
    // come out at whole thousandths; the 0.0004 in the machine Z does not show.
    struct {
        double angle;
        const char *corner;
        double offset[3];
        double x, y, z;
    } cases[] = {
        {0, "front-left-top", {0, 0, 0}, -130, -95, -28.5},
        {180, "front-left-top", {0, 0, 0}, -130, -95, -28.5},
        {90, "front-left-top", {0, 0, 0}, -120, -105, -28.5},
        {270, "front-left-top", {1, 2, -0.5}, -119, -103, -29},
        {45, "front-left-top", {0, 0, 0}, 92.929 - 200, 39.645 - 150, -28.5},
        {-135, "front-left-top", {0, 0, 0}, 107.071 - 200, 110.355 - 150, -28.5},
        {30, "center-top", {0, 0, 0}, -100, -75, -28.5},
    };
    for (auto &k : cases) {
        char text[200];
        // The block bounds match a 60 x 40 x 10 blank at 100, 75. Only the angle changes between
        // the rows.
        snprintf(text, sizeof text, "{\"block\":[70,130,55,95,10,0],\"size\":[60,40,10],\"at\":[100,75],\"angle_deg\":%g}",
                 k.angle);
        json_node *stock = json_parse(text, nullptr, 0);
        double out[3];
        double z = zero_mpos(frame, stock, k.corner, k.offset, out);
        EXPECT_NEAR(out[0], k.x, 1e-9) << k.angle << " " << k.corner;
        EXPECT_NEAR(out[1], k.y, 1e-9) << k.angle << " " << k.corner;
        EXPECT_NEAR(out[2], k.z, 1e-9) << k.angle << " " << k.corner;
        // The return value is the same Z that was written to out[2].
        EXPECT_EQ(z, out[2]);
        json_free(stock);
    }
    json_free(frame);
}

TEST(AiRoom, TheWordsForEachRoom)
{
    ai_room little = {};
    little.valid = true;
    little.above_blank = 3;
    little.program_z_max = 2.5;
    little.g54_unset = true;
    char out[700];
    // The blank has 3 mm of room and G54 is unset, so both sentences appear and XY0 is not
    // reported. With the last argument false, the clearance sentence is left out.
    room_words_as(&little, out, sizeof out, true);
    EXPECT_STREQ(out, " Only 3.00 mm above the blank's top at the top of the Z travel (this tool): clearance moves must "
                      "stay at or below Z2.50 in the program's coordinates. G54 is not set on this blank yet: "
                      "setup_work_zero puts it there.")
        << "XY0 off the blank is not reported while G54 is unset";
    room_words_as(&little, out, sizeof out, false);
    EXPECT_STREQ(out, " G54 is not set on this blank yet: setup_work_zero puts it there.");

    // A negative above_blank means the blank's top is higher than the tool tip can reach. With G54
    // set and XY0 on the blank, that sentence stands alone.
    ai_room none = little;
    none.above_blank = -1.25;
    none.g54_unset = false;
    none.xy0_on_blank = true;
    room_words_as(&none, out, sizeof out, true);
    EXPECT_STREQ(out, " The blank's top is 1.25 mm above the highest the tool tip can go: the tool cannot clear it - a "
                      "shorter stick-out, a lower fixture or a thinner blank.");

    ai_room elsewhere = {};
    elsewhere.valid = true;
    elsewhere.above_blank = 30;
    // A Z0 4 mm below the top reads "4.00 mm below". Because xy0_on_blank is false, the X0 Y0
    // sentence follows.
    elsewhere.z0_above_top = -4;
    room_words_as(&elsewhere, out, sizeof out, true);
    EXPECT_STREQ(out, " The program's Z0 (G54) is 4.00 mm below this blank's top - set for another blank or tool? "
                      "setup_work_zero puts it on the blank. The program's X0 Y0 (G54) is not over this blank.");
    // With XY0 on the blank and a tool_offset of 4.5, the text starts with the length-reference
    // sentence instead.
    elsewhere.tool_offset = 4.5;
    elsewhere.xy0_on_blank = true;
    room_words_as(&elsewhere, out, sizeof out, true);
    EXPECT_EQ(std::string(out).rfind(" G54 is on this blank's top for the length reference tool; this tool's tip "
                                     "reaches 4.50 mm lower with no tool length offset", 0), 0u) << out;

    char tiny[40];
    room_words_as(&elsewhere, tiny, sizeof tiny, true);
    // A 40-byte buffer holds 39 characters and the terminator. Longer text is cut.
    EXPECT_EQ(strlen(tiny), sizeof tiny - 1) << "cut where the buffer ends";
}

TEST(AiSetupBlocked, WhenNoSetupMayChange)
{
    // An empty frame is not blocked. Idle at 0.5 rpm counts as stopped, but -300 rpm counts as
    // turning. A running job is named before the spindle that is also on. Jog and Home count as
    // moving. A null frame is not blocked.
    struct {
        const char *frame, *why;
    } cases[] = {
        {"{}", nullptr},
        {"{\"state\":\"Idle\",\"spindle\":{\"rpm\":0.5}}", nullptr},
        {"{\"job\":{\"running\":1},\"ctl\":{\"sp\":1}}", "a program is running: stop it first (machine_control stop)"},
        {"{\"ctl\":{\"sp\":1}}", "the spindle is turning: stop it first (M5 with machine_mdi) and let it run down"},
        {"{\"spindle\":{\"rpm\":-300}}", "the spindle is turning: stop it first (M5 with machine_mdi) and let it run down"},
        {"{\"state\":\"Jog\"}", "the machine is moving: wait for it to stop"},
        {"{\"state\":\"Home\"}", "the machine is moving: wait for it to stop"},
    };
    for (auto &k : cases) {
        json_node *f = json_parse(k.frame, nullptr, 0);
        const char *why = setup_blocked(f);
        EXPECT_STREQ(why ? why : "(none)", k.why ? k.why : "(none)") << k.frame;
        json_free(f);
    }
    EXPECT_EQ(setup_blocked(nullptr), nullptr);
}

class AiSetupTools : public AiPoolTest {};

TEST_F(AiSetupTools, ARefusedPlacingAndTurnOver)
{
    // The call takes the sandbox twin, so placing acts on a practice machine.
    PoolCall call(701);
    call.args("{\"machine\":\"sandbox\"}");
    ASSERT_TRUE(use_twin(&call.c, true)) << call.c.error;
    json_node *frame = nullptr;
    bool refused = false, changed = true;
    char reason[600];
    // A 500 mm blank held with tape is refused. setup_send still returns the reply, sets refused,
    // clears changed, and gives a reason without the "setup refused: " prefix.
    json_node *s = setup_send(&call.c, "{\"op\":\"place\",\"shape\":\"block\",\"size\":[500,40,10],\"material\":\"6061-T6"
                                       "\",\"fixture\":\"tape\",\"at\":[100,75]}",
                              &frame, &refused, &changed, reason, sizeof reason);
    ASSERT_NE(s, nullptr) << call.c.twin_error;
    EXPECT_TRUE(refused);
    EXPECT_FALSE(changed);
    ASSERT_TRUE(reason[0]);
    EXPECT_EQ(std::string(reason).find("setup refused: "), std::string::npos) << reason;
    // place_refused turns the refusal into an error answer with six keys. placed is false, refused
    // is true, the reason is the one sent back, setup leads with on_table, and twin_message comes
    // last.
    EXPECT_TRUE(place_refused(&call.c, frame, reason));
    EXPECT_TRUE(call.c.is_error);
    json_node *out = json_parse(call.out().c_str(), nullptr, 0);
    ASSERT_NE(out, nullptr) << call.out();
    EXPECT_EQ(out->count, 6u);
    EXPECT_FALSE(json_flag(json_get(out, "placed"), true));
    EXPECT_TRUE(json_flag(json_get(out, "refused"), false));
    EXPECT_STREQ(json_str(json_get(out, "reason")), reason);
    EXPECT_STREQ(json_path(out, "setup")->keys[0], "on_table");
    EXPECT_STREQ(out->keys[5], "twin_message");
    EXPECT_EQ(std::string(call.c.text), std::string("The twin refused the setup: ") + reason);
    json_free(out);

    // A refused turn to "v" puts the partial result before the twin's reason. The text names the
    // practice machine, which the user does not see.
    flip_refused(&call.c, "v", frame, true, "setup refused: no room");
    out = json_parse(call.out().c_str(), nullptr, 0);
    EXPECT_STREQ(json_str(json_get(out, "turn")), "v");
    EXPECT_STREQ(json_str(json_get(out, "reason")), "turned 180 degrees about Z, but not over: setup refused: no room");
    EXPECT_STREQ(call.c.text, "Not turned over on practice machine sandbox (the user does not see it): turned 180 degrees "
                              "about Z, but not over: setup refused: no room.");
    json_free(out);
    json_free(s);

    // The same reason as a call's error when a step must take the set-up.
    EXPECT_FALSE(setup_must(&call.c, "{\"op\":\"place\",\"shape\":\"block\",\"size\":[500,40,10],\"material\":\"6061-T6\","
                                     "\"fixture\":\"tape\",\"at\":[100,75]}", "placing it"));
    // The step name is put before the same reason.
    EXPECT_EQ(std::string(call.c.error), std::string("placing it: ") + reason);
    release_twin(&call.c);
}

TEST_F(AiSetupTools, ToolAndTableOnTheWindow)
{
    // The user's window answers yes. Its twin is not homed, so no room words appear.
    WindowTwin w("yes", "3");
    snprintf(pool.window_file, sizeof pool.window_file, "%s", w.file.c_str());
    PoolCall call(702);
    call.c.tool = "setup_tool";
    // spec and tools are given together, and the window asks one question for both.
    call.args(R"({"machine":"window","spec":"flat 4 n2 L18","tools":{"1":"flat 4 n2 L18","2":"ball 2 L16"}})");
    ASSERT_TRUE(t_setup_tool(&call.c)) << call.c.error;
    std::string text = call.c.text;
    EXPECT_EQ(text, "the user's machine (window): tool in the spindle flat 4 n2 L18 (tip 2.50 mm below the length "
                    "reference tool's); tool table loaded.")
        << "no room words while the machine is not homed";
    json_node *out = json_parse(call.out().c_str(), nullptr, 0);
    ASSERT_NE(out, nullptr) << call.out();
    // The answer always has these six keys in this order. room is null here.
    const char *keys[] = {"tool", "geometry", "stick_out_offset_mm", "tool_table", "note", "room"};
    ASSERT_EQ(out->count, 6u) << call.out();
    for (size_t i = 0; i < 6; i++) EXPECT_STREQ(out->keys[i], keys[i]);
    EXPECT_STREQ(json_str(json_get(out, "tool")), "flat 4 n2 L18");
    EXPECT_EQ(json_get(out, "room")->kind, JSON_NULL);
    EXPECT_NE(json_path(out, "tool_table"), nullptr);
    json_free(out);
    release_twin(&call.c);

    // The window's audit log shows one confirmation, and the tool table is sent before the tool.
    std::string log = w.audit_after_end();
    EXPECT_EQ(rs_count(log, "\"act\":\"ai.confirm\""), 1u) << log;
    EXPECT_EQ(rs_count(log, "\"text\":\"Put the tool 'flat 4 n2 L18' into the spindle\""), 1u) << "one question for both";
    size_t table = log.find("\"data\":{\"cmd\":\"tooltable\""), tool = log.find("\"data\":{\"cmd\":\"tool\",");
    ASSERT_NE(table, std::string::npos) << log;
    ASSERT_NE(tool, std::string::npos) << log;
    EXPECT_LT(table, tool) << "the table before the tool";
}

TEST_F(AiSetupTools, ToolOnAPracticeMachineAndTheBadInput)
{
    struct {
        const char *args, *starts;
    } bad[] = {
        {R"({"tools":["flat 4"]})", "setup_tool wants spec (the tool in the spindle) and/or tools ({\"1\": spec, ...}: "
                                    "the tool table for M6). Tool spec: kind and diameter in mm"},
        {R"({"spec":6})", "setup_tool wants spec"},
    };
    for (auto &k : bad) {
        PoolCall call(703);
        call.args(k.args);
        EXPECT_FALSE(t_setup_tool(&call.c));
        EXPECT_EQ(std::string(call.c.error).rfind(k.starts, 0), 0u) << call.c.error;
        EXPECT_EQ(call.c.machine, nullptr) << "no machine taken";
    }

    PoolCall call(704);
    // The practice machine is readied with a blank, so it is homed and a room can be reported.
    ASSERT_TRUE(rs_ready(call, RS_BLANK));
    // A list for tools is not a table. No table is sent, and the text does not say it was loaded.
    call.args(R"({"machine":"sandbox","spec":"ball 2 L16","tools":["flat 4"],"new":true})");
    ASSERT_TRUE(t_setup_tool(&call.c)) << call.c.error;
    std::string text = call.c.text;
    EXPECT_EQ(text.find("tool table loaded"), std::string::npos) << text;
    // The asked "ball 2 L16" is reported as "ball 2 n2 L16".
    EXPECT_EQ(text.rfind("practice machine sandbox (the user does not see it): tool in the spindle ball 2 n2 L16 (tip ", 0), 0u)
        << text;
    json_node *out = json_parse(call.out().c_str(), nullptr, 0);
    EXPECT_EQ(json_get(out, "tool_table")->count, 0u) << "no table sent: " << call.out();
    json_node *room = json_get(out, "room");
    ASSERT_NE(room, nullptr);
    ASSERT_EQ(room->kind, JSON_OBJECT) << "homed with a blank: the room";
    EXPECT_GT(json_num(json_get(room, "above_blank_mm"), 0), 5);
    EXPECT_NE(text.find(" G54 is not set on this blank yet"), std::string::npos) << text;
    json_free(out);

    // The answer and text are cleared before the call is reused, so the next run's output is not
    // added to the old one.
    jb_free(&call.c.out);
    call.c.text[0] = 0;
    call.args(R"({"machine":"sandbox","spec":"wobble 3"})");
    EXPECT_FALSE(t_setup_tool(&call.c));
    // An unreadable spec reaches the twin, which refuses the change.
    EXPECT_EQ(std::string(call.c.error).rfind("tool change refused: ", 0), 0u) << call.c.error;
    release_twin(&call.c);
}

TEST_F(AiSetupTools, TheDesignPartGoesAsACopy)
{
    std::string stl = scratch.dir + "/part.stl";
    {
        // A one-facet ASCII STL is enough for the part to load.
        std::string ascii = "solid p\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 10 0 0\nvertex 0 10 0\n"
                            "endloop\nendfacet\nendsolid p\n";
        FILE *f = fopen(stl.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(ascii.c_str(), f);
        fclose(f);
    }
    PoolCall bad(705);
    bad.args(R"({"stl":7})");
    // A number for stl is rejected. The message says "" takes the part away.
    EXPECT_FALSE(t_set_part(&bad.c));
    EXPECT_STREQ(bad.c.error, "setup_part wants stl (a path on this computer; \"\" takes the part away)");

    PoolCall call(706);
    call.args(("{\"machine\":\"sandbox\",\"stl\":\"" + stl + "\",\"origin\":[1,2,3]}").c_str());
    ASSERT_TRUE(t_set_part(&call.c)) << call.c.error;
    // The answer echoes the user's path and the origin. design_part also keeps the user's path,
    // not a copy's.
    EXPECT_EQ(call.out(), "{\"part\":\"" + stl + "\",\"origin_mm\":[1,2,3]}");
    EXPECT_EQ(std::string(call.c.text), "Design part set: " + stl + ".");
    EXPECT_EQ(std::string(call.c.machine->design_part), stl) << "the user's path is kept";
    release_twin(&call.c);

    PoolCall away(707);
    // An empty stl takes the part away: the answer's part is null and design_part becomes empty.
    away.args(R"({"machine":"sandbox","stl":""})");
    ASSERT_TRUE(t_set_part(&away.c)) << away.c.error;
    EXPECT_EQ(away.out().rfind("{\"part\":null,", 0), 0u) << away.out();
    EXPECT_STREQ(away.c.text, "Design part taken away.");
    EXPECT_STREQ(away.c.machine->design_part, "");
    release_twin(&away.c);
}
