// program_optimize: the verdict on two runs, the result's shape, the call's wait, the requests it
// refuses before any twin is touched, and one optimisation end to end on an example's set-up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_optimize.h"
#include "ai/ai_runs.h"
#include "ai_library_fixture.h"
#include "prog/opt_out.h"
#include "prog/progstore.h"

namespace {

// Baseline summary that every verdict case starts from: a clean run of 10 s, 100 N, 0.02 mm chip,
// 50 % load and a 0.8 chatter margin, so each case differs from "before" only in the fields it
// changes.
osum_t plain_run()
{
    osum_t s{};
    s.completed = true;
    s.time_s = 10;
    s.max_force_n = 100;
    s.max_chip_mm = 0.02;
    s.max_load_pct = 50;
    s.max_chatter_margin = 0.8;
    return s;
}

// Puts plain_run() as the "before" run, returns the verdict text and writes opt_verdict_text's 0/1
// result through better; 600 bytes holds the longest expected text.
std::string verdict(const osum_t &after, int *better)
{
    osum_t before = plain_run();
    char text[600];
    *better = opt_verdict_text(&before, &after, text, sizeof text);
    return text;
}

}   // namespace

// Each case breaks one or two rules, usually while also being faster, so the expected text shows
// which rule was checked first: with two alarms and 5 s instead of 10, the alarm rule still
// decides and the verdict is 0.
TEST(AiOptimize, TheFirstRuleThatAppliesDecides)
{
    // One verdict case: a label for failure output, the change applied to a fresh plain run, the
    // exact expected text and the expected 0/1 result.
    struct {
        const char *what;
        void (*change)(osum_t &);
        const char *text;
        int better;
    } cases[] = {
        {"one alarm", [](osum_t &a) { a.completed = false, a.alarms = 1; },
         "the optimized program did not run to its end cleanly (1 alarm)", 0},
        {"two alarms, and faster", [](osum_t &a) { a.completed = false, a.alarms = 2, a.time_s = 5; },
         "the optimized program did not run to its end cleanly (2 alarms)", 0},
        {"a new rapid cut", [](osum_t &a) { a.rapid_cuts = 1, a.time_s = 5; },
         "new events: rapid cuts 0 -> 1, collisions 0 -> 0, near misses 0 -> 0", 0},
        {"a stopped cut counts unshown", [](osum_t &a) { a.stopped_cuts = 1, a.time_s = 5; },
         "new events: rapid cuts 0 -> 0, collisions 0 -> 0, near misses 0 -> 0", 0},
        {"force over 1.05 times + 1 N", [](osum_t &a) { a.max_force_n = 106.1, a.time_s = 5; },
         "a heavier cut than the original's: force 100.0 -> 106.1 N, chip 0.0200 -> 0.0200 mm, load 50 -> 50 %", 0},
        {"force at the limit", [](osum_t &a) { a.max_force_n = 106, a.time_s = 5; },
         "5.00 s faster (50.0 %), no line cuts heavier than the original's heaviest", 1},
        {"load over", [](osum_t &a) { a.max_load_pct = 53.6, a.time_s = 5; },
         "a heavier cut than the original's: force 100.0 -> 100.0 N, chip 0.0200 -> 0.0200 mm, load 50 -> 54 %", 0},
        {"margin worse by more than 0.02", [](osum_t &a) { a.max_chatter_margin = 1.03, a.time_s = 5; },
         "the chatter margin got worse: 0.80 -> 1.03", 0},
        {"margin within 0.02 of 1", [](osum_t &a) { a.max_chatter_margin = 1.015, a.time_s = 8; },
         "2.00 s faster (20.0 %), no line cuts heavier than the original's heaviest", 1},
        {"no time saved", [](osum_t &a) { a.time_s = 9.96; },
         "no time saved (10.00 -> 9.96 s): nothing lighter than this tool's heaviest cut to raise, no moves in air", 0},
    };
    // A fresh "after" for each case keeps one case's changes out of the next.
    for (auto &k : cases) {
        osum_t after = plain_run();
        k.change(after);
        // -1 is neither expected result, so a call that never set the flag fails the check.
        int better = -1;
        EXPECT_EQ(verdict(after, &better), k.text) << k.what;
        EXPECT_EQ(better, k.better) << k.what;
    }
}

