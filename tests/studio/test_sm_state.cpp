// The snapshot intake: machine bar, top bar and readout records, their change counters, and the
// texts the model writes from a snapshot.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "ui/bridge.h"
#include "studio/sm_private.h"
#include "studio_fixture.h"

namespace {

// The thin space is the thousands separator in texts such as "98 765.4 s" and "12 000".
const std::string THIN = "\xE2\x80\x89";   // U+2009

// A powered, idle machine with the controller up. homed 7 reads as "Homed", and 5 as "Not homed".
snap_builder on()
{
    snap_builder b;
    b.set("mains", 1).set("mcu", 1).set("state", "Idle").set("homed", 7);
    return b;
}

// Both helpers dereference the model's record again on each call, so they always show the latest
// update.
const sm_machine_bar_t &bar() { return *sm_machine_bar(); }
const sm_readouts_t &ro() { return *sm_readouts(); }

}  // namespace

TEST(SmState, ClockAndSpeedTexts)
{
    studio_fresh(false);
    snap_builder b = on();
    b.set("t", 98765.43).set("factor", 5).set("speed", 4.26);
    sm_update(b.get());
    // 98765.43 s is shown to one decimal with a thousands separator in the clock, but without one
    // in sim_time.
    EXPECT_EQ(bar().clock, "98" + THIN + "765.4 s");
    EXPECT_STREQ(bar().sim_time, "Sim 98765.4 s");
    EXPECT_STREQ(bar().clock_label, "Sim");
    // factor 0 reads "fastest". The real speed 4.26 shows as ×4.3 and 37.6 as ×38. When paused,
    // "paused · " leads and the real speed is left out.
    const struct {
        double factor, speed;
        bool paused;
        const char *text;
    } cases[] = {
        {5, 4.26, false, "×5 · real ×4.3"}, {0, 37.6, false, "fastest · real ×38"}, {0, 37.6, true, "paused · fastest"},
        {0.5, 0.5, true, "paused · ×0.5"},  {20, 16, false, "×20 · real ×16"},
    };
    // The builder carries on from case to case, so each case only overrides factor, speed and
    // paused.
    for (auto &c : cases) {
        b.set("factor", c.factor).set("speed", c.speed).set("paused", c.paused);
        sm_update(b.get());
        EXPECT_STREQ(bar().speed, c.text) << c.factor << " " << c.speed;
    }
}

TEST(SmState, SlowWhenTheComputerFallsBehindDuringARun)
{
    // 100 at 40 and 50 at 30 are slow, while 20 at 16 and 10 at 1 are not. The busiest part is
    // named: "cutting" as material removal, an empty name as generic text quoting the factor, and
    // an unknown name as the simulation's own scheduling.
    const struct {
        double factor, speed;
        const char *busiest;
        bool slow;
        const char *names;
    } cases[] = {
        {100, 40, "cutting", true, "the busiest now is the material removal."},
        {50, 30, "", true, "cannot keep up with ×50. To see"},
        {50, 30, "gremlins", true, "the simulation's own scheduling"},
        {20, 16, "cutting", false, ""},
        {10, 1, "cutting", false, ""},
    };
    for (auto &c : cases) {
        studio_fresh(false);
        snap_builder b = on();
        b.set("state", "Run").set("job.running", 1).set("factor", c.factor).set("speed", c.speed).set("busiest", c.busiest);
        sm_update(b.get());
        EXPECT_EQ(bar().slow, c.slow) << c.factor;
        // find("") always succeeds, so for the cases that are not slow the empty-text check below
        // does the real testing.
        EXPECT_NE(std::string(bar().slow_text).find(c.names), std::string::npos) << bar().slow_text;
        if (!c.slow) {
            EXPECT_STREQ(bar().slow_text, "");
        }
    }
}

