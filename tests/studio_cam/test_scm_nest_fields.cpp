// The nest's form: the plate, the automatic gap and depth, the tabs, the parts table with what the
// layout placed, the two boxes, and the refusals of its numbers.
#include <string>

#include "scm_job_fixture.h"
#include "scm_runner_fake.h"

// Drives the nest's form through a fixture that starts each test with a 60×40×10 blank, the tool
// "flat 6" and a 20×20 "disc" shape. The nest has one part with five copies, and gap, margin,
// depth and tabs are set to -1 so the form shows its own values. open marks the rows stale and
// selects the nest row, which rebuilds the field list that key, index and box search. laid answers
// a pending layout through lay_args and lay_done, then reopens the form so later checks read the
// layout's numbers. The tests cover automatic values, placed counts and the refusals of scm_why
// and scm_set.
class ScmNestForm : public ScmJob {
protected:
    void SetUp() override
    {
        ScmJob::SetUp();
        ScmFakeRunner::install();
        copy(scm_c.program, sizeof scm_c.program, "plate.nc");
        // The blank's tool "flat 6" yields the automatic gap 7.000: its diameter 6 plus 1, as the
        // gap's remark says.
        blank(R"({"material":"6061-T6","size":[60,40,10]})", "flat 6");
        store_shape("disc", 20, 20);
        scm_nest_t *n = &scm_c.nest;
        // A value of -1 leaves each of these numbers to the form's automatic value.
        n->on = 1, n->gap = n->margin = n->depth = -1, n->tabs = -1;
        n->n_parts = 1;
        copy(n->parts[0].shape, 96, "disc");
        // turns 3 is expected in the parts row as "0/90".
        n->parts[0].count = 5, n->parts[0].turns = 3;
        open();
    }
    static void open()
    {
        // Marking the rows stale before selecting makes the selection work on rows rebuilt from
        // the current nest.
        scm_c.rows_stale = 1;
        select(10, -1);
    }
    static const scm_field_t *key(const char *k)
    {
        // Fields whose key is null are skipped, so strcmp never receives a null pointer.
        for (int i = 0; i < scm_fields(); i++)
            if (scm_field(i)->key && !strcmp(scm_field(i)->key, k)) return scm_field(i);
        return nullptr;
    }
    static int index(const char *k)
    {
        for (int i = 0; i < scm_fields(); i++)
            if (scm_field(i)->key && !strcmp(scm_field(i)->key, k)) return i;
        // Returns -1 when the form has no such field, as with plate_x0 while the nest has no plate
        // of its own.
        return -1;
    }
    static const scm_field_t *box(const char *title)
    {
        // A box is a field of kind 8, found by matching its label against the title.
        for (int i = 0; i < scm_fields(); i++)
            if (scm_field(i)->kind == 8 && !strcmp(scm_field(i)->label, title)) return scm_field(i);
        return nullptr;
    }
    static void laid(const std::string &structured)
    {
        char *args = lay_args();
        // ASSERT_NE stops the test when no layout arguments are pending, since there would be
        // nothing to answer.
        ASSERT_NE(args, nullptr);
        // The layout's answer is wrapped as {"structuredContent": ...} before it is handed to
        // lay_done.
        std::string text = "{\"structuredContent\":" + structured + "}";
        lay_done(args, text.c_str(), nullptr);
        open();
    }
};