// 99.5 % to 99.2 % in tolerance rejects a run 4 s faster, but only while both summaries carry a
// part comparison; clearing after.compared with the same numbers gives 1.
TEST(AiOptimize, APartWorseIsNotOptimisedOnlyWhenBothWereCompared)
{
    osum_t before = plain_run(), after = plain_run();
    before.compared = after.compared = true;
    before.in_tolerance_pct = 99.5, after.in_tolerance_pct = 99.2;
    before.max_cut_in_mm = 0.001, after.max_cut_in_mm = 0.001;
    after.time_s = 6;
    char text[600];
    EXPECT_EQ(opt_verdict_text(&before, &after, text, sizeof text), 0);
    EXPECT_STREQ(text, "the part is worse: in tolerance 99.500 -> 99.200 %, cut in 0.0010 -> 0.0010 mm");
    after.compared = false;
    EXPECT_EQ(opt_verdict_text(&before, &after, text, sizeof text), 1) << text;
}

// The note is appended after a semicolon to the English text and to the local one; 130.26 N is
// printed with one decimal as 130.3.
TEST(AiOptimize, TheHeavyUnchangedLineIsNotedInBothVerdicts)
{
    char english[600] = "2.00 s faster (20.0 %), no line cuts heavier than the original's heaviest";
    char local[1600] = "local";
    verdict_peak_note(english, sizeof english, local, sizeof local, 42, 130.26);
    EXPECT_STREQ(english, "2.00 s faster (20.0 %), no line cuts heavier than the original's heaviest; the run's heaviest "
                          "cut (130.3 N at line 42) is on a line it did not change, the spindle as fast as before: the "
                          "twin's per-line peaks of the same cut vary between runs");
    // Only the local text's start is checked, since the rest of its wording is not fixed here.
    EXPECT_EQ(std::string(local).rfind("local; the run's heaviest cut (130.3 N at line 42)", 0), 0u) << local;
}

// The keys must come in exactly this order; a 200001-character program is left out of "gcode" with
// a note, while exactly 200000 characters is still sent whole.
TEST(AiOptimize, TheResultInItsOrderAndALongPlanWithoutItsText)
{
    opt_result_t plan{};
    std::string big(200001, 'G');
    plan.text = big.data();
    plan.feeds_changed = 3;
    opt_outcome_t o{};
    o.optimized = true;
    snprintf(o.verdict, sizeof o.verdict, "fast");
    snprintf(o.verdict_loc, sizeof o.verdict_loc, "schnell");
    o.before = plain_run();
    o.after = plain_run();
    o.after.time_s = 7.5;
    o.runs = 2;
    o.plan = &plan;
    o.name = "p.nc";
    o.saved_version = 3;
    snprintf(o.saved_path, sizeof o.saved_path, "/x/p.nc");
    // Zero-initialised buffer; jb_free after the first check lets the same buffer be written again
    // further down.
    jb_buf b{};
    opt_put_result(&b, &o);
    json_node *a = json_parse(b.text, nullptr, 0);
    ASSERT_TRUE(a) << b.text;
    const char *order[] = {"optimized", "verdict",   "verdict_loc", "lang",  "before", "after",      "time_saved_s",
                           "time_saved_pct", "runs_of_the_optimized", "arcs_fitted", "plan", "saved", "gcode",
                           "gcode_note", "nominal"};
    ASSERT_EQ(a->count, sizeof order / sizeof *order) << b.text;
    for (size_t i = 0; i < a->count; i++) EXPECT_STREQ(a->keys[i], order[i]);
    EXPECT_EQ(json_get(a, "gcode")->kind, JSON_NULL);
    EXPECT_STREQ(jstr(a, "gcode_note", ""), "longer than 200 kB: read the saved version");
    // 10 s before and 7.5 s after: 2.5 s saved, which is 25 % of the original time.
    EXPECT_EQ(jnum(a, "time_saved_s", 0), 2.5);
    EXPECT_EQ(jnum(a, "time_saved_pct", 0), 25);
    EXPECT_EQ(jnum(a, "plan.feeds_changed", 0), 3);
    EXPECT_EQ(jnum(a, "saved.version", 0), 3);
    json_free(a);
    jb_free(&b);
    // One character shorter than before lands exactly on the 200 kB limit, which still counts as
    // fitting.
    big.resize(200000);
    plan.text = big.data();
    // With no saved version the "saved" key is left out altogether.
    o.saved_version = 0;
    opt_put_result(&b, &o);
    a = json_parse(b.text, nullptr, 0);
    EXPECT_EQ(strlen(jstr(a, "gcode", "")), 200000u);
    EXPECT_FALSE(json_get(a, "saved"));
    EXPECT_FALSE(json_get(a, "gcode_note"));
    json_free(a);
    jb_free(&b);
}

