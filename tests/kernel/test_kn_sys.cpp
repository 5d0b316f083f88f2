// System commands: the interpreter's matching, the commands' answers and state changes, the
// startup lines and build info, the short status lines and the error and alarm texts.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "kn_channel.h"
#include "kn_planner.h"
#include "kn_tick.h"
#include "kn_state.h"
#include "kn_sys.h"
#include "test_board_spindle.h"
#include "test_board_sys.h"
#include "test_board_talk.h"

// Tests the '$' system commands through channel 0 of a test board: how names are matched (upper
// case, spaces dropped, values kept as given), which commands refuse in which machine state, and
// what each command answers and changes in the kernel. Other tests build their own boards for
// real-time clock hooks, reboot support, spindle outputs and file-system hooks, because those
// commands answer differently depending on what the board offers. A second group checks the error
// and alarm text tables against a full list, and the listings built from them. The file-system
// codes appear in the error listings only when the board has the matching hooks.
struct KernelSys : ::testing::Test {
    test_board b;
    kn_kernel *k = b.k;
    void SetUp() override
    {
        b.start();
        // Discards the startup banner so the first ask0 returns only the answer to its own line.
        drain_all(b);
    }
    std::string ask0(const std::string &line) { return ask(b, 0, line); }
};

TEST_F(KernelSys, BareDollarPrintsTheShortHelp)
{
    // The help line ends with "ok", like every accepted command.
    EXPECT_EQ(ask0("$"), "[HLP:$$ $# $G $I $N $x=val $Nx=line $J=line $SLP $C $X $H $B ~ ! ? ctrl-x]\r\nok\r\n");
}

TEST_F(KernelSys, RefusedLines)
{
    struct { std::string line; const char *answer; } cases[] = {
        {"$G=1", "error:3\r\n"},        // $G takes no value: read as a setting number
        {"$X1", "error:3\r\n"},
        {"$1.5", "error:3\r\n"},
        {"$-1", "error:3\r\n"},
        {"$RST=**", "error:3\r\n"},
        {"$RST", "error:3\r\n"},
        {"$RST=x", "error:3\r\n"},
        {"$N0", "error:3\r\n"},
        {"$J", "error:3\r\n"},
        {"$SLP", "error:3\r\n"},        // sleep is off ($62)
        {"$REBOOT", "error:3\r\n"},     // the board cannot restart
        {"$RTC", "error:3\r\n"},        // nor tell the time
        {"$I=" + std::string(69, 'a'), "error:3\r\n"},
        {"$$=9999", "error:53\r\n"},
        {"$$=70000", "error:53\r\n"},
        {"$$=1.5", "error:2\r\n"},
        {"$$=x", "error:2\r\n"},
        {"$SED", "error:2\r\n"},
        {"$SED=9999", "error:53\r\n"},
        {"$9999", "error:53\r\n"},
        {"$9999=1", "error:53\r\n"},
        {"$H", "error:5\r\n"},           // homing off ($22)
    };
    for (auto &c : cases) {
        EXPECT_EQ(ask0(c.line), c.answer) << c.line;
        ask0("");                         // clear the error latch
    }
}

TEST_F(KernelSys, FileCommandsNeedAFileSystem)
{
    for (const char *line : {"$F", "$F=a.nc", "$F+", "$FR", "$F<=a.nc", "$FD=a.nc", "$FMD=d", "$FRD=d",
                             "$FF=yes", "$FI", "$FM", "$FU", "$CWD=d", "$PWD"}) {
        EXPECT_EQ(ask0(line), "error:3\r\n") << line;
        ask0("");
    }
}

TEST_F(KernelSys, NamesAreUpperCasedAndSpacesDropped)
{
    // The space between '$' and the number is dropped, and "$ $" is read as "$$"; its first line
    // is setting 0.
    EXPECT_EQ(ask0("$ 1"), "$1=25\r\nok\r\n");
    EXPECT_HEAD(ask0("$ $"), "$0=5.0\r\n");
    EXPECT_EQ(ask0("$sed=1"), "[SETTINGDESCR:1|How long the drives stay enabled after motion stops, so the axes "
                              "settle before the current is switched off. 255 keeps them enabled.]\r\nok\r\n");
}

