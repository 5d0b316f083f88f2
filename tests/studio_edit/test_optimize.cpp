// The optimiser's round trip from the editor through a fake tool runner, and the set-up JSON.
#include <cstring>
#include <string>
#include <vector>

#include "editor_fixture.h"
#include "foundation/json.h"
#include "prog/progstore.h"

namespace {

// The fake tool runner: records what it was asked to start.
struct opt_runner {
    // start_ok decides what opt_optimize returns. busy is set on a successful start and stays set,
    // as opt_busy reports, until cleared.
    bool start_ok = true, busy = false;
    int started = 0, cancels = 0;
    std::string arguments, text, name;
} opt_run;

// Stands in for h_optimize: it counts and records every call, but marks the runner busy only when
// the start succeeds.
bool opt_optimize(const char *text, const char *name, const char *arguments)
{
    opt_run.started++;
    opt_run.text = text, opt_run.name = name, opt_run.arguments = arguments;
    if (opt_run.start_ok) opt_run.busy = true;
    return opt_run.start_ok;
}
bool opt_busy(void) { return opt_run.busy; }
void opt_cancel(void) { opt_run.cancels++; }

const char *const opt_before = "G1 X10 F100\nG1 X20\n";
const char *const opt_after = "G1 X20 F400\n";

// The runner's result of an optimisation that stored its program as `version`.
std::string opt_result(bool optimized, int version)
{
    // The gcode is written with an escaped "\n", so after parsing it equals opt_after. Only the
    // before object has max_chatter_margin.
    char r[1200];
    snprintf(r, sizeof r,
             "{\"structuredContent\":{\"before\":{\"time_s\":10,\"max_force_n\":120,\"max_chatter_margin\":0.5,"
             "\"removed_mm3\":30},\"after\":{\"time_s\":8,\"max_force_n\":150,\"removed_mm3\":30},\"plan\":{"
             "\"feeds_changed\":2,\"speeds_changed\":0,\"lines_merged\":1,\"retracts_lowered\":0},\"verdict\":"
             "\"faster\",\"verdict_loc\":\"schneller\",\"lang\":\"de\",\"optimized\":%s,\"gcode\":\"%s\","
             "\"saved\":{\"version\":%d}}}",
             optimized ? "true" : "false", "G1 X20 F400\\n", version);
    return r;
}

} // namespace

// SetUp installs the fake runner's three hooks, re-runs sed_init, and gives the snapshot a blank,
// a tool spec, an empty tools object and offsets 1, 2.5 and -3.
struct OptEditor : Editor {
    void SetUp() override
    {
        Editor::SetUp();
        opt_run = opt_runner{};
        hooks.h_optimize = opt_optimize;
        hooks.h_tool_busy = opt_busy;
        hooks.h_tool_cancel = opt_cancel;
        ASSERT_EQ(sed_init(&hooks), 1);
        snprintf(snap->setup.place, sizeof snap->setup.place, "{\"blank\":[40,30,10],\"material\":\"6061\"}");
        snprintf(snap->tool_spec, sizeof snap->tool_spec, "flat 6 n2");
        snprintf(snap->job.tools, sizeof snap->job.tools, "{}");
        snap->ctl.wcs_off[0] = 1, snap->ctl.wcs_off[1] = 2.5, snap->ctl.wcs_off[2] = -3;
        sed_state(snap.get());
    }
    // The tool stores its program as the newest version and reports it.
    static int store_optimized(void)
    {
        char path[700], err[200];
        bool same;
        // Its return value is used as the saved version. In the first test that is 2, because
        // starting stored the editor's text as version 1.
        return progstore_save("o.nc", opt_after, "tool", "Optimized", 0, nullptr, &same, path, sizeof path, err,
                              sizeof err);
    }
    static void finish(const std::string &result)
    {
        // busy is cleared before the result arrives, as the runner would be idle by then.
        opt_run.busy = false;
        sed_optimize_done(result.c_str(), nullptr);
    }
};

namespace {

std::string opt_setup(const bridge_state_t *s)
{
    // sed_setup_json fills b; "false" stands for a failed call or no text. b is freed either way.
    jb_buf b{};
    std::string out = sed_setup_json(s, &b) && b.text ? b.text : "false";
    jb_free(&b);
    return out;
}

} // namespace

