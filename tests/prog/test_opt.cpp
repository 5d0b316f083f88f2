// The program optimiser: goals, the program model, the plan and the rewritten program.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "child.h"
#include "foundation/json.h"
#include "prog/opt_out.h"
#include "test_files.h"

namespace {

const char *HEAD = "G21 G90 G94 G17\nS10000 M3\nG0 X0 Y0 Z0\n";   // lines 1-3, positions known

// plan_t parses the optional goals over the defaults and the profile, then plans. The destructor
// frees r, so each plan_t owns its result.
struct plan_t {
    opt_result_t r = {};
    bool ok = false;
    char err[256] = "";
    plan_t(const std::string &prog, const char *profile = "{\"per_line\":[]}", const char *goals = nullptr,
           const opt_travel_t *tr = nullptr, int32_t ntr = 0)
    {
        opt_goals_t g;
        opt_defaults(&g);
        char e[300];
        json_node *pj = json_parse(profile, e, sizeof e), *gj = goals ? json_parse(goals, e, sizeof e) : nullptr;
        // Passing a null goals node still succeeds and leaves the defaults in place.
        EXPECT_TRUE(opt_goal_parse(gj, &g, err, sizeof err));
        ok = opt_plan(prog.c_str(), pj, &g, tr, ntr, &r, err, sizeof err);
        json_free(pj);
        json_free(gj);
    }
    ~plan_t() { opt_result_free(&r); }
    // line() walks k−1 newlines and returns "" past the end. A CR from a CRLF ending stays in the
    // returned line.
    std::string line(int k) const   // 1-based line of the new program, without its ending
    {
        std::string t = r.text ? r.text : "";
        size_t at = 0;
        for (int i = 1; i < k && at != std::string::npos; i++) {
            at = t.find('\n', at);
            if (at != std::string::npos) at++;
        }
        if (at == std::string::npos || at >= t.size()) return "";
        return t.substr(at, t.find('\n', at) - at);
    }
    // Source lines are 1-based, while model lines are 0-based.
    const opt_line_t &src(int k) const { return r.model->lines[k - 1]; }
};

// A cutting line's profile entry.
std::string cut(int line, double chip)
{
    char b[160];
    // %g prints a computed chip such as 0.1/1.238 with six significant digits.
    snprintf(b, sizeof b, "{\"line\":%d,\"removed_mm3\":1,\"ap_mm\":1,\"chip_mm\":%g}", line, chip);
    return b;
}

TEST(OptGoals, KeysChangeOnlyThemselvesAndRangesHold)
{
    opt_goals_t d, g;
    opt_defaults(&d);
    g = d;
    char err[128];
    json_node *j = json_parse("{\"arcs\":true,\"load_pct\":70}", err, sizeof err);
    ASSERT_TRUE(opt_goal_parse(j, &g, err, sizeof err));
    json_free(j);
    EXPECT_TRUE(g.arcs);
    EXPECT_EQ(g.load_pct, 70);
    g.arcs = d.arcs;
    g.load_pct = d.load_pct;
    // After the two parsed keys are put back, memcmp shows that no other field was changed.
    EXPECT_EQ(memcmp(&g, &d, sizeof g), 0);
    struct {
        const char *json;
        bool ok, speeds;
        const char *err;
    } cases[] = {{"{\"speeds\":0}", true, false, ""},
                 {"{\"speeds\":2}", true, true, ""},
                 {"{\"step\":0.5}", false, true, "step: 1 .. 10"},
                 {"{\"f_round\":\"10\"}", false, true, "f_round: 0.1 .. 1000"},
                 {"[1]", false, true, "goals: an object, e.g. {\"speeds\":false,\"load_pct\":70}"}};
    // speeds accepts 0 or 2 as a flag. An out-of-range number, a string or a non-object fails with
    // the given message, and speeds keeps its default.
    for (auto &c : cases) {
        opt_defaults(&g);
        err[0] = 0;
        j = json_parse(c.json, err, sizeof err);
        EXPECT_EQ(opt_goal_parse(j, &g, err, sizeof err), c.ok) << c.json;
        EXPECT_EQ(g.speeds, c.speeds) << c.json;
        EXPECT_STREQ(err, c.err) << c.json;
        json_free(j);
    }
}

TEST(OptModel, WhatIsMergeableAndWhatIsLeftAsItIs)
{
    struct {
        const char *line;
        bool keep, mergeable;
    } cases[] = {
        {"G1 X10 Y5 F800", false, true},      {"G1 X10 Y5 F800 (side)", false, false},
        {"G1 X10 Y5 F800 S9000", false, false}, {"G90 G1 X10 Y5 F800", false, false},
        {"#1=5", true, false},                {"G1 X[#1] Y5", true, false},
        {"G1 X10 A10", true, false},          {"/G1 X10 Y5", true, false},
        {"G1 X10 Y5 Z-1 F800", false, true},
    };
    // Only a bare G1 with XY(Z) and F is mergeable. A comment, an S word or a second G word leaves
    // the line plain but unmerged, while variables, expressions, an A axis or a block delete keep
    // it untouched.
    for (auto &c : cases) {
        opt_model_t *m = opt_model_read((std::string(HEAD) + c.line + "\n").c_str());
        ASSERT_TRUE(m);
        const opt_line_t &l = m->lines[3];
        EXPECT_EQ((bool)l.keep, c.keep) << c.line;
        EXPECT_EQ((bool)l.mergeable, c.mergeable) << c.line;
        if (!c.keep) {
            EXPECT_TRUE(l.feedmove && l.plain && l.moves) << c.line;
        }
        opt_model_free(m);
    }
}

TEST(OptModel, HomeMovesLosePositionsAndToolChangesStartSegments)
{
    opt_model_t *m = opt_model_read("G21 G90\nG0 X0 Y0 Z0\nG28\nG1 X1 Y1 F100\nG1 X2\nG1 X2 Y2 Z3\n");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->lines[1].plain);
    EXPECT_FALSE(m->lines[3].plain);   // Z still unknown
    EXPECT_FALSE(m->lines[4].plain);
    EXPECT_TRUE(m->lines[5].plain);
    opt_model_free(m);
    std::string p;
    // The tool value counts tool-change segments and is not the T number: the first change gives
    // 1. Seventy more changes stop at 63, which makes 64 segments.
    for (int i = 1; i <= 9; i++) p += "G0 X1\n";
    p += "M6 T2\nG0 X2\n";
    for (int i = 0; i < 70; i++) p += "T1 M6\n";
    m = opt_model_read(p.c_str());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->lines[9].tool, 0);
    EXPECT_EQ(m->lines[10].tool, 1);
    EXPECT_EQ(m->lines[m->n - 1].tool, 63);
    EXPECT_EQ(m->nseg, 64);
    opt_model_free(m);
}

