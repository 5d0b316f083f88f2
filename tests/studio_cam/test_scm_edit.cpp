// The structure edits: new operations with their defaults, setups added and removed with the
// turn rule, moves across setup borders and within a nest's parts, and every refusal leaving the
// job as it was.
#include "scm_job_fixture.h"

TEST_F(ScmJob, ANewOperationIsSizedToTheBlank)
{
    scm_add_op(5);
    EXPECT_STREQ(scm_c.ops[0].points, "20.0,15.0");   // 40 × 30 when no blank is known
    EXPECT_EQ(scm_c.ops[0].depth, 5);
    blank(R"({"material":"6061-T6","size":[60,20,10]})");
    scm_add_op(3);
    scm_add_op(7);
    scm_add_op(4);
    const scm_op_t &face = scm_c.ops[1], &chamfer = scm_c.ops[2], &slot = scm_c.ops[3];
    EXPECT_EQ(face.x1, 60);
    EXPECT_EQ(face.y1, 20);
    EXPECT_EQ(face.depth, 0.5);
    EXPECT_EQ(chamfer.shape, 1);
    EXPECT_EQ(chamfer.width, 0.5);
    EXPECT_EQ(chamfer.x1, 60);
    EXPECT_EQ(slot.x0, 5);
    EXPECT_EQ(slot.x1, 55);
    EXPECT_EQ(slot.y0, 10);
    scm_add_op(9);   // not a kind the page adds
    EXPECT_EQ(scm_c.n_ops, 4);
    while (scm_c.n_ops < SCM_OPS) scm_add_op(0);
    scm_add_op(0);
    EXPECT_EQ(scm_c.n_ops, SCM_OPS);
}

TEST_F(ScmJob, TheFirstSetupAndRemovingTheSecond)
{
    scm_add_op(3);
    scm_add_op(0);
    std::string plain = job();
    ASSERT_TRUE(scm_add_setup(1));
    EXPECT_EQ(scm_c.n_setups, 2);
    EXPECT_EQ(scm_c.setups[0].turn, 2);
    EXPECT_EQ(scm_c.setups[1].turn, 1);
    EXPECT_EQ(scm_c.ops[1].setup, 0);
    scm_row_t sel = row(scm_selected());
    EXPECT_EQ(sel.kind, 8);
    EXPECT_EQ(sel.index, 1);
    // The last operation moves down into setup 2; the turn-over row of setup 2 gives it back.
    select(4, 1);
    scm_move(1);
    EXPECT_EQ(scm_c.ops[1].setup, 1);
    scm_move(1);   // the last setup: nowhere further
    EXPECT_EQ(scm_c.ops[1].setup, 1);
    select(0, 1);
    EXPECT_FALSE(scm_removable());   // a setup row with operations
    select(8, 1);
    ASSERT_TRUE(scm_remove());
    EXPECT_EQ(scm_c.n_setups, 0);
    EXPECT_EQ(scm_selected(), -1);
    EXPECT_EQ(job(), plain);
}

TEST_F(ScmJob, RemovingASetupMergesItsTurnIntoTheNext)
{
    struct {
        int a, b;
        int merged;   // -1 refused
    } cases[] = {{0, 0, 2}, {1, 1, 2}, {2, 1, 1}, {0, 2, 0}, {0, 1, -1}, {1, 0, -1}};
    for (const auto &k : cases) {
        scm_fx_reset();
        scm_init(nullptr);
        scm_add_op(3);
        ASSERT_TRUE(scm_add_setup(k.a));
        ASSERT_TRUE(scm_add_setup(k.b));
        scm_c.setups[1].fixture = 3;
        std::string before = job();
        select(0, 1);
        ASSERT_TRUE(scm_removable());
        int fields_rev = scm_view()->fields_rev;
        bool done = scm_remove();
        EXPECT_EQ(done, k.merged >= 0) << k.a << k.b;
        if (!done) {
            EXPECT_STREQ(scm_view()->error,
                         "Without it, the setup after it would be turned about U and about V at once (the part spun "
                         "round on the table), which a setup cannot say: change one of the turns first");
            EXPECT_GT(scm_view()->fields_rev, fields_rev);
            EXPECT_EQ(job(), before);
            continue;
        }
        EXPECT_EQ(scm_c.n_setups, 2);
        EXPECT_EQ(scm_c.setups[1].turn, k.merged) << k.a << k.b;
        EXPECT_EQ(scm_c.setups[1].fixture, 3);   // it had none of its own
    }
}

