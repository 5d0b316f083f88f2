// Run summaries, the summary narrowed to an optimiser's changes, the operations list and the fit
// report, over hand-made profiles and generator information.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ai/ai_fit.h"
#include "ai/ai_helpers.h"
#include "ai/ai_osum.h"
#include "ai/ai_runs.h"
#include "ai/ai_setup_tools.h"
#include "ai_judge_fixture.h"
#include "ai_results_fixture.h"
#include "prog/opt_model.h"
#include "prog/opt_out.h"

namespace {

// Runs any writer into a fresh buffer and returns its text, empty if nothing was written, freeing
// the buffer either way.
std::string os_json(void (*write)(jb_buf *, const void *), const void *what)
{
    jb_buf b{};
    write(&b, what);
    std::string s = b.text ? b.text : "";
    jb_free(&b);
    return s;
}

std::string os_summary(const osum_t &s)
{
    // The lambda adapts put_osum to the untyped writer os_json takes.
    return os_json([](jb_buf *b, const void *p) { put_osum(b, (const osum_t *)p); }, &s);
}

// A plan that changed no line of a program of n lines: every line its own source.
struct OsPlan {
    opt_model_t model{};
    opt_result_t res{};
    std::vector<opt_line_t> lines;
    std::vector<int32_t> map;
    explicit OsPlan(int n) : lines((size_t)n), map((size_t)n)
    {
        for (int i = 0; i < n; i++) {
            // NAN for the new depth and group -1 mark the line as not changed by the plan.
            lines[(size_t)i].new_z = NAN;
            lines[(size_t)i].group = -1;
            // Source lines are numbered from 1: program line i+1 comes from source line i+1.
            map[(size_t)i] = i + 1;
        }
        model.lines = lines.data(), model.n = n, model.map = map.data(), model.nmap = n, model.nseg = 1;
        res.model = &model;
    }
};

// Fills feature 0 of j as a 10 mm hole fit with a lower limit of 0 and the given upper limit;
// grade 0 names the class "given" instead of "H7". The feature is returned by value, so later
// tweaks to the returned copy leave j's feature as it is.
gen_feat_t os_bore(JudgeInfo &j, int grade, double upper, double give, int spring)
{
    gen_feat_t &g = j.feat(0, "bore");
    snprintf(g.fit_class, sizeof g.fit_class, "%s", grade ? "H7" : "given");
    g.fit_grade = grade, g.fit_hole = 1, g.fit_kind = 'd';
    g.fit_nominal = 10, g.fit_lower = 0, g.fit_upper = upper, g.fit_mid = 10 + upper / 2;
    g.defl = give, g.spring = spring;
    return g;
}

// put_fit's output starts with a comma and a "fit" key, so it is a piece of an object and not one
// on its own.
std::string os_fit(const gen_feat_t &g, const char *feature = "{}")
{
    jb_buf b{};
    Json f(feature);
    put_fit(&b, &g, nullptr, f);
    std::string s = b.text ? b.text : "";
    jb_free(&b);
    return s;
}

}   // namespace