TEST(OptPlan, FeedsRiseToTheToolsLargestChipAndSmallRaisesAreDropped)
{
    std::string prog = std::string(HEAD) + "G1 X10 F1000\nG1 X20 Y1\n";
    struct {
        double chip;
        double want;   // 0: unchanged
    } cases[] = {{0.05, 2000}, {0.098, 0}, {0.1 / 1.238, 1230}};
    for (auto &c : cases) {
        std::string prof = "{\"per_line\":[" + cut(4, c.chip) + "," + cut(5, 0.1) + "]}";
        plan_t p(prog, prof.c_str());
        ASSERT_TRUE(p.ok) << p.err;
        EXPECT_EQ(p.src(4).new_f, c.want) << c.chip;
        EXPECT_EQ(p.src(5).new_f, 0) << c.chip;
    }
}

TEST(OptPlan, ANewSpindleSpeedCarriesTheFeedsAlong)
{
    std::string prog = std::string(HEAD) + "G1 X10 F1000\nG1 X20 F1000 (finish)\nG1 X30 F1000\n";
    const char *prof = "{\"per_line\":[{\"line\":4,\"removed_mm3\":1,\"ap_mm\":1,\"ae_mm\":5,\"chip_mm\":0.1,"
                       "\"margin\":1.5,\"best_s\":12000,\"best_alim_mm\":2},"
                       "{\"line\":5,\"removed_mm3\":1,\"ap_mm\":1,\"ae_mm\":0.5,\"chip_mm\":0.05},"
                       "{\"line\":6,\"air_mm\":10,\"f_axis\":5000}]}";
    plan_t p(prog, prof);
    ASSERT_TRUE(p.ok) << p.err;
    EXPECT_EQ(p.line(2), "S12000 M3");
    EXPECT_EQ(p.src(4).new_f, 1200);   // the same chip at the higher speed
    EXPECT_EQ(p.src(5).new_f, 1200);   // the finishing pass follows the speed, no further
    EXPECT_TRUE(p.src(5).follow);
    EXPECT_EQ(p.src(6).new_f, 5000);   // in air: the axes' top speed
    const char *codes[] = {"lobe", "chip", "chipload", "air"};
    ASSERT_EQ(p.r.n_changes, 4);
    for (int k = 0; k < 4; k++) EXPECT_STREQ(p.r.changes[k].code, codes[k]);
    EXPECT_STREQ(p.r.notes, "");

    // With speeds off, S stays and both cutting lines keep their feeds. air_feed 3000 replaces the
    // air line's axis top speed, and the notes report the chatter margin that was left alone.
    plan_t q(prog, prof, "{\"speeds\":false,\"air_feed\":3000}");
    EXPECT_EQ(q.line(2), "S10000 M3");
    EXPECT_EQ(q.src(4).new_f, 0);
    EXPECT_EQ(q.src(5).new_f, 0);
    EXPECT_EQ(q.src(6).new_f, 3000);
    EXPECT_STREQ(q.r.notes, "Tool 0 still chatters (margin 1.50): speeds were not to be changed. ");
}

