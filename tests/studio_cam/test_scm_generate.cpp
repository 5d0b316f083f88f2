// Generating and simulating from the job page: the checks before a start, the arguments handed
// to the runner, the answers taken back, the simulation's report and the nest's layout cycle.
#include <chrono>
#include <thread>

#include "foundation/loc.h"
#include "scm_job_fixture.h"
#include "scm_runner_fake.h"

// Checks the generation and simulation steps of the job page against a fake runner. add() and
// setups() build jobs in scm_c, and refused() expects scm_generate() to fail and returns the
// view's error. A start hands its arguments to ScmFakeRunner, and answer() or finish() supplies
// the reply that scm_poll() takes into scm_res, the view and the checks. ScmNest adds a two-part
// nest whose layout arrives through lay_args() and lay_done() before generation may go ahead. The
// last tests read the checks list through scm_checks() and the tree rows through row(find()).
class ScmGen : public ScmJob {
protected:
    void SetUp() override
    {
        ScmJob::SetUp();
        ScmFakeRunner::install();
        copy(scm_c.program, sizeof scm_c.program, "lid.nc");
    }
    static scm_op_t *add(int kind, int setup = 0, int part = 0)
    {
        // Each operation is a rectangle with its far corner at 20,10 and a depth of 2. Tests
        // change single fields to make one fault.
        scm_op_t *o = &scm_c.ops[scm_c.n_ops++];
        *o = scm_fx_op(kind);
        o->shape = 1;
        o->x1 = 20, o->y1 = 10, o->depth = 2;
        o->setup = setup, o->part = part;
        return o;
    }
    static void setups(int n)
    {
        scm_c.n_setups = n;
        // The setups are reset to defaults, so names and turns left by an earlier case do not
        // carry over.
        for (int s = 0; s < n; s++) scm_c.setups[s] = scm_setup_t{};
    }
    static std::string refused(const bridge_state_t *state = nullptr)
    {
        // Fails the test if the start is accepted. The sentence is then read from the view.
        EXPECT_FALSE(scm_generate(state));
        return scm_view()->error;
    }
};

namespace {

std::string report_of(const char *json)
{
    json_node *n = json_parse(json, nullptr, 0);
    // out starts as "x". The "(none) " cases expect it to be emptied when the report is refused.
    char out[400] = "x";
    bool ok = scm_sim_report(n, out, sizeof out);
    json_free(n);
    // A refused report is prefixed with "(none) " so it can be told apart from an empty accepted
    // one.
    return ok ? std::string(out) : "(none) " + std::string(out);
}

}   // namespace