TEST(SmState, ProgramPartsNameThePartAndTheMachine)
{
    // .GCODE, .NC and .tap are stripped whatever their case. "job.ngc.old" ends in ".old" and
    // stays whole, and ".nc" has nothing before the dot, so it stays too.
    const struct {
        const char *job, *part;
    } names[] = {
        {"Bracket.GCODE", "Bracket"}, {"job.ngc.old", "job.ngc.old"}, {".nc", ".nc"}, {"part.NC", "part"}, {"plate.tap", "plate"},
    };
    for (auto &n : names) {
        studio_fresh(false);
        snap_builder b = on();
        b.set("job.name", n.job).set("job.lines", 1200).set("job.plan_s", 95);
        sm_update(b.get());
        EXPECT_STREQ(bar().part_name, n.part) << n.job;
        // 1200 lines get a thousands separator, and a plan of 95 s reads "about 1:35".
        EXPECT_EQ(bar().part_line, "1" + THIN + "200 lines · about 1:35");
    }
    studio_fresh(false);
    snap_builder b = on();
    // With no program, the part line shows homing, tool and work offset: ctl.wcs 2 reads G56.
    b.set("ctl.tool", 3).set("ctl.wcs", 2);
    sm_update(b.get());
    EXPECT_STREQ(bar().part_name, "No program loaded");
    EXPECT_STREQ(bar().part_line, "Homed · T3 · G56");
    EXPECT_STREQ(bar().program, "No program loaded");
    // A ctl.wcs of 7 falls back to G54.
    b.set("homed", 5).set("ctl.wcs", 7);
    sm_update(b.get());
    EXPECT_STREQ(bar().part_line, "Not homed · T3 · G54");
}

TEST(SmState, ModalLine)
{
    studio_fresh(false);
    snap_builder b = on();
    // Traced: motion 2 gives G2, 18 gives G18, 0 gives G91, 1 gives G94, 1 gives G20 and 20 gives
    // F20. The spindle is unset, so M5, and mist 1 adds M7.
    b.set("ctl.modal", {2, 18, 0, 1, 1, 20}).set("ctl.wcs", 2).set("ctl.tool", 3).set("ctl.s", 8000).set("ctl.mist", 1);
    sm_update(b.get());
    EXPECT_STREQ(ro().modal, "G2 G18 G91 G94 G20 G56 · T3 · F20 · S8000 · M5 M7");
    EXPECT_STREQ(ro().wcs, "G56");
    const struct {
        int motion;
        const char *code;
    } motions[] = {{140, "G38.2"}, {141, "G38.3"}, {142, "G38.4"}, {143, "G38.5"}, {51, "G5.1"}, {331, "G33.1"}, {80, "G80"}};
    for (auto &m : motions) {
        b.set("ctl.modal[0]", m.motion);
        sm_update(b.get());
        // The trailing space in the check keeps a code from passing as the prefix of a longer one.
        EXPECT_EQ(std::string(ro().modal).substr(0, std::string(m.code).size() + 1), std::string(m.code) + " ") << m.motion;
    }
    // With the controller down, the modal line and the first two position fields read a dash, the
    // third reads 0.000, and the feed override reads 100.
    b.set("mcu", 0);
    sm_update(b.get());
    EXPECT_STREQ(ro().modal, "—");
    EXPECT_STREQ(ro().pos[0][0], "—");
    EXPECT_STREQ(ro().pos[0][1], "—");
    EXPECT_STREQ(ro().pos[0][2], "0.000");
    EXPECT_EQ(ro().ov_feed, 100);
    // In an alarm the machine's spindle and coolant are shown and the program's named apart.
    b.set("mcu", 1).set("state", "Alarm").set("ctl.sp", 1).set("ctl.s", 9000).set("ctl.mist", 0).set("ctl.flood", 1);
    // Traced: ctl.sp 1, ctl.s 9000 and flood 1 become "M3 S9000 M8" in the program line, while the
    // machine line shows S0 M5 M9.
    b.set("ctl.modal[0]", 1);
    sm_update(b.get());
    EXPECT_NE(std::string(ro().modal).find("S0 · M5 M9"), std::string::npos) << ro().modal;
    EXPECT_STREQ(ro().program_modal, "In the program: M3 S9000 M8 - the reset clears them");
    // A work offset of 11 also falls back to G54.
    b.set("ctl.wcs", 11);
    sm_update(b.get());
    EXPECT_STREQ(ro().wcs, "G54");
}