TEST(OptPlan, StraightRunsMergeInPiecesAndArcsFitCircles)
{
    std::string prog = HEAD;
    for (int i = 1; i <= 7; i++) prog += "G1 X" + std::to_string(i) + " Y0 F500\n";
    plan_t p(prog);
    ASSERT_TRUE(p.ok) << p.err;
    // Seven collinear moves become one "G1 X7 Y0 F500" line, which leaves 4 lines: HEAD plus that
    // one.
    EXPECT_EQ(p.r.lines_merged, 6);
    EXPECT_EQ(p.line(4), "G1 X7 Y0 F500");
    EXPECT_EQ(p.r.lines_after, 4);

    std::string many = HEAD;
    for (int i = 1; i <= 401; i++) many += "G1 X" + std::to_string(i) + " Y0 F500\n";
    plan_t q(many);
    // 401 collinear moves form one group covering 400 lines.
    ASSERT_EQ(q.r.model->ng, 1);
    EXPECT_EQ(q.r.model->groups[0].last - q.r.model->groups[0].first + 1, 400);

    std::string arc = std::string(HEAD) + "G1 X10 Y0 F300\n";
    // 45 points on a radius-10 circle about the origin follow the start at X10 Y0. With arcs on,
    // they become one G3 with I −10, so 44 lines are merged.
    for (int d = 2; d <= 90; d += 2) {
        char b[96];
        snprintf(b, sizeof b, "G1 X%.4f Y%.4f\n", 10 * cos(d * M_PI / 180), 10 * sin(d * M_PI / 180));
        arc += b;
    }
    arc += "X30 Y30 F200\n";
    plan_t off(arc);
    EXPECT_EQ(off.r.arcs, 0);
    plan_t on(arc, "{\"per_line\":[]}", "{\"arcs\":true}");
    ASSERT_TRUE(on.ok) << on.err;
    EXPECT_EQ(on.r.arcs, 1);
    EXPECT_EQ(on.r.lines_merged, 44);
    EXPECT_EQ(on.line(5).rfind("G3 X0 Y10 I-10", 0), 0u) << on.line(5);
    EXPECT_EQ(on.line(6), "G1 X30 Y30 F200");   // modal G1 written again after the arc
}

