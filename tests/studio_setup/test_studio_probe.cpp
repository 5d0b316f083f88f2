// The probing and reports models without a window: the cycle's choices and arguments sent to a
// scripted tool host, dry runs kept fresh, the probe card, a cycle's result in words and made
// into the zero line; the report items from records, reports and CAM jobs in a folder of their own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "cam/cam_job.h"
#include "foundation/bridge.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "prog/progstore.h"
#include "studio/sgn.h"
#include "studio_setup/studio_probe.h"
#include "studio_setup/studio_reports.h"
#include "ui/bridge.h"

namespace {

// Guards spt_calls, which spt_call appends to and the fixture's calls() copies from; the two sides
// may run on different threads, which is also why spt_unpolled is atomic.
std::mutex spt_lock;
// Each entry is the tool's name, a space and its arguments as jb_json writes them, so tests
// compare against "probe_cycle " + spt_canon(...) to get the same spelling.
std::vector<std::string> spt_calls;
std::string spt_answer;       // a cycle's answer
std::string spt_dry_answer;   // a dry run's answer
// spt_call raises it and spt_wait sets it back to zero, so a nonzero value tells calls() that a
// started call has already been recorded.
std::atomic<int> spt_unpolled;   // calls made since the runner was last polled to the end

// The scripted tool host: it records every call, answers with spt_dry_answer when the arguments
// carry "dry":true and with spt_answer otherwise, and reports success every time; the progress,
// cancel and error parameters go unused.
bool spt_call(ai_session *, const char *name, const json_node *args, jb_buf *out, ai_progress_fn, const void *,
              std::atomic<int> *, char *, size_t)
{
    jb_buf a = {};
    jb_json(&a, args);
    {
        std::lock_guard<std::mutex> g(spt_lock);
        spt_calls.push_back(std::string(name) + " " + (a.text ? a.text : ""));
    }
    spt_unpolled++;
    jb_free(&a);
    // json_flag falls back to false, so arguments with no "dry" member, or a non-flag one, get the
    // cycle's answer.
    bool dry = json_flag(json_get((json_node *)args, "dry"), false);
    jb_puts(out, dry ? spt_dry_answer.c_str() : spt_answer.c_str());
    return true;
}

// Polls the runner until it is idle, sleeping 1 ms between polls for at most 5000 rounds, so a
// hung call ends the wait after roughly five seconds instead of hanging the test.
void spt_wait()
{
    for (int i = 0; i < 5000 && sgn_tool_busy(); i++) {
        sgn_poll();
        if (sgn_tool_busy()) plat_sleep(0.001);
    }
    // One more poll after the loop handles an answer that finished after the loop's last poll, for
    // example one that made the runner idle just as the loop checked it.
    sgn_poll();
    spt_unpolled = 0;
}

// Parses a literal and writes it back through jb_json, so an expectation spelled as 12.000000 or
// with other spacing comes out in the same form as the arguments spt_call recorded.
std::string spt_canon(const char *json)
{
    json_node *n = json_parse(json, nullptr, 0);
    jb_buf b = {};
    jb_json(&b, n);
    std::string s = b.text ? b.text : "";
    jb_free(&b);
    json_free(n);
    return s;
}

}  // namespace

TEST(StudioProbe, PointsFollowTheCycle)
{
    spr_set_cycle(1);
    EXPECT_EQ(spr_panel()->points, 2);
    spr_set_points(true);
    EXPECT_EQ(spr_panel()->points, 3);
    spr_set_cycle(0);
    spr_set_points(true);
    EXPECT_EQ(spr_panel()->points, 2);
    // Points go back to the default so that later tests start with the cycle's own count.
    spr_set_points(false);
}

TEST(StudioProbe, BadDepthBlocksAndEmptyingClearsIt)
{
    spr_set_cycle(0);
    // Depth is field 0; non-numeric text marks it bad with a reason but keeps the text as typed.
    spr_set_field(0, "abc");
    EXPECT_TRUE(spr_panel()->fields[0].bad);
    EXPECT_STRNE(spr_panel()->fields[0].reason, "");
    // A null snapshot still refreshes readiness, and the bad field alone is enough to leave the
    // panel not ready.
    spr_update(nullptr);
    EXPECT_FALSE(spr_panel()->ready);
    EXPECT_STREQ(spr_panel()->fields[0].text, "abc");
    spr_set_field(0, "");
    EXPECT_FALSE(spr_panel()->fields[0].bad);
    // Restores the depth that the dry-run answers in this file report as 3 mm.
    spr_set_field(0, "3");
}