// ALARM:11 is not counted while error:20 is. Times are rounded to three decimals, force and load
// to one, the chip to four significant digits (0.012346 to 0.01235) and the summed removal 10 +
// 2.26 to 12.3.
TEST(AiOsum, AlarmElevenIsNoAlarm)
{
    osum_t s{};
    count_lines(&s, Json("{\"lines\":[\"ok\",\"ALARM:11\",\"error:20\"]}"));
    osum_lines(&s, Json("{\"total_s\":12.3456,\"complete\":true,\"per_line\":["
                        "{\"line\":3,\"t_s\":1.5,\"force_n\":12.34,\"ap_mm\":0.005,\"chip_mm\":0.02,\"margin\":0.5,"
                        "\"load_pct\":30.25,\"removed_mm3\":10,\"limit\":\"starved\",\"events\":[\"rapid_cut\",\"near_miss\"]},"
                        "{\"line\":7,\"t_s\":0.0005,\"ap_mm\":0.5,\"chip_mm\":0.012346,\"removed_mm3\":2.26}]}"));
    // Only the first 23 characters of this hash reach the JSON.
    snprintf(s.replay_hash, sizeof s.replay_hash, "%s", "abcdefghijklmnopqrstuvwxyz0123");
    EXPECT_EQ(os_summary(s), "{\"completed\":true,\"time_s\":12.346,\"max_force_n\":12.3,\"max_chip_mm\":0.01235,"
                             "\"max_load_pct\":30.3,\"max_chatter_margin\":0.5,\"removed_mm3\":12.3,\"rapid_cuts\":1,"
                             "\"stopped_cuts\":0,\"collisions\":0,\"near_misses\":1,\"alarms\":0,\"errors\":1,"
                             "\"replay_hash\":\"abcdefghijklmnopqrstuvw\"}");
    EXPECT_EQ(s.last_line, 3);
    EXPECT_DOUBLE_EQ(s.starved_s, 1.5);
    // A real alarm ends "completed" whatever the profile says.
    osum_t a{};
    count_lines(&a, Json("{\"lines\":[\"ALARM:2\",\"ALARM:3\"]}"));
    osum_lines(&a, Json("{\"total_s\":1,\"complete\":true,\"per_line\":[{\"line\":4,\"t_s\":1}]}"));
    std::string text = os_summary(a);
    EXPECT_FALSE(a.completed);
    EXPECT_NE(text.find("\"alarms\":2,\"errors\":0,\"first_alarm\":{\"code\":2,\"line\":4,\"text\":\""), std::string::npos)
        << text;
    // A run that reached its time limit: not complete.
    osum_t t{};
    // complete false, as when a run hits its time limit: time is kept but the run is not complete.
    osum_lines(&t, Json("{\"total_s\":3600,\"complete\":false,\"per_line\":[]}"));
    EXPECT_FALSE(t.completed);
    EXPECT_EQ(t.time_s, 3600);
}

// One alarm in the kept result overrides the profile's complete flag; 150 of 200 cells gives 75 %
// in tolerance, and max_under/max_over become left and cut-in.
TEST(AiOsum, AKeptRunSummarised)
{
    // calloc leaves every field zero; run_free later frees both the result buffer and the strdup'd
    // profile.
    ai_run *r = (ai_run *)calloc(1, sizeof(ai_run));
    jb_puts(&r->result, "{\"alarms\":[{\"code\":2,\"text\":\"x\"}],\"errors\":[{\"code\":20},{\"code\":9}],"
                        "\"part_comparison\":{\"cells\":200,\"in_tol\":150,\"max_under_mm\":0.1,\"max_over_mm\":0.02}}");
    r->profile = strdup("{\"total_s\":4.5,\"complete\":true,\"per_line\":[{\"line\":2,\"t_s\":4,\"removed_mm3\":7}]}");
    osum_t s{};
    osum_of_run(r, &s);
    EXPECT_EQ(s.alarms, 1);
    EXPECT_EQ(s.errors, 2);
    EXPECT_FALSE(s.completed);
    EXPECT_EQ(s.time_s, 4.5);
    EXPECT_EQ(s.removed_mm3, 7);
    EXPECT_TRUE(s.compared);
    EXPECT_EQ(s.in_tolerance_pct, 75);
    EXPECT_EQ(s.max_left_mm, 0.1);
    EXPECT_EQ(s.max_cut_in_mm, 0.02);
    EXPECT_NE(os_summary(s).find("\"part_in_tolerance_pct\":75,\"part_max_cut_in_mm\":0.02,\"part_max_left_mm\":0.1,"),
              std::string::npos);
    run_free(r);
    // Nothing kept: an empty summary.
    ai_run *empty = (ai_run *)calloc(1, sizeof(ai_run));
    // A zero run with no result and no profile gives an all-zero summary, overwriting the earlier
    // values in s.
    osum_of_run(empty, &s);
    EXPECT_EQ(os_summary(s), "{\"completed\":false,\"time_s\":0,\"max_force_n\":0,\"max_chip_mm\":0,\"max_load_pct\":0,"
                             "\"max_chatter_margin\":0,\"removed_mm3\":0,\"rapid_cuts\":0,\"stopped_cuts\":0,"
                             "\"collisions\":0,\"near_misses\":0,\"alarms\":0,\"errors\":0,\"replay_hash\":\"\"}");
    run_free(empty);
}

