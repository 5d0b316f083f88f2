// The remedy step over hand-made runs: when a run is clean, the worked remedies of chatter, load,
// deflection and spring, the narrower, 3D roughing and semi-finishing remedies, taking a step back,
// and edits that cannot be built.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ai/ai_remedy.h"
#include "ai_judge_fixture.h"
#include "test_files.h"

namespace {

// A pocket of 10 roughing lines in steps of 2 mm, one tool.
void rm_pocket(JudgeInfo &j, int layers)
{
    // Checks the remedy step on hand-built runs. JudgeInfo holds the features and line tags a run
    // is judged against. JudgeRemedy holds what a step edits: the parameters p, the job's and each
    // feature's why records, the adjustments text and the remedy state r. Per-line JSON rows carry
    // the findings. remedy_wanted decides from the rows alone whether any limit is overshot;
    // remedy_step then writes edits into p or into a new features array returned through out,
    // noting each one in the adjustments text. remedy_back and remedy_undo restore what the last
    // step changed, and the narrower-cut, 3D roughing, semi-finishing, ordering and JSON-editing
    // helpers are checked one by one.
    j.feat(0, "pocket").layer_count = layers;
    j.tag(1, 10, 1, 0, 2);
}

}   // namespace

// The limits sit at margin 1, load 100 % and 800 W. Each row lies exactly on one of them or a hair
// past it, so a comparison that is off by equality flips a case.
TEST(AiRemedy, ARunIsCleanExactlyWithinTheLimits)
{
    JudgeInfo j(10);
    gen_feat_t &bore = j.feat(0, "bore");
    snprintf(bore.fit_class, sizeof bore.fit_class, "H7");
    // The fit's zone is fit_upper - fit_lower, 0.02 mm; the spring rule below compares twice the
    // deflection with a quarter of the zone, 0.005 mm.
    bore.fit_lower = 0, bore.fit_upper = 0.02;
    j.tag(1, 10, 1, 1, 1);
    struct {
        const char *rows;
        bool wanted;
    } cases[] = {
        {"[{\"line\":2,\"margin\":1.0,\"load_pct\":100,\"power_w\":800}]", false},
        {"[{\"line\":2,\"margin\":1.000001}]", true},
        {"[{\"line\":2,\"load_pct\":100.001}]", true},
        {"[{\"line\":2,\"power_w\":800.01}]", true},
        // Deflection ratio 1.2 passes, a hair above does not; 0.0025 mm on the 0.02 mm zone is no spring.
        {"[{\"line\":2,\"deflection_mm\":0.0025,\"cut_mm\":5,\"removed_mm3\":1}]", false},
        {"[{\"line\":2,\"deflection_mm\":0.003,\"cut_mm\":5,\"removed_mm3\":1}]", true},
        {"[]", false},
    };
    // 0.0025 mm doubles to exactly 0.005, which is not over the quarter zone. 0.003 doubles to
    // 0.006 and asks for a spring pass, though its deflection ratio against the 0.01 mm limit is
    // only 0.3.
    for (auto &c : cases) EXPECT_EQ(remedy_wanted(Json(c.rows), &j.info), c.wanted) << c.rows;
    // Without a fit only the ratio speaks: 1.2 passes, 1.2 + 1e-9 does not.
    bore.fit_class[0] = 0;
    // 0.012 / 0.01 is exactly the passing 1.2 ratio; emptying the class string is what leaves the
    // ratio as the only rule.
    EXPECT_FALSE(remedy_wanted(Json("[{\"line\":2,\"deflection_mm\":0.012,\"cut_mm\":5,\"removed_mm3\":1}]"), &j.info));
    EXPECT_TRUE(remedy_wanted(Json("[{\"line\":2,\"deflection_mm\":0.01200000001,\"cut_mm\":5,\"removed_mm3\":1}]"), &j.info));
}