TEST(SmState, SpindleGaugeAndPowerBarLevels)
{
    const struct {
        double rpm;
        int level;
    } speeds[] = {{11800, 0}, {11300, 2}, {0, 4}};
    for (auto &c : speeds) {
        studio_fresh(false);
        snap_builder b = on();
        b.set("spindle.rpm", c.rpm).set("spindle.cmd", 12000).set("spindle.run", c.rpm > 0);
        sm_update(b.get());
        EXPECT_EQ(ro().gauges[0].level, c.level) << c.rpm;
        EXPECT_EQ(ro().gauges[0].target, 12000);
    }
    // After the loop this is the stopped case, yet it still names the commanded speed.
    EXPECT_EQ(ro().gauges[0].detail, "commanded 12" + THIN + "000");
    const struct {
        double watts;
        int level;
    } powers[] = {{700, 2}, {810, 3}, {600, 1}};
    for (auto &c : powers) {
        studio_fresh(false);
        snap_builder b = on();
        b.set("cut.cutting", 1).set("cut.power", c.watts).set("cut.force", 120).set("cut.margin", 0.5);
        sm_update(b.get());
        EXPECT_EQ(ro().bars[1].level, c.level) << c.watts;
    }
    // Without a value a bar is grey; a value that is not finite reads 0.
    studio_fresh(false);
    snap_builder b = on();
    sm_update(b.get());
    EXPECT_EQ(ro().bars[0].level, 4);
    EXPECT_STREQ(ro().bars[0].value_text, "—");
    // A NaN force, an infinite power and a NaN margin each read 0, and the third bar shows a value
    // instead of a dash.
    b.set("cut.cutting", 1).set("cut.force", NAN).set("cut.power", INFINITY).set("cut.margin", NAN);
    sm_update(b.get());
    EXPECT_EQ(ro().bars[0].value, 0);
    EXPECT_STREQ(ro().bars[0].value_text, "0");
    EXPECT_EQ(ro().bars[1].value, 0);
    EXPECT_EQ(ro().bars[2].value, 0);
    EXPECT_STRNE(ro().bars[2].value_text, "—");
}

TEST(SmState, DistanceToGo)
{
    const struct {
        const char *program;
        int line;
        double wx;
        const char *x, *y, *z;
    } cases[] = {
        {"G90 G21\nG0 X10 Y5\nG1 X20", 3, 12, "8.000", "0.000", "0.000"},
        {"G53 G0 Z-5\nG91 G1 Z-1", 2, 0, "0.000", "0.000", "—"},
        {"G90 G0 X1\nG91 G1 X2\nG1 X3", 3, 1, "5.000", "0.000", "0.000"},
        {"G91\nG1 X2\nG1 X3", 3, 1, "—", "0.000", "0.000"},
        {"G20 G90\nG1 X1", 2, 20, "5.400", "0.000", "0.000"},
        {"G0 X1\n#1=5\nG91 X1", 3, 0, "—", "0.000", "0.000"},
        {"G0 X1\nG81 X5 Z-2", 2, 0, "—", "—", "—"},
    };
    for (auto &c : cases) {
        studio_fresh(false);
        sm_program("p.nc", c.program);
        snap_builder b = on();
        b.set("state", "Run").set("job.running", 1).set("job.line", c.line).set("wpos", {c.wx, 0, 0});
        sm_update(b.get());
        EXPECT_STREQ(ro().to_go[0], c.x) << c.program;
        EXPECT_STREQ(ro().to_go[1], c.y) << c.program;
        EXPECT_STREQ(ro().to_go[2], c.z) << c.program;
    }
    // Going back to the top reads the lines again.
    studio_fresh(false);
    sm_program("p.nc", "G0 X10\nG91\nG1 X1\nG90");
    snap_builder b = on();
    b.set("state", "Run").set("job.running", 1).set("job.line", 3).set("wpos", {10, 0, 0});
    sm_update(b.get());
    EXPECT_STREQ(ro().to_go[0], "1.000");
    b.set("job.line", 1);
    sm_update(b.get());
    EXPECT_STREQ(ro().to_go[0], "0.000");
    b.set("job.line", 3);
    sm_update(b.get());
    EXPECT_STREQ(ro().to_go[0], "1.000");
    // A check run or no controller has no distance to go.
    b.set("job.checkrun", 1);
    sm_update(b.get());
    EXPECT_STREQ(ro().to_go[0], "—");
}

