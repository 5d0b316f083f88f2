// The machine information texts, the work-flow steps, the tool table and the example note.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "stock/tool_std.h"
#include "studio/sm_private.h"
#include "studio/studio_info.h"
#include "studio_fixture.h"

namespace {

// Mains, 24 V and controller on, E-stop released, all axes homed and valid; no drive group.
snap_builder info_snap(void)
{
    snap_builder b;
    b.set("mains", 1).set("v24", 1).set("mcu", 1).set("state", "Idle").set("homed", 7).set("pos_valid", 7);
    return b;
}

// Runs the update and returns the one shared record, so a reference kept from an earlier call also
// shows later updates.
const sm_info_t &info(const snap_builder &b, int level = 3)
{
    sm_info_update(b.get(), level);
    return *sm_info();
}

bool has(const char *text, const char *part)
{
    return strstr(text, part) != nullptr;
}

void write_file(const std::string &path, const char *text)
{
    FILE *f = fopen(path.c_str(), "w");
    // On failure the fatal assertion returns only from this helper, and the calling test carries
    // on.
    ASSERT_TRUE(f);
    fputs(text, f);
    fclose(f);
}

}  // namespace

TEST(SmInfo, PlanTimeInTheProgramText)
{
    const struct {
        double plan;
        const char *text;
    } cases[] = {{3725, " · about 1 h 2 min ("}, {45.4, " · about 45 s ("}, {59.6, " · about 1 min 0 s ("},
                 {3599.5, " · about 1 h 0 min ("}};
    for (auto &c : cases) {
        snap_builder b = info_snap();
        b.set("job.name", "p.nc").set("job.lines", 12).set("job.plan_s", c.plan);
        EXPECT_TRUE(has(info(b).program, c.text)) << info(b).program;
    }
}

TEST(SmInfo, LostStepsAndLostPositions)
{
    snap_builder b = info_snap();
    // With the drive group present, a step count reads as an offset from the controller's
    // position: 1600 steps on X is 2.000 mm, so 800 steps per mm. Only X is reported, although Y
    // holds 8 steps.
    b.s.drives.present = 1;
    b.s.drives.km1 = b.s.drives.bus = 1;
    b.s.lost[0] = 1600;
    b.s.lost[1] = 8;
    EXPECT_STREQ(info(b).warnings, "X axis: the actual position is 2.000 mm off the controller's (1600 steps), home again");
    b = info_snap();
    // Without a drive group the same counter reads as lost steps: 3 steps at 800 per mm is 0.00375
    // mm, shown as 0.004.
    b.s.lost[0] = 3;
    EXPECT_STREQ(info(b).warnings,
                 "X axis lost 3 steps (0.004 mm, against a mechanical stop or an obstacle), home again");

    const struct {
        unsigned valid;
        const char *why[3];
        const char *text;
    } cases[] = {
        {2, {"blocked", "", "blocked"},
         "Hit an obstacle and was stopped: the actual position of X Z can no longer be trusted - home again after the recovery"},
        {0, {"drive off", "drive off", "drive off"},
         "The drive lost its power: the actual position can no longer be trusted - home again after the recovery"},
        {2, {"drive off", "", "odd reason"},
         "X: the actual position can no longer be trusted: the drive lost its power; Z: the actual position can no longer be "
         "trusted: odd reason (home again)"},
    };
    for (auto &c : cases) {
        b = info_snap();
        // pos_valid holds one bit per axis, so 2 leaves X and Z untrusted. A shared reason gives
        // one sentence naming those axes, or no axis names when all three share it. Differing
        // reasons give one sentence per axis, with unknown text quoted as it stands.
        b.set("pos_valid", c.valid);
        for (int i = 0; i < 3; i++) strcpy(b.s.pos_why[i], c.why[i]);
        EXPECT_STREQ(info(b).position, c.text);
        // Untrusted positions put the flow at step 1 with state 3 in every case.
        EXPECT_EQ(sm_info()->step, 1);
        EXPECT_EQ(sm_info()->step_state[1], 3);
    }
}