TEST(StudioProbe, CornerResultMakesTheZeroLine)
{
    // spt_call goes in the host's fourth slot, so every tool call in this test reaches the
    // scripted answers.
    sgn_host_t h = {nullptr, nullptr, nullptr, spt_call};
    sgn_init(&h);
    bridge_attach();
    // The log starts empty, so the single cycle call below is counted on its own.
    spt_calls.clear();
    spr_set_cycle(1);
    bridge_state_t s = {};
    snprintf(s.tool_spec, sizeof s.tool_spec, "probe 2 L30");
    snprintf(s.state, sizeof s.state, "Idle");
    s.homed = 7;
    // Work offset index 1 with a G92 X of 1: the corner's x of 31.2 becomes X30.2 (31.2 - 1) and
    // the line names P2.
    s.ctl.wcs = 1;
    s.ctl.g92[0] = 1;
    spr_visible(true);
    spr_update(&s);
    EXPECT_STREQ(spr_panel()->probe_title, "Touch probe Ø2 · L30");
    spt_answer = R"({"structuredContent":{"result":{"x":31.2,"y":18.4},"work":{}}})";
    ASSERT_TRUE(spr_start());
    spt_wait();
    ASSERT_EQ(spt_calls.size(), 1u);
    EXPECT_EQ(spr_panel()->stage, 2);
    ASSERT_NE(spr_zero(), nullptr);
    EXPECT_STREQ(spr_panel()->zero_line, "G10 L2 P2 X30.2 Y18.4");
    // With both axes unchecked there is nothing to write, so the line empties and applying
    // refuses.
    spr_zero_check(0, false);
    spr_zero_check(1, false);
    EXPECT_STREQ(spr_panel()->zero_line, "");
    EXPECT_FALSE(spr_zero_apply());
    spr_again();
    // An answer that does not parse ends the cycle in stage 3 with a failure text, not in a
    // result.
    spt_answer = "not json";
    ASSERT_TRUE(spr_start());
    spt_wait();
    EXPECT_EQ(spr_panel()->stage, 3);
    EXPECT_STRNE(spr_panel()->fail_text, "");
    spr_again();
    sgn_end();
}

TEST(StudioProbe, CalibrationBallHook)
{
    const char *m = spr_test_cal_ball();
    // The hook returns null when it passes and a message otherwise, which the stream prints on
    // failure.
    EXPECT_EQ(m, nullptr) << m;
}

TEST(StudioReports, Chips)
{
    // c is the count of checks, ok the passed ones, out those out of tolerance and nj those not
    // judged; the expected text and flags follow.
    struct {
        int c, ok, out, nj;
        const char *text;
        bool bad, warn;
    } cases[] = {
        {7, 5, 2, 0, "2 out of tolerance", true, false},
        {6, 4, 0, 2, "2 not judged in the twin", false, true},
        {6, 5, 0, 0, "5 of 6 within tolerance", false, true},
        {1, 1, 0, 0, "all within tolerance", false, false},
        {0, 0, 0, 0, "", false, false},
    };
    for (auto &c : cases) {
        char buf[80];
        bool bad, warn;
        // The rows show the precedence: any out-of-tolerance count is bad; otherwise not-judged
        // checks warn, then a shortfall of ok against c warns; all within tolerance gives plain
        // text and zero checks gives an empty chip.
        srt_test_chip(c.c, c.ok, c.out, c.nj, buf, sizeof buf, &bad, &warn);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(bad, c.bad) << c.text;
        EXPECT_EQ(warn, c.warn) << c.text;
    }
}

TEST(StudioReports, ArgumentsAndAnswers)
{
    char buf[300];
    // Item 0 asks for the last inspection in both formats when nothing more is known.
    srt_args(0, buf, sizeof buf);
    EXPECT_EQ(spt_canon(buf), spt_canon(R"({"inspection":"last","format":"both"})"));
    // A program name with a quote checks that the item-1 arguments are escaped into valid JSON
    // that reads back to the same name.
    srt_read("a\"b.nc");
    srt_args(1, buf, sizeof buf);
    json_node *n = json_parse(buf, nullptr, 0);
    ASSERT_NE(n, nullptr) << buf;
    EXPECT_STREQ(json_str(json_get(n, "program")), "a\"b.nc");
    json_free(n);
    EXPECT_TRUE(srt_result_file(1, R"({"structuredContent":{"file":"/r/x.html"}})", buf, sizeof buf));
    EXPECT_STREQ(buf, "/r/x.html");
    // An answer that is not JSON yields no file and false.
    EXPECT_FALSE(srt_result_file(0, "nope", buf, sizeof buf));
}

namespace {

std::vector<std::string> spt_log;
// Handed to spr_on_log, so tests can check the lines the panel writes.
void spt_log_line(const char *line) { spt_log.push_back(line); }

// A dry-run answer with every check ok; its two program lines come back from spr_plan joined by a
// newline, and its depth of 3 matches the depth SetUp types.
const char spt_dry_ok[] = R"({"structuredContent":{"homed":true,"program":["G90","G38.2 Z-1 F300"],"checks":[)"
                          R"({"key":"probe","level":"ok","input":"open"},{"key":"machine","level":"ok","state":"Idle","homed":true},)"
                          R"({"key":"limits","level":"ok"},{"key":"depth","level":"ok","depth":3}]}})";

}  // namespace

