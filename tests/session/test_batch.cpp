// Batch runs end to end: kr5sim on small scenarios, its summary read back as JSON, the scenario
// directives and the messages of bad scenarios.

// g++ 12 with AddressSanitizer warns wrongly inside std::regex (GCC bug 105616); it has to be
// turned off before the first include.
#if defined(__SANITIZE_ADDRESS__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "child.h"
#include "foundation/json.h"
#include "test_files.h"

namespace {

const std::string SCENARIOS = KR5_SCENARIOS;

std::string read_text(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return text;
    for (int c; (c = fgetc(f)) != EOF;) text += (char)c;
    fclose(f);
    return text;
}

// The summary of a run, parsed; the test fails when it is not one JSON object.
struct Summary {
    json_node *root = nullptr;
    explicit Summary(const std::string &text)
    {
        char err[300];
        root = json_parse(text.c_str(), err, sizeof err);
        EXPECT_NE(root, nullptr) << err << "\n" << text;
    }
    ~Summary() { json_free(root); }
    double num(const char *path) { return json_num(json_path(root, path), -1); }
    std::vector<double> nums(const char *key)
    {
        std::vector<double> v;
        json_node *a = json_get(root, key);
        for (size_t i = 0; a && i < a->count; i++) v.push_back(json_num(json_at(a, i), NAN));
        return v;
    }
};

Outcome kr5sim(std::vector<const char *> args) { return run_child(KR5SIM_EXE, args); }

}  // namespace

