// The command table: rows, live labels, who sees what, enabled and checked rules, the settings.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "foundation/loc.h"
#include "foundation/prefs.h"
#include "studio/sm_private.h"
#include "studio_fixture.h"

namespace {

// Operator-level machine that is on, idle, homed, with nothing loaded.
snap_builder ready()
{
    // homed 7 counts as fully homed; the enabled cases below use 3 for a machine that is not fully
    // homed.
    snap_builder b;
    b.set("mains", 1).set("mcu", 1).set("state", "Idle").set("homed", 7);
    return b;
}

}  // namespace

TEST(SmCmds, RowsAreFoundByIdAndOutOfRangeIsEmpty)
{
    // Known ids give their row, while unknown, empty and null ids all give 163, a row that
    // sm_cmd_info answers with null and whose label and tip are empty.
    EXPECT_EQ(sm_cmd_find("view.shop"), 148u);
    EXPECT_EQ(sm_cmd_find("machine.mains"), 0u);
    EXPECT_EQ(sm_cmd_find("app.quit"), 162u);
    EXPECT_EQ(sm_cmd_find("help.report"), 158u);
    EXPECT_EQ(sm_cmd_find("no.such"), 163u);
    EXPECT_EQ(sm_cmd_find(""), 163u);   // the reserved row has no id to find
    EXPECT_EQ(sm_cmd_find(nullptr), 163u);
    EXPECT_EQ(sm_cmd_info(163), nullptr);
    EXPECT_STREQ(sm_cmd_label(163), "");
    EXPECT_STREQ(sm_cmd_tip(163), "");
    EXPECT_STREQ(sm_cmd_tip(4), "Home (F3, $H): the three axes find their home switches one after the other and set up the "
                                "machine coordinates");
    // Bar tips are looked up by "bar.N", and an N with no tip gives the empty string.
    EXPECT_STREQ(sm_tip("bar.1"), "Cutting power: the spindle is rated 800 W, yellow from 640 W");
    EXPECT_STREQ(sm_tip("bar.9"), "");
    EXPECT_STREQ(sm_menu_title("machine.jog"), "Jog");
    // An unknown menu key comes back as its own title.
    EXPECT_STREQ(sm_menu_title("nowhere"), "nowhere");
    // Workspaces and levels past the last one give empty names.
    EXPECT_STREQ(sm_workspace_name(5), "Diagnostics");
    EXPECT_STREQ(sm_workspace_name(6), "");
    EXPECT_STREQ(sm_level_name(1), "UI: Operator");
    EXPECT_STREQ(sm_level_name(5), "");
    // Each id is unique, so every row finds itself.
    for (sm_cmd_t i = 0; i < SM_CMD_COUNT; i++)
        if (i != 157) {
            EXPECT_EQ(sm_cmd_find(sm_cmd_info(i)->id), i) << i;
        }
}

TEST(SmCmds, ReservedRowIsNeverShownEnabledOrChecked)
{
    studio_fresh(false);
    ASSERT_NE(sm_cmd_info(157), nullptr);
    EXPECT_STREQ(sm_cmd_info(157)->id, "");
    EXPECT_STREQ(sm_cmd_label(157), "");
    // The reserved row stays hidden and disabled at every level from 0 to 4.
    for (int level = 0; level <= 4; level++) {
        sm_set.level = level;
        EXPECT_FALSE(sm_cmd_shown(157));
        EXPECT_FALSE(sm_cmd_enabled(157));
    }
    EXPECT_FALSE(sm_cmd_shown(163));
    EXPECT_FALSE(sm_cmd_enabled(163));
    EXPECT_FALSE(sm_cmd_checked(163));
    EXPECT_FALSE(sm_workspace_shown(6));
    EXPECT_FALSE(sm_workspace_shown(-1));
}