TEST_F(ScmGen, EachFaultOfAJobRefusesTheGenerationWithItsSentence)
{
    struct Case {
        const char *why;
        void (*make)();
        const char *want;
    } cases[] = {
        {"empty", [] {}, "Add an operation first"},
        {"empty setup", [] { setups(2), add(0, 0); }, "Setup 2 has no operations: add one, or remove the setup"},
        {"setup named like the job, before any operation",
         [] {
             setups(1);
             copy(scm_c.setups[0].name, sizeof scm_c.setups[0].name, "LID.nc");
             // The depth is 0 too, but the name clash is reported first. The match ignores case,
             // since "LID.nc" clashes with lid.nc.
             add(0, 0)->depth = 0;
         },
         "Setup 1's program has the job's name: name one of them otherwise"},
        {"two setups of one name",
         [] {
             setups(2);
             copy(scm_c.setups[0].name, sizeof scm_c.setups[0].name, "a.nc");
             copy(scm_c.setups[1].name, sizeof scm_c.setups[1].name, "A.nc");
             add(0, 0), add(0, 1);
         },
         "Setups 1 and 2 make programs of the same name: name them apart"},
        {"no depth", [] { add(0), add(3)->depth = 0; }, "Operation 2: The depth must be more than 0"},
        {"no depth in setup 2",
         [] {
             setups(2);
             // Operations are numbered within their setup, so the third one overall is "Setup 2,
             // operation 2".
             add(0, 0), add(0, 1), add(3, 1)->depth = 0;
         },
         "Setup 2, operation 2: The depth must be more than 0"},
        {"polygon of two corners",
         [] {
             scm_op_t *o = add(1);
             o->shape = 3;
             copy(o->points, sizeof o->points, "0,0; 10,0");
         },
         "Operation 1: Give the polygon's corners (x,y; x,y ...), three or more"},
        {"rectangle upside down", [] { add(0)->y1 = -1; }, "Operation 1: Give the rectangle's corners: From X, Y below To X, Y"},
        {"circle without size", [] { add(0)->shape = 2; }, "Operation 1: Give the circle's diameter"},
        {"shape not picked", [] { add(0)->shape = 0; }, "Operation 1: Pick a shape for it (import one under Shapes)"},
        {"chamfer without width", [] { add(7); }, "Operation 1: Give the chamfer's width"},
        {"engrave without text", [] { add(2); }, "Operation 1: Write the text to engrave"},
        {"drill without holes", [] { add(5); }, "Operation 1: Give the holes' centres (x,y; x,y ...)"},
        {"drill with holes that do not read",
         [] { copy(add(5)->points, sizeof scm_c.ops[0].points, "1,2; what"); },
         "Operation 1: The holes' centres must be written x,y; x,y ..."},
        {"thread without a thread", [] { copy(add(8)->points, sizeof scm_c.ops[0].points, "1,2"); },
         "Operation 1: Give the thread (M8, 1/4-20 UNC, G1/4)"},
    };
    for (const Case &c : cases) {
        // The cases share scm_c, so each one starts from an empty job.
        scm_c.n_ops = 0, scm_c.n_setups = 0;
        c.make();
        EXPECT_EQ(refused(), c.want) << c.why;
    }
    // No refused job reached the runner.
    EXPECT_TRUE(ScmFakeRunner::started.empty());
}

TEST_F(ScmGen, APolygonOfThreeCornersAndKeptFeaturesPass)
{
    char msg[200];
    scm_op_t o = scm_fx_op(1);
    o.shape = 3, o.depth = 1;
    copy(o.points, sizeof o.points, "0,0; 10,0; 5,8");
    EXPECT_FALSE(op_bad(&o, msg)) << msg;
    o = scm_fx_op(9);
    EXPECT_FALSE(op_bad(&o, msg));
}

TEST_F(ScmGen, AStartHandsTheFeaturesOverOrPassesTheRefusalOn)
{
    add(0);
    ScmFakeRunner::refuse = "The optimization or generation before is still running: wait for it to finish";
    // The runner's refusal becomes the view's error word for word.
    EXPECT_EQ(refused(), ScmFakeRunner::refuse);
    ScmFakeRunner::refuse.clear();
    ASSERT_TRUE(scm_generate(nullptr)) << scm_view()->error;
    ASSERT_EQ(ScmFakeRunner::started.size(), 1u);
    // The features handed to the runner begin with the pocket of kind 0.
    EXPECT_EQ(ScmFakeRunner::started[0].rfind("[{\"op\":\"pocket\"", 0), 0u) << ScmFakeRunner::started[0];
    EXPECT_STREQ(scm_view()->error, "");
}

TEST_F(ScmGen, AnAnswerOfThisJobGivesFreshResultsAndTheOperationsLine)
{
    scm_port_get()->sm_tool_table = [](int row, int *number, bool *current) -> const char * {
        *number = 3, *current = false;
        return row == 0 ? "flat 6" : nullptr;
    };
    scm_port_get()->sm_gen_lines_time = [](int first, int last) { return first == 5 && last == 40 ? 130.0 : -1.0; };
    add(0);
    ASSERT_TRUE(scm_generate(nullptr));
    const char *op = R"("operations":[{"feature":1,"tool":3,"lines":[5,40],"layers":[1,2,3,4],"strategy":"rings"}])";
    // An answer for another program is ignored, so the results stay stale at version 0.
    ScmFakeRunner::answer("other.nc", std::string("{\"name\":\"other.nc\",") + op + R"(,"saved":{"version":4}})");
    scm_poll(nullptr);
    EXPECT_FALSE(results_fresh());
    EXPECT_EQ(results_version(), 0);
    ScmFakeRunner::answer("lid.nc", std::string("{\"name\":\"lid.nc\",") + op +
                                        R"(,"saved":{"version":4},"lines":60,"verification":{"completed":true,"errors":1}})");
    scm_poll(nullptr);
    EXPECT_TRUE(results_fresh());
    EXPECT_EQ(results_version(), 4);
    EXPECT_EQ(check_state(), -1);   // an error counts although nothing collided
    EXPECT_TRUE(scm_view()->can_simulate);
    char line[300];
    res_line(0, line);
    EXPECT_EQ(std::string(line), std::string("Rings · T3 Ø") + Qdia(Q_LEN, 6) + " · 4 layers · 2:10");
    // The edit is noticed at the next poll, which drops the results and the simulation.
    scm_c.ops[0].depth = 3;   // an edit makes the results stale
    scm_poll(nullptr);
    EXPECT_FALSE(results_fresh());
    EXPECT_FALSE(scm_view()->can_simulate);
    EXPECT_STREQ(scm_view()->status, "1 operation · lid.nc");
}