// A visible panel over a homed, idle machine with the probe in the spindle and a scripted tool
// host; each test's snapshot differs from the last one's, so that its hash is new.
struct SprRun : ::testing::Test {
    bridge_state_t s = {};
    // Index into spt_calls where this test's calls begin; the log is kept across tests, so calls()
    // slices from here.
    size_t calls0 = 0;
    void SetUp() override
    {
        // Static, so the host lives past SetUp for as long as the runner may use it.
        static const sgn_host_t h = {nullptr, nullptr, nullptr, spt_call};
        static unsigned version = 1000;
        sgn_init(&h);
        bridge_attach();
        // Drains commands left queued by an earlier test with a callback that ignores them, so
        // ZeroLines sees only its own.
        bridge_run_commands([](const bridge_cmd_t *) {});
        // The panel's settings are shared across tests, so each one is reset to cycle 0, side 0
        // and a depth of 3 before the test runs.
        spr_visible(false);
        spr_again();
        spr_set_at_given(false);
        spr_set_cycle(0);
        spr_set_points(false);
        spr_set_side(0);
        spr_set_field(0, "3");
        spr_on_log(spt_log_line);
        spt_log.clear();
        spt_answer = "{}";
        spt_dry_answer = spt_dry_ok;
        snprintf(s.tool_spec, sizeof s.tool_spec, "probe 2 L30");
        snprintf(s.state, sizeof s.state, "Idle");
        s.homed = 7;
        s.setup.version = ++version;
        // The lock is taken because a call from the previous test may still be recording.
        std::lock_guard<std::mutex> g(spt_lock);
        calls0 = spt_calls.size();
    }
    void TearDown() override
    {
        // Lets a call still out be answered before the session ends, then resets the panel for the
        // next fixture.
        spt_wait();
        sgn_end();
        spr_visible(false);
        spr_again();
        spr_on_log(nullptr);
    }
    // The panel shown and brought up to date with the snapshot.
    void tick()
    {
        spr_visible(true);
        spr_update(&s);
    }
    // The calls made so far, a call the runner has started included.
    std::vector<std::string> calls()
    {
        // Waits up to about two seconds while the runner is busy but spt_call has not yet run, so
        // a call just started shows up in the result.
        for (int i = 0; i < 2000 && sgn_tool_busy() && !spt_unpolled; i++) plat_sleep(0.001);
        std::lock_guard<std::mutex> g(spt_lock);
        return std::vector<std::string>(spt_calls.begin() + (long)calls0, spt_calls.end());
    }
    int dry_calls()
    {
        int n = 0;
        // A dry run is recognised by the "dry":true text in its recorded arguments.
        for (auto &c : calls()) n += c.find("\"dry\":true") != std::string::npos;
        return n;
    }
    // The calls that were not dry runs.
    std::vector<std::string> real()
    {
        std::vector<std::string> r;
        for (auto &c : calls())
            if (c.find("\"dry\":true") == std::string::npos) r.push_back(c);
        return r;
    }
    // A cycle run to its answer.
    void run(const char *answer)
    {
        spt_answer = answer;
        tick();
        // On failure the panel's why text says what blocked the start.
        ASSERT_TRUE(spr_start()) << spr_panel()->why;
        spt_wait();
        // A second update after the answer is in, so the panel's fields are read with the answer
        // applied.
        spr_update(&s);
    }
    std::string row(const char *label)
    {
        for (int i = 0; i < spr_panel()->n_rows; i++)
            if (!strcmp(spr_panel()->rows[i].label, label)) return spr_panel()->rows[i].machine;
        // A missing label returns a marker string, so a failed comparison names the row it looked
        // for.
        return "<no row " + std::string(label) + ">";
    }
};

