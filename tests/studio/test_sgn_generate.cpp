// Program generation requests: templates sized to the blank, the dry run, the request's
// arguments, and the lines that a generation's and a set-up check's answers bring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/plat.h"
#include "studio/sgn.h"
#include "studio/sgn_dialog.h"

namespace {

// Lines the module logs, and each tool call as its name plus its JSON arguments; gen_host clears
// both.
std::vector<std::string> gen_lines, gen_calls;
// Every call answers with this; gen_host does not reset it, so it carries from one test to the
// next.
std::string gen_answer = "{}";

bool gen_call(ai_session *, const char *name, const json_node *args, jb_buf *out, ai_progress_fn, const void *,
              std::atomic<int> *, char *, size_t)
{
    jb_buf a = {};
    // The arguments are serialized back to JSON, so tests compare the exact text, key order
    // included.
    jb_json(&a, args);
    gen_calls.push_back(std::string(name) + " " + (a.text ? a.text : ""));
    jb_free(&a);
    jb_puts(out, gen_answer.c_str());
    return true;
}

void gen_host()
{
    gen_lines.clear();
    gen_calls.clear();
    // Positional fields: the log line sink, two left null, and the call function.
    sgn_host_t h = {[](const char *line) { gen_lines.push_back(line); }, nullptr, nullptr, gen_call};
    sgn_init(&h);
}

void gen_idle()
{
    // At most 20000 rounds of about 1 ms; each poll hands finished results over, and the sleep is
    // skipped once idle.
    for (int i = 0; i < 20000 && sgn_tool_busy(); i++) {
        sgn_poll();
        if (sgn_tool_busy()) plat_sleep(0.001);
    }
}

bridge_state_t blank(const char *setup)
{
    bridge_state_t s = {};
    // The blank's JSON goes into setup.place, cut to its size.
    snprintf(s.setup.place, sizeof s.setup.place, "%s", setup);
    return s;
}

std::string tmpl(const bridge_state_t *s, unsigned kind)
{
    char buf[400];
    return sgn_template(s, kind, buf, sizeof buf) ? buf : "(none)";
}

}  // namespace

TEST(SgnGenerate, TemplatesAreSizedToTheBlank)
{
    bridge_state_t b = blank(R"({"shape":"block","size":[80,50,6],"material":"6061"})");
    // For 80 × 50 the slot runs from a fifth to four fifths of 80, 16 to 64, along the middle at y
    // 25.
    EXPECT_EQ(tmpl(&b, 3), R"({"op": "slot", "x0": 16, "y0": 25, "x1": 64, "y1": 25, "width": 8, "depth": 1.5})");
    // The drill points sit at 12 and 68, 15 % in from each end of 80, and 7.5 is 15 % of 50.
    EXPECT_EQ(tmpl(&b, 6), R"({"op": "drill", "points": [[12, 7.5], [68, 7.5]], "depth": 3})");
    // With no state, the numbers match a quarter and three quarters of 60 and 40: 15 to 45 and 10
    // to 30.
    EXPECT_EQ(tmpl(nullptr, 1),
              R"({"op": "pocket", "shape": "rect", "x0": 15, "y0": 10, "x1": 45, "y1": 30, "r": 4, "depth": 3})");
    EXPECT_EQ(tmpl(nullptr, 2), R"({"op": "pocket", "shape": "circle", "cx": 30, "cy": 20, "d": 16, "depth": 3})");
    bridge_state_t rod = blank(R"({"shape":"cylinder","size":[30,50],"material":"brass"})");
    // A cylinder of diameter 30 is faced over its 30 × 30 square.
    EXPECT_EQ(tmpl(&rod, 0), R"({"op": "face", "x0": 0, "y0": 0, "x1": 30, "y1": 30, "depth": 0.2})");
    bridge_state_t thin = blank(R"({"shape":"block","size":[60,40,1]})");
    // The 1 mm thick blank gets depth 0.5 where the 6 mm one got 1.5.
    EXPECT_EQ(tmpl(&thin, 3), R"({"op": "slot", "x0": 12, "y0": 20, "x1": 48, "y1": 20, "width": 8, "depth": 0.5})");
    EXPECT_NE(tmpl(&thin, 1).find("\"depth\": 0.5}"), std::string::npos);
    EXPECT_EQ(tmpl(&b, 9), "(none)");
    EXPECT_EQ(tmpl(&b, 12), "(none)");
}