TEST_F(ScmGen, TheJobsCheckFollowsItsSetups)
{
    setups(3);
    add(0, 0), add(0, 1), add(0, 2);
    ASSERT_TRUE(scm_generate(nullptr)) << scm_view()->error;
    const char *clean = R"({"completed":true,"rapid_cuts":0,"stopped_cuts":0,"collisions":0,"alarms":0,"errors":0})";
    auto answer = [&](const char *third) {
        // Only setup 1 carries a version, and setup 2 has no verification. The lines add up to 10
        // + 20 + 5 = 35.
        ScmFakeRunner::answer("lid.nc", std::string(R"({"setups":[{"name":"lid-1.nc","saved":{"version":2},"lines":10,"verification":)") +
                                            clean + R"(},{"name":"lid-2.nc","lines":20},{"name":"lid-3.nc","lines":5,"verification":)" +
                                            third + "}],\"total\":{\"time_s\":12}}");
        scm_poll(nullptr);
    };
    answer(clean);
    EXPECT_EQ(check_state(), 0);
    EXPECT_EQ(scm_res.lines, 35);
    EXPECT_EQ(results_version(), 2);
    ASSERT_TRUE(scm_generate(nullptr));   // each answer belongs to a start of its own
    // One collision in setup 3 turns the job's check to -1.
    answer(R"({"completed":true,"collisions":1})");
    EXPECT_EQ(check_state(), -1);
}

TEST_F(ScmGen, TheSimulationReport)
{
    struct Case {
        const char *json, *want;
    } cases[] = {
        {R"({"time_s":61.4,"collisions":2,"removed_mm3":480,"max_chatter_margin":0.8,"completed":true,"alarms":1})",
         "From the workpiece as it is: 1:01, 2 collisions, chatter margin at most 0.80, 480 mm³ removed; 1 alarm"},
        {R"({"time_s":3599.4,"completed":true})", "From the workpiece as it is: 59:59, no collision, chatter margin at most unknown, 0 mm³ removed"},
        {R"({"time_s":3599.6,"completed":true})", "From the workpiece as it is: 1:00:00, no collision, chatter margin at most unknown, 0 mm³ removed"},
        {R"({"time_s":7322.2,"completed":true,"collisions":1})", "From the workpiece as it is: 2:02:02, 1 collision, chatter margin at most unknown, 0 mm³ removed"},
        {R"({"time_s":1,"completed":false,"rapid_cuts":1})",
         "From the workpiece as it is: 0:01, no collision, chatter margin at most unknown, 0 mm³ removed; it did not finish; rapids into material or cuts with the spindle stopped"},
        {R"({"time_s":1})", "(none) "},
        {"[1]", "(none) "},
    };
    for (const Case &c : cases) EXPECT_EQ(report_of(c.json), c.want) << c.json;
}