TEST_F(OptEditor, AnImprovedProgramReplacesTheUnchangedText)
{
    open("o.nc", opt_before);
    // Ctrl+Shift+O starts the run, and its JSON arguments carry the editor text, the name and
    // budget_s 5.
    EXPECT_TRUE(sed_key('O', SED_MOD_CTRL | SED_MOD_SHIFT, true));
    ASSERT_EQ(opt_run.started, 1);
    json_node *a = json_parse(opt_run.arguments.c_str(), nullptr, 0);
    ASSERT_NE(a, nullptr) << opt_run.arguments;
    EXPECT_STREQ(json_str(json_get(a, "gcode")), opt_before);
    EXPECT_STREQ(json_str(json_get(a, "name")), "o.nc");
    EXPECT_EQ(json_num(json_get(a, "budget_s"), 0), 5);
    json_free(a);
    // While running, button 5 becomes the stop button and button 6 is disabled.
    EXPECT_STREQ(sed_button_text(5), "Stop optimizing");
    EXPECT_FALSE(sed_button_enabled(6));
    std::string s = sed_status();
    EXPECT_NE(s.find("\nOptimizing: starting… · press \"Stop optimizing\" (Ctrl+Shift+O) to stop it"),
              std::string::npos)
        << s;

    // Storing first means the reported version exists when the result is taken.
    finish(opt_result(true, store_optimized()));
    EXPECT_EQ(text(), opt_after);
    EXPECT_STREQ(sed_button_text(5), "Optimize");
    sed_info_t info;
    sed_info(&info);
    EXPECT_TRUE(info.optimised_taken);
    EXPECT_EQ(info.optimisations, 1);
    EXPECT_EQ(info.time_before, 10);
    EXPECT_EQ(info.time_after, 8);
    EXPECT_STREQ(info.verdict, "faster");   // the localised verdict is for another language
    EXPECT_EQ(info.version, 2);
    ASSERT_TRUE(info.comparing);
    EXPECT_EQ(info.compared_version, 1);    // saved before optimizing
    EXPECT_EQ(info.left_time, 10);
    EXPECT_EQ(info.right_time, 8);
    // The time text of version 1 ends with "Before optimizing".
    EXPECT_STREQ(sed_test_version_when(1) + strlen(sed_test_version_when(1)) - strlen("Before optimizing"),
                 "Before optimizing");
    // -2.0 s is 8 minus 10, and -20.0 % is -2 of 10.
    EXPECT_NE(std::string(sed_compare_head()).find("Run time: 10.0 s → 8.0 s (-2.0 s, -20.0 %)"), std::string::npos)
        << sed_compare_head();
    bool logged_line = false;
    for (auto &l : logged)
        logged_line = logged_line ||
                      l == "» Optimization of o.nc: 10.0 s → 8.0 s (-20.0 %), max cutting force 120 N → 150 N, chatter "
                           "margin 0.50 → unknown; feeds changed 2, speeds changed 0, lines merged 1, retracts "
                           "lowered 0: faster";
    EXPECT_TRUE(logged_line);
    EXPECT_EQ(note(), "The optimized program is in the editor (version 2, Ctrl+Z: back to the original): 10.0 s → 8.0 "
                      "s; Ctrl+K loads it into the machine");
    // Ctrl+Z brings back opt_before, so taking the result is one undo step.
    EXPECT_TRUE(sed_send_key('Z', SED_MOD_CTRL));
    EXPECT_EQ(text(), opt_before);
}

TEST_F(OptEditor, TypingDuringTheRunLeavesTheResultOut)
{
    open("o.nc", opt_before);
    sed_optimize();
    // Typing during the run makes the text differ from what was sent. The result, version 7, is
    // noted but not taken.
    editor->AppendText("M2\n");
    finish(opt_result(true, 7));
    EXPECT_EQ(text(), std::string(opt_before) + "M2\n");
    EXPECT_EQ(note(), "The optimization succeeded (version 7), but the editor's program was edited meanwhile: it is "
                      "not taken in (Ctrl+D compare shows that version)");
    sed_info_t info;
    sed_info(&info);
    EXPECT_FALSE(info.optimised_taken);

    sed_optimize();
    // A result with optimized false is noted with its verdict.
    finish(opt_result(false, 0));
    EXPECT_EQ(note(), "Not optimized: faster");
}

TEST_F(OptEditor, ASecondPressStopsTheRun)
{
    open("o.nc", opt_before);
    sed_key('O', SED_MOD_CTRL | SED_MOD_SHIFT, true);
    // The second press cancels the run instead of starting another.
    sed_key('O', SED_MOD_CTRL | SED_MOD_SHIFT, true);
    EXPECT_EQ(opt_run.cancels, 1);
    EXPECT_EQ(opt_run.started, 1);
    EXPECT_EQ(note(), "Optimization stopped");
}

