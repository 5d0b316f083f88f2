// Job streamer on the twin: the real kernel on its board with the machine's plant, the factory
// EEPROM, virtual time run in the real-time loop's slices (pump and watch after each). Each test
// runs in a child, since the plant stays powered for the life of a twin.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "board/ctl.h"
#include "board/lstat.h"
#include "entry/run.h"
#include "fg_test.h"
#include "foundation/builtin.h"
#include "foundation/json.h"
#include "machine_util.h"
#include "session/job.h"
#include "session/tcpio.h"
#include "ui/bridge.h"
#include "ui/ui_output.h"
#include "sim/nvs_emu.h"
#include "sim/sim.h"
#include "sim/sim_link.h"
#include "sim/trace.h"
#include "twin_loop.h"
#include "twin_up.h"
#include "machine/hy.h"
#include "machine/plant.h"
#include "stock/stock.h"

namespace {

// Real-time bytes the streamer sent, with their virtual time.
struct rt_byte {
    uint8_t byte;
    double t;
};
std::vector<rt_byte> g_rt;
io_effects g_link_effects;

size_t watch_realtime(const void *bytes, size_t count, int32_t tag)
{
    const uint8_t *p = (const uint8_t *)bytes;
    if (count == 1 && (p[0] >= 0x80 || p[0] == '!' || p[0] == 0x18)) g_rt.push_back({p[0], now_s()});
    return g_link_effects.host(bytes, count, tag);
}

// The machine up with its factory settings, homed (or only unlocked); "" or what went wrong.
std::string machine_up(bool home = true)
{
    return twin_machine_up(out_byte, g_out, home, [] {
        io_reset();
        g_link_effects = io_effect;
        io_effect.host = watch_realtime;
    });
}

// In a child: the machine up, then body, whose text is the failures ("" when all held).
void expect_twin(const std::function<std::string()> &body, bool home = true)
{
    std::string failed = in_child([&] {
        std::string up = machine_up(home);
        return up.empty() ? body() : "machine: " + up;
    });
    EXPECT_EQ(failed, "");
}

#define FAIL_IF(cond, what) \
    do { \
        if (cond) return std::string(what) + " (line " + std::to_string(__LINE__) + ")\n" + g_out; \
    } while (0)

TEST(JobTwin, ProgramEndingM30ReportsTheTimeToItsAnswer)
{
    expect_twin([] {
        bridge_attach();
        char line[300];
        while (bridge_take_line(line, sizeof line)) {}
        job_load("p", "G21 G91\nG1 X-5 F600 (half a second)\nM30\n");
        double t0 = now_s();
        job_start();
        FAIL_IF(!run_until([] { return !job_running(); }, 5), "the run did not end");
        // the streamer's own answers stay out of the console
        while (bridge_take_line(line, sizeof line)) FAIL_IF(!strcmp(line, "ok"), "an ok reached the console");
        FAIL_IF(job_end_code() != 1 || job_failed(), job_message());
        double took;
        FAIL_IF(sscanf(job_message(), "Done: 3 lines in %lf s (simulated time)", &took) != 1, job_message());
        // The M30's answer came before the idle ticks that ended the run.
        FAIL_IF(took < 0.5 || took > now_s() - t0 - 0.03, job_message());
        return std::string();
    });
}

TEST(JobTwin, StopWhileCuttingHoldsThenResets)
{
    expect_twin([] {
        job_load("p", "G21 G91\nG1 X-50 F300\nG1 X50\n");
        job_start();
        run_for(1.0);
        FAIL_IF(ctl_state() != CTL_RUN, "not running");
        g_rt.clear();
        job_stop();
        run_for(0.002);
        FAIL_IF(g_rt.size() != 1 || g_rt[0].byte != '!', "no feed hold first");
        FAIL_IF(!run_until([] { return ctl_state() == CTL_HOLD; }, 1), "no hold");
        FAIL_IF(!run_until([] { return !job_running(); }, 3), "the run did not end");
        FAIL_IF(g_rt.back().byte != 0x18, "no reset");
        FAIL_IF(job_end_code() != 2 || job_failed() || strcmp(job_message(), "Stopped"), job_message());
        return std::string();
    });
}

TEST(JobTwin, CheckRunsThroughAndLeavesCheckMode)
{
    expect_twin([] {
        job_load("p", "G0 X-1\nG5 X1\nG0 X-2\nG5 X2\nG0 X-3\nG0 X-4\nG5 X3\nG0 X-5\nG5 X4\nG0 X-6\n");
        char why[300];
        FAIL_IF(!job_check(why, sizeof why), why);
        FAIL_IF(!run_until([] { return !job_running(); }, 5), "the check did not end");
        FAIL_IF(job_end_code() != 6 || !job_failed(), job_message());
        std::string msg = job_message();
        FAIL_IF(msg.rfind("Check done: 10 lines, 4 lines with errors: line 2: error:", 0) != 0, msg);
        FAIL_IF(msg.find("; line 7: error:") == std::string::npos || msg.substr(msg.size() - 5) != "; …", msg);
        FAIL_IF(ctl_state() == CTL_CHECK && !run_until([] { return ctl_state() != CTL_CHECK; }, 2), "still checking");
        FAIL_IF(!run_until([] { return job_quiet(); }, 2), "check mode not left");
        double x, y, z;
        ctl_mpos(&x, &y, &z);
        FAIL_IF(x != 0, "the check moved the machine");
        job_load("p", "G0 X-1\n");
        FAIL_IF(!job_check(why, sizeof why), why);
        FAIL_IF(!run_until([] { return !job_running(); }, 5), "the second check did not end");
        FAIL_IF(strcmp(job_message(), "Check done: 1 line, the controller found no errors"), job_message());
        return std::string();
    });
}

// $341=0: the controller stops at M6 and waits for cycle start; the table's tool goes in 2 s later
// (the spindle stands), and the streamer presses cycle start 1 s after that.
TEST(JobTwin, ToolChangeFromTheTable)
{
    expect_twin([] {
        job_manual("$341=0");
        run_for(0.2);
        job_tool_table_set(3, "ball 3");
        job_tool_auto(true);
        job_load("p", "G21 G91\nT3 M6\nG1 X-1 F600\n");
        job_start();
        FAIL_IF(!run_until([] { return ctl_state() == CTL_TOOL; }, 10), "no tool change");
        double t_tool = now_s();
        FAIL_IF(!run_until([] { return !job_running(); }, 15), "the run did not end");
        FAIL_IF(job_end_code() != 1, job_message());
        double a3 = -1, start = -1;
        for (auto &b : g_rt) {
            if (b.byte == 0xA3 && a3 < 0) a3 = b.t;
            if (b.byte == 0x81) start = b.t;
        }
        FAIL_IF(a3 < 0 || a3 - t_tool > 0.05, "0xA3 not at once");
        FAIL_IF(!(start - a3 >= 3.0 && start - a3 < 3.1), "cycle start " + std::to_string(start - a3) + " s after");
        FAIL_IF(std::string(stock_tool_spec()).find("ball") == std::string::npos, stock_tool_spec());
        return std::string();
    });
}

// Single block: the streamer releases blocks itself up to the line asked for, then leaves it to
// the operator (the note waits for the next line of output), whose "Next block" releases one.
TEST(JobTwin, RunToLineStopsBeforeIt)
{
    expect_twin([] {
        job_load("p", "G21 G91\nG1 X-1 F600\nG1 X-1\nG1 X-1\nG1 X-1\nG1 X-1\n");
        job_start();
        char why[300];
        FAIL_IF(!job_run_to(4, why, sizeof why), why);
        FAIL_IF(!run_until([] { return ctl_state() == CTL_HOLD && ctl_hold_done() && !job_presses_on(); }, 10),
                "no stop");
        const char *note = job_take_note();
        FAIL_IF(!note || strncmp(note, ":: Single block: stopped before line ", 37), note ? note : "no note");
        double x, y, z;
        ctl_mpos(&x, &y, &z);
        FAIL_IF(x < -4.5 || x > -1.5, "stopped at X " + std::to_string(x));
        FAIL_IF(!job_step(why, sizeof why), why);
        FAIL_IF(!run_until([] { return ctl_state() == CTL_HOLD && ctl_hold_done(); }, 2) || !job_single_block(false),
                "no next block");
        FAIL_IF(!run_until([] { return !job_running(); }, 10) || job_end_code() != 1, job_message());
        ctl_mpos(&x, &y, &z);
        FAIL_IF(fabs(x + 5) > 0.01, "not all blocks ran: X " + std::to_string(x));
        return std::string();
    });
}

// A spindle still running down delays the tool until the drive reports under 1 rpm.
TEST(JobTwin, ToolGoesInOnceTheSpindleStands)
{
    expect_twin([] {
        job_manual("$341=0");
        run_for(0.2);
        job_tool_table_set(3, "ball 3");
        job_tool_auto(true);
        job_load("p", "G21 G91\nM3 S18000\nG4 P3\nT3 M6\nG1 X-1 F600\n");
        job_start();
        FAIL_IF(!run_until([] { return ctl_state() == CTL_TOOL; }, 20), "no tool change");
        double t_tool = now_s();
        vfd_status_t v;
        hy_status(&v);
        FAIL_IF(v.rpm < 1000, "the spindle was not running: " + std::to_string(v.rpm));
        FAIL_IF(!run_until([] { return strstr(stock_tool_spec(), "ball") != nullptr; }, 30), "no tool put in");
        hy_status(&v);
        FAIL_IF(fabs(v.rpm) >= 1, "put in at " + std::to_string(v.rpm) + " rpm");
        FAIL_IF(now_s() - t_tool < 2, "put in too early");
        FAIL_IF(!run_until([] { return !job_running(); }, 15) || job_end_code() != 1, job_message());
        return std::string();
    });
}

// The tool setter at machine X -175, Y 0 (G59.3), its top at Z -53 for the reference tool.
TEST(JobTwin, ToolSetterMeasuresTheReferenceThenALongerTool)
{
    expect_twin([] {
        char why[300];
        FAIL_IF(!job_tool_macro(true, -175, 0, -53, why, sizeof why, -40), why);
        FAIL_IF(!run_until([] { return !job_macro_running() && job_quiet(); }, 30), "the reference did not end");
        FAIL_IF(job_macro_failed() || !job_have_tool_ref(), job_macro_msg());
        double ref;
        FAIL_IF(sscanf(job_macro_msg(), "Reference tool measured: contact at MPos Z %lf", &ref) != 1, job_macro_msg());
        FAIL_IF(fabs(ref + 53) > 0.3, job_macro_msg());
        plant_cfg.tool_extra_mm = 1.5;
        FAIL_IF(!job_tool_macro(false, -175, 0, -53, why, sizeof why, -40), why);
        FAIL_IF(!run_until([] { return !job_macro_running() && job_quiet(); }, 30), "the measurement did not end");
        FAIL_IF(job_macro_failed(), job_macro_msg());
        double d;
        FAIL_IF(sscanf(job_macro_msg(), "Tool length offset G43.1 Z%lf: this tool is", &d) != 1, job_macro_msg());
        FAIL_IF(fabs(d - 1.5) > 0.01 || !strstr(job_macro_msg(), "longer"), job_macro_msg());
        FAIL_IF(g_out.find("G43.1") != std::string::npos, "the offset's answer was shown");
        return std::string();
    });
}

}  // namespace