TEST(SmState, CountersMoveOnlyForWhatChanged)
{
    studio_fresh(false);
    snap_builder b = on();
    b.set("t", 10).set("spindle.rpm", 9000).set("spindle.cmd", 9000).set("ai.port", 8766);
    sm_update(b.get());
    const sm_top_bar_t *top = sm_top_bar();
    // The first update sets every counter, and these are their values to compare against.
    int revs[4] = {top->rev, bar().rev, bar().clock_rev, ro().rev};
    // An identical snapshot moves no counter.
    sm_update(b.get());
    top = sm_top_bar();
    EXPECT_EQ(top->rev, revs[0]);
    EXPECT_EQ(bar().rev, revs[1]);
    EXPECT_EQ(bar().clock_rev, revs[2]);
    EXPECT_EQ(ro().rev, revs[3]);
    // A new time moves only clock_rev, by one.
    b.set("t", 10.5);
    sm_update(b.get());
    EXPECT_EQ(sm_top_bar()->rev, revs[0]);
    EXPECT_EQ(bar().rev, revs[1]);
    EXPECT_EQ(bar().clock_rev, revs[2] + 1);
    EXPECT_EQ(ro().rev, revs[3]);
    EXPECT_STREQ(sm_top_bar()->ai, "AI on");
    // The client count changes the top bar from "AI on" to "AI connected", and the new rpm moves
    // the readouts. Each counter rises by exactly one.
    b.set("ai.clients", 2).set("spindle.rpm", 8000);
    sm_update(b.get());
    EXPECT_EQ(sm_top_bar()->rev, revs[0] + 1);
    EXPECT_EQ(ro().rev, revs[3] + 1);
    EXPECT_STREQ(sm_top_bar()->ai, "AI connected");
}

TEST(SmState, StateLabelsAndKinds)
{
    const struct {
        const char *state, *label;
    } labels[] = {{"Idle", "Idle"}, {"Hold:0", "Hold"}, {"Door:1", "Door"}, {"Home", "Homing"}, {"Tool", "Tool change"},
                  {"Holdx", "—"},   {"Bogus", "—"},      {"", "—"}};
    for (auto &l : labels) EXPECT_STREQ(sm_state_label(l.state), l.label) << l.state;
    EXPECT_STREQ(sm_state_label(nullptr), "");
    studio_fresh(false);
    snap_builder b = on();
    b.set("state", "Hold:1");
    sm_update(b.get());
    EXPECT_EQ(bar().state_kind, 3);
    EXPECT_EQ(bar().key_feed_hold, 3);
    // With the mains off, state_kind is 5 and the text is "Off" whatever the state says.
    b.set("mains", 0);
    sm_update(b.get());
    EXPECT_EQ(bar().state_kind, 5);
    EXPECT_STREQ(bar().state, "Off");
    // Traced: 0.25 reads "25 %", and 75 s left reads "about 1:15 left".
    b.set("mains", 1).set("to_end", 1).set("to_end_frac", 0.25).set("to_end_left_s", 75);
    sm_update(b.get());
    EXPECT_EQ(bar().state_kind, 1);
    EXPECT_STREQ(bar().state, "To the end");
    EXPECT_STREQ(bar().part_percent, "25 %");
    EXPECT_STREQ(bar().part_time, "about 1:15 left");
}

TEST(SmState, AProgramThatStopsInAnAlarmKeepsItsLine)
{
    studio_fresh(false);
    sm_program("cut.nc", "G0 X0\n(Roughing)\nG1 X5\nG1 X6\nG1 X7");
    snap_builder b = on();
    b.set("job.name", "cut.nc").set("job.lines", 5).set("t", 100);
    sm_update(b.get());
    b.set("state", "Run").set("job.running", 1).set("job.line", 4).set("job.plan_s", 100);
    sm_update(b.get());
    EXPECT_STREQ(bar().program, "cut.nc · line 4 / 5");
    EXPECT_STREQ(bar().where, "Roughing");
    EXPECT_DOUBLE_EQ(bar().fraction, 0.8);
    EXPECT_STREQ(bar().part_line, "line 4 / 5");
    EXPECT_EQ(sm_stop_line(), 0);
    // With the alarm at 130 s, the stop line is 4 and the run time is 130 - 100 = 30 s, shown as
    // "0:30 run".
    b.set("t", 130).set("job.running", 0).set("alarm", 1).set("state", "Alarm");
    sm_update(b.get());
    EXPECT_EQ(sm_stop_line(), 4);
    EXPECT_STREQ(bar().part_line, "stopped at line 4");
    EXPECT_STREQ(bar().part_time, "Roughing · 0:30 run");
    // A run that ends without an alarm leaves no stop line.
    b.set("alarm", 0).set("state", "Run").set("job.running", 1);
    sm_update(b.get());
    b.set("state", "Idle").set("job.running", 0);
    sm_update(b.get());
    EXPECT_EQ(sm_stop_line(), 0);
}

