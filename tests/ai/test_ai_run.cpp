// The rules of a finished run over small summary and answer fixtures: the line profile scan, the
// issues and their order, how a run ended and the result sentence.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ai/ai_run.h"
#include "ai/ai_runs.h"

namespace {

// Owns the tree parsed from one text for the scope of a case and frees it on destruction; a text
// that fails to parse leaves n null, which run_issues_of checks for the current summary.
struct RunJson {
    json_node *n = nullptr;
    explicit RunJson(const char *text) { n = json_parse(text, nullptr, 0); }
    ~RunJson() { json_free(n); }
};

// Holds what run_find_issues fills and frees it at scope end; issues() and expected() give an
// empty string for a null text, so find() can be called whether or not anything was written.
struct RunFound {
    run_issues i{};
    ~RunFound() { run_issues_free(&i); }
    std::string issues() const { return i.issues.text ? i.issues.text : ""; }
    std::string expected() const { return i.expected.text ? i.expected.text : ""; }
};

// The baseline summary has every counter at zero, so whatever a case's current summary reports is
// measured against a clean start.
const char *const run_base = "{\"collisions\":0,\"lost_steps\":[0,0,0],\"drive_alarms\":[0,0,0],\"near_misses\":0,"
                             "\"stock\":{\"rapid_cuts\":0,\"through_bottom_mm3\":0},\"setup\":{\"slips\":0}}";

// Parses the baseline, the case's summary and the preview (an empty array when none is given),
// then hands all of them to run_find_issues with the scan, the controller lists and the through
// flag.
void run_issues_of(const char *now, const run_scan &s, RunFound *f, const scan_lists *l = nullptr,
                   const char *preview = nullptr, bool through = false)
{
    RunJson base(run_base), cur(now), pre(preview ? preview : "[]");
    // An ASSERT in a void helper only returns from the helper, so a bad fixture leaves f empty and
    // the caller's checks then fail with the text shown.
    ASSERT_TRUE(cur.n) << now;
    run_find_issues(base.n, cur.n, &s, l, pre.n, through, &f->i);
}

}  // namespace

// Power 800 gives no issue and 800.1 gives one, so an overload is only reported strictly above the
// 800 W rating. Lost steps of 2 on an axis give nothing, while 3 gives one issue that quotes all
// three axes.
TEST(AiRunIssues, ThresholdsAndTexts)
{
    struct {
        const char *now;
        double power;
        int count;
        const char *text;
    } cases[] = {
        {"{}", 800, 0, ""},
        {"{}", 800.1, 1, "spindle overload: cutting power peaked at 800 W, above the spindle's 800 W rating"},
        {"{\"lost_steps\":[2,0,2]}", 0, 0, ""},
        {"{\"lost_steps\":[0,3,0]}", 0, 1, "lost steps X/Y/Z: 0 3 0 (1.25 um each): the drives fell behind"},
        {"{\"collisions\":2,\"first_collision\":\"tool/vise\",\"first_collision_pos\":[1,2,3],\"first_collision_s\":4.5}",
         0, 1, "2 collision(s): tool/vise at machine position [1.00, 2.00, 3.00] mm, 4.50 s"},
        {"{\"collisions\":1}", 0, 1, "1 collision(s): see the twin"},
        {"{\"stock\":{\"rapid_cuts\":1,\"rapid_mm3\":2.5}}", 0, 1,
         "1 rapid move(s) into material (2.500 mm3 cut at rapid rate)"},
        {"{\"drive_alarms\":[0,1,0],\"drive_alarm_causes\":[\"\",\"following error\",\"\"]}", 0, 1,
         "drive alarm(s): Y following error"},
        {"{\"spindle\":{\"fault\":\"E.OC\"}}", 0, 1, "VFD fault: E.OC"},
        {"{\"setup\":{\"slips\":1,\"slip_mm\":[0.1,0.02]}}", 0, 1, "the workpiece slipped in its fixture (0.100, 0.020 mm)"},
    };
    // For the cases with no issue the text is empty, and find("") matches at 0 in any string, so
    // only the count is really checked for them.
    for (auto &c : cases) {
        run_scan s{};
        s.power = c.power;
        RunFound f;
        run_issues_of(c.now, s, &f);
        EXPECT_EQ(f.i.issue_count, c.count) << c.now << " " << c.power;
        EXPECT_NE(f.issues().find(c.text), std::string::npos) << f.issues();
    }
}