// A budget of 0 or below is raised to 1 s, a missing one gives 40 s and 100 s is cut to 45 s.
TEST(AiOptimize, TheCallWaitsAtLeastASecondAndAtMostItsLimit)
{
    struct {
        const char *args;
        double seconds;
    } cases[] = {{"{\"budget_s\":0}", 1}, {"{\"budget_s\":-5}", 1}, {"{}", 40}, {"{\"budget_s\":100}", 45}};
    // Both wait-limit variables are cleared so the 300 set by the later tests cannot change the
    // cap checked here.
    unsetenv("FERROWVALE_WAIT_MAX_S");
    unsetenv("KR5TWIN_WAIT_MAX_S");
    for (auto &k : cases) {
        json_node *a = json_parse(k.args, nullptr, 0);
        EXPECT_EQ(opt_budget(a), k.seconds) << k.args;
        json_free(a);
    }
}

// Same set-up as the library tests, under a name of its own.
class AiOptimizeTest : public AiLibraryTest {};

// Each request fails on its arguments alone: load_cap above 150, goals given as an array, or no
// gcode and no example.
TEST_F(AiOptimizeTest, RequestsRefusedBeforeAnyTwin)
{
    struct {
        const char *args, *error;
    } cases[] = {
        {"{\"gcode\":\"G0 X1\\n\",\"goals\":{\"load_cap\":200}}", "load_cap: 1 .. 150"},
        {"{\"gcode\":\"G0 X1\\n\",\"goals\":[1]}", "goals: an object, e.g. {\"speeds\":false,\"load_pct\":70}"},
        {"{\"name\":\"x.nc\"}", "program_optimize wants gcode (or example: its own program)"},
    };
    for (auto &k : cases) {
        LibCall call(t_optimize_gcode, "program_optimize", k.args);
        EXPECT_FALSE(call.ok) << k.args;
        EXPECT_EQ(call.error(), k.error) << k.args;
    }
    // Slots are looked up under the pool lock; neither hidden copy may exist after only refused
    // calls.
    plat_mutex_lock(pool.lock);
    bool touched = slot_find("~opt-a", false) || slot_find("~opt-b", false);
    plat_mutex_unlock(pool.lock);
    EXPECT_FALSE(touched);
}