TEST(SmInfo, SpindleFaultsAndWires)
{
    snap_builder b = info_snap();
    b.set("spindle.rpm", 0).set("spindle.pump", 0);
    strcpy(b.s.spindle.vfd, "ready");
    strcpy(b.s.spindle.fault, "OL");
    b.s.n_wires = 2;
    strcpy(b.s.wire_name[0], "x_max");
    strcpy(b.s.wire_mode[0], "short");
    strcpy(b.s.wire_name[1], "vfd_relay");
    strcpy(b.s.wire_mode[1], "ok");
    // i refers to the shared record, so its fields are read before the next update replaces them.
    const sm_info_t &i = info(b);
    EXPECT_TRUE(i.spindle_warn);
    EXPECT_TRUE(has(i.spindle, "OL overload")) << i.spindle;
    // An injected wire fault is listed with its mode. A VFD fault together with the vfd_relay wire
    // explains ALARM:17.
    EXPECT_STREQ(i.warnings,
                 "Injected fault: X+ limit short\nVFD fault OL: its output is off, the spindle coasts; its fault relay is in "
                 "the drives' alarm chain, so the machine stops with ALARM:17 - the fault clears only after the power is cut "
                 "(E-stop → power on)");
    strcpy(b.s.wire_name[1], "rs485");
    // With rs485 as the second wire, the same VFD fault explains ALARM:14 instead.
    EXPECT_TRUE(has(info(b).warnings, "ALARM:14")) << sm_info()->warnings;
    strcpy(b.s.spindle.fault, "LU");
    b.s.n_wires = 0;
    // An LU fault still marks the spindle, but with no wires it adds no warning.
    EXPECT_TRUE(info(b).spindle_warn);
    EXPECT_STREQ(sm_info()->warnings, "");
}

TEST(SmInfo, ToolTableRows)
{
    snap_builder b = info_snap();
    // The keys "x" and "0" are dropped. The rows come out ordered 1 then 3, although "3" is listed
    // first.
    strcpy(b.s.job.tools, "{\"3\":\"flat 6 n2 L15.5\",\"1\":\"flat 3 n2 L15\",\"x\":\"ball 2 L10\",\"0\":\"v 6 90 L15\"}");
    // The extra space and L15.0 differ from row 1's text, yet row 1 still counts as the current
    // tool.
    strcpy(b.s.tool_spec, "flat 3 n2  L15.0");
    sm_info_update(b.get(), 3);
    sm_tool_row_t rows[4];
    ASSERT_EQ(sm_tool_table(rows, 4), 2);
    EXPECT_EQ(rows[0].number, 1);
    EXPECT_STREQ(rows[0].spec, "flat 3 n2 L15");
    EXPECT_TRUE(rows[0].current);
    EXPECT_EQ(rows[1].number, 3);
    EXPECT_FALSE(rows[1].current);
    // The count returned is capped by the room given.
    EXPECT_EQ(sm_tool_table(rows, 1), 1);
    EXPECT_EQ(sm_tool_table(rows, 0), 0);
    EXPECT_EQ(sm_info()->step_state[3], 0);   // a listed tool table makes the Tool step done
    // An empty object, text that is not JSON, an array and an empty string all give no rows. For
    // the empty object and the empty string, the Tool step is also left undone.
    for (const char *bad : {"{}", "not json", "[\"flat 3 n2 L15\"]", ""}) {
        strcpy(b.s.job.tools, bad);
        sm_info_update(b.get(), 3);
        EXPECT_EQ(sm_tool_table(rows, 4), 0) << bad;
        if (!strcmp(bad, "{}") || !bad[0]) {
            EXPECT_NE(sm_info()->step_state[3], 0) << bad;   // not done
        }
    }
}

TEST(SmInfo, RevisionRisesOnlyOnAChange)
{
    snap_builder b = info_snap();
    b.set("job.name", "p.nc").set("job.lines", 12);
    // Updating with the same snapshot keeps the revision, and one changed field raises it by
    // exactly one.
    int rev = info(b).rev;
    EXPECT_EQ(info(b).rev, rev);
    b.set("job.lines", 13);
    EXPECT_EQ(info(b).rev, rev + 1);
}