TEST_F(KernelSys, SettingsReadAndChange)
{
    EXPECT_EQ(ask0("$1=7"), "ok\r\n");
    EXPECT_EQ(ask0("$1"), "$1=7\r\nok\r\n");
    // A fractional value is refused; the setting keeps 7, as the final check confirms.
    EXPECT_EQ(ask0("$1=7.5"), "error:2\r\n");
    ask0("");
    k->state = KN_RUN;
    // While running, reading and writing settings are both refused, and the earlier value 7 is
    // left unchanged.
    EXPECT_EQ(ask0("$1=8"), "error:8\r\n");
    EXPECT_EQ(ask0("$$"), "error:8\r\n");
    EXPECT_EQ(k->set.step_idle_delay, 7);
}

TEST_F(KernelSys, LineStaysRunnableWhenHeld)
{
    char line[] = "$j = g91x1f600";
    k->state = KN_RUN;
    // Return value 8 is the same refusal ask0 shows as error:8, yet the buffer has already been
    // rewritten in place: the name is upper-cased and the spaces before '=' are dropped, so the
    // same buffer can be executed again once the machine is idle.
    EXPECT_EQ(kn_sys_exec(k, 0, line), 8u);
    EXPECT_STREQ(line, "$J= g91x1f600");       // the value keeps its case and spaces
    k->state = KN_IDLE;
    // The rewritten buffer from the refused attempt now runs as a jog and puts the machine in the
    // jog state.
    EXPECT_EQ(kn_sys_exec(k, 0, line), 0u);
    EXPECT_EQ(k->state, (uint32_t)KN_JOG);
}

TEST_F(KernelSys, Sleep)
{
    k->set.sleep_enable = 1;
    k->state = KN_ALARM;
    // In alarm the command is answered with ok but the state does not change.
    EXPECT_EQ(ask0("$SLP"), "ok\r\n");
    EXPECT_EQ(k->state, (uint32_t)KN_ALARM);
    k->state = KN_IDLE;
    // Only the head is compared because more output may follow the ok.
    EXPECT_HEAD(ask0("$SLP"), "ok\r\n");
    EXPECT_EQ(k->state, (uint32_t)KN_SLEEP);
    // Once asleep, a second sleep request is refused as if a critical event were active.
    EXPECT_EQ(ask0("$SLP"), "error:79\r\n");
}

TEST_F(KernelSys, TogglesSayTheirNewState)
{
    // Each toggle says its new state; the second $B switches block delete back off.
    EXPECT_EQ(ask0("$B"), "[MSG:Enabled]\r\nok\r\n");
    EXPECT_EQ(k->block_delete, 1);
    EXPECT_EQ(ask0("$B"), "[MSG:Disabled]\r\nok\r\n");
    EXPECT_EQ(ask0("$S"), "[MSG:Enabled]\r\nok\r\n");
    EXPECT_EQ(k->single_block, 1);
    EXPECT_EQ(ask0("$O"), "[MSG:Enabled]\r\nok\r\n");
    EXPECT_EQ(k->opt_stop, 1);
    EXPECT_EQ(ask0("$B=1"), "error:3\r\n");   // no value taken
}

TEST_F(KernelSys, CriticalCommandsWaitForTheCriticalEventToClear)
{
    k->critical = 1;
    // While a critical event is set, both the toggle and the jog are refused with 79.
    EXPECT_EQ(ask0("$B"), "error:79\r\n");
    EXPECT_EQ(ask0("$J=G91X1F100"), "error:79\r\n");
    EXPECT_HEAD(ask0("$I"), "[VER:");              // not critical: the build info still answers
    k->critical = 0;
    // With the critical flag cleared, the sleep state alone is still enough to refuse the unlock.
    k->state = KN_SLEEP;
    EXPECT_EQ(ask0("$X"), "error:79\r\n");
}

