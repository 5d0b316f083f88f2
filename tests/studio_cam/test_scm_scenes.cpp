// The 3D scenes: the selected set-up with the earlier set-ups' programs moved onto its blank, and
// the nest's plate with its copies, holes, tabs and the parts that did not fit.
#include <string>

#include "scm_job_fixture.h"
#include "scm_runner_fake.h"
#include "studio_cam/scm_scenes.h"

// Results come from ScmFakeRunner: scm_generate's request is answered by ScmFakeRunner::answer,
// and the next scm_poll takes the answer in. Each test starts with the program "lid.nc" and a 60 ×
// 40 × 10 blank.
class ScmScenes : public ScmJob {
protected:
    void SetUp() override
    {
        ScmJob::SetUp();
        ScmFakeRunner::install();
        copy(scm_c.program, sizeof scm_c.program, "lid.nc");
        blank(R"({"material":"6061-T6","size":[60,40,10]})", "flat 6");
    }
    // Appends an operation with the defaults from scm_fx_op(0), a 20 × 10 outline and depth 2,
    // placed on the given setup.
    static void op(int setup)
    {
        scm_op_t *o = &scm_c.ops[scm_c.n_ops++];
        *o = scm_fx_op(0);
        o->shape = 1, o->x1 = 20, o->y1 = 10, o->depth = 2, o->setup = setup;
    }
    // Resets the first n setups to default values so that no earlier state leaks in.
    static void setups(int n)
    {
        scm_c.n_setups = n;
        for (int s = 0; s < n; s++) scm_c.setups[s] = scm_setup_t{};
    }
    // Marks the rows stale before selecting, so the selection is made against rows rebuilt from
    // the current job and results.
    static void reselect(int kind, int index)
    {
        scm_c.rows_stale = 1;
        select(kind, index);
    }
};

TEST_F(ScmScenes, AJobWithoutSetupsHasNoSetupScene)
{
    op(0);
    const scm_view3d_t *v = scm_view3d();
    // With no setups there is no setup scene: no setup, no steps, no program, and turn 2, which
    // scm_turn_name calls "Not turned (held another way)".
    EXPECT_EQ(v->setup, -1);
    EXPECT_EQ(v->n_steps, 0);
    EXPECT_EQ(v->program, nullptr);
    EXPECT_EQ(v->turn, 2);
}

TEST_F(ScmScenes, ATurnedSetupSeesTheSetupBeforeItTurnedOver)
{
    setups(2);
    scm_c.setups[1].turn = 0;
    op(0), op(1);
    ASSERT_TRUE(scm_generate(nullptr)) << scm_view()->error;
    ScmFakeRunner::answer("lid.nc", R"({"setups":[
        {"name":"lid-1.nc","saved":{"version":1},"lines":9,"gcode":"G0 X1",
         "operations":[{"feature":1,"lines":[3,8]}],
         "blank":{"box_mm":[0,0,60,40],"top_mm":0,"bottom_mm":-10}},
        {"name":"lid-2.nc","saved":{"version":1},"lines":9,"gcode":"G0 X2",
         "operations":[{"feature":1,"lines":[3,8]}],
         "blank":{"box_mm":[5,2,65,42],"top_mm":1,"bottom_mm":-9}}]})");
    // The poll takes in the fake answer; until then the view has no program to show.
    scm_poll(nullptr);
    reselect(0, 1);
    const scm_view3d_t *v = scm_view3d();
    EXPECT_EQ(v->setup, 1);
    EXPECT_EQ(v->turn, 0);
    EXPECT_FALSE(v->flipped_before);
    EXPECT_TRUE(v->flipped);
    ASSERT_NE(v->program, nullptr);
    EXPECT_STREQ(v->program, "G0 X2");
    EXPECT_DOUBLE_EQ(v->blank.x0, 5);
    EXPECT_DOUBLE_EQ(v->blank_before.bottom, -10);
    ASSERT_EQ(v->n_steps, 1);
    const scm_step3d_t &s = v->steps[0];
    EXPECT_STREQ(s.program, "G0 X1");
    // Read as three rows of four, this is a half turn about x followed by a move. For example,
    // setup 1's corner (0,0,0) lands at (5, 42, -9), and its bottom (z = -10) lands at z = 1,
    // which is setup 2's top.
    const double want[12] = {1, 0, 0, 5, 0, -1, 0, 40 + 2, 0, 0, -1, -10 + 1};
    for (int i = 0; i < 12; i++) EXPECT_DOUBLE_EQ(s.matrix[i], want[i]) << i;
    ASSERT_EQ(s.n_ranges, 1);
    EXPECT_EQ(s.ranges[0][0], 3);
    EXPECT_EQ(s.ranges[0][1], 8);

    int rev = v->rev;
    reselect(0, 1);
    // The view keeps its revision while the selection and the results are unchanged.
    EXPECT_EQ(scm_view3d()->rev, rev);   // the same selection, no new result
    reselect(8, 1);
    v = scm_view3d();
    EXPECT_NE(v->rev, rev);
    // When the selection is the turn-over itself, the scene shows the program of the setup before
    // it.
    EXPECT_TRUE(v->turning);
    EXPECT_STREQ(v->program, "G0 X1");   // the turn-over shows the program before it
}