TEST_F(SprRun, DryAndRealArguments)
{
    // Cycle 2 goes out as "bore"; field 2 is the diameter, field 0 the depth, and fields 4 and 5
    // the given position sent as "at".
    spr_set_cycle(2);
    spr_set_field(2, "12");
    spr_set_field(0, "4");
    spr_set_at_given(true);
    spr_set_field(4, "10");
    spr_set_field(5, "20");
    tick();
    // Sleeping past the 0.25 s settle time makes the next tick send exactly one dry run.
    plat_sleep(0.3);
    tick();
    spt_wait();
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0], "probe_cycle " + spt_canon(R"({"machine":"window","cycle":"bore","points":4,"d":12.000000,)"
                                                      R"("depth":4.000000,"at":[10.000000,20.000000],"dry":true})"));

    // A ring calibration needs its diameter, runs with "keep":false and is kept only once, on request.
    spr_set_at_given(false);
    spr_set_cycle(5);
    tick();
    // Cycle 5 cannot start without the ring's diameter in field 3, and why names it.
    EXPECT_STREQ(spr_panel()->why, "Give the ring's diameter");
    EXPECT_FALSE(spr_start());
    spr_set_field(3, "20");
    run(R"({"structuredContent":{"result":{"r_eff":0.985,"pretravel_xy":0.015,"lobing":0.002,"phase_deg":12,)"
        R"("center":[-100,-75]},"cal_id":"c7","touches":[]}})");
    ASSERT_EQ(real().size(), 1u);
    // The calibration run itself carries "keep":false; the result's cal_id c7 is what keeping
    // sends back.
    EXPECT_EQ(real()[0], "probe_cycle " + spt_canon(R"({"machine":"window","cycle":"calibrate","d":20,"keep":false})"));
    EXPECT_EQ(spr_panel()->stage, 2);
    EXPECT_TRUE(spr_panel()->is_cal);
    EXPECT_FALSE(spr_panel()->can_zero);
    EXPECT_EQ(spr_zero(), nullptr);
    EXPECT_FALSE(spr_panel()->cal_kept);
    spt_answer = R"({"structuredContent":{"calibration_kept":{"ring_d":20}}})";
    // Keeping sends "save" with the cal_id; a second request finds cal_kept set and sends nothing.
    spr_cal_keep();
    spt_wait();
    ASSERT_EQ(real().size(), 2u);
    EXPECT_EQ(real()[1], "probe_cycle " + spt_canon(R"({"machine":"window","cycle":"calibrate","save":"c7"})"));
    EXPECT_TRUE(spr_panel()->cal_kept);
    EXPECT_EQ(spt_log.back(), "» The probe's calibration is kept with this machine");
    spr_cal_keep();
    spt_wait();
    EXPECT_EQ(real().size(), 2u) << "kept once";
}

TEST_F(SprRun, BadTextSurvivesALanguageChange)
{
    spr_set_field(0, "abc");
    spr_set_field(1, "5");
    tick();
    EXPECT_FALSE(spr_panel()->ready);
    // The German check text is copied before English is selected again, so later tests run in
    // English even when a check here fails.
    ASSERT_TRUE(i18n_select("de"));
    loc_refresh();
    tick();
    std::string check = spr_panel()->checks[0].text;
    i18n_select("en");
    loc_refresh();
    EXPECT_EQ(check, "Ein Messtaster in der Spindel, nicht ausgelöst");
    EXPECT_STREQ(spr_panel()->fields[0].text, "abc");
    EXPECT_TRUE(spr_panel()->fields[0].bad);
    EXPECT_STREQ(spr_panel()->fields[1].text, "5");
    // Emptying the bad depth clears the flag, and with field 1 still at 5 the panel becomes ready.
    spr_set_field(0, "");
    tick();
    EXPECT_FALSE(spr_panel()->fields[0].bad);
    EXPECT_TRUE(spr_panel()->ready) << spr_panel()->why;
}

TEST_F(SprRun, DryRunsWaitForSettledInputOncePerHash)
{
    // The checks of "not yet" hold only while the test ran on time: a stalled machine may have
    // let the quarter second pass.
    tick();
    double t0 = plat_now();
    tick();
    // The "not yet" check is skipped when the two ticks were 0.2 s or more apart.
    if (plat_now() - t0 < 0.2) {
        EXPECT_EQ(dry_calls(), 0) << "before 0.25 s of settled input";
    }
    plat_sleep(0.3);
    tick();
    spt_wait();
    tick();
    EXPECT_EQ(dry_calls(), 1);
    EXPECT_TRUE(spr_dry_fresh());
    int answered = 0;
    // spr_plan joins the dry answer's program lines with a newline.
    EXPECT_STREQ(spr_plan(&answered), "G90\nG38.2 Z-1 F300");
    plat_sleep(0.3);
    tick();
    EXPECT_EQ(dry_calls(), 1) << "one per hash";

    // Hidden: nothing, however long the settings stand.
    spr_visible(false);
    // A change while hidden starts no dry run, however long it stands.
    spr_set_side(1);
    plat_sleep(0.3);
    spr_update(&s);
    EXPECT_EQ(dry_calls(), 1);
    // Shown again while the runner is busy with another call: nothing until it is done.
    tick();
    // Occupies the runner with an unrelated call; the dry run for the new side waits until that
    // call is answered.
    ASSERT_TRUE(sgn_tool_start("machine_state", "{}", nullptr, 0));
    plat_sleep(0.3);
    tick();
    EXPECT_EQ(dry_calls(), 1);
    spt_wait();
    tick();
    EXPECT_EQ(dry_calls(), 2);

    // A change while that one is out: its answer is stale; the live probe and machine checks come
    // first, then the answer's others; one new dry run 0.25 s after the last change.
    spr_set_field(0, "2");
    spt_wait();
    tick();
    // The live probe and machine checks come first, followed by the stale answer's limits and
    // depth checks.
    ASSERT_EQ(spr_panel()->n_checks, 4);
    EXPECT_STREQ(spr_panel()->checks[0].text, "A touch probe in the spindle, not triggered");
    EXPECT_STREQ(spr_panel()->checks[1].text, "The spindle stands, the machine is homed and idle");
    EXPECT_STREQ(spr_panel()->checks[2].text, "Every move within the soft limits");
    EXPECT_STREQ(spr_panel()->checks[3].text, "Depth 3 mm below the top");
    EXPECT_FALSE(spr_dry_fresh());
    plat_sleep(0.15);
    // A second change 0.15 s after the first restarts the 0.25 s settle time from here.
    spr_set_field(0, "2.5");
    tick();
    double last = plat_now();
    plat_sleep(0.15);
    tick();
    if (plat_now() - last < 0.2) {
        EXPECT_EQ(dry_calls(), 2) << "0.3 s after the first change, 0.15 s after the last";
    }
    plat_sleep(0.15);
    tick();
    tick();
    // 0.3 s after the last change, a third dry run has gone out.
    EXPECT_EQ(dry_calls(), 3);
    spt_wait();
    tick();
    EXPECT_TRUE(spr_dry_fresh());
}