TEST(SmCmds, LabelsOfStepsFeedsAndSpeedsFollowTheUnits)
{
    // By default the step and feed labels are metric, in mm and mm/min.
    EXPECT_STREQ(sm_cmd_label(78), "×10 real time");
    EXPECT_STREQ(sm_cmd_label(74), "×0.5 real time");
    EXPECT_STREQ(sm_cmd_label(39), "50 mm");
    EXPECT_STREQ(sm_cmd_label(44), "3000 mm/min");
    EXPECT_STREQ(sm_cmd_label(56), "feed +10%");
    EXPECT_STREQ(sm_cmd_label(46), "X");
    // In imperial units the same rows take their symbols from q_sym. Row 37, which the
    // checked-rules test calls the 1 mm step, reads 0.05 in these units.
    loc_set("ui.units", "imperial");
    std::string inch = q_sym(Q_LEN);
    EXPECT_NE(inch, "mm");
    EXPECT_EQ(std::string(sm_cmd_label(37)), "0.05 " + inch);
    EXPECT_EQ(std::string(sm_cmd_label(41)), "4 " + std::string(q_sym(Q_FEED)));
    // Setting ui.units back to null keeps the imperial labels from reaching later tests.
    loc_set("ui.units", nullptr);
}

TEST(SmCmds, LabelsFollowTheSnapshot)
{
    studio_fresh(true);
    // Before any snapshot, row 85 reads Play and row 0 names the switch itself.
    EXPECT_STREQ(sm_cmd_label(85), "Play");
    EXPECT_STREQ(sm_cmd_label(0), "Main switch (QF1)");
    snap_builder b;
    b.set("estop_button", 1).set("mains", 1).set("paused", 1);
    sm_update(b.get());
    EXPECT_STREQ(sm_cmd_label(2), "Pressed");
    // Row 0 names the opposite of the mains state: mains 1 gives "Main switch off" and mains 0
    // gives "Main switch on". Row 2 reads Pressed only while the E-stop button is set.
    EXPECT_STREQ(sm_cmd_label(0), "Main switch off");
    EXPECT_STREQ(sm_cmd_label(73), "Resume the simulation");
    b.set("estop_button", 0).set("mains", 0);
    b.s.play.replay = 1;
    b.s.play.playing = 1;
    b.s.play.end_t = 60;
    b.set("t", 20);
    sm_update(b.get());
    EXPECT_STREQ(sm_cmd_label(2), "E-stop");
    EXPECT_STREQ(sm_cmd_label(0), "Main switch on");
    // A replay that is playing at t 20 of end_t 60 offers Pause. Once stopped it offers Play, and
    // with t at end_t it offers Replay.
    EXPECT_STREQ(sm_cmd_label(85), "Pause");
    b.s.play.playing = 0;
    sm_update(b.get());
    EXPECT_STREQ(sm_cmd_label(85), "Play");
    b.set("t", 60);
    sm_update(b.get());
    EXPECT_STREQ(sm_cmd_label(85), "Replay");
}

TEST(SmCmds, LevelsOfferWorkspacesAndCommands)
{
    studio_fresh(false);
    sm_set.level = 1;
    // At level 1 only workspaces 0, 2 and 3 are offered.
    const bool operator_ws[6] = {true, false, true, true, false, false};
    for (int ws = 0; ws < 6; ws++) EXPECT_EQ(sm_workspace_shown(ws), operator_ws[ws]) << ws;
    EXPECT_EQ(sm_cmd_shown(126 + 1), false);
    EXPECT_EQ(sm_cmd_shown(126 + 2), true);
    EXPECT_FALSE(sm_cmd_shown(118));
    EXPECT_FALSE(sm_cmd_shown(102));
    EXPECT_TRUE(sm_cmd_shown(64));
    // Level 2 adds row 118 and workspace 5, but not workspace 4.
    sm_set.level = 2;
    EXPECT_TRUE(sm_cmd_shown(118));
    EXPECT_TRUE(sm_workspace_shown(5));
    EXPECT_FALSE(sm_workspace_shown(4));
    // Level 0 offers rows 138 and 65 and workspace 3, and hides rows 64, 137 and 28 and workspace
    // 0.
    sm_set.level = 0;
    EXPECT_TRUE(sm_cmd_shown(138));
    EXPECT_TRUE(sm_cmd_shown(65));
    EXPECT_FALSE(sm_cmd_shown(64));
    EXPECT_FALSE(sm_cmd_shown(137));
    EXPECT_FALSE(sm_cmd_shown(28));   // jogging is the operator's
    EXPECT_TRUE(sm_workspace_shown(3));
    EXPECT_FALSE(sm_workspace_shown(0));
    // The inspection results dock waits for a row.
    sm_set.level = 1;
    EXPECT_FALSE(sm_cmd_shown(144));
    // Row 144 appears once the hook reports at least one row. The hook is cleared afterwards so
    // later tests see none.
    sm_hook.inspect_rows = [] { return 1; };
    EXPECT_TRUE(sm_cmd_shown(144));
    sm_hook.inspect_rows = nullptr;
}