// Light cuts of the same tool after its heaviest one, and moves in air at a cutting feed: the
// plan raises them, runs faster on the second copy and is kept as the optimizer's version.
TEST_F(AiOptimizeTest, AProgramWithLightCutsAndAirMovesIsOptimised)
{
    // Raises the wait cap so the 300 s budget is not cut to the 45 s seen in the budget test.
    setenv("FERROWVALE_WAIT_MAX_S", "300", 1);
    // The Z-0.5 cut at F600 is this tool's heaviest; the later Z-0.2 cuts at F300 are lighter and
    // the G1 Z3 lifts cross air at a cutting feed, giving the plan something to raise.
    const char *gcode = "G21 G90 G17 G94\nM3 S12000\nG0 Z5\nG0 X-30 Y-25\nG1 Z-0.5 F300\nG1 X30 F600\n"
                        "G1 Z3 F300\nG1 X-30 Y-15 F300\nG1 Z-0.2 F300\nG1 X30 F300\nG1 Z3 F300\nG1 X-30 Y-5 F300\n"
                        "G1 Z-0.2 F300\nG1 X30 F300\nG1 Z3 F300\nG1 X-30 Y5 F300\nG0 Z5\nM5\nM30\n";
    std::string args = std::string("{\"example\":\"e01_motor_mount\",\"name\":\"light.nc\",\"budget_s\":300,\"gcode\":") +
                       "\"" + gcode + "\"}";
    // JSON strings cannot hold raw newlines, so each one becomes backslash-n; the search restarts
    // at the backslash, which is not a newline, so it moves on.
    for (size_t at = 0; (at = args.find('\n', at)) != std::string::npos;) args.replace(at, 1, "\\n");
    LibCall call(t_optimize_gcode, "program_optimize", args.c_str());
    ASSERT_TRUE(call.ok) << call.error();
    EXPECT_TRUE(jflag(call.answer, "optimized")) << call.call.out();
    EXPECT_LT(call.num("after.time_s"), call.num("before.time_s")) << call.call.out();
    // The first stored version under the name light.nc.
    EXPECT_EQ(call.num("saved.version"), 1) << call.call.out();
    jb_buf versions{};
    progstore_list("light.nc", &versions);
    EXPECT_NE(std::string(versions.text ? versions.text : "").find("\"author\":\"optimizer\""), std::string::npos)
        << (versions.text ? versions.text : "");
    jb_free(&versions);
    // The human-readable answer must open with the program's name.
    EXPECT_EQ(call.text().rfind("Optimized light.nc: ", 0), 0u) << call.text();
    // both hidden copies end with the run and their slots are free again
    plat_mutex_lock(pool.lock);
    ai_machine *a = slot_find("~opt-a", false), *b = slot_find("~opt-b", false);
    // A slot may still exist after the run but must be neither busy nor holding a twin.
    bool left = (a && (a->busy || a->twin)) || (b && (b->busy || b->twin));
    plat_mutex_unlock(pool.lock);
    EXPECT_FALSE(left);
}

// A stop while the original runs ends the run with that stop, and both hidden copies are closed.
TEST_F(AiOptimizeTest, AStopDuringTheOriginalRunClosesBothCopies)
{
    // Each F10 move crosses 60 mm and takes six minutes, so the run is still going when the stop
    // comes; budget_s 0 becomes a 1 s wait, so the call answers "running" with a run id.
    setenv("FERROWVALE_WAIT_MAX_S", "300", 1);
    const char *args = "{\"example\":\"e01_motor_mount\",\"name\":\"slow.nc\",\"budget_s\":0,\"gcode\":\"G21 G90\\nM3 "
                       "S12000\\nG0 Z5\\nG0 X-30 Y-25\\nG1 X30 F10\\nG1 X-30 F10\\nM5\\nM30\\n\"}";
    LibCall call(t_optimize_gcode, "program_optimize", args);
    ASSERT_TRUE(call.ok) << call.error();
    ASSERT_STREQ(jstr(call.answer, "status", ""), "running") << call.call.out();
    ai_run *r = run_find(jstr(call.answer, "run", ""));
    ASSERT_TRUE(r);
    // Runs started by program_optimize get ids beginning with "o".
    EXPECT_EQ(std::string(r->id).rfind("o", 0), 0u) << r->id;
    // Reads the stage under the pool lock; a finished run also counts, so neither wait loop can
    // hang on a run that ended early.
    auto stage_is = [r](const char *what) {
        plat_mutex_lock(pool.lock);
        bool is = !strcmp(r->stage, what) || r->done;
        plat_mutex_unlock(pool.lock);
        return is;
    };
    // At most 2400 waits of 0.05 s: two minutes.
    for (int i = 0; i < 2400 && !stage_is("running the original program"); i++) plat_sleep(0.05);
    r->stop_requested.store(1);
    for (int i = 0; i < 2400 && !stage_is("done"); i++) plat_sleep(0.05);
    PoolCall status(3);
    EXPECT_FALSE(run_answer(&status.c, r));
    // The stop shows up as the run's failure, naming the original program as the step that
    // stopped.
    EXPECT_STREQ(status.c.error, (std::string("the simulation run ") + r->id + " failed: the original program: stopped").c_str());
    plat_mutex_lock(pool.lock);
    ai_machine *a = slot_find("~opt-a", false), *b = slot_find("~opt-b", false);
    // Unlike the optimisation test, both slots must still exist here; only their busy flag and
    // twin must be cleared.
    bool left = !a || !b || a->busy || a->twin || b->busy || b->twin;
    plat_mutex_unlock(pool.lock);
    EXPECT_FALSE(left);
}