// The line statistics of a run: every tick is charged either to a line or to no line, and a dwell
// line only takes time. A breakpoint on a later line stops the scheduler at the tick it fired.
TEST(JobTwin, LineStatisticsAndABreakpoint)
{
    expect_twin([] {
        const char *prog = "G21 G91\nG1 X-1 F600\nG4 P0.2\nG1 X-1\nM30\n";
        job_load("p", prog);
        job_start();
        FAIL_IF(!run_until([] { return !job_running(); }, 10), "the run did not end");
        jb_buf jb = {};
        lstat_json(&jb, nullptr, 0, 0, 0, 0);
        std::string s = jb.text;
        jb_free(&jb);
        char err[200];
        json_node *root = json_parse(s.c_str(), err, sizeof err);
        FAIL_IF(!root, err);
        auto num = [&](const char *k) { return json_num(json_get(root, k), -1); };
        double total = num("total_s"), lines = num("lines_s"), other = num("other_s"), timed = num("lines_timed");
        json_node *dwell = json_at(json_get(root, "per_line"), 2);
        bool dwell_ok = dwell && json_num(json_get(dwell, "line"), 0) == 3 && dwell->count == 3 &&
                        json_num(json_get(dwell, "t_s"), 0) >= 0.2;
        json_free(root);
        FAIL_IF(std::fabs(total - (lines + other)) > 1.5e-6, s);
        FAIL_IF(!(lines > 0.2) || timed < 0, s);
        FAIL_IF(!dwell_ok, s);
        FAIL_IF(s.find("\"complete\":true") == std::string::npos, s);

        lstat_break_t b = {};
        b.lines[0] = 4;
        b.count = 1;
        lstat_break_set(&b);
        job_load("p", prog);
        job_start();
        run_until([] { return !job_running(); }, 10);
        FAIL_IF(!sim.hold, "no pause");
        const lstat_stop_t *stop = lstat_break_last();
        FAIL_IF(stop->t != sim.now, "the scheduler ran on past the pause");
        FAIL_IF(stop->line != 4 || strcmp(stop->text, "Breakpoint: line 4"), stop->text);
        sim.hold = 0;
        lstat_break_set(nullptr);
        FAIL_IF(!run_until([] { return !job_running(); }, 10), "the run did not go on");
        return std::string();
    });
}