TEST(SmCmds, EnabledRules)
{
    // The what text names the failing case in the test output.
    struct {
        const char *what;
        std::function<void(snap_builder &)> edit;
        sm_cmd_t cmd;
        bool enabled;
    } cases[] = {
        {"cycle start in a feed hold", [](snap_builder &b) { b.set("state", "Hold:0").set("job.lines", 5); }, 68, true},
        {"cycle start with a program", [](snap_builder &b) { b.set("job.lines", 5); }, 68, true},
        {"cycle start without a program", [](snap_builder &) {}, 68, false},
        {"cycle start in an alarm", [](snap_builder &b) { b.set("state", "Alarm").set("job.lines", 5); }, 68, false},
        {"cycle start with the controller off", [](snap_builder &b) { b.set("mcu", 0).set("job.lines", 5); }, 68, false},
        {"cycle start at a single block stop",
         [](snap_builder &b) { b.set("state", "Run").set("job.running", 1).set("job.sb", {1, 12, 13, 0}); }, 68, true},
        {"tool offset without a reference", [](snap_builder &) {}, 22, false},
        {"tool offset with a reference", [](snap_builder &b) { b.set("job.macro.ref", 1); }, 22, true},
        {"tool offset not homed", [](snap_builder &b) { b.set("job.macro.ref", 1).set("homed", 3); }, 22, false},
        {"probing with a cutter", [](snap_builder &b) { b.set("tool_spec", "flat 6"); }, 25, false},
        {"probing with a probe", [](snap_builder &b) { b.set("tool_spec", "probe 2"); }, 23, true},
        {"probing with a probe, Z", [](snap_builder &b) { b.set("tool_spec", "probe 2"); }, 27, true},
        {"probing while a macro runs", [](snap_builder &b) { b.set("tool_spec", "probe 2").set("job.macro.running", 1); }, 24,
         false},
        {"speed x1 in shadow mode", [](snap_builder &b) { b.set("shadow.link", 1); }, 75, true},
        {"speed x2 in shadow mode", [](snap_builder &b) { b.set("shadow.link", 1); }, 76, false},
        {"fastest in shadow mode", [](snap_builder &b) { b.set("shadow.link", 1); }, 83, false},
        {"x0.5 in shadow mode", [](snap_builder &b) { b.set("shadow.link", 1); }, 74, false},
        {"pause in shadow mode", [](snap_builder &b) { b.set("shadow.link", 1); }, 73, false},
        {"compute to the end in shadow mode", [](snap_builder &b) { b.set("shadow.link", 1).set("job.lines", 9); }, 84, false},
        {"guard release while a line is held", [](snap_builder &b) { b.set("shadow.guard.held", 1); }, 8, true},
        {"guard release with nothing held", [](snap_builder &b) { b.set("shadow.link", 1); }, 9, false},
        {"power on with the E-stop pressed", [](snap_builder &b) { b.set("estop_button", 1); }, 1, false},
        {"spindle stop in an E-stop", [](snap_builder &b) { b.set("state", "E-stop"); }, 13, false},
        {"jog while jogging", [](snap_builder &b) { b.set("state", "Jog"); }, 29, true},
        {"jog while running", [](snap_builder &b) { b.set("job.running", 1); }, 29, false},
        {"next block with a run-to line", [](snap_builder &b) { b.set("job.running", 1).set("job.sb", {1, 4, 5, 30}); }, 72,
         false},
        {"next block waiting", [](snap_builder &b) { b.set("job.running", 1).set("job.sb", {1, 4, 5, 0}); }, 72, true},
        {"stop while an example loads", [](snap_builder &b) { b.set("job.example.busy", 1); }, 70, true},
        {"open a program while an example loads", [](snap_builder &b) { b.set("job.example.busy", 1); }, 64, false},
        {"export without a workpiece", [](snap_builder &) {}, 112, false},
        {"export with a workpiece", [](snap_builder &b) { b.set("cut.cutting", 0); }, 112, true},
    };
    // Each case starts from a fresh studio and the ready snapshot, then applies its single edit,
    // so no case leaks into the next.
    for (auto &c : cases) {
        studio_fresh(false);
        snap_builder b = ready();
        c.edit(b);
        sm_update(b.get());
        EXPECT_EQ(sm_cmd_enabled(c.cmd), c.enabled) << c.what;
    }
}