// 3 mm3 below the blank is an issue only when the program is not meant to go through. With the
// through flag, or a sacrificial_cut_mm in setup, it is described in the expected text instead,
// and 0.01 mm3 produces neither.
TEST(AiRunIssues, CutsThroughTheBottom)
{
    struct {
        const char *now;
        bool through;
        bool issue;
        const char *text;
    } cases[] = {
        {"{\"stock\":{\"through_bottom_mm3\":3}}", false, true, "cut through the bottom of the blank: 3.00 mm3 below it"},
        {"{\"stock\":{\"through_bottom_mm3\":3}}", true, false, "as the program means to"},
        {"{\"stock\":{\"through_bottom_mm3\":3},\"setup\":{\"sacrificial_cut_mm\":0.2}}", false, false,
         "into the sacrificial plate under it, 0.20 mm deep (3.00 mm3 below the blank)"},
        {"{\"stock\":{\"through_bottom_mm3\":3},\"setup\":{\"sacrificial_cut_mm\":0.001}}", false, false,
         "into the tape over the sacrificial plate, the plate untouched"},
        {"{\"stock\":{\"through_bottom_mm3\":0.01}}", false, false, ""},
    };
    for (auto &c : cases) {
        RunFound f;
        run_issues_of(c.now, run_scan{}, &f, nullptr, nullptr, c.through);
        EXPECT_EQ(f.i.issue_count, c.issue ? 1 : 0) << c.now;
        // Looks for the text in the issues when an issue is expected and in the expected text
        // otherwise.
        EXPECT_NE((c.issue ? f.issues() : f.expected()).find(c.text), std::string::npos) << c.now;
    }
}

// Of the five lines, only ALARM:2 counts as an alarm and error:20 as an error; ALARM:11, ok and
// the message add to neither count.
TEST(AiRunIssues, AlarmElevenIsNoAlarmAndEightIssuesShowSixInWords)
{
    scan_lists l{};
    for (const char *line : {"ALARM:11", "ok", "error:20", "ALARM:2", "[MSG:Pgm End]"}) scan_line(&l, line, true);
    EXPECT_EQ(l.alarm_count, 1);
    EXPECT_EQ(l.error_count, 1);

    run_scan s{};
    s.power = 900;
    RunFound f;
    // Nine issues in all: the collision, the rapid cut, the stopped cuts, the jam, the lost steps,
    // the overload from 900 W, ALARM:2, error:20 and the preview line.
    run_issues_of("{\"collisions\":1,\"stock\":{\"rapid_cuts\":1,\"stopped_cuts\":2,\"jams\":1},\"lost_steps\":[5,0,0]}", s,
                  &f, &l, "[{\"text\":\"a rapid into the clamp\"}]");
    EXPECT_EQ(f.i.issue_count, 9);
    // The alarm is quoted with its code followed by " - " and its description.
    EXPECT_NE(f.issues().find("\"ALARM:2 - "), std::string::npos) << f.issues();
    EXPECT_NE(f.issues().find("\"preview: a rapid into the clamp\""), std::string::npos);

    // Met, but with an alarm; by the ending table this gives "alarm", not "done".
    run_ending e{};
    run_end_facts facts{};
    facts.met = true;
    facts.alarms = 1;
    run_ending_of(&facts, &e);
    char words[1500];
    run_sentence(&e, 1.5, 3, 4, "", &f.i, words, sizeof words);
    std::string w = words;
    EXPECT_NE(w.find("9 issue(s): 1 collision(s)"), std::string::npos) << w;
    EXPECT_NE(w.find("spindle overload"), std::string::npos) << w;   // the sixth
    EXPECT_EQ(w.find("error:20"), std::string::npos) << w;           // the eighth
    // scan_line fills three buffers in the lists, which the test must free.
    jb_free(&l.alarms);
    jb_free(&l.errors);
    jb_free(&l.messages);
}