TEST_F(KernelSys, CheckModeOnAndOff)
{
    EXPECT_EQ(ask0("$C"), "[MSG:Enabled]\r\nok\r\n");
    EXPECT_EQ(k->state, (uint32_t)KN_CHECK);
    std::string off = ask0("$C");
    // Leaving check mode performs a reset, which is why the state returns to idle.
    EXPECT_HEAD(off, "[MSG:Disabled]\r\nok\r\n");
    EXPECT_NE(off.find("Grbl 1.1f"), std::string::npos);   // the reset's banner follows the answer
    EXPECT_EQ(k->state, (uint32_t)KN_IDLE);
    k->state = KN_RUN;
    EXPECT_EQ(ask0("$C"), "error:8\r\n");
}

TEST_F(KernelSys, Unlock)
{
    EXPECT_EQ(ask0("$X"), "ok\r\n");                        // nothing to unlock
    k->state = KN_ALARM;
    k->alarm = 2;
    // An alarm is cleared with a caution message, and both the state and the alarm code go back to
    // their idle values.
    EXPECT_EQ(ask0("$X"), "[MSG:Caution: Unlocked]\r\nok\r\n");
    EXPECT_EQ(k->state, (uint32_t)KN_IDLE);
    EXPECT_EQ(k->alarm, 0u);

    struct { uint32_t alarm; uint64_t inputs; uint16_t homing; const char *answer; } cases[] = {
        {16, 0, 0, "error:49\r\n"},
        {1, (uint64_t)KN_CTL_ESTOP << 16, 0, "error:50\r\n"},
        {1, (uint64_t)KN_CTL_DOOR << 16, 0, "error:13\r\n"},
        {1, (uint64_t)KN_CTL_RESET << 16, 0, "error:18\r\n"},
        {11, 0, 0x5, "error:46\r\n"},                        // homing required, not homed
    };
    for (auto &c : cases) {
        b.inputs = c.inputs;
        // The inputs are only seen by the kernel after they are read in, so each case reads them
        // before asking.
        kn_inputs_read(k);
        k->set.homing = c.homing;
        k->state = KN_ALARM;
        k->alarm = c.alarm;
        EXPECT_EQ(ask0("$X"), c.answer) << c.alarm;
        // Every refused unlock leaves the machine in alarm.
        EXPECT_EQ(k->state, (uint32_t)KN_ALARM);
        ask0("");
    }
    // Bit 0 is the X limit; with hard limits on, an active switch blocks the unlock with 45 even
    // when homing is off.
    b.inputs = 1;                                          // X limit
    kn_inputs_read(k);
    k->set.homing = 0;
    k->set.hard_limits = 3;
    EXPECT_EQ(ask0("$X"), "error:45\r\n");
}

TEST_F(KernelSys, HomingCommandsNeedHomingAndIdleOrAlarm)
{
    k->set.homing = 1;
    EXPECT_EQ(ask0("$HX"), "error:5\r\n");                 // single axes need bit 1 too
    ask0("");
    k->state = KN_RUN;
    // With homing enabled, a running machine refuses homing as a state error.
    EXPECT_EQ(ask0("$H"), "error:8\r\n");
}

TEST_F(KernelSys, RestoreDefaults)
{
    ask0("$1=7");
    k->gc.coord[0][0] = 5;
    strcpy(k->startup[0], "G20");
    // "#" clears the coordinate offsets only; the reset's banner follows the answer.
    EXPECT_HEAD(ask0("$RST=#"), "[MSG:Restoring defaults]\r\nok\r\n\r\nGrbl");
    EXPECT_EQ(k->set.step_idle_delay, 7);                  // keeps the settings
    EXPECT_EQ(k->gc.coord[0][0], 0);
    ask0("$RST=$");
    // "$" brings the settings back to their defaults (25 for $1) and keeps the startup lines,
    // while "*" clears those too.
    EXPECT_EQ(k->set.step_idle_delay, 25);
    EXPECT_STREQ(k->startup[0], "G20");
    ask0("$RST=*");
    EXPECT_STREQ(k->startup[0], "");
    k->state = KN_RUN;
    EXPECT_EQ(ask0("$RST=$"), "error:8\r\n");
}

