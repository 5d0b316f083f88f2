// The closed loop of program generation: how a try is judged and when the loop ends, and a run's
// results put aside and brought back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ai/ai_gen_loop.h"
#include "ai/ai_runs.h"
#include "ai/ai_tools.h"
#include "foundation/plat.h"

namespace {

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
        t.no_progress = count;
        if (!have || score < best - 0.02) have = true, best = score;
        last = ending(t);
        if (i < 2) {
            EXPECT_EQ(last, "goes on") << i;
        }
    }
    EXPECT_EQ(best, 2.0);   // the first try stays the best
    EXPECT_EQ(last, "no progress");
    EXPECT_EQ(loop_progress(true, 2.0, 1.97, 1), 0);
}

TEST(AiGenLoop, TheDecisionTable)
{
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
    for (auto &k : cases) EXPECT_EQ(ending(k.t), k.ended) << k.what;
}

TEST(AiGenLoop, ARunsResultsPutAsideComeBackWhole)
{
    pool.lock = pool.lock ? pool.lock : plat_mutex_new();
    ai_run *r = (ai_run *)calloc(1, sizeof(ai_run));
    jb_puts(&r->result, "{\"try\":1}");
    r->profile = strdup("{\"total_s\":3}");
    r->lines = 40, r->lines_answered = 40, r->elapsed_s = 3;
    snprintf(r->words, sizeof r->words, "first");
    kept_run_t kept{};
    run_swap(r, &kept);
    EXPECT_FALSE(r->result.text);
    EXPECT_FALSE(r->profile);
    EXPECT_EQ(r->lines, 0);
    EXPECT_STREQ(r->words, "");
    jb_puts(&r->result, "{\"try\":2}");
    r->lines = 7;
    kept_run_t other{};
    run_swap(r, &other);   // the second try's results go, the run is empty again
    run_swap(r, &kept);
    EXPECT_STREQ(r->result.text, "{\"try\":1}");
    EXPECT_STREQ(r->profile, "{\"total_s\":3}");
    EXPECT_EQ(r->lines, 40);
    EXPECT_EQ(r->elapsed_s, 3);
    EXPECT_STREQ(r->words, "first");
    kept_free(&kept);
    kept_free(&other);
    EXPECT_FALSE(other.result.text);
    run_free(r);
}