TEST_F(OptEditor, StartingIsRefusedWithAReason)
{
    static const struct {
        const char *what;
        int activity;        // the tool runner's activity
        bool busy, start_ok, snapshot;
        const char *text;
        const char *note;
    } cases[] = {
        {"generating", 2, true, true, true, opt_before, "The generation is still running: wait for it to finish"},
        {"optimising elsewhere", 1, true, true, true, opt_before,
         "The optimization is still running: wait for it to finish"},
        {"another call", 0, true, true, true, opt_before, "The call before is still running: wait for it to finish"},
        {"no snapshot", 0, false, true, false, opt_before,
         "No workpiece: set up a blank first (or load an example) — the optimizer tries the original and the "
         "optimized program in the same setup"},
        {"empty editor", 0, false, true, true, "", "The editor is empty: nothing to optimize"},
        {"the runner would not start", 0, false, false, true, opt_before,
         "The optimization did not start (the twin's tools would not start)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // A null snapshot models the case with no workpiece.
        if (!c.snapshot) sed_state(nullptr);
        open("o.nc", c.text);
        // When the runner is busy, activity picks the reason: 2 generation, 1 optimization, 0
        // another call.
        sed_tool_note(c.activity);
        opt_run.busy = c.busy;
        opt_run.start_ok = c.start_ok;
        sed_button(5);
        EXPECT_EQ(note(), c.note);
        // After each refusal button 5 still reads "Optimize".
        EXPECT_STREQ(sed_button_text(5), "Optimize");
    }
}

TEST_F(OptEditor, AFailedRunIsNotedOnce)
{
    static const struct {
        const char *result, *error, *shown;
    } cases[] = {
        {nullptr, "timeout", "timeout"},
        {"{\"isError\":true,\"content\":[{\"type\":\"text\",\"text\":\"no twin\"}]}", nullptr, "no twin"},
        {"{\"content\":[{\"text\":\"half\"}],\"structuredContent\":{\"after\":{\"time_s\":1}}}", nullptr, "half"},
        {"not json", nullptr, "?"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        SetUp();
        open("o.nc", opt_before);
        sed_optimize();
        // logged is cleared after starting, so the check below sees exactly one failure line.
        logged.clear();
        opt_run.busy = false;
        sed_optimize_done(c.result, c.error);
        EXPECT_EQ(note(), std::string("Optimization failed: ") + c.shown);
        EXPECT_EQ(logged, std::vector<std::string>{std::string("» Optimization failed: ") + c.shown});
        EXPECT_EQ(text(), opt_before);
        sed_info_t info;
        sed_info(&info);
        EXPECT_STREQ(info.verdict, c.shown);
    }
}

TEST_F(OptEditor, SetupJsonFromTheSnapshot)
{
    static const struct {
        const char *what;
        const char *place, *tools, *part;
        int wcs;
        const char *json;
    } cases[] = {
        {"G54, no tools", "{\"blank\":[40,30,10]}", "{}", "", 0,
         "{\"spec\":{\"blank\":[40,30,10]},\"tool\":\"flat 6 n2\",\"g54\":[1.0000,2.5000,-3.0000]}"},
        {"G56 with tools and a part", "{\"a\":1}", "{\"2\":\"ball 3\"}", "/p/part.stl", 2,
         "{\"spec\":{\"a\":1},\"tool\":\"flat 6 n2\",\"tools\":{\"2\":\"ball 3\"},\"part\":\"/p/part.stl\"}"},
        {"tools not an object", "{\"a\":1}", "[1]", "", 1, "{\"spec\":{\"a\":1},\"tool\":\"flat 6 n2\"}"},
        {"spec not an object", "[1]", "{}", "", 0, "false"},
        {"spec with text after it", "{\"a\":1}, \"gcode\": \"M30\"", "{}", "", 0, "false"},
        {"no set-up", "", "{}", "", 0, "false"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        snprintf(snap->setup.place, sizeof snap->setup.place, "%s", c.place);
        snprintf(snap->job.tools, sizeof snap->job.tools, "%s", c.tools);
        snprintf(snap->part_path, sizeof snap->part_path, "%s", c.part);
        snap->ctl.wcs = c.wcs;
        EXPECT_EQ(opt_setup(snap.get()), c.json);
    }
    EXPECT_EQ(opt_setup(nullptr), "false");
}

TEST_F(OptEditor, ASetupTextCannotRewriteTheArguments)
{
    // Both texts try to close the JSON early and add a gcode member: tools by raw braces, place by
    // escaped quotes inside a string.
    snprintf(snap->job.tools, sizeof snap->job.tools, "{}}, \"gcode\": \"M30\", \"x\": {");
    snprintf(snap->setup.place, sizeof snap->setup.place, "{\"note\":\"}, \\\"gcode\\\": \\\"M30\\\"\"}");
    open("o.nc", opt_before);
    sed_optimize();
    json_node *a = json_parse(opt_run.arguments.c_str(), nullptr, 0);
    ASSERT_NE(a, nullptr) << opt_run.arguments;
    EXPECT_STREQ(json_str(json_get(a, "gcode")), opt_before);
    // Exactly four members remain and gcode is still the editor's. The place text stays inside
    // note, and the tools text, not being an object, is left out.
    EXPECT_EQ(a->count, 4u);
    EXPECT_STREQ(json_str(json_path(a, "setup.spec.note")), "}, \"gcode\": \"M30\"");
    EXPECT_EQ(json_get(json_get(a, "setup"), "tools"), nullptr);
    json_free(a);
}