TEST(Batch, ScenarioOfOnlyACommentGivesOneSummaryInItsOrder)
{
    TempDir dir;
    std::string s = dir / "empty.nc";
    write_text(s, "; nothing to do\n");
    Outcome r = kr5sim({s.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Summary sum(r.out);
    ASSERT_NE(sum.root, nullptr);
    ASSERT_EQ(sum.root->kind, JSON_OBJECT);
    std::vector<std::string> keys(sum.root->keys, sum.root->keys + sum.root->count);
    std::vector<std::string> order = {
        "sim_s", "wall_s", "speed_x", "tick_hz", "board", "link", "engine", "fg", "fg_resumes",
        "isr_ticks", "queue_events", "step_pulses", "lost_steps", "steps_while_disabled", "drive_model", "spindle", "rs485", "params", "nvs",
        "power", "seed", "switch_points_mm", "pos_mm", "switch_changes", "probe_changes", "setter_crash",
        "touch_probe", "pos_min", "pos_max", "step_speed_max_mm_s", "step_dv50_max_mm_s", "collisions",
        "first_collision", "first_collision_pos", "first_collision_s", "near_misses", "near_min_mm", "near_what",
        "near_pos", "near_line", "pos_valid", "pos_why",
        "pos_jump_um", "mpos", "controller", "kn_steps", "geom", "underruns", "lines_sent", "lines_skipped", "ok",
        "errors", "alarms", "resets", "last_alarm", "last_status", "trace", "hash",
    };
    EXPECT_EQ(keys, order);
    EXPECT_EQ(sum.num("tick_hz"), 24000000);
    EXPECT_STREQ(json_str(json_get(sum.root, "link"), ""), "usb_cdc");
    EXPECT_STREQ(json_str(json_get(sum.root, "engine"), ""), "kernel");
    EXPECT_EQ(sum.num("lines_sent"), 0);
    EXPECT_EQ(sum.num("errors"), 0);
    EXPECT_GT(sum.num("sim_s"), 0);   // the run waits for the controller's banner
}

// The twin is deterministic: only the wall time and the speed differ between two runs.
TEST(Batch, SameScenarioGivesTheSameSummary)
{
    TempDir dir;
    std::string s = dir / "s.nc";
    write_text(s, "G21 G90\n$$\n%sleep 0.25\n%rt ?\nG4 P0.1\n%mark half way\n%wait_idle\nG0 X1\n");
    std::string wall = "\"wall_s\": [0-9.]+, \"speed_x\": [0-9.]+";
    std::string a = kr5sim({s.c_str()}).out, b = kr5sim({s.c_str()}).out;
    EXPECT_NE(a.find("\"lines_sent\": 4, "), std::string::npos) << a;
    EXPECT_EQ(std::regex_replace(a, std::regex(wall), "-"), std::regex_replace(b, std::regex(wall), "-"));
}

// A run of this scenario with --max-time 1 stops at the limit, with its summary.
static void expect_stop_at_one_second(const char *scenario)
{
    TempDir dir;
    std::string s = dir / "wait.nc";
    write_text(s, scenario);
    Outcome r = kr5sim({"--max-time", "1", s.c_str()});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "kr5sim: stopped at --max-time 1.0 s\n");
    Summary sum(r.out);
    EXPECT_GE(sum.num("sim_s"), 1.0);
    EXPECT_LT(sum.num("sim_s"), 1.001);
}

TEST(Batch, MaxTimeStopsTheRun) { expect_stop_at_one_second("%sleep 10\n"); }

// G4 answers only after its dwell, so the run meets the time limit.
TEST(Batch, MaxTimeStopsADwell) { expect_stop_at_one_second("G4 P10\n"); }

// Comments and blank lines are not sent; '$' lines are; each answer is counted; the echo shows
// the controller's lines with their virtual time.
TEST(Batch, SenderCountsLinesAndAnswers)
{
    TempDir dir;
    std::string s = dir / "s.nc";
    write_text(s, "G21\n; a comment\n\n   \t\n$Q\n");
    Outcome r = kr5sim({"--echo", s.c_str()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("] Grbl 1.1f ['$' or '$HELP' for help]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("] error:3\n"), std::string::npos) << r.out;
    Summary sum(r.out.substr(r.out.find("\n{\n") + 1));
    EXPECT_EQ(sum.num("lines_sent"), 2);
    EXPECT_EQ(sum.num("ok"), 1);
    EXPECT_EQ(sum.num("errors"), 1);
}

// Waits run in virtual time; marks and measurements land in the event trace at their tick.
TEST(Batch, DirectivesWaitAndMark)
{
    TempDir dir;
    std::string s = dir / "s.nc", events = dir / "events.txt";
    write_text(s, "%sleep 0.5\n%mark half a second later\n%measure here\n%eol crlf\nG21\n");
    Outcome r = kr5sim({"--events", events.c_str(), s.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string ev = read_text(events);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ev, m, std::regex("\n([0-9]+) mark half a second later\n"))) << ev;
    uint64_t mark = std::stoull(m[1]);
    ASSERT_TRUE(std::regex_search(ev, m, std::regex("([0-9]+) out Grbl"))) << ev;
    uint64_t banner = std::stoull(m[1]);
    EXPECT_GE(mark, banner + 12000000);
    EXPECT_LT(mark, banner + 12000000 + 24000);
    EXPECT_NE(ev.find(" measure here pos 100.000000 75.000000 -40.000000 tip 100.000000 75.000000 -40.000000\n"),
              std::string::npos) << ev;
    Summary sum(r.out);
    EXPECT_EQ(sum.num("ok"), 1);
    EXPECT_LT(sum.num("sim_s"), 0.6);   // the LF after the CR leaves the controller quiet
}

// The pre-check previews a file from the homed machine and writes each issue at its line.
TEST(Batch, PrecheckFindsARapidIntoTheBlock)
{
    TempDir dir;
    std::string s = dir / "s.nc", p = dir / "p.nc", events = dir / "events.txt";
    std::string settings = SCENARIOS + "/kr5-settings.nc";
    write_text(p, "G21 G90 G54\n\nG0 X-100 Y-75 Z-75\n");
    write_text(s, "$H\n%wait_idle\n%precheck " + p + "\n");
    Outcome r = kr5sim({"--stock", "50,150,25,125,-60,-80", "--events", events.c_str(), settings.c_str(), s.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string ev = read_text(events);
    EXPECT_TRUE(std::regex_search(ev, std::regex(" precheck 2 [-0-9.]+ [-0-9.]+ [-0-9.]+ Line 2: a rapid move \\(G0\\) cuts ")))
        << ev;
}

// A bad scenario ends the run with its message and status 2, before any summary.
TEST(Batch, BadScenariosEndWithTheirMessage)
{
    TempDir dir;
    std::string s = dir / "bad.nc";
    std::string long_line(512, 'X');
    struct Case { std::string text, err; } cases[] = {
        {"%bogus 1\n", "sender: unknown directive '%bogus 1'\n"},
        {"%eol lfcr\n", "sender: %eol wants lf, cr or crlf, not 'lfcr'\n"},
        {"%input pedal 1\n", "sender: unknown input 'pedal'\n"},
        {"%fault x_min sideways\n", "sender: bad fault '%fault x_min sideways'\n"},
        {"%fault_at 1 nowire open\n", "sender: bad fault '%fault_at 1 nowire open'\n"},
        {"%force w 10\n", "sender: %force x|y|z NEWTON\n"},
        {"%fg_cost 1,2\n", "sender: %fg_cost LINE,PLAN,SEGMENT (us)\n"},
        {"%thermal q 1\n", "sender: %thermal x|y|z|spindle|frame|ambient|part VALUE\n"},
        {"%thermal core 3\n", "sender: %thermal x|y|z|spindle|frame|ambient|part VALUE\n"},
        {"%refine 1 2 3\n", "sender: %refine X0 X1 Y0 Y1 [RES]\n"},
        {"%refine 1 2 3 4\n", "sender: %refine X0 X1 Y0 Y1 [RES]: finer region %refine: no workpiece on the table\n"},
        {"%pad LB+RX\n", "sender: bad pad state: %pad LB+RX\n"},
        {"%precheck /nonexistent/p.nc\n", "sender: cannot read /nonexistent/p.nc\n"},
        // a line the sender cannot take whole is refused, never cut into two G-code lines
        {"; first\nG21\n" + long_line + "\n",
         "kr5sim: " + s + " line 3 is longer than 511 characters; split it into shorter lines\n"},
    };
    for (auto &c : cases) {
        write_text(s, c.text);
        Outcome r = kr5sim({s.c_str()});
        EXPECT_EQ(r.code, 2) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "") << c.err;
    }

    write_text(s, std::string(511, 'X') + "\r\n");   // the longest line is sent
    Outcome r = kr5sim({s.c_str()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"lines_sent\": 1, "), std::string::npos) << r.out;
}

// A file the run was asked to write and could not ends the run with status 2.
TEST(Batch, UnwritableOutputFileFailsTheRun)
{
    TempDir dir;
    std::string s = dir / "s.nc", events = dir / "no/such/events.txt";
    write_text(s, "G21\n");
    Outcome r = kr5sim({"--events", events.c_str(), s.c_str()});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "kr5sim: cannot write " + events + "\n");

    r = run_child("/bin/sh", {"-c", (std::string(KR5SIM_EXE) + " " + s + " > /dev/full").c_str()});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "kr5sim: cannot write the run summary\n");
}

// The scenario after the KR-5's settings runs without errors or alarms; its summary, for more checks.
static std::string run_clean(const char *scenario)
{
    std::string settings = SCENARIOS + "/kr5-settings.nc", moves = SCENARIOS + "/" + scenario;
    Outcome r = kr5sim({settings.c_str(), moves.c_str()});
    EXPECT_EQ(r.code, 0) << r.err;
    Summary sum(r.out);
    EXPECT_EQ(sum.num("errors"), 0);
    EXPECT_EQ(sum.num("alarms"), 0);
    return r.out;
}

// The moves of the built-in machine end where they were programmed,
// counted from the power-on position (not homed).
TEST(Batch, MovesEndAtTheProgrammedPositions)
{
    Summary sum(run_clean("move.nc"));
    EXPECT_EQ(sum.nums("mpos"), (std::vector<double>{-20, 40, -10}));
    EXPECT_EQ(sum.nums("pos_mm"), (std::vector<double>{80, 115, -50}));   // power-on 100, 75, -40
}

// After $H the machine origin is at the home position.
TEST(Batch, HomedMovesEndAtTheProgrammedPositions)
{
    Summary sum(run_clean("home-and-move.nc"));
    EXPECT_EQ(sum.nums("mpos"), (std::vector<double>{-60, -80, -5}));
    json_node *valid = json_get(sum.root, "pos_valid");
    for (size_t a = 0; valid && a < 3; a++) EXPECT_TRUE(json_at(valid, a)->flag) << a;
}

// Drilling cycles and a compensated contour run clean and end at the last programmed point.
TEST(Batch, DrillingAndCompensatedContour)
{
    Summary sum(run_clean("drill-and-contour.nc"));
    EXPECT_EQ(sum.nums("mpos"), (std::vector<double>{-60, -50, -5}));
}

// The gamepad in a scenario: its jog lines go through the sender, its cancel as the real-time
// byte, and A (wired to the pin by the archive) reaches the controller's cycle-start input.
TEST(Batch, GamepadJogsThroughTheSender)
{
    TempDir dir;
    std::string settings = SCENARIOS + "/kr5-settings.nc", s = dir / "pad.nc";
    write_text(s, "%pad LB+RIGHT\n%pad LB\n%wait_idle\n%pad LB+UP\n%pad A\n%sleep 0.05\n%rt ?\n"
                  "%sleep 0.01\n%pad none\n%wait_idle\n");
    Outcome r = kr5sim({settings.c_str(), s.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    Summary steps(r.out);
    EXPECT_EQ(steps.nums("mpos"), (std::vector<double>{0.1, 0.1, 0}));
    EXPECT_EQ(steps.num("pad.steps"), 2);
    EXPECT_EQ(steps.num("pad.presses"), 1);
    EXPECT_NE(r.out.find("|Pn:S|"), std::string::npos) << r.out;
    EXPECT_EQ(steps.num("errors"), 0);

    // 0.3 of 3000 mm/min for half a second, then the stick let go: about 7.5 mm back, stopped.
    write_text(s, "%pad LB lx=-1\n%sleep 0.5\n%pad LB\n%wait_idle\n");
    r = kr5sim({settings.c_str(), s.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    Summary stick(r.out);
    std::vector<double> mpos = stick.nums("mpos");
    ASSERT_EQ(mpos.size(), 3u);
    EXPECT_LT(mpos[0], -6.5);
    EXPECT_GT(mpos[0], -8.5);
    EXPECT_EQ(mpos[1], 0);
    EXPECT_GT(stick.num("pad.jogs"), 10);
    EXPECT_EQ(stick.num("pad.cancels"), 1);
    EXPECT_LT(stick.num("sim_s"), 1);
    EXPECT_EQ(stick.num("errors"), 0);
}

// A probe that touches nothing raises ALARM:5 and its line is never answered; the run does not
// wait for it, neither at its end nor in a directive, and a '$' line after it is still sent.
TEST(Batch, LinesDroppedAtAnAlarmDoNotHoldUpTheRun)
{
    TempDir dir;
    std::string settings = SCENARIOS + "/kr5-settings.nc", s = dir / "probe.nc";
    struct Case { const char *text; double errors; } cases[] = {
        {"$H\nG91\nG38.2 Z-5 F200\nG0 X-1\n", 1},   // error:9: the alarm locks G-code out
        {"$H\nG91\nG38.2 Z-5 F200\n%wait_idle\n$X\nG0 X-1\n", 0},
    };
    for (auto &c : cases) {
        write_text(s, c.text);
        Outcome r = kr5sim({"--max-time", "300", settings.c_str(), s.c_str()});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "") << c.text;
        Summary sum(r.out);
        EXPECT_LT(sum.num("sim_s"), 60) << c.text;
        EXPECT_EQ(sum.num("alarms"), 1) << c.text;
        EXPECT_STREQ(json_str(json_get(sum.root, "last_alarm"), ""), "ALARM:5");
        EXPECT_EQ(sum.num("errors"), c.errors) << c.text;
        EXPECT_EQ(sum.num("lines_sent") - sum.num("ok") - sum.num("errors"), 1) << c.text;   // the probe
    }
}

// The spindle drive answers on the bus: M3 reaches its speed without an alarm, 0 → 400 Hz in 6 s.
TEST(Batch, SpindleReachesItsSpeed)
{
    TempDir dir;
    std::string s = dir / "spindle.nc";
    write_text(s, "M3 S24000\nG4 P7\n");
    Outcome r = kr5sim({s.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("  \"spindle\": {\"vfd\": \"ready\", \"mains\": true, \"run\": true, \"f_set_hz\": 400.00, "
                         "\"f_out_hz\": 400.00, "),
              std::string::npos)
        << r.out;
    Summary sum(r.out);
    EXPECT_EQ(sum.num("alarms"), 0);
    EXPECT_EQ(sum.num("errors"), 0);
    EXPECT_EQ(sum.num("spindle.ignored"), 0);
    EXPECT_STREQ(json_str(json_path(sum.root, "spindle.fault"), "?"), "");
}

// Programs back to back with the spindle: M5 waits until the drive reads 0 (6 s from 24,000 rpm),
// so a next M3 spins up from rest within its 15 s; a spindle left coasting by program end and
// started again the same way is at speed at once, while one started the other way first has to
// pass through 0. No case may raise ALARM:14 with the spindle at its speed.
TEST(Batch, SpindleStartsAgainAfterTheProgramBefore)
{
    TempDir dir;
    std::string settings = SCENARIOS + "/kr5-settings.nc", first = dir / "first.nc", next = dir / "next.nc";
    struct Case { const char *first, *next; double rpm_lo, rpm_hi, sim_lo, sim_hi; } cases[] = {
        {"M3 S24000\nG4 P1\nM5\nM30\n", "G0 X1\nM3 S24000\nG4 P1\n", 22800, 25200, 18, 22},
        {"M3 S24000\nG4 P1\n", "M5\n", 0, 0, 12, 14},
        {"M3 S24000\nG4 P1\nM5\n", "M3 S24000\n", 22800, 25200, 17, 20},
        {"M3 S24000\nG4 P1\nM30\n", "G0 X1\nM3 S24000\nG4 P1\n", 22800, 25200, 7, 9},
        {"M3 S24000\nG4 P1\nM30\n", "G0 X1\nM4 S24000\nG4 P1\n", -25200, -22800, 15, 22},
    };
    for (auto &c : cases) {
        write_text(first, c.first);
        write_text(next, c.next);
        Outcome r = kr5sim({settings.c_str(), first.c_str(), next.c_str()});
        ASSERT_EQ(r.code, 0) << r.err;
        Summary sum(r.out);
        std::string what = std::string(c.first) + "then\n" + c.next;
        EXPECT_EQ(sum.num("alarms"), 0) << what;
        EXPECT_EQ(sum.num("errors"), 0) << what;
        EXPECT_GE(sum.num("spindle.rpm"), c.rpm_lo) << what;
        EXPECT_LE(sum.num("spindle.rpm"), c.rpm_hi) << what;
        EXPECT_GE(sum.num("sim_s"), c.sim_lo) << what;
        EXPECT_LE(sum.num("sim_s"), c.sim_hi) << what;
    }
}

// The flood output (M8) switches the coolant pump's relay: the spindle runs dry only without it.
TEST(Batch, FloodCoolantRunsThePump)
{
    TempDir dir;
    std::string s = dir / "cool.nc";
    struct Case { const char *program; bool pump; double dry_s; } cases[] = {
        {"M3 S12000\nG4 P6\n", false, 6.006},
        {"M3 S12000\nG4 P3\nM8\nG4 P2\nM9\nG4 P1\n", false, 4.006},
        {"M3 S12000\nM8\nG4 P6\n", true, 0.006},   // the spindle starts a few ms before M8
    };
    for (auto &c : cases) {
        write_text(s, c.program);
        Outcome r = kr5sim({s.c_str()});
        ASSERT_EQ(r.code, 0) << r.err;
        Summary sum(r.out);
        const json_node *pump = json_path(sum.root, "spindle.pump");
        ASSERT_TRUE(pump && pump->kind == JSON_BOOL) << r.out;
        EXPECT_EQ(pump->flag, c.pump) << c.program;
        EXPECT_NEAR(sum.num("spindle.dry_s"), c.dry_s, 0.0015) << c.program;
    }
}

TEST(Batch, BadVfdFaultIsRefused)
{
    TempDir dir;
    std::string s = dir / "e.nc";
    write_text(s, "; nothing\n");
    Outcome r = kr5sim({"--fault", "vfd=bogus", s.c_str()});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "kr5sim: bad --fault vfd=bogus\n");
    Outcome ok = kr5sim({"--fault", "vfd=silent", s.c_str()});
    EXPECT_EQ(ok.code, 0) << ok.err;
}

// A spindle encoder in the archive reaches the controller's board; its trace must open.
TEST(Batch, SpindleEncoderAndTrace)
{
    TempDir dir;
    std::string s = dir / "i.nc", trace = dir / "spindle.txt";
    write_text(s, "$I\n");
    Outcome r = kr5sim({"--echo", "--set", "spindle.encoder.ppr=100", s.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(",encoder=1,"), std::string::npos) << r.err;
    r = kr5sim({"--echo", s.c_str()});
    EXPECT_NE(r.out.find(",encoder=0,"), std::string::npos) << r.err;
    std::string bad = dir / "none/spindle.txt";
    r = kr5sim({"--spindle-trace", bad.c_str(), s.c_str()});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "kr5sim: cannot write " + bad + "\n");
    r = kr5sim({"--spindle-trace", trace.c_str(), s.c_str()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_text(trace), "# t_s spindle_rev x_mm y_mm z_mm (machine mm where the steps put the axes)\n");
}

// The parameter trace after the run: an override is "measured", the links not in use are listed
// as such, and a file that cannot be written ends the run with status 2 after its summary.
TEST(Batch, ParamsTrace)
{
    TempDir dir;
    std::string s = dir / "e.nc";
    write_text(s, "; nothing\n");
    Outcome r = kr5sim({"--params-trace", "-", "--set", "axes.0.switch.hyst_mm=0.2", s.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    size_t trace = r.out.find("{\"params\": [\n");
    ASSERT_NE(trace, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  \"params\": {\"read\": "), std::string::npos);
    EXPECT_NE(r.out.find("\"set\": [\"axes.0.switch.hyst_mm\"]"), std::string::npos);
    std::string t = r.out.substr(trace);
    auto entry = [&](const std::string &path) {
        size_t at = t.find("{\"path\": \"" + path + "\"");
        return at == std::string::npos ? std::string() : t.substr(at, t.find('\n', at) - at);
    };
    EXPECT_NE(entry("axes.0.switch.hyst_mm").find("\"source\": \"measured\""), std::string::npos);
    EXPECT_NE(entry("axes.0.switch.hyst_mm").find("\"set\": true}"), std::string::npos);
    EXPECT_EQ(entry("axes.1.switch.hyst_mm").find("\"source\": \"measured\""), std::string::npos);
    EXPECT_NE(entry("axes.1.switch.hyst_mm").find("\"set\": false}"), std::string::npos);
    EXPECT_NE(entry("controller.board.links.uart.baud").find("\"in_use\": false"), std::string::npos);
    EXPECT_NE(entry("controller.board.links.telnet.packet").find("\"in_use\": false"), std::string::npos);
    EXPECT_NE(entry("controller.board.links.usb_cdc.packet").find("\"in_use\": true"), std::string::npos);
    EXPECT_EQ(entry("spindle.description"), "");   // no loader reads it
    EXPECT_EQ(t.find("\"path\": \"provenance"), std::string::npos);

    std::string bad = dir / "none/params.json";
    r = kr5sim({"--params-trace", bad.c_str(), s.c_str()});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "kr5sim: cannot write " + bad + "\n");
    EXPECT_NE(r.out.find("\"hash\""), std::string::npos);   // the summary came first
}