TEST(AiOsum, OnlyTheLinesThePlanSlowedCount)
{
    OsPlan plan(3);
    Json first("{\"per_line\":[{\"line\":1,\"rpm\":10000},{\"line\":2,\"rpm\":10000},{\"line\":3,\"rpm\":10000},"
               "{\"rpm\":5000}]}");
    Json opt("{\"per_line\":[{\"line\":1,\"rpm\":9960,\"force_n\":50,\"cut_mm\":5,\"removed_mm3\":1,\"load_pct\":70},"
             "{\"line\":2,\"rpm\":9940,\"force_n\":40,\"cut_mm\":5,\"removed_mm3\":1,\"load_pct\":60,\"ap_mm\":1,"
             "\"chip_mm\":0.03},{\"line\":3,\"rpm\":10000,\"force_n\":20,\"cut_mm\":5,\"removed_mm3\":1}]}");
    osum_t s{};
    s.max_force_n = 99, s.max_load_pct = 99;
    double peak = -1;
    int32_t line = -1;
    EXPECT_DOUBLE_EQ(osum_by_plan(&s, first, opt, &plan.res, &peak, &line, 100), 106);
    EXPECT_EQ(s.max_force_n, 40);   // 9960 of 10000 is within 0.5 %: line 1 does not count
    EXPECT_EQ(s.max_load_pct, 60);
    EXPECT_EQ(s.max_chip_mm, 0.03);
    EXPECT_EQ(peak, 0);
    EXPECT_EQ(line, 0);
    EXPECT_EQ(osum_by_plan(&s, first, opt, &plan.res, &peak, &line, 40), 0);
    EXPECT_EQ(peak, 50);
    EXPECT_EQ(line, 1);
    // A line the plan changed counts whatever its speed.
    plan.lines[0].new_f = 800;
    osum_by_plan(&s, first, opt, &plan.res, &peak, &line, 100);
    EXPECT_EQ(s.max_force_n, 50);
}

// Spring pass due, one pass done, a given tolerance, a slot without a deflection value and a
// reamed hole, each checked in the fit JSON.
TEST(AiOsum, FitReports)
{
    JudgeInfo j(4);
    // H7 with a give of 0.004 on a 0.015 zone: 0.008 > 0.00375, a spring pass is due.
    std::string due = os_fit(os_bore(j, 7, 0.015, 0.004, 0));
    EXPECT_NE(due.find("\"spring_why\":{\"code\":\"due\",\"deflection_mm\":0.0040,\"zone_mm\":0.0150}"), std::string::npos)
        << due;
    EXPECT_NE(due.find("\"standard\":\"ISO 286\""), std::string::npos);
    EXPECT_NE(due.find("\"test_cut_first\":true"), std::string::npos);
    // The estimate is left short of the zone by the full 0.004 deflection, shown as 9.9995 and
    // outside the limits.
    EXPECT_NE(due.find("\"estimate\":{\"size\":9.9995,\"within\":false,\"left_mm\":0.004,\"basis\":\"deflection\"}"),
              std::string::npos)
        << due;
    EXPECT_EQ(due.rfind(",\"fit\":{\"class\":\"H7\",", 0), 0u);
    // Replaces the leading comma with a brace so the piece parses as an object, then caps the
    // "said" text at 1200 characters.
    Json parsed("{" + due.substr(1) + "}");
    ASSERT_NE(parsed.n, nullptr) << due;
    EXPECT_LE(strlen(jstr(parsed, "fit.said", "")), 1200u);
    // One spring pass leaves 0.004 x 0.02.
    gen_feat_t sprung = os_bore(j, 7, 0.015, 0.004, 1);
    double sizes[2], left = 0;
    const char *basis = "";
    ASSERT_EQ(fit_estimate(&sprung, sizes, &left, &basis), 1);
    EXPECT_NEAR(left, 0.00008, 1e-12);
    EXPECT_STREQ(basis, "spring");
    // A given tolerance: not ISO 286, no test cut first.
    std::string given = os_fit(os_bore(j, 0, 0.02, 0.001, 0));
    EXPECT_NE(given.find("\"standard\":\"given\""), std::string::npos) << given;
    EXPECT_NE(given.find("\"test_cut_first\":false"), std::string::npos);
    // A 10 mm slot of 0/+0.05 with no give: no estimate.
    gen_feat_t slot = os_bore(j, 0, 0.05, NAN, 0);
    slot.fit_kind = 'w', slot.fit_hole = 1;
    std::string width = os_fit(slot);
    EXPECT_NE(width.find("\"spring_why\":{\"code\":\"no_estimate\"}"), std::string::npos) << width;
    EXPECT_NE(width.find("\"deflection_mm\":null"), std::string::npos);
    EXPECT_NE(width.find("\"size\":\"width\""), std::string::npos);
    EXPECT_EQ(width.find("\"estimate\""), std::string::npos);
    // A reamed hole: no spring reason, no may-not-hold.
    gen_feat_t ream = os_bore(j, 7, 0.015, 0.004, 0);
    snprintf(ream.op, sizeof ream.op, "ream");
    std::string reamed = os_fit(ream);
    // Reaming sets the spring count to 0 and drops both the spring reason and the may-not-hold
    // warning.
    EXPECT_NE(reamed.find("\"spring\":0,\"reamed\":true"), std::string::npos) << reamed;
    EXPECT_EQ(reamed.find("spring_why"), std::string::npos);
    EXPECT_EQ(reamed.find("may_not_hold"), std::string::npos);
}

