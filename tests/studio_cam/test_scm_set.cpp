// Typed values: read back into the job in millimetres or refused with the reason before anything
// is stored, outlines sized to the blank, the verify box, quarter turns, and the hints shown while
// typing.
#include <string>

#include "foundation/loc.h"
#include "scm_job_fixture.h"

namespace {

// Returns the index of the first field in the current form with that key, or -1; fields with no
// key are skipped.
int key_field(const char *key)
{
    for (int i = 0; i < scm_fields(); i++)
        if (scm_field(i)->key && !strcmp(scm_field(i)->key, key)) return i;
    return -1;
}

// Sets a field found by its key; an unknown key becomes -1, which scm_set refuses.
bool set(const char *key, const char *text) { return scm_set(key_field(key), text); }

// Copies the view's error so it can be compared as a string.
std::string err() { return scm_view()->error; }

}   // namespace

TEST_F(ScmJob, TheFloorAllowanceIsZeroToOneMillimetre)
{
    scm_add_op(0);
    select(4, 0);
    // The job's JSON before the attempt; a refused value must leave it byte for byte the same.
    std::string before = job();
    EXPECT_FALSE(set("floor", "1.01"));
    EXPECT_EQ(err(), "The floor allowance is 0 to 1 mm");
    EXPECT_EQ(job(), before);
    EXPECT_TRUE(set("floor", "1"));
    EXPECT_EQ(err(), "");
    EXPECT_EQ(scm_c.ops[0].floor, 1);
    EXPECT_STREQ(scm_field(key_field("floor"))->value, "1");   // as typed until the form is rebuilt
    // An empty floor allowance is read as 0.
    EXPECT_TRUE(set("floor", ""));
    EXPECT_EQ(scm_c.ops[0].floor, 0);
    EXPECT_FALSE(set("depth", "abc"));
    EXPECT_EQ(err(), "“abc” is not a length");
    // An empty depth is refused, unlike the floor allowance, and the new operation's depth 2
    // stays.
    EXPECT_FALSE(set("depth", ""));   // a depth is never optional
    EXPECT_EQ(scm_c.ops[0].depth, 2);
}

TEST_F(ScmJob, RefusedTextsLeaveTheJobAsItWas)
{
    scm_add_op(0);
    scm_add_op(5);
    select(4, 1);
    std::string before = job();
    int rows_rev = scm_view()->rows_rev;
    // Out-of-range indexes, field 0, a null text and an out-of-range choice are all refused
    // without setting any error text.
    EXPECT_FALSE(scm_set(99, "1"));
    EXPECT_FALSE(scm_set(-1, "1"));
    EXPECT_FALSE(scm_set(0, "1"));   // the tool is chosen, not typed
    EXPECT_FALSE(scm_set(key_field("depth"), nullptr));
    EXPECT_FALSE(scm_choose(0, 9));
    EXPECT_EQ(err(), "");
    std::string holes;
    while (holes.size() <= 599) holes += "10,10; ";
    EXPECT_FALSE(set("points", holes.c_str()));
    // The refusal quotes the first 40 characters of the text and adds "…"; the job and the rows'
    // revision are left as they were.
    EXPECT_EQ(err(), "“10,10; 10,10; 10,10; 10,10; 10,10; 10,10…” is too long: 599 characters at most");
    EXPECT_EQ(job(), before);
    EXPECT_EQ(scm_view()->rows_rev, rows_rev);
    EXPECT_TRUE(set("points", "10,10; 20,10"));
    EXPECT_STREQ(scm_c.ops[1].points, "10,10; 20,10");
    EXPECT_NE(job(), before);
}

TEST_F(ScmJob, TheJobsNameIsNeverEmptyNorCut)
{
    scm_add_op(0);
    select(5, -1);
    std::string before = job();
    std::string name(96, 'a');
    // 96 characters against a limit of 95; the refusal quotes 40 of them, and the program name
    // stays "generated.nc".
    EXPECT_FALSE(set("name", name.c_str()));
    EXPECT_EQ(err(), "“aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa…” is too long: 95 characters at most");
    EXPECT_STREQ(scm_c.program, "generated.nc");
    EXPECT_TRUE(set("name", "bracket.nc"));
    EXPECT_STREQ(scm_view()->program_name, "bracket.nc");
    // An empty name brings back "generated.nc" while the field shows what was typed, so the job
    // ends up as it was at the start.
    EXPECT_TRUE(set("name", ""));
    EXPECT_STREQ(scm_c.program, "generated.nc");
    EXPECT_STREQ(scm_field(0)->value, "");
    EXPECT_EQ(job(), before);
}

