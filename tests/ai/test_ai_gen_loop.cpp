// The closed loop of program generation: how a try is judged and when the loop ends, and a run's
// results put aside and brought back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ai/ai_gen.h"
#include "ai/ai_gen_loop.h"
#include "ai/ai_gen_state.h"
#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_osrc.h"
#include "ai/ai_runs.h"
#include "ai/ai_tools.h"
#include "ai/ai_twin.h"
#include "ai_library_fixture.h"
#include "foundation/plat.h"
#include "prog/progstore.h"

namespace {

// Builds a try that read its lines, with the given margin, load and deflection. It fixes the worst
// line at 12 and the program at 58 lines, and the decision table's expected messages quote those
// two numbers.
loop_try_t a_try(int n, double margin, double load, double deflection)
{
    loop_try_t t{};
    t.n = n;
    t.why = "";
    t.lines = true;
    t.row.margin = margin, t.row.load = load, t.row.deflection = deflection;
    t.row.worst_line = 12;
    t.program_lines = 58;
    return t;
}

// loop_decide returns true when the loop ends and writes the reason into the buffer. A false
// return is turned into "goes on", so one string compares every outcome.
std::string ending(const loop_try_t &t)
{
    char ended[300] = "";
    return loop_decide(&t, ended, sizeof ended) ? ended : "goes on";
}

}   // namespace

TEST(AiGenLoop, ScoresThatDoNotImproveEndTheLoopAfterTwoTries)
{
    const double margins[] = {2.0, 1.99, 1.985};
    bool have = false;
    double best = 0;
    int count = 0;
    std::string last;
    for (int i = 0; i < 3; i++) {
        loop_try_t t = a_try(i + 1, margins[i], 0.5, 0.5);
        double score = loop_score(&t.row);
        count = loop_progress(have, best, score, count);
        // The no-progress count is handed to the decision through the try itself, as the loop
        // would record it.
        t.no_progress = count;
        if (!have || score < best - 0.02) have = true, best = score;
        last = ending(t);
        // Only the first two tries must go on; the third try's ending is checked once the loop is
        // done.
        if (i < 2) {
            EXPECT_EQ(last, "goes on") << i;
        }
    }
    EXPECT_EQ(best, 2.0);   // the first try stays the best
    EXPECT_EQ(last, "no progress");
    // 1.97 is 0.03 below the best of 2.0, which is enough to count as progress, so the count of 1
    // goes back to 0.
    EXPECT_EQ(loop_progress(true, 2.0, 1.97, 1), 0);
}

// Each case changes one thing from a plain try and names the ending expected.
TEST(AiGenLoop, TheDecisionTable)
{
    // Each case pairs a label for failure output, a prepared try, and the ending text expected
    // from it.
    struct {
        const char *what;
        loop_try_t t;
        const char *ended;
    } cases[] = {
        {"at the limits", a_try(1, 1.0, 1.0, 1.2), "clean"},
        {"deflection just over", a_try(1, 1.0, 1.0, 1.2 + 1e-9), "goes on"},
        {"a spring pass due", [] { auto t = a_try(1, 0.5, 0.5, 0.5); t.spring = true; return t; }(), "goes on"},
        {"alarm 17 with the load over on try 2",
         [] { auto t = a_try(2, 0.5, 1.3, 0.5); t.why = "ALARM:17 (drive fault)"; return t; }(), "goes on"},
        {"the same on try 6", [] { auto t = a_try(6, 0.5, 1.3, 0.5); t.why = "ALARM:17 (drive fault)"; return t; }(),
         "the run did not finish - ALARM:17 (drive fault)"},
        {"alarm 17 without load", [] { auto t = a_try(2, 0.5, 0.9, 0.5); t.why = "ALARM:17"; return t; }(),
         "the run did not finish - ALARM:17"},
        {"another alarm", [] { auto t = a_try(1, 0.5, 0.5, 0.5); t.why = "ALARM:2"; return t; }(),
         "the run did not finish - ALARM:2"},
        {"stopped first", [] { auto t = a_try(1, 1.5, 0.5, 0.5); t.why = "stopped"; t.stopped = true; return t; }(),
         "stopped"},
        {"lines missing", [] { auto t = a_try(1, 0, 0, 0); t.lines = false; t.report_margin = 1.25; return t; }(),
         "the run's lines could not be read (a program of 58 lines; its report's worst chatter margin 1.25) - the loop "
         "stops"},
        {"lines disagree", [] { auto t = a_try(1, 0.9, 0.5, 0.5); t.report_margin = 1.3; return t; }(),
         "the run's report and its lines disagree (chatter margin 1.30 against 0.90 at line 12) - the loop stops"},
        {"the sixth try", a_try(6, 1.5, 0.5, 0.5), "tries used up"},
    };
    // The label is streamed into the failure message, so a failed case can be told apart from the
    // others.
    for (auto &k : cases) EXPECT_EQ(ending(k.t), k.ended) << k.what;
}