TEST(OptPlan, RetractsDropOnlyWhenItPays)
{
    std::string prog = std::string(HEAD) + "G1 Z-1 F100\nG0 Z15\nG0 X50 Y0\nG0 Z1\nG1 Z-1\n";
    int32_t n = 0;
    opt_travel_t *t = opt_rapids(prog.c_str(), &n);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(t[0].line, 5);
    EXPECT_EQ(t[0].n, 2);
    EXPECT_EQ(t[0].z_up, 15);
    struct {
        double clearance;
        const char *line5;
    } cases[] = {{2.2, "G0 Z3.2"}, {13.6, "G0 Z15"}};
    for (auto &c : cases) {
        t[0].clearance = c.clearance;
        plan_t p(prog, "{\"per_line\":[]}", nullptr, t, n);
        EXPECT_EQ(p.line(5), c.line5);
        EXPECT_EQ(p.r.retracts_lowered, c.line5[4] == '3');
    }
    free(t);
    // A program using G92 yields no travels, and n is 0.
    EXPECT_EQ(opt_rapids(("G92 X0 Y0 Z0\n" + prog).c_str(), &n), nullptr);
    EXPECT_EQ(n, 0);
}

TEST(OptPlan, ASecondRunOverALimitLowersTheRaise)
{
    std::string prog = std::string(HEAD) + "G1 X10 F1000\nG1 X20 Y1\n";
    std::string prof = "{\"per_line\":[" + cut(4, 0.05) + "," + cut(5, 0.1) + "]}";
    struct {
        double chip;
        int32_t places;
        double want;
    } cases[] = {{0.102, 0, 2000}, {0.11, 1, 1780}};
    for (auto &c : cases) {
        plan_t p(prog, prof.c_str());
        ASSERT_EQ(p.src(4).new_f, 2000);
        std::string second = "{\"per_line\":[" + cut(4, c.chip) + "]}";
        char e[300];
        json_node *j = json_parse(second.c_str(), e, sizeof e);
        EXPECT_EQ(opt_correct(&p.r, j), c.places);
        json_free(j);
        EXPECT_EQ(p.src(4).new_f, c.want);
        EXPECT_EQ(p.r.lines_corrected, c.places);
    }
}

TEST(OptPlan, MissingProfileFails)
{
    plan_t p(HEAD, "{\"lines\":[]}");
    EXPECT_FALSE(p.ok);
    EXPECT_STREQ(p.err, "no per-line profile of a run of the program");
}

TEST(OptOut, ChangedFeedsAreWrittenAndTheNextLineGetsItsOwnBack)
{
    const char *tails[][2] = {{"", ""}, {" (side)", " F1400 (side)"}, {"(side)", " F1400 (side)"}};
    for (auto &t : tails) {
        std::string prog = std::string(HEAD) + "G1 Z-1 F1000\nG1 X10 Y0" + t[0] + "\r\nG1 X10 Y10\n";
        std::string prof = "{\"per_line\":[" + cut(5, 0.0625) + "," + cut(6, 0.0875) + "]}";
        plan_t p(prog, prof.c_str());
        ASSERT_TRUE(p.ok) << p.err;
        EXPECT_EQ(p.line(5), std::string("G1 X10 Y0") + (*t[0] ? t[1] : " F1400") + "\r");
        EXPECT_EQ(p.line(6), "G1 X10 Y10 F1000");
        EXPECT_EQ(p.line(4), "G1 Z-1 F1000");
    }
    // Lines before the first motion word move as G0: nothing is added to them.
    plan_t q("G90 G21\nX1 Y1\nG1 X2 F100\n");
    EXPECT_STREQ(q.r.text, "G90 G21\nX1 Y1\nG1 X2 F100\n");
    struct {
        double v;
        int dec;
        const char *s;
    } nums[] = {{62.5, 1, "62.5"}, {1200.0, 0, "1200"}, {1270 / 25.4, 3, "50"}, {-0.00001, 4, "0"}, {-1.5, 4, "-1.5"}};
    for (auto &n : nums) {
        char b[32];
        opt_num(b, sizeof b, n.v, n.dec);
        EXPECT_STREQ(b, n.s);
    }
}