TEST_F(SprRun, StartDuringADryRunWaitsForItsAnswer)
{
    tick();
    plat_sleep(0.3);
    tick();
    ASSERT_EQ(dry_calls(), 1);
    spt_answer = R"({"structuredContent":{"result":{"face":"x-","x":-150},"work":{"x":0}}})";
    // Start is accepted while the dry run is out and queued; only the dry call exists so far.
    EXPECT_TRUE(spr_start()) << "queued behind the dry run";
    EXPECT_EQ(calls().size(), 1u);
    // The second wait answers the cycle that the dry run's answer started.
    spt_wait();   // the dry run's answer starts the cycle
    spt_wait();
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[1].find("\"dry\""), std::string::npos) << calls()[1];
    EXPECT_EQ(spr_panel()->stage, 2);

    // An answer that blocks: the queued start does not happen.
    spr_again();
    // A limits check at level bad makes the dry answer block the panel.
    spt_dry_answer = R"({"structuredContent":{"homed":true,"checks":[{"key":"limits","level":"bad"}]}})";
    spr_set_side(2);
    tick();
    plat_sleep(0.3);
    tick();
    ASSERT_EQ(dry_calls(), 2);
    EXPECT_TRUE(spr_start());
    spt_wait();
    spt_wait();
    // Two dry runs and the one real cycle: the blocked answer drops the queued start, and the
    // panel stays at stage 0.
    EXPECT_EQ(calls().size(), 3u);
    EXPECT_EQ(spr_panel()->stage, 0);
    EXPECT_FALSE(spr_panel()->ready);
}

TEST_F(SprRun, DryRunErrorBlocksOnlyWhileCurrent)
{
    // An isError answer: its text becomes the last check at level 2 and blocks the panel.
    spt_dry_answer = R"({"content":[{"type":"text","text":"the twin did not answer"}],"isError":true})";
    tick();
    plat_sleep(0.3);
    tick();
    spt_wait();
    tick();
    const spr_panel_t *p = spr_panel();
    ASSERT_GE(p->n_checks, 1);
    EXPECT_STREQ(p->checks[p->n_checks - 1].text, "the twin did not answer");
    EXPECT_EQ(p->checks[p->n_checks - 1].level, 2);
    EXPECT_FALSE(p->ready);
    // Once the side changes, the error no longer matches the settings; it gives way to a level 1
    // note and the panel is ready again.
    spr_set_side(3);
    tick();
    // p is read again after tick, so the test relies on spr_panel returning the same storage each
    // time.
    EXPECT_STREQ(p->checks[p->n_checks - 1].text, "The soft limits, the safe height and the depth are checked as it starts");
    EXPECT_EQ(p->checks[p->n_checks - 1].level, 1);
    EXPECT_TRUE(p->ready) << p->why;
}