// The expected numbers show the scales used: depth 2 to 0.8 and stepover 3 to 1.2 are 0.4 of the
// value, and with the depth fixed the stepover 3 to 1.8 is 0.6 of it. F1000 at 125 % load becomes
// 1000 / 1.25 × 0.8 = 640.
TEST(AiRemedy, TheWorkedRemedies)
{
    struct Case {
        const char *name;
        int layers;
        const char *cutting;
        const char *rows;
        double ap, feed, finish_ap;
        const char *adjust;
        const char *features;   // the step's features, "" for none
    } cases[] = {
        {"chatter 2.0 on a roughing line: depth 0.8", 2, "null", "[{\"line\":5,\"margin\":2,\"ap_mm\":2,\"ae_mm\":3}]", 0.8,
         0, 0, "depth of cut 2.00 -> 0.80 mm (line 5: 2.00 mm steps, chatter margin 2.00)", ""},
        {"three layers: a narrower cut costs less", 3, "null", "[{\"line\":5,\"margin\":2,\"ap_mm\":2,\"ae_mm\":3}]", 0, 0,
         0,
         "feature 1: stepover 3.00 -> 1.20 mm (line 5: chatter margin 2.00, a narrower cut costs less time than the "
         "layer a shallower step would add)",
         "[{\"op\":\"pocket\",\"cutting\":{\"ae\":1.2}}]"},
        {"the depth fixed: the narrower cut at 0.6", 2, "{\"ap\":2}", "[{\"line\":5,\"margin\":2,\"ap_mm\":2,\"ae_mm\":3}]",
         0, 0, 0, "feature 1: stepover 3.00 -> 1.80 mm (line 5: chatter margin 2.00, the depth of cut at its least)",
         "[{\"op\":\"pocket\",\"cutting\":{\"ae\":1.8}}]"},
        {"load 1.25 at F1000: F640", 2, "null", "[{\"line\":3,\"load_pct\":125}]", 0, 640, 0,
         "F 1000 -> 640 (line 3: 125 % of the spindle's load)", ""},
        {"load 100 times over: below F10, none", 2, "null", "[{\"line\":3,\"load_pct\":10000}]", 0, 0, 0, "", ""},
        {"a row without a line is no finding", 2, "null", "[{\"margin\":5,\"load_pct\":300}]", 0, 0, 0, "", ""},
        {"a line past any program: none", 2, "null", "[{\"line\":1e30,\"margin\":5},{\"line\":-3,\"margin\":5}]", 0, 0, 0,
         "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JudgeInfo j(10);
        rm_pocket(j, c.layers);
        JudgeRemedy m("[{\"op\":\"pocket\"}]", c.cutting, 3, true);
        json_node *out = nullptr;
        Json rows(c.rows);
        // The return is the number of edits written. Parameter edits land in m.p; feature edits go
        // into a fresh array in out, which stays null otherwise.
        int n = remedy_step(&m.r, &m.p, &j.info, rows, &out);
        // The 10000 % load case would give 1000 / 100 × 0.8 = 8, under the F10 its name sets, so
        // nothing is written. Rows without a line, or with a line no program has (1e30, -3), are
        // no findings either.
        EXPECT_EQ(n, c.adjust[0] ? 1 : 0);
        EXPECT_STREQ(m.adjust, c.adjust);
        if (c.ap > 0) {
            EXPECT_NEAR(m.p.ap, c.ap, 1e-9);
        }
        if (c.feed > 0) {
            EXPECT_EQ(m.p.feed, c.feed);
        }
        // Depth and feed remedies change only m.p, so their expected features text is empty.
        EXPECT_EQ(out ? judge_text(out) : "", c.features);
        json_free(out);
    }
}

// Chatter on lines tagged with the finishing flag and a 3 mm step is met by finishing the walls in
// smaller steps, not by a shallower depth. The step goes from 3 to 1.2, 0.4 of it, and corner
// steps are switched off.
TEST(AiRemedy, ChatterOnAFinishingPassStepsTheWalls)
{
    JudgeInfo j(10, 10000, 1000, 6);
    j.feat(0, "pocket").layer_count = 1;
    j.tag(1, 10, 1, 1, 3);
    JudgeRemedy m("[{\"op\":\"pocket\"}]", "null", 6, true);
    json_node *out = nullptr;
    EXPECT_EQ(remedy_step(&m.r, &m.p, &j.info, Json("[{\"line\":4,\"margin\":2,\"ap_mm\":3,\"ae_mm\":0.2}]"), &out), 1);
    EXPECT_NEAR(m.p.finish_ap, 1.2, 1e-9);
    EXPECT_EQ(m.p.no_corner_steps, 1);
    EXPECT_STREQ(m.adjust, "walls finished in steps of 1.20 mm, not 3.00 (line 4, chatter margin 2.00)");
    EXPECT_STREQ(m.job.e[WHY_FINISH].frag, "\"line\":4,\"margin\":2.00");
    // remedy_back restores both parameters together, back to their unset 0.
    remedy_back(&m.r, &m.p);
    EXPECT_EQ(m.p.no_corner_steps, 0);
    EXPECT_EQ(m.p.finish_ap, 0);
}

TEST(AiRemedy, DeflectionAndSpring)
{
    // 0.02 mm on a 3 mm finishing step, first depth 6: steps of 1.2 mm.
    JudgeInfo j(10, 10000, 1000, 6);
    j.feat(0, "pocket").layer_count = 1;
    j.tag(1, 10, 1, 1, 3);
    JudgeRemedy m("[{\"op\":\"pocket\"}]", "null", 6, true);
    json_node *out = nullptr;
    Json rows("[{\"line\":4,\"deflection_mm\":0.02,\"cut_mm\":5,\"removed_mm3\":1}]");
    // The deflection of 0.02 mm is twice the 0.01 mm limit, and the 3 mm finishing step is cut to
    // 1.2, as for chatter. No feature is edited, so out stays null.
    EXPECT_EQ(remedy_step(&m.r, &m.p, &j.info, rows, &out), 1);
    EXPECT_NEAR(m.p.finish_ap, 1.2, 1e-9);
    EXPECT_STREQ(m.adjust, "walls finished in steps of 1.20 mm, not 3.00 (line 4: the tool bends 0.020 mm, 0.01 at most)");
    EXPECT_STREQ(m.job.e[WHY_FINISH].src, "deflection");
    EXPECT_STREQ(m.job.e[WHY_FINISH].frag, "\"line\":4,\"deflection_mm\":0.0200,\"limit_mm\":0.010");
    EXPECT_EQ(out, nullptr);

    // The second largest of two rows counts: 0.05 and 0.011 is ratio 1.1, no finding.
    double ratio[REMEDY_FEATS];
    // A single row counts on its own: 0.05 / 0.01 gives feature 1 a ratio of 5.
    defl_feats(Json("[{\"line\":4,\"deflection_mm\":0.05,\"cut_mm\":5,\"removed_mm3\":1}]"), &j.info, ratio, nullptr,
               nullptr);
    EXPECT_NEAR(ratio[0], 5, 1e-9);
    defl_feats(Json("[{\"line\":4,\"deflection_mm\":0.05,\"cut_mm\":5,\"removed_mm3\":1},"
                    "{\"line\":5,\"deflection_mm\":0.011,\"cut_mm\":5,\"removed_mm3\":1}]"),
               &j.info, ratio, nullptr, nullptr);
    EXPECT_NEAR(ratio[0], 1.1, 1e-9);

    // A fit of zone 0.02 with 0.003 mm of give: measure 1.2, a spring pass.
    JudgeInfo k(10);
    gen_feat_t &bore = k.feat(0, "bore");
    snprintf(bore.fit_class, sizeof bore.fit_class, "H7");
    bore.fit_lower = 0, bore.fit_upper = 0.02;
    k.tag(1, 10, 1, 1, 1);
    // spring_m sets twice the deflection against a quarter of the zone: 2 × 0.003 / (0.02 / 4) =
    // 0.006 / 0.005 = 1.2. That is above the 1.0 that 0.0025 mm gave, so a spring pass is due.
    EXPECT_NEAR(spring_m(&bore, 0.003), 1.2, 1e-12);
    Json spring_rows("[{\"line\":4,\"deflection_mm\":0.003,\"cut_mm\":5,\"removed_mm3\":1}]");
    JudgeRemedy s("[{\"op\":\"bore\",\"d\":10}]", "null", 2, true);
    EXPECT_EQ(remedy_step(&s.r, &s.p, &k.info, spring_rows, &out), 1);
    // The spring member is appended after the feature's existing members, leaving op and d in
    // place.
    EXPECT_EQ(judge_text(out), "[{\"op\":\"bore\",\"d\":10,\"spring\":1}]");
    json_free(out);
    EXPECT_STREQ(s.adjust, "feature 1: a spring pass (its fit H7: the finishing pass bends the tool 0.0030 mm - the "
                           "twin's estimate, line 4 - and twice that is over a quarter of the 0.0200 mm zone)");
    EXPECT_STREQ(s.feats[0].e[WHY_FIT].src, "deflection");
    // A feature that has "spring" already, or spring passes in its program, gets none.
    JudgeRemedy asked("[{\"op\":\"bore\",\"d\":10,\"spring\":2}]", "null", 2, true);
    // A feature whose JSON already has spring is left alone, even with a different count.
    EXPECT_EQ(remedy_step(&asked.r, &asked.p, &k.info, spring_rows, &out), 0);
    bore.spring = 1;
    // With spring set on the feature in the info, spring_m returns 0, the same refusal.
    EXPECT_EQ(spring_m(&bore, 0.003), 0);
    fit_defl_set(&k.info, spring_rows);
    EXPECT_NEAR(bore.defl, 0.003, 1e-12);
}

// hot_cmp ranks a larger value first, then the lower line, then chatter 'c' before load 'l'; equal
// findings compare as 0.
TEST(AiRemedy, FindingsInTheirOrder)
{
    struct {
        finding_t a, b;
        int order;
    } cases[] = {
        {{2.0, 9, 'c', nullptr}, {1.5, 3, 'c', nullptr}, -1},   // larger first
        {{1.5, 9, 'c', nullptr}, {1.5, 3, 'l', nullptr}, 1},    // equal values: the lower line
        {{1.5, 3, 'l', nullptr}, {1.5, 3, 'c', nullptr}, 1},    // same line: chatter before load
        {{1.5, 3, 'c', nullptr}, {1.5, 3, 'c', nullptr}, 0},
    };
    for (auto &c : cases) EXPECT_EQ(hot_cmp(&c.a, &c.b), c.order) << c.a.line << c.a.kind;
    // With tool changes only the first chatter of a feature is remedied in a step; its spring
    // pass is still written.
    JudgeInfo j(10);
    j.info.tool_changes = 1;
    gen_feat_t &g = j.feat(0, "pocket");
    g.layer_count = 2;
    snprintf(g.fit_class, sizeof g.fit_class, "H7");
    g.fit_lower = 0, g.fit_upper = 0.02;
    j.tag(1, 8, 1, 0, 2);
    j.tag(9, 10, 1, 1, 2);
    JudgeRemedy m("[{\"op\":\"pocket\",\"cutting\":{\"rpm\":10000}}]", "null", 2);
    json_node *out = nullptr;
    Json rows("[{\"line\":3,\"margin\":1.6,\"ap_mm\":2,\"ae_mm\":3},{\"line\":7,\"margin\":2,\"ap_mm\":2,\"ae_mm\":3},"
              "{\"line\":9,\"deflection_mm\":0.003,\"cut_mm\":5,\"removed_mm3\":1}]");
    EXPECT_EQ(remedy_step(&m.r, &m.p, &j.info, rows, &out), 2);
    EXPECT_STREQ(m.adjust, "feature 1: depth of cut 2.00 -> 0.80 mm (line 7: 2.00 mm steps, chatter margin 2.00); "
                           "feature 1: a spring pass (its fit H7: the finishing pass bends the tool 0.0030 mm - the "
                           "twin's estimate, line 9 - and twice that is over a quarter of the 0.0200 mm zone)");
    // Both edits go into one features array: ap joins the existing cutting object and spring is
    // appended after it.
    EXPECT_EQ(judge_text(out), "[{\"op\":\"pocket\",\"cutting\":{\"rpm\":10000,\"ap\":0.8},\"spring\":1}]");
    json_free(out);
}

TEST(AiRemedy, AStepTakenBackIsAsBefore)
{
    JudgeInfo j(10);
    rm_pocket(j, 2);
    JudgeRemedy m("[{\"op\":\"pocket\"}]", "null", 3);
    snprintf(m.adjust, sizeof m.adjust, "S 10000 -> 9000 (earlier)");
    why_set(&m.job.e[WHY_RPM], "lobe", "\"from\":%d", 10000);
    // Snapshots of the parameters, the job's why records and the text before the step, to compare
    // with after remedy_back.
    const gen_params_t before = m.p;
    const why_rec job = m.job;
    const std::string text = m.adjust;
    // The speed may change here (best_s within the range and steadier), then the depth.
    Json rows("[{\"line\":5,\"margin\":2,\"ap_mm\":2,\"ae_mm\":3,\"s\":10000,\"rpm\":9990,\"best_s\":12000,"
              "\"best_alim_mm\":4},{\"line\":6,\"load_pct\":150}]");
    json_node *out = nullptr;
    EXPECT_EQ(remedy_step(&m.r, &m.p, &j.info, rows, &out), 1);
    EXPECT_EQ(m.p.rpm, 12000);
    EXPECT_EQ(m.p.feed, 0);
    EXPECT_TRUE(m.r.speed_fixed);
    EXPECT_STREQ(m.adjust, "S 10000 -> 9000 (earlier); S 10000 -> 12000 (line 5, chatter margin 2.00)");
    // remedy_back returns the length of the restored adjustments text, which here is the earlier
    // note alone; the step's note is cut off.
    EXPECT_EQ(remedy_back(&m.r, &m.p), text.size());
    EXPECT_EQ(m.adjust, text);
    // The job's why records come back byte for byte, including the earlier lobe reason.
    EXPECT_EQ(memcmp(&m.job, &job, sizeof job), 0);
    EXPECT_EQ(m.p.rpm, before.rpm);
    EXPECT_EQ(m.p.feed, before.feed);
    EXPECT_EQ(m.p.ap, before.ap);
    EXPECT_FALSE(m.r.speed_fixed);
    // Twice back changes nothing; undo says why the version run is kept.
    EXPECT_EQ(remedy_back(&m.r, &m.p), text.size());
    remedy_step(&m.r, &m.p, &j.info, rows, &out);
    // remedy_undo restores the parameters like remedy_back, but appends to the text why the
    // chatter's next remedy could not be written.
    remedy_undo(&m.r, &m.p, "feature 1: no room");
    EXPECT_EQ(std::string(m.adjust), text + "; the chatter's next remedy cannot be written (feature 1: no room): the "
                                            "version run is kept");
    EXPECT_EQ(m.p.rpm, before.rpm);
    // m.features is unchanged by the step and the undo; the edited array only ever came back
    // through out.
    EXPECT_EQ(judge_text(m.features), "[{\"op\":\"pocket\"}]");
    json_free(out);
    // With several tools the feature's reasons and speed mark come back too.
    j.info.tool_changes = 1;
    JudgeRemedy f("[{\"op\":\"pocket\"}]", "null", 3);
    why_set(&f.feats[0].e[WHY_AP], "stability", "\"rpm\":%d", 10000);
    const why_rec feature = f.feats[0];
    // With tool changes the speed goes into the feature's cutting object rather than into p, and
    // the chatter reason and the fixed mark are recorded on the feature.
    EXPECT_EQ(remedy_step(&f.r, &f.p, &j.info, rows, &out), 1);
    EXPECT_TRUE(f.r.feature_speed_fixed[0]);
    EXPECT_STREQ(f.feats[0].e[WHY_RPM].src, "chatter");
    EXPECT_EQ(judge_text(out), "[{\"op\":\"pocket\",\"cutting\":{\"rpm\":12000}}]");
    json_free(out);
    // The adjustments text started empty here, so back returns 0.
    EXPECT_EQ(remedy_back(&f.r, &f.p), 0u);
    EXPECT_EQ(memcmp(&f.feats[0], &feature, sizeof feature), 0);
    EXPECT_FALSE(f.r.feature_speed_fixed[0]);
}

TEST(AiRemedy, AnEditThatCannotBeBuiltLeavesEverything)
{
    // Several tools, and the job's features lack the feature the line names.
    JudgeInfo j(10);
    j.info.tool_changes = 2;
    rm_pocket(j, 2);
    JudgeRemedy m("[]", "null", 3);
    Json rows("[{\"line\":5,\"margin\":2,\"ap_mm\":2,\"ae_mm\":3,\"s\":10000,\"rpm\":9990,\"best_s\":12000,"
              "\"best_alim_mm\":4},{\"line\":6,\"load_pct\":150}]");
    json_node *out = nullptr;
    // The row names feature 1, which the empty features array lacks. Neither the speed nor the
    // depth edit can be built, so the step reports 0 and leaves the text, the why records and the
    // speed mark as they were.
    EXPECT_EQ(remedy_step(&m.r, &m.p, &j.info, rows, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_STREQ(m.adjust, "");
    why_rec zero{};
    EXPECT_EQ(memcmp(&m.feats[0], &zero, sizeof zero), 0);
    EXPECT_FALSE(m.r.feature_speed_fixed[0]);
    // features_with_raw gives null for an index past the end and for a raw value that is not a
    // complete JSON value.
    EXPECT_EQ(features_with_raw(m.features, 0, "spring", "1"), nullptr);
    EXPECT_EQ(features_with_raw(Json("[{\"op\":\"bore\"}]"), 0, "spring", "{"), nullptr);
}

TEST(AiRemedy, NoRemedyWithoutAnOvershoot)
{
    JudgeInfo j(10);
    rm_pocket(j, 2);
    j.feat(1, "finish3d");
    JudgeRemedy m("[{\"op\":\"pocket\"},{\"op\":\"finish3d\"}]", "null", 3);
    json_node *out = nullptr;
    // A margin of 0, a negative load and a negative deflection are no overshoot, so the step finds
    // nothing.
    EXPECT_EQ(remedy_step(&m.r, &m.p, &j.info, Json("[{\"line\":5,\"margin\":0,\"load_pct\":-20,\"deflection_mm\":-1}]"),
                          &out),
              0);
    // Each helper refuses a margin of 0 or below by itself, whatever its other arguments are.
    for (double margin : {0.0, -1.0}) {
        EXPECT_EQ(remedy_narrower(&m.r, &m.p, &j.info, 5, false, &out, margin, 3, margin), 0);
        EXPECT_EQ(remedy_rough3d(&m.r, &j.info, 1, 5, 1, &out, margin, 0.5), 0);
        EXPECT_EQ(remedy_semi(&m.r, &m.p, &j.info, 1, 5, &out, margin, 0.5), 0);
    }
    EXPECT_EQ(out, nullptr);
    EXPECT_STREQ(m.adjust, "");
}

TEST(AiRemedy, LayersAndTheNarrowerCut)
{
    JudgeInfo j(10);
    j.feat(0, "pocket").layer_count = 3;
    int32_t count = 0;
    // Three layers cut to 0.4 of their depth need 3 / 0.4 = 7.5, rounded up to 8 layers, which is
    // 8/3 of the time. Feature 5, with no layer count set, costs 1 / 0.4 = 2.5.
    EXPECT_NEAR(layers_cost(&j.info, 0, 0.4, &count), 8.0 / 3, 1e-12);
    EXPECT_EQ(count, 8);
    EXPECT_NEAR(layers_cost(&j.info, 5, 0.4, nullptr), 2.5, 1e-12);
    // A factor of 0 would need endless layers, so the cost is infinite.
    EXPECT_EQ(layers_cost(&j.info, 0, 0, nullptr), INFINITY);
    // These operations have no layers that a shallower step could add.
    for (const char *op : {"drill", "ream", "thread", "perlage"}) EXPECT_TRUE(no_layers(op)) << op;
    EXPECT_FALSE(no_layers("pocket"));

    // Stepover 3, margin 1.5, factor 0.6: 1.8; the floor after is a quarter of the first 3 mm.
    j.tag(1, 10, 1, 0, 2);
    JudgeRemedy m("[{\"op\":\"pocket\"}]", "null", 3);
    json_node *out = nullptr;
    // Stepover 3 × 0.6 = 1.8; the reason keeps the old 3.000 as "from".
    EXPECT_EQ(remedy_narrower(&m.r, &m.p, &j.info, 4, false, &out, 1.5, 3, 0.6), 1);
    EXPECT_EQ(judge_text(out), "[{\"op\":\"pocket\",\"cutting\":{\"ae\":1.8}}]");
    json_free(out);
    EXPECT_STREQ(m.job.e[WHY_AE].frag, "\"line\":4,\"margin\":1.50,\"from\":3.000");
    j.info.feats[0].ae = 1.8;
    // 1.8 × 0.3 = 0.54 falls under the floor, a quarter of the first 3 mm, so 0.75 is written
    // instead.
    EXPECT_EQ(remedy_narrower(&m.r, &m.p, &j.info, 4, false, &out, 1.5, 1.8, 0.3), 1);
    EXPECT_EQ(judge_text(out), "[{\"op\":\"pocket\",\"cutting\":{\"ae\":0.75}}]");
    json_free(out);
    // A full slot there (ae 6 against 3, a 6 mm tool) is not narrowed.
    j.info.feats[0].ae = 3;
    EXPECT_EQ(remedy_narrower(&m.r, &m.p, &j.info, 4, false, &out, 1.5, 6, 0.6), 0);
}

TEST(AiRemedy, FinerRoughingBeforeA3dFinish)
{
    JudgeInfo j(10);
    gen_feat_t &rough = j.feat(0, "rough3d");
    rough.leave_wall = 0.5, rough.ap = 2;
    j.feat(1, "finish3d");
    JudgeRemedy m("[{\"op\":\"rough3d\",\"geometry\":\"g\"},{\"op\":\"finish3d\",\"geometry\":\"g\"}]", "null", 2);
    // rough_before finds feature 0, the roughing that precedes the finish at index 1.
    EXPECT_EQ(rough_before(&m.r, &j.info, 1), 0);
    json_node *out = nullptr;
    // Allowance 0.5, the finish 0.6 mm deep at margin 2: max(0.5 - (0.6 - 0.24), 0.1) = 0.14.
    EXPECT_EQ(remedy_rough3d(&m.r, &j.info, 1, 5, 0, &out, 2, 0.6), 1);
    json_node *a = json_get(json_at(out, 0), "allowance");
    // 0.6 - 0.24 = 0.36, taken from 0.5, leaves 0.14, which is above the 0.1 floor.
    EXPECT_NEAR(json_num(a, 0), 0.14, 1e-9);
    json_free(out);
    EXPECT_STREQ(m.adjust, "feature 1: allowance 0.50 -> 0.14 mm (line 5: feature 2's finish cuts 0.60 mm deep there, "
                           "chatter margin 2.00)");
    // Allowance 0.1: way 0 does nothing, way 1 halves the layers.
    rough.leave_wall = 0.1;
    // At allowance 0.1 the formula gives max(0.1 - 0.36, 0.1) = 0.1, no change, so way 0 writes
    // nothing. Way 1 halves the stepdown instead, from 2 to 1.
    EXPECT_EQ(remedy_rough3d(&m.r, &j.info, 1, 5, 0, &out, 2, 0.6), 0);
    EXPECT_EQ(remedy_rough3d(&m.r, &j.info, 1, 5, 1, &out, 2, 0.6), 1);
    EXPECT_NEAR(json_num(json_get(json_at(out, 0), "stepdown"), 0), 1.0, 1e-9);
    json_free(out);
}

TEST(AiRemedy, SemiFinishingOverWhereItChattered)
{
    const char *program = "G21 G90\nG0 X0 Y0\nG1 X10 Y0 Z-1 F500\nG1 X10 Y10\nG1 X20 Y10\nG1 X20 Y20\n";
    JudgeInfo j(6);
    j.feat(0, "finish3d");
    j.tag(3, 6, 1, 1, 0.5);
    JudgeRemedy m("[{\"op\":\"finish3d\",\"geometry\":\"g\"}]", "null", 2);
    m.r.program = program;
    Json rows("[{\"line\":4,\"margin\":2,\"ap_mm\":1.0}]");
    m.r.per_line = rows;
    json_node *out = nullptr;
    // Deepest 1.0, D 0.5, margin 2: stable 0.25, steps of 0.2, four passes.
    EXPECT_EQ(remedy_semi(&m.r, &m.p, &j.info, 0, 5, &out, 2, 0.5), 1);
    // The allowances step down by 0.2 from the deepest 1.0. The area is X10..20 by Y0..10, widened
    // by 6 mm on each side.
    EXPECT_EQ(judge_text(json_get(json_at(out, 0), "semi")),
              "{\"allowances\":[0.8,0.6,0.4,0.2],\"area\":[4,-6,26,16],\"scallop\":0.05}");
    json_free(out);
    EXPECT_STREQ(m.adjust, "feature 1: semi-finished first in 4 steps over X4.0..26.0 Y-6.0..16.0 (line 5: the finish "
                           "cuts 0.50 mm deep there - 1.00 the deepest -, stable about 0.25, chatter margin 2.00)");
    EXPECT_STREQ(m.feats[0].e[WHY_SEMI].frag, "\"line\":5,\"margin\":2.00,\"steps\":4,\"leaves_mm\":0.200,\"areas\":1");
    // A deepest cut equal to a step is refused, and said so in the debug file.
    TempDir tmp;
    std::string log = tmp.path + "/semi.txt";
    // With this variable set, remedy_semi writes why it refused into the named file.
    setenv("FERROWVALE_DEBUG_SEMI", log.c_str(), 1);
    JudgeRemedy left("[{\"op\":\"finish3d\",\"allowance\":0.3}]", "null", 2);
    left.r.program = program;
    Json shallow("[{\"line\":4,\"margin\":2,\"ap_mm\":0.5}]");
    left.r.per_line = shallow;
    // The deepest cut of 0.5 equals the 0.5 step, which leaves 0 passes, so the remedy is refused.
    EXPECT_EQ(remedy_semi(&left.r, &left.p, &j.info, 0, 5, &out, 2, 0.5), 0);
    left.r.program = nullptr;
    // Without a program text the feature is not taken for a semi pass at all.
    EXPECT_EQ(remedy_semi(&left.r, &left.p, &j.info, 0, 5, &out, 2, 0.5), 0);
    // The variable is unset before the log is read, so later tests write no log.
    unsetenv("FERROWVALE_DEBUG_SEMI");
    std::vector<uint8_t> bytes = file_bytes(log);
    std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("semi: feature 1 line 5: refused - 1 area(s) from 4 point(s), the material 0.500 mm, 0 step(s) of 0.200 (before: 0)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("semi: feature 1 line 5: not for it (text 0, margin 2.00, ap 0.50)\n"), std::string::npos) << text;
}

TEST(AiRemedy, SemiPassesAndBoxes)
{
    struct {
        const char *text;
        int line, pass;
    } passes[] = {
        {"(semi-finish 2)\nG1 X1\n(other)\nG1 X2\n", 4, 0},
        {"(semi-finish 2)\nG1 X1\nG1 X2\n", 3, 2},
        {"(semi-finish 2)\nG1 X1\n", 0, 0},
        {"", 3, 0},
    };
    for (auto &p : passes) EXPECT_EQ(semi_pass_of(p.text, p.line), p.pass) << p.text << p.line;
    double five[5][4] = {{0, 0, 1, 1}, {10, 0, 11, 1}, {20, 0, 21, 1}, {30, 0, 31, 1}, {0, 20, 1, 21}};
    // Five boxes come back as four, so exactly one pair was merged; the new count is returned.
    EXPECT_EQ(boxes_merge(five, 5), 4);
    double touching[2][4] = {{0, 0, 1, 1}, {1, 0, 2, 1}};
    // Boxes that only touch, sharing x = 1, merge into one that spans 0..2 in x.
    EXPECT_EQ(boxes_merge(touching, 2), 1);
    EXPECT_EQ(touching[0][2], 2);
}

TEST(AiRemedy, TheAdjustmentsTextStaysWithinItsSize)
{
    JudgeRemedy m("[]", "null", 1);
    for (int i = 0; i < 200; i++) remedy_note(&m.r, "part %d of the adjustments", i);
    // Notes are joined by "; ", and the text is cut to stay within its size; the earliest notes
    // are the ones kept.
    EXPECT_LE(strlen(m.adjust), 999u);
    EXPECT_EQ(std::string(m.adjust).rfind("part 0 of the adjustments; part 1 of the adjustments; ", 0), 0u);
}

TEST(AiRemedy, FeatureEditsKeepTheirMembersInOrder)
{
    Json features("[{\"op\":\"pocket\",\"cutting\":{\"rpm\":1,\"ap\":2},\"depth\":3},7,{\"op\":\"bore\",\"spring\":0,\"d\":6}]");
    json_node *a = features_with(features, 0, "rpm", 5);
    // features_with moves the edited cutting object after the feature's other members and puts the
    // changed key last within it. The non-object item 7 and the other features are copied as they
    // were.
    EXPECT_EQ(judge_text(a), "[{\"op\":\"pocket\",\"depth\":3,\"cutting\":{\"ap\":2,\"rpm\":5}},7,"
                             "{\"op\":\"bore\",\"spring\":0,\"d\":6}]");
    json_free(a);
    json_node *b = features_with_raw(features, 2, "spring", "1");
    // The raw edit removes the existing spring and appends the new value after d.
    EXPECT_EQ(judge_text(b), "[{\"op\":\"pocket\",\"cutting\":{\"rpm\":1,\"ap\":2},\"depth\":3},7,"
                             "{\"op\":\"bore\",\"d\":6,\"spring\":1}]");
    json_free(b);
    json_node *c = features_with(Json("[{}]"), 0, "ae", 1.5);
    // A feature without a cutting object gets one made for the key.
    EXPECT_EQ(judge_text(c), "[{\"cutting\":{\"ae\":1.5}}]");
    json_free(c);
    // An index past the last item gives null.
    EXPECT_EQ(features_with(features, 3, "ae", 1), nullptr);
}
