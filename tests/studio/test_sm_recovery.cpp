// The alarm advice, the recovery steps, the injected-fault memory and the restart from a line.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "prog/txt.h"
#include "studio/sm_private.h"
#include "studio/studio_info.h"
#include "studio_fixture.h"
#include "ui/bridge.h"

namespace {

// Powered, controller up, KM1 closed and the bus up, homed, in the given state.
snap_builder powered(const char *state)
{
    // Every drive's state string is set to "ready", so a test that writes "alarm" into one drive
    // names exactly that drive.
    snap_builder b;
    b.set("mains", 1).set("v24", 1).set("mcu", 1).set("state", state).set("homed", 7);
    b.s.drives.present = 1;
    b.s.drives.km1 = b.s.drives.bus = 1;
    for (auto &d : b.s.drives.state) strcpy(d, "ready");
    return b;
}

// Collects the recovery step names in order, as many as n_steps says.
std::vector<std::string> step_names(void)
{
    std::vector<std::string> out;
    const sm_recovery_t *r = sm_recovery();
    for (int i = 0; i < r->n_steps; i++) out.push_back(r->steps[i].name);
    return out;
}

const sm_machine_bar_t &mbar(void)
{
    return *sm_machine_bar();
}

// Stands in for the tool runner once it is put into sm_runner. start records the tool name, its
// arguments and the done callback and answers start_ok, and busy answers busy_now. The members are
// static so that plain function pointers reach them, and the test calls the stored done itself to
// deliver a result.
struct fake_runner {
    static inline bool busy_now, start_ok = true;
    static inline std::string name, args;
    static inline sgn_done_fn done;
    static bool start(const char *n, const char *a, sgn_done_fn d, uintptr_t)
    {
        name = n;
        args = a;
        done = d;
        return start_ok;
    }
    static bool busy(void) { return busy_now; }
};

}  // namespace

TEST(SmRecovery, AlarmTwoUnlocksAfterAReset)
{
    studio_fresh(false);
    // A fixed clock makes the delay after a reset exact.
    clock_set(1000);
    snap_builder b = powered("Alarm");
    b.set("alarm", 2);
    sm_update(b.get());
    EXPECT_EQ(std::string(mbar().advice),
              std::string("ALARM:2 ") + txt_alarm(2) + ": unlock, then check the program and the work zero");
    EXPECT_EQ(mbar().advice_level, 1);
    EXPECT_STREQ(mbar().next_action, "Reset");
    EXPECT_STREQ(mbar().next_step, "Next step: Reset");
    EXPECT_EQ(step_names(), (std::vector<std::string>{"Reset", "Unlock"}));
    EXPECT_EQ(sm_recovery()->current, 0);
    EXPECT_STREQ(sm_recovery()->title, "ALARM:2 recovery steps");
    EXPECT_STREQ(sm_recovery()->steps[0].key, "F12");
    // Command 3 is the reset. At 0.5 s the step has not advanced, and by 0.7 s it has, so the
    // reset counts after a delay between those two.
    ASSERT_TRUE(sm_run(3));   // Reset notes the alarm it reset at
    clock_step(0.5);
    sm_update(b.get());
    EXPECT_STREQ(mbar().next_action, "Reset");   // the reset has not had its moment yet
    clock_step(0.2);
    sm_update(b.get());
    EXPECT_STREQ(mbar().next_action, "Unlock");
    EXPECT_EQ(sm_recovery()->current, 1);
    // A reset at another alarm does not count.
    b.set("alarm", 1);
    sm_update(b.get());
    EXPECT_STREQ(mbar().next_action, "Reset");
    // Alarm 1 lists two more steps than alarm 2: jogging off the limit switch and homing.
    EXPECT_EQ(step_names(), (std::vector<std::string>{"Reset", "Unlock", "Jog off the limit switch", "Home"}));
    clock_off();
}