TEST(SmCmds, ReplayLeavesOnlyItsOwnControls)
{
    studio_fresh(true);
    // Before any snapshot, row 85 is off, opening a program (64) is on and cycle start (68) is
    // off.
    EXPECT_FALSE(sm_cmd_enabled(85));
    EXPECT_TRUE(sm_cmd_enabled(64));    // before any snapshot a program can be opened
    EXPECT_FALSE(sm_cmd_enabled(68));
    EXPECT_TRUE(sm_cmd_enabled(14));
    snap_builder b = ready();
    b.set("job.lines", 5);
    b.s.play.replay = 1;
    sm_update(b.get());
    // In replay, every row up to 84 is off except 14, 15 and rows 35 to 51, which hold the step,
    // feed and axis rows whose labels were checked above. Rows 85 to 92 all stay on.
    for (sm_cmd_t c = 0; c <= 84; c++)
        if (c != 14 && c != 15 && (c < 35 || c > 51)) {
            EXPECT_FALSE(sm_cmd_enabled(c)) << c;
        }
    for (sm_cmd_t c = 85; c <= 92; c++) EXPECT_TRUE(sm_cmd_enabled(c)) << c;
    // Opening a program, allowed before the snapshot, is off during replay.
    EXPECT_FALSE(sm_cmd_enabled(64));
}

TEST(SmCmds, HomeWaitsForThePowerToComeBack)
{
    const struct {
        int next;
        bool home;
    } cases[] = {{0, true}, {1, false}, {3, false}, {4, false}, {5, false}, {6, true}, {7, true}, {8, true}};
    for (auto &c : cases) {
        studio_fresh(false);
        sm_update(ready().get());
        sm_next_act = c.next;
        EXPECT_EQ(sm_cmd_enabled(4), c.home) << c.next;
        EXPECT_EQ(sm_cmd_enabled(5), c.home) << c.next;
        EXPECT_EQ(sm_cmd_enabled(6), c.next != 0) << c.next;
    }
    studio_fresh(false);
    sm_update(ready().get());
    // A waiting sm_fits also blocks Home while Stop (row 70) stays available. The flag is reset so
    // later tests start clear.
    sm_fits.waiting = true;
    EXPECT_FALSE(sm_cmd_enabled(4));
    EXPECT_TRUE(sm_cmd_enabled(70));
    sm_fits.waiting = false;
}