TEST_F(ScmNestForm, WithoutALayoutTheFormShowsItsAutomaticValues)
{
    // The sentence the box shows before any layout, giving the order in which copies are tried.
    const char *first = "The larger parts go first; each copy tries the turns it may take and goes as low, then as far left, as it fits.";
    ASSERT_NE(key("plate"), nullptr);
    EXPECT_STREQ(key("plate")->value, "The whole blank (60.000 × 40.000)");
    // Without a plate of its own, the plate is a single line and its corner fields are absent.
    EXPECT_EQ(index("plate_x0"), -1);
    const scm_field_t *gap = key("gap");
    ASSERT_NE(gap, nullptr);
    EXPECT_STREQ(gap->value, "7.000");
    EXPECT_STREQ(gap->origin_tag, "By the tool");
    EXPECT_STREQ(gap->remark, "Between two parts' outlines: the tool's diameter 6 plus 1");
    EXPECT_STREQ(key("margin")->value, "1.000");
    // The automatic depth is the plate's thickness 10.000 plus 0.2, which the unit text spells
    // out.
    EXPECT_STREQ(key("depth")->value, "10.200");
    EXPECT_STREQ(key("depth")->unit, "mm (the plate 10.000 thick, plus 0.2)");
    EXPECT_STREQ(key("tabs")->value, "3");
    EXPECT_EQ(key("parts")->kind, 10);
    // The parts row has tab-separated cells: shape, count, placed ("–" before any layout) and
    // turns.
    EXPECT_STREQ(key("parts")->value, "disc\t5\t–\t0/90");
    EXPECT_STREQ(box("How they were laid out")->value, first);
    EXPECT_NE(std::string(box("Cut out")->value).find(", 3 tabs holding it"), std::string::npos);

    // Setting the gap by hand drops its "By the tool" tag. own_plate with plate[2] = 50 brings out
    // the plate's corner fields.
    scm_c.nest.gap = 2, scm_c.nest.own_plate = 1, scm_c.nest.plate[2] = 50;
    open();
    EXPECT_STREQ(key("gap")->origin_tag, "");
    EXPECT_STREQ(key("plate_x1")->value, "50.000");
}

TEST_F(ScmNestForm, AFreshLayoutGivesThePlacedCountsAndTheShareOfThePlate)
{
    // A layout that placed 3 of 5 copies; its gap 8, depth 10.5 and tabs 2 replace the automatic
    // values.
    laid(R"({"parts":[{"part":1,"placed":3,"asked":5}],"placed":[],"used_pct":42.4,
             "nest":{"plate":[0,0,60,40],"gap":8,"depth":10.5,"tabs":2}})");
    // The placed cell reads "!3" when fewer copies were placed than asked, and plain "3" when all
    // were.
    EXPECT_STREQ(key("parts")->value, "disc\t5\t!3\t0/90");
    EXPECT_STREQ(key("gap")->value, "8.000");
    EXPECT_STREQ(key("depth")->value, "10.500");
    EXPECT_STREQ(key("tabs")->value, "2");
    std::string how = box("How they were laid out")->value;
    // used_pct 42.4 is shown rounded to 42 %.
    EXPECT_EQ(how.substr(how.find(" 3 of")), " 3 of 5 placed: the parts take 42 % of the plate.");

    scm_c.nest.parts[0].count = 3;
    // With the count lowered to 3, every copy asked for is placed, so the sentence starts with
    // "All".
    laid(R"({"parts":[{"part":1,"placed":3,"asked":3}],"placed":[],"used_pct":30,"nest":{"plate":[0,0,60,40]}})");
    EXPECT_STREQ(key("parts")->value, "disc\t3\t3\t0/90");
    how = box("How they were laid out")->value;
    EXPECT_EQ(how.substr(how.find(" All")), " All 3 placed: the parts take 30 % of the plate.");
}

TEST_F(ScmNestForm, ItsNumbersAreRefusedWithTheirRange)
{
    int tabs = index("tabs");
    ASSERT_GE(tabs, 0);
    // scm_why gives the refusal text, or "" for an accepted value; tabs take 0 to 20.
    EXPECT_STREQ(scm_why(tabs, "-2"), "Tabs are 0 to 20 a part");
    EXPECT_STREQ(scm_why(tabs, "4"), "");
    scm_c.rows_stale = 1;
    // Selecting row kind 11, index 0 opens the first part's fields, where the count field is.
    select(11, 0);
    int count = index("count");
    ASSERT_GE(count, 0);
    EXPECT_STREQ(scm_why(count, "0"), "A part's count is 1 to 200");
    std::string before = job();
    // A refused value leaves the job text unchanged.
    EXPECT_FALSE(scm_set(count, "0"));
    EXPECT_EQ(job(), before);
}