TEST(SmRecovery, DriveAlarmNamesTheInjectedFault)
{
    studio_fresh(false);
    clock_set(5000);
    // The fault is noted at clock 5000, and the alarm comes 600 s later.
    sm_fault_injected("y_max short");
    clock_step(600);
    snap_builder b = powered("Alarm");
    b.set("alarm", 17);
    strcpy(b.s.drives.state[1], "alarm");
    sm_update(b.get());
    // Drive index 1 reporting "alarm" under ALARM:17 gives action 3 and five steps.
    EXPECT_EQ(sm_next_action(), 3);
    EXPECT_EQ(sm_recovery()->n_steps, 5);
    EXPECT_STREQ(mbar().next_action, "Press the E-stop");
    std::string cause = sm_recovery()->cause;
    // The time in the cause is local wall-clock time, so the pattern accepts any hh:mm:ss.
    EXPECT_TRUE(std::regex_match(cause, std::regex("Cause: the Diagnostics workspace injected \"y_max short\" "
                                                   "\\([0-2][0-9]:[0-5][0-9]:[0-5][0-9], you\\)\\. Y's drive reports ALM: .*")))
        << cause;
    // An hour later only the drive is named.
    clock_step(3000.5);
    sm_update(b.get());
    // At 3600.5 s after the injection the fault is no longer named, so the memory lapses somewhere
    // between 600 and 3600.5 s.
    EXPECT_STREQ(sm_recovery()->cause,
                 "Cause: Y's drive reports ALM: the controller stops all axes, the spindle and the pump.");
    clock_off();
}

// Each case starts from a fresh model and a powered snapshot, and changes only the motion modal,
// probe, mains, E-stop, tool-change and KM1 fields.
TEST(SmRecovery, StateRules)
{
    const struct {
        const char *state;
        int motion, probe, tc, tool_auto, mains, estop, km1;
        int action;
        const char *advice;
    } cases[] = {
        {"Hold:0", 140, 1, 0, 0, 1, 0, 1, 5,
         "The probe touched during a feed hold: press \"Reset\" and probe again - \"Cycle start\" would drive on past the "
         "contact"},
        {"Hold:0", 1, 0, 0, 0, 1, 0, 1, 8, "Feed hold: press \"Cycle start\" to go on"},
        {"Tool", 0, 0, 4, 0, 1, 0, 1, 8, "Tool change: put T4 in, measure it, then press \"Cycle start\""},
        {"Tool", 0, 0, 4, 1, 1, 0, 1, 0, "No alarm"},
        {"Idle", 0, 0, 0, 0, 0, 0, 1, 1, "Main switch off (QF1): controller, drives and VFD without power"},
        {"Idle", 0, 0, 0, 0, 1, 0, 0, 4, "The drives have no power (KM1 open): press \"Power on\""},
        {"Idle", 0, 0, 0, 0, 1, 1, 1, 2, "E-stop pressed: the machine is stopped, the drives have no power"},
    };
    for (auto &c : cases) {
        studio_fresh(false);
        snap_builder b = powered(c.state);
        b.set("ctl.modal[0]", c.motion).set("probe", c.probe).set("mains", c.mains).set("estop_button", c.estop);
        b.s.job.tc = c.tc;
        b.s.job.tool_auto = (uint8_t)c.tool_auto;
        b.s.drives.km1 = (uint8_t)c.km1;
        sm_update(b.get());
        EXPECT_EQ(sm_next_action(), c.action) << c.state << " " << c.advice;
        EXPECT_STREQ(mbar().advice, c.advice);
    }
    // A pressed E-stop (the last case) lists its four steps.
    EXPECT_EQ(step_names(), (std::vector<std::string>{"Release the E-stop", "Power on", "Reset", "Home"}));
}