TEST_F(ScmGen, ASimulationRunsOnlyWhatWasGeneratedAndReportsToTheConsole)
{
    // Static so that the captureless lambda given to host.say can write to it. It is cleared
    // because a static outlives the test.
    static std::string said;
    said.clear();
    scm_c.host.say = [](const char *line) { said = line; };
    add(0);
    // Simulating before any generation is refused and makes no runner call.
    EXPECT_FALSE(scm_simulate());
    EXPECT_STREQ(scm_view()->error, "Generate the program first: the simulation runs what the job made");
    EXPECT_TRUE(ScmFakeRunner::calls.empty());
    ASSERT_TRUE(scm_generate(nullptr));
    ScmFakeRunner::answer("lid.nc", R"({"name":"lid.nc","saved":{"version":1}})");
    scm_poll(nullptr);
    ScmFakeRunner::busy = true;
    EXPECT_FALSE(scm_simulate());
    EXPECT_STREQ(scm_view()->error, "A generation or a simulation is running: wait for it to end");
    ScmFakeRunner::busy = false;
    ASSERT_TRUE(scm_simulate()) << scm_view()->error;
    ASSERT_EQ(ScmFakeRunner::calls.size(), 1u);
    EXPECT_EQ(ScmFakeRunner::calls[0].tool, "program_simulate");
    // The simulation runs the generated lid.nc with a budget of 40 s.
    EXPECT_EQ(ScmFakeRunner::calls[0].args, R"({"name":"lid.nc","budget_s":40})");
    // A reply that is not JSON turns into an error carrying the runner's text.
    ScmFakeRunner::finish("not json", "it broke");
    EXPECT_STREQ(scm_view()->error, "The simulation gave no report: it broke");
    ASSERT_TRUE(scm_simulate());
    ScmFakeRunner::finish(R"({"structuredContent":{"time_s":5,"completed":true}})");
    const char *want = "From the workpiece as it is: 0:05, no collision, chatter margin at most unknown, 0 mm³ removed";
    // The report goes to the console at once, prefixed with "» ", but it reaches the status only
    // at the next poll.
    EXPECT_EQ(said, std::string("» ") + want);
    scm_poll(nullptr);
    EXPECT_STREQ(scm_view()->status, want);
    scm_c.ops[0].depth = 4;
    scm_poll(nullptr);
    // An edit makes the report stale, and the status goes back to the job line.
    EXPECT_STREQ(scm_view()->status, "1 operation · lid.nc");
}

// ---- the nest ----

class ScmNest : public ScmGen {
protected:
    void SetUp() override
    {
        ScmGen::SetUp();
        // Two stored shapes, one for each nest part. The three operations are one on the disc and
        // two on the tag.
        store_shape("disc", 20, 20);
        store_shape("tag", 10, 5);
        scm_c.nest.on = 1;
        scm_c.nest.n_parts = 2;
        copy(scm_c.nest.parts[0].shape, 96, "disc");
        copy(scm_c.nest.parts[1].shape, 96, "tag");
        scm_c.nest.parts[0].count = 5, scm_c.nest.parts[1].count = 2;
        add(0, 0, 0), add(0, 0, 1), add(3, 0, 1);
    }
    // The layout answer for the job as it is now.
    static void laid(const std::string &structured)
    {
        // The arguments belong to the job as it is now, and lay_done() matches the answer to them.
        // ASSERT_NE returns from this helper only, not from the test.
        char *args = lay_args();
        ASSERT_NE(args, nullptr);
        std::string text = "{\"structuredContent\":" + structured + "}";
        lay_done(args, text.c_str(), nullptr);
    }
};

TEST_F(ScmNest, TheOperationMapFollowsThePlacedCopies)
{
    // No layout has arrived yet, so generation waits for one.
    EXPECT_EQ(refused(), "A moment: the parts are being laid out");
    // Part 2 comes first among the placed copies, and the entry for part 0 is not counted against
    // either part.
    laid(R"({"parts":[{"part":1,"placed":1,"asked":5},{"part":2,"placed":2,"asked":2},{"part":0,"placed":9}],
             "placed":[{"part":2},{"part":1},{"part":2}],"features":[{"type":"pocket"}],"used_pct":12})");
    EXPECT_TRUE(lay_fresh());
    EXPECT_EQ(lay_placed(0), 1);
    EXPECT_EQ(lay_placed(1), 2);
    int order[SCM_PARTS];
    // Two parts are in the order, with the tag, index 1, first.
    ASSERT_EQ(nest_order(true, order), 2);
    EXPECT_EQ(order[0], 1);
    ASSERT_TRUE(scm_generate(nullptr)) << scm_view()->error;
    // The layout's features are handed to the runner as given.
    EXPECT_EQ(ScmFakeRunner::nest_features, R"([{"type":"pocket"}])");
    std::vector<int> map(scm_res.map, scm_res.map + scm_res.n_map);
    EXPECT_EQ(map, (std::vector<int>{1, 2, 0, 1, 2, -1, -1, -1}));
    EXPECT_EQ(nest_op_nth(1), 1);   // the tag is cut first
    EXPECT_EQ(nest_op_nth(0), 3);
    EXPECT_EQ(nest_op_nth(-1), 4);
}

