// The job page driven as a user would, with a runner that really generates, stores and cuts the
// program on the twin: add a pocket on a rectangle, set its depth, Generate, Simulate.
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "../cam/cut_check.h"
#include "cam/cam_job.h"
#include "foundation/loc.h"
#include "scm_job_fixture.h"
#include "tool_runner.h"

namespace {

// Scans the current form in order and returns the index of the first field whose key matches,
// skipping fields with no key; it returns -1 when none matches, and scm_set refuses -1. The form
// follows the selection, so the lookup must come after select.
int scm_run_field(const char *key)
{
    for (int i = 0; i < scm_fields(); i++)
        if (scm_field(i)->key && !strcmp(scm_field(i)->key, key)) return i;
    return -1;
}

}   // namespace

TEST_F(ScmJob, APocketGeneratedCheckedOnTheTwinAndSimulated)
{
    // The pocket as a 6 mm cutter leaves it: its corners rounded to the cutter's radius.
    auto design = [](double x, double y) {
        // The nearest point of the rectangle 18..42 by 13..27, which is the pocket drawn in by the
        // cutter's 3 mm radius. For example (15,10) has nearest point (18,13) at √18 ≈ 4.24 mm,
        // more than 3, so that corner of the pocket stays uncut.
        double cx = std::fmin(std::fmax(x, 18.0), 42.0), cy = std::fmin(std::fmax(y, 13.0), 27.0);
        // 3 mm down inside the rounded pocket and 0 elsewhere; it matches the depth typed as "3"
        // below. The same lambda goes to cut_run later.
        return x >= 15 && x <= 45 && y >= 10 && y <= 30 && std::hypot(x - cx, y - cy) <= 3 ? -3.0 : 0.0;
    };
    // A 60 × 40 × 10 stock with the same tool the twin is given below; tool_runner_stop at the end
    // of the test closes it.
    tool_runner_start(60, 40, 10, "flat 6 n2", design);
    copy(scm_c.program, sizeof scm_c.program, "plate.nc");
    copy(twin.tool_spec, sizeof twin.tool_spec, "flat 6 n2");
    // Tool 1, which the result line below expects to read as "T1".
    twin.ctl.tool = 1;
    scm_add_op(0);
    scm_op_t *o = &scm_c.ops[0];
    o->shape = 1, o->x0 = 15, o->y0 = 10, o->x1 = 45, o->y1 = 30;
    select(4, 0);
    // The depth goes in as typed text through the form; on refusal the reason is in the view's
    // error.
    ASSERT_TRUE(scm_set(scm_run_field("depth"), "3")) << scm_view()->error;
    // The order is needed: generate starts the work, the wait lets the runner finish, and only the
    // poll after it brings the results in as fresh.
    ASSERT_TRUE(scm_generate(&twin)) << scm_view()->error;
    ASSERT_TRUE(tool_runner_wait(120));
    scm_poll(&twin);
    EXPECT_TRUE(results_fresh());
    EXPECT_EQ(check_state(), 1) << scm_res.summary;
    EXPECT_TRUE(scm_view()->can_simulate);
    char line[300];
    res_line(0, line);
    // the pocket's own lines as the twin ran them, written m:ss
    double pocket_s = tool_runner_time(scm_res.ops[0].first, scm_res.ops[0].last);
    EXPECT_GT(pocket_s, 1) << "the pocket's lines were not timed on the twin";
    char took[40];
    dur_text(pocket_s, took, sizeof took);
    // The tool's diameter is written by Qdia in the current length unit, and the time is written
    // the way dur_text wrote it.
    EXPECT_EQ(std::string(line), std::string("Rings · T1 Ø") + Qdia(Q_LEN, 6) + " · 3 layers · " + took);
    int m = -1, sec = -1;
    EXPECT_EQ(sscanf(took, "%d:%d", &m, &sec), 2) << took;
    // the whole program's time in the verification sentence holds the pocket's
    int whole_m = -1, whole_s = -1;
    // The summary opens with the whole program's m:ss. For example, a pocket of 75.6 s truncates
    // to 75, so a summary of "1:20" (80 s) passes.
    ASSERT_EQ(sscanf(scm_res.summary, "%d:%d", &whole_m, &whole_s), 2) << scm_res.summary;
    EXPECT_GE(whole_m * 60 + whole_s, static_cast<int>(pocket_s)) << scm_res.summary;
    // The volume removed by the generate run, kept to compare with the simulation below.
    double removed = tool_runner_removed();

    int version = cam_job_last("plate.nc");
    EXPECT_GE(version, 1);
    char msg[300];
    // Loads the stored program into a buffer that the caller frees; on failure it returns null and
    // the reason goes into msg.
    char *program = progstore_load("plate.nc", 0, msg, sizeof msg);
    ASSERT_NE(program, nullptr) << msg;
    cut_setup_t setup;
    setup.w = 60, setup.d = 40, setup.h = 10, setup.tool = "flat 6 n2", setup.cell = 0.2;
    // A separate cut of the stored program on a 0.2 mm grid against the same design; an empty
    // string from cut_ok means the cut matched.
    EXPECT_EQ(cut_ok(cut_run(setup, design, program)), "");
    free(program);

    ASSERT_TRUE(scm_simulate()) << scm_view()->error;
    ASSERT_TRUE(tool_runner_wait(120));
    scm_poll(&twin);
    EXPECT_EQ(std::string(scm_view()->status).rfind("From the workpiece as it is: ", 0), 0u) << scm_view()->status;
    EXPECT_GT(removed, 0);
    // The simulation must remove within 1 % of what the generate run removed.
    EXPECT_NEAR(tool_runner_removed(), removed, 0.01 * removed);

    // Changing the depth after a run makes the results stale, and the status goes back to the
    // count of operations and the program name.
    ASSERT_TRUE(scm_set(scm_run_field("depth"), "4"));
    scm_poll(&twin);
    EXPECT_FALSE(results_fresh());
    EXPECT_STREQ(scm_view()->status, "1 operation · plate.nc");
    tool_runner_stop();
}