TEST(AiRunScan, ChatterRangesAndPeaks)
{
    RunJson rows("[{\"line\":1,\"t_s\":1,\"margin\":1.5,\"ap_mm\":1,\"chip_mm\":0.05,\"power_w\":200},"
                 "{\"line\":2,\"t_s\":1,\"margin\":0,\"cut_mm\":0},{\"line\":3,\"t_s\":1,\"margin\":1.2},"
                 "{\"line\":4,\"t_s\":1,\"margin\":0.5},{\"line\":5,\"t_s\":1,\"margin\":2},{\"line\":6,\"margin\":0.2},"
                 "{\"line\":7,\"t_s\":1,\"margin\":3,\"ap_mm\":0.005,\"chip_mm\":9},{\"line\":8,\"margin\":0,\"cut_mm\":1},"
                 "{\"line\":9,\"t_s\":1,\"margin\":1.1},{\"line\":10,\"margin\":0.1},{\"line\":11,\"t_s\":1,\"margin\":1.1},"
                 "{\"line\":12,\"t_s\":0,\"margin\":0.1}]");
    run_scan s;
    run_scan_profile(rows.n, &s);
    EXPECT_STREQ(s.ranges, "1-3, 5, 7, 9, ...");
    EXPECT_EQ(s.over_1, 6);
    EXPECT_EQ(s.worst_line, 7);
    EXPECT_EQ(s.max_line, 11);
    EXPECT_DOUBLE_EQ(s.chip, 0.05);
    EXPECT_DOUBLE_EQ(s.power, 200);
}

// Margin 2 at 2 mm deep gives a stable depth of 2 / 2 = 1.00 mm, so the cut is 2.0 times it, and
// 80 % of it is 0.80 mm. With best_s set, the stable depth of 5 mm at S14000 is 5 / 2 = 2.5 times
// this cut.
TEST(AiRunScan, ChatterSentence)
{
    run_scan s{};
    s.margin = 2, s.depth = 2, s.worst_line = 7, s.over_1 = 1, s.s = 10000, s.rpm = 9800;
    snprintf(s.ranges, sizeof s.ranges, "7");
    char w[700];
    run_chatter_words(&s, w, sizeof w);
    EXPECT_STREQ(w, "chatter on 1 line(s) (7), worst at line 7: stability margin 2.00 > 1 - the cut there is 2.00 mm "
                    "deep, 2.0 times the stable depth (about 1.00 mm) at S10000 (9800 rpm under load); cut at most 0.80 "
                    "mm deep there (80 % of the stable depth; no speed from 0.7 to 1.8 times this one allows half as "
                    "deep again)");
    s.best_s = 14000, s.best_alim = 5;
    run_chatter_words(&s, w, sizeof w);
    EXPECT_NE(std::string(w).find("; run it at S14000 instead (stable to 5.00 mm, 2.5 times this cut there), or cut at "
                                  "most 0.80 mm deep"),
              std::string::npos)
        << w;
}