TEST_F(ScmJob, OwnOutlinesAreSizedToTheBlank)
{
    scm_add_op(0);
    struct {
        const char *doc;
        const char *corners;
    } cases[] = {
        {R"({"size":[70,50,10]})", "5,5; 65,5; 35,45"},
        {R"({"size":[12,8,3]})", "5,5; 10,5; 6,10"},
    };
    for (auto &c : cases) {
        // Each case starts from a fresh blank with an empty outline and shape 0 before the last
        // geometry choice is made.
        blank(c.doc);
        scm_c.ops[0].points[0] = 0;
        scm_c.ops[0].shape = 0;
        select(4, 0);
        int g = key_field("geometry");
        ASSERT_TRUE(scm_choose(g, scm_fields() > 0 ? scm_field(g)->n_choices - 1 : 0)) << c.doc;
        EXPECT_EQ(scm_c.ops[0].shape, 3);
        // On the 70 × 50 blank the corners stand 5 mm in from the left, right and bottom edges and
        // from the top, with the apex at the middle (35,45). The 12 × 8 blank gets its own
        // corners.
        EXPECT_STREQ(scm_c.ops[0].points, c.corners) << c.doc;
    }
    blank(R"({"size":[80,40,10]})");
    select(4, 0);
    // The choice after the stored shapes gives shape 2, centred on the 80 × 40 blank at (40,20).
    ASSERT_TRUE(scm_choose(key_field("geometry"), scm_c.n_shapes + 1));
    EXPECT_EQ(scm_c.ops[0].shape, 2);
    EXPECT_EQ(scm_c.ops[0].cx, 40);
    EXPECT_EQ(scm_c.ops[0].cy, 20);
    EXPECT_EQ(scm_c.ops[0].d, 10);   // a new pocket's diameter is kept
    scm_c.ops[0].d = 0;
    scm_c.ops[0].shape = 0;
    // The operation was edited directly, so the form is marked stale and rebuilt before the next
    // choice.
    scm_c.fields_stale = 1;
    ASSERT_TRUE(scm_choose(key_field("geometry"), scm_c.n_shapes + 1));
    // A diameter of zero is replaced, here with 20, while a non-zero one is kept.
    EXPECT_EQ(scm_c.ops[0].d, 20);
    // The circle's fields follow it in the form.
    EXPECT_GE(key_field("cx"), 0);
    EXPECT_EQ(key_field("points"), -1);
}

TEST_F(ScmJob, TheVerifyBoxIsNotAJobChange)
{
    scm_add_op(0);
    select(5, -1);
    std::string before = job();
    for (int on : {0, 1}) {
        scm_view_t v = *scm_view();
        int box = key_field("verify");
        ASSERT_TRUE(scm_choose(box, on));
        EXPECT_EQ(scm_c.verify, on);
        // The verify box raises the view's revision and the form's revision, but not the rows'
        // revision, and it leaves the job's JSON untouched.
        EXPECT_GT(scm_view()->rev, v.rev);
        EXPECT_GT(scm_view()->fields_rev, v.fields_rev);
        EXPECT_EQ(scm_view()->rows_rev, v.rows_rev);
        EXPECT_EQ(job(), before);
        EXPECT_EQ(scm_field(box)->chosen, on);
    }
}

TEST_F(ScmJob, InchLengthsAreStoredInMillimetres)
{
    // With imperial units a typed length is in inches: 0.5 × 25.4 = 12.7 mm. The setting is
    // cleared at the end so that later tests read millimetres.
    loc_set("ui.units", "imperial");
    scm_add_op(0);
    select(4, 0);
    EXPECT_TRUE(set("depth", "0.5"));
    EXPECT_NEAR(scm_c.ops[0].depth, 12.7, 1e-9);
    loc_set("ui.units", nullptr);
}