TEST_F(ScmNest, ARefusedLayoutShowsItsOwnTextAndNothingPlacedRefuses)
{
    char *args = lay_args();
    // The layout's own error text becomes the refusal.
    lay_done(args, R"({"isError":true,"content":[{"text":"The plate is too small"}]})", nullptr);
    EXPECT_EQ(refused(), "The plate is too small");
    laid(R"({"parts":[{"part":1,"placed":0,"asked":5}],"placed":[]})");
    // A layout that places nothing refuses generation.
    EXPECT_EQ(refused(), "No part fits on the plate: give a larger plate, or fewer or smaller parts");
    scm_c.nest.parts[1].shape[0] = 0;
    EXPECT_EQ(refused(), "Part 2 () has no shape in the programs' folder: pick one");
    copy(scm_c.nest.parts[1].name, 64, "tag");
    copy(scm_c.nest.parts[1].shape, 96, "tag");
    scm_c.ops[2].depth = 0;
    // ops[2] is the tag's second operation, so the error is named after the part.
    EXPECT_EQ(refused(), "tag, operation 2: The depth must be more than 0");
}

TEST_F(ScmNest, AnEditSettlesBeforeOneLayoutCall)
{
    auto calls = [] { return ScmFakeRunner::calls.size(); };
    // The layout is not asked for at once: only the poll after 330 ms makes a call.
    scm_poll(nullptr);
    ASSERT_EQ(calls(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(330));
    scm_poll(nullptr);
    ASSERT_EQ(calls(), 1u);
    // finish() empties the call list, so the counts below start again from 0.
    ScmFakeRunner::finish(R"({"structuredContent":{"parts":[{"part":1,"placed":5,"asked":5}],"placed":[{"part":1}]}})");
    EXPECT_TRUE(lay_fresh());
    ASSERT_TRUE(scm_part_count(0, "6"));
    std::this_thread::sleep_for(std::chrono::milliseconds(260));
    // Settling starts at the poll that sees the edit. At 0.26 s after it there is no call yet, and
    // at 0.52 s there is one.
    scm_poll(nullptr);   // seen now, settling
    std::this_thread::sleep_for(std::chrono::milliseconds(260));
    scm_poll(nullptr);
    EXPECT_EQ(calls(), 0u);   // 0.26 s of settling
    std::this_thread::sleep_for(std::chrono::milliseconds(260));
    scm_poll(nullptr);
    ASSERT_EQ(calls(), 1u);
    EXPECT_EQ(ScmFakeRunner::calls[0].tool, "geometry_nest");
    // The layout call asks for outlines.
    EXPECT_NE(ScmFakeRunner::calls[0].args.find(",\"outlines\":true}"), std::string::npos);
    ScmFakeRunner::finish(nullptr, "busy");   // no answer at all: asked again, but not at once
    EXPECT_FALSE(lay_fresh());
    // A failed call is not retried at the next poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(260));
    scm_poll(nullptr);
    EXPECT_EQ(calls(), 0u);
}

// ---- the checks list ----

TEST_F(ScmGen, SetupsReadFrontAndBackByTheirTurns)
{
    setups(4);
    // The expected sides and the turn-over line before setup 3 follow from these turns.
    scm_c.setups[1].turn = 0, scm_c.setups[2].turn = 2, scm_c.setups[3].turn = 1;
    for (int s = 0; s < 4; s++) add(0, s);
    scm_check_t out[16];
    int n = scm_checks(out, 16);
    std::vector<std::string> sides;
    for (int i = 0; i < n; i++)
        if (out[i].kind == 1) sides.push_back(out[i].check);
    EXPECT_EQ(sides, (std::vector<std::string>{"Setup 1 · front", "Setup 2 · back", "Setup 3 · back", "Setup 4 · front"}));
    EXPECT_STREQ(out[3].check, "Held another way");
    EXPECT_STREQ(out[3].result, "The twin holds the workpiece another way; setup 3 is made for it");
    EXPECT_STREQ(out[n - 1].check, "Total");
    EXPECT_STREQ(out[n - 1].result, "4 setups · not made yet");
    // With room for one line, only the first setup is written.
    EXPECT_EQ(scm_checks(out, 1), 1);
    EXPECT_EQ(out[0].kind, 1);
    // With room for two, the turn-over line is dropped so that setup 2 still fits.
    ASSERT_EQ(scm_checks(out, 2), 2);   // no room for the turn-over before setup 2
    EXPECT_STREQ(out[1].check, "Setup 2 · back");
}

TEST_F(ScmGen, TheTwinsSetupCheckIsTakenOnceForItsResults)
{
    static std::string check;
    static int32_t check_seq = 0;
    // Static state so that the captureless callback can hand back the check and its sequence
    // number.
    scm_port_get()->sgn_last_check = [](int32_t *seq) -> const char * {
        *seq = check_seq;
        return check.empty() ? nullptr : check.c_str();
    };
    setups(2);
    add(0, 0), add(0, 1);
    ASSERT_TRUE(scm_generate(nullptr));
    ScmFakeRunner::answer("lid.nc", R"({"setups":[{"name":"lid-1.nc","saved":{"version":1},"lines":9,"gcode":"G0 X1"},
                                                  {"name":"lid-2.nc","saved":{"version":1},"lines":7,"gcode":"G0 X2"}]})");
    scm_poll(nullptr);
    // The sequence number of this start ties the twin's check to its results.
    check_seq = ScmFakeRunner::seq;
    check = R"({"structuredContent":{"setups":[
        {"setup":1,"ran":true,"completed":true,"time_s":75,"chatter_margin":0.5,"collisions":0,"alarms":[],
         "operations":[{"feature":1,"time_s":70}]},
        {"setup":2,"ran":true,"completed":true,"time_s":10,"chatter_margin":1.05,"collisions":0,"alarms":[]},
        {"setup":9,"ran":false}],
        "total":{"time_s":85,"chatter_margin":1.05,"collisions":0}}})";
    int32_t key = 0;
    ASSERT_NE(scm_preview(&key), nullptr);
    // The key reads false until the check has been taken.
    EXPECT_EQ(key, preview_key(ScmFakeRunner::seq, 0, false));
    scm_poll(nullptr);
    EXPECT_EQ(scm_res.setups[0].check_state, 1);
    // 0.5 passes but 1.05 counts as a problem. The entry for setup 9 is ignored.
    EXPECT_EQ(scm_res.setups[1].check_state, -1);   // a margin of 1.05 is a problem
    EXPECT_EQ(check_state(), -1);
    EXPECT_TRUE(scm_res.ops[0].has_time);
    // The preview is setup 1's G-code, and its key now reads true.
    EXPECT_STREQ(scm_preview(&key), "G0 X1");
    EXPECT_EQ(key, preview_key(ScmFakeRunner::seq, 0, true));
    scm_check_t out[16];
    int n = scm_checks(out, 16);
    ASSERT_GE(n, 4);
    EXPECT_STREQ(out[0].program, "lid-1.nc v1 · 9 lines");
    EXPECT_STREQ(out[0].result, "Check passed");
    // 75 s is shown as 1:15.
    EXPECT_STREQ(out[0].time, "1:15");
    EXPECT_EQ(std::string(out[2].result), "Check found problems: 0:10, chatter margin at most 1.05");
    EXPECT_STREQ(out[3].result, "Check found problems");
    EXPECT_EQ(out[3].state, -1);
}