TEST_F(ScmJob, TwoSetupsMakeTwoStoredProgramsAndTheSelectedOneIsSimulated)
{
    // Flat design, and verification is turned off below, so only the generating and storing are
    // checked.
    tool_runner_start(60, 40, 10, "flat 6 n2", [](double, double) { return 0.0; });
    copy(scm_c.program, sizeof scm_c.program, "block.nc");
    ASSERT_TRUE(scm_add_setup(0));   // the job so far becomes setup 1, turned over for setup 2
    ASSERT_EQ(scm_c.n_setups, 2);
    for (int s = 0; s < 2; s++) {
        // The operations are written straight into the job, so n_ops is raised by hand;
        // scm_fx_op(0) supplies the defaults, which are then overwritten.
        scm_op_t *o = &scm_c.ops[scm_c.n_ops++];
        *o = scm_fx_op(0);
        // setup = s gives each of the two setups one 20 × 20 operation, 1 mm deep.
        o->shape = 1, o->x0 = 20, o->y0 = 10, o->x1 = 40, o->y1 = 30, o->depth = 1, o->setup = s;
    }
    scm_c.verify = 0;
    ASSERT_TRUE(scm_generate(&twin)) << scm_view()->error;
    ASSERT_TRUE(tool_runner_wait(120));
    scm_poll(&twin);
    ASSERT_TRUE(results_fresh());
    EXPECT_EQ(scm_res.n_setups, 2);
    // The second setup's program was stored under a version of its own.
    EXPECT_GE(scm_res.setups[1].version, 1);
    EXPECT_GE(cam_job_last("block.nc"), 1);
    char name[200];
    select(5, 1);
    ASSERT_TRUE(scm_simulate()) << scm_view()->error;
    EXPECT_TRUE(tool_runner_wait(120));
    scm_poll(&twin);
    EXPECT_EQ(std::string(scm_view()->status).rfind("From the workpiece as it is: ", 0), 0u) << scm_view()->status;
    // The simulated setup's program name must be the name its result records.
    setup_program(1, name, sizeof name);
    EXPECT_STREQ(scm_res.setups[1].name, name);
    tool_runner_stop();
}