TEST(SmState, RunHistoryKeepsSixtyFourRuns)
{
    studio_fresh(false);
    // The history may already hold runs, so the expected count is that number plus 70, capped at
    // 64.
    int before = sm_hist.count;
    snap_builder b = on();
    b.set("job.name", "/home/me/parts/bracket.nc");
    for (int i = 0; i < 70; i++) {
        b.set("job.running", 1).set("t", i * 10.0);
        sm_update(b.get());
        b.set("job.running", 0).set("t", i * 10.0 + 4).set("job.end", i == 69 ? 0 : 1);
        sm_update(b.get());
    }
    EXPECT_EQ(before + 70 > 64 ? 64 : before + 70, sm_hist.count);
    const sm_run_t &last = sm_hist.runs[sm_hist.count - 1];
    EXPECT_STREQ(last.name, "bracket.nc");
    // The name is kept without its directory. The last run started at 69 × 10 = 690 s and lasted 4
    // s.
    EXPECT_EQ(last.end, 2);   // an end kind of 0 counts as stopped
    EXPECT_DOUBLE_EQ(last.duration, 4);
    EXPECT_DOUBLE_EQ(last.started_t, 690);
}

TEST(SmState, FixedBuffersCutBeforeACharacterThatDoesNotFit)
{
    const std::string ellipsis = "…";   // three bytes
    studio_fresh(false);
    // 94 bytes plus the 3-byte ellipsis make 97, more than the 95 that fit, so the whole character
    // is dropped rather than split.
    std::string name = std::string(94, 'a') + ellipsis;   // the run's name holds 95 bytes
    std::string part = std::string(118, 'b') + ellipsis;  // the bar's part name 119
    std::string comment = std::string(158, 'c') + ellipsis;   // a comment 159
    sm_program("x.nc", ("(" + comment + ")\nG1 X1").c_str());
    snap_builder b = on();
    b.set("job.name", name.c_str()).set("state", "Run").set("job.running", 1).set("job.line", 2);
    sm_update(b.get());
    EXPECT_EQ(std::string(sm_hist.runs[sm_hist.count - 1].name), std::string(94, 'a'));
    EXPECT_EQ(std::string(bar().where), std::string(158, 'c'));
    b.set("job.name", part.c_str()).set("job.running", 0).set("job.lines", 2);
    sm_update(b.get());
    EXPECT_EQ(std::string(bar().part_name), std::string(118, 'b'));
    // buf holds 6 bytes plus the terminator. "abcd€" needs 7, so the euro is dropped. "abc€" needs
    // exactly 6 and fits. Appending "d" would need 7, so the text stays as it is.
    char buf[7] = "x";
    EXPECT_STREQ(sm_copy(buf, sizeof buf, "abcd€"), "abcd");
    EXPECT_STREQ(sm_copy(buf, sizeof buf, "abc€"), "abc€");
    EXPECT_STREQ(sm_append(buf, sizeof buf, "d"), "abc€");
}

TEST(SmState, WorkpieceLineWaitsForAReadableSetUp)
{
    studio_fresh(false);
    snap_builder b = on();
    // Text that is not JSON, and a set-up without a shape or with only two sizes, both leave the
    // workpiece line empty.
    snprintf(b.s.setup.place, sizeof b.s.setup.place, "not json");
    sm_update(b.get());
    EXPECT_STREQ(ro().workpiece, "");
    snprintf(b.s.setup.place, sizeof b.s.setup.place, "{\"size\":[100,50],\"material\":\"aluminium\"}");
    sm_update(b.get());
    EXPECT_STREQ(ro().workpiece, "");
    snprintf(b.s.setup.place, sizeof b.s.setup.place, "{\"shape\":\"block\",\"size\":[100,50,20],\"material\":\"6061\"}");
    sm_update(b.get());
    EXPECT_STREQ(ro().workpiece, "Workpiece 6061 100×50×20");
    // Updating again with the same set-up keeps the text.
    sm_update(b.get());
    EXPECT_STREQ(ro().workpiece, "Workpiece 6061 100×50×20");
}