TEST(SmInfo, WorkFlowSteps)
{
    snap_builder b = info_snap();
    b.set("homed", 0);
    b.s.drives.present = 1;
    b.s.drives.km1 = 0;
    // Unhomed with the drives unpowered, the flow stops at step 0, marked 1, with the power-on
    // hint.
    const sm_info_t &i = info(b);
    EXPECT_EQ(i.step, 0);
    EXPECT_EQ(i.step_state[0], 1);
    EXPECT_STREQ(i.hint, "Press \"Power on\": the drives get their supply (KM1 closes, 48 V)");
    b.set("estop_button", 1);
    // Pressing the E-stop changes step 0's state from 1 to 3.
    EXPECT_EQ(info(b).step_state[0], 3);
    // Powered and homed, no set-up although a cutting model exists: step 2, hint by level.
    b = info_snap();
    b.s.cut.active = 1;
    // At level 0 the hint points at the example parts, and at level 3 it describes the manual
    // setup.
    EXPECT_EQ(info(b, 0).step, 2);
    EXPECT_STREQ(sm_info()->hint,
                 "Pick an example part (File ▸ Example parts…): blank, fixture, tool table, zero and program are set up in one go");
    EXPECT_EQ(sm_info()->step_state[0], 0);
    EXPECT_EQ(sm_info()->step_state[1], 0);
    EXPECT_EQ(sm_info()->step_state[2], 1);
    EXPECT_TRUE(has(info(b, 3).hint, "Setup: put a blank"));
}

TEST(SmInfo, ExampleNoteReadsOnlyPlainIds)
{
    char tmpl[] = "/tmp/kr5-examples-XXXXXX";
    // Each example is a folder named after the job, without its extension, that holds
    // example.json.
    std::string dir = mkdtemp(tmpl);
    setenv("FERROWVALE_EXAMPLES_DIR", dir.c_str(), 1);
    const char *good = "{\"title\":\"Plate\",\"material\":\"6061-T6\",\"blank_mm\":[80,70,6],\"summary\":\"A plate.\","
                       "\"shows\":[\"bores\",\"tabs\"]}";
    mkdir((dir + "/x01_plate").c_str(), 0700);
    write_file(dir + "/x01_plate/example.json", good);
    mkdir((dir + "/a").c_str(), 0700);
    mkdir((dir + "/a/b").c_str(), 0700);
    write_file(dir + "/a/b/example.json", good);
    mkdir((dir + "/a\\b").c_str(), 0700);
    write_file(dir + "/a\\b/example.json", good);
    mkdir((dir + "/x02_bad").c_str(), 0700);
    write_file(dir + "/x02_bad/example.json", "{\"title\":");

    snap_builder b = info_snap();
    b.set("job.name", "x01_plate.nc");
    EXPECT_STREQ(info(b).example, "Example x01_plate · Plate\n6061-T6 · Blank 80 × 70 × 6 mm\nA plate.\nShows: bores, tabs");
    // Names with a slash or a backslash are refused even though such folders exist. A missing file
    // or broken JSON also gives no note.
    for (const char *name : {"a/b.nc", "a\\b.nc", "nothing_here.nc", "x02_bad.nc"}) {
        b.set("job.name", name);
        EXPECT_STREQ(info(b).example, "") << name;
    }
    // A broken file is not read again while the same name stays loaded.
    write_file(dir + "/x02_bad/example.json", good);
    EXPECT_STREQ(info(b).example, "");
    unsetenv("FERROWVALE_EXAMPLES_DIR");
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

TEST(SmInfo, SmallQuestions)
{
    EXPECT_STREQ(sm_step_name(0), "Power");
    EXPECT_STREQ(sm_step_name(6), "Cut");
    // Steps are named from 0 to 6, and any index outside that range gives the empty string.
    EXPECT_STREQ(sm_step_name(7), "");
    EXPECT_STREQ(sm_step_name(-1), "");
    EXPECT_STREQ(sm_tool_label(nullptr), "");
    // A null spec gives the empty string, an unknown spec comes back unchanged, and a standard
    // spec gives its title.
    EXPECT_STREQ(sm_tool_label("not a tool"), "not a tool");
    EXPECT_STREQ(sm_tool_label(tool_std[3].spec), tool_std[3].title);
}