TEST_F(ScmJob, ANestIsLaidOutByTheNesterWhileTheUserWaits)
{
    tool_runner_start(60, 40, 10, "flat 6 n2", [](double, double) { return 0.0; });
    store_shape("washer", 12, 12);
    copy(scm_c.program, sizeof scm_c.program, "washers.nc");
    ASSERT_TRUE(scm_add_part(0)) << scm_view()->error;
    ASSERT_TRUE(scm_part_count(0, "4")) << scm_view()->error;
    scm_poll(&twin);
    // Polls up to 200 times, 20 ms apart (about 4 s), pumping the runner each time until the nest
    // is laid out.
    for (int i = 0; i < 200 && !lay_fresh(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tool_runner_pump();
        scm_poll(&twin);
    }
    ASSERT_TRUE(lay_fresh()) << lay_message();
    // All 4 copies asked for were placed, and some of the plate was used.
    EXPECT_EQ(lay_placed(0), 4);
    EXPECT_EQ(lay_asked(0), 4);
    EXPECT_GT(lay_used(), 0);
    scm_c.verify = 0;
    ASSERT_TRUE(scm_generate(&twin)) << scm_view()->error;
    ASSERT_TRUE(tool_runner_wait(120));
    scm_poll(&twin);
    EXPECT_TRUE(results_fresh());
    EXPECT_EQ(scm_res.cut_outs, 4);
    EXPECT_EQ(scm_res.tabs, 12);   // three a copy when the nest names none
    EXPECT_GE(results_version(), 1);
    tool_runner_stop();
}

TEST_F(ScmJob, ABoreWithAFitIsCutToTheMiddleOfItsZone)
{
    // D10 H8: 10.000 to 10.022, so the bore is cut to 10.011.
    auto design = [](double x, double y) { return std::hypot(x - 30, y - 20) <= 10.011 / 2 ? -3.0 : 0.0; };
    tool_runner_start(60, 40, 10, "flat 6 n2", design);
    copy(scm_c.program, sizeof scm_c.program, "bush.nc");
    copy(twin.tool_spec, sizeof twin.tool_spec, "flat 6 n2");
    twin.ctl.tool = 1;
    scm_add_op(6);
    scm_op_t *o = &scm_c.ops[0];
    // The bore's centre, given as one point.
    copy(o->points, sizeof o->points, "30,20");
    o->depth = 3;
    select(4, 0);
    // The typed "Ø10 H8" is split into the nominal diameter 10 and the fit H8; the cut target of
    // 10.011 follows from the fit.
    ASSERT_TRUE(scm_set(scm_run_field("d"), "Ø10 H8")) << scm_view()->error;
    EXPECT_STREQ(o->fit, "H8");
    EXPECT_EQ(o->d, 10);
    // Verification is turned on here, so check_state reports the run's own check.
    scm_c.verify = 1;
    ASSERT_TRUE(scm_generate(&twin)) << scm_view()->error;
    ASSERT_TRUE(tool_runner_wait(120));
    scm_poll(&twin);
    ASSERT_TRUE(results_fresh());
    EXPECT_EQ(check_state(), 1) << scm_res.summary;
    char msg[300];
    char *program = progstore_load("bush.nc", 0, msg, sizeof msg);
    ASSERT_NE(program, nullptr) << msg;
    cut_setup_t setup;
    setup.w = 60, setup.d = 40, setup.h = 10, setup.tool = "flat 6 n2", setup.cell = 0.2;
    // The stored program must cut the 10.011 mm bore of the design, not a 10 mm one.
    EXPECT_EQ(cut_ok(cut_run(setup, design, program)), "");
    free(program);
    tool_runner_stop();
}