TEST(SmState, EventNamesAndTextSums)
{
    char buf[64];
    // Bitmask 0x05 names two events, in this order, joined by a comma.
    EXPECT_STREQ(sm_events_text(0x05, buf, sizeof buf), "rapid into material, collision");
    char small[24];
    // In 24 bytes the 30-character text does not fit, so only the whole names that fit are kept.
    EXPECT_STREQ(sm_events_text(0x05, small, sizeof small), "rapid into material");
    char untouched[4] = "abc";
    // A size of 0 leaves the buffer untouched.
    sm_events_text(0x05, untouched, 0);
    EXPECT_STREQ(untouched, "abc");
    // Empty text, null and line breaks alone all give the same sum. CRLF counts as LF, a trailing
    // newline is ignored, and the order of lines matters.
    EXPECT_EQ(text_sum(""), 0x14650FB0739D0383ull);
    EXPECT_EQ(text_sum(nullptr), 0x14650FB0739D0383ull);
    EXPECT_EQ(text_sum("\r\n\n"), 0x14650FB0739D0383ull);
    EXPECT_EQ(text_sum("A\r\nB"), text_sum("A\nB"));
    EXPECT_EQ(text_sum("A\nB\n"), text_sum("A\nB"));
    EXPECT_NE(text_sum("A\nB"), text_sum("B\nA"));
    EXPECT_EQ(text_sum("A") & 1, 1u);
    EXPECT_STREQ(op_label("rough3d"), "3D roughing");
    // An operation that is not known gives null, not an empty text.
    EXPECT_EQ(op_label("mill"), nullptr);
}

TEST(SmState, FaultLabelNamesTheFirstDriveInAlarm)
{
    studio_fresh(false);
    char buf[32];
    snap_builder b = on();
    sm_update(b.get());
    EXPECT_EQ(sm_fault_label(buf, sizeof buf), -1);
    // Drive 1 is the first in alarm, so it is reported as Y even though drive 2 is also in alarm.
    b.set("drives.state[0]", "ready").set("drives.state[1]", "alarm").set("drives.state[2]", "alarm");
    sm_update(b.get());
    EXPECT_EQ(sm_fault_label(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "Y drive ALM");
}

// A catalogue whose translations put the arguments in another order.
TEST(SmState, PositionalTranslationsFillTheTextsRight)
{
    i18n_init("en", false);
    // The translations use %n$ positions to reorder the arguments. The program text takes name,
    // stopping note, line and line count.
    std::string po = "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\"Language: eo\\n\"\n\n"
                     "msgctxt \"machine bar\"\nmsgid \"%s%s · line %d / %d\"\nmsgstr \"%4$d: %3$d · %2$s%1$s\"\n\n"
                     "msgctxt \"machine bar\"\nmsgid \"%s · T%d · G%d\"\nmsgstr \"G%3$d T%2$d %1$s\"\n";
    ASSERT_TRUE(load_text(po.data(), po.size(), "test", "eo.po", nullptr));
    resolve_fallbacks();
    ASSERT_TRUE(i18n_select("eo"));
    studio_fresh(false);
    snap_builder b = on();
    b.set("ctl.tool", 4).set("ctl.wcs", 1);
    sm_update(b.get());
    // ctl.wcs 1 reads G55 in the reordered part line.
    EXPECT_STREQ(bar().part_line, "G55 T4 Homed");
    sm_program("p.nc", "G0 X1\nG1 X2\nG1 X3");
    b.set("job.name", "p.nc").set("job.running", 1).set("job.line", 2).set("job.stopping", 1);
    sm_update(b.get());
    EXPECT_STREQ(bar().program, "3: 2 · p.ncStopping · ");
    // Switches back to English so that later tests see English texts.
    i18n_select("en");
}

// The apparatus later modules' tests lean on: commands come back in order with their texts, and
// the model's clock is the test's.
TEST(StudioApparatus, RecordsCommandsInOrderAndStepsTheClock)
{
    bridge_recorded();
    bridge_cmd_t a = {};
    a.kind = BRIDGE_RT;
    a.byte = '!';
    bridge_cmd_t b = {};
    b.kind = BRIDGE_LINE;
    char line[] = "G0 X1";
    b.text = line;
    bridge_command(&a);
    bridge_command(&b);
    std::vector<recorded_cmd> got = bridge_recorded();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].cmd.kind, BRIDGE_RT);
    EXPECT_EQ(got[0].cmd.byte, '!');
    EXPECT_EQ(got[1].text, "G0 X1");
    // Recording empties on each read, so a second call right away returns nothing.
    EXPECT_TRUE(bridge_recorded().empty());
    // clock_set fixes plat_now, and clock_step moves it forward. clock_off hands the time back to
    // the real clock.
    clock_set(5);
    EXPECT_EQ(plat_now(), 5);
    clock_step(0.25);
    EXPECT_EQ(plat_now(), 5.25);
    clock_off();
    EXPECT_NE(plat_now(), 5.25);
}