TEST_F(KernelSys, StartupLineIsTriedThenStored)
{
    // The line is executed before it is stored: it is upper-cased with the comment removed, and
    // G20 switches the parser to inches.
    EXPECT_EQ(ask0("$N0=g20 (inch)"), "ok\r\n");
    EXPECT_STREQ(k->startup[0], "G20");
    EXPECT_EQ(k->gc.inch, 1);
    EXPECT_EQ(ask0("$N"), "$N0=G20\r\n$N1=\r\nok\r\n");

    EXPECT_EQ(ask0("$N1=G21|G1X1"), "error:22\r\n");     // no feed rate: refused, not stored
    EXPECT_STREQ(k->startup[1], "");
    ask0("");
    // A 72-character line is too long and is neither run nor stored.
    EXPECT_EQ(ask0("$N1=G1X" + std::string(70, '1')), "error:11\r\n");
    ask0("");

    // An empty value clears the stored line.
    EXPECT_EQ(ask0("$N0="), "ok\r\n");
    EXPECT_STREQ(k->startup[0], "");
}

TEST_F(KernelSys, StartupLineInAlarmIsOnlyChecked)
{
    k->state = KN_ALARM;
    // In alarm the line is checked and stored but not executed: no steps happen and nothing is
    // queued.
    EXPECT_EQ(ask0("$N0=G0X5"), "ok\r\n");
    EXPECT_STREQ(k->startup[0], "G0X5");
    EXPECT_EQ(k->state, (uint32_t)KN_ALARM);
    EXPECT_EQ(k->steps[0], 0);
    EXPECT_FALSE(kn_motion_queued(k));
    k->state = KN_RUN;
    EXPECT_EQ(ask0("$N0=G20"), "error:8\r\n");
}

TEST_F(KernelSys, BuildInfoText)
{
    std::string text(68, 'b');
    EXPECT_EQ(ask0("$I=" + text), "ok\r\n");
    EXPECT_EQ(k->build_info, text);
    EXPECT_HEAD(ask0("$I"), "[VER:Ferrowvale 1.1f.20260923:" + text + "]\r\n");
}

TEST_F(KernelSys, ShortStatusLines)
{
    // Bit 0 is the X switch and bit 9 is the Y switch on the second bank; second_switches bit 1
    // tells the kernel that Y has a second switch.
    b.inputs = 0x0201;                                   // X first switch, Y second switch
    b.port.second_switches = 0x02;
    kn_inputs_read(k);
    EXPECT_EQ(ask0("$LIM"), "[LIMITS:X,Y,,]\r\nok\r\n");
    EXPECT_EQ(ask0("$HSS"), "[HOMES:XY,:L]\r\nok\r\n");   // X on its one switch, Y on its max-end one
    k->last_control = KN_CTL_RESET | KN_CTL_DOOR | KN_CTL_ESTOP;
    // 0x0104 sets bit 2 in the low byte and bit 0 in the high byte, which the answer reports as Z
    // in the first field and X in the second.
    k->limit_latch = 0x0104;
    EXPECT_EQ(ask0("$LEV"), "[LASTEVENTS:RDE,Z,X,,]\r\nok\r\n");
    // 0x3F7 clears bit 3 of the control mask, and the D drops out of the letters.
    b.port.control_mask = 0x3F7;                         // no door input
    EXPECT_EQ(ask0("$LEV"), "[LASTEVENTS:RE,Z,X,,]\r\nok\r\n");
    b.port.uarts = 2;
    EXPECT_EQ(ask0("$PORTS"), "[PORT:1|UART||]\r\n[PORT:2|UART||]\r\nok\r\n");
    // With nothing to report, these commands answer only with ok.
    EXPECT_EQ(ask0("$PINS"), "ok\r\n");
    EXPECT_EQ(ask0("$DWNGRD"), "ok\r\n");
}

TEST_F(KernelSys, GcodeStateAsksForTheHomedField)
{
    std::string gc = ask0("$G");
    EXPECT_HEAD(gc, "[GC:G0 G");
    EXPECT_TAIL(gc, "]\r\nok\r\n");
    // Besides answering, $G sets report bit 0x0020 on the channel, which asks for the homed field.
    EXPECT_TRUE(k->ch[0].report & 0x0020);
}

