// Choosing speed and depths from the twin's stability and load models: against answers the test
// scripts (what is asked, what each answer changes, answers that change nothing), and once
// against a real practice machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/ai_choose.h"
#include "ai/ai_helpers.h"
#include "ai/ai_setup_tools.h"
#include "ai_judge_fixture.h"
#include "ai_results_fixture.h"

namespace {

// What the scripted twin was asked and what it answers next.
std::vector<std::string> ch_asked;
// An empty answer makes the scripted twin return nullptr, as if nothing answered.
std::string ch_answer;

// Records each request text and returns the scripted answer freshly parsed. The limit argument is
// ignored.
json_node *ch_scripted(ai_call *, const char *request, double)
{
    ch_asked.push_back(request);
    return ch_answer.empty() ? nullptr : json_parse(ch_answer.c_str(), nullptr, 0);
}

// A one-tool program at S10000 F1000, ap 2, ae 3: a zigzag roughing and a finishing contour.
struct ChJob {
    JudgeInfo j{10, 10000, 1000, 2, 3};
    gen_params_t p;
    why_rec why{};
    char note[CHOOSE_NOTE_SIZE] = "";
    ChJob()
    {
        gen_defaults(&p);
        j.info.cuts[0] = gen_cut_rec_t{3, 2, 1000, 'r', "zigzag"};
        j.info.cuts[1] = gen_cut_rec_t{0.2, 0.8, 600, 'f', "contour"};
        j.info.cut_count = 2;
        j.tag(1, 10, 1, 0, 2);
        ch_asked.clear();
        // From here on, every request goes to the script. The destructor puts the saved pointer
        // back, so the hook does not outlive one ChJob.
        choose_rq = ch_scripted;
    }
    ~ChJob() { choose_rq = saved; }
    bool stab(const char *cutting, const char *answer)
    {
        ch_answer = answer;
        // The call is null and the features are one pocket. "cutting" is the request's cutting
        // block; "null" leaves everything free to be chosen.
        return stab_choose(nullptr, &p, &j.info, Json("[{\"op\":\"pocket\"}]"), Json(cutting), note, &why);
    }
    bool load(const char *cutting, const char *answer)
    {
        ch_answer = answer;
        return load_choose(nullptr, &p, &j.info, Json(cutting), note, &why);
    }
    static json_node *(*saved)(ai_call *, const char *, double);
};
// saved holds the hook's value from before any ChJob replaces it.
json_node *(*ChJob::saved)(ai_call *, const char *, double) = choose_rq;

}   // namespace

TEST(AiChoose, TheSpeedThatRemovesMost)
{
    ChJob c;
    EXPECT_TRUE(c.stab("null", "{\"material\":\"6061-T6\",\"rpm\":[10000,12000,14000],"
                               "\"alim_mm\":[[1.0,3.0,1.5],[999,999,999]]}"));
    ASSERT_EQ(ch_asked.size(), 1u);
    // The range 7000..18000 is 0.7 and 1.8 times S10000. A slot cut (ae 6) is asked after the
    // roughing cut, and its row of 999s is never the limit.
    EXPECT_EQ(ch_asked[0], "{\"cmd\":\"stability\",\"rpm\":10000,\"range\":[7000,18000],\"window\":0.10,\"cuts\":["
                           "{\"ae\":3.0000,\"ap\":2.0000,\"milling\":\"down\"},{\"ae\":6.0000,\"ap\":2.0000,"
                           "\"milling\":\"slot\"}]}");
    EXPECT_STREQ(c.note, "S 10000 -> 12000 (the stability model: a roughing step stays stable to 3.00 mm within 10 % of "
                         "it, to 1.00 mm within 10 % of S10000)");
    // Only the speed is changed here: ap is not lowered because 3.00 mm clears the 2 mm step, and
    // feed stays 0.
    EXPECT_EQ(c.p.rpm, 12000);
    EXPECT_EQ(c.p.feed, 0);
    EXPECT_STREQ(c.why.e[WHY_RPM].src, "lobe");
    // The why record keeps both stable depths, the chosen one and the one at the old speed, and
    // the feed's entry names the new rpm.
    EXPECT_STREQ(c.why.e[WHY_RPM].frag, "\"from\":10000,\"a_lim\":3.000,\"a_lim_from\":1.000");
    EXPECT_STREQ(c.why.e[WHY_FEED].frag, "\"rpm\":12000");
}