TEST(AiOsum, TheOperationsList)
{
    // The constructor's last four numbers come back as the operation's rpm 10000, feed 1000, ap 2
    // and ae 3.
    JudgeInfo j(6, 10000, 1000, 2, 3);
    gen_feat_t &g = j.feat(0, "pocket");
    g.tool_no = 1, g.first_line = 1, g.last_line = 6, g.layer_base = 0, g.layer_count = 1;
    j.tag(1, 1, 1, 0, 2, 0);
    j.tag(2, 3, 1, 0, 2, 1);
    j.tag(4, 4, 1, 0, 2, 0);
    j.tag(5, 5, 1, 1, 2, 1);
    j.tag(6, 6, 1, 2, 2, 1);
    j.layers.push_back(gen_layer_t{-1, 2, 3});
    j.info.layers = j.layers.data(), j.info.layer_count = 1;
    why_rec job{};
    // The job-wide rpm reason "lobe" with its "from" value shows up under why.rpm.
    why_set(&job.e[WHY_RPM], "lobe", "\"from\":%d", 10000);
    Json features("[{\"op\":\"pocket\"}]"), cutting("{\"feed\":800}");
    gen_params_t p;
    gen_defaults(&p);
    double opt[1][OSUM_OPT_VALUES] = {};
    // One operation's optimiser values: time 10.25 to 9.1 s, then 3 lines whose chip range went
    // from 0.01–0.02 to 0.015–0.025, as the expected "changes" entry shows.
    opt[0][0] = 10.25, opt[0][1] = 9.1;
    opt[0][2] = 3, opt[0][3] = 0.01, opt[0][4] = 0.02, opt[0][5] = 0.015, opt[0][6] = 0.025;
    jb_buf b{};
    put_operations(&b, &j.info, &job, nullptr, features, cutting, &p, false, opt);
    EXPECT_STREQ(b.text,
                 "[{\"feature\":1,\"op\":\"pocket\",\"tool\":1,\"lines\":[1,6],\"rpm\":10000,\"feed\":1000,\"ap\":2,"
                 "\"ae\":3,\"why\":{\"rpm\":{\"code\":\"lobe\",\"from\":10000},\"feed\":{\"set_by\":\"ai\"},"
                 "\"ap\":{\"code\":\"material\"},\"ae\":{\"code\":\"material\"}},\"layers\":[{\"z\":-1,\"lines\":[2,3]}],"
                 "\"passes\":[{\"kind\":\"rough\",\"lines\":[1,3]},{\"kind\":\"wall\",\"lines\":[4,5]},"
                 "{\"kind\":\"floor\",\"lines\":[6,6]}],\"optimised\":{\"time_s\":[10.25,9.1],\"changes\":[{\"code\":"
                 "\"chip\",\"lines\":3,\"from\":[0.01,0.02],\"to\":[0.015,0.025]}]}}]");
    jb_free(&b);
    // Per-operation reasons; the feature's own finishing depth set by the operator; allowances.
    why_rec per[REMEDY_FEATS] = {};
    g.leave_wall = 0.3;
    snprintf(g.strategy, sizeof g.strategy, "adaptive");
    Json own("[{\"op\":\"pocket\",\"cutting\":{\"finish_ap\":0.5}}]");
    put_operations(&b, &j.info, &job, per, own, cutting, &p, true, nullptr);
    std::string text = b.text;
    jb_free(&b);
    EXPECT_NE(text.find("\"strategy\":\"adaptive\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"allowance\":{\"side\":0.3,\"floor\":null}"), std::string::npos) << text;
    EXPECT_NE(text.find("\"rpm\":{\"code\":\"material\"},\"feed\":{\"code\":\"material\"}"), std::string::npos) << text;
    EXPECT_NE(text.find("\"finish_ap\":{\"set_by\":\"operator\"}"), std::string::npos) << text;
    // With no optimiser values passed, no "optimised" block is written.
    EXPECT_EQ(text.find("optimised"), std::string::npos);
    struct {
        const char *op;
        int cut, layer;
        char kind;
    } kinds[] = {{"finish3d", 1, 1, 's'}, {"rough3d", 1, 1, 'r'}, {"pocket", 1, 1, 'w'},
                 {"pocket", 2, 1, 'f'},   {"pocket", 0, 0, 'o'},   {"pocket", 0, 2, 'r'}};
    for (auto &k : kinds) {
        j.tag(1, 1, 1, k.cut, 1, k.layer);
        EXPECT_EQ(pass_kind(&j.info, k.op, 1), k.kind) << k.op << k.cut << k.layer;
    }
}