TEST_F(KernelSys, SpindleLines)
{
    EXPECT_EQ(ask0("$SPINDLES"), "0 - Huanyang v1\r\nok\r\n");
    EXPECT_EQ(ask0("$SPINDLESH"), "[SPINDLE:0|0|2|*SDRVE|Huanyang v1|0.0,1000.0]\r\nok\r\n");

    spindle_board p;
    p.fit_vfd();
    p.start();
    drain_all(p);
    // Once the drive's limits are unknown, the R flag drops out of the flag letters.
    p.k->sp.vfd_limits_known = 0;
    EXPECT_EQ(ask(p, 0, "$SPINDLESH"), "[SPINDLE:0|0|2|*SDVE|Huanyang v1|0.0,1000.0]\r\nok\r\n");

    spindle_board w;
    w.fit_pwm();
    w.start();
    drain_all(w);
    EXPECT_EQ(ask(w, 0, "$SPINDLES"), "0 - PWM\r\nok\r\n");
    EXPECT_EQ(ask(w, 0, "$SPINDLESH"), "[SPINDLE:0|0|0|*DIRV|PWM|0.0,1000.0]\r\nok\r\n");
    // Setting $32 to 1 on a PWM spindle adds the L flag.
    EXPECT_EQ(ask(w, 0, "$32=1"), "ok\r\n");
    EXPECT_EQ(ask(w, 0, "$SPINDLESH"), "[SPINDLE:0|0|0|*DLIRV|PWM|0.0,1000.0]\r\nok\r\n");
}

struct clock_board : test_board {
    int64_t clock = 0;
    bool settable = true;
    clock_board()
    {
        // The hooks get the board back through the user pointer, so each board keeps its own
        // clock.
        port.rtc_get = [](void *u, int64_t *s) {
            *s = static_cast<clock_board *>(u)->clock;
            return true;
        };
        port.rtc_set = [](void *u, int64_t s) {
            auto *c = static_cast<clock_board *>(u);
            // When the clock is not settable, rtc_set returns false and the stored time stays
            // unchanged.
            if (c->settable) c->clock = s;
            return c->settable;
        };
    }
};

TEST(KernelSysClock, ReadAndSet)
{
    clock_board c;
    c.start();
    drain_all(c);
    EXPECT_EQ(ask(c, 0, "$RTC=2026-09-23T12:34:56"), "ok\r\n");
    EXPECT_EQ(ask(c, 0, "$RTC"), "[RTC:2026-09-23T12:34:56]\r\nok\r\n");
    // Month 13 fails as an invalid number (error:2), while a clock that refuses to be set gives
    // error:3.
    EXPECT_EQ(ask(c, 0, "$RTC=2026-13-01T00:00:00"), "error:2\r\n");
    ask(c, 0, "");
    c.settable = false;
    EXPECT_EQ(ask(c, 0, "$RTC=2026-09-23T00:00:00"), "error:3\r\n");
}

TEST(KernelSysReboot, AsksTheBoard)
{
    test_board r;
    // Only a board that reports reboot support accepts $REBOOT; the counter shows the board was
    // asked exactly once.
    r.has_reboot = true;
    r.start();
    drain_all(r);
    EXPECT_EQ(ask(r, 0, "$REBOOT"), "ok\r\n");
    EXPECT_EQ(r.reboots, 1);
}

// A jog line travels from the channel through the dispatcher to the interpreter's jog entry.
TEST_F(PwmBoardTest, JogEndToEnd)
{
    b.line("$j=g91 x1 f600");
    // The jog state is set as soon as the line is taken, before any motion happens.
    EXPECT_EQ(k->state, (uint32_t)KN_JOG);
    for (int i = 0; i < 5000 && !kn_motion_idle(k); i++) b.run_ms(1);
    b.run_ms(5);
    EXPECT_EQ(b.take(), "ok\r\n");
    // A 1 mm jog gives 250 steps, this fixture's X resolution.
    EXPECT_EQ(k->steps[0], 250);
    EXPECT_EQ(k->state, (uint32_t)KN_IDLE);
    k->state = KN_RUN;
    b.line("$J=G91X1F600");
    // While running, the same jog is refused with the state error.
    EXPECT_EQ(b.take(), "error:8\r\n");
}