TEST_F(SprRun, ProbeCardAndCalibration)
{
    // Tool 5 puts a T5 prefix on the probe title.
    s.ctl.tool = 5;
    s.probe_cal.have = 1;
    // The calibration's ball of 2 matches the probe's Ø2, so the state is 0 and the word shows the
    // hour and minute from the stamp; "user" reads as "by you".
    s.probe_cal.ball_d = 2;
    s.probe_cal.ring_d = 20;
    snprintf(s.probe_cal.when, sizeof s.probe_cal.when, "2026-12-15T09:41:07.250+01:00");
    snprintf(s.probe_cal.by, sizeof s.probe_cal.by, "user");
    tick();
    const spr_panel_t *p = spr_panel();
    EXPECT_STREQ(p->probe_title, "T5 touch probe Ø2 · L30");
    EXPECT_EQ(p->cal_state, 0);
    EXPECT_STREQ(p->cal_word, "Calibrated 09:41");
    EXPECT_STREQ(p->cal_line, "Calibration: ring Ø20.000, this machine · by you");

    // A ball of 3 against the probe's Ø2 gives state 1 and a line saying to calibrate this ball in
    // a ring gauge.
    s.probe_cal.ball_d = 3;
    snprintf(s.probe_cal.when, sizeof s.probe_cal.when, "2026-12-15T10:02:00.000+01:00");
    tick();
    EXPECT_EQ(p->cal_state, 1);
    EXPECT_STREQ(p->cal_word, "Not calibrated");
    EXPECT_STREQ(p->cal_line, "This machine's calibration was made with a Ø3 ball (ring Ø20); this probe's ball is Ø2 - "
                              "calibrate it in a ring gauge on its own.");

    // A non-probe tool gives state -1, and the first check blocks the panel.
    snprintf(s.tool_spec, sizeof s.tool_spec, "flat 6 n2");
    tick();
    EXPECT_EQ(p->cal_state, -1);
    EXPECT_FALSE(p->has_probe);
    EXPECT_STREQ(p->cal_line, "Put the touch probe in the spindle to probe (the Tool step: \"probe 2 L30\").");
    EXPECT_STREQ(p->checks[0].text, "The spindle holds no touch probe");
    EXPECT_FALSE(p->ready);
}

TEST_F(SprRun, ZeroLines)
{
    // The tool's own words and P number.
    s.ctl.wcs = 1;
    s.ctl.g92[0] = 1;
    spr_set_cycle(1);
    // set_parts from the tool overrides the P number and the X word; Y still comes from the
    // result.
    run(R"({"structuredContent":{"result":{"x":31.2,"y":18.4},"work":{},"set_parts":{"p":3,"x":"X7.5"}}})");
    ASSERT_NE(spr_zero(), nullptr);
    EXPECT_STREQ(spr_panel()->zero_line, "G10 L2 P3 X7.5 Y18.4");
    EXPECT_TRUE(spr_zero_apply());
    std::vector<std::string> sent;
    // The lambda captures nothing, so the vector is reached through a static pointer.
    static std::vector<std::string> *into;
    into = &sent;
    bridge_run_commands([](const bridge_cmd_t *c) { into->push_back(std::to_string(c->kind) + " " + (c->text ? c->text : "")); });
    ASSERT_EQ(sent.size(), 1u);
    // Kind 0 with the zero line's text is the one command queued, and the log repeats it behind "»
    // ".
    EXPECT_EQ(sent[0], "0 G10 L2 P3 X7.5 Y18.4");
    EXPECT_EQ(spt_log.back(), "» G10 L2 P3 X7.5 Y18.4");

    // A surface: Z less G92 and the tool length offset.
    spr_again();
    spr_set_cycle(4);
    // Z -45.5 less the G92 Z of 0.5 and the tool length offset of 14.5 gives Z-60.5, with P2 from
    // the work offset index 1 still set.
    s.ctl.g92[2] = 0.5;
    s.ctl.tlo = 14.5;
    run(R"({"structuredContent":{"result":{"z":-45.5},"work":{"z":0}}})");
    ASSERT_NE(spr_zero(), nullptr);
    EXPECT_STREQ(spr_panel()->zero_line, "G10 L2 P2 Z-60.5");
    EXPECT_STREQ(spr_panel()->axis_lines[0], "X (Z surface gives no X)");

    // In shadow mode nothing is sent.
    s.shadow.on = 1;
    spr_update(&s);
    sent.clear();
    // In shadow mode apply refuses and queues nothing.
    EXPECT_FALSE(spr_zero_apply());
    bridge_run_commands([](const bridge_cmd_t *c) { into->push_back(c->text ? c->text : ""); });
    EXPECT_TRUE(sent.empty());

    // An edge on Y+ finds Y alone.
    s.shadow.on = 0;
    // Work offset index 0 writes P1; with G92 and TLO at zero, the edge's y of -25 goes out
    // unchanged.
    s.ctl.wcs = 0;
    s.ctl.g92[2] = s.ctl.tlo = 0;
    spr_again();
    spr_set_cycle(0);
    spr_set_side(3);
    run(R"({"structuredContent":{"result":{"face":"y+","y":-25},"work":{"y":0}}})");
    ASSERT_NE(spr_zero(), nullptr);
    EXPECT_STREQ(spr_panel()->zero_line, "G10 L2 P1 Y-25");
    EXPECT_STREQ(spr_panel()->axis_lines[0], "X (Edge gives no X)");
    EXPECT_STREQ(spr_panel()->axis_lines[1], "Y = 0");
}