TEST(SmRecovery, RestartLineAndText)
{
    studio_fresh(false);
    std::string t = "G0 Z5\n";
    for (int n = 2; n <= 80; n++) {
        if (n == 40) t += "(pocket the middle)\n";
        else if (n == 41) t += "(Layer 1 at Z=-1)\n";
        else if (n == 55) t += "(Layer 2 at Z=-2)\n";
        else if (n == 71) t += "(Layer 3 at Z=-3)\n";
        else t += "G1 X" + std::to_string(n) + "\n";
    }
    sm_program("p.nc", t.c_str());
    // With no stop line there is nothing to restart from: 0 and an empty text.
    EXPECT_EQ(sm_restart_line(), 0);
    EXPECT_STREQ(sm_restart_text(), "");
    sm_outl.stop_line = 57;
    EXPECT_EQ(sm_restart_line(), 55);
    EXPECT_STREQ(sm_restart_text(),
                 "After the recovery: start again from line 55 (the start of layer 2); try the start on a copy first");
    sm_outl.stop_line = 40;
    EXPECT_STREQ(sm_restart_text(),
                 "After the recovery: start again from line 40 (where this part begins); try the start on a copy first");
    sm_outl.stop_line = 3;   // the start section is no operation
    EXPECT_EQ(sm_restart_line(), 0);
}

TEST(SmRecovery, RestartPreviewAnswerAndTry)
{
    studio_fresh(false);
    // This first call drains any recorded commands, so only the preview's command is counted.
    bridge_recorded();
    sm_restart_preview(57);
    std::vector<recorded_cmd> sent = bridge_recorded();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd.kind, 30);
    EXPECT_EQ(sent[0].cmd.value, 57);
    EXPECT_TRUE(sm_restart_view()->waiting);
    EXPECT_STREQ(sm_restart_view()->status, "Working the restart out…");

    const struct {
        const char *note, *kept;
    } notes[] = {{"No program line at or after line 900 ;  ", "No program line at or after line 900"},
                 {"Spindle on first\xEF\xBC\x9B", "Spindle on first"},
                 {"two;;", "two;"}};
    // Trailing blanks around one final separator are cut, in either tested form. Only one
    // separator goes: "two;;" keeps "two;".
    for (auto &n : notes) {
        bridge_restart(nullptr, n.note, 0);
        sm_restart_take();
        EXPECT_STREQ(sm_restart_view()->note, n.kept);
    }
    EXPECT_FALSE(sm_restart_view()->waiting);

    // No program: the try is refused and nothing changes.
    sm_runner = {fake_runner::start, fake_runner::busy};
    int rev = sm_restart_view()->rev;
    // With no restart program taken yet, the try is refused without bumping rev.
    EXPECT_FALSE(sm_restart_try());
    EXPECT_EQ(sm_restart_view()->rev, rev);

    bridge_restart("G0 X1\nG1 \"Z-1\"", "From line 55;", 55);
    sm_restart_take();
    EXPECT_STREQ(sm_restart_view()->program, "G0 X1\nG1 \"Z-1\"");
    EXPECT_STREQ(sm_restart_view()->status, "It starts at line 55");
    fake_runner::busy_now = true;
    // A busy runner refuses the try.
    EXPECT_FALSE(sm_restart_try());
    fake_runner::busy_now = false;
    ASSERT_TRUE(sm_restart_try());
    EXPECT_EQ(fake_runner::name, "program_simulate");
    // The restart program is escaped as a JSON string (newline and quotes) and sent to
    // program_simulate with a 40 s budget.
    EXPECT_EQ(fake_runner::args, "{\"gcode\":\"G0 X1\\nG1 \\\"Z-1\\\"\",\"budget_s\":40}");
    EXPECT_TRUE(sm_restart_view()->trying);
    rev = sm_restart_view()->rev;
    // While a try is running, a second one is refused and rev stays the same.
    EXPECT_FALSE(sm_restart_try());   // a try is running
    EXPECT_EQ(sm_restart_view()->rev, rev);
    // A result without a report is shown with "?" in place of the cause.
    fake_runner::done(0, "{\"structuredContent\":{}}", nullptr);
    EXPECT_FALSE(sm_restart_view()->trying);
    EXPECT_STREQ(sm_restart_view()->result, "The simulation gave no report: ?");
    // An error text from the runner takes the place of the "?".
    fake_runner::done(0, nullptr, "the tool timed out");
    EXPECT_STREQ(sm_restart_view()->status, "The simulation gave no report: the tool timed out");
    // Puts the real runner back so later tests do not reach the fake.
    sm_runner = {sgn_tool_start, sgn_tool_busy};
}