// ---------------------------------------------------------------------------------------------
// Code texts

TEST(KernelSysTexts, EveryErrorAndAlarmHasItsText)
{
    // Lists every defined error code with its text; the codes skip 59, 61, 67 to 70 and 90 to 252,
    // and each of these gaps must give no text.
    static const struct { uint32_t code; const char *text; } errors[] = {
        {0, ""},
        {1, "A G-code word has no letter: every word is a letter followed by a number."},
        {2, "A number is missing or is not a valid number."},
        {3, "Unknown or unsupported '$' command."},
        {4, "A negative value was given where only positive values are allowed."},
        {5, "Homing is not enabled in the settings ($22)."},
        {6, "The step pulse must be at least 2 microseconds long."},
        {7, "Stored settings could not be read; the affected settings were set to their defaults."},
        {8, "This '$' command is only accepted while the machine is idle."},
        {9, "G-code is not accepted during an alarm or while jogging."},
        {10, "Soft limits need homing: enable homing ($22) first."},
        {11, "The line was longer than the controller accepts and was not executed."},
        {12, "The value would make the step rate higher than the controller can produce."},
        {13, "The safety door is open."},
        {14, "The text is too long to be stored (startup line or build info)."},
        {15, "The jog target is outside the machine's travel; the jog was not done."},
        {16, "A jog command needs '=' and may only contain jog words."},
        {17, "Laser mode needs a PWM spindle output."},
        {18, "The controller was reset."},
        {19, "The value must be greater than zero."},
        {20, "The block holds an unsupported or invalid G-code command."},
        {21, "Two commands of the same modal group in one block."},
        {22, "No feed rate has been set."},
        {23, "This command needs a whole number."},
        {24, "Two commands in the block both want the axis words."},
        {25, "A word appears twice in the block."},
        {26, "The command needs axis words and the block has none."},
        {27, "Invalid line number."},
        {28, "A value word the command needs is missing."},
        {29, "G59.1, G59.2 and G59.3 are not supported."},
        {30, "G53 only works with G0 and G1."},
        {31, "The block has axis words that no command uses."},
        {32, "An arc (G2/G3) needs at least one axis word in its plane."},
        {33, "The motion target is invalid."},
        {34, "The arc radius is invalid."},
        {35, "An arc (G2/G3) needs at least one offset word (I, J or K) in its plane."},
        {36, "The block has value words that no command uses."},
        {37, "G43.1 needs the configured tool length axis."},
        {38, "The tool number is higher than supported, or no such tool."},
        {39, "A value is out of range."},
        {40, "Not allowed while a tool change is waiting."},
        {41, "The spindle must run for this motion (CSS or spindle-synchronized)."},
        {42, "Threading needs the ZX plane (G18)."},
        {43, "The feed rate is higher than the maximum."},
        {44, "The spindle speed is out of range."},
        {45, "A limit switch is active: only homing is allowed."},
        {46, "Home the machine first ($H)."},
        {47, "The current tool is not known: set it with M61."},
        {48, "Conflicting value words."},
        {49, "The power-on self test failed: switch the controller off and on."},
        {50, "The emergency stop is active."},
        {51, "A motor drive reports a fault."},
        {52, "The setting value is out of range."},
        {53, "No such setting on this controller."},
        {54, "The retract position is below the drilling depth."},
        {55, "Two auto-squared axes cannot be homed together."},
        {56, "This coordinate system is locked ($486)."},
        {57, "Unexpected program start/end mark (%)."},
        {58, "The port is not available."},
        {60, "The SD card could not be mounted."},
        {62, "The directory could not be listed."},
        {63, "No such directory."},
        {64, "The SD card is not mounted."},
        {65, "No file system is mounted (no card?)."},
        {66, "The file system is read only."},
        {71, "Expression: unknown operator or function."},
        {72, "Expression: division by zero."},
        {73, "Expression: argument out of range."},
        {74, "Expression: invalid argument."},
        {75, "Expression: syntax error."},
        {76, "Expression: the result is no number."},
        {77, "Authentication required."},
        {78, "Access denied."},
        {79, "Not allowed while a critical event is active."},
        {80, "This O-word statement needs a program the controller can read again (from its file system)."},
        {81, "Unknown or misplaced O-word statement."},
        {82, "Too many O-word blocks or calls open at once."},
        {83, "No room left for the O-word statement."},
        {84, "The file could not be opened."},
        {85, "The file system could not be formatted."},
        {86, "The port cannot be used."},
        {87, "There is a tool in the spindle."},
        {88, "There is no tool in the spindle."},
        {89, "The file could not be deleted."},
        {253, "User-defined error."},
    };
    static const char *const alarms[] = {
        "Hard limit: a limit switch was hit during motion. The position is probably lost; home again.",
        "Soft limit: the motion target is outside the machine's travel. The position is kept; you may unlock.",
        "Reset or emergency stop during motion. The position is probably lost; home again.",
        "Probe: the probe was not in the expected state when the probing cycle started.",
        "Probe: no contact within the programmed travel.",
        "Homing: the homing cycle was reset.",
        "Homing: the safety door was opened during homing.",
        "Homing: the pull-off did not clear the limit switch. Check the pull-off distance ($27) and the wiring.",
        "Homing: no limit switch found within the search distance. Check the travel settings and the wiring.",
        "Emergency stop. Release it, then reset.",
        "Homing required: run the homing cycle ($H).",
        "A limit switch is active. Clear it before going on.",
        "Probe protection: the probe was triggered outside a probing cycle.",
        "The spindle did not reach its speed in time.",
        "Homing: the second switch of an auto-squared axis was not found.",
        "The power-on self test failed.",
        "A motor drive reports a fault.",
        "Homing: the homing settings are not valid.",
        "Modbus: no answer or a bad answer from a device (e.g. the VFD).",
        "The I/O expander does not answer.",
        "The non-volatile storage (settings memory) failed.",
        "A buffer overflowed.",
    };
    // Tie the table sizes to the kernel's counts, so adding a code without adding it here breaks
    // the build.
    static_assert(sizeof errors / sizeof errors[0] == KN_ERROR_CODES);
    static_assert(sizeof alarms / sizeof alarms[0] == KN_ALARM_CODES);
    int known = 0;
    // Scans 0 to 299 so that codes outside the table are checked as well; each one without an
    // entry must return null.
    for (uint32_t code = 0; code < 300; code++) {
        const char *text = kn_text_error(code);
        known += text != nullptr;
        const char *want = nullptr;
        for (auto &e : errors)
            if (e.code == code) want = e.text;
        if (want)
            EXPECT_STREQ(text, want) << code;
        else
            EXPECT_EQ(text, nullptr) << code;
    }
    // The count of codes that have text must match KN_ERROR_CODES exactly, so no code has text
    // that the table leaves out.
    EXPECT_EQ(known, KN_ERROR_CODES);
    for (uint32_t code = 1; code <= KN_ALARM_CODES; code++) EXPECT_STREQ(kn_text_alarm(code), alarms[code - 1]);
    EXPECT_EQ(kn_text_alarm(0), nullptr);
    // Alarm codes run from 1 to 22; both 0 and 23 have no text.
    EXPECT_EQ(kn_text_alarm(23), nullptr);
    EXPECT_STREQ(kn_text_group(13), "Parking/Safety door");
    EXPECT_EQ(kn_text_group(4), nullptr);
}