// Runs on the pool fixture, with a practice machine.
class AiOsumTwin : public AiPoolTest {};

// A small pocket run to its end on a practice machine and summarised.
TEST_F(AiOsumTwin, ARunSummarised)
{
    PoolCall call(1);
    ASSERT_TRUE(rs_ready(call, RS_BLANK)) << call.c.error;
    call.args("{\"machine\":\"sandbox\",\"spec\":\"flat 6\"}");
    ASSERT_TRUE(t_setup_tool(&call.c)) << call.c.error;
    ASSERT_TRUE(rs_zero(call));
    std::string program = "G21 G90 G54\nM3 S12000\nG0 Z5\nG0 X10 Y10\nG1 Z-1 F200\n";
    // Alternates X20 and X10 with Y 12, 14 and 16, giving a 14-line program, so its last line is
    // well past 5.
    for (int i = 0; i < 6; i++) program += i % 2 ? "G1 X10 Y" + std::to_string(11 + i) + " F600\n" : "G1 X20 F600\n";
    program += "G0 Z5\nM5\nM30\n";
    ai_run *r = (ai_run *)calloc(1, sizeof(ai_run));
    r->timeout_s = 120;
    snprintf(r->program, sizeof r->program, "judged.nc");
    osum_t s{};
    json_node *profile = nullptr;
    // run_sync fills the summary and hands back the parsed profile; the caller frees both profile
    // and run, then releases the twin.
    bool ok = run_sync(&call.c, r, program.c_str(), &s, &profile);
    EXPECT_TRUE(ok) << call.c.error;
    EXPECT_TRUE(s.completed);
    EXPECT_GT(s.time_s, 0);
    EXPECT_GT(s.removed_mm3, 0);
    EXPECT_EQ(s.alarms, 0);
    EXPECT_EQ(s.errors, 0);
    EXPECT_GT(s.last_line, 5);
    EXPECT_NE(s.replay_hash[0], 0);
    EXPECT_GT(r->lines, 0);
    const json_node *rows = json_get(profile, "per_line");
    EXPECT_TRUE(rows && rows->kind == JSON_ARRAY && rows->count > 0);
    json_free(profile);
    run_free(r);
    release_twin(&call.c);
}