TEST(AiChoose, DepthsFollowTheStableDepth)
{
    struct Case {
        const char *name, *cutting, *alim;
        double ap;
        const char *note;
        const char *frag;
    } cases[] = {
        {"the speed fixed: the depth still follows the first speed", "{\"rpm\":10000}", "[[1.0,3.0],[999,999]]", 0.8,
         "depth of cut 2.00 -> 0.80 mm (80 % of the stable depth)", "\"rpm\":10000,\"a_lim\":1.000,\"frac\":0.8"},
        {"only 15 % better elsewhere: the speed stays", "null", "[[1.0,0.95833333],[999,999]]", 0.8,
         "depth of cut 2.00 -> 0.80 mm (80 % of the stable depth)", "\"rpm\":10000,\"a_lim\":1.000,\"frac\":0.8"},
        {"below an eighth of ap: held there", "null", "[[0.2,0.1],[999,999]]", 0.25,
         "depth of cut 2.00 -> 0.25 mm (80 % of the stable depth; held at an eighth of the material's step, so it may "
         "still chatter)",
         "\"rpm\":10000,\"a_lim\":0.200,\"frac\":0.8,\"held\":true"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ChJob c;
        std::string answer = std::string("{\"material\":\"6061-T6\",\"rpm\":[10000,12000],\"alim_mm\":") + k.alim + "}";
        EXPECT_TRUE(c.stab(k.cutting, answer.c_str()));
        // A speed that is not chosen stays 0, which means the generator's own value is used.
        EXPECT_EQ(c.p.rpm, 0);
        EXPECT_NEAR(c.p.ap, k.ap, 1e-9);
        EXPECT_STREQ(c.note, k.note);
        EXPECT_STREQ(c.why.e[WHY_AP].frag, k.frag);
    }
    // Wall-finishing lines add a wall cut; its stable depth sets the walls' step.
    ChJob w;
    // This tag adds wall-finishing lines with a 1.5 mm step. The request then carries a third cut
    // (ae 3, ap 1.5), and the third alim row sets finish_ap to 0.8 × 1.0.
    w.j.tag(5, 6, 1, 1, 1.5);
    EXPECT_TRUE(w.stab("{\"rpm\":10000,\"ap\":2}", "{\"material\":\"6061-T6\",\"rpm\":[10000],\"alim_mm\":[[9],[9],[1.0]]}"));
    EXPECT_NE(ch_asked[0].find(",{\"ae\":3.0000,\"ap\":1.5000,\"milling\":\"down\"}]}"), std::string::npos) << ch_asked[0];
    EXPECT_NEAR(w.p.finish_ap, 0.8, 1e-9);
    EXPECT_STREQ(w.note, "walls finished in steps of 0.80 mm, not 1.50 at once (80 % of the stable depth)");
}

TEST(AiChoose, DepthFromTheCuttingLoad)
{
    struct Case {
        const char *name, *loads;
        double finish_op_ap, ap, finish_ap;
        const char *note, *src, *frag;
    } cases[] = {
        {"150 N against a fixture of 200 N: two thirds of ap", "\"hold_n\":200,\"loads\":[{\"power_w\":100,\"power_max_w\":800,"
         "\"force_n\":150,\"deflection_mm\":0.01},{\"power_w\":10,\"power_max_w\":800,\"force_n\":5,\"deflection_mm\":0.04}]",
         0.8, 2.0 / 1.5, 0.2,
         "depth of cut 2.00 -> 1.33 mm (the zigzag cut pushes 150 N sideways, the fixture holds 200 N); walls finished "
         "in steps of 0.20 mm (the tool gives less than 0.01 mm)",
         "fixture", "\"n\":150,\"hold_n\":200"},
        {"far over: never below a quarter of ap, never steps under 0.05", "\"hold_n\":200,\"loads\":[{\"power_w\":100,"
         "\"power_max_w\":800,\"force_n\":1000},{\"deflection_mm\":1}]",
         0.02, 0.5, 0.05,
         "depth of cut 2.00 -> 0.50 mm (the zigzag cut pushes 1000 N sideways, the fixture holds 200 N); walls "
         "finished in steps of 0.05 mm (the tool gives less than 0.01 mm)",
         "fixture", "\"n\":1000,\"hold_n\":200"},
        {"the spindle's power, no fixture limit", "\"hold_n\":null,\"loads\":[{\"power_w\":700,\"power_max_w\":800,"
         "\"force_n\":900},null]",
         0.8, 2 / (700.0 / 640), 0,
         "depth of cut 2.00 -> 1.83 mm (the zigzag cut takes 700 W, 88 % of the spindle's 800 W at S10000)", "power",
         "\"w\":700,\"rated_w\":800,\"rpm\":10000"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ChJob c;
        c.j.info.cuts[1].ap = k.finish_op_ap;
        std::string answer = std::string("{\"material\":\"6061-T6\",") + k.loads + "}";
        EXPECT_TRUE(c.load("null", answer.c_str()));
        EXPECT_NEAR(c.p.ap, k.ap, 1e-9);
        EXPECT_NEAR(c.p.finish_ap, k.finish_ap, 1e-9);
        EXPECT_STREQ(c.note, k.note);
        EXPECT_STREQ(c.why.e[WHY_AP].src, k.src);
        EXPECT_STREQ(c.why.e[WHY_AP].frag, k.frag);
    }
    ChJob c;
    // Even an empty load list is asked for. The request carries both cuts, and each fz equals feed
    // / rpm / 3: 1000 / 10000 / 3 ≈ 0.033333 and 600 / 10000 / 3 = 0.02.
    c.load("null", "{\"material\":\"6061-T6\",\"loads\":[]}");
    EXPECT_EQ(ch_asked[0], "{\"cmd\":\"cut_load\",\"cuts\":[{\"ae\":3.0000,\"ap\":2.0000,\"fz\":0.033333,\"rpm\":10000,"
                           "\"milling\":\"down\"},{\"ae\":0.2000,\"ap\":0.8000,\"fz\":0.020000,\"rpm\":10000,"
                           "\"milling\":\"down\"}]}");
}

TEST(AiChoose, WhatIsFixedOrChangesToolsAsksNothing)
{
    ChJob c;
    const char *fixed = "{\"rpm\":12000,\"ap\":1,\"finish_ap\":0.2}";
    // With rpm, ap and finish_ap all fixed in "cutting", neither choice asks the twin, whatever
    // the answer would have said.
    EXPECT_FALSE(c.stab(fixed, "{\"material\":\"6061-T6\",\"rpm\":[10000],\"alim_mm\":[[0.1],[0.1]]}"));
    EXPECT_FALSE(c.load(fixed, "{\"material\":\"6061-T6\",\"loads\":[{\"power_w\":5000,\"power_max_w\":800}]}"));
    EXPECT_TRUE(ch_asked.empty());
    // A program that changes tools gets no choice either, even with nothing fixed.
    c.j.info.tool_changes = 1;
    EXPECT_FALSE(c.stab("null", "{\"material\":\"6061-T6\",\"rpm\":[10000],\"alim_mm\":[[0.1],[0.1]]}"));
    EXPECT_FALSE(c.load("null", "{\"material\":\"6061-T6\",\"loads\":[{\"power_w\":5000,\"power_max_w\":800}]}"));
    EXPECT_TRUE(ch_asked.empty());
    EXPECT_EQ(c.p.ap, 0);
    EXPECT_EQ(c.p.rpm, 0);
    EXPECT_STREQ(c.note, "");
}

TEST(AiChoose, AnswersThatChangeNothing)
{
    // Each answer below is asked once but leads to no change. The reasons are: no answer, a
    // material that is not exactly "6061-T6" (an empty one included), a missing rpm list, or fewer
    // alim rows than cuts.
    const char *stab[] = {
        "",   // no answer
        "{\"material\":\"wax\",\"rpm\":[10000],\"alim_mm\":[[0.1],[0.1]]}",
        "{\"material\":\"\",\"rpm\":[10000],\"alim_mm\":[[0.1],[0.1]]}",   // an empty material is no match
        "{\"material\":\"6061\",\"rpm\":[10000],\"alim_mm\":[[0.1],[0.1]]}",
        "{\"rpm\":[10000],\"alim_mm\":[[0.1],[0.1]]}",
        "{\"material\":\"6061-T6\",\"alim_mm\":[[0.1],[0.1]]}",
        "{\"material\":\"6061-T6\",\"rpm\":[10000],\"alim_mm\":[[0.1]]}",
    };
    for (const char *a : stab) {
        ChJob c;
        EXPECT_FALSE(c.stab("null", a)) << a;
        EXPECT_EQ(ch_asked.size(), 1u);
        EXPECT_EQ(c.p.ap, 0) << a;
        EXPECT_STREQ(c.why.e[WHY_AP].src, "");
    }
    // The load answers fail for the same kind of reasons: no answer, an empty material, loads
    // missing, or loads given as an object instead of a list.
    const char *load[] = {
        "",
        "{\"material\":\"\",\"loads\":[{\"power_w\":5000,\"power_max_w\":800}]}",
        "{\"material\":\"6061-T6\",\"hold_n\":100}",
        "{\"material\":\"6061-T6\",\"loads\":{\"power_w\":5000}}",
    };
    for (const char *a : load) {
        ChJob c;
        EXPECT_FALSE(c.load("null", a)) << a;
        EXPECT_EQ(c.p.ap, 0) << a;
        EXPECT_STREQ(c.note, "");
    }
}

class AiChooseTwin : public AiPoolTest {};

// The practice machine's models answer both questions for its wax blank and 6 mm end mill.
TEST_F(AiChooseTwin, APracticeMachineAnswers)
{
    PoolCall call(1);
    ASSERT_TRUE(rs_ready(call, RS_BLANK)) << call.c.error;
    call.args("{\"machine\":\"sandbox\",\"spec\":\"flat 6\"}");
    ASSERT_TRUE(t_setup_tool(&call.c)) << call.c.error;
    static std::vector<std::string> answers;
    answers.clear();
    auto *real = choose_rq;
    // The hook is a lambda with no captures so it converts to the plain function pointer that
    // choose_rq holds. That is why answers is a static, not a local.
    choose_rq = [](ai_call *c, const char *request, double limit) {
        json_node *a = rq(c, "%s", limit, request);
        // Each answer, or the twin's error when there is none, is recorded as text for the checks
        // below.
        answers.push_back(a ? judge_text(a) : c->twin_error);
        return a;
    };
    JudgeInfo j(4, 12000, 800, 1, 2);
    j.info.cuts[0] = gen_cut_rec_t{2, 1, 800, 'r', "zigzag"};
    j.info.cut_count = 1;
    j.tag(1, 4, 1, 0, 1);
    gen_params_t p;
    gen_defaults(&p);
    snprintf(p.tool, sizeof p.tool, "flat 6");
    why_rec why{};
    char note[CHOOSE_NOTE_SIZE];
    // Another material: the twin answers, nothing is chosen.
    EXPECT_FALSE(stab_choose(&call.c, &p, &j.info, Json("[{\"op\":\"pocket\"}]"), nullptr, note, &why));
    EXPECT_FALSE(load_choose(&call.c, &p, &j.info, nullptr, note, &why));
    EXPECT_EQ(p.rpm, 0);
    EXPECT_EQ(p.ap, 0);
    // Its own material: whatever is chosen is said.
    snprintf(p.material, sizeof p.material, "wax");
    bool stab = stab_choose(&call.c, &p, &j.info, Json("[{\"op\":\"pocket\"}]"), nullptr, note, &why);
    // Against the real models, a choice is only checked to be said: true exactly when a note was
    // written.
    EXPECT_EQ(stab, note[0] != 0);
    bool load = load_choose(&call.c, &p, &j.info, nullptr, note, &why);
    EXPECT_EQ(load, note[0] != 0);
    choose_rq = real;
    // Two questions for each of the two materials give four answers. The wax pair is the third
    // (stability) and fourth (load).
    ASSERT_EQ(answers.size(), 4u);
    for (const std::string &a : answers) EXPECT_NE(a.find("\"material\":\"wax\""), std::string::npos) << a;
    EXPECT_NE(answers[2].find("\"alim_mm\":[["), std::string::npos) << answers[2];
    EXPECT_NE(answers[3].find("\"loads\":[{\"power_w\""), std::string::npos) << answers[3];
    if (stab) {
        // If a speed was chosen, it lies within 0.7 to 1.8 times S12000, which is 8400..21600.
        EXPECT_TRUE(p.rpm == 0 || (p.rpm >= 8400 && p.rpm <= 21600)) << p.rpm;
    }
    release_twin(&call.c);
}