TEST_F(KernelSys, AlarmListing)
{
    std::string out = ask0("$EA");
    EXPECT_EQ(count_of(out, "[ALARMCODE:"), 22);
    EXPECT_HEAD(out, "[ALARMCODE:1||Hard limit: a limit switch was hit during motion. The position is "
                                  "probably lost; home again.]\r\n[ALARMCODE:2||");
    EXPECT_TAIL(out, "[ALARMCODE:22||A buffer overflowed.]\r\nok\r\n");
    std::string csv = ask0("$EAG");
    EXPECT_HEAD(csv, "\"Alarm Code in v1.1+\",\" Alarm Message in v1.0-\",\" Alarm Description\"\r\n"
                                 "\"1\",\"N/A\",\"Hard");
    EXPECT_TAIL(csv, "\"22\",\"N/A\",\"A buffer overflowed.\"\r\nok\r\n");
    // The header line, 22 alarm rows and the ok line make 24 CRLFs.
    EXPECT_EQ(count_of(csv, "\r\n"), 24);
}

TEST_F(KernelSys, ErrorListingLeavesOutFileSystemCodesWithoutOne)
{
    std::string out = ask0("$EE");
    EXPECT_HEAD(out, "[ERRORCODE:0||]\r\n[ERRORCODE:1||A G-code word has no letter: every word is a "
                                  "letter followed by a number.]\r\n");
    // Without a file system, 8 of the file-system codes are left out of the listing; 62 is one of
    // them.
    EXPECT_EQ(count_of(out, "[ERRORCODE:"), KN_ERROR_CODES - 8);
    EXPECT_EQ(count_of(out, "[ERRORCODE:62|"), 0);
    EXPECT_EQ(count_of(out, "[ERRORCODE:253||User-defined error.]\r\nok\r\n"), 1);
    std::string csv = ask0("$EEG");
    EXPECT_HEAD(csv, "\"Error Code in v1.1+\",\"Error Message in v1.0-\",\"Error Description\"\r\n"
                                 "\"0\",\"N/A\",\"\"\r\n");
    // The header line, the listed codes and the ok line.
    EXPECT_EQ(count_of(csv, "\r\n"), 1 + KN_ERROR_CODES - 8 + 1);
}