// run_swap exchanges a run's results with a kept slot. Swapping with an empty slot leaves the run
// empty, and swapping back restores every field.
TEST(AiGenLoop, ARunsResultsPutAsideComeBackWhole)
{
    // The pool's lock is made only when no earlier test has made one already.
    pool.lock = pool.lock ? pool.lock : plat_mutex_new();
    ai_run *r = (ai_run *)calloc(1, sizeof(ai_run));
    jb_puts(&r->result, "{\"try\":1}");
    r->profile = strdup("{\"total_s\":3}");
    r->lines = 40, r->lines_answered = 40, r->elapsed_s = 3;
    snprintf(r->words, sizeof r->words, "first");
    kept_run_t kept{};
    // The first try's results move into kept; the checks below confirm the run's text, profile,
    // counts and words are all cleared.
    run_swap(r, &kept);
    EXPECT_FALSE(r->result.text);
    EXPECT_FALSE(r->profile);
    EXPECT_EQ(r->lines, 0);
    EXPECT_STREQ(r->words, "");
    jb_puts(&r->result, "{\"try\":2}");
    r->lines = 7;
    kept_run_t other{};
    // The second try's results move into other, so the run is empty again before the first try's
    // results come back.
    run_swap(r, &other);   // the second try's results go, the run is empty again
    // Swapping kept back in restores the first try's result, profile, counts, time and words
    // exactly.
    run_swap(r, &kept);
    EXPECT_STREQ(r->result.text, "{\"try\":1}");
    EXPECT_STREQ(r->profile, "{\"total_s\":3}");
    EXPECT_EQ(r->lines, 40);
    EXPECT_EQ(r->elapsed_s, 3);
    EXPECT_STREQ(r->words, "first");
    // Both slots are freed; freeing other must also clear its result pointer, as the next line
    // checks.
    kept_free(&kept);
    kept_free(&other);
    EXPECT_FALSE(other.result.text);
    run_free(r);
}

// ---- the loop on twins whose measures are scripted ----------------------------------------------

namespace {

// A single facing of a 12 by 6 area centred on the origin, 0.2 deep; this becomes both the loop's
// features and the job's features.
const char LOOP_FEATURES[] = "[{\"op\":\"face\",\"x0\":-6,\"y0\":-3,\"x1\":6,\"y1\":3,\"depth\":0.2}]";

// A face on the example's blank, saved as version 1 and run through the closed loop on hidden
// copies of the example's set-up; each try's margin and load as tries.json says.
struct ScriptedLoop {
    ai_run *r = nullptr;
    PoolCall call{5};
    // gen_loop_run fills this with how the loop ended, the try count, the kept try's index and the
    // versions it reports.
    loop_log_t log{};
    // The run's result text, parsed; it stays null when the loop left no result.
    json_node *result = nullptr;