TEST(SgnGenerate, DryRunAndInformationLine)
{
    char why[300] = "";
    json_node *features = json_parse(R"([{"op":"face"}])", nullptr, 0);
    json_node *from_program = json_parse(R"([{"op":"face"},{"from_program":"a.nc"}])", nullptr, 0);
    bridge_state_t none = {}, b = blank(R"({"shape":"block","size":[80,50,6],"material":"6061"})");
    // With no blank there is nothing to check against, and a from_program entry is accepted too.
    EXPECT_TRUE(features_ok(features, &none, why, sizeof why));
    EXPECT_TRUE(features_ok(from_program, &b, why, sizeof why));
    // The generator refuses: its reason without the console mark.
    EXPECT_FALSE(features_ok(features, &b, why, sizeof why));
    EXPECT_STREQ(why, "No program generated: feature 1 (face): face wants x0 (a number) - e.g. {\"op\": \"face\", "
                      "\"x0\": 0, \"y0\": 0, \"x1\": 60, \"y1\": 40, \"depth\": 0.5}");
    json_free(features);
    json_free(from_program);
    sgn_dlg.state = b;
    snprintf(sgn_dlg.state.tool_spec, sizeof sgn_dlg.state.tool_spec, "flat 6 n3 L20");
    info_set();
    EXPECT_EQ(std::string(sgn_dlg.info).rfind("Blank 80 × 50 × 6 mm, 6061; tool flat 6 n3 L20. ", 0), 0u) << sgn_dlg.info;
    sgn_dlg.state = bridge_state_t{};
    // With an empty state, the line still names the 6061 and the tool seen before.
    info_set();
    EXPECT_EQ(std::string(sgn_dlg.info).rfind("No blank on the table: the program is made for 6061 and flat 6 n3 L20;", 0),
              0u);
}