// A fixture's facts: the flags, then the numbers, then the texts.
static run_end_facts run_facts(const char *flags, int32_t failed, int32_t end_code, int32_t line, int32_t lines,
                               int32_t code, const char *text, double timeout_s = 0)
{
    run_end_facts f{};
    // Each flag letter sets one fact: m met, s stopped, t out_of_time, w on_window, A one alarm, E
    // one error. The single code and text fill both the alarm and the error fields and the stop
    // reason.
    f.met = strchr(flags, 'm'), f.stopped = strchr(flags, 's'), f.out_of_time = strchr(flags, 't');
    f.on_window = strchr(flags, 'w');
    f.alarms = strchr(flags, 'A') ? 1 : 0, f.errors = strchr(flags, 'E') ? 1 : 0;
    f.failed = failed, f.end_code = end_code, f.line = line, f.lines = lines, f.timeout_s = timeout_s;
    f.alarm_code = f.error_code = code;
    f.alarm_text = f.error_text = f.stop_reason = text;
    return f;
}

// An error outranks met ("mE" ends as "error"). A stop on request quotes its text, or "a stop"
// when the text is empty. With no flags, end_code 4 is an error with code 0, 2 is a stop and 3 is
// a reset. Met with one failure is "incomplete".
TEST(AiRunEnding, TheEndingTable)
{
    struct {
        run_end_facts f;
        const char *ended, *why;
    } cases[] = {
        {run_facts("m", 0, 1, 9, 9, 0, ""), "done", ""},
        {run_facts("mE", 0, 1, 3, 9, 20, "Unsupported command"), "error",
         "Stopped by error:20 (Unsupported command) at line 3 of 9"},
        {run_facts("sE", 0, 0, 4, 9, 0, "the user asked"), "stopped_on_request",
         "Stopped on request (the user asked) at line 4 of 9"},
        {run_facts("s", 0, 0, 4, 9, 0, ""), "stopped_on_request", "Stopped on request (a stop) at line 4 of 9"},
        {run_facts("mA", 0, 1, 0, 0, 1, "Hard limit"), "alarm", "Stopped by ALARM:1 (Hard limit) at line 0 of 0"},
        {run_facts("", 0, 4, 2, 2, 0, ""), "error", "Stopped by error:0 () at line 2 of 2"},
        {run_facts("w", 0, 2, 1, 2, 0, ""), "stopped",
         "Stopped in the window at line 1 of 2 (the user's Stop, or machine_control stop: log_query tells who)"},
        {run_facts("", 0, 2, 1, 2, 0, ""), "stopped", "Stopped at line 1 of 2 (machine_control stop)"},
        {run_facts("", 0, 3, 1, 2, 0, ""), "reset", "Interrupted by a reset at line 1 of 2"},
        {run_facts("t", 0, 0, 6, 50, 0, "", 30), "timed_out",
         "Not finished: the 30 s of machine time allowed (timeout_s) ran out at line 6 of 50"},
        {run_facts("m", 1, 1, 9, 9, 0, ""), "incomplete", ""},
    };
    for (auto &c : cases) {
        run_ending e;
        run_ending_of(&c.f, &e);
        EXPECT_STREQ(e.ended, c.ended);
        EXPECT_STREQ(e.why, c.why);
        // completed holds only for "done", so a run that met its goal but had a failure is not
        // completed.
        EXPECT_EQ(e.completed, !strcmp(c.ended, "done"));
    }
}

// 12.346 s is printed as 12.35 s, and a non-empty blank text follows after a comma. Empty facts
// give the "Did NOT complete cleanly" opening along with the end line, here 3 of 4.
TEST(AiRunEnding, TheSentenceOpening)
{
    run_issues none{};
    run_ending e{};
    char w[1500];
    run_end_facts done{};
    done.met = true;
    run_ending_of(&done, &e);
    run_sentence(&e, 12.346, 0, 0, "blank 50x50x10", &none, w, sizeof w);
    EXPECT_STREQ(w, "Completed in 12.35 s of machine time, blank 50x50x10; no issues found.");
    run_end_facts odd{};
    run_ending_of(&odd, &e);
    run_sentence(&e, 1, 3, 4, "", &none, w, sizeof w);
    EXPECT_STREQ(w, "Did NOT complete cleanly in 1.00 s of machine time (it ended at line 3 of 4); no issues found.");
}