TEST_F(ScmGen, PreviewKeys)
{
    EXPECT_EQ(preview_key(5, 2, false), 96);
    EXPECT_EQ(preview_key(2, -1, true), 37);
    EXPECT_EQ(preview_key(3, 1, true), 59);
}

TEST_F(ScmNest, APartShortOfCopiesSaysWhichDoNotFit)
{
    // Three of the five discs and both tags are placed, so 5 of 7. 41.6 % is shown as 42 %.
    laid(R"({"parts":[{"part":1,"placed":3,"asked":5},{"part":2,"placed":2,"asked":2}],
             "placed":[{"part":1,"turn_deg":0},{"part":1,"turn_deg":90.2},{"part":1,"turn_deg":360},
                       {"part":2,"turn_deg":180},{"part":2,"turn_deg":180}],"used_pct":41.6})");
    scm_check_t out[8];
    ASSERT_EQ(scm_checks(out, 8), 4);
    EXPECT_STREQ(out[0].result, "5 of 7 placed · 42 % of the plate used");
    EXPECT_EQ(out[0].state, -1);
    EXPECT_STREQ(out[1].check, "disc × 5");
    // 0° and 360° both count as 0°, and 90.2° is shown as 90°.
    EXPECT_STREQ(out[1].result, "3 placed: 2 at 0°, 1 at 90°; copies 4 to 5 do not fit");
    EXPECT_EQ(out[1].state, -1);
    EXPECT_STREQ(out[2].result, "2 placed: 2 at 180°");
    EXPECT_EQ(out[2].state, 1);
    // The fourth line is not made yet because nothing has been generated.
    EXPECT_STREQ(out[3].result, "Not made yet");
}