TEST(SgnGenerate, RequestArgumentsAreRewritten)
{
    gen_host();
    char why[300];
    // Text after the list cannot slip members into the arguments.
    EXPECT_FALSE(generate_call("features", R"([{"op":"face"}],"verify":true,"x":[1])", nullptr, "p.nc", "", "", false,
                               nullptr, why, sizeof why));
    EXPECT_STRNE(why, "");
    // An object is refused too, and neither refusal reaches a tool call.
    EXPECT_FALSE(generate_call("features", R"({"op":"face"})", nullptr, "p.nc", "", "", false, nullptr, why, sizeof why));
    EXPECT_TRUE(gen_calls.empty());
    gen_answer = R"({"isError":true,"content":[{"type":"text","text":"no tool fits"}]})";
    // The error answer is reported later through the log, not by a false return here.
    ASSERT_TRUE(generate_call("setups", R"([ {"name" : "s1"} ])", R"({"sheet": [100, 50]})", "p \"x\".nc", "T", "",
                              true, nullptr, why, sizeof why));
    EXPECT_STREQ(sgn_dlg.generating, "p \"x\".nc");
    // Asked while generating still holds the first name, the request is refused with this reason
    // and calls no tool.
    EXPECT_FALSE(generate_call("features", "[]", nullptr, "q.nc", "", "", false, nullptr, why, sizeof why));
    EXPECT_STREQ(why, "The generation did not start (the twin's tools would not start)");
    gen_idle();
    // The arguments are rebuilt: spaces dropped, the sheet filed under nest, the quotes in the
    // name escaped, and title and verify added.
    EXPECT_EQ(gen_calls, (std::vector<std::string>{R"(program_generate {"setups":[{"name":"s1"}],"nest":{"sheet":[100,50]},)"
                                                   R"("name":"p \"x\".nc","title":"T","verify":true})"}));
    EXPECT_EQ(gen_lines, (std::vector<std::string>{"» No program generated: no tool fits"}));
    EXPECT_STREQ(sgn_dlg.generating, "");
    sgn_end();
}

TEST(SgnGenerate, AnswersBringLinesAndChecks)
{
    gen_host();
    int seq0 = 0;
    // seq0 is the result count before this test, and later expectations are relative to it.
    sgn_last_result(nullptr, &seq0);
    int generated = sgn_dlg.generated;
    // Not JSON: nothing kept.
    gen_done(0, "{oops", nullptr);
    gen_done(0, nullptr, "the twin host did not answer");
    int seq = 0;
    sgn_last_result(nullptr, &seq);
    EXPECT_EQ(seq, seq0);
    EXPECT_EQ(gen_lines.size(), 2u);
    EXPECT_EQ(gen_lines[1], "» No program generated: the twin host did not answer");
    // Set-ups without a check run.
    gen_lines.clear();
    // gen_done names the result after generating, so it is set first.
    snprintf(sgn_dlg.generating, sizeof sgn_dlg.generating, "job.nc");
    // The reported line follows setup two: its tool "drill 5 n2" prints as drill Ø5 2 flutes, and
    // ap 0.5 prints as 0.50 mm.
    gen_done(0, R"({"structuredContent":{"setups":[{"name":"one","features":1,"lines":20},{"name":"two","features":2,
        "lines":30,"tool":"drill 5 n2","cutting":{"rpm":8000,"feed":300,"ap":0.5}}],"verification":{"why":"no blank"}}})",
             nullptr);
    const char *name = nullptr;
    sgn_last_result(&name, &seq);
    EXPECT_EQ(seq, seq0 + 1);
    EXPECT_STREQ(name, "job.nc");
    EXPECT_EQ(sgn_dlg.generated, generated + 1);
    EXPECT_EQ(gen_lines, (std::vector<std::string>{
                             "» Generated two: 2 features, 30 lines (drill Ø5 2 flutes, S8000 F300, depth of cut 0.50 mm)",
                             "» job.nc: the setups not checked - no blank"}));
    // With a check run: followed, and its report read.
    gen_lines.clear();
    snprintf(sgn_dlg.generating, sizeof sgn_dlg.generating, "job.nc");
    // Set before gen_done so that the run_status poll that follows gets this report.
    gen_answer = R"({"structuredContent":{"setups":[{"setup":1,"name":"one","ran":true,"time_s":7384,
        "chatter_margin":0.5,"program":{"version":3},"part_comparison":{"in_tolerance_pct":97.25},
        "cut_check":{"gouges":1}},{"setup":2,"name":"two","ran":false,"why":"the first failed"}],
        "total":{"time_s":7384,"checked":1,"setups":2,"chatter_margin":0.5,"in_tolerance_pct":90}}})";
    // A check_run id starts a check that run_status polls with wait_s 30.
    gen_done(0, R"({"structuredContent":{"setups":[{"name":"one"}],"verification":{"check_run":"c9"}}})", nullptr);
    EXPECT_TRUE(sgn_checking());
    gen_idle();
    EXPECT_FALSE(sgn_checking());
    EXPECT_EQ(gen_calls.back(), R"(run_status {"run":"c9","wait_s":30})");
    int check_seq = 0;
    EXPECT_NE(sgn_last_check(&check_seq), nullptr);
    EXPECT_EQ(check_seq, seq0 + 2);
    ASSERT_EQ(gen_lines.size(), 4u);
    EXPECT_EQ(gen_lines[0], "» job.nc: checking the setups on the twin, one after another, each on what the one before "
                            "left");
    // time_s 7384 prints as 123:04 here, minutes and seconds, and as 2:03:04 in the total line.
    EXPECT_EQ(gen_lines[1].rfind("» Setup 1 (one v3) on the twin: 123:04, chatter margin ", 0), 0u) << gen_lines[1];
    // in_tolerance_pct 97.25 prints with one decimal as 97.2, and a gouge count of 1 brings the
    // warning.
    EXPECT_NE(gen_lines[1].find("; the part 97.2 % within tolerance; it cuts into the part: look at its check"),
              std::string::npos)
        << gen_lines[1];
    EXPECT_EQ(gen_lines[2], "» Setup 2 (two): not checked - the first failed");
    EXPECT_EQ(gen_lines[3].rfind("» The setups on the twin: 1 of 2 checked, 2:03:04 in all, chatter margin at most ", 0),
              0u)
        << gen_lines[3];
    EXPECT_NE(gen_lines[3].find("; the finished part 90.0 % within tolerance"), std::string::npos);
    // An error answer to the check's poll logs its text as the reason.
    check_done(0, R"({"isError":true,"content":[{"text":"run gone"}]})", nullptr);
    EXPECT_EQ(gen_lines.back(), "» The setups' check came to no report: run gone");
    sgn_end();
}