    // The whole loop runs inside the constructor, so each test only reads log, result and the run
    // afterwards.
    ScriptedLoop(const std::string &dir, const char *tries)
    {
        plat_mkdir(dir.c_str());
        FILE *f = fopen((dir + "/tries.json").c_str(), "w");
        fputs(tries, f);
        fclose(f);
        // The script twin takes its directory and the real twin executable from these variables.
        // ai_twin_program then points twin runs at the script, which replays tries.json.
        setenv("SCRIPT_TWIN_DIR", dir.c_str(), 1);
        setenv("SCRIPT_TWIN_EXE", test_twin_exe(), 1);
        ai_twin_program(KR5_SOURCE_DIR "/tests/ai/script_twin.py");
        r = (ai_run *)calloc(1, sizeof(ai_run));
        gen_loop *l = (gen_loop *)calloc(1, sizeof(gen_loop));
        r->loop = l;
        l->values[GEN_LOOP_FEATURES] = json_parse(LOOP_FEATURES, nullptr, 0);
        l->values[GEN_LOOP_JOB] = json_parse((std::string("{\"name\":\"loop.nc\",\"features\":") + LOOP_FEATURES + "}").c_str(),
                                             nullptr, 0);
        gen_params_t *p = (gen_params_t *)calloc(1, sizeof(gen_params_t));
        gen_defaults(p);
        p->rpm_min = 6000, p->rpm_max = 24000, p->feed_max_z = 1500;
        snprintf(p->tool, sizeof p->tool, "flat 3 n2 L15");
        snprintf(p->material, sizeof p->material, "6061-T6");
        snprintf(p->name, sizeof p->name, "loop.nc");
        // The options slot holds a generator parameter block cast to a char buffer.
        l->bufs[GEN_LOOP_OPTIONS] = (char *)p;
        l->bufs[GEN_LOOP_AUTHOR] = strdup("ai:claude");
        r->source = osrc_new();
        snprintf(r->source->example, sizeof r->source->example, "e01_motor_mount");
        snprintf(r->program, sizeof r->program, "loop.nc");
        r->timeout_s = 3600;
        gen_info_t info{};
        char err[600];
        // The program is generated before the loop starts, and that text becomes the first try.
        char *text = gen_program(l->values[GEN_LOOP_FEATURES], p, &info, err, sizeof err);
        EXPECT_TRUE(text) << err;
        bool unchanged = false;
        char path[700], msg[300];
        // The generated program is saved as the loop's starting version. If generation failed, the
        // version stays 0 and the EXPECT above has already reported the error.
        int version = text ? progstore_save("loop.nc", text, "generator", "test", 0, nullptr, &unchanged, path,
                                            sizeof path, msg, sizeof msg)
                           : 0;
        // The call is marked hidden before it takes a slot on the ~sim1 machine. The run then
        // records that machine and the call's number as its owner.
        call.c.hidden = 1;
        if (!acquire_slot_as(&call.c, "~sim1", true)) ADD_FAILURE() << call.c.error;
        r->machine = call.c.machine;
        r->owner = call.c.call_no;
        gen_loop_run(r, &call.c, text, &info, version, &log);
        result = r->result.text ? json_parse(r->result.text, nullptr, 0) : nullptr;
    }
    // Teardown frees the parsed result, finishes the run against the same call, frees it, and puts
    // back the test twin executable so later tests do not replay the script.
    ~ScriptedLoop()
    {
        json_free(result);
        run_finish(r, &call.c);
        run_free(r);
        ai_twin_program(test_twin_exe());
    }
};

}   // namespace

class AiGenLoopTwin : public AiLibraryTest {};

TEST_F(AiGenLoopTwin, MarginsThatDoNotImproveEndWithNoProgressReportingTheFirstTry)
{
    // Three tries whose margins barely fall: the same sequence the pure test above ends with no
    // progress.
    ScriptedLoop loop(scratch.dir + "/script",
                      "[{\"margin\":2.0,\"load\":0.5},{\"margin\":1.99,\"load\":0.5},{\"margin\":1.985,\"load\":0.5}]");
    EXPECT_STREQ(loop.log.ended, "no progress") << loop.r->error << loop.r->words;
    EXPECT_EQ(loop.log.tries, 3);
    EXPECT_EQ(loop.log.kept_index, 0);
    EXPECT_EQ(loop.log.report_version, 1);
    // Each try writes operations, so after three tries the operations' version is expected to be
    // at least 3.
    EXPECT_GE(loop.log.operations_version, 3);
    EXPECT_EQ(jnum(loop.result, "closed_loop.report_version", 0), 1) << loop.r->result.text;
    json_node *rows = json_path(loop.result, "closed_loop.per_try");
    ASSERT_TRUE(rows && rows->count == 3) << loop.r->result.text;
    EXPECT_EQ(jnum(rows->items[0], "chatter_margin", 0), 2);
    EXPECT_EQ(jnum(rows->items[0], "version", 0), 1);
    EXPECT_EQ(jnum(rows->items[1], "chatter_margin", 0), 1.99);
    // A load of 0.5 of the rating is reported as 50 percent.
    EXPECT_EQ(jnum(rows->items[0], "spindle_load_pct", 0), 50);
    EXPECT_EQ(std::string(jstr(loop.result, "closed_loop.optimised.verdict", "")), "not tried: the loop did not end clean");
    std::string meaning = jstr(loop.result, "closed_loop.meaning", "");
    EXPECT_EQ(meaning,
              "program_generate's closed loop (the program too long to try within its call): each try ran the "
              "program's next version on a fresh twin, the lines that chattered or went over the spindle's load or whose "
              "finishing pass bent the tool more than 0.01 mm remedied in the next (adjusted: all of it so far); "
              "per_try: each version (program_versions, program_load {name, version}; null: not saved), its machining "
              "time, its worst chatter and where, its highest spindle load (VFD current or cutting power, % of the "
              "rating), its finishing passes' largest tool deflection (deflection_mm, lines with a cut of their own); "
              "operations: as program_generate gives them, the last version the generator wrote - with the "
              "optimisation kept, each its share (optimised: its lines' time before and after, its lines changed by "
              "reason: chip, force, power - a lighter cut up to the tool's largest chip, force, the spindle's load "
              "limit; air - the axes' top speed; limit - lowered under a limit; retract - lower over what is under the "
              "path; from, to: the values before and after, lowest and highest); optimised: the clean version's feeds "
              "along the path (time_s before and after), run again and kept when faster with no cut heavier than its "
              "heaviest. This report is the last version kept");
    json_node *first = rows->items[0];
    const char *keys[] = {"version", "time_s", "chatter_margin", "worst_line", "spindle_load_pct", "deflection_mm"};
    // Each per-try row must have exactly these six keys in this order.
    ASSERT_EQ(first->count, 6u);
    for (size_t i = 0; i < 6; i++) EXPECT_STREQ(first->keys[i], keys[i]);
    EXPECT_NE(std::string(loop.r->words).find(" Closed loop: 3 tries, no progress; adjusted: "), std::string::npos)
        << loop.r->words;
}