TEST_F(ScmJob, RefusalsLeaveTheJobAsItWas)
{
    store_shape("lid", 20, 10);
    scm_add_op(0);
    ASSERT_TRUE(scm_add_part(0));
    struct {
        bool (*edit)();
        const char *error;
    } cases[] = {
        {[] { return scm_add_setup(0); }, "A nest cannot be a job in setups as well (not yet): make the setups a job of their own"},
        {[] { return scm_add_part(1); }, "Pick a shape for it (import one under Shapes)"},
        {[] { return scm_add_part(-1); }, "Pick a shape for it (import one under Shapes)"},
        {[] { return scm_part_count(0, "0"); }, "A part's count is 1 to 200"},
        {[] { return scm_part_count(0, "201"); }, "A part's count is 1 to 200"},
        {[] { return scm_part_count(0, "2.5"); }, "A part's count is 1 to 200"},
        {[] { return scm_part_count(0, "many"); }, "A part's count is 1 to 200"},
        {[] { return scm_part_count(1, "2"); }, ""},
        {[] { return scm_add_setup(3); }, ""},
    };
    for (const auto &k : cases) {
        std::string before = job();
        EXPECT_FALSE(k.edit()) << k.error;
        EXPECT_STREQ(scm_view()->error, k.error);
        EXPECT_EQ(job(), before);
    }
    while (scm_parts() < SCM_PARTS) ASSERT_TRUE(scm_add_part(0));
    std::string before = job();
    EXPECT_FALSE(scm_add_part(0));
    EXPECT_STREQ(scm_view()->error, "A nest has 16 kinds of parts at most");
    EXPECT_EQ(job(), before);
    // A job in setups refuses parts and a ninth setup.
    scm_fx_reset();
    scm_init(nullptr);
    shapes_read();
    while (scm_setups() < SCM_SETUPS) ASSERT_TRUE(scm_add_setup(2));
    before = job();
    EXPECT_FALSE(scm_add_setup(2));
    EXPECT_STREQ(scm_view()->error, "A job has 8 setups at most");
    EXPECT_FALSE(scm_add_part(0));
    EXPECT_STREQ(scm_view()->error, "A job in setups cannot be a nest as well (not yet): make the nest a job of its own");
    EXPECT_EQ(job(), before);
}

TEST_F(ScmJob, InANestOperationsStayWithTheirPart)
{
    store_shape("lid", 20, 10);
    store_shape("tab", 8, 8);
    int lid = strcmp(scm_c.shapes[0].name, "lid") ? 1 : 0;   // the library lists the newest first
    scm_add_op(3);   // a plain job's operation becomes part 1's
    ASSERT_TRUE(scm_add_part(lid));
    EXPECT_EQ(scm_c.ops[0].part, 0);
    ASSERT_TRUE(scm_add_part(1 - lid));
    EXPECT_STREQ(scm_part_name(1), "tab");
    scm_add_op(6);   // the new part's row is selected
    EXPECT_EQ(scm_c.ops[1].part, 1);
    EXPECT_EQ(scm_c.ops[1].d, 4);   // half the smaller side of the 8 × 8 shape
    select(11, 0);
    scm_add_op(5);
    EXPECT_EQ(scm_c.ops[1].part, 0);   // after part 1's face, before part 2's bore
    EXPECT_EQ(scm_c.ops[1].kind, 5);
    select(4, 2);
    std::string before = job();
    scm_move(-1);   // the one before belongs to part 1
    EXPECT_EQ(job(), before);
    select(4, 1);
    scm_move(-1);
    EXPECT_EQ(scm_c.ops[0].kind, 5);
    EXPECT_EQ(row(scm_selected()).index, 0);
    // Removing part 1 drops its operations; removing the last part ends the nest.
    select(11, 0);
    ASSERT_TRUE(scm_remove());
    EXPECT_EQ(scm_c.n_ops, 1);
    EXPECT_EQ(scm_c.ops[0].part, 0);
    EXPECT_EQ(scm_parts(), 1);
    select(11, 0);
    ASSERT_TRUE(scm_remove());
    EXPECT_EQ(scm_parts(), 0);
    EXPECT_FALSE(scm_c.nest.on);
    EXPECT_EQ(scm_c.n_ops, 0);
    EXPECT_STREQ(scm_part_name(0), "");
}

TEST_F(ScmJob, TheShapeBeingAdded)
{
    store_shape("shape2", 5, 5);
    scm_add_shape(4);
    EXPECT_TRUE(scm_c.pending.on);
    EXPECT_STREQ(scm_c.pending.name, "shape3");   // shape2 is taken
    EXPECT_STREQ(scm_c.pending.t_to, "2*pi");
    scm_row_t r = row(scm_selected());
    EXPECT_EQ(r.index, -2);
    EXPECT_STREQ(r.title, "shape3 (new)");
    EXPECT_STREQ(r.line, "Single-stroke text");
    ASSERT_TRUE(scm_removable());
    ASSERT_TRUE(scm_remove());
    EXPECT_FALSE(scm_c.pending.on);
    scm_add_shape(6);
    EXPECT_FALSE(scm_c.pending.on);
}