TEST_F(ScmJob, NestValuesAndTheLastTurn)
{
    store_shape("plate", 30, 20);
    ASSERT_TRUE(scm_add_part(0));
    select(12, -1);
    std::string before = job();
    for (const char *bad : {"2.5", "-1", "21", "x"}) {
        // Tabs must be a whole number from 0 to 20; fractions, negatives, 21 and text are all
        // refused with the same reason.
        EXPECT_FALSE(set("tabs", bad)) << bad;
        EXPECT_EQ(err(), "Tabs are 0 to 20 a part") << bad;
    }
    EXPECT_FALSE(set("depth", "0"));
    EXPECT_EQ(err(), "The parts are cut out deeper than 0");
    EXPECT_EQ(job(), before);
    EXPECT_TRUE(set("tabs", "4"));
    EXPECT_EQ(scm_c.nest.tabs, 4);
    // An empty tabs value or depth goes back to -1, which leaves the value for the nester to
    // choose.
    EXPECT_TRUE(set("tabs", ""));
    EXPECT_EQ(scm_c.nest.tabs, -1);
    EXPECT_TRUE(set("depth", "3.5"));
    EXPECT_EQ(scm_c.nest.depth, 3.5);
    EXPECT_TRUE(set("depth", ""));
    EXPECT_EQ(scm_c.nest.depth, -1);

    select(11, 0);
    int turns = key_field("turns");
    ASSERT_GE(turns, 0);
    EXPECT_STREQ(scm_field(turns)->value, "0,90,180,270");
    // Each choice toggles one of the four turns. With 90°, 180° and 270° off, only 0° is left
    // (turns 1), and it cannot be removed. Adding 180° and then removing 0° leaves 180° alone
    // (turns 4).
    for (int c : {1, 2, 3}) ASSERT_TRUE(scm_choose(turns, c));
    EXPECT_EQ(scm_c.nest.parts[0].turns, 1);
    EXPECT_FALSE(scm_choose(turns, 0));
    EXPECT_EQ(scm_c.nest.parts[0].turns, 1);
    EXPECT_TRUE(scm_choose(turns, 2));
    EXPECT_TRUE(scm_choose(turns, 0));
    EXPECT_EQ(scm_c.nest.parts[0].turns, 4);
    EXPECT_STREQ(scm_field(turns)->value, "180");
}

TEST_F(ScmJob, HintsWhileTyping)
{
    scm_add_op(5);
    store_shape("plate", 30, 20);
    ASSERT_TRUE(scm_add_part(0));
    select(4, 0);
    int points = key_field("points"), depth = key_field("depth");
    // scm_why gives the reason a text would be refused, without setting it; an empty string means
    // the text would be accepted.
    EXPECT_STREQ(scm_why(points, "10,10; 30"),
                 "“30” is not a point: x and y with a comma, or with a space between them; points with a semicolon");
    EXPECT_STREQ(scm_why(points, "10,10; 30,10"), "");
    EXPECT_STREQ(scm_reads(points, "10,10"), "");
    EXPECT_STREQ(scm_why(depth, "2"), "");
    EXPECT_STREQ(scm_reads(key_field("tool"), "2"), "");
    select(12, -1);
    int tabs = key_field("tabs");
    EXPECT_STREQ(scm_why(tabs, ""), "");
    EXPECT_STREQ(scm_why(tabs, "2.5"), "Tabs are 0 to 20 a part");
    EXPECT_STREQ(scm_reads(tabs, "4"), "");
    select(11, 0);
    // A part's count is 1 to 200, so 201 gets a reason and 3 gets none.
    EXPECT_STREQ(scm_why(key_field("count"), "201"), "A part's count is 1 to 200");
    EXPECT_STREQ(scm_why(key_field("count"), "3"), "");
}

TEST_F(ScmJob, TheTurnOverRowsChoices)
{
    scm_add_op(0);
    ASSERT_TRUE(scm_add_setup(0));
    select(8, 1);
    std::string before = job();
    // The turn-over row's fixture and turn are choices that change the job; choice 2 for zero is
    // refused.
    ASSERT_TRUE(scm_choose(key_field("fixture"), 2));
    EXPECT_EQ(scm_c.setups[1].fixture, 2);
    ASSERT_TRUE(scm_choose(key_field("turn"), 1));
    EXPECT_EQ(scm_c.setups[1].turn, 1);
    EXPECT_NE(job(), before);
    EXPECT_FALSE(scm_choose(key_field("zero"), 2));
}