TEST_F(ScmNest, TheTreeShowsTheLayoutOnceItIsFresh)
{
    char *args = lay_args();
    lay_done(args, R"({"isError":true,"content":[{"text":"The plate is too small"}]})", nullptr);
    // Rows are rebuilt before each read, so they show the layout that lay_done() has just taken.
    scm_c.rows_stale = 1;
    scm_row_t nest = row(find(10, -1));
    EXPECT_STREQ(nest.line, "The plate is too small");
    EXPECT_TRUE(nest.bad);
    laid(R"({"parts":[{"part":1,"placed":3,"asked":5},{"part":2,"placed":2,"asked":2}],
             "placed":[{"part":1},{"part":1},{"part":1},{"part":2},{"part":2}],"used_pct":41.6})");
    scm_c.rows_stale = 1;
    nest = row(find(10, -1));
    EXPECT_STREQ(nest.line, "5 of 7 placed · 42 % of the plate used");
    EXPECT_STREQ(nest.tag, "2 do not fit");
    EXPECT_TRUE(nest.short_);
    scm_row_t disc = row(find(11, 0));
    // The disc's row begins with its count and its missing copies, and it is not marked ok.
    EXPECT_EQ(std::string(disc.line).rfind("3 placed, 2 do not fit · ", 0), 0u) << disc.line;
    EXPECT_FALSE(disc.ok);
    EXPECT_EQ(std::string(row(find(11, 1)).line).rfind("2 placed · ", 0), 0u);
}

TEST_F(ScmGen, AnOperationsRowShowsItsResultWhileFresh)
{
    add(0);
    ASSERT_TRUE(scm_generate(nullptr));
    ScmFakeRunner::answer("lid.nc", R"({"name":"lid.nc","saved":{"version":2},
        "operations":[{"feature":1,"tool":0,"lines":[7,30],"layers":[1,2],"strategy":"zigzag"}],
        "verification":{"completed":true,"rapid_cuts":0,"stopped_cuts":0,"collisions":0,"alarms":0,"errors":0}})");
    scm_poll(nullptr);
    scm_row_t r = row(find(4, 0));
    // While fresh, the row shows the strategy, the layers and the line range, with a passed check.
    EXPECT_STREQ(r.line, "Zigzag · 2 layers · lines 7–30");
    EXPECT_EQ(r.check, 1);
    scm_c.ops[0].depth = 5;
    scm_c.rows_stale = 1;
    // After the edit, the rebuilt row drops the result and the check.
    r = row(find(4, 0));
    EXPECT_EQ(std::string(r.line).find("Zigzag"), std::string::npos);
    EXPECT_EQ(r.check, 0);
}