// The state poll: with only "state" armed an alarm is a state change (its bits); with "alarm"
// armed it fires "alarm" with the alarm's code.
TEST(JobTwin, AlarmBreakpoints)
{
    for (const char *spec : {"state", "alarm"}) {
        static const char *kind;
        kind = spec;
        expect_twin([] {
            lstat_break_t b = {};
            b.state = 1;
            b.alarm = !strcmp(kind, "alarm");
            lstat_break_set(&b);
            job_manual("G91 G1 X-20 F300");
            run_until([] { return false; }, 1);   // the start of the move fires "state"
            FAIL_IF(!sim.hold || strcmp(lstat_break_last()->kind, "state"), "no state change");
            sim.hold = 0;
            run_for(0.2);
            job_rt(0x18);   // reset while moving: the position is lost
            run_until([] { return false; }, 1);
            FAIL_IF(!sim.hold, "no pause at the alarm");
            const lstat_stop_t *s = lstat_break_last();
            // after the reset the controller asks for homing again: that is its alarm now
            std::string seen = std::string(s->kind) + " " + std::to_string((int)s->value);
            std::string want = b.alarm ? "alarm " + std::to_string(ctl_alarm()) : "state 1";
            FAIL_IF(seen != want || !ctl_alarm(), seen);
            return std::string();
        });
    }
}