TEST_F(SprRun, TurnWording)
{
    spr_set_cycle(1);
    struct {
        double deg;
        const char *turn, *note;
    } cases[] = {
        {0.2, "0.20° counter-clockwise", "The blank is turned 0.20°: the setup's angle can be set to it (in Setup, a step of its own)."},
        {-0.004, "0.00° clockwise", ""},
    };
    for (auto &c : cases) {
        spr_again();
        char answer[200];
        // %g writes the two angles as 0.2 and -0.004.
        snprintf(answer, sizeof answer, R"({"structuredContent":{"result":{"x":1,"y":2,"rotation_deg":%g}}})", c.deg);
        run(answer);
        EXPECT_EQ(row("Turn"), c.turn);
        EXPECT_STREQ(spr_panel()->turn_note, c.note);
    }
}

TEST_F(SprRun, CompensationLine)
{
    spr_set_cycle(1);
    const char *calibrated = R"({"structuredContent":{"result":{"x":1,"y":2},)"
                             R"("comp":{"source":"this machine's calibration","r_eff":0.985,"lobing":0.002}}})";
    // With no calibration in the snapshot, the answer's own source text closes the line.
    run(calibrated);
    EXPECT_STREQ(spr_panel()->comp_line, "Compensation: effective ball radius 0.985 mm, three lobes 0.002 mm (this machine's calibration).");
    spr_again();
    // With a calibration in the snapshot, its hour, minute and ring replace the answer's source
    // text.
    s.probe_cal.have = 1;
    s.probe_cal.ball_d = 2;
    s.probe_cal.ring_d = 20;
    snprintf(s.probe_cal.when, sizeof s.probe_cal.when, "2026-12-15T09:41:07.250+01:00");
    run(calibrated);
    EXPECT_STREQ(spr_panel()->comp_line, "Compensation: effective ball radius 0.985 mm, three lobes 0.002 mm (calibrated 09:41, ring Ø20).");
    spr_again();
    // An answer without "comp" gives the line about uncompensated results.
    run(R"({"structuredContent":{"result":{"x":1,"y":2}}})");
    EXPECT_STREQ(spr_panel()->comp_line, "No compensation: the ball's radius as it is - the results are off by the probe's pretravel.");
}

TEST_F(SprRun, FailedCycles)
{
    spr_set_cycle(1);
    run(R"({"structuredContent":{"error":"the probe met nothing"}})");
    EXPECT_EQ(spr_panel()->stage, 3);
    EXPECT_STREQ(spr_panel()->fail_text, "the probe met nothing");
    int failed = 0;
    // Exactly one failure line is logged, and the first line names cycle 1 as Corner.
    for (auto &l : spt_log) failed += l == "» Probe cycle failed: the probe met nothing";
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(spt_log.front(), "» Probe cycle: Corner");

    spr_again();
    run("not json");
    char err[300] = "";
    // For an answer that does not parse, the fail text is the parser's own message for the same
    // input.
    EXPECT_EQ(json_parse("not json", err, sizeof err), nullptr);
    EXPECT_STREQ(spr_panel()->fail_text, err);
    EXPECT_EQ(spr_panel()->stage, 3);
}