TEST(SmCmds, CheckedRules)
{
    studio_fresh(true);
    // The fresh defaults check 62 but not 61, and check the 1 mm step (37) and rows 43, 45 and 50.
    EXPECT_TRUE(sm_cmd_checked(62));
    EXPECT_FALSE(sm_cmd_checked(0));
    EXPECT_FALSE(sm_cmd_checked(10));
    EXPECT_FALSE(sm_cmd_checked(61));
    EXPECT_TRUE(sm_cmd_checked(37));    // the manual record's start: step 1 mm
    EXPECT_TRUE(sm_cmd_checked(43));
    EXPECT_TRUE(sm_cmd_checked(45));
    EXPECT_TRUE(sm_cmd_checked(50));
    EXPECT_TRUE(sm_cmd_checked(146));   // light
    EXPECT_TRUE(sm_cmd_checked(153));   // Engineer
    snap_builder b = ready();
    // Overrides of {100, 50, 100}, factor 0 and flood on move the check from 62 to 61, check 83
    // rather than 75, and check 10.
    b.set("ctl.ov", {100, 50, 100}).set("factor", 0).set("ctl.flood", 1);
    sm_update(b.get());
    EXPECT_TRUE(sm_cmd_checked(61));
    EXPECT_FALSE(sm_cmd_checked(62));
    EXPECT_TRUE(sm_cmd_checked(83));
    EXPECT_FALSE(sm_cmd_checked(75));
    EXPECT_TRUE(sm_cmd_checked(10));
    // Factor 20 checks 79, and a replay speed of 0.25 checks 87 but not 88.
    b.set("factor", 20);
    b.s.play.replay = 1;
    b.s.play.speed = 0.25;
    sm_update(b.get());
    EXPECT_TRUE(sm_cmd_checked(79));
    EXPECT_TRUE(sm_cmd_checked(87));
    EXPECT_FALSE(sm_cmd_checked(88));
}

TEST(SmCmds, SettingsAreReadCheckedAndSavedAsTheOperator)
{
    studio_fresh(false);
    prefs_set_num("ui.level", 9);
    prefs_set_str("ui.appearance", "DARK");
    prefs_set_bool("ui.shop", true);
    sm_init("KR-5 Pro", false);
    // Level 9 is not taken, so the level reads 3, labelled Engineer. "DARK" gives look 1, while
    // the lowercase "dark" set below gives look 2.
    EXPECT_EQ(sm_level(), 3);
    EXPECT_EQ(sm_look(), 1);
    EXPECT_TRUE(sm_shop());
    EXPECT_STREQ(sm_top_bar()->level, "UI: Engineer");
    int rev = sm_settings_rev();
    sm_settings_reload();   // level 9 is ignored, the rest is as taken
    EXPECT_EQ(sm_settings_rev(), rev);
    prefs_set_str("ui.appearance", "dark");
    prefs_set_num("ui.level", 1);
    sm_settings_reload();
    // Changing two settings in one reload raises the revision by one, not two.
    EXPECT_EQ(sm_settings_rev(), rev + 1);
    EXPECT_EQ(sm_level(), 1);
    EXPECT_EQ(sm_look(), 2);
    EXPECT_STREQ(sm_top_bar()->level, "UI: Operator");
    sm_set.level = 4;
    // Saving writes both the level and the appearance word, and prefs_load reads them back.
    sm_settings_save();
    prefs_load();
    EXPECT_EQ(prefs_num("ui.level", -1), 4);
    char word[16];
    EXPECT_STREQ(prefs_str("ui.appearance", "", word, sizeof word), "dark");
    // The self-test neither reads nor writes them.
    sm_set.level = 2;
    sm_set.selftest = true;
    // In self-test mode saving leaves the stored level at 4, though the live level is 2.
    sm_settings_save();
    prefs_load();
    EXPECT_EQ(prefs_num("ui.level", -1), 4);
    // Starting in self-test mode keeps the live level at 2 instead of reading the stored 4.
    sm_init(nullptr, true);
    EXPECT_EQ(sm_level(), 2);
    studio_fresh(false);
}