TEST_F(AiGenLoopTwin, WithoutItsLinesTheLoopStopsAtTheFirstTry)
{
    // The variable is set only while the constructor runs, because the whole loop happens there.
    setenv("FERROWVALE_TRY_NO_LINES", "1", 1);
    ScriptedLoop loop(scratch.dir + "/script", "[{\"margin\":0.5,\"load\":0.5}]");
    unsetenv("FERROWVALE_TRY_NO_LINES");
    EXPECT_EQ(std::string(loop.log.ended).rfind("the run's lines could not be read (a program of ", 0), 0u) << loop.log.ended;
    EXPECT_NE(std::string(loop.log.ended).find(" lines; its report's worst chatter margin 0.50) - the loop stops"),
              std::string::npos)
        << loop.log.ended;
    EXPECT_EQ(loop.log.tries, 1);
    // Index -1 means no try was kept.
    EXPECT_EQ(loop.log.kept_index, -1) << "no try agreed with its lines";
}

// At the limits a run is clean, and the clean version's feeds along the path are tried.
TEST_F(AiGenLoopTwin, AtTheLimitsTheRunIsCleanAndOptimised)
{
    ScriptedLoop loop(scratch.dir + "/script", "[{\"margin\":1.0,\"load\":1.0}]");
    EXPECT_STREQ(loop.log.ended, "clean") << loop.r->error << loop.r->words;
    // A clean first try can still lead to more runs, so only at least one try is required.
    EXPECT_GE(loop.log.tries, 1);
    std::string verdict = jstr(loop.result, "closed_loop.optimised.verdict", "");
    // The verdict must show that optimisation was attempted, neither skipped for an unclean ending
    // nor for a clean version that did not finish.
    EXPECT_NE(verdict, "not tried: the loop did not end clean") << loop.r->result.text;
    EXPECT_NE(verdict, "not tried: the clean version did not run to its end") << loop.r->result.text;
}

// The drives' alarm with the spindle over its load is a remedy's matter before the last try: the
// loop writes the next version and runs it; the same alarm without the load over ends it.
TEST_F(AiGenLoopTwin, AlarmSeventeenWithTheLoadOverGoesOnToARemedy)
{
    // Try 2 has the alarm with the load at 1.3, which goes on to a remedy. Try 3 has the same
    // alarm at a load of 0.9, which ends the loop.
    ScriptedLoop loop(scratch.dir + "/script",
                      "[{\"margin\":2.0,\"load\":0.5},{\"margin\":0.5,\"load\":1.3,\"alarm\":17},"
                      "{\"margin\":0.5,\"load\":0.9,\"alarm\":17}]");
    std::string ended = loop.log.ended;
    EXPECT_EQ(ended.rfind("the run did not finish - Stopped by ALARM:17 (", 0), 0u) << ended << loop.r->error;
    ASSERT_EQ(loop.log.tries, 3) << ended;
    // Tries 2 and 3 both stopped on the alarm, so the first try is the one kept and reported.
    EXPECT_EQ(loop.log.kept_index, 0) << "only the first try ran to its end";
    EXPECT_EQ(loop.log.report_version, 1);
    json_node *rows = json_path(loop.result, "closed_loop.per_try");
    ASSERT_TRUE(rows && rows->count == 3) << loop.r->result.text;
    // A scripted load of 1.3 appears as 130 percent in the row for try 2.
    EXPECT_EQ(jnum(rows->items[1], "spindle_load_pct", 0), 130);
    // after the alarm on try 2 a remedy wrote the version that try 3 ran
    EXPECT_GT(jnum(rows->items[2], "version", 0), jnum(rows->items[1], "version", 0)) << loop.r->result.text;
    EXPECT_NE(std::string(loop.r->words).find(" Closed loop: 3 tries, the run did not finish - Stopped by ALARM:17"),
              std::string::npos)
        << loop.r->words;
}