TEST_F(ScmScenes, AResultBlankWithNoHeightGivesWayToTheMachines)
{
    setups(2);
    scm_c.setups[1].zero = 1;
    op(0), op(1);
    ASSERT_TRUE(scm_generate(nullptr));
    ScmFakeRunner::answer("lid.nc", R"({"setups":[{"name":"lid-1.nc","saved":{"version":1}},
        {"name":"lid-2.nc","saved":{"version":1},"blank":{"box_mm":[0,0,60,40],"top_mm":0,"bottom_mm":0}}]})");
    scm_poll(nullptr);
    reselect(0, 1);
    const scm_view3d_t *v = scm_view3d();
    // Falls back to the job's 60 × 40 × 10 blank, centred in x and y and hanging down from z = 0:
    // x from -30, y to 20, bottom at -10. The first setup's result has no G-code, so no program is
    // shown.
    EXPECT_DOUBLE_EQ(v->blank.x0, -30);   // centred on the top
    EXPECT_DOUBLE_EQ(v->blank.y1, 20);
    EXPECT_DOUBLE_EQ(v->blank.bottom, -10);
    EXPECT_EQ(v->program, nullptr);
}

TEST_F(ScmScenes, TheNestSceneHoldsCopiesHolesTabsAndMissingParts)
{
    // An empty tool, so a hole with no "d" gets the default radius 1.
    blank(R"({"material":"6061-T6","size":[60,40,10]})", "");
    store_shape("disc", 20, 20);
    scm_nest_t *n = &scm_c.nest;
    // -1 leaves the gap, margin, depth and tabs for the nester to choose; tabs then shows as 3,
    // and the gap stays marked as chosen automatically.
    n->on = 1, n->gap = n->margin = n->depth = -1, n->tabs = -1;
    n->n_parts = 1;
    copy(n->parts[0].shape, 96, "disc");
    n->parts[0].count = 4, n->parts[0].turns = 1;
    // Selected, but nothing is shown before the nester answers.
    reselect(10, -1);
    EXPECT_TRUE(scm_nest3d()->selected);
    EXPECT_FALSE(scm_nest3d()->shown);
    // lay_args gives the request that is pending, and lay_done answers it with the layout below.
    char *args = lay_args();
    ASSERT_NE(args, nullptr);
    lay_done(args, R"({"structuredContent":{"used_pct":35,"nest":{"plate":[0,0,60,40],"gap":7,"margin":-1},
        "placed":[{"part":1,"copy":1,"outline":{"outer":[[0,0],[10,0],[10,10],[0,10]],"holes":[[[2,2],[3,2],[3,3]],[[1,1]]]},
                   "tabs":[[5,0,1,0],[1,2]]},
                  {"part":1,"copy":2,"outline":{"outer":[[0,0]]}}],
        "features":[{"op":"drill","points":[[4,4],[6,6]]},{"op":"bore","d":5,"points":[[1,1]]},{"op":"pocket","points":[[0,0]]}],
        "parts":[{"part":1,"asked":4,"placed":3,"outline":{"outer":[[0,0],[10,0],[10,10]]}}]}})",
             nullptr);
    reselect(10, -1);
    const scm_nest3d_t *s = scm_nest3d();
    ASSERT_TRUE(s->shown);
    EXPECT_EQ(s->part, -1);
    EXPECT_DOUBLE_EQ(s->margin, 1);
    EXPECT_EQ(s->tabs, 3);
    EXPECT_TRUE(s->gap_auto);
    ASSERT_EQ(s->n_copies, 1);   // a copy whose outline gives no loop is left out
    // Two loops from an outer ring and two holes, one of which has a single point; only the
    // four-number tab of the copy is counted.
    EXPECT_EQ(s->copies[0].loops, 2);
    EXPECT_DOUBLE_EQ(s->copies[0].x, 5);
    EXPECT_EQ(s->copies[0].tabs, 1);
    EXPECT_DOUBLE_EQ(s->tab_boxes[0][0], 5);
    // Two drill points plus one bore point; the pocket adds no hole. The bore's d 5 gives radius
    // 2.5.
    ASSERT_EQ(s->n_holes, 3);
    EXPECT_DOUBLE_EQ(s->holes[0][2], 1);   // no "d", no tool: radius 1
    EXPECT_DOUBLE_EQ(s->holes[2][2], 2.5);
    // Asked 4 and placed 3, so 1 part is missing; it is drawn from its three-point outline as one
    // loop.
    ASSERT_EQ(s->n_missing, 1);
    EXPECT_EQ(s->missing[0].missing, 1);
    EXPECT_EQ(s->missing[0].loops, 1);
    EXPECT_EQ(s->loop_len[s->missing[0].first_loop], 3);
    int rev = s->rev;
    EXPECT_EQ(scm_nest3d()->rev, rev);
    // Selecting a part of the nest changes part and the revision.
    reselect(11, 0);
    EXPECT_EQ(scm_nest3d()->part, 0);
    EXPECT_NE(scm_nest3d()->rev, rev);
}