TEST(KernelSysCodes, ListedCodesFollowTheFileSystem)
{
    test_board b;
    b.start();
    // On a board without file-system hooks, 60 and 62 are not listed, but 84 is.
    EXPECT_FALSE(kn_error_listed(b.k, 62));
    EXPECT_FALSE(kn_error_listed(b.k, 60));
    EXPECT_TRUE(kn_error_listed(b.k, 84));
    // Any fs_open hook counts as having a file system; this one returns null every time.
    b.port.fs_open = [](void *, const char *) -> void * { return nullptr; };
    EXPECT_TRUE(kn_error_listed(b.k, 62));
    EXPECT_FALSE(kn_error_listed(b.k, 64));
    // 64 is listed only once the file system is also removable.
    b.port.fs_removable = 1;
    EXPECT_TRUE(kn_error_listed(b.k, 64));
}

TEST_F(KernelSys, CommandHelp)
{
    std::string out = ask(b, 0, "$HELP COMMANDS");
    EXPECT_HEAD(out, "$G - show the G-code parser state.\r\n");
    // One line per command except four that have no help line, plus the ok line.
    EXPECT_EQ(count_of(out, "\r\n"), KN_COMMANDS - 4 + 1);
    EXPECT_EQ(count_of(out, "$HY"), 1);                  // only inside the $HX line
    EXPECT_TAIL(out, "$PWD - show the working directory.\r\nok\r\n");
}

TEST_F(KernelSys, EnumerateAll)
{
    std::string out = ask0("$E*");
    size_t alarm = out.find("[ALARMCODE:1|"), error = out.find("[ERRORCODE:0|");
    size_t group = out.find("[SETTINGGROUP:0|"), setting = out.find("[SETTING:0|");
    // All enumerations go out in one answer, in this order: alarms, errors, setting groups,
    // settings, with a single ok at the end.
    EXPECT_EQ(alarm, 0u);
    EXPECT_LT(alarm, error);
    EXPECT_LT(error, group);
    EXPECT_LT(group, setting);
    EXPECT_TAIL(out, "ok\r\n");
    EXPECT_EQ(count_of(out, "ok\r\n"), 1);
}