TEST(OptOut, LineMapAndChangeList)
{
    std::string prog = "G21 G90 G94 G17\nG0 X0 Y0 Z0\n";
    for (int i = 1; i <= 5; i++) prog += "G1 X" + std::to_string(i) + " Y0 F500\n";
    prog += "M5\n";
    plan_t p(prog);
    ASSERT_TRUE(p.ok);
    bool changed = false;
    EXPECT_EQ(opt_line_src(&p.r, 3, &changed), 7);
    EXPECT_TRUE(changed);
    EXPECT_EQ(opt_line_src(&p.r, 4, &changed), 8);
    EXPECT_FALSE(changed);
    EXPECT_EQ(opt_line_src(&p.r, 9, nullptr), 0);
    jb_buf jb = {};
    // A limit of 0 lists no changes, yet changes_total still counts the one merge.
    opt_result_json(&jb, &p.r, 0);
    EXPECT_STREQ(jb.text, "{\"feeds_changed\":0,\"speeds_changed\":0,\"lines_merged\":4,\"arcs\":0,\"retracts_lowered\":0,"
                          "\"lines_corrected\":0,\"lines_before\":8,\"lines_after\":4,\"changes\":[],\"changes_total\":1,"
                          "\"notes\":\"\"}");
    jb_free(&jb);
    opt_result_json(&jb, &p.r, 10);
    EXPECT_NE(strstr(jb.text, "{\"line\":3,\"what\":\"merge\",\"before\":3,\"after\":7,\"why\":\"5 lines as one line\""),
              nullptr);
    jb_free(&jb);
}

TEST(OptCli, KeepsUntouchedLinesAndRefusesWhatItCannotDo)
{
    TempDir d;
    // "#1=5" is kept as it is, and the commented CRLF line is not merged. Only X2 and X3 merge,
    // and the final M30 keeps its missing newline.
    std::string prog = std::string(HEAD) + "#1=5\nG1 X1 Y0 F500 (a)\r\nG1 X2 Y0\nG1 X3 Y0\nM30";
    std::string in = d / "p.nc", out = d / "o.nc", rep = d / "r.json";
    FILE *f = fopen(in.c_str(), "wb");
    ASSERT_TRUE(f);
    fputs(prog.c_str(), f);
    fclose(f);
    Outcome r = run_child(KR5SIM_EXE, {"--opt-plan", in.c_str(), "--out", out.c_str(), "--report", rep.c_str()});
    EXPECT_EQ(r.code, 0) << r.err;
    auto o = file_bytes(out);
    EXPECT_EQ(std::string(o.begin(), o.end()), std::string(HEAD) + "#1=5\nG1 X1 Y0 F500 (a)\r\nG1 X3 Y0\nM30");
    auto rj = file_bytes(rep);
    char e[300];
    json_node *j = json_parse(std::string(rj.begin(), rj.end()).c_str(), e, sizeof e);
    EXPECT_TRUE(j) << e;
    EXPECT_EQ(json_num(json_get(j, "lines_merged"), -1), 1);
    json_free(j);

    r = run_child(KR5SIM_EXE, {"--opt-plan"});
    // Exit code 2 means usage. Code 1 reports a goal out of range, which is given even though the
    // output path cannot be written, and also an output file that cannot be written.
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("kr5sim --opt-plan PROGRAM [--profile PROFILE.json]"), std::string::npos);
    std::string bad = d / "none/o.nc";
    r = run_child(KR5SIM_EXE, {"--opt-plan", in.c_str(), "--out", bad.c_str(), "--goals", "{\"step\":20}"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("kr5sim --opt-plan: step: 1 .. 10"), std::string::npos) << r.err;
    r = run_child(KR5SIM_EXE, {"--opt-plan", in.c_str(), "--out", bad.c_str(), "--report", rep.c_str()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("kr5sim --opt-plan: cannot write " + bad), std::string::npos) << r.err;
}

}   // namespace