// A programs' folder of the test's own, with its records and reports folders.
struct SrtFiles : ::testing::Test {
    std::string dir, root, records, reports;
    // time() gives whole seconds, so files put with the same age share a modification time.
    time_t now = time(nullptr);   // whole seconds, so that equal ages tie
    void SetUp() override
    {
        // mkdtemp rewrites the template in place; an empty dir means it failed and the test stops.
        char tmpl[] = "/tmp/kr5-srt-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
        ASSERT_NE(dir, "");
        use_root(dir + "/programs");
    }
    void TearDown() override
    {
        progstore_set_root(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        // Removes the whole temporary tree; a nonzero status fails the test.
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    void use_root(const std::string &r)
    {
        root = r;
        // Makes the records and reports folders under the new root before the store is pointed at
        // it.
        ASSERT_EQ(system(("mkdir -p '" + root + "/_inspections' '" + root + "/Reports'").c_str()), 0);
        progstore_set_root(root.c_str());
        records = root + "/_inspections";
        reports = root + "/Reports";
    }
    // A file with its modification time set, in seconds before now.
    void put(const std::string &path, const std::string &text, double age)
    {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        struct timespec t[2];
        // Access and modification times are both set to now less the age, truncated to whole
        // seconds.
        t[0].tv_sec = now - (time_t)age;
        t[0].tv_nsec = 0;
        t[1] = t[0];
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
    }
};

TEST_F(SrtFiles, InspectionItemFromTheLastRecord)
{
    const srt_state_t *st = srt_read("nojob.nc");
    // Item 0 is the inspection and item 1 the CAM job; with neither present each carries its own
    // reason.
    EXPECT_STREQ(st->items[0].why_not, "No inspection recorded yet: inspect the part with the touch probe first");
    EXPECT_STREQ(st->items[1].why_not, "No CAM job yet: generate a program in CAM first");
    EXPECT_STREQ(st->items[1].target, "");

    // Record 60 s old; the newest report, rec-1-7 at 10 s, becomes latest, while the target is the
    // record's own rec-1.pdf.
    put(records + "/rec-1.json", R"({"result":{"summary":{"checks":7,"ok":5,"out":2,"not_judged":0}}})", 60);
    put(reports + "/rec-1.pdf", "%PDF", 30);
    put(reports + "/rec-1-7.pdf", "%PDF", 10);
    st = srt_read("nojob.nc");
    const srt_item_t &it = st->items[0];
    EXPECT_STREQ(it.why_not, "");
    EXPECT_EQ(std::string(it.line).rfind("Last ", 0), 0u) << it.line;
    EXPECT_NE(strstr(it.line, " · 7 checks"), nullptr) << it.line;
    EXPECT_STREQ(it.chip, "2 out of tolerance");
    EXPECT_TRUE(it.chip_bad);
    EXPECT_EQ(it.latest, reports + "/rec-1-7.pdf");
    EXPECT_EQ(it.target, reports + "/rec-1.pdf");
    // A tie goes to the later candidate.
    put(reports + "/rec-1.pdf", "%PDF", 5);
    put(reports + "/rec-1-7.pdf", "%PDF", 5);
    put(reports + "/rec-1-3.pdf", "%PDF", 5);
    EXPECT_EQ(srt_read(nullptr)->items[0].latest, reports + "/rec-1-7.pdf");

    // A newer record that does not parse, or whose counts are no counts, counts no checks.
    for (const char *text : {"{\"result\":", R"({"result":{"summary":{"checks":1e300,"ok":-1e300,"out":"2"}}})"}) {
        put(records + "/rec-2.json", text, 0);
        st = srt_read(nullptr);
        EXPECT_NE(strstr(st->items[0].line, " · 0 checks"), nullptr) << st->items[0].line;
        EXPECT_STREQ(st->items[0].chip, "");
        EXPECT_FALSE(st->items[0].chip_bad || st->items[0].chip_warn);
    }
}

TEST_F(SrtFiles, WhereTheReportsGo)
{
    const char *home = getenv("HOME");
    std::string keep = home ? home : "";
    ASSERT_EQ(system(("mkdir -p '" + dir + "/Documents'").c_str()), 0);
    // HOME points at the temporary folder, so a root under its Documents shows as a relative path
    // and one outside shows in full.
    setenv("HOME", dir.c_str(), 1);
    use_root(dir + "/Documents/shop");
    std::string under = srt_read(nullptr)->where;
    use_root(dir + "/elsewhere");
    std::string other = srt_read(nullptr)->where;
    // HOME is put back before the checks, so a failing check cannot leave it changed.
    if (home) setenv("HOME", keep.c_str(), 1);
    else unsetenv("HOME");
    EXPECT_EQ(under, "The files go to “Documents/shop/Reports” and open in the system's viewer; nothing is sent.");
    EXPECT_EQ(other, "The files go to “" + dir + "/elsewhere/Reports” and open in the system's viewer; nothing is sent.");
}

TEST_F(SrtFiles, SetupSheetLine)
{
    struct {
        const char *program, *job, *line;
    } cases[] = {
        {"bracket.nc", R"({"name":"bracket.nc","tools":["flat 6","ball 3","v 6 90"],"features":[{"op":"pocket","x0":0,"y0":0,"x1":10,"y1":5,"depth":1}]})",
         "Job bracket v1 · 1 setup · 3 tools"},
        {"plate.nc", R"({"name":"plate.nc","title":"Plate","tool":"flat 6","features":[{"op":"pocket","x0":0,"y0":0,"x1":10,"y1":5,"depth":1,"tool":"flat 6"},)"
                     R"({"op":"pocket","x0":20,"y0":0,"x1":30,"y1":5,"depth":1,"tool":"ball 3"}]})",
         "Job Plate v1 · 1 setup · 2 tools"},
    };
    for (auto &c : cases) {
        json_node *job = json_parse(c.job, nullptr, 0);
        char err[600] = "";
        // cam_job_save returns 1 on success and fills err otherwise.
        ASSERT_EQ(cam_job_save(c.program, job, nullptr, nullptr, 0, nullptr, err, sizeof err), 1) << err;
        json_free(job);
        const srt_item_t &it = srt_read(c.program)->items[1];
        EXPECT_STREQ(it.why_not, "");
        EXPECT_STREQ(it.line, c.line);
        EXPECT_STREQ(it.latest, "");
    }
    // A setup sheet in the reports folder becomes both the target and the latest file, and the
    // line gains "last today".
    put(reports + "/plate-setup-sheet.html", "<!doctype html>", 0);
    const srt_item_t &it = srt_read("plate.nc")->items[1];
    EXPECT_EQ(it.target, reports + "/plate-setup-sheet.html");
    EXPECT_STREQ(it.latest, it.target);
    EXPECT_EQ(std::string(it.line).rfind("Job Plate v1 · 1 setup · 2 tools · last today ", 0), 0u) << it.line;
}
